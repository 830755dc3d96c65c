// Accounts against a real database: e-mailed codes, passwords, devices,
// challenges and tokens, sign-out, the update-e-mail choice.
#include <gtest/gtest.h>

#include "quaverly/service/crypto.hpp"
#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;

// Tests here take a storage backend from GetParam() and build their own Site on it, so the
// accounts and mails of one test don't show up in another's assertions.
class Accounts : public StorageTest {};

TEST_P(Accounts, CodeSignsInOnceAndTheTokenNamesTheAccount) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "Ann@Example.org ");
  ASSERT_FALSE(me.token.empty());
  const Answer emails = get_json(site, "/v1/account/emails", me.token);
  EXPECT_EQ(emails.status, 200);
  EXPECT_EQ(emails.body["address"], "ann@example.org");
  // A new account has made no choice about update mails, which the service reports as null rather
  // than as some default level.
  EXPECT_TRUE(emails.body["level"].is_null());

  // The same code a second time: it was used.
  const std::string code = site.mailed_code("ann@example.org");
  // A fresh device key and the correct code leave the earlier use as the reason for refusal. A
  // used code gets the same answer as one that ran out of time.
  const Answer again = post_json(site, "/v1/account/email/signin",
                                 {{"email", "ann@example.org"}, {"code", code}, {"pub", new_device_key().pub_b64}, {"name", "x"}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body["code"], "CODE_EXPIRED");
}

