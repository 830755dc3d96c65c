// The account's copy of the case library: gzip-compressed reports under
// their saving time, with the list's few facts beside them.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "api.hpp"

namespace quaverly::service {
namespace {

// Stores, lists, returns and deletes one signed-in account's compressed reports. Each handler
// first calls authenticate, which has already written the 401 when it returns nothing, and then
// passes the caller's account id to its SQL, so one account can't reach another's rows. The
// handlers that take a case from the path read its key through saved_of. Nothing is kept between
// requests here: the state is in the database, reached through the shared Context.
constexpr std::size_t kHeaderLimit = 600;  // the page cuts each header to this

// The page sends these headers URI-component encoded and decodes them from
// the list; the server library hands them over decoded, so they are encoded
// again, as the page wrote them, before they are kept.
std::string uri_component(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned copy keeps isalnum defined and the shifts below in range for bytes of 0x80 and
    // up. In UTF-8, "é" is the bytes C3 A9 and becomes "%C3%A9".
    if (std::isalnum(c) != 0 || std::strchr("-_.!~*'()", ch) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes the route's first capture, so it works just for routes with a group. Sixteen digits at
// most stay far below the int64 limit, so stoll can't throw; signs, spaces and an empty segment
// give nothing, which callers answer with 404.
std::optional<int64_t> saved_of(const httplib::Request& req) {
  const std::string text = req.matches[1].str();
  if (text.empty() || text.size() > 16 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

void put_case(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  const auto saved = saved_of(req);
  if (!saved) return refuse(res, 404, "That case wasn't found.", "NOT_FOUND");
  const std::string& body = req.body;
  // A gzip stream has a 10-byte header and an 8-byte trailer, hence 18, and starts with 1f 8b. The
  // size test comes first so that both bytes exist, and the casts matter because 0x8b is negative
  // in a signed char.
  if (body.size() < 18 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
    return refuse(res, 400, "The case must be a gzip-compressed report.", "BAD_CASE");
  }
  std::string a = uri_component(req.get_header_value("x-case-a"));
  std::string b = uri_component(req.get_header_value("x-case-b"));
  std::string verdict = uri_component(req.get_header_value("x-case-verdict"));
  for (std::string* h : {&a, &b, &verdict}) {
    if (h->size() > kHeaderLimit) h->resize(kHeaderLimit);
  }
  double score = 0;
  try {
    const std::string text = req.get_header_value("x-case-score");
    // A missing score stays 0, while text that stod can't parse, or a number out of range, throws
    // and gives the 400.
    if (!text.empty()) score = std::stod(text);
  } catch (const std::exception&) {
    return refuse(res, 400, "The case's score wasn't understood.", "BAD_CASE");
  }
  // stod also accepts "nan" and "inf", which JSON can't express as numbers in the list.
  if (!std::isfinite(score)) score = 0;
  bool full = false;
  const Status done = ctx.db->transaction([&](Transaction& tx) -> Status {
    // The case being saved is left out of the count, so a full library can still replace one of
    // its own. With a limit of 100 and 100 stored, saving one of them again counts 99 and passes,
    // but a new one counts 100 and is refused.
    auto count = tx.exec("SELECT COUNT(*) FROM cases WHERE account_id = $1 AND saved <> $2", {caller->account, *saved});
    if (!count.ok()) return Failure{count.error()};
    if (count.value().at(0).integer(0) >= ctx.settings.cases_max) {
      // Being full is no storage failure: the flag carries it out of the transaction, which ends
      // well with nothing written, so the answer is 409 and not 500.
      full = true;
      return ok_status();
    }
    auto stored = tx.exec(
        "INSERT INTO cases (account_id, saved, a, b, score, verdict, body) VALUES ($1, $2, $3, $4, $5, $6, $7) "
        "ON CONFLICT (account_id, saved) DO UPDATE SET a = excluded.a, b = excluded.b, score = excluded.score, "
        "verdict = excluded.verdict, body = excluded.body",
        {caller->account, *saved, a, b, score, verdict, Blob{body}});
    if (!stored.ok()) return Failure{stored.error()};
    return ok_status();
  });
  if (!done.ok()) return internal_failure(res, done.error());
  if (full) {
    return refuse(res, 409, "Your synced library is full (" + std::to_string(ctx.settings.cases_max) +
                                " cases). Delete some to sync new ones.", "LIBRARY_FULL");
  }
  answer(res, 200, {{"ok", true}});
}

void list_cases(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  // The bodies are left out, so listing doesn't load the reports.
  auto rows = ctx.db->exec("SELECT saved, a, b, score, verdict FROM cases WHERE account_id = $1 ORDER BY saved DESC",
                           {caller->account});
  if (!rows.ok()) return internal_failure(res, rows.error());
  // Starts as an array so that an empty library answers [] and not null.
  json cases = json::array();
  for (const Row& r : rows.value()) {
    cases.push_back({{"saved", r.integer(0)}, {"a", r.text(1)}, {"b", r.text(2)}, {"score", r.real(3)}, {"verdict", r.text(4)}});
  }
  answer(res, 200, {{"cases", cases}});
}

void get_case(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  const auto saved = saved_of(req);
  if (!saved) return refuse(res, 404, "That case wasn't found.", "NOT_FOUND");
  auto rows = ctx.db->exec("SELECT body FROM cases WHERE account_id = $1 AND saved = $2", {caller->account, *saved});
  if (!rows.ok()) return internal_failure(res, rows.error());
  if (rows.value().empty()) return refuse(res, 404, "That case wasn't found.", "NOT_FOUND");
  res.set_content(rows.value()[0].text(0), "application/octet-stream");
}

void delete_case(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  const auto saved = saved_of(req);
  if (!saved) return refuse(res, 404, "That case wasn't found.", "NOT_FOUND");
  // Deleting a case that isn't there also answers ok, so a client can repeat the request.
  auto gone = ctx.db->exec("DELETE FROM cases WHERE account_id = $1 AND saved = $2", {caller->account, *saved});
  if (!gone.ok()) return internal_failure(res, gone.error());
  answer(res, 200, {{"ok", true}});
}

}  // namespace

void mount_cases(Context& ctx, GuardedServer& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // The handlers hold ctx by reference, so it must outlive the server.
  server.Get("/v1/cases", [&ctx](Req req, Res res) { list_cases(ctx, req, res); });
  server.Put(R"(/v1/cases/([^/]*))", [&ctx](Req req, Res res) { put_case(ctx, req, res); });
  server.Get(R"(/v1/cases/([^/]*))", [&ctx](Req req, Res res) { get_case(ctx, req, res); });
  server.Delete(R"(/v1/cases/([^/]*))", [&ctx](Req req, Res res) { delete_case(ctx, req, res); });
}

}  // namespace quaverly::service
