/*
 * Runs a complete service on a loopback port for one test and talks to it over HTTP. A Site builds
 * its folder, database, settings, service and server in that order, since each needs the ones
 * before, and takes them down in reverse. The request helpers funnel into one function that opens
 * a new client per call and turns the reply into an Answer. Signing in joins both halves: it
 * requests a code over HTTP, then reads it from the mail outbox in the Site's settings. Setup
 * problems are recorded as test failures rather than thrown, so a test goes on and may meet an
 * unfinished Site.
 */
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "quaverly/service/crypto.hpp"
#include "quaverly/service/site.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::test {

namespace fs = std::filesystem;

std::string postgres_conninfo() {
  const char* env = std::getenv("QUAVERLY_TEST_POSTGRES");
  // A string must not be built from a null pointer. The empty result is what StorageTest checks to
  // skip the PostgreSQL runs.
  return env != nullptr ? env : "";
}

std::vector<std::string> backends() { return {"sqlite", "postgresql"}; }

std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// The random suffix keeps tests running side by side apart. Removing the folder is left to the
// caller; Site does it in its destructor.
fs::path temp_folder() {
  (void)service::crypto_ready();
  const fs::path base = fs::temp_directory_path() / ("quaverly-service-" + service::random_id(12));
  fs::create_directories(base);
  return base;
}

TestDatabase::TestDatabase(const std::string& backend, const fs::path& folder) {
  // The database file lives in the test's folder and goes with it. schema_ stays empty, which
  // tells the destructor there is nothing to drop.
  if (backend == "sqlite") {
    url_ = "sqlite:" + (folder / "quaverly.db").string();
    return;
  }
  schema_ = "t_" + service::random_id(12);
  // PostgreSQL folds unquoted names to lower case, so this keeps schema_ equal to the name really
  // created. The "t_" prefix keeps it from starting with a digit.
  for (char& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto admin = service::open_postgres(postgres_conninfo(), 1);
  EXPECT_TRUE(admin.ok()) << admin.error();
  if (admin.ok()) {
    auto made = admin.value()->exec("CREATE SCHEMA " + schema_);
    EXPECT_TRUE(made.ok()) << made.error();
  }
  // Every session opened with this url starts in the new schema, so unqualified table names land
  // there. The appended option needs a conninfo in key=value form, not a URI.
  url_ = postgres_conninfo() + " options=-csearch_path=" + schema_;
}

TestDatabase::~TestDatabase() {
  if (schema_.empty()) return;
  auto admin = service::open_postgres(postgres_conninfo(), 1);
  if (admin.ok()) (void)admin.value()->exec("DROP SCHEMA " + schema_ + " CASCADE");
}

Site::Site(const std::string& backend, const std::function<void(service::Settings&)>& adjust) {
  folder_ = temp_folder();
  db_ = std::make_unique<TestDatabase>(backend, folder_);
  auto settings = service::load_settings(std::nullopt);
  EXPECT_TRUE(settings.ok()) << settings.error();
  settings_ = settings.value();
  // These overrides follow loading, so a developer's own settings for them do not reach the test.
  settings_.data_dir = folder_.string();
  settings_.database = db_->url();
  settings_.signing_key_file = (folder_ / "service-key").string();
  settings_.signing_key.clear();
  settings_.smtp_url.clear();
  // Running last lets a test change even the overrides above, and it must come before the service
  // and server are built from the result.
  if (adjust) adjust(settings_);
  auto opened = service::Service::open(settings_);
  EXPECT_TRUE(opened.ok()) << opened.error();
  // service_ and server_ stay null here; stop() checks for that, but service() and server() do
  // not.
  if (!opened.ok()) return;
  service_ = std::move(opened.value());
  server_ = std::make_unique<service::GuardedServer>(settings_.limits);
  // The server side gets a bare pointer, so the service must outlive the server.
  service::configure_site(*server_, service_.get(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>page</title>\n", "text/html");
  });
  // Binding here, before the thread starts, makes port_ known to the test. A port picked by the
  // system avoids clashes between tests.
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Site::stop() {
  // A test may stop the site before the destructor does, and joining the thread twice would throw.
  // stopped_ is a plain bool, so a test that stops from another thread must join that thread
  // before the Site is destroyed.
  if (stopped_ || !server_) return;
  stopped_ = true;
  server_->stop();
  listener_.join();
}

Site::~Site() {
  stop();
  server_.reset();
  service_.reset();
  db_.reset();
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

httplib::Client Site::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(20, 0);
  return c;
}

std::string Site::mailed_code(const std::string& email) const { return outbox_code(settings_.outbox_dir(), email); }

Answer send(const Site& site, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body, const std::string& type, const httplib::Headers& headers) {
  auto c = site.client();
  httplib::Headers h = headers;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // Starting as an error makes an unknown method a reported test failure with status 0.
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") r = c.Get(path, h);
  else if (method == "POST") r = c.Post(path, h, body, type);
  else if (method == "PUT") r = c.Put(path, h, body, type);
  else if (method == "DELETE") r = c.Delete(path, h);
  Answer a;
  if (!r) {
    ADD_FAILURE() << method << " " << path << " failed: " << httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.raw = r->body;
  // With exceptions off, a reply that is not JSON parses as discarded and becomes null; raw still
  // holds its exact bytes.
  a.body = json::parse(r->body, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

Answer post_json(const Site& site, const std::string& path, const json& body, const std::string& token) {
  return send(site, "POST", path, token, body.dump(), "application/json");
}

Answer get_json(const Site& site, const std::string& path, const std::string& token) {
  return send(site, "GET", path, token);
}

SignedIn sign_in(Site& site, const std::string& email, const std::optional<std::string>& new_verifier) {
  SignedIn out;
  out.email = email;
  out.key = new_device_key();
  const Answer sent = post_json(site, "/v1/account/email/code", {{"email", email}});
  EXPECT_EQ(sent.status, 200) << sent.raw;
  // The service keeps addresses trimmed and in lower case.
  std::string address = email.substr(0, email.find_last_not_of(' ') + 1);
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string code = site.mailed_code(address);
  EXPECT_EQ(code.size(), 6u) << "no code in the outbox for " << address;
  json body = {{"email", email}, {"code", code}, {"pub", out.key.pub_b64}, {"name", "Quaverly on Chrome"}};
  if (new_verifier) body["new_verifier"] = *new_verifier;
  const Answer signed_in = post_json(site, "/v1/account/email/signin", body);
  EXPECT_EQ(signed_in.status, 200) << signed_in.raw;
  // A refusal need not hold these keys, and reading a missing key from a const json is undefined.
  // device and token then stay empty.
  if (signed_in.status == 200) {
    out.device = signed_in.body["device"];
    out.token = signed_in.body["token"];
  }
  return out;
}

}  // namespace quaverly::test