TEST_P(Accounts, CodeTypedInTwoGroupsIsAccepted) {
  Site site(GetParam());
  ASSERT_EQ(post_json(site, "/v1/account/email/code", {{"email", "bo@example.org"}}).status, 200);
  const std::string code = site.mailed_code("bo@example.org");
  // A code such as 123456 is posted as "123 456", so the service must drop the space before it
  // compares.
  const Answer a = post_json(site, "/v1/account/email/signin",
                             {{"email", "bo@example.org"}, {"code", code.substr(0, 3) + " " + code.substr(3)},
                              {"pub", new_device_key().pub_b64}, {"name", "Quaverly on Firefox"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["device"].get<std::string>().size(), 20u);
}

TEST_P(Accounts, BruteForcedCodeLocksAfterFiveTries) {
  Site site(GetParam());
  ASSERT_EQ(post_json(site, "/v1/account/email/code", {{"email", "cy@example.org"}}).status, 200);
  const std::string code = site.mailed_code("cy@example.org");
  // The wrong guess must differ from the mailed code, which could itself be 000000. In that case
  // 111111 is used, or the first "wrong" try would sign in.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // Each attempt brings a new device key, so the count of tries can't be escaped by changing
  // devices.
  const auto attempt = [&](const std::string& c) {
    return post_json(site, "/v1/account/email/signin",
                     {{"email", "cy@example.org"}, {"code", c}, {"pub", new_device_key().pub_b64}, {"name", "x"}});
  };
  // The fifth wrong try is still answered with BAD_CODE. The lock shows from the sixth request on.
  for (int i = 0; i < 5; ++i) {
    const Answer a = attempt(wrong);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body["code"], "BAD_CODE");
  }
  // Even the right code is refused once the tries are used up, and with 429 instead of 401, so a
  // client can tell the lock from a typing error.
  const Answer right_too_late = attempt(code);
  EXPECT_EQ(right_too_late.status, 429);
  EXPECT_EQ(right_too_late.body["code"], "TOO_MANY_TRIES");
}

TEST_P(Accounts, ExpiredCodeIsRefused) {
  Site site(GetParam());
  ASSERT_EQ(post_json(site, "/v1/account/email/code", {{"email", "di@example.org"}}).status, 200);
  const std::string code = site.mailed_code("di@example.org");
  // Moves the expiry into the distant past instead of waiting for it. The code itself stays
  // correct and unused, so age is what gets it refused.
  ASSERT_TRUE(site.service().database().exec("UPDATE email_codes SET expires_at = 1").ok());
  const Answer a = post_json(site, "/v1/account/email/signin",
                             {{"email", "di@example.org"}, {"code", code}, {"pub", new_device_key().pub_b64}, {"name", "x"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body["code"], "CODE_EXPIRED");
}

TEST_P(Accounts, BadInputIsRefusedWithThePagesMessages) {
  Site site(GetParam());
  // One request and the exact answer it must get. The error text is compared word for word because
  // the page shows it to the user.
  struct Case {
    const char* path;
    json body;
    int status;
    const char* error;
  };
  const std::string pub = new_device_key().pub_b64;
  // The address with a line break would add a Bcc header if it reached the mail as it stands. The
  // row with the key "short" uses a well-formed code that was not mailed to that address, and the
  // complaint is still about the key, so the key is checked before the code. The token "a.b.c"
  // meets a service with no provider set up here; the provider tests, which configure some, get
  // 401 for the same text.
  const Case cases[] = {
      {"/v1/account/email/code", {{"email", "no-at-sign.org"}}, 400, "Enter a valid email address."},
      {"/v1/account/email/code", {{"email", "a@b.c\r\nBcc: x@y.z"}}, 400, "Enter a valid email address."},
      {"/v1/account/email/signin", {{"email", "e@x.org"}, {"code", "12345"}, {"pub", pub}}, 400,
       "Enter the 6-digit code from the email."},
      {"/v1/account/email/signin", {{"email", "e@x.org"}, {"code", "123456"}, {"pub", "short"}}, 400,
       "The device key wasn't understood."},
      {"/v1/account/signin", {{"id_token", "a.b.c"}, {"pub", pub}, {"name", "x"}}, 400,
       "That sign-in isn't available yet."},
  };
  for (const Case& c : cases) {
    const Answer a = post_json(site, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << c.path << " " << c.body.dump();
  }
  // Uses send() because the body must not be valid JSON, which a json value passed to post_json
  // can't express.
  const Answer not_json = send(site, "POST", "/v1/account/email/code", "", "{nope", "application/json");
  EXPECT_EQ(not_json.status, 400);
}

TEST_P(Accounts, CodeRequestsAreRateLimitedPerAddress) {
  // Lowers the hourly limit to two, so the third request for one address is the first to be
  // refused.
  Site site(GetParam(), [](auto& s) { s.codes_per_address_hour = 2; });
  EXPECT_EQ(post_json(site, "/v1/account/email/code", {{"email", "fa@example.org"}}).status, 200);
  EXPECT_EQ(post_json(site, "/v1/account/email/code", {{"email", "fa@example.org"}}).status, 200);
  const Answer third = post_json(site, "/v1/account/email/code", {{"email", "fa@example.org"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body["code"], "RATE_LIMITED");
  // Another address is not held back by this one.
  EXPECT_EQ(post_json(site, "/v1/account/email/code", {{"email", "fb@example.org"}}).status, 200);
}

TEST_P(Accounts, PasswordVerifierIsStoredHashedAndSignsIn) {
  Site site(GetParam());
  (void)quaverly::service::crypto_ready();
  // The verifier stands in for a password at sign-in: 32 bytes in base64url, here all 0x07.
  const std::string verifier = quaverly::service::base64url(std::string(32, '\x07'));
  // Hands the verifier over while signing in by code. The query below then finds its hash on the
  // account.
  sign_in(site, "gu@example.org", verifier);
  auto stored = site.service().database().exec("SELECT verifier_hash FROM accounts WHERE email = 'gu@example.org'");
  ASSERT_TRUE(stored.ok());
  // The encoded Argon2id string carries its own parameters and salt, so one text column is enough
  // to check a verifier later. The next check makes sure the verifier itself isn't part of what is
  // stored.
  EXPECT_TRUE(stored.value()[0].text(0).starts_with("$argon2id$"));
  EXPECT_EQ(stored.value()[0].text(0).find(verifier), std::string::npos);

  // Signs in with the address and a verifier and no code, on a new device each time.
  const auto with = [&](const std::string& v) {
    return post_json(site, "/v1/account/email/signin",
                     {{"email", "gu@example.org"}, {"verifier", v}, {"pub", new_device_key().pub_b64}, {"name", "x"}});
  };
  EXPECT_EQ(with(verifier).status, 200);
  const Answer wrong = with(quaverly::service::base64url(std::string(32, '\x08')));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["code"], "BAD_PASSWORD");
}

TEST_P(Accounts, SignedChallengeBuysATokenOnce) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "ho@example.org");
  // Renewal takes two steps: the device asks for a challenge under its id, then returns it signed
  // and gets a new token. No bearer token is sent in either step, since the old one may have run
  // out.
  const Answer challenge = post_json(site, "/v1/account/token/challenge", {{"dev", me.device}});
  ASSERT_EQ(challenge.status, 200);
  const std::string value = challenge.body["challenge"];
  // The signature covers the renewal tag, a bar and the challenge, in that order. The tag ties the
  // signature to renewal, and it is read from the site's settings so that both sides sign the same
  // text.
  const std::string sig = me.key.sign_b64(site.settings().renewal_tag + "|" + value);
  const Answer token = post_json(site, "/v1/account/token", {{"dev", me.device}, {"challenge", value}, {"sig", sig}});
  ASSERT_EQ(token.status, 200) << token.raw;
  EXPECT_EQ(get_json(site, "/v1/account/emails", token.body["token"]).status, 200);

  // The request is repeated unchanged. Its signature still fits, so the refusal shows that the
  // first use spent the challenge.
  const Answer twice = post_json(site, "/v1/account/token", {{"dev", me.device}, {"challenge", value}, {"sig", sig}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["code"], "BAD_CHALLENGE");

  // Signed by another key: refused.
  const std::string next = post_json(site, "/v1/account/token/challenge", {{"dev", me.device}}).body["challenge"];
  // Uses a new challenge because the first is spent; a reused one would give 400 and hide the
  // check of the key. A bad signature gives 401.
  const Answer forged = post_json(site, "/v1/account/token",
                                  {{"dev", me.device}, {"challenge", next},
                                   {"sig", new_device_key().sign_b64(site.settings().renewal_tag + "|" + next)}});
  EXPECT_EQ(forged.status, 401);
}

TEST_P(Accounts, ExpiredChallengeIsRefused) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "iv@example.org");
  const std::string value = post_json(site, "/v1/account/token/challenge", {{"dev", me.device}}).body["challenge"];
  // Ages the stored challenge. The signature below is correct, so the refusal comes from the
  // expiry alone.
  ASSERT_TRUE(site.service().database().exec("UPDATE challenges SET expires_at = 1").ok());
  const Answer late = post_json(site, "/v1/account/token",
                                {{"dev", me.device}, {"challenge", value},
                                 {"sig", me.key.sign_b64(site.settings().renewal_tag + "|" + value)}});
  EXPECT_EQ(late.status, 400);
}

TEST_P(Accounts, SignOutEndsTheDevicesTokens) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "jo@example.org");
  // A second sign-in with the same address adds another device to the same account.
  const SignedIn other = sign_in(site, "jo@example.org");
  // The device to sign out is the one the token belongs to; the request names no other.
  ASSERT_EQ(send(site, "DELETE", "/v1/account/device", me.token).status, 200);
  const Answer after = get_json(site, "/v1/account/emails", me.token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body["code"], "SIGNED_OUT");
  // The device can't get a challenge either, so its key no longer leads to a new token.
  EXPECT_EQ(post_json(site, "/v1/account/token/challenge", {{"dev", me.device}}).status, 401);
  // The account's other device stays signed in.
  EXPECT_EQ(get_json(site, "/v1/account/emails", other.token).status, 200);
}

