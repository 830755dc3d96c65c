/*
 * Runs a browser sign-in through a short-lived HTTP listener on the loopback address.
 * browser_sign_in checks the request, makes a random state, opens the listener and then the
 * browser, and wait_for_answer takes connections one at a time until one brings the matching
 * state. Requests that don't fit are answered or dropped and the wait goes on; a matching one ends
 * it with the token or as cancelled. The deadline, the cancel counter and a socket error end it as
 * well. The platform differences are confined to the small socket helpers and the random source.
 */
#include "signin_relay.h"

#include "system_error.h"
#include "url_text.h"

#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace quaverly::desktop {
namespace {

constexpr std::string_view kRetry = "That sign-in didn't work. Try again.";
constexpr std::string_view kCancelled = "Sign-in was cancelled.";

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
std::string socket_error_text() { return system_error_text(unsigned(WSAGetLastError())); }
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool set_blocking(Socket s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}
// At least 1 ms, because a timeout of 0 means "wait forever" to the socket.
void set_timeouts(Socket s, std::chrono::milliseconds wait) {
  const DWORD ms = DWORD(std::max<long long>(1, wait.count()));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// Winsock has to be started before the first socket call; the static runs that once per process
// and remembers the outcome.
bool sockets_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
constexpr int kSendFlags = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
std::string socket_error_text() { return system_error_text(unsigned(errno)); }
// An interrupted call counts as "nothing yet", so a signal during accept leads to another try and
// not to a failed sign-in.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool set_blocking(Socket s, bool blocking) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}
// Zero would turn the timeout off, hence the minimum of 1 ms. The time is split into seconds and
// microseconds: 1500 ms becomes 1 and 500000.
void set_timeouts(Socket s, std::chrono::milliseconds wait) {
  const long long ms = std::max<long long>(1, wait.count());
  timeval tv{};
  tv.tv_sec = time_t(ms / 1000);
  tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
bool sockets_ready() { return true; }
// Without this flag, sending to a browser that has already closed the connection would raise
// SIGPIPE, which ends the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

bool nonce_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}



// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early, and the length of a state is fixed at 32
  // characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// send may take only part of the bytes, so it is repeated from where it stopped. A failure is
// ignored: the page is a courtesy, and the sign-in's result doesn't depend on it arriving.
void send_all(Socket s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(s, bytes.data() + sent, int(bytes.size() - sent), kSendFlags);
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

// Reads one request head, bounded in bytes and in time; none when the head
// is not complete in time or in size.
std::optional<std::string> read_head(Socket s, const RelayLimits& limits) {
  // One end time covers the whole head. Each pass gives recv only what is left of it: with a 5 s
  // limit and 3 s used, the next read may wait 2 s.
  const auto until = std::chrono::steady_clock::now() + limits.receive_timeout;
  std::string bytes;
  char piece[4096];
  while (bytes.size() < limits.max_request_bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    set_timeouts(s, std::min(left, limits.receive_timeout));
    // Never asks for more than the room left, so the buffer can't grow past max_request_bytes.
    const std::size_t want = std::min(sizeof piece, limits.max_request_bytes - bytes.size());
    const auto n = ::recv(s, piece, int(want), 0);
    if (n <= 0) break;
    bytes.append(piece, std::size_t(n));
    // Searches everything received so far, since the blank line may be split between two reads.
    if (bytes.find("\r\n\r\n") != std::string::npos) return bytes;
  }
  return bytes.find("\r\n\r\n") != std::string::npos ? std::optional(bytes) : std::nullopt;
}

}  // namespace

std::optional<std::string> sign_in_request_refusal(std::string_view provider, std::string_view nonce) {
  if (provider != "apple" && provider != "google" && provider != "microsoft") {
    return "That sign-in isn't available.";
  }
  // The nonce goes into the address without percent-encoding, so only characters that need none
  // are let through; "a&b" is refused because it would start a new parameter.
  if (nonce.empty() || nonce.size() > 100) return std::string(kRetry);
  for (char c : nonce) {
    if (!nonce_character(c)) return std::string(kRetry);
  }
  return std::nullopt;
}

Result<std::string> make_state() {
  unsigned char bytes[16];
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return fail("Sign-in couldn't start: no random numbers from the system.");
  }
#else
  // A short count is a failure too, as the rest of the array would be uninitialised.
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    return fail("Sign-in couldn't start: " + std::string(std::strerror(errno)));
  }
#endif
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  // Each byte gives two digits, high half first: 0xaf becomes "af". The result needs no encoding
  // in a query.
  for (unsigned char b : bytes) {
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 15]);
  }
  return state;
}

std::string sign_in_address(std::string_view page, std::string_view provider, std::string_view nonce,
                            std::string_view state, int port) {
  std::string address(page);
  // A page address that already has a query is extended: "/login?x=1" goes on with
  // "&app_signin=1", while "/login" gets "?app_signin=1".
  address += address.find('?') == std::string::npos ? "?" : "&";
  address += "app_signin=1&provider=" + std::string(provider) + "&nonce=" + std::string(nonce) +
             "&state=" + std::string(state) + "&port=" + std::to_string(port);
  return address;
}

Result<LoopbackListener> LoopbackListener::open() {
  // Reads the thread's last socket error when called, so it has to run before any other call that
  // could replace that error.
  const auto refused = [] { return fail("Sign-in couldn't start: " + socket_error_text()); };
  if (!sockets_ready()) return refused();
  const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return refused();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below then writes the real one into the
  // same structure.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0 ||
      !set_blocking(s, false) || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The text is taken before the socket is closed, because closing may change the last error.
    auto failure = refused();
    close_socket(s);
    return failure;
  }
  return LoopbackListener(std::intptr_t(s), ntohs(address.sin_port));
}

