/*
 * Gives the HTTP handlers their common ground: JSON answers, signed tokens, rate counting,
 * canonical JSON and logging, plus the Service object that owns the shared context. A handler
 * typically reads its body with json_body or its caller with authenticate; when either returns
 * nothing, the response is already written and the handler must just return. Service::open fills
 * the context in order, key first, then database, then what is built on the database. mount then
 * hands that one context by reference to the routes, so the Service has to outlive the server's
 * handlers.
 */
#include "quaverly/service/service.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "api.hpp"

namespace quaverly::service {

// The body must hold valid UTF-8: dump() in its default mode throws on anything else, unlike the
// replacing mode log_event uses.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

// Clients can branch on the code, which stays short and fixed, while the error is a sentence to
// show a person.
void refuse(httplib::Response& res, int status, const std::string& error, const std::string& code) {
  answer(res, status, json{{"error", error}, {"code", code}});
}

// The detail may name SQL or storage trouble, so it goes to the log and the client gets a fixed
// sentence.
void internal_failure(httplib::Response& res, const std::string& detail) {
  log_event({{"event", "failure"}, {"detail", detail}});
  refuse(res, 500, "Something went wrong on our side. Try again later.", "INTERNAL");
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, 400, "The request wasn't understood.", "BAD_REQUEST");
    return std::nullopt;
  }
  return body;
}

// A missing member and one of another type look the same to the caller; an empty string is
// returned as found.
std::optional<std::string> text_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A header of "one, two" gives "two". When the proxy isn't trusted, or the last entry is blank,
// the address of the connection itself is used.
std::string client_address(const httplib::Request& req, const Settings& settings) {
  if (settings.trust_proxy && req.has_header("X-Forwarded-For")) {
    // The proxy appends the address it saw last; earlier ones are the client's word.
    std::string list = req.get_header_value("X-Forwarded-For");
    const auto comma = list.find_last_of(',');
    std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
    const auto start = last.find_first_not_of(' ');
    const auto end = last.find_last_not_of(' ');
    if (start != std::string::npos) return last.substr(start, end - start + 1);
  }
  return req.remote_addr;
}

namespace {

// authenticate compares this exact text, so a token naming another algorithm, or spelling the same
// header differently, is refused.
const std::string kTokenHeader = base64url(R"({"alg":"EdDSA","typ":"JWT"})");

// HTTP expects a 401 to name the scheme to use, hence the extra header.
void unauthorised(httplib::Response& res, const std::string& error, const std::string& code) {
  res.set_header("WWW-Authenticate", "Bearer");
  refuse(res, 401, error, code);
}

}  // namespace

// The signature covers header and claims with the dot between them, just the span authenticate
// checks. Issued at 1000 with token_secs 3600, a token carries exp 4600.
std::string issue_token(const Context& ctx, const Caller& caller) {
  const int64_t now = now_secs();
  const json claims = {{"sub", caller.account}, {"dev", caller.device}, {"email", caller.email},
                       {"iat", now},            {"exp", now + ctx.settings.token_secs}};
  const std::string signed_part = kTokenHeader + "." + base64url(claims.dump());
  return signed_part + "." + base64url(ctx.key.sign(signed_part));
}

