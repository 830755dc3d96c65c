#pragma once
// A real service on a loopback port for the tests, over a real SQLite file
// or, when QUAVERLY_TEST_POSTGRES names a server (the test script starts a
// throwaway one), a real PostgreSQL in a schema of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_client.hpp"
#include "quaverly/service/http_server.hpp"
#include "quaverly/service/service.hpp"
#include "quaverly/service/settings.hpp"

namespace quaverly::test {

using nlohmann::json;

// The connection string of the test PostgreSQL ("" when none).
std::string postgres_conninfo();

// "sqlite" and "postgresql"; tests of the second are skipped unless the
// test script gave a server.
std::vector<std::string> backends();
std::string backend_name(const ::testing::TestParamInfo<std::string>& info);

// A test run against each backend.
class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && postgres_conninfo().empty()) {
      GTEST_SKIP() << "no test PostgreSQL: QUAVERLY_TEST_POSTGRES is unset (scripts/test.sh starts one)";
    }
  }
};

// A fresh database of `backend` for one test: its url, dropped at the end.
class TestDatabase {
 public:
  TestDatabase(const std::string& backend, const std::filesystem::path& folder);
  ~TestDatabase();
  const std::string& url() const { return url_; }

 private:
  std::string url_, schema_;
};

class Site {
 public:
  explicit Site(const std::string& backend, const std::function<void(service::Settings&)>& adjust = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  int port() const { return port_; }
  httplib::Client client() const;
  service::Service& service() { return *service_; }
  service::GuardedServer& server() { return *server_; }
  const service::Settings& settings() const { return settings_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Stops taking connections and waits for those in flight.
  void stop();

  // The six digits of the newest mail to `email` in the outbox, or "".
  std::string mailed_code(const std::string& email) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<TestDatabase> db_;
  service::Settings settings_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<service::GuardedServer> server_;
  std::thread listener_;
  int port_ = 0;
  bool stopped_ = false;
};

struct SignedIn {
  std::string device, token, email;
  DeviceKey key;
};
// Signs `email` in by an e-mailed code (with a password verifier too, if
// given); fails the test when it does not work.
SignedIn sign_in(Site& site, const std::string& email, const std::optional<std::string>& new_verifier = {});

// POSTs JSON; the status and the answer parsed (null when not JSON).
struct Answer {
  int status = 0;
  json body;
  std::string raw;
};
Answer post_json(const Site& site, const std::string& path, const json& body, const std::string& token = "");
Answer get_json(const Site& site, const std::string& path, const std::string& token = "");
Answer send(const Site& site, const std::string& method, const std::string& path, const std::string& token = "",
            const std::string& body = "", const std::string& type = "", const httplib::Headers& headers = {});

// A unique temporary folder, removed at the end.
std::filesystem::path temp_folder();

}  // namespace quaverly::test
