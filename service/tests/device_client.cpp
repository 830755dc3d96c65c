/*
 * Plays the client's part in signing in: makes a device's Ed25519 key pair, signs messages with
 * it, and reads the mailed code back from the outbox folder. A caller posts the public half and
 * the code to the service, and later signs challenges with the secret half.
 */
#include "device_client.hpp"

#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "quaverly/service/crypto.hpp"

namespace quaverly::test {

namespace fs = std::filesystem;

std::string outbox_code(const fs::path& outbox, const std::string& email) {
  // With the error code a missing folder gives an empty loop, and so an empty code, instead of an
  // exception.
  std::error_code ec;
  std::string newest_name, code;
  for (const auto& entry : fs::directory_iterator(outbox, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".eml")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("To: <" + email + ">") == std::string::npos) continue;
    std::smatch m;
    const std::string body = text.str();
    static const std::regex digits(R"(code is (\d{6}))");
    // Names begin with the time in milliseconds; the newest sorts last.
    if (std::regex_search(body, m, digits) && name > newest_name) {
      newest_name = name;
      code = m[1];
    }
  }
  return code;
}

// The secret must be the 64 bytes that new_device_key stores, because libsodium reads that many
// without checking.
std::string DeviceKey::sign_b64(const std::string& message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret.data()));
  return service::base64url(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

DeviceKey new_device_key() {
  (void)service::crypto_ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return {service::base64url(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)),
          std::string(reinterpret_cast<const char*>(sk), sizeof sk)};
}

}  // namespace quaverly::test
