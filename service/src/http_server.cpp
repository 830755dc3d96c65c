#include "quaverly/service/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace quaverly::service {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_answer = false;

// Worker threads started as connections arrive, up to `limit`; beyond that
// connections wait in order for a free one. Threads stay for the next.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(std::size_t limit) : limit_(limit) {}
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Finishes every connection already taken (requests in flight included).
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string address_text(const sockaddr_storage& addr, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(a->sin6_port);
  }
  return text;
}

// One connection, read under the request's deadlines: the headers must be
// in within header_secs of the request's first byte being awaited, the body
// within body_secs after them, and no read may wait longer than gap_secs.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, const ServerLimits& limits) : sock_(sock), limits_(limits) {}

  // Waits for the next request's first byte while the server runs; false
  // when the connection stayed idle too long, closed, or the server stops.
  bool wait_for_request(const std::atomic<socket_t>& server_socket) {
    if (pos_ < len_) return true;
    const auto until = Clock::now() + std::chrono::seconds(limits_.idle_secs);
    while (server_socket != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return (p.revents & POLLIN) != 0;
    }
    return false;
  }

  void begin_request() {
    in_body_ = false;
    matched_ = 0;
    deadline_ = Clock::now() + std::chrono::seconds(limits_.header_secs);
  }

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, read_wait_ms()) > 0; }
  bool is_writable() const override { return wait(POLLOUT, limits_.write_secs * 1000) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= len_) {
      const int ms = read_wait_ms();
      if (ms <= 0 || wait(POLLIN, ms) <= 0) return -1;
      const ssize_t n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      if (n <= 0) return -1;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    if (!in_body_) watch_header_end(ptr, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (wait(POLLOUT, limits_.write_secs * 1000) <= 0) return -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    ip = ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? address_text(addr, &port) : "";
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    ip = ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? address_text(addr, &port) : "";
  }
  socket_t socket() const override { return sock_; }

 private:
  int wait(short events, int ms) const {
    if (ms <= 0) return 0;
    pollfd p{sock_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // The shorter of the silence allowed and what is left of the deadline.
  int read_wait_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, limits_.gap_secs * 1000ll));
  }

  void watch_header_end(const char* p, std::size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (std::size_t i = 0; i < n && !in_body_; ++i) {
      matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
      if (matched_ == 4) {
        in_body_ = true;
        deadline_ = Clock::now() + std::chrono::seconds(limits_.body_secs);
      }
    }
  }

  int sock_;
  const ServerLimits& limits_;
  std::array<char, 16 * 1024> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  bool in_body_ = false;
  int matched_ = 0;
  Clock::time_point deadline_ = Clock::now();
};

void refuse_busy(int sock) {
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 79\r\n"
      "Retry-After: 5\r\nConnection: close\r\n\r\n"
      "{\"error\":\"Too many connections from your address. Try again.\",\"code\":\"BUSY\"}\n";
  (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A refused request's client may still be sending its body: closing at once
// would reset the connection and lose the answer, so what arrives is read
// and dropped for a moment (bounded in time and bytes) after our side ends.
void drain(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  while (dropped < (4u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{sock, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string peer_address(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? address_text(addr, nullptr) : "";
}

GuardedServer::GuardedServer(const ServerLimits& limits) : limits_(limits) {
  const std::size_t threads = static_cast<std::size_t>(limits.threads);
  new_task_queue = [threads] { return new BoundedPool(threads); };
  set_payload_max_length(static_cast<std::size_t>(limits.max_body_bytes));
  set_keep_alive_max_count(static_cast<std::size_t>(limits.keep_alive_requests));
  // An answer goes out in more than one write (headers, then the body): with
  // Nagle's rule the second waited for the client's delayed acknowledgement,
  // 40 ms on every kept-alive call.
  set_tcp_nodelay(true);
}

void GuardedServer::close_after_answer() { t_close_after_answer = true; }

int GuardedServer::connections_from(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto it = per_client_.find(address);
  return it == per_client_.end() ? 0 : it->second;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const std::string client = peer_address(sock);
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    int& open = per_client_[client];
    if (open < limits_.per_client) {
      ++open;
      admitted = true;
    } else if (open == 0) {
      per_client_.erase(client);
    }
  }
  bool ret = false;
  if (!admitted) {
    refuse_busy(sock);
  } else {
    DeadlineStream stream(sock, limits_);
    for (int left = limits_.keep_alive_requests; left > 0; --left) {
      if (!stream.wait_for_request(svr_sock_)) break;
      stream.begin_request();
      bool closed = false;
      t_close_after_answer = false;
      ret = process_request(stream, left == 1, closed, nullptr);
      if (!ret || closed || t_close_after_answer) break;
    }
    if (t_close_after_answer) drain(sock);
    std::lock_guard lock(mutex_);
    if (--per_client_[client] <= 0) per_client_.erase(client);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace quaverly::service