// The source gives up its handle, so its destructor doesn't close the socket the new object now
// owns. open relies on this when the listener is moved into its Result.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : handle_(other.handle_), port_(other.port_) {
  other.handle_ = std::intptr_t(kNoSocket);
}

LoopbackListener::~LoopbackListener() {
  if (handle_ != std::intptr_t(kNoSocket)) close_socket(Socket(handle_));
}

// Looks only at the first line and ignores the headers. "GET /signed-in?state=ab HTTP/1.1" gives
// the method "GET", the path "/signed-in" and the query "state=ab".
std::optional<RequestHead> parse_request_head(std::string_view bytes) {
  if (bytes.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.substr(second + 1, 5) != "HTTP/") return std::nullopt;
  const std::string_view target = line.substr(first + 1, second - first - 1);
  RequestHead head;
  head.method = std::string(line.substr(0, first));
  const auto question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  if (const auto hash = head.query.find('#'); hash != std::string::npos) head.query.resize(hash);
  return head;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" inside a value doesn't cut it short.
// A name without "=" gives an empty string, which differs from none for an absent name.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decoded(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The message is placed in the HTML as it stands, so it must be plain text without markup
// characters. Any status other than 200 or 400 is sent as 404.
std::string relay_answer(int status, std::string_view message) {
  const char* status_text = status == 200 ? "200 OK" : status == 400 ? "400 Bad Request" : "404 Not Found";
  const std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>Quaverly</title></head><body style=\"font:16px system-ui;margin:3rem "
      "auto;max-width:28rem;padding:0 1rem;color:#222\"><p>" +
      std::string(message) + "</p></body></html>";
  return std::string("HTTP/1.1 ") + status_text +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

Result<std::string> wait_for_answer(const LoopbackListener& listener, std::string_view state,
                                    const CancelCounter& cancel, std::uint64_t cancel_at_start,
                                    std::chrono::steady_clock::time_point started, const RelayLimits& limits) {
  // Counted from the start of the command, so the time spent opening the browser is part of it.
  // The default of 600,000 ms is ten minutes.
  const auto deadline = started + limits.deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("Sign-in took too long. Try again.");
    // Any change counts, not just an increase by one. This is looked at between connections, so a
    // client being read can delay a cancel by up to the receive timeout.
    if (cancel.load() != cancel_at_start) return fail(std::string(kCancelled));
    const Socket client = ::accept(Socket(listener.handle()), nullptr, nullptr);
    if (client == kNoSocket) {
      // The listener is non-blocking so that this loop can keep checking the deadline and the
      // counter; idle_sleep sets how often it does while nobody connects.
      if (would_block()) {
        std::this_thread::sleep_for(limits.idle_sleep);
        continue;
      }
      return fail(socket_error_text());
    }
    // Closes the connection on every way out of this pass, whether by continue or by return.
    struct Closer {
      Socket s;
      ~Closer() { close_socket(s); }
    } closer{client};
    // On Windows an accepted socket takes over the listener's non-blocking mode, in which the
    // receive timeouts would have no effect.
    if (!set_blocking(client, true)) continue;
    const auto bytes = read_head(client, limits);
    if (!bytes) continue;  // too slow, too large or not HTTP: no answer
    const auto head = parse_request_head(*bytes);
    // Browsers ask for other things too, such as an icon; these get a 404 and don't use up the
    // attempt.
    if (!head || head->method != "GET" || head->path != "/signed-in") {
      send_all(client, relay_answer(404, "Nothing here."));
      continue;
    }
    const auto given = query_value(head->query, "state");
    // A wrong or missing state doesn't end the wait, so a tab left from an earlier attempt can't
    // break the current one.
    if (!given || !same_secret(*given, state)) {
      send_all(client, relay_answer(400, "This sign-in has expired. Start it again from the Quaverly app."));
      continue;
    }
    const auto token = query_value(head->query, "id_token");
    // The state matched, so this is the real answer; a missing or empty token means that the
    // sign-in was given up in the browser.
    if (token && !token->empty()) {
      send_all(client, relay_answer(200, "Done. Go back to the Quaverly app to finish signing in; you can close this tab."));
      return *token;
    }
    send_all(client, relay_answer(200, "Sign-in was cancelled. You can close this tab."));
    return fail(std::string(kCancelled));
  }
}

Result<std::string> browser_sign_in(const SignInRequest& request,
                                    const std::function<std::optional<std::string>(const std::string&)>& open_browser,
                                    const CancelCounter& cancel, const RelayLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  // Read before the browser opens, so a cancel that arrives while it is starting is noticed on the
  // first pass of the wait.
  const std::uint64_t cancel_at_start = cancel.load();
  if (auto refusal = sign_in_request_refusal(request.provider, request.nonce)) return fail(*refusal);
  auto state = make_state();
  if (!state) return fail(state.error());
  // Opened before the address is built, which needs the port, and before the browser starts, so an
  // early connection queues until accept is called. The local variable keeps the port open until
  // the wait returns.
  auto listener = LoopbackListener::open();
  if (!listener) return fail(listener.error());
  const std::string address =
      sign_in_address(request.page, request.provider, request.nonce, state.value(), listener.value().port());
  if (request.log_address) std::fprintf(stderr, "sign-in url: %s\n", address.c_str());
  if (auto refused = open_browser(address)) return fail("The browser couldn't be opened: " + *refused);
  return wait_for_answer(listener.value(), state.value(), cancel, cancel_at_start, started, limits);
}

}  // namespace quaverly::desktop
