// Accounts: e-mailed codes, password verifiers, devices with their keys,
// challenges that buy tokens, sign-out, the update-e-mail choice.
#include <algorithm>
#include <cctype>
#include <regex>

#include "api.hpp"

namespace quaverly::service {
namespace {

// The page's own rule (something@something.something, no blanks), with
// what could break a mail header or a recipient list refused too.
std::optional<std::string> clean_email(const std::string& given) {
  // Both ends are searched before the check for npos, which is what a blank or empty address
  // gives; `substr` must come after that check, because it throws for a start past the end.
  const auto start = given.find_first_not_of(" \t\r\n");
  const auto end = given.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) return std::nullopt;
  std::string email = given.substr(start, end - start + 1);
  if (email.size() > 254) return std::nullopt;
  // One pass both refuses and lower-cases. Blanks and control characters inside the address fall
  // under 0x21, so they are refused here and not trimmed as they are at the ends. Lower-casing
  // matters to every caller: the result is the key for accounts, codes and rate buckets, so two
  // spellings that differ in case must come out as the same text.
  for (char& c : email) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\') {
      return std::nullopt;
    }
    c = static_cast<char>(std::tolower(u));
  }
  // Built once, on the first call. The match covers the whole address, so a second @ fails, and so
  // does a domain without a dot. The length check above keeps the input to the regex short.
  static const std::regex shape(R"([^\s@]+@[^\s@]+\.[^\s@]+)");
  if (!std::regex_match(email, shape)) return std::nullopt;
  return email;
}

// Only the form is checked: base64url that decodes to exactly 32 bytes. provider_signin depends on
// this having passed, since it later dereferences the decoded key without another test.
bool is_public_key(const std::string& pub) {
  const auto raw = from_base64url(pub);
  return raw && raw->size() == 32;
}

// The device name the page sends ("Quaverly on Chrome"), kept short and printable.
std::string clean_name(const json& body) {
  // A missing name becomes "" and is accepted, as the name is only a label. Control characters go
  // first, so the limit of 100 bytes counts what is actually kept.
  std::string name = text_member(body, "name").value_or("");
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (name.size() > 100) name.resize(100);
  return name;
}

// A verifier has to decode to exactly 32 bytes. email_signin applies this to a new verifier before
// hashing it, and to an offered one before comparing it with the stored hash.
bool is_verifier(const std::string& v) {
  const auto raw = from_base64url(v);
  return raw && raw->size() == 32;
}

// The address is part of the digest, so the same six digits sent to two people are stored as
// different values. send_code and take_code must both pass the address as clean_email returns it,
// or a right code would not match. An address may itself contain "|", but the code after the last
// one is always six digits, so the joined text has one reading.
std::string code_digest(const Context& ctx, const std::string& email, const std::string& code) {
  return keyed_digest(ctx.code_key, email + "|" + code);
}

// The account of `email`, made when new; its id.
Result<std::string> account_for(Transaction& tx, const std::string& email) {
  // Usually the account exists and this lookup settles it. The insert below runs only for an
  // address not seen before.
  auto found = tx.exec("SELECT id FROM accounts WHERE email = $1", {email});
  if (!found.ok()) return Failure{found.error()};
  if (!found.value().empty()) return found.value()[0].text(0);
  const std::string id = random_id(20);
  auto made = tx.exec("INSERT INTO accounts (id, email, created_at) VALUES ($1, $2, $3) ON CONFLICT (email) DO NOTHING",
                      {id, email, now_secs()});
  if (!made.ok()) return Failure{made.error()};
  // The insert does nothing if another sign-in created the account in the meantime, and then the
  // id drawn above belongs to no row. Reading again gives the id that is really stored, whichever
  // insert won.
  auto again = tx.exec("SELECT id FROM accounts WHERE email = $1", {email});
  if (!again.ok() || again.value().empty()) return Failure{again.ok() ? "account vanished" : again.error()};
  return again.value()[0].text(0);
}

