// quaverly serve, run as a user would and fetched over HTTP.
#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

namespace fs = std::filesystem;
using quaverly::test::BackgroundCli;
using quaverly::test::CliRun;
using quaverly::test::quoted;
using quaverly::test::run_cli;
using quaverly::test::TempDir;
using quaverly::test::write_text;

const std::string kIndex = "<!doctype html><title>Quaverly</title>\n";
const std::string kWorker = "postMessage('ready');\n";
// The explicit length keeps the zero bytes; built from the pointer alone, the string would end at
// the leading \0 and be empty. The range and Content-Length tests below count on these 8 bytes.
const std::string kWasm("\0asm\1\0\0\0", 8);

// The port from the one line serve prints once it listens; 0 if it did not.
int read_port(BackgroundCli& server) {
  const std::string line = server.read_line();
  std::smatch m;
  static const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  // The whole line has to match, so extra text around the address fails too. This is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value; callers check for
  // 0 instead.
  EXPECT_TRUE(std::regex_match(line, m, address)) << "address line: " << line;
  return m.empty() ? 0 : std::stoi(m[1]);
}

// One server and one folder are shared by all tests of this fixture, so a test that adds or
// changes a file should use a name no other test reads.
class ServeCli : public ::testing::Test {
 protected:
  // One page folder, links in and out of it, and a file beside it that must
  // never be served.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path page = *dir_ / "page", outside = *dir_ / "outside";
    fs::create_directories(page);
    fs::create_directories(outside);
    write_text(page / "index.html", kIndex);
    write_text(page / "audio-worker.js", kWorker);
    write_text(page / "engine.wasm", kWasm);
    write_text(outside / "secret.txt", "secret\n");
    // A relative target is resolved from the link's own folder, so this one stays inside page,
    // while the next two lead out of it.
    fs::create_symlink("audio-worker.js", page / "worker-link.js");
    fs::create_symlink(outside / "secret.txt", page / "leak.txt");
    fs::create_symlink(outside, page / "out");
    // The service's data stays in the test's folder, not the user's.
    setenv("QUAVERLY_DATA_DIR", (*dir_ / "data").c_str(), 1);
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
    // number is known only from the line the server prints. The files and the data variable are
    // set up before this start.
    server_ = new BackgroundCli({"serve", "--port", "0", page.string()});
    port_ = read_port(*server_);
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    delete dir_;
  }
  // A failed EXPECT in read_port does not stop the suite. This fatal check in SetUp does: the test
  // body is skipped, so no request is sent to port 0.
  void SetUp() override { ASSERT_NE(port_, 0) << "the server did not start"; }
  static httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  static TempDir* dir_;
  static BackgroundCli* server_;
  static int port_;
};
TempDir* ServeCli::dir_ = nullptr;
BackgroundCli* ServeCli::server_ = nullptr;
int ServeCli::port_ = 0;

// Call this only after asserting that r holds a response; on a failed request r-> would
// dereference null.
void expect_isolation_headers(const httplib::Result& r) {
  EXPECT_EQ(r->get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r->get_header_value("Cross-Origin-Embedder-Policy"), "require-corp");
  EXPECT_EQ(r->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
}

TEST_F(ServeCli, FilesWithTheirTypesAndTheIsolationHeadersOnEveryResponse) {
  // An empty type means the Content-Type is not checked, and the body is compared for status 200
  // only, so the 404 case pins just its status and the isolation headers.
  struct Case {
    const char* path;
    int status;
    std::string type;
    std::string body;
  };
  // The folder itself must answer with index.html, and a query must not take part in finding the
  // file: /audio-worker.js?v=abc gives audio-worker.js.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", kIndex},
      {"/audio-worker.js?v=abc", 200, "text/javascript", kWorker},
      {"/engine.wasm", 200, "application/wasm", kWasm},
      {"/worker-link.js", 200, "text/javascript", kWorker},  // a link within the folder is fine
      {"/missing.js", 404, "", ""},
  };
  httplib::Client c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const auto r = c.Get(k.path);
    // Fatal, because the lines after it dereference r, which is empty when the connection failed.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    if (!k.type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), k.type);
    }
    if (k.status == 200) {
      EXPECT_EQ(r->body, k.body);
    }
    expect_isolation_headers(r);
  }
}

TEST_F(ServeCli, PathsLeadingOutOfTheFolderAreRefused) {
  const std::string secret = (*dir_ / "outside" / "secret.txt").string();
  // The first four climb with "..", plain or percent-encoded in either letter case, with the
  // slashes encoded too in the third. The next two try an absolute path: substr(1) drops the
  // leading slash and %2F puts it back in encoded form. The last two contain no ".." at all and
  // can be refused only by looking at where the links lead.
  const std::string attempts[] = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/%2E%2E%2Foutside%2Fsecret.txt",
      "/sub/../../outside/secret.txt",
      "/" + secret,           // "//tmp/...": absolute once the first slash goes
      "/%2F" + secret.substr(1),
      "/leak.txt",            // a link to a file outside
      "/out/secret.txt",      // through a linked folder
  };
  httplib::Client c = client();
  for (const std::string& path : attempts) {
    SCOPED_TRACE(path);
    const auto r = c.Get(path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_TRUE(r->status == 403 || r->status == 404) << r->status;
    // The word is in the file's text and in its name, so this also fails if an error page repeats
    // the requested path.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
}

TEST_F(ServeCli, HeadGivesTheHeadersWithoutTheBody) {
  const auto r = client().Head("/engine.wasm");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/wasm");
  // The length is that of the file, 8, as a GET would give, although no body follows.
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(kWasm.size()));
  EXPECT_EQ(r->body, "");
  expect_isolation_headers(r);
}

