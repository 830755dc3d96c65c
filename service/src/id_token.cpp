// Checks a provider's ID token: the signature by the provider's published
// key (OpenSSL), then the claims that tie it to this service and device.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "api.hpp"
#include "quaverly/signal/digest.hpp"

namespace quaverly::service {
namespace {

// Turns an OpenSSL free function into a deleter type, so each handle below is released on every
// return path. The function is part of the type, so the pointers store nothing extra.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;

// Reads the bytes as a big-endian number: 01 00 01 gives 65537. The result is null when OpenSSL
// can't allocate it, so callers test it.
Bignum bignum(const std::string& bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key from the collected parameters. The parameters and the context are only
// needed during the build and are freed on return; the caller owns the key, or gets null on any
// failure.
PKey key_from(const char* type, OSSL_PARAM_BLD* build) {
  Params params(OSSL_PARAM_BLD_to_param(build));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PKey(key);
}

// The public key a JWK describes, when it is one that `alg` may use:
// RSA of 2048 bits or more for RS256, a P-256 point for ES256.
PKey public_key(const Jwk& jwk, const std::string& alg) {
  // A JWK may leave its algorithm out, but one that names it can't be used for another.
  if (!jwk.alg.empty() && jwk.alg != alg) return nullptr;
  ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  // The algorithm and the key type are tested as a pair, so an RSA key is never tried for ES256
  // nor a curve key for RS256.
  if (alg == "RS256" && jwk.kty == "RSA") {
    const auto n = from_base64url(jwk.n);
    const auto e = from_base64url(jwk.e);
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    const Bignum bn = bignum(*n), be = bignum(*e);
    if (!bn || !be || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
      return nullptr;
    }
    PKey key = key_from("RSA", build.get());
    // The size is measured on the finished key, because leading zero bytes in the encoded modulus
    // would make its length misleading. The move is needed since a unique_ptr can't be copied out
    // of the conditional.
    return key && EVP_PKEY_get_bits(key.get()) >= 2048 ? std::move(key) : nullptr;
  }
  if (alg == "ES256" && jwk.kty == "EC" && jwk.crv == "P-256") {
    const auto x = from_base64url(jwk.x);
    const auto y = from_base64url(jwk.y);
    // Each coordinate must fill its 32 bytes, as nothing in the joined point marks where x ends
    // and y begins.
    if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
    // The leading 04 marks an uncompressed point, which makes 1 + 32 + 32 = 65 bytes.
    const std::string point = "\x04" + *x + *y;
    if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return nullptr;
    }
    return key_from("EC", build.get());
  }
  return nullptr;
}

// A JWS ES256 signature is r and s side by side; OpenSSL reads DER.
std::optional<std::string> der_signature(const std::string& raw) {
  // Bytes 0 to 31 are r and 32 to 63 are s; with any other length the halves couldn't be told
  // apart.
  if (raw.size() != 64) return std::nullopt;
  EcSig sig(ECDSA_SIG_new());
  Bignum r = bignum(raw.substr(0, 32)), s = bignum(raw.substr(32));
  // On success the signature object owns both numbers, so they are released from their own
  // pointers afterwards; otherwise they would be freed twice. When the call fails they stay with r
  // and s.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself. It is copied into the string and
  // then freed with OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Both algorithms use SHA-256; the type of the key decides between RSA and ECDSA. An RS256
// signature is used as it came, and only ES256 needs its format changed.
bool signature_matches(EVP_PKEY* key, const std::string& alg, const std::string& signed_part, const std::string& sig) {
  std::string checked = sig;
  if (alg == "ES256") {
    const auto der = der_signature(sig);
    if (!der) return false;
    checked = *der;
  }
  MdCtx md(EVP_MD_CTX_new());
  // Only 1 means a valid signature. A mismatch gives 0 and an error may give a negative number,
  // which a plain truth test would take for success.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(checked.data()), checked.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// Decodes one part of the token. Anything but a JSON object is refused, because the caller looks
// members up by name and that throws on arrays or plain values.
std::optional<json> json_part(const std::string& part) {
  const auto text = from_base64url(part);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// An absent claim and one that isn't a number look the same to the caller. Where that difference
// matters, as for nbf, the caller also asks whether the claim is there.
std::optional<double> number_claim(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A value that isn't text counts as no match, and so never reaches the conversion, which would
// throw.
bool names_one_of(const json& value, const std::vector<std::string>& ids) {
  if (!value.is_string()) return false;
  return std::find(ids.begin(), ids.end(), value.get<std::string>()) != ids.end();
}

}  // namespace

// Every refusal made here shows the user the same message and code; the particular reason travels
// separately in the last field.
TokenRefusal token_refused(std::string reason) {
  return {401, "That sign-in didn't work. Try again.", "BAD_ID_TOKEN", std::move(reason)};
}

// The nonce is the SHA-256 of the device's raw public key in base64url, 43 characters, which lets
// a token be tied to one device's key.
std::string device_nonce(const std::string& raw_public_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(raw_public_key.data()), raw_public_key.size());
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The checks run in a fixed order: the token's shape, the algorithm, the configured issuer, that
// issuer's key, the signature, and then the remaining claims. Until the signature matches, the
// contents are only used to choose which configured provider and key to check against. Returns an
// identity or the first refusal met.
TokenCheck check_id_token(const std::string& token, const std::string& nonce, const std::vector<Provider>& providers,
                          ProviderKeys& keys, int64_t now, int skew_secs) {
  if (providers.empty()) return TokenRefusal{400, "That sign-in isn't available yet.", "PROVIDER_UNAVAILABLE", "none set"};
  const auto first = token.find('.');
  // When the first dot is missing, second becomes npos as well, so one test below covers both.
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" has too few and "a.b.c.d" too many.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return token_refused("not a JWS");
  const auto header = json_part(token.substr(0, first));
  // For "aa.bbb.c" the dots are at 2 and 6, so the claims start at 3 and run for 6 - 2 - 1 = 3
  // characters.
  const auto claims = json_part(token.substr(first + 1, second - first - 1));
  const auto signature = from_base64url(token.substr(second + 1));
  if (!header || !claims || !signature || signature->empty()) return token_refused("unreadable");

  // Only asymmetric algorithms: "none" and HMACs (keyed with what is public) never pass.
  const std::string alg = header->value("alg", json()).is_string() ? (*header)["alg"].get<std::string>() : "";
  if (alg != "RS256" && alg != "ES256") return token_refused("algorithm " + alg);
  // "crit" lists extensions that a reader must understand or else reject the token. None are
  // handled here, so its presence alone is enough to refuse.
  if (header->contains("crit")) return token_refused("critical header");
  const json kid = header->value("kid", json());
  if (!kid.is_string()) return token_refused("no key id");

  const json iss = claims->value("iss", json());
  // The issuer must equal a configured one exactly. The address the keys come from is then taken
  // from that configuration and never from the token.
  const auto provider = std::find_if(providers.begin(), providers.end(),
                                     [&](const Provider& p) { return iss.is_string() && iss == p.issuer; });
  if (provider == providers.end()) return token_refused("issuer not configured");

  auto found = keys.find(provider->keys_url, kid.get<std::string>());
  // A failed lookup says nothing about the token, so it gets a 502 and a request to try again. A
  // lookup that worked but found no such key is a refusal of the token.
  if (!found.ok()) {
    return TokenRefusal{502, "That sign-in couldn't be checked just now. Try again in a moment.", "PROVIDER_UNREACHABLE",
                        found.error()};
  }
  if (!found.value()) return token_refused("unknown key");
  const PKey key = public_key(*found.value(), alg);
  if (!key) return token_refused("key unfit for " + alg);
  // The signature covers the header and claims as they were sent, with the dot between them.
  // Encoding the parsed JSON again could change bytes and make a good signature fail.
  const std::string signed_part = token.substr(0, second);
  if (!signature_matches(key.get(), alg, signed_part, *signature)) return token_refused("bad signature");

  // Signed by the provider: now whether it was meant for us, now, and this device.
  const json aud = claims->value("aud", json());
  // The audience may be one id or a list; one entry that is ours is enough.
  const bool for_us = names_one_of(aud, provider->client_ids) ||
                      (aud.is_array() && std::any_of(aud.begin(), aud.end(), [&](const json& a) {
                         return names_one_of(a, provider->client_ids);
                       }));
  if (!for_us) return token_refused("audience");
  // The claim is optional, but when present it must name one of our clients too.
  if (claims->contains("azp") && !names_one_of((*claims)["azp"], provider->client_ids)) return token_refused("azp");
  const auto exp = number_claim(*claims, "exp");
  const auto iat = number_claim(*claims, "iat");
  const auto nbf = number_claim(*claims, "nbf");
  // The allowed clock difference is granted on both sides. With now at 1000 and a skew of 60, an
  // exp of 940 is refused and 941 accepted; an iat of 1060 is accepted and 1061 refused.
  if (!exp || *exp <= static_cast<double>(now - skew_secs)) return token_refused("expired");
  if (!iat || *iat > static_cast<double>(now + skew_secs)) return token_refused("issued in the future");
  // nbf may be left out, but one that is there and isn't a number is refused and not ignored.
  if (claims->contains("nbf") && (!nbf || *nbf > static_cast<double>(now + skew_secs))) return token_refused("not yet valid");
  const json given_nonce = claims->value("nonce", json());
  // Ties the token to the nonce the caller expects, so a token issued for another device is
  // refused even though its signature is good.
  if (!given_nonce.is_string() || !same_bytes(given_nonce.get<std::string>(), nonce)) return token_refused("nonce");

  const json email = claims->value("email", json());
  const json verified = claims->value("email_verified", json(true));
  // Some providers send the flag as text.
  if (!email.is_string() || !(verified == true || verified == "true")) {
    return TokenRefusal{401, "That account's email address isn't verified. Sign in with an emailed code instead.",
                        "EMAIL_UNVERIFIED", "email"};
  }
  const json sub = claims->value("sub", json());
  // Bounded so the sum stays an integer, far past any real token's life.
  const auto until = static_cast<int64_t>(std::min(*exp, 1e12)) + skew_secs;
  // The digest covers only the signed part, so the same header and claims give the same value
  // whatever the signature bytes are. The last field is the moment from which the expiry check
  // above refuses the token: an exp of 1000 with a skew of 60 gives 1060.
  return ProviderIdentity{provider->issuer, sub.is_string() ? sub.get<std::string>() : "", email.get<std::string>(),
                          sha256_hex(std::span(reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size())),
                          until};
}

}  // namespace quaverly::service
