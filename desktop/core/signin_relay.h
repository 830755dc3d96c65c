// Sign-in through the system browser: the web site's sign-in page sends the
// browser back to http://127.0.0.1:<port>/signed-in with the state made
// here and the provider's ID token, which becomes the command's result.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace quaverly::desktop {

struct RelayLimits {
  std::chrono::milliseconds deadline{600'000};
  std::chrono::milliseconds idle_sleep{150};
  // Each read waits at most this long, and so does a whole request: a
  // client that trickles its bytes cannot hold the attempt.
  std::chrono::milliseconds receive_timeout{5'000};
  std::size_t max_request_bytes = 32'768;
};

using CancelCounter = std::atomic<std::uint64_t>;

// The refusal for a provider or nonce the page may not ask for, if any.
std::optional<std::string> sign_in_request_refusal(std::string_view provider, std::string_view nonce);

// 16 bytes from the system's cryptographic source as 32 lowercase hex digits.
Result<std::string> make_state();

std::string sign_in_address(std::string_view page, std::string_view provider, std::string_view nonce,
                            std::string_view state, int port);

// A TCP listener on 127.0.0.1 at a port the system chooses, non-blocking;
// closed when it goes out of scope.
class LoopbackListener {
 public:
  static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();
  int port() const { return port_; }
  std::intptr_t handle() const { return handle_; }

 private:
  LoopbackListener(std::intptr_t handle, int port) : handle_(handle), port_(port) {}
  std::intptr_t handle_;
  int port_;
};

struct RequestHead {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
};

// The request line of a complete head (ending in CR LF CR LF), or none.
std::optional<RequestHead> parse_request_head(std::string_view bytes);

// The value of the first `name` pair of a query, percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// One whole HTTP answer: status line, headers and the one-paragraph page.
std::string relay_answer(int status, std::string_view message);

// Waits for the browser's answer until the deadline (counted from `started`)
// or until the cancel counter moves away from `cancel_at_start`.
Result<std::string> wait_for_answer(const LoopbackListener& listener, std::string_view state,
                                    const CancelCounter& cancel, std::uint64_t cancel_at_start,
                                    std::chrono::steady_clock::time_point started, const RelayLimits& limits);

struct SignInRequest {
  std::string provider;
  std::string nonce;
  std::string page;          // the web site's sign-in page
  bool log_address = false;  // QUAVERLY_SIGNIN_URL_LOG
};

// The whole command: checks, state, listener, the browser opened on the
// sign-in page (`open_browser` returns an error text or nothing), the wait.
Result<std::string> browser_sign_in(const SignInRequest& request,
                                    const std::function<std::optional<std::string>(const std::string&)>& open_browser,
                                    const CancelCounter& cancel, const RelayLimits& limits);

}  // namespace quaverly::desktop