// The checks run from cheap to costly: form, signature, claims, then the device's row. Account and
// email come from that row and not from the claims, so a change of email takes effect without a
// new token.
std::optional<Caller> authenticate(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  if (!header.starts_with("Bearer ")) {
    unauthorised(res, "Sign in first.", "SIGN_IN");
    return std::nullopt;
  }
  // "Bearer " is 7 characters long.
  const std::string token = header.substr(7);
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  std::optional<std::string> sig, payload;
  // In "aa.bb.cc" the dots are at 2 and 5, so the payload is the 2 characters from 3 and the
  // signature starts at 6. With fewer than two dots both stay empty.
  if (dot2 != std::string::npos) {
    sig = from_base64url(std::string_view(token).substr(dot2 + 1));
    payload = from_base64url(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  }
  const std::string_view pub(reinterpret_cast<const char*>(ctx.key.pub.data()), ctx.key.pub.size());
  // The tests on sig and payload come first because they stop the later ones from using a dot that
  // wasn't found.
  if (!sig || !payload || token.substr(0, dot1) != kTokenHeader ||
      !signature_valid(pub, std::string_view(token).substr(0, dot2), *sig)) {
    unauthorised(res, "Sign in again.", "BAD_TOKEN");
    return std::nullopt;
  }
  const json claims = json::parse(*payload, nullptr, false);
  // A token is already over in the second its exp names. Missing or mistyped claims get the same
  // answer as an old token.
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer() ||
      claims["exp"].get<int64_t>() <= now_secs() || !claims.contains("dev") || !claims["dev"].is_string()) {
    unauthorised(res, "Your sign-in has expired.", "TOKEN_EXPIRED");
    return std::nullopt;
  }
  // A signed-out device's tokens end with it, whatever their time.
  auto rows = ctx.db->exec(
      "SELECT d.account_id, a.email FROM devices d JOIN accounts a ON a.id = d.account_id "
      "WHERE d.id = $1 AND d.signed_out_at IS NULL",
      {claims["dev"].get<std::string>()});
  if (!rows.ok()) {
    internal_failure(res, rows.error());
    return std::nullopt;
  }
  // No row means the device is signed out, or that it or its account is no longer stored.
  if (rows.value().empty()) {
    unauthorised(res, "This device was signed out. Sign in again.", "SIGNED_OUT");
    return std::nullopt;
  }
  return Caller{rows.value()[0].text(0), claims["dev"].get<std::string>(), rows.value()[0].text(1)};
}

// Counts the bucket's events in a sliding window and records this one if there is room. With limit
// 3, three recent events make 3 < 3 false and the call is refused. A refusal isn't recorded, so
// repeated tries don't lengthen the wait. False means over the limit; a Failure means storage
// trouble.
Result<bool> within_rate(Context& ctx, const std::string& bucket, int limit, int64_t window_secs) {
  const int64_t now = now_secs();
  bool allowed = false;
  const Status done = ctx.db->transaction([&](Transaction& tx) -> Status {
    // An event exactly window_secs old no longer counts.
    auto count = tx.exec("SELECT COUNT(*) FROM rate_events WHERE bucket = $1 AND at > $2", {bucket, now - window_secs});
    if (!count.ok()) return Failure{count.error()};
    allowed = count.value().at(0).integer(0) < limit;
    if (!allowed) return ok_status();
    auto added = tx.exec("INSERT INTO rate_events (bucket, at) VALUES ($1, $2)", {bucket, now});
    if (!added.ok()) return Failure{added.error()};
    // Old events are dropped now and then; a day covers every window.
    if (now % 16 == 0) {
      auto old = tx.exec("DELETE FROM rate_events WHERE at < $1", {now - 86400});
      if (!old.ok()) return Failure{old.error()};
    }
    return ok_status();
  });
  if (!done.ok()) return Failure{done.error()};
  return allowed;
}

