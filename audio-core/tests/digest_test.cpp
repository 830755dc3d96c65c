/*
 * Checks the SHA-256 hex digest and the Base64 encoder against known results, from empty input to
 * inputs of a million bytes and more.
 */
#include "quaverly/signal/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaverly {
namespace {

// A view, not a copy: the string must outlive it. A temporary made in the call lives until that
// full expression ends.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(bytes_of(million)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, Base64) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out);
  // Longer than one internal chunk: the pieces must join seamlessly.
  const std::string big((3u << 20) + 4, 'x');
  const std::string encoded = base64_encode(bytes_of(big));
  EXPECT_EQ(encoded.size(), ((big.size() + 2) / 3) * 4);
  // The 3,145,732 bytes leave one over after groups of three, so the text ends in a padded group.
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "eHh4eA==");
}

}  // namespace
}  // namespace quaverly