// A new device of the account with its public key; the sign-in's answer.
Status add_device(Context& ctx, Transaction& tx, const std::string& account, const std::string& email,
                  const std::string& pub, const std::string& name, json& out) {
  // Each call adds a row under a fresh id and does not look for an earlier device with the same
  // key. `out` is filled before the transaction commits, so callers must send it only once the
  // transaction has succeeded.
  const std::string device = random_id(20);
  auto added = tx.exec("INSERT INTO devices (id, account_id, pub, name, created_at) VALUES ($1, $2, $3, $4, $5)",
                       {device, account, pub, name, now_secs()});
  if (!added.ok()) return Failure{added.error()};
  out = {{"device", device}, {"token", issue_token(ctx, Caller{account, device, email})}, {"email", email}};
  return ok_status();
}

// False means that `res` already holds the answer, either a 429 or an internal failure, and the
// caller must simply return. The window is 3600 seconds because the limits passed in are counted
// per hour. The bucket's prefix keeps counters apart, so the same address has separate allowances
// for asking for codes and for trying passwords.
bool rate_ok(Context& ctx, httplib::Response& res, const std::string& bucket, int limit, const std::string& message) {
  auto allowed = within_rate(ctx, bucket, limit, 3600);
  if (!allowed.ok()) {
    internal_failure(res, allowed.error());
    return false;
  }
  if (!allowed.value()) {
    res.set_header("Retry-After", "600");
    refuse(res, 429, message, "RATE_LIMITED");
    return false;
  }
  return true;
}

// Nothing here looks up an account, so the answer does not tell whether the address has one. The
// client's limit is tested before the address's, so a client that is over its own limit is turned
// away without touching the bucket of the address it named.
void send_code(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const auto email = clean_email(text_member(*body, "email").value_or(""));
  if (!email) return refuse(res, 400, "Enter a valid email address.", "BAD_EMAIL");
  const std::string client = client_address(req, ctx.settings);
  const std::string busy = "Too many codes were asked for. Wait a while, then try again.";
  if (!rate_ok(ctx, res, "code-client:" + client, ctx.settings.codes_per_client_hour, busy)) return;
  if (!rate_ok(ctx, res, "code-email:" + *email, ctx.settings.codes_per_address_hour, busy)) return;
  // The plain code exists only in this call and in the mail; the table gets its keyed digest.
  const std::string code = random_digits(6);
  // A new code replaces the last one, with its tries counted afresh.
  auto stored = ctx.db->exec(
      "INSERT INTO email_codes (email, code_hash, expires_at, tries) VALUES ($1, $2, $3, 0) "
      "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, tries = 0",
      {*email, code_digest(ctx, *email, code), now_secs() + ctx.settings.code_secs});
  if (!stored.ok()) return internal_failure(res, stored.error());
  // Whole minutes for the mail's text: the default of 900 seconds reads as 15.
  const int minutes = ctx.settings.code_secs / 60;
  // Mail goes out only after the code is stored, so a code that arrives can already be redeemed.
  // If sending fails, the row stays and the previous code has already been replaced, so the person
  // has to ask again.
  const Status mailed = send_mail(ctx.settings, *email, "Your Quaverly sign-in code: " + code,
                                  "Your Quaverly sign-in code is " + code + ".\r\n\r\nIt works for " +
                                      std::to_string(minutes) + " minutes, once. If you didn't ask for it, ignore this email.\r\n");
  if (!mailed.ok()) {
    log_event({{"event", "mail"}, {"detail", mailed.error()}});
    return refuse(res, 502, "The code couldn't be sent. Try again in a moment.", "MAIL_FAILED");
  }
  log_event({{"event", "code-sent"}});
  answer(res, 200, {{"ok", true}});
}