TEST_F(ServeCli, OneRangeWithinTheFileIsServedAndOthersRefused) {
  // Audio players fetch by ranges; a wrong length stalls them.
  struct Case {
    const char* range;
    int status;
    std::string body;
  };
  // Both ends of a range count, so 2-5 is 5 - 2 + 1 = 4 bytes. A leading minus asks for the last
  // bytes: -3 of 8 starts at offset 5. The last offset is 7, so 8- starts past the end, and a list
  // of two ranges is refused even though both fit.
  const Case cases[] = {
      {"bytes=2-5", 206, kWasm.substr(2, 4)},
      {"bytes=4-", 206, kWasm.substr(4)},
      {"bytes=-3", 206, kWasm.substr(5)},
      {"bytes=6-20", 416, ""},
      {"bytes=8-", 416, ""},
      {"bytes=0-1,4-5", 416, ""},
  };
  httplib::Client c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    const auto r = c.Get("/engine.wasm", {{"Range", k.range}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
}

TEST_F(ServeCli, ACachedCopyIsRevalidatedByItsTagUntilTheFileChanges) {
  // The browser keeps what it compiled from a file with its cached copy, so
  // an unchanged file must come back as 304 and a changed one in full.
  const fs::path file = *dir_ / "page" / "changing.js";
  // Written while the server is already running, so the file must be found without a restart.
  write_text(file, "one();\n");
  httplib::Client c = client();
  const auto first = c.Get("/changing.js");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  const std::string tag = first->get_header_value("ETag");
  // Without a tag the cases below would prove nothing.
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string if_none_match;
    int status;
  };
  // A match may come as the tag itself, in its weak W/ form, anywhere in a list, or as * for
  // whatever copy exists. Only the last case names no matching tag and so gets the full file.
  const Case cases[] = {{tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304}, {"\"other\"", 200}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.if_none_match);
    const auto r = c.Get("/changing.js", {{"If-None-Match", k.if_none_match}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.status == 200 ? "one();\n" : "");
    EXPECT_EQ(r->get_header_value("ETag"), tag);
    expect_isolation_headers(r);
  }
  // The new text is 8 bytes against 7, so the two versions differ in size even if both writes get
  // the same file time.
  write_text(file, "two(2);\n");
  const auto changed = c.Get("/changing.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(changed) << httplib::to_string(changed.error());
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "two(2);\n");
  EXPECT_NE(changed->get_header_value("ETag"), tag);
}

TEST_F(ServeCli, APortInUseFails) {
  // Beside the test, so that a second server that wrongly starts fails the
  // test rather than hanging it.
  const std::string port = std::to_string(port_);
  // The suite's own server still holds this port, so the second one must give up.
  BackgroundCli second({"serve", "--port", port, (*dir_ / "page").string()}, quaverly::test::cli_program(), true);
  const std::string line = second.read_line();
  EXPECT_NE(line.find("port " + port + " on 127.0.0.1 is in use"), std::string::npos) << line;
  // An address line means the second server is listening and would not end by itself, so it is
  // stopped; otherwise it is left to exit on its own, and that exit code must be 1.
  EXPECT_EQ(line.starts_with("http://") ? second.stop() : second.wait(), 1);
}

TEST(ServeCliRun, InterruptAndTerminationEndItCleanly) {
  TempDir dir;
  write_text(dir / "index.html", kIndex);
  // Each signal gets a fresh server, as the one before has already ended.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    BackgroundCli server({"serve", "--port", "0", dir.path().string()});
    const int port = read_port(server);
    ASSERT_NE(port, 0);
    // The client stays connected while the server stops.
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    const auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kIndex);
    // Exit code 0 shows that the signal was handled and led to a normal exit, even with a client
    // that asked to keep its connection.
    EXPECT_EQ(server.stop(signal), 0);
  }
}

TEST(ServeCliRun, ServesThePageFolderBesideTheProgramByDefault) {
  // A copy of the program, so its own folder is one the test controls.
  TempDir dir;
  const fs::path program = dir / "quaverly";
  fs::copy_file(quaverly::test::cli_program(), program);
  // Adds the owner's execute bit and leaves the other permissions as they were copied.
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir / "page");
  write_text(dir / "page" / "index.html", kIndex);
  // No folder is given, so the server has to find page next to the copied program, which the
  // second argument names.
  BackgroundCli server({"serve", "--port", "0"}, program.string());
  const int port = read_port(server);
  ASSERT_NE(port, 0);
  const auto r = httplib::Client("127.0.0.1", port).Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kIndex);
}

TEST(ServeCliRun, WithoutAPageFolderItFailsNamingThePath) {
  TempDir dir;
  write_text(dir / "notes.txt", "hi\n");
  struct Case {
    fs::path path;
    std::string message;
  };
  // The two ways a folder argument can be wrong: nothing is there, or something is there that is
  // not a folder.
  const Case cases[] = {
      {dir / "missing", ": no page folder here; build the page first with scripts/page-build.sh"},
      {dir / "notes.txt", ": not a folder"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // run_cli takes the arguments as one string, so the path is quoted to stay a single argument.
    const CliRun r = run_cli("serve --port 0 " + quoted(k.path), true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(k.path.string() + k.message), std::string::npos) << r.out;
  }
}

}  // namespace
