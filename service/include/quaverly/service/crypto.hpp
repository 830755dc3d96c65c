#pragma once
// What the service needs of cryptography, all from libsodium: secure random
// ids, Ed25519 keys and signatures, Argon2id hashes of stored secrets and
// keyed digests of short-lived codes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quaverly/result.hpp"

namespace quaverly::service {

// libsodium set up; false if it cannot run here.
bool crypto_ready();

// `length` letters and digits, each drawn uniformly from a secure source.
std::string random_id(std::size_t length);
// `digits` decimal digits, uniformly.
std::string random_digits(std::size_t digits);
// Bytes from the secure source, as base64url without padding.
std::string random_token(std::size_t bytes);

std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);
std::string hex(std::string_view bytes);

// An Ed25519 key pair. The secret half never leaves the process except into
// the key file it came from.
struct SigningKey {
  std::array<unsigned char, 64> secret{};
  std::array<unsigned char, 32> pub{};
  std::string public_b64() const;
  std::string sign(std::string_view message) const;  // detached signature bytes
};

// The key of the service, read from `path`, or made and written there (owner
// read-write only) when the file does not exist.
Result<SigningKey> load_or_create_key(const std::string& path);
// A key from its 32-byte seed given as base64url.
Result<SigningKey> key_from_seed(std::string_view seed_b64);
// The service's key: from `seed_b64` when given, else the key file (made
// when missing).
Result<SigningKey> service_key(const std::string& seed_b64, const std::string& key_file);

// Whether `signature` (bytes) is `message` signed by the raw 32-byte key.
bool signature_valid(std::string_view public_key, std::string_view message, std::string_view signature);

// Argon2id hash of a secret, with its own random salt (libsodium's string form).
Result<std::string> hash_secret(std::string_view secret);
bool secret_matches(const std::string& stored, std::string_view secret);

// A keyed digest (BLAKE2b), for values such as e-mailed codes whose space is
// small: without the key, a copy of the database does not give them away.
std::string keyed_digest(std::string_view key, std::string_view message);
// Equal contents, compared in constant time.
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace quaverly::service
