#pragma once
// What every route shares: the service's context, JSON answers and
// failures, the client's address, the signed-in caller.
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quaverly/service/catalogue.hpp"
#include "quaverly/service/crypto.hpp"
#include "quaverly/service/http_server.hpp"
#include "quaverly/service/id_token.hpp"
#include "quaverly/service/settings.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::service {

using nlohmann::json;

struct Context {
  Settings settings;
  std::unique_ptr<Database> db;
  SigningKey key;
  std::string public_key;  // key's public half in base64url
  std::string code_key;  // keys the digests of e-mailed codes
  std::unique_ptr<CatalogueIndex> catalogue;
  std::unique_ptr<ProviderKeys> provider_keys;  // the sign-in providers' published keys, cached
};

inline int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// A time as UTC in ISO 8601 to the second ("2026-12-18T09:15:32Z").
std::string iso_time(std::time_t t);

void answer(httplib::Response& res, int status, const json& body);
// A refusal the page shows: {error, code}.
void refuse(httplib::Response& res, int status, const std::string& error, const std::string& code);
// A failure of ours (storage, mail): logged with `detail`, answered 500
// without it.
void internal_failure(httplib::Response& res, const std::string& detail);

// The body as a JSON object, or nothing (then `res` holds the refusal).
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res);
// A text member, or nothing when absent or not text.
std::optional<std::string> text_member(const json& body, const char* name);

// The client's address: the connection's peer, or the nearest hop a
// trusted reverse proxy names.
std::string client_address(const httplib::Request& req, const Settings& settings);

// The signed-in caller of a request with a valid bearer token.
struct Caller {
  std::string account;
  std::string device;
  std::string email;
};
// The caller, or nothing (then `res` holds the 401).
std::optional<Caller> authenticate(Context& ctx, const httplib::Request& req, httplib::Response& res);

// A token for the device, signed with the service's key.
std::string issue_token(const Context& ctx, const Caller& caller);

// Counts one event in `bucket` unless `limit` were already counted in the
// last `window_secs`; false when over the limit.
Result<bool> within_rate(Context& ctx, const std::string& bucket, int limit, int64_t window_secs);

// A JSON value in its one canonical text: members in order, numbers that
// are whole written as integers. What record signatures cover.
std::string canonical_json(const json& value);

// One structured log line (JSON) on standard error. Never give it secrets.
void log_event(const json& fields);

void mount_accounts(Context& ctx, GuardedServer& server);
void mount_shares(Context& ctx, GuardedServer& server);
void mount_records(Context& ctx, GuardedServer& server);
void mount_cases(Context& ctx, GuardedServer& server);
void mount_catalogue(Context& ctx, GuardedServer& server);

// libcurl set up once for the process, before any transfer.
void curl_ready();

// Mail out: the SMTP relay of the settings, or a file in the outbox folder.
Status send_mail(const Settings& settings, const std::string& to, const std::string& subject, const std::string& body);

}  // namespace quaverly::service
