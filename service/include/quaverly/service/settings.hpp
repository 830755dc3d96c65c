#pragma once
// The service's settings: a JSON settings file, each member overridable by
// an environment variable QUAVERLY_{NAME} (the member's name in capitals).
// Nothing needs setting: the defaults run a complete service on one machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quaverly/result.hpp"

namespace quaverly::service {

struct ServerLimits {
  int header_secs = 10;        // to receive a request's line and headers
  int body_secs = 120;         // to receive its body once the headers are in
  int idle_secs = 5;           // a kept-alive connection waiting for its next request
  int gap_secs = 10;           // the longest silence inside a request
  int write_secs = 30;         // the longest stall while answering
  int threads = 128;           // connections served at once (the bounded pool)
  int per_client = 32;         // connections from one client address at once
  int64_t max_body_bytes = 64ll << 20;  // any request, whatever its route
  int keep_alive_requests = 100;
};

struct Clews {
  std::string url;
  std::string sha256;
  int64_t bytes = 0;
};

// An OpenID Connect provider whose ID tokens sign people in.
struct Provider {
  std::string issuer;                   // the tokens' `iss`, exactly
  std::vector<std::string> client_ids;  // ours at the provider; one must be the token's audience
  std::string keys_url;                 // its published keys (JWKS): https, or http on the loopback address only
};

struct Settings {
  std::string data_dir;          // the data folder: database file, key, outbox, catalogue
  std::string database;          // "sqlite:PATH" or a PostgreSQL connection string
  std::string signing_key_file;  // the service's Ed25519 key (made on first start)
  std::string signing_key;       // or the key's seed itself (base64url), e.g. from the environment
  std::string smtp_url;          // "smtp://host:587" or "smtps://host"; empty: the outbox folder
  std::string smtp_user;
  std::string smtp_password;
  std::string mail_from = "Quaverly <no-reply@localhost>";
  std::string renewal_tag = "quaverly-token-v1";
  bool trust_proxy = false;      // client address and scheme from X-Forwarded-For / -Proto
  int token_secs = 3600;
  int code_secs = 900;
  int challenge_secs = 120;
  int code_tries = 5;
  int codes_per_address_hour = 5;
  int codes_per_client_hour = 20;
  int signins_per_client_hour = 60;
  int passwords_per_address_hour = 20;  // password sign-ins tried for one address
  int64_t share_max_bytes = 64 * 1024;
  int64_t case_max_bytes = 8ll << 20;
  int cases_max = 500;
  int64_t record_max_bytes = 64 * 1024;
  std::optional<Clews> clews;
  std::vector<Provider> providers;  // none: provider sign-in is refused as unavailable
  int provider_refetch_secs = 60;   // the least time between fetches of one provider's keys
  ServerLimits limits;

  std::string outbox_dir() const { return data_dir + "/outbox"; }
};

// Settings from `file` (none: defaults only) and the environment.
Result<Settings> load_settings(const std::optional<std::string>& file);

}  // namespace quaverly::service
