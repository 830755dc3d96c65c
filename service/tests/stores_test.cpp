// Short links, signed records, synced cases, health and edition against a
// real database.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "quaverly/service/record.hpp"
#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;

// Each test below runs once per backend, with the skip for a missing PostgreSQL inherited from
// StorageTest.
class Stores : public StorageTest {};

TEST_P(Stores, ShareLinksRoundTripUnderTenLetterIds) {
  Site site(GetParam());
  // The mix covers a fraction, a non-ASCII letter and a nested list. Comparing parsed values below
  // means key order and spacing do not matter.
  const json payload = {{"quaverlyScore", 71.5}, {"trackAName", "Sång A"}, {"list", {1, 2, 3}}};
  const Answer saved = post_json(site, "/v1/share", {{"payload", payload}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const std::string id = saved.body["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{10}"))) << id;
  const Answer loaded = get_json(site, "/v1/share/" + id);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body["payload"], payload);

  // The three misses are a well-formed id nobody saved, one that is too short, and one that
  // decodes to ten characters ending in "!". All must look the same to the caller.
  for (const std::string& missing : {std::string("abcdefghij"), std::string("abc"), std::string("abcdefghi%21")}) {
    const Answer a = get_json(site, "/v1/share/" + missing);
    EXPECT_EQ(a.status, 404) << missing;
    EXPECT_EQ(a.body["code"], "NOT_FOUND") << missing;
  }
  EXPECT_EQ(post_json(site, "/v1/share", json::object()).status, 400);
}

TEST_P(Stores, SharePayloadsAreBounded) {
  Site site(GetParam(), [](auto& s) { s.share_max_bytes = 1000; });
  // With its JSON wrapping this body is 914 bytes and the next one 1514, so they fall on either
  // side of 1000 whether the payload or the whole body is measured.
  EXPECT_EQ(post_json(site, "/v1/share", {{"payload", std::string(900, 'x')}}).status, 200);
  const Answer big = post_json(site, "/v1/share", {{"payload", std::string(1500, 'x')}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body["code"], "TOO_LARGE");
}

TEST_P(Stores, TwoWritersAtOnceLoseNothing) {
  Site site(GetParam());
  // Each writer appends only to its own inner vector and the outer one is not resized, so no lock
  // is needed.
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < ids.size(); ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const Answer a = post_json(site, "/v1/share", {{"payload", {{"writer", w}, {"i", i}}}});
        if (a.status == 200) ids[w].push_back(a.body["id"]);
      }
    });
  }
  // The ids may be read only after every writer has finished.
  for (auto& t : writers) t.join();
  std::set<std::string> all;
  for (std::size_t w = 0; w < ids.size(); ++w) {
    EXPECT_EQ(ids[w].size(), 25u) << "writer " << w;
    for (std::size_t i = 0; i < ids[w].size(); ++i) {
      all.insert(ids[w][i]);
      const Answer back = get_json(site, "/v1/share/" + ids[w][i]);
      // Position i matches request i only if no save failed; a failed one is left out of the list
      // and shows up in the count of 25 above.
      EXPECT_EQ(back.body["payload"], (json{{"writer", w}, {"i", i}}));
    }
  }
  // Four writers with 25 links each give 100; an id handed out twice would shrink the set.
  EXPECT_EQ(all.size(), 100u);
}

// A path as one single-quoted shell word, followed by the key option.
std::string verify_args(const std::filesystem::path& file, const std::string& key) {
  // The path must not contain a single quote, which would end the shell word early. The key goes
  // in unquoted, so it must hold nothing the shell treats specially.
  std::string args = "'";
  args += file.string();
  args += "' --key ";
  args += key;
  return args;
}

