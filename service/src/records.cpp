// Signed check records and their /verify page.
#include "quaverly/service/record.hpp"

#include <ctime>

#include "api.hpp"

namespace quaverly::service {
namespace {

// Wraps the caller's check in a record, signs it, stores it and returns it as a file. The email
// and the time come from the service and not from the request body, so the client cannot choose
// them.
void sign_record(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  auto body = json_body(req, res);
  if (!body) return;
  const auto it = body->find("check");
  if (it == body->end() || !it->is_object()) return refuse(res, 400, "There is no check to sign.", "BAD_CHECK");
  // Measured on the check as written out again by dump, so white space in the request does not
  // count towards the limit.
  if (static_cast<int64_t>(it->dump().size()) > ctx.settings.record_max_bytes) {
    return refuse(res, 413, "That check is too large to sign.", "TOO_LARGE");
  }
  const json record = {{"id", random_id(16)},
                       {"issuer", "Quaverly"},
                       {"signed_for", caller->email},
                       {"signed_at", iso_time(std::time(nullptr))},
                       {"check", *it}};
  // The signature covers the record object only, not the key and algorithm beside it. The
  // canonical form lets check_record rebuild the same bytes even if the file was reformatted
  // since.
  const std::string signature = base64url(ctx.key.sign(canonical_json(record)));
  const json file = {{"record", record}, {"signature", signature}, {"key", ctx.public_key}, {"algorithm", "Ed25519"}};
  auto stored = ctx.db->exec("INSERT INTO records (id, account_id, record, created_at) VALUES ($1, $2, $3, $4)",
                             {record["id"].get<std::string>(), caller->account, file.dump(), now_secs()});
  // The answer is sent only after the record is stored, so a client does not receive a signed file
  // that the service failed to keep.
  if (!stored.ok()) return internal_failure(res, stored.error());
  answer(res, 200, file);
}

// {KEY} occurs twice, once for display and once in the command line; mount_records fills in both.
constexpr const char* kVerifyPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Check a Quaverly record</title>
<style>body{font-family:system-ui,sans-serif;max-width:44rem;margin:2rem auto;padding:0 1rem;background:#141414;color:#eee}
code{word-break:break-all}textarea{width:100%;min-height:10rem;background:#1c1c1c;color:#eee;border:1px solid #2f2f2f}
.ok{color:#7ecfa4}.bad{color:#f87171}</style></head>
<body><h1>Check a Quaverly record</h1>
<p>A check record is signed with this service's key. Its public key:</p>
<p><code id="key">{KEY}</code></p>
<p>Choose a record file (quaverly-check-record-….json) or paste it below. Offline, the command
<code>quaverly verify RECORD --key {KEY}</code> checks it the same way.</p>
<p><input type="file" id="file" accept=".json,application/json"></p>
<p><textarea id="text" aria-label="Record"></textarea></p>
<p><button id="check">Check the record</button></p>
<p id="result" role="status"></p>
<script src="/verify.js"></script></body></html>
)";

// Posts the text as it stands and leaves the judging to the service. Replies are shown through
// textContent, so anything in them appears as plain text and not as markup.
constexpr const char* kVerifyScript = R"(const text = document.getElementById('text');
const result = document.getElementById('result');
document.getElementById('file').addEventListener('change', async (e) => {
  const f = e.target.files[0];
  if (f) text.value = await f.text();
});
document.getElementById('check').addEventListener('click', async () => {
  result.className = '';
  result.textContent = 'Checking…';
  try {
    const r = await fetch('/v1/records/verify', { method: 'POST', headers: { 'content-type': 'application/json' }, body: text.value });
    const a = await r.json();
    if (!r.ok) throw new Error(a.error || 'The record could not be checked.');
    result.className = a.genuine ? 'ok' : 'bad';
    result.textContent = a.genuine ? 'Genuine: signed by this service on ' + a.signed_at + ', unchanged since.'
      : 'Not genuine: this record was changed after it was signed, or this service did not sign it.';
  } catch (err) {
    result.className = 'bad';
    result.textContent = err.message;
  }
});
)";

}  // namespace

// A failure means the file could not be checked at all, while genuine == false means it was
// checked and the signature does not fit.
Result<RecordCheck> check_record(const std::string& file_text, const std::optional<std::string>& public_key) {
  const json file = json::parse(file_text, nullptr, false);
  // Parsing does not throw here: invalid JSON gives a discarded value, which is not an object and
  // so fails the first test.
  if (!file.is_object() || !file.contains("record") || !file["record"].is_object() || !file.contains("signature") ||
      !file["signature"].is_string()) {
    return Failure{"This is not a Quaverly check record."};
  }
  RecordCheck out;
  // Without a given key the one in the file is used, and the result then speaks only for that key;
  // out.key tells the caller which it was.
  out.key = public_key ? *public_key : (file.contains("key") && file["key"].is_string() ? file["key"].get<std::string>() : "");
  const auto key = from_base64url(out.key);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  if (!key || key->size() != 32) return Failure{"The public key must be 32 bytes in base64url (43 characters)."};
  const auto& record = file["record"];
  // Filled in before the signature is checked, so the date means something only when genuine is
  // true.
  if (record.contains("signed_at") && record["signed_at"].is_string()) out.signed_at = record["signed_at"];
  const auto signature = from_base64url(file["signature"].get<std::string>());
  // A signature that cannot be decoded makes the record not genuine instead of failing, and the
  // test order keeps it from being dereferenced.
  out.genuine = signature && signature_valid(*key, canonical_json(record), *signature);
  return out;
}

// The handlers hold ctx by reference, so it has to outlive the server.
void mount_records(Context& ctx, GuardedServer& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Post("/v1/records", [&ctx](Req req, Res res) { sign_record(ctx, req, res); });
  server.Get("/v1/records/key", [&ctx](Req, Res res) {
    answer(res, 200, {{"key", ctx.public_key}, {"algorithm", "Ed25519"}});
  });
  server.Post("/v1/records/verify", [&ctx](Req req, Res res) {
    // Passing the service's own key means that a key named in the file is ignored here.
    auto checked = check_record(req.body, ctx.public_key);
    if (!checked.ok()) return refuse(res, 400, checked.error(), "NOT_A_RECORD");
    answer(res, 200, {{"genuine", checked->genuine}, {"signed_at", checked->signed_at}, {"key", checked->key}});
  });
  std::string page = kVerifyPage;
  // Ends because a base64url key contains no braces. The page is filled in once, at mounting, and
  // not for each request.
  for (std::size_t at; (at = page.find("{KEY}")) != std::string::npos;) page.replace(at, 5, ctx.public_key);
  // The page is captured by value, since the local string is gone when this function returns; the
  // script is a constant and needs no capture.
  server.Get("/verify", [page](Req, Res res) { res.set_content(page, "text/html; charset=utf-8"); });
  server.Get("/verify.js", [](Req, Res res) { res.set_content(kVerifyScript, "text/javascript"); });
}

}  // namespace quaverly::service