namespace {

// Rebuilds the value from the leaves up, giving equal whole numbers one form: 5.0 becomes 5, while
// 5.5 stays a float. The bound is 2^53, below which a double holds each whole number exactly.
json canonical_value(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = canonical_value(v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(canonical_value(v));
    return out;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 5.0 and 5 are one number: JavaScript writes both as 5.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // Beyond INT64_MAX the value stays unsigned, as the cast couldn't hold it.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return value;
}

}  // namespace

std::string canonical_json(const json& value) { return canonical_value(value).dump(); }

// The time is UTC, as the closing Z says. gmtime_r fills the local tm, so threads don't share a
// buffer.
std::string iso_time(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Bytes that aren't UTF-8, say from a request path, are replaced so that logging them can't throw.
// The line is finished before the lock is taken and written in one call, which keeps lines from
// different threads whole. A "time" field from the caller is overwritten.
void log_event(const json& fields) {
  static std::mutex mutex;
  json line = fields;
  line["time"] = iso_time(std::time(nullptr));
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex);
  std::fputs(text.c_str(), stderr);
}

void log_request(const std::string& method, const std::string& path, int status, const std::string& client) {
  log_event({{"event", "request"}, {"method", method}, {"path", path}, {"status", status}, {"client", client}});
}

Service::Service(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Service::~Service() = default;
// The references handed out here are good only while the Service lives.
Database& Service::database() { return *context_->db; }
const SigningKey& Service::key() const { return context_->key; }
const Settings& Service::settings() const { return context_->settings; }

Result<std::unique_ptr<Service>> Service::open(const Settings& settings) {
  // Comes first because the key work below relies on the library having started.
  if (!crypto_ready()) return Failure{"libsodium could not start on this machine."};
  auto context = std::make_unique<Context>();
  context->settings = settings;
  auto key = service_key(settings.signing_key, settings.signing_key_file);
  if (!key.ok()) return Failure{key.error()};
  context->key = key.value();
  context->public_key = context->key.public_b64();
  // Derived from the signing key, so every process sharing it agrees.
  context->code_key = std::string(reinterpret_cast<const char*>(context->key.secret.data()), 32) + "|email-code";
  // One connection for four threads, but at least 4: 64 threads give 16, and 8 give 4 rather than
  // 2. The tables are migrated by the time this returns, so the catalogue index can be built on
  // them.
  auto db = open_database(settings.database, static_cast<std::size_t>(std::max(4, settings.limits.threads / 4)));
  if (!db.ok()) return Failure{db.error()};
  context->db = std::move(db.value());
  context->catalogue = std::make_unique<CatalogueIndex>(*context->db);
  context->provider_keys = std::make_unique<ProviderKeys>(settings.provider_refetch_secs);
  return std::unique_ptr<Service>(new Service(std::move(context)));
}

// Decides between service and page for routing, body limits, error answers and logging, so a new
// route outside /v1/ must be added here.
bool Service::owns(const std::string& path) {
  return path.starts_with("/v1/") || path == "/verify" || path == "/verify.js" || path == "/compare";
}

// The order matters: methods without a body come first, and the general /v1/ rule must stay below
// the particular paths or it would cut them to 16 KiB. Zero means that any declared body is
// refused.
int64_t Service::body_limit(const std::string& method, const std::string& path) const {
  const Settings& s = context_->settings;
  if (method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS") return 0;
  if (path.starts_with("/v1/cases/")) return s.case_max_bytes;
  // That comes to 38,400,000 bytes.
  if (path == "/v1/catalogue/search") return 20 * 60 * 16000 * 2;  // 20 minutes of 16 kHz 16-bit mono
  if (path == "/v1/exact-id/lookup" || path == "/v1/public/submit") return 128 * 1024;
  // The extra 1024 bytes leave room for the JSON around the payload, whose own size save checks.
  if (path == "/v1/share") return s.share_max_bytes + 1024;
  if (path == "/v1/records" || path == "/v1/records/verify") return s.record_max_bytes + 4096;
  if (path.starts_with("/v1/")) return 16 * 1024;
  return 0;
}

void Service::mount(GuardedServer& server) {
  // The handlers capture this reference; the context sits on the heap, so its address doesn't
  // change.
  Context& ctx = *context_;
  server.Get("/v1/health", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Reading a real table shows that the storage answers and has been migrated; the count is
    // reported as the schema.
    auto rows = ctx.db->exec("SELECT COUNT(*) FROM schema_migrations");
    if (!rows.ok()) {
      log_event({{"event", "health"}, {"detail", rows.error()}});
      answer(res, 503, {{"ok", false}, {"storage", ctx.db->kind()}});
      return;
    }
    answer(res, 200, {{"ok", true}, {"storage", ctx.db->kind()}, {"schema", rows.value().at(0).integer(0)}});
  });
  server.Get("/v1/edition", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Stays null when nothing is configured, so the member is present in either case.
    json clews = nullptr;
    if (ctx.settings.clews) {
      clews = {{"url", ctx.settings.clews->url}, {"sha256", ctx.settings.clews->sha256}, {"bytes", ctx.settings.clews->bytes}};
    }
    answer(res, 200, {{"clews", clews}});
  });
  mount_accounts(ctx, server);
  mount_shares(ctx, server);
  mount_records(ctx, server);
  mount_cases(ctx, server);
  mount_catalogue(ctx, server);
}

}  // namespace quaverly::service
