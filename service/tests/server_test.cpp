// The server under slow, idle, greedy and oversized clients: each is
// refused or cut off by its own limit and nobody else waits for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;
using Clock = std::chrono::steady_clock;

// A raw loopback connection, for clients no library would be.
class RawClient {
 public:
  // A failed connect is only noted in connected_, so the caller must check it where it matters.
  // The address is IPv4 loopback, which is why the server counts these clients under 127.0.0.1.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters because many of these peers hang up on purpose: writing to a closed
  // connection would otherwise raise SIGPIPE and end the test process. Here it gives false, as
  // does a partial send.
  bool send_text(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // What arrives within `ms` (until the peer closes), and whether it closed.
  std::string read_for(int ms, bool* closed = nullptr) {
    std::string out;
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait beyond
    // `ms`.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // On a timeout or poll error `closed` is left untouched, so callers must set it to false
      // beforehand.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Server, HugeDeclaredBodyIsRefusedBeforeReadingIt) {
  Site site("sqlite");
  RawClient c(site.port());
  ASSERT_TRUE(c.connected());
  // Only 11 bytes of the declared 100 GB are sent. A server waiting for the body would stay
  // silent, so an answer within 5 s must have been decided from the headers.
  ASSERT_TRUE(c.send_text("POST /v1/share HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100000000000\r\n\r\n{\"payload\":"));
  bool closed = false;
  const std::string answer = c.read_for(5000, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("TOO_LARGE"), std::string::npos);
  EXPECT_TRUE(closed);
  // Chunked bodies carry no length to check first.
  RawClient chunked(site.port());
  // The closing zero-length chunk is left out, so a server reading to the end of the body would
  // still be waiting.
  ASSERT_TRUE(chunked.send_text("POST /v1/share HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  EXPECT_TRUE(chunked.read_for(5000).starts_with("HTTP/1.1 411"));
  // A page address takes no body at all.
  RawClient page(site.port());
  // Ten bytes is a small body, so the 413 here comes from the path and not from the size.
  ASSERT_TRUE(page.send_text("POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_TRUE(page.read_for(5000).starts_with("HTTP/1.1 413"));
  EXPECT_EQ(get_json(site, "/v1/health").status, 200);
}

TEST(Server, IdleConnectionsDelayNobody) {
  // The 200 clients share one address, so per_client must exceed 200 or the cap would refuse some.
  // With 300 threads, even one thread per idle client leaves 100 spare.
  Site site("sqlite", [](auto& s) {
    s.limits.idle_secs = 30;
    s.limits.header_secs = 30;
    s.limits.per_client = 400;
    s.limits.threads = 300;
  });
  // Pointers let the vector grow without copying a client, whose destructor would close a
  // descriptor still in use.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(site.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // connect() can succeed before the server accepts, so this gives it time to take the connections
  // in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(get_json(site, "/v1/health").status, 200);
  // Far below the 30 s the idle ones may wait.
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST(Server, HeaderByteASecondIsCutOffWithoutHarmingOthers) {
  Site site("sqlite", [](auto& s) { s.limits.header_secs = 2; });
  std::atomic<int> cut{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 30; ++i) {
    slow.emplace_back([&] {
      RawClient c(site.port());
      // At one byte per 250 ms the first two lines alone, 42 bytes, take over 10 s, so the 2 s
      // header limit falls well before the request is complete.
      const std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
      const auto start = Clock::now();
      for (char ch : request) {
        if (!c.send_text(std::string(1, ch))) break;
        bool closed = false;
        // This is both the pause between bytes and the check for a hang-up.
        c.read_for(250, &closed);
        if (closed) break;
        if (seconds_since(start) > 8) break;
      }
      // A client that was not cut off leaves the loop only after 8 s, so under 6 s means the
      // server closed it, with 4 s of slack over the limit.
      if (seconds_since(start) < 6) ++cut;
    });
  }
  // Half a second is inside the 2 s limit, so the slow clients are still mid-header when the
  // health request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  EXPECT_EQ(get_json(site, "/v1/health").status, 200);
  EXPECT_LT(seconds_since(start), 2.0);
  for (auto& t : slow) t.join();
  EXPECT_EQ(cut.load(), 30);
}

TEST(Server, ConnectionsPerClientAreCapped) {
  Site site("sqlite", [](auto& s) {
    s.limits.per_client = 4;
    s.limits.idle_secs = 30;
    s.limits.header_secs = 30;
  });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(site.port()));
  // Accepting happens on the server's side, so this waits up to 2 s (100 times 20 ms) for all four
  // to be counted. Otherwise the next client might not be the fifth.
  for (int i = 0; i < 100 && site.server().connections_from("127.0.0.1") < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawClient fifth(site.port());
  bool closed = false;
  // Nothing was sent on this connection, so the refusal comes from connecting alone.
  const std::string answer = fifth.read_for(3000, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_TRUE(closed);
  held.clear();
  // The health request comes from the same address and could be refused while the old connections
  // are still counted.
  for (int i = 0; i < 100 && site.server().connections_from("127.0.0.1") > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(get_json(site, "/v1/health").status, 200);
}

TEST(Server, SecurityHeadersOnEveryAnswer) {
  Site site("sqlite");
  auto c = site.client();
  for (const char* path : {"/", "/v1/health", "/v1/share/nothing1234", "/verify"}) {
    // Only the arrival of an answer is required, not its status, so error answers are held to the
    // same headers.
    const auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors"), std::string::npos) << path;
    EXPECT_EQ(r->get_header_value("Cross-Origin-Opener-Policy"), "same-origin") << path;
  }
}

TEST(Server, StoppingFinishesTheRequestInFlight) {
  Site site("sqlite");
  RawClient c(site.port());
  const std::string body = R"({"payload":{"late":true}})";
  // Ten of the 25 body bytes go out now, which leaves the request unfinished when the stop begins.
  ASSERT_TRUE(c.send_text("POST /v1/share HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // stop() blocks until the listener thread ends, so it needs a thread of its own while the test
  // sends the rest.
  std::thread stopper([&] { site.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.send_text(body.substr(10)));
  const std::string answer = c.read_for(5000);
  stopper.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"id\""), std::string::npos);
}

}  // namespace
