// A load test of the service on loopback: the service as `quaverly serve`
// runs it, in this process on 127.0.0.1, and client threads repeating the
// calls a signed-in page makes until a count or a time is reached. Prints
// each call's rate and latencies.
//
//   quaverly_load_bench [--clients N] [--requests N] [--secs S] [--database URL]
//
// Without --database, a SQLite file in a temporary folder (removed after).
// The e-mail code limits are raised for the run: the accounts sign in by
// code first, all from the one loopback address.
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "device_client.hpp"
#include "quaverly/service/service.hpp"
#include "quaverly/service/settings.hpp"
#include "quaverly/service/site.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = quaverly::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Device {
  std::string id, token;
  // Made with the Device itself, so sizing the devices vector in main already gives each client
  // its own key pair.
  quaverly::test::DeviceKey key = quaverly::test::new_device_key();
};

// Sends one request and reports the outcome through status, which is 0 when no HTTP answer came
// back. The result is an object in every case, so callers can look up a field with a default.
json call(httplib::Client& client, const std::string& method, const std::string& path, const json& body,
          const std::string& token, int& status) {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") r = client.Get(path, headers);
  else r = client.Post(path, headers, body.dump(), "application/json");
  status = r ? r->status : 0;
  if (!r) return json::object();
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so becomes an empty one below.
  const json answer = json::parse(r->body, nullptr, false);
  return answer.is_object() ? answer : json::object();  // a failed call counts as failed, not as a crash
}