// Takes the code if it is right, unexpired and within its tries: one use only.
// Returns the refusal text and code, or nothing when the code was taken.
std::optional<std::pair<int, std::pair<std::string, std::string>>> take_code(Context& ctx, const std::string& email,
                                                                              const std::string& code, std::string& failure) {
  // One reading of the clock serves both statements. The delete wants an expiry later than `now`,
  // and the refusal below covers an expiry at or before it, so the two cannot disagree about a
  // code on the boundary.
  const int64_t now = now_secs();
  // Checking and using up the code are a single statement, so of two requests with the same right
  // code only one gets the row back. A separate select followed by a delete would let both
  // through.
  auto taken = ctx.db->exec(
      "DELETE FROM email_codes WHERE email = $1 AND code_hash = $2 AND expires_at > $3 AND tries < $4 RETURNING email",
      {email, code_digest(ctx, email, code), now, int64_t{ctx.settings.code_tries}});
  // On a storage error the return value is also nothing, the same as for success. Only `failure`
  // tells them apart, so callers must look at it first.
  if (!taken.ok()) {
    failure = taken.error();
    return std::nullopt;
  }
  if (!taken.value().empty()) return std::nullopt;
  // Reached only when the code was not taken. The try is counted in the database itself, so
  // parallel wrong guesses each add one.
  auto counted = ctx.db->exec("UPDATE email_codes SET tries = tries + 1 WHERE email = $1 RETURNING tries, expires_at",
                              {email});
  if (!counted.ok()) {
    failure = counted.error();
    return std::nullopt;
  }
  using Refusal = std::pair<int, std::pair<std::string, std::string>>;
  // No row means that no code was sent or that it has been used; both are answered like an expired
  // one.
  if (counted.value().empty() || counted.value()[0].integer(1) <= now) {
    return Refusal{401, {"That code has expired. Send a new code.", "CODE_EXPIRED"}};
  }
  // With code_tries at 5, wrong guesses one to five leave `tries` at 1 to 5 and get the plain
  // "isn't right" answer. The sixth attempt finds tries < 5 false, so even the right code is not
  // taken; the count becomes 6 and this refusal is given.
  if (counted.value()[0].integer(0) > ctx.settings.code_tries) {
    return Refusal{429, {"Too many wrong codes. Send a new code.", "TOO_MANY_TRIES"}};
  }
  return Refusal{401, {"That code isn't right. Check it, or send a new code.", "BAD_CODE"}};
}

// Proves the address by code or by password, then creates the account if needed and adds the
// device. When both a code and a verifier are sent, the code decides and the verifier is ignored.
// The key and the new verifier are checked before the code is taken, so a malformed request does
// not use it up.
void email_signin(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const auto email = clean_email(text_member(*body, "email").value_or(""));
  if (!email) return refuse(res, 400, "Enter a valid email address.", "BAD_EMAIL");
  const std::string pub = text_member(*body, "pub").value_or("");
  if (!is_public_key(pub)) return refuse(res, 400, "The device key wasn't understood.", "BAD_KEY");
  const std::string name = clean_name(*body);
  const auto code = text_member(*body, "code");
  const auto verifier = text_member(*body, "verifier");
  const auto new_verifier = text_member(*body, "new_verifier");
  if (new_verifier && !is_verifier(*new_verifier)) return refuse(res, 400, "The password wasn't understood.", "BAD_VERIFIER");
  const std::string client = client_address(req, ctx.settings);
  const std::string busy = "Too many sign-in attempts. Wait a while, then try again.";
  if (!rate_ok(ctx, res, "signin-client:" + client, ctx.settings.signins_per_client_hour, busy)) return;

  if (code) {
    // Blanks are dropped, so "123 456" counts as 123456. Anything else that is not six digits is
    // refused before take_code and costs no try.
    std::string digits;
    for (char c : *code) {
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(res, 400, "Enter the 6-digit code from the email.", "BAD_CODE");
    }
    std::string failure;
    const auto refused = take_code(ctx, *email, digits, failure);
    // Must come before the test of `refused`: after a storage error `refused` is empty too, and
    // the sign-in would go on as if the code had been right.
    if (!failure.empty()) return internal_failure(res, failure);
    if (refused) return refuse(res, refused->first, refused->second.first, refused->second.second);
  } else if (verifier) {
    // A second limit, tied to the address, so password guesses spread over many clients still add
    // up in one bucket.
    if (!rate_ok(ctx, res, "password-email:" + *email, ctx.settings.passwords_per_address_hour, busy)) return;
    auto rows = ctx.db->exec("SELECT verifier_hash FROM accounts WHERE email = $1", {*email});
    if (!rows.ok()) return internal_failure(res, rows.error());
    // The order matters: the row must exist before its cell is read, and the cell must not be
    // NULL, as it is for an account that has never set a password. An unknown address, an account
    // without a password and a wrong password all get the same answer.
    const bool matches = !rows.value().empty() && !rows.value()[0].is_null(0) && is_verifier(*verifier) &&
                         secret_matches(rows.value()[0].text(0), *verifier);
    if (!matches) {
      return refuse(res, 401, "That email and password don't match. Try again, or sign in with a code.", "BAD_PASSWORD");
    }
  } else {
    return refuse(res, 400, "Enter the 6-digit code from the email.", "BAD_CODE");
  }

  std::optional<std::string> verifier_hash;
  // A password can be set or changed only together with a code; `new_verifier` sent with a
  // password sign-in is ignored. Hashing is done before the transaction opens because Argon2id is
  // slow by design and other writers would wait for it.
  if (code && new_verifier) {
    auto hashed = hash_secret(*new_verifier);
    if (!hashed.ok()) return internal_failure(res, hashed.error());
    verifier_hash = hashed.value();
  }
  json out;
  // Account, new password and device are committed together, so a failure leaves none of them
  // behind.
  const Status done = ctx.db->transaction([&](Transaction& tx) -> Status {
    auto account = account_for(tx, *email);
    if (!account.ok()) return Failure{account.error()};
    if (verifier_hash) {
      auto set = tx.exec("UPDATE accounts SET verifier_hash = $1 WHERE id = $2", {*verifier_hash, account.value()});
      if (!set.ok()) return Failure{set.error()};
    }
    return add_device(ctx, tx, account.value(), *email, pub, name, out);
  });
  if (!done.ok()) return internal_failure(res, done.error());
  log_event({{"event", "signed-in"}, {"how", code ? "code" : "password"}});
  answer(res, 200, out);
}