std::string run_verify(const std::string& args, int* status) {
  std::string out;
  // popen passes on only standard output, so 2>&1 brings error messages into the text shown when a
  // check fails.
  FILE* p = popen((std::string(QUAVERLY_BIN) + " verify " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for the program and returns a wait status, not the exit code, so the code is
  // unpacked below. A failed start or a death by signal ends up as -1.
  const int rc = p != nullptr ? pclose(p) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST_P(Stores, SignedRecordVerifiesOfflineUntilChanged) {
  Site site(GetParam());
  const json check = {{"score", 64}, {"verdict", "Similar"}, {"a", "A.wav"}, {"b", "B.wav"}, {"ratio", 0.5}};
  // The same request without a token comes first, so the later 200 is down to the sign-in.
  EXPECT_EQ(post_json(site, "/v1/records", {{"check", check}}).status, 401);
  const SignedIn me = sign_in(site, "mo@example.org");
  const Answer signed_record = post_json(site, "/v1/records", {{"check", check}}, me.token);
  ASSERT_EQ(signed_record.status, 200) << signed_record.raw;
  const json& record = signed_record.body["record"];
  EXPECT_TRUE(std::regex_match(record["signed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(record["check"], check);
  const std::string key = get_json(site, "/v1/records/key").body["key"];
  EXPECT_EQ(signed_record.body["key"], key);

  // Saved as the page saves it: indented by two spaces.
  const auto file = site.folder() / "record.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(file) << signed_record.body.dump(2) << "\n";
  int status = -1;
  const std::string good = run_verify(verify_args(file, key), &status);
  // The exit status carries the verdict, since the word "genuine" is also part of "NOT genuine".
  EXPECT_EQ(status, 0) << good;
  EXPECT_NE(good.find("genuine"), std::string::npos);

  json changed = signed_record.body;
  // The score goes from 64 to 65 while the rest of the answer stays as issued, so the failure is
  // due to this one value.
  changed["record"]["check"]["score"] = 65;
  const auto changed_file = site.folder() / "changed.json";
  std::ofstream(changed_file) << changed.dump(2) << "\n";
  const std::string bad = run_verify(verify_args(changed_file, key), &status);
  EXPECT_EQ(status, 1) << bad;
  EXPECT_NE(bad.find("NOT genuine"), std::string::npos);

  // Genuine under its own key, but not under another service's.
  const auto other = quaverly::service::check_record(signed_record.body.dump(), new_device_key().pub_b64);
  // ok() says only that the check could be carried out; the verdict is in `genuine`. A wrong key
  // must give a negative verdict and not an error.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->genuine);
  // The /verify page's own check agrees.
  const Answer page_check = send(site, "POST", "/v1/records/verify", "", changed.dump(), "application/json");
  EXPECT_EQ(page_check.body["genuine"], false);
  EXPECT_EQ(send(site, "POST", "/v1/records/verify", "", signed_record.body.dump(), "application/json").body["genuine"], true);
  const Answer page = send(site, "GET", "/verify");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find(key), std::string::npos);
}

std::string gzip_of(const std::string& text) {
  // A gzip member with a stored (uncompressed) block: enough for the store,
  // which keeps the bytes as they come.
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3, 1};
  // A stored block gives its length as two bytes, low one first, then the same two bytes inverted.
  // A text of 25 bytes gives 19 00 e6 ff in hex. Sixteen bits limit the text to 65535 bytes.
  const auto n = static_cast<uint16_t>(text.size());
  out += static_cast<char>(n & 255);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(~n & 255);
  out += static_cast<char>((~n >> 8) & 255);
  out += text;
  // Gzip ends with a checksum and a length. They are zero here, so the result suits only code that
  // does not unpack it.
  out += std::string(8, '\0');
  return out;
}

TEST_P(Stores, CasesSyncPerAccountWithinLimits) {
  Site site(GetParam(), [](auto& s) { s.cases_max = 2; });
  const SignedIn me = sign_in(site, "na@example.org");
  const SignedIn other = sign_in(site, "ol@example.org");
  const std::string body = gzip_of(R"({"quaverly_score_pct":42})");
  // The names are percent-encoded to travel as headers, and the list below returns them still
  // encoded. The %25 would expose a decoding step, as it would come back as a bare percent sign.
  const httplib::Headers facts = {{"x-case-a", "A%20song%20100%25.wav"}, {"x-case-b", "B.wav"}, {"x-case-score", "42.5"},
                                  {"x-case-verdict", "Some%20likeness"}};
  const auto put = [&](const std::string& saved, const std::string& token, const std::string& bytes) {
    return send(site, "PUT", "/v1/cases/" + saved, token, bytes, "application/octet-stream", facts);
  };
  EXPECT_EQ(put("1700000000000", me.token, body).status, 200);
  EXPECT_EQ(put("1700000000001", me.token, body).status, 200);
  // The library already holds its two cases here, so replacing one must not count as adding a
  // third.
  EXPECT_EQ(put("1700000000001", me.token, body).status, 200);  // the same case again replaces it
  const Answer full = put("1700000000002", me.token, body);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body["code"], "LIBRARY_FULL");
  // The library is full, so 400 rather than 409 shows that the content is checked before the
  // count. The missing token below likewise wins over the limit.
  EXPECT_EQ(put("1700000000003", me.token, "not gzip at all, just text").status, 400);
  EXPECT_EQ(put("1700000000003", "", body).status, 401);

  const Answer list = get_json(site, "/v1/cases", me.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["cases"].size(), 2u);
  // The later time comes first although it was saved last, and the score sent as header text comes
  // back as a number.
  EXPECT_EQ(list.body["cases"][0], (json{{"saved", 1700000000001}, {"a", "A%20song%20100%25.wav"}, {"b", "B.wav"}, {"score", 42.5},
                                         {"verdict", "Some%20likeness"}}));
  const Answer got = send(site, "GET", "/v1/cases/1700000000000", me.token);
  EXPECT_EQ(got.status, 200);
  // The comparison covers the zero bytes too, so the stored file must come back byte for byte.
  EXPECT_EQ(got.raw, body);
  // Another account sees none of them.
  EXPECT_EQ(get_json(site, "/v1/cases", other.token).body["cases"].size(), 0u);
  EXPECT_EQ(send(site, "GET", "/v1/cases/1700000000000", other.token).status, 404);
  // Deleting another account's case answers 200 but removes nothing, as the owner's next read
  // proves.
  EXPECT_EQ(send(site, "DELETE", "/v1/cases/1700000000000", other.token).status, 200);
  EXPECT_EQ(send(site, "GET", "/v1/cases/1700000000000", me.token).status, 200);
  EXPECT_EQ(send(site, "DELETE", "/v1/cases/1700000000000", me.token).status, 200);
  EXPECT_EQ(send(site, "GET", "/v1/cases/1700000000000", me.token).status, 404);
  EXPECT_EQ(send(site, "GET", "/v1/cases/not-a-time", me.token).status, 404);
}

TEST_P(Stores, HealthAndEditionAnswer) {
  Site plain(GetParam());
  const Answer health = get_json(plain, "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["ok"], true);
  // The reported storage must equal the parameter, so the names in backends() have to match the
  // service's own.
  EXPECT_EQ(health.body["storage"], GetParam());
  // Without a model the key is still present, with null as its value.
  EXPECT_EQ(get_json(plain, "/v1/edition").body, (json{{"clews", nullptr}}));
  // A second site runs beside the first, which works because each has its own port, folder and
  // database.
  Site with_model(GetParam(), [](auto& s) {
    s.clews = quaverly::service::Clews{"https://models.example/clews.onnx", "ab12", 399272258};
  });
  EXPECT_EQ(get_json(with_model, "/v1/edition").body,
            (json{{"clews", {{"url", "https://models.example/clews.onnx"}, {"sha256", "ab12"}, {"bytes", 399272258}}}}));
  // An unknown path under /v1 must give a JSON error, not the HTML page.
  EXPECT_EQ(get_json(plain, "/v1/nothing-here").body["code"], "NOT_FOUND");
}

// Both backends are listed even without a PostgreSQL server, so its tests show up as skipped
// instead of vanishing from the results.
INSTANTIATE_TEST_SUITE_P(Storage, Stores, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
