#pragma once
// Small answers as text: JSON when it worked, the failure text otherwise.
// Shared by the entry points so one set of accessors reads them all.
#include <cstddef>
#include <string>

#include "quaverly/features/fingerprint.hpp"

struct Text {
  std::string error;
  std::string json;
};

// A fingerprint as the page receives it.
inline std::string fingerprint_json(const quaverly::Fingerprint& fp) {
  std::string j = "{\"fingerprint\":\"" + fp.fingerprint + "\"";  // base64 only
  j += ",\"duration\":" + std::to_string(fp.duration);
  j += ",\"values\":" + std::to_string(fp.values);
  j += ",\"raw\":[";
  for (std::size_t i = 0; i < fp.raw.size(); ++i) {
    if (i > 0) j += ',';
    j += std::to_string(fp.raw[i]);
  }
  j += "]}";
  return j;
}