// Whether this is the first sign-in with the token, which is then kept as
// used until it would expire anyway: a copy taken on its way is worth nothing.
Result<bool> first_use(Database& db, const ProviderIdentity& identity) {
  (void)db.exec("DELETE FROM used_id_tokens WHERE usable_until < $1", {now_secs()});
  // The insert itself decides: a row comes back only when the digest was new, while a conflict
  // returns nothing and means the token was used before. Two requests carrying the same token
  // therefore can't both count as first.
  auto added = db.exec(
      "INSERT INTO used_id_tokens (digest, usable_until) VALUES ($1, $2) ON CONFLICT (digest) DO NOTHING "
      "RETURNING digest",
      {identity.token_digest, identity.usable_until});
  if (!added.ok()) return Failure{added.error()};
  return !added.value().empty();
}

// Sign-in with a provider's ID token, which must carry the nonce of the
// device key it comes with.
void provider_signin(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const std::string pub = text_member(*body, "pub").value_or("");
  // Has to precede the token check, which derives the expected nonce from the decoded key.
  if (!is_public_key(pub)) return refuse(res, 400, "The device key wasn't understood.", "BAD_KEY");
  const std::string id_token = text_member(*body, "id_token").value_or("");
  const std::string client = client_address(req, ctx.settings);
  if (!rate_ok(ctx, res, "signin-client:" + client, ctx.settings.signins_per_client_hour,
               "Too many sign-in attempts. Wait a while, then try again.")) {
    return;
  }
  TokenCheck checked =
      check_id_token(id_token, device_nonce(*from_base64url(pub)), ctx.settings.providers, *ctx.provider_keys, now_secs());
  if (const auto* identity = std::get_if<ProviderIdentity>(&checked)) {
    // Only a token that passed every check is recorded. It is spent from here on, even if the
    // sign-in is refused below over its e-mail address.
    auto first = first_use(*ctx.db, *identity);
    if (!first.ok()) return internal_failure(res, first.error());
    // Replaces the identity held in `checked`, so the pointer `identity` must not be used after
    // this. The refusal test that follows then handles a reused token like any other refused one.
    if (!first.value()) checked = token_refused("used already");
  }
  if (const auto* refusal = std::get_if<TokenRefusal>(&checked)) {
    log_event({{"event", "provider-signin-refused"}, {"reason", refusal->reason}});
    return refuse(res, refusal->status, refusal->error, refusal->code);
  }
  const auto& identity = std::get<ProviderIdentity>(checked);
  // The provider's address goes through the same cleaning as a typed one, so signing in by code or
  // through a provider leads to the same account.
  const auto email = clean_email(identity.email);
  if (!email) {
    return refuse(res, 401, "That account's email address isn't verified. Sign in with an emailed code instead.",
                  "EMAIL_UNVERIFIED");
  }
  json out;
  const Status done = ctx.db->transaction([&](Transaction& tx) -> Status {
    auto account = account_for(tx, *email);
    if (!account.ok()) return Failure{account.error()};
    return add_device(ctx, tx, account.value(), *email, pub, clean_name(*body), out);
  });
  if (!done.ok()) return internal_failure(res, done.error());
  log_event({{"event", "signed-in"}, {"how", "provider"}, {"issuer", identity.issuer}});
  answer(res, 200, out);
}

