#pragma once
// Sign-in through an OpenID Connect provider: the provider's ID token (a
// JWT signed RS256 or ES256) checked against the keys the provider
// publishes, its claims checked against the provider's settings and the
// device key it was issued for.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quaverly/result.hpp"
#include "quaverly/service/settings.hpp"

namespace quaverly::service {

// One published key (JWK) as the provider gives it; base64url members.
struct Jwk {
  std::string kid, kty, alg, use;
  std::string n, e;        // RSA
  std::string crv, x, y;   // EC
};

// The keys of a JWKS document; keys of other kinds or uses are left out.
Result<std::vector<Jwk>> parse_jwks(const std::string& text);

// The published keys of each provider, fetched when first needed, kept for
// the lifetime the provider's answer gives (bounded), and fetched again when
// a token names a key not among them, at most once per `refetch_secs`.
class ProviderKeys {
 public:
  explicit ProviderKeys(int refetch_secs) : refetch_secs_(refetch_secs) {}

  // The key `kid` of the document at `url`: a value, nothing when the
  // provider does not publish it, or a failure when the keys can't be had.
  // A provider that can't be reached keeps its last keys in use.
  Result<std::optional<Jwk>> find(const std::string& url, const std::string& kid);

 private:
  struct Entry {
    std::vector<Jwk> keys;
    bool loaded = false;
    int64_t tried_ms = 0;        // last fetch, on the monotonic clock
    int64_t fresh_until_ms = 0;
    std::string failure;         // why the last fetch failed
  };
  std::mutex mutex_;
  std::vector<std::pair<std::string, Entry>> cache_;
  int refetch_secs_;
};

// What a verified ID token tells about the person.
struct ProviderIdentity {
  std::string issuer, subject, email;
  std::string token_digest;  // SHA-256 (hex) of the signed part: the token, whatever its signature's encoding
  int64_t usable_until = 0;  // when the token stops being accepted as unexpired
};

// A refused token: the answer the page shows, and what went wrong for the log.
struct TokenRefusal {
  int status = 401;
  std::string error, code, reason;
};

using TokenCheck = std::variant<ProviderIdentity, TokenRefusal>;

// The refusal of a token that is not good for signing in; `reason` for the log.
TokenRefusal token_refused(std::string reason);

// Checks `token` against the configured providers: the provider named by its
// issuer, the signature by that provider's key, audience, lifetime (with
// `skew_secs` of clock difference allowed), `nonce` and the e-mail address.
TokenCheck check_id_token(const std::string& token, const std::string& nonce, const std::vector<Provider>& providers,
                          ProviderKeys& keys, int64_t now, int skew_secs = 60);

// The nonce a device's ID token carries: base64url of SHA-256 of its raw key.
std::string device_nonce(const std::string& raw_public_key);

}  // namespace quaverly::service
