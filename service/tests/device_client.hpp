#pragma once
// What a client of the service needs to be a device (its key pair) and to
// sign in by code (the code mailed to the outbox): for the tests and the
// load bench alike, so nothing here needs the test framework.
#include <filesystem>
#include <string>

namespace quaverly::test {

// An Ed25519 key pair made for a test device.
struct DeviceKey {
  std::string pub_b64;
  std::string secret;  // 64 bytes
  std::string sign_b64(const std::string& message) const;
};
DeviceKey new_device_key();

// The six digits of the newest mail to `email` in the outbox folder, or "".
std::string outbox_code(const std::filesystem::path& outbox, const std::string& email);

}  // namespace quaverly::test