void challenge(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const std::string dev = text_member(*body, "dev").value_or("");
  // A device id that was never issued and a device that has signed out get the same answer.
  auto rows = ctx.db->exec("SELECT id FROM devices WHERE id = $1 AND signed_out_at IS NULL", {dev});
  if (!rows.ok()) return internal_failure(res, rows.error());
  if (rows.value().empty()) return refuse(res, 401, "This device was signed out. Sign in again.", "SIGNED_OUT");
  const std::string value = random_token(32);
  // With the default of 120 seconds, a challenge made at 1000 expires at 1120 and is last accepted
  // at 1119. The clean-up below removes only rows that lapsed more than an hour ago; its result
  // can be ignored because token() checks the expiry itself.
  const int64_t now = now_secs();
  auto stored = ctx.db->exec("INSERT INTO challenges (challenge, device_id, expires_at) VALUES ($1, $2, $3)",
                             {value, dev, now + ctx.settings.challenge_secs});
  if (!stored.ok()) return internal_failure(res, stored.error());
  (void)ctx.db->exec("DELETE FROM challenges WHERE expires_at < $1", {now - 3600});
  answer(res, 200, {{"challenge", value}});
}

void token(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const std::string dev = text_member(*body, "dev").value_or("");
  const std::string value = text_member(*body, "challenge").value_or("");
  // An undecodable signature is not refused yet. It is tested only after the challenge has been
  // deleted, so a bad attempt uses the challenge up as well.
  const auto sig = from_base64url(text_member(*body, "sig").value_or(""));
  // Taken whatever follows: a challenge answers once.
  auto taken = ctx.db->exec("DELETE FROM challenges WHERE challenge = $1 AND device_id = $2 RETURNING expires_at",
                            {value, dev});
  if (!taken.ok()) return internal_failure(res, taken.error());
  // The device is part of the delete's condition, so naming another device's challenge lands here
  // and leaves that challenge in place for its owner.
  if (taken.value().empty() || taken.value()[0].integer(0) <= now_secs()) {
    return refuse(res, 400, "That challenge was used already or has expired. Try again.", "BAD_CHALLENGE");
  }
  // Sign-out is checked again, since the device may have been signed out after it got the
  // challenge. The key comes from storage, not from the request.
  auto rows = ctx.db->exec(
      "SELECT d.pub, d.account_id, a.email FROM devices d JOIN accounts a ON a.id = d.account_id "
      "WHERE d.id = $1 AND d.signed_out_at IS NULL",
      {dev});
  if (!rows.ok()) return internal_failure(res, rows.error());
  if (rows.value().empty()) return refuse(res, 401, "This device was signed out. Sign in again.", "SIGNED_OUT");
  const auto pub = from_base64url(rows.value()[0].text(0));
  // The device must have signed exactly this text: the tag, "|", then the challenge as it was
  // sent, not its decoded bytes. Changing renewal_tag makes signatures over the old tag fail.
  const std::string message = ctx.settings.renewal_tag + "|" + value;
  if (!sig || !pub || !signature_valid(*pub, message, *sig)) {
    return refuse(res, 401, "This device's signature didn't match. Sign in again.", "BAD_SIGNATURE");
  }
  answer(res, 200, {{"token", issue_token(ctx, Caller{rows.value()[0].text(1), dev, rows.value()[0].text(2)})}});
}