// Shared by the client threads. A failed call's time is kept among the samples as well, so the
// percentiles cover failures too.
struct Tally {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, int> failed;
  void add(const std::string& name, double took, bool ok) {
    std::lock_guard lock(mutex);
    ms[name].push_back(took);
    if (!ok) ++failed[name];
  }
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, secs = 30;
  long requests = 20000;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--clients") clients = std::stoi(argv[i + 1]);
    else if (flag == "--requests") requests = std::stol(argv[i + 1]);
    else if (flag == "--secs") secs = std::stoi(argv[i + 1]);
    else if (flag == "--database") url = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--clients N] [--requests N] [--secs S] [--database URL]\n", argv[0]);
      return 2;
    }
  }
  // Returns 1 when the library was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return 1;
  // The process id keeps runs at the same time apart. The folder is needed even with --database,
  // because the data directory and the key file are placed in it.
  const fs::path folder = fs::temp_directory_path() / ("quaverly-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto settings = svc::load_settings(std::nullopt);
  if (!settings.ok()) return 1;
  svc::Settings s = settings.value();
  s.data_dir = folder.string();
  s.database = url.empty() ? "sqlite:" + (folder / "quaverly.db").string() : url;
  s.signing_key_file = (folder / "service-key").string();
  s.signing_key.clear();
  // With no mail server set, the codes are looked for in the outbox folder, where the sign-in loop
  // below reads them.
  s.smtp_url.clear();
  s.codes_per_client_hour = s.signins_per_client_hour = 10000;
  auto service = svc::Service::open(s);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  svc::GuardedServer server(s.limits);
  svc::configure_site(server, service.value().get(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>page</title>\n", "text/html");
  });
  // Binding before the listener thread starts lets the system pick a free port and makes it known
  // here for the clients.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // One account and device a client, signed in by an e-mailed code.
  std::vector<Device> devices(static_cast<std::size_t>(clients));
  // Sign-ins run one after another and before the clock starts, so they count in neither the rate
  // nor the latencies.
  for (int c = 0; c < clients; ++c) {
    httplib::Client client("127.0.0.1", port);
    Device& d = devices[static_cast<std::size_t>(c)];
    const std::string email = "load" + std::to_string(c) + "@example.org";
    int status = 0;
    call(client, "POST", "/v1/account/email/code", {{"email", email}}, "", status);
    // The code must have been requested first, as it is read from the outbox while this body is
    // built. A failed code request therefore shows up as a failed sign-in.
    const json in = call(client, "POST", "/v1/account/email/signin",
                         {{"email", email}, {"code", quaverly::test::outbox_code(s.outbox_dir(), email)}, {"pub", d.key.pub_b64},
                          {"name", "load test"}},
                         "", status);
    if (status != 200) {
      std::fprintf(stderr, "sign-in %d failed: %d %s\n", c, status, in.dump().c_str());
      return 1;
    }
    d.id = in["device"];
    d.token = in["token"];
  }

  // Each round: a token renewed (challenge, signed answer), the e-mail
  // choice read, a short link made and opened, a check record signed.
  Tally tally;
  // Counts each timed step of all the threads, failed ones included.
  std::atomic<long> sent{0};
  const auto deadline = Clock::now() + std::chrono::seconds(secs);
  const std::string payload(2000, 'x');
  // Each thread has a Device to itself, so it can replace the token without a lock, and keeps one
  // connection for the whole run.
  const auto work = [&](Device& d) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers send
    // The time covers the whole step, so building the JSON and, for the token, signing the
    // challenge are part of it.
    const auto timed = [&](const std::string& name, const std::function<bool()>& step) {
      const auto start = Clock::now();
      const bool ok = step();
      tally.add(name, std::chrono::duration<double, std::milli>(Clock::now() - start).count(), ok);
      ++sent;
    };
    // Checked only between rounds of six calls, so the count can overshoot: 16 clients that all
    // pass the check at 19,999 end at 20,095.
    while (sent.load() < requests && Clock::now() < deadline) {
      int status = 0;
      std::string challenge, share;
      timed("challenge", [&] {
        // A failed call leaves the challenge empty, and the token step then still runs and is
        // timed with it.
        challenge = call(client, "POST", "/v1/account/token/challenge", {{"dev", d.id}}, "", status).value("challenge", "");
        return status == 200;
      });
      timed("token", [&] {
        const json t = call(client, "POST", "/v1/account/token",
                            {{"dev", d.id}, {"challenge", challenge}, {"sig", d.key.sign_b64(s.renewal_tag + "|" + challenge)}},
                            "", status);
        // The old token stays in use when renewal fails, so the later calls of the round still
        // carry one.
        if (status == 200) d.token = t["token"];
        return status == 200;
      });
      timed("emails", [&] {
        call(client, "GET", "/v1/account/emails", nullptr, d.token, status);
        return status == 200;
      });
      timed("share", [&] {
        // The id is kept outside the step because the next one opens the link by it.
        share = call(client, "POST", "/v1/share", {{"payload", {{"r", payload}}}}, "", status).value("id", "");
        return status == 200;
      });
      timed("share open", [&] {
        call(client, "GET", "/v1/share/" + share, nullptr, "", status);
        return status == 200;
      });
      timed("record", [&] {
        call(client, "POST", "/v1/records", {{"check", {{"score", 37}, {"a", "x.mp3"}, {"b", "y.mp3"}}}}, d.token, status);
        return status == 200;
      });
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so std::ref is needed for work to change the Device in the
  // vector, which must not be resized while the threads run.
  for (Device& d : devices) threads.emplace_back(work, std::ref(d));
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Stopping makes listen_after_bind return; joining the listener first would wait forever.
  server.stop();
  listener.join();

  std::printf("%s, %d clients, %ld requests in %.1f s: %.0f requests a second\n", service.value()->database().kind(),
              clients, sent.load(), took, static_cast<double>(sent.load()) / took);
  for (auto& [name, ms] : tally.ms) {
    // The client threads have been joined, so the samples are sorted in place without the mutex.
    // Percentiles are then read by index: of 200 samples, 100, 190 and 198.
    std::sort(ms.begin(), ms.end());
    // A name gets its entry together with its first sample, so no list is empty and the indices
    // stay in range. Looking up failed adds a 0 for a call that never failed.
    std::printf("  %-10s %6zu calls, %d failed: median %.1f ms, p95 %.1f, p99 %.1f, worst %.1f\n", name.c_str(),
                ms.size(), tally.failed[name], ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms[ms.size() * 99 / 100],
                ms.back());
  }
  // The service is released before its folder is removed, since its database may lie there. The
  // error code keeps a failed removal from throwing.
  service.value().reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
