// Short links: a stored share payload under 10 random letters and digits.
#include <algorithm>
#include <cctype>

#include "api.hpp"

namespace quaverly::service {
namespace {

// Used both to make ids and to check them, so changing it would turn links already given out into
// "not found".
constexpr std::size_t kIdLength = 10;

// Text of the wrong length or with other characters is turned away before it costs a query.
bool is_share_id(const std::string& id) {
  return id.size() == kIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void save(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  // Any JSON value but null can be shared; its inner form isn't looked at.
  const auto it = body->find("payload");
  if (it == body->end() || it->is_null()) return refuse(res, 400, "There is nothing to share.", "BAD_PAYLOAD");
  // Size is measured on this compact text, the one stored, so spaces in the request don't count.
  const std::string payload = it->dump();
  if (static_cast<int64_t>(payload.size()) > ctx.settings.share_max_bytes) {
    return refuse(res, 413, "That result is too large to share as a short link.", "TOO_LARGE");
  }
  // 62^10 ids: a clash is all but impossible, and retried if it happens.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string id = random_id(kIdLength);
    auto stored = ctx.db->exec(
        "INSERT INTO shares (id, payload, created_at) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING RETURNING id",
        {id, payload, now_secs()});
    if (!stored.ok()) return internal_failure(res, stored.error());
    // On a clash DO NOTHING returns no row, so an empty result means the id was taken and the loop
    // draws another.
    if (!stored.value().empty()) return answer(res, 200, {{"id", id}});
  }
  internal_failure(res, "no free share id after four tries");
}

void load(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  // A malformed id gets the same answer as an unknown one.
  if (!is_share_id(id)) return refuse(res, 404, "That shared result wasn't found.", "NOT_FOUND");
  auto rows = ctx.db->exec("SELECT payload FROM shares WHERE id = $1", {id});
  if (!rows.ok()) return internal_failure(res, rows.error());
  if (rows.value().empty()) return refuse(res, 404, "That shared result wasn't found.", "NOT_FOUND");
  json payload = json::parse(rows.value()[0].text(0), nullptr, false);
  // save wrote this text with dump, so failing to parse it is the service's trouble and not a 404.
  if (payload.is_discarded()) return internal_failure(res, "stored share payload unreadable");
  answer(res, 200, {{"payload", payload}});
}

}  // namespace

void mount_shares(Context& ctx, GuardedServer& server) {
  server.Post("/v1/share", [&ctx](const httplib::Request& req, httplib::Response& res) { save(ctx, req, res); });
  // The pattern also takes an empty or misshapen id, so load can answer it in its own words.
  server.Get(R"(/v1/share/([^/]*))", [&ctx](const httplib::Request& req, httplib::Response& res) { load(ctx, req, res); });
}

}  // namespace quaverly::service
