// The relay against real loopback sockets: a client plays the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "signin_relay.h"

using namespace quaverly::desktop;
using namespace std::chrono_literals;

namespace {

int connect_to(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(port));
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

void send_text(int s, std::string_view text) {
  // A failed ASSERT leaves this helper, not the test that called it. MSG_NOSIGNAL makes a write to
  // a closed connection return an error instead of raising SIGPIPE.
  ASSERT_EQ(::send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Everything until the relay closes the connection.
std::string read_all(int s) {
  std::string out;
  char piece[4096];
  // Zero from recv is an orderly close and a negative value an error. Both end the loop, so a
  // reset connection reads as whatever arrived before it.
  for (ssize_t n; (n = ::recv(s, piece, sizeof piece, 0)) > 0;) out.append(piece, std::size_t(n));
  ::close(s);
  return out;
}

std::string get(int port, const std::string& target) {
  const int s = connect_to(port);
  send_text(s, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return read_all(s);
}

// One attempt under way on its own thread, with the address it opened.
struct Attempt {
  // Attempts starting from 7 still succeed, so a non-zero count is no cancel in itself. A change
  // from the starting value is what ends the wait, as when the cancel test moves it to 8.
  CancelCounter cancel{7};
  std::promise<std::string> opened;
  // Must stay declared after cancel and opened. Members are destroyed in reverse order, and the
  // destructor of a future from std::async waits for its thread, so the thread has finished before
  // the two members it uses go away.
  std::future<Result<std::string>> outcome;
  int port = 0;
  std::string state;

  // Returns once the relay has asked for the browser, so port and state are ready for the test. A
  // request refused before that point would leave address.get() waiting for ever, so refusals have
  // to be tested by calling browser_sign_in directly.
  explicit Attempt(RelayLimits limits, std::string provider = "google") {
    auto address = opened.get_future();
    outcome = std::async(std::launch::async, [this, limits, provider] {
      return browser_sign_in({provider, "n-1_x", "https://quaverly.app/beta/", false},
                             [this](const std::string& a) {
                               // A promise takes one value: a second call of the opener within an
                               // attempt would throw.
                               opened.set_value(a);
                               return std::optional<std::string>();
                             },
                             cancel, limits);
    });
    // Needs a name of its own, because the smatch keeps iterators into this string.
    const std::string opened_address = address.get();
    std::smatch m;
    const std::regex shape(R"(^https://quaverly\.app/beta/\?app_signin=1&provider=google&nonce=n-1_x&state=([0-9a-f]{32})&port=(\d+)$)");
    EXPECT_TRUE(std::regex_match(opened_address, m, shape)) << opened_address;
    // Three entries are the whole match plus its two groups. After a mismatch there are none, and
    // port and state keep their defaults.
    if (m.size() == 3) {
      state = m[1];
      port = std::stoi(m[2]);
    }
  }
};

RelayLimits quick_limits() {
  RelayLimits limits;
  limits.deadline = 20s;
  limits.idle_sleep = 10ms;
  limits.receive_timeout = 400ms;
  return limits;
}

bool answered(const std::string& response, std::string_view status, std::string_view message) {
  // With position 0, rfind tests for a prefix and searches no further. The paragraph tags make the
  // message match as a whole, not as part of a longer one.
  return response.rfind("HTTP/1.1 " + std::string(status) + "\r\n", 0) == 0 &&
         response.find("<p>" + std::string(message) + "</p>") != std::string::npos;
}

}  // namespace

TEST(SignInRelay, WrongPathAndStaleStateKeepWaitingThenTheRightStateSucceeds) {
  Attempt attempt(quick_limits());
  EXPECT_TRUE(answered(get(attempt.port, "/favicon.ico"), "404 Not Found", "Nothing here."));
  // State and token are both in order here, but the path has to equal /signed-in, not merely begin
  // with it.
  EXPECT_TRUE(answered(get(attempt.port, "/signed-in/extra?state=" + attempt.state + "&id_token=t"), "404 Not Found",
                       "Nothing here."));
  EXPECT_TRUE(answered(get(attempt.port, "/signed-in?state=0123456789abcdef0123456789abcdef&id_token=abc"),
                       "400 Bad Request", "This sign-in has expired. Start it again from the Quaverly app."));
  EXPECT_TRUE(answered(get(attempt.port, "/signed-in?id_token=abc"), "400 Bad Request",
                       "This sign-in has expired. Start it again from the Quaverly app."));
  // A zero wait just polls: timeout means the four refusals above have left the attempt running.
  EXPECT_EQ(attempt.outcome.wait_for(0ms), std::future_status::timeout);
  // The token is percent-decoded on the way, so sig%2E ends the outcome below as "sig." with a
  // dot.
  EXPECT_TRUE(answered(get(attempt.port, "/signed-in?state=" + attempt.state + "&id_token=eyJ.a-b_c.sig%2E"),
                       "200 OK", "Done. Go back to the Quaverly app to finish signing in; you can close this tab."));
  const auto outcome = attempt.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), "eyJ.a-b_c.sig.");
  // The listener is closed once the attempt ends.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Written out because connect_to expects the connection to succeed, and here it has to fail.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(attempt.port));
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(s);
}

TEST(SignInRelay, RightStateWithoutTokenIsACancel) {
  // A missing token and an empty one count alike. The right state ends the attempt either way, so
  // each round needs a new one.
  for (const char* rest : {"", "&id_token="}) {
    Attempt attempt(quick_limits());
    EXPECT_TRUE(answered(get(attempt.port, "/signed-in?state=" + attempt.state + rest), "200 OK",
                         "Sign-in was cancelled. You can close this tab."));
    const auto outcome = attempt.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Sign-in was cancelled.");
  }
}

TEST(SignInRelay, CancelAndDeadlineEndTheWait) {
  {
    Attempt attempt(quick_limits());
    std::this_thread::sleep_for(50ms);
    attempt.cancel.fetch_add(1);
    const auto outcome = attempt.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Sign-in was cancelled.");
  }
  {
    RelayLimits limits = quick_limits();
    limits.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    Attempt attempt(limits);
    const auto outcome = attempt.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Sign-in took too long. Try again.");
    // The clock starts before the attempt is built. Five seconds lies well above the 300 ms
    // deadline and well below the 20 s of quick_limits, so passing shows that the shorter limit
    // was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(SignInRelay, OversizedAndSlowRequestsAreRefusedWithoutEndingTheAttempt) {
  Attempt attempt(quick_limits());
  {
    // 40 kB of head that never ends: no answer, connection closed.
    const int s = connect_to(attempt.port);
    send_text(s, "GET /signed-in?state=" + attempt.state + "&id_token=x HTTP/1.1\r\nX: " + std::string(40'000, 'a'));
    EXPECT_EQ(read_all(s), "");
  }
  {
    // A head trickled in slower than the request time limit allows.
    const int s = connect_to(attempt.port);
    const std::string head = "GET /signed-in?state=" + attempt.state + "&id_token=x HTTP/1.1\r\n";
    send_text(s, head);
    // Each gap of 100 ms is below the 400 ms receive_timeout, but the six add up to 600 ms, so the
    // limit has to cover the whole head and not each single read. The relay may hang up midway,
    // which is why these sends go unchecked.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      ::send(s, "X: y\r\n", 6, MSG_NOSIGNAL);
    }
    ::send(s, "\r\n", 2, MSG_NOSIGNAL);
    EXPECT_EQ(read_all(s), "");
  }
  {
    // Not HTTP at all.
    const int s = connect_to(attempt.port);
    // The blank line completes the head, so the relay answers at once instead of waiting for more.
    send_text(s, "hello\r\n\r\n");
    EXPECT_TRUE(answered(read_all(s), "404 Not Found", "Nothing here."));
  }
  EXPECT_EQ(attempt.outcome.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(answered(get(attempt.port, "/signed-in?state=" + attempt.state + "&id_token=tok"), "200 OK",
                       "Done. Go back to the Quaverly app to finish signing in; you can close this tab."));
  EXPECT_EQ(attempt.outcome.get().value(), "tok");
}

TEST(SignInRelay, RefusedRequestsNeverOpenTheBrowser) {
  const struct {
    const char* provider;
    std::string nonce;
    const char* message;
  } cases[] = {
      {"Google", "abc", "That sign-in isn't available."},
      {"github", "abc", "That sign-in isn't available."},
      {"", "abc", "That sign-in isn't available."},
      {"apple", "", "That sign-in didn't work. Try again."},
      {"apple", std::string(101, 'a'), "That sign-in didn't work. Try again."},
      {"microsoft", "a b", "That sign-in didn't work. Try again."},
      {"google", "abc&port=1", "That sign-in didn't work. Try again."},
      {"google", "caf\xc3\xa9", "That sign-in didn't work. Try again."},
  };
  CancelCounter cancel{0};
  for (const auto& c : cases) {
    bool opened = false;
    const auto outcome = browser_sign_in({c.provider, c.nonce, "https://quaverly.app/beta/", false},
                                         [&](const std::string&) {
                                           opened = true;
                                           return std::optional<std::string>();
                                         },
                                         cancel, quick_limits());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.message) << c.provider << " " << c.nonce;
    EXPECT_FALSE(opened);
  }
  // The accepted side of the nonce rule: 100 characters pass where 101 were refused above, and
  // letters, digits, hyphen and underscore are allowed.
  EXPECT_FALSE(sign_in_request_refusal("apple", std::string(100, 'Z')).has_value());
  EXPECT_FALSE(sign_in_request_refusal("microsoft", "Az09-_").has_value());
}

TEST(SignInRelay, BrowserFailureAndTheAddressLog) {
  CancelCounter cancel{0};
  testing::internal::CaptureStderr();
  const auto outcome = browser_sign_in({"apple", "n1", "https://quaverly.app/beta/", true},
                                       [](const std::string&) { return std::optional<std::string>("no browser"); },
                                       cancel, quick_limits());
  // Ends the capture, and so has to come before the ASSERT, whose early return would leave stderr
  // captured for later tests.
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "The browser couldn't be opened: no browser");
  // regex_match has to cover the entire text, so the address line must be all that was written. It
  // is logged even though opening the browser failed.
  EXPECT_TRUE(std::regex_match(
      logged, std::regex(R"(sign-in url: https://quaverly\.app/beta/\?app_signin=1&provider=apple&nonce=n1&state=[0-9a-f]{32}&port=\d+\n)")))
      << logged;
}

TEST(SignInRelay, StatesAreFreshAndTheAnswerIsWellFormed) {
  const auto a = make_state(), b = make_state();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  const std::string answer = relay_answer(404, "Nothing here.");
  const std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>Quaverly</title></head><body style=\"font:16px system-ui;margin:3rem "
      "auto;max-width:28rem;padding:0 1rem;color:#222\"><p>Nothing here.</p></body></html>";
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
                        body);
  // The first of two equal names wins, and %41 decodes to A. The next check shows that a name has
  // to match in full: stateX is not state.
  EXPECT_EQ(query_value("a=1&state=x%41y&state=second", "state").value(), "xAy");
  EXPECT_FALSE(query_value("stateX=1", "state").has_value());
  // One line end is not enough: without the blank line that closes it, a head counts as
  // incomplete.
  EXPECT_FALSE(parse_request_head("GET /signed-in HTTP/1.1\r\n").has_value());
}
