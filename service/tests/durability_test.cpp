// `quaverly serve` killed in the middle of writes loses nothing it answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;
namespace fs = std::filesystem;

// `quaverly serve --port 0` with the given environment; its port from the
// address line it prints.
class ServeProcess {
 public:
  ServeProcess(const fs::path& page, const std::vector<std::string>& env) {
    int out[2];
    // The child's standard output goes into this pipe. It is how the parent learns which port the
    // system chose for port 0.
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // putenv keeps the pointer instead of copying, so the strings must live until execl, which
      // they do in the child's copy of env.
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(QUAVERLY_BIN, QUAVERLY_BIN, "serve", "--port", "0", page.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now. Otherwise fgets would wait for ever if the child
    // died before printing a line.
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = "";
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      std::cmatch m;
      if (std::regex_search(line, m, std::regex(R"(:(\d+)/)"))) port_ = std::stoi(m[1]);
    }
    // Kept open while the server lives; with the read end closed, its next print would raise
    // SIGPIPE.
    out_ = f;
  }
  ~ServeProcess() {
    kill(SIGKILL);
    if (out_ != nullptr) std::fclose(out_);
  }
  int port() const { return port_; }
  // Sends the signal and waits until the process has ended, so the caller may start another on the
  // same data right after. Clearing pid_ makes a second call, such as the destructor's, do
  // nothing.
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

class Durability : public StorageTest {};

TEST_P(Durability, KilledMidWritesLosesNothingAnswered) {
  const fs::path folder = temp_folder();
  fs::create_directories(folder / "page");
  std::ofstream(folder / "page" / "index.html") << "<!doctype html>\n";
  TestDatabase db(GetParam(), folder);
  const std::vector<std::string> env = {"QUAVERLY_DATA_DIR=" + folder.string(), "QUAVERLY_DATABASE=" + db.url()};

  // Holds the ids whose 200 reached the client. A share written but not yet answered may be lost
  // or kept, and the test accepts either.
  std::vector<std::string> answered;
  {
    ServeProcess serve(folder / "page", env);
    ASSERT_GT(serve.port(), 0);
    std::mutex mutex;
    std::atomic<bool> go{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        httplib::Client c("127.0.0.1", serve.port());
        // Limits how long a writer can hang on a dead server, and with it the join below.
        c.set_read_timeout(5, 0);
        for (int i = 0; go; ++i) {
          const auto r = c.Post("/v1/share", json{{"payload", {{"w", w}, {"i", i}}}}.dump(), "application/json");
          // Losing the server ends the writer; the request cut off by the kill is not recorded.
          if (!r || r->status != 200) break;
          std::lock_guard lock(mutex);
          answered.push_back(json::parse(r->body)["id"]);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Kills before clearing go, so the writers are still posting when the process dies. The other
    // way round they could have finished first.
    serve.kill(SIGKILL);
    go = false;
    for (auto& t : writers) t.join();
  }
  // Guards against passing with hardly anything written.
  ASSERT_GT(answered.size(), 10u);
  // A new process on the same data folder and database has to recover from the kill before it can
  // answer.
  ServeProcess again(folder / "page", env);
  ASSERT_GT(again.port(), 0);
  httplib::Client c("127.0.0.1", again.port());
  std::size_t found = 0;
  for (const std::string& id : answered) {
    const auto r = c.Get("/v1/share/" + id);
    if (r && r->status == 200) ++found;
  }
  EXPECT_EQ(found, answered.size());
  again.kill(SIGTERM);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

INSTANTIATE_TEST_SUITE_P(Storage, Durability, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
