/*
 * Wraps libsodium for the service: random ids and tokens, text encodings, Ed25519 signing, and the
 * hashing and comparing of secrets. crypto_ready must have succeeded before the rest is used,
 * because libsodium needs its initialisation first. Binary values travel as raw bytes in strings,
 * and base64url and hex turn them into text. The signing key starts from service_key, which takes
 * a configured seed or a key file; both routes derive the key pair from the same 32-byte seed, so
 * one seed gives one key.
 */
#include "quaverly/service/crypto.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quaverly::service {

bool crypto_ready() {
  // The static makes the call run once, even with several threads arriving together. sodium_init
  // returns 1 when the library was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string random_id(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(length, '0');
  // sizeof counts the terminating zero, so one is taken off to leave the 62 characters.
  // randombytes_uniform picks evenly, where a plain remainder of a random byte would favour the
  // first letters.
  for (char& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

// Built digit by digit as text, so leading zeros survive: six digits may be "004217".
std::string random_digits(std::size_t digits) {
  std::string out(digits, '0');
  for (char& c : out) c = static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

// The argument counts random bytes, not characters: 32 bytes come out as 43 characters.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw);
}

std::string base64url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length includes the zero that sodium writes at the end; the resize below cuts it off. For
  // 32 bytes that is 44, then 43.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  // Room for more than the text can decode to: 43 characters give 32 bytes and the buffer has 35.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character outside the alphabet and still
  // reports success. Comparing the end with the text's own is what refuses "abc!" or a padded
  // "abc=".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string hex(std::string_view bytes) {
  // sodium_bin2hex writes a closing zero as well, hence the extra byte that pop_back removes.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

std::string SigningKey::public_b64() const {
  return base64url(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

std::string SigningKey::sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret.data());
  return sig;
}

namespace {

SigningKey from_seed_bytes(const unsigned char* seed) {
  SigningKey key;
  crypto_sign_seed_keypair(key.pub.data(), key.secret.data(), seed);
  return key;
}

}  // namespace

Result<SigningKey> key_from_seed(std::string_view seed_b64) {
  const auto seed = from_base64url(seed_b64);
  // The size is checked because the derivation reads exactly 32 bytes through a bare pointer.
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
    return Failure{"The signing key must be 32 bytes in base64url (43 characters)."};
  }
  auto key = from_seed_bytes(reinterpret_cast<const unsigned char*>(seed->data()));
  sodium_memzero(const_cast<char*>(seed->data()), seed->size());
  return key;
}

Result<SigningKey> load_or_create_key(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path);
    std::string text;
    // A file without a final newline is still read. An empty one leaves the text empty, which
    // key_from_seed refuses, so a damaged key file is reported and not replaced by a new key.
    std::getline(in, text);
    if (!in && !in.eof()) return Failure{path + ": the signing key could not be read."};
    auto key = key_from_seed(text);
    if (!key.ok()) return Failure{path + ": " + key.error()};
    return key;
  }
  const auto folder = std::filesystem::path(path).parent_path();
  // A failure here isn't checked, because the open below then fails and reports the reason.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  unsigned char seed[crypto_sign_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  const std::string text = base64url(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed)) + "\n";
  // The text and the key are both made from the seed, so the wipe has to come after them.
  SigningKey key = from_seed_bytes(seed);
  sodium_memzero(seed, sizeof seed);
  // O_EXCL: two processes starting at once keep the one key written first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return load_or_create_key(path);
    return Failure{path + ": the signing key could not be written (" + std::strerror(errno) + ")."};
  }
  // A short write counts as a failure, and fsync puts the key on disk before it is used to sign.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return Failure{path + ": the signing key could not be written."};
  return key;
}

bool signature_valid(std::string_view public_key, std::string_view message, std::string_view signature) {
  // libsodium takes no lengths for the key and the signature and reads 32 and 64 bytes, so shorter
  // input must stop here.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

// The result carries its own salt and cost settings, which is why secret_matches needs only the
// stored text. Hashing one secret twice gives two different strings, so compare with
// secret_matches and not by equality.
Result<std::string> hash_secret(std::string_view secret) {
  std::string out(crypto_pwhash_STRBYTES, '\0');
  if (crypto_pwhash_str_alg(out.data(), secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Failure{"There is not enough memory to hash a secret."};
  }
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool secret_matches(const std::string& stored, std::string_view secret) {
  return crypto_pwhash_str_verify(stored.c_str(), secret.data(), secret.size()) == 0;
}

std::string keyed_digest(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned char k[crypto_generichash_KEYBYTES];
  // The key is hashed to a fixed 32 bytes first, since the keyed hash accepts only a limited range
  // of key lengths.
  crypto_generichash(k, sizeof k, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(message.data()), message.size(), k,
                     sizeof k);
  return hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// The time taken doesn't depend on where the bytes differ. The sizes are compared first because
// sodium_memcmp reads the same count from both sides.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<SigningKey> service_key(const std::string& seed_b64, const std::string& key_file) {
  return seed_b64.empty() ? load_or_create_key(key_file) : key_from_seed(seed_b64);
}

}  // namespace quaverly::service
