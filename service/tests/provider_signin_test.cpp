// Provider sign-in against a real database and a provider's published keys
// served on loopback: tokens made here with keys made here (OpenSSL).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "quaverly/service/crypto.hpp"
#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;
using quaverly::service::base64url;

std::string b64(const std::string& bytes) { return base64url(bytes); }

// The big-endian bytes of one number of the key. With pad 0 it has its shortest length, as a JWK
// wants for the RSA values; with pad 32 leading zeros are kept, as it wants for P-256 coordinates.
// OpenSSL allocates the number, so it is freed here.
std::string bn_param(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(pad > 0 ? pad : BN_num_bytes(bn), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// A provider's signing key with its JWK.
struct ProviderKey {
  std::string kid, alg;
  std::shared_ptr<EVP_PKEY> key;

  // The shared pointer frees the key with its last owner, so a ProviderKey can be copied into the
  // lists that KeysServer takes.
  static ProviderKey rsa(const std::string& kid) { return {kid, "RS256", {EVP_RSA_gen(2048), EVP_PKEY_free}}; }
  static ProviderKey ec(const std::string& kid) { return {kid, "ES256", {EVP_EC_gen("P-256"), EVP_PKEY_free}}; }

  // Holds the public half alone. The alg chosen in rsa() or ec() decides the shape here and the
  // signature format in sign().
  json jwk() const {
    if (alg == "RS256") {
      return {{"kty", "RSA"}, {"kid", kid}, {"alg", alg}, {"use", "sig"},
              {"n", b64(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N))}, {"e", b64(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
    }
    return {{"kty", "EC"}, {"kid", kid}, {"crv", "P-256"},
            {"x", b64(bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
            {"y", b64(bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  }

  std::string sign(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get());
    // Called with no buffer, this only reports the largest possible size; the second call signs.
    EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(length, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    // An ECDSA signature in DER varies in length and may be shorter than the size reported first,
    // so the unused tail is cut.
    sig.resize(length);
    if (alg == "RS256") return sig;
    // JWS carries r and s of 32 bytes each, not DER.
    const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    std::string raw(64, '\0');
    // Both numbers are padded to 32 bytes. If r began with a zero byte and were written shorter, s
    // would start in the wrong place.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(parsed);
    return raw;
  }

  // A compact JWS of `claims`, with the header given or this key's own.
  std::string token(const json& claims, json header = nullptr) const {
    // A header from the caller may name another kid or alg, but the signature is still made with
    // this key. The forgeries below are built from that mismatch.
    if (header.is_null()) header = {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
    // The signature covers the encoded text with its dot, so these exact characters must go into
    // the token.
    const std::string signed_part = b64(header.dump()) + "." + b64(claims.dump());
    return signed_part + "." + b64(sign(signed_part));
  }
};

// The provider's published keys on loopback, counting fetches.
class KeysServer {
 public:
  explicit KeysServer(const std::vector<ProviderKey>& keys) {
    // Publishes before the server starts, so the first fetch can't see an empty document.
    publish(keys);
    server_.Get("/keys", [this](const httplib::Request&, httplib::Response& res) {
      ++fetches;
      // The handler runs on a server thread while a test may call publish, so the document is read
      // under the lock. The counter is atomic because tests read it without one.
      std::lock_guard lock(mutex_);
      res.set_header("Cache-Control", "public, max-age=3600");
      res.set_content(document_, "application/json");
    });
    // Binding comes before the thread starts, so the port is known and url() works as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 5 s, 500 times 10 ms, for the server to run. A stop() that came earlier might
    // find nothing to stop, and the join would hang.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~KeysServer() {
    server_.stop();
    thread_.join();
  }
  // Replaces the whole document, which lets a test rotate keys while the service is running.
  void publish(const std::vector<ProviderKey>& keys) {
    json doc = {{"keys", json::array()}};
    for (const auto& k : keys) doc["keys"].push_back(k.jwk());
    std::lock_guard lock(mutex_);
    document_ = doc.dump();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/keys"; }
  std::atomic<int> fetches{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string document_;
  int port_ = 0;
};

const char* kIssuer = "https://accounts.provider.test";

// A device key and the nonce its ID tokens carry (SHA-256 of the raw key).
struct Device {
  DeviceKey key = new_device_key();
  std::string nonce() const {
    // The hash is over the decoded key, not its base64 text. It ties an ID token to one device:
    // presented with another device's key, the token doesn't match.
    const std::string raw = *quaverly::service::from_base64url(key.pub_b64);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
    return b64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  }
};

// Claims that pass for this device, valid for ten minutes. The tests change one thing at a time
// from here.
json claims_for(const Device& device, const std::string& email = "Pat@Example.org") {
  const int64_t now = std::time(nullptr);
  return {{"iss", kIssuer}, {"aud", "quaverly-web"}, {"sub", "10769150350006150715"}, {"email", email},
          {"email_verified", true}, {"iat", now}, {"exp", now + 600}, {"nonce", device.nonce()}};
}

auto with_provider(const std::string& keys_url, int refetch_secs = 60) {
  // Captures by value because the function runs later, when the Site builds its settings.
  return [=](quaverly::service::Settings& s) {
    // The second provider's keys address is port 1 on this machine, where no server is expected,
    // so fetching from it fails quickly.
    s.providers = {{kIssuer, {"quaverly-web", "quaverly-app"}, keys_url},
                   {"https://down.provider.test", {"quaverly-web"}, "http://127.0.0.1:1/keys"}};
    s.provider_refetch_secs = refetch_secs;
  };
}

Answer sign_in_with(const Site& site, const std::string& token, const Device& device) {
  return post_json(site, "/v1/account/signin", {{"id_token", token}, {"pub", device.key.pub_b64}, {"name", "Quaverly on Chrome"}});
}

class ProviderSignIn : public StorageTest {};

TEST_P(ProviderSignIn, VerifiedTokensSignInAndEveryForgeryIsRefused) {
  // The stranger has a key pair of its own under the kid "r1" and is not published, so the kid
  // alone must not be enough.
  const ProviderKey rsa = ProviderKey::rsa("r1"), ec = ProviderKey::ec("e1"), stranger = ProviderKey::rsa("r1");
  KeysServer keys({rsa, ec});
  Site site(GetParam(), with_provider(keys.url()));

  const Device first;
  const Answer in = sign_in_with(site, rsa.token(claims_for(first)), first);
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(in.body["device"].get<std::string>().size(), 20u);
  const Answer emails = get_json(site, "/v1/account/emails", in.body["token"]);
  EXPECT_EQ(emails.body["address"], "pat@example.org");
  // Checks that the device row holds the key sent with the token, since later renewals are checked
  // against it.
  auto device = site.service().database().exec("SELECT pub FROM devices WHERE id = $1", {in.body["device"].get<std::string>()});
  ASSERT_TRUE(device.ok() && device.value().size() == 1);
  EXPECT_EQ(device.value()[0].text(0), first.key.pub_b64);

  // ES256, a second audience of ours among others, the flag as text: the same account.
  const Device second;
  json other = claims_for(second, "pat@example.org");
  // The audience may be a list, and one entry that is ours is enough.
  other["aud"] = {"someone-else", "quaverly-app"};
  other["email_verified"] = "true";
  const Answer again = sign_in_with(site, ec.token(other), second);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(get_json(site, "/v1/account/emails", again.body["token"]).body["address"], "pat@example.org");

  const Device d;
  const json good = claims_for(d);
  // A copy of the good claims with one replaced, or removed when the value is null. changed("aud",
  // nullptr) therefore has no audience at all.
  const auto changed = [&](const char* name, const json& value) {
    json c = good;
    if (value.is_null()) c.erase(name);
    else c[name] = value;
    return c;
  };
  const int64_t now = std::time(nullptr);
  std::string tampered = rsa.token(good);
  // Changes a character near the end but not the last one. 256 bytes make 342 base64 characters,
  // and the last of them has spare bits that a decoder may ignore, so changing it might leave the
  // signature intact.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  const std::string unsigned_part = b64(json{{"alg", "none"}, {"kid", "r1"}}.dump()) + "." + b64(good.dump());
  // HS256 keyed with the public modulus: what an algorithm mix-up would accept.
  const std::string hs_part = b64(json{{"alg", "HS256"}, {"kid", "r1"}}.dump()) + "." + b64(good.dump());
  const std::string modulus = bn_param(rsa.key.get(), OSSL_PKEY_PARAM_RSA_N);
  unsigned char mac[32];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), modulus.data(), static_cast<int>(modulus.size()), reinterpret_cast<const unsigned char*>(hs_part.data()),
       hs_part.size(), mac, &mac_length);
  // Names the provider whose keys can't be fetched. Nothing can be said about such a token, so the
  // answer is 502 and not 401.
  json down = good;
  down["iss"] = "https://down.provider.test";

  struct Case {
    const char* what;
    std::string token;
    int status;
    const char* code;
  };
  // The rows take a valid token and spoil one point each, so a check that is dropped shows up as
  // its own failing row. The issuer differs by a trailing slash, which asks for an exact
  // comparison. The wrong nonce belongs to the first device, so a token made for one device must
  // not serve another. The two e-mail rows have their own code because the token is genuine and
  // the address is what is missing.
  const Case cases[] = {
      {"bad signature", tampered, 401, "BAD_ID_TOKEN"},
      {"signed by another key under a known kid", stranger.token(good), 401, "BAD_ID_TOKEN"},
      {"unknown kid", rsa.token(good, {{"alg", "RS256"}, {"kid", "r9"}}), 401, "BAD_ID_TOKEN"},
      {"RS256 header on the EC key", rsa.token(good, {{"alg", "RS256"}, {"kid", "e1"}}), 401, "BAD_ID_TOKEN"},
      {"alg none", unsigned_part + ".", 401, "BAD_ID_TOKEN"},
      {"alg none with a signature", unsigned_part + "." + b64("x"), 401, "BAD_ID_TOKEN"},
      {"HS256", hs_part + "." + b64(std::string(reinterpret_cast<const char*>(mac), mac_length)), 401, "BAD_ID_TOKEN"},
      {"wrong issuer", rsa.token(changed("iss", "https://accounts.provider.test/")), 401, "BAD_ID_TOKEN"},
      {"wrong audience", rsa.token(changed("aud", "quaverly-web2")), 401, "BAD_ID_TOKEN"},
      {"no audience", rsa.token(changed("aud", nullptr)), 401, "BAD_ID_TOKEN"},
      {"authorised party not ours", rsa.token(changed("azp", "someone-else")), 401, "BAD_ID_TOKEN"},
      {"expired", rsa.token(changed("exp", now - 120)), 401, "BAD_ID_TOKEN"},
      {"issued in the future", rsa.token(changed("iat", now + 600)), 401, "BAD_ID_TOKEN"},
      {"wrong nonce", rsa.token(changed("nonce", first.nonce())), 401, "BAD_ID_TOKEN"},
      {"no nonce", rsa.token(changed("nonce", nullptr)), 401, "BAD_ID_TOKEN"},
      {"not a token", "a.b.c", 401, "BAD_ID_TOKEN"},
      {"unverified email", rsa.token(changed("email_verified", false)), 401, "EMAIL_UNVERIFIED"},
      {"no email", rsa.token(changed("email", nullptr)), 401, "EMAIL_UNVERIFIED"},
      {"keys out of reach", rsa.token(down), 502, "PROVIDER_UNREACHABLE"},
  };
  for (const Case& c : cases) {
    const Answer a = sign_in_with(site, c.token, d);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    EXPECT_EQ(a.body["code"], c.code) << c.what;
    EXPECT_TRUE(a.body["error"].is_string()) << c.what;
  }
  auto devices = site.service().database().exec("SELECT COUNT(*) FROM devices");
  ASSERT_TRUE(devices.ok());
  // The two devices signed in above; none of the refused tokens left a row behind.
  EXPECT_EQ(devices.value()[0].integer(0), 2);
  // The keys came once, and unknown kids did not fetch them again at once.
  EXPECT_EQ(keys.fetches.load(), 1);
}

TEST_P(ProviderSignIn, AnIdTokenSignsInOnce) {
  const ProviderKey rsa = ProviderKey::rsa("r1");
  KeysServer keys({rsa});
  Site site(GetParam(), with_provider(keys.url()));
  const Device d;
  const json claims = claims_for(d);
  const std::string token = rsa.token(claims);
  ASSERT_EQ(sign_in_with(site, token, d).status, 200);
  // A copy of it, replayed before it expires, is refused.
  const Answer replayed = sign_in_with(site, token, d);
  EXPECT_EQ(replayed.status, 401) << replayed.raw;
  EXPECT_EQ(replayed.body["code"], "BAD_ID_TOKEN");
  // A new token from the provider still signs the device in.
  json fresh = claims;
  // RS256 gives the same signature for the same text, so signing unchanged claims would produce
  // the spent token again. Moving iat back a second makes a different token that is still valid.
  fresh["iat"] = claims["iat"].get<int64_t>() - 1;
  const Answer again = sign_in_with(site, rsa.token(fresh), d);
  EXPECT_EQ(again.status, 200) << again.raw;
  auto devices = site.service().database().exec("SELECT COUNT(*) FROM devices");
  ASSERT_TRUE(devices.ok());
  // Two accepted sign-ins made two devices, though the key was the same. The replay made none.
  EXPECT_EQ(devices.value()[0].integer(0), 2);
}

INSTANTIATE_TEST_SUITE_P(Storage, ProviderSignIn, ::testing::ValuesIn(backends()), backend_name);

TEST(ProviderKeys, UnknownKeyIdsFetchTheKeysAgainAtMostOnceInAWhile) {
  const ProviderKey old_key = ProviderKey::rsa("2025"), new_key = ProviderKey::rsa("2026");
  KeysServer keys({old_key});
  // This test is about fetching keys and not storage, so one backend is enough. The wait between
  // fetches is cut from 60 s to 2 s to keep it short.
  Site site("sqlite", with_provider(keys.url(), 2));
  const Device d;
  ASSERT_EQ(sign_in_with(site, old_key.token(claims_for(d)), d).status, 200);
  // The old key stays published beside the new one, as in a usual rotation.
  keys.publish({old_key, new_key});
  // Right after a fetch an unknown kid is refused without another.
  EXPECT_EQ(sign_in_with(site, new_key.token(claims_for(d)), d).status, 401);
  EXPECT_EQ(keys.fetches.load(), 1);
  // Just over the 2 s wait, so the next unknown kid may cause a fetch.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Later one does fetch them again; a kid still unknown is refused...
  const Answer unknown = sign_in_with(site, new_key.token(claims_for(d), {{"alg", "RS256"}, {"kid", "2099"}}), d);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body["code"], "BAD_ID_TOKEN");
  EXPECT_EQ(keys.fetches.load(), 2);
  // ...and the rotated key came with that fetch.
  const Answer rotated = sign_in_with(site, new_key.token(claims_for(d)), d);
  EXPECT_EQ(rotated.status, 200) << rotated.raw;
  // The rotated key was already held after the second fetch, so signing in with it needed no
  // third.
  EXPECT_EQ(keys.fetches.load(), 2);
}

TEST(ProviderSettings, KeysComeOverHttpsOrFromThisMachineOnly) {
  // The JSON text for one provider in which only the keys address varies.
  const auto provider = [](const std::string& keys_url) {
    return json::array({{{"issuer", kIssuer}, {"client_ids", {"quaverly-web"}}, {"keys_url", keys_url}}}).dump();
  };
  // Plain http is accepted for loopback addresses and refused for other hosts.
  // 127.0.0.1.provider.test begins like a loopback address but is a different host, so a
  // comparison by prefix would let it through. The last two rows are a provider with no client ids
  // and text that isn't JSON.
  const struct {
    std::string value;
    bool accepted;
  } cases[] = {
      {provider("https://www.provider.test/oauth2/v3/certs"), true},
      {provider("http://127.0.0.1:8080/keys"), true},
      {provider("http://[::1]:8080/keys"), true},
      {provider("http://www.provider.test/certs"), false},
      {provider("http://127.0.0.1.provider.test/certs"), false},
      {provider("file:///etc/keys"), false},
      {R"([{"issuer": "https://a.test", "client_ids": [], "keys_url": "https://a.test/k"}])", false},
      {"[{", false},
  };
  for (const auto& c : cases) {
    // Overwrites the value of the previous row; the settings are loaded anew for each one.
    setenv("QUAVERLY_PROVIDERS", c.value.c_str(), 1);
    const auto settings = quaverly::service::load_settings(std::nullopt);
    EXPECT_EQ(settings.ok(), c.accepted) << c.value;
    if (settings.ok()) {
      ASSERT_EQ(settings.value().providers.size(), 1u);
      EXPECT_EQ(settings.value().providers[0].client_ids, std::vector<std::string>{"quaverly-web"});
    }
  }
  // The environment belongs to the whole test program, so the variable is removed before other
  // tests load their settings.
  unsetenv("QUAVERLY_PROVIDERS");
}

}  // namespace