// The device comes from the authenticated caller, not from the request, so a caller can end only
// its own. The row is kept and marked, which is what challenge() and token() test for. Pending
// challenges go in the same transaction.
void sign_out(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  const Status done = ctx.db->transaction([&](Transaction& tx) -> Status {
    auto ended = tx.exec("UPDATE devices SET signed_out_at = $1 WHERE id = $2", {now_secs(), caller->device});
    if (!ended.ok()) return Failure{ended.error()};
    auto dropped = tx.exec("DELETE FROM challenges WHERE device_id = $1", {caller->device});
    if (!dropped.ok()) return Failure{dropped.error()};
    return ok_status();
  });
  if (!done.ok()) return internal_failure(res, done.error());
  log_event({{"event", "signed-out"}});
  answer(res, 200, {{"ok", true}});
}

void get_emails(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  auto rows = ctx.db->exec("SELECT update_level FROM accounts WHERE id = $1", {caller->account});
  if (!rows.ok()) return internal_failure(res, rows.error());
  // Stays JSON null when no choice is stored, so the page can tell "not chosen" from "major" or
  // "all".
  json level = nullptr;
  if (!rows.value().empty() && !rows.value()[0].is_null(0)) level = rows.value()[0].text(0);
  answer(res, 200, {{"address", caller->email}, {"level", level}});
}

void set_emails(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  if (!caller) return;
  auto body = json_body(req, res);
  if (!body) return;
  // A missing or null level is a valid request: it stores NULL and so clears the choice.
  Value level = nullptr;
  const auto it = body->find("level");
  if (it != body->end() && !it->is_null()) {
    // The type is tested before the value, so a number or an object gets the 400 answer and `get`
    // below only ever sees a string.
    if (!it->is_string() || (*it != "major" && *it != "all")) {
      return refuse(res, 400, "The update-email choice wasn't understood.", "BAD_LEVEL");
    }
    level = it->get<std::string>();
  }
  // Missing wording is stored as "". Each call overwrites the wording and time of the previous
  // one, also when the choice is being cleared.
  const std::string wording = text_member(*body, "wording").value_or("");
  if (wording.size() > 2000) return refuse(res, 400, "The update-email choice wasn't understood.", "BAD_LEVEL");
  // The wording is kept as the record of what the person agreed to.
  auto set = ctx.db->exec("UPDATE accounts SET update_level = $1, update_wording = $2, update_at = $3 WHERE id = $4",
                          {level, wording, now_secs(), caller->account});
  if (!set.ok()) return internal_failure(res, set.error());
  answer(res, 200, {{"ok", true}});
}

}  // namespace

// The handlers hold `ctx` by reference, so the context must outlive the server's use of these
// routes. They run on the server's pool, several at once, and keep nothing between calls
// themselves; what has to last, such as codes, challenges and devices, is in the database.
void mount_accounts(Context& ctx, GuardedServer& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Post("/v1/account/email/code", [&ctx](Req req, Res res) { send_code(ctx, req, res); });
  server.Post("/v1/account/email/signin", [&ctx](Req req, Res res) { email_signin(ctx, req, res); });
  server.Post("/v1/account/signin", [&ctx](Req req, Res res) { provider_signin(ctx, req, res); });
  server.Post("/v1/account/token/challenge", [&ctx](Req req, Res res) { challenge(ctx, req, res); });
  server.Post("/v1/account/token", [&ctx](Req req, Res res) { token(ctx, req, res); });
  server.Delete("/v1/account/device", [&ctx](Req req, Res res) { sign_out(ctx, req, res); });
  server.Get("/v1/account/emails", [&ctx](Req req, Res res) { get_emails(ctx, req, res); });
  server.Post("/v1/account/emails", [&ctx](Req req, Res res) { set_emails(ctx, req, res); });
}

}  // namespace quaverly::service
