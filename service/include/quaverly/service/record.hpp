#pragma once
// Signed check records: what the service signs and how anyone checks one
// offline with the service's published public key.
//
// A record file: {"record": {...}, "signature": S, "key": K, "algorithm":
// "Ed25519"}, where S is the base64url Ed25519 signature of the record's
// canonical JSON (members in order, whole numbers as integers) by the key
// whose raw 32 bytes are K in base64url.
#include <optional>
#include <string>

#include "quaverly/result.hpp"

namespace quaverly::service {

struct RecordCheck {
  bool genuine = false;      // the signature holds for this record and key
  std::string signed_at;     // the record's own time, as written
  std::string key;           // the key it was checked against (base64url)
};

// Checks the record file's text against `public_key` (base64url); without
// one, against the key the file names, which shows only that the file is
// intact, not who signed it. Fails when the text is not a record file.
Result<RecordCheck> check_record(const std::string& file_text, const std::optional<std::string>& public_key);

}  // namespace quaverly::service