TEST_P(Accounts, TamperedOrForeignTokensAreRefused) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "ka@example.org");
  std::string tampered = me.token;
  // Flips the lowest bit of the third character after the first dot, which changes the signed
  // content and leaves the signature as it was.
  tampered[tampered.find('.') + 3] ^= 1;
  // An altered token, three made-up parts, a token without its last part, and an empty one.
  const std::string strings[] = {tampered, "x.y.z", me.token.substr(0, me.token.rfind('.')), ""};
  for (const std::string& t : strings) {
    // The header is written by hand so that the empty string is sent as a bearer token too,
    // instead of leaving the header out.
    EXPECT_EQ(send(site, "GET", "/v1/account/emails", "", "", "", {{"Authorization", "Bearer " + t}}).status, 401) << t;
  }
  EXPECT_EQ(get_json(site, "/v1/account/emails").status, 401);
  // A token of another service (another key) is refused too.
  Site elsewhere(GetParam());
  // The same address exists on both sites, so the token names a matching account and only the
  // signing key can tell them apart.
  const SignedIn there = sign_in(elsewhere, "ka@example.org");
  EXPECT_EQ(get_json(site, "/v1/account/emails", there.token).status, 401);
}

TEST_P(Accounts, UpdateEmailChoiceIsKeptWithItsWording) {
  Site site(GetParam());
  const SignedIn me = sign_in(site, "lu@example.org");
  const std::string wording = "Email me about major updates to Quaverly";
  EXPECT_EQ(post_json(site, "/v1/account/emails", {{"level", "major"}, {"wording", wording}}, me.token).status, 200);
  EXPECT_EQ(get_json(site, "/v1/account/emails", me.token).body["level"], "major");
  // The wording the user saw is read from the database, as the record of what was agreed to.
  auto kept = site.service().database().exec("SELECT update_wording FROM accounts WHERE email = 'lu@example.org'");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value()[0].text(0), wording);
  // A null level takes the choice back and is valid input, unlike the unknown level "every" below.
  EXPECT_EQ(post_json(site, "/v1/account/emails", {{"level", nullptr}, {"wording", wording}}, me.token).status, 200);
  EXPECT_TRUE(get_json(site, "/v1/account/emails", me.token).body["level"].is_null());
  EXPECT_EQ(post_json(site, "/v1/account/emails", {{"level", "every"}, {"wording", wording}}, me.token).status, 400);
  // The body is valid here, so the 401 is for the missing token.
  EXPECT_EQ(post_json(site, "/v1/account/emails", {{"level", "major"}}).status, 401);
}

// Runs the tests above once for each backend, with the backend's name in the test name. Without
// this line the TEST_P bodies would not run.
INSTANTIATE_TEST_SUITE_P(Storage, Accounts, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
