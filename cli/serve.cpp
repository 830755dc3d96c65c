// quaverly serve [DIR]: the built page and the service on one origin, with
// the headers that make the page cross-origin isolated (browsers give a page
// threads with shared memory, as the inference runtime wants, only then).
// --no-service serves the page alone.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "commands.hpp"
#include "quaverly/service/http_server.hpp"
#include "quaverly/service/service.hpp"
#include "quaverly/service/settings.hpp"
#include "quaverly/service/site.hpp"

namespace quaverly::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: quaverly serve [--port N] [--host ADDRESS] [--settings FILE] [--no-service] [DIR]";

struct ServeArgs {
  std::optional<std::string> dir;
  std::optional<std::string> port_text;
  std::optional<std::string> settings;
  std::string host = "127.0.0.1";
  bool no_service = false;
  int port = 8080;
};

int parse_port(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n < 0 || n > 65535) {
    throw CLI::ValidationError("--port needs a number from 0 to 65535");
  }
  return static_cast<int>(n);
}

const char* content_type(const fs::path& name) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".wasm", "application/wasm"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".css", "text/css"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  std::string ext = name.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

bool inside(const fs::path& root, const fs::path& path) {
  // By whole components: /srv/page2 is not inside /srv/page.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

struct PageFile {
  fs::path path;     // resolved, inside the root
  const char* type;  // from the name asked for, not where a link leads
};

// The file a request path names under `root` (canonical), or nothing: ".."
// anywhere, a link leading out of the folder, or no such file. The path is
// already percent-decoded, so "%2e%2e" arrives as "..".
std::optional<PageFile> find_page_file(const fs::path& root, const std::string& request_path) {
  if (request_path.find('\0') != std::string::npos) return std::nullopt;
  // Empty segments dropped: "//etc/passwd" must not become an absolute path.
  fs::path relative;
  for (std::size_t start = 0; start <= request_path.size();) {
    const std::size_t slash = std::min(request_path.find('/', start), request_path.size());
    const std::string_view segment(request_path.data() + start, slash - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") relative /= segment;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path name = relative;
  fs::path file = fs::weakly_canonical(root / relative, ec);
  if (ec || !inside(root, file)) return std::nullopt;
  if (fs::is_directory(file, ec)) {
    name = "index.html";
    file = fs::weakly_canonical(file / name, ec);  // a link too, maybe
    if (ec || !inside(root, file)) return std::nullopt;
  }
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return PageFile{file, content_type(name)};
}

// Whether the library serves this byte range request of a file of `size`
// bytes rightly: it neither clamps an end past the file nor refuses a start
// past it (it would announce more bytes than it sends), and its multipart
// answer to several ranges misstates the total. Players ask for one range.
bool range_fits(const httplib::Ranges& ranges, std::uintmax_t size) {
  if (ranges.empty()) return true;
  if (ranges.size() > 1) return false;
  const auto [first, last] = ranges.front();
  if (first < 0) return last > 0;  // the final `last` bytes
  const auto n = static_cast<ssize_t>(size);
  return first < n && (last < 0 || (first <= last && last < n));
}

// A validator of the file's present contents: its size and modification
// time. With it the browser revalidates a cached file ("no-cache") with a
// 304 instead of fetching it again, and keeps what it attached to its copy,
// such as the compiled WebAssembly each new worker would otherwise compile.
std::string entity_tag(std::uintmax_t size, fs::file_time_type modified) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%jx-%llx\"", size,
                static_cast<unsigned long long>(modified.time_since_epoch().count()));
  return tag;
}

// Whether an If-None-Match header names `tag` (or is "*").
bool tag_matches(std::string_view header, std::string_view tag) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);  // weak comparison, as for GET
    if (item == "*" || item == tag) return true;
    start = end + 1;
  }
  return false;
}

// Streamed in pieces: the models and the WebAssembly are large.
void send_file(const PageFile& file, const httplib::Request& req, httplib::Response& res) {
  std::error_code ec, time_ec;
  const auto size = fs::file_size(file.path, ec);
  const auto modified = fs::last_write_time(file.path, time_ec);
  auto in = std::make_shared<std::ifstream>(file.path, std::ios::binary);
  if (ec || !*in) {
    res.status = 404;
    return;
  }
  if (!time_ec) {
    const std::string tag = entity_tag(size, modified);
    res.set_header("ETag", tag);
    if (req.has_header("If-None-Match") && tag_matches(req.get_header_value("If-None-Match"), tag)) {
      res.status = 304;
      return;
    }
  }
  if (!range_fits(req.ranges, size)) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (size == 0) {
    res.set_content("", file.type);
    return;
  }
  res.set_content_provider(static_cast<std::size_t>(size), file.type,
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::array<char, 64 * 1024> buf;
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
                             const std::streamsize got = in->gcount();
                             // A file cut short under us ends the response rather than hanging it.
                             return got > 0 && sink.write(buf.data(), static_cast<std::size_t>(got));
                           });
}

Result<fs::path> page_folder(const std::optional<std::string>& given) {
  std::error_code ec;
  fs::path dir;
  if (given) {
    dir = *given;
  } else {
    // Beside the executable, wherever it was called from.
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return Failure{"The program's own folder could not be found (" + ec.message() + "); name the page folder."};
    dir = exe.parent_path() / "page";
  }
  const auto status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) {
    return Failure{dir.string() + ": no page folder here; build the page first with scripts/page-build.sh."};
  }
  if (ec) return Failure{dir.string() + ": the page folder could not be opened (" + ec.message() + ")."};
  if (!fs::is_directory(status)) return Failure{dir.string() + ": not a folder; serve needs the built page's folder."};
  fs::path root = fs::canonical(dir, ec);
  if (ec) return Failure{dir.string() + ": the page folder could not be opened (" + ec.message() + ")."};
  return root;
}

std::string port_failure(const std::string& host, int port, int err) {
  const std::string where = "port " + std::to_string(port) + " on " + host;
  if (err == EADDRINUSE) return where + " is in use; stop what holds it or choose another with --port.";
  return where + " could not be opened" + (err != 0 ? std::string(" (") + std::strerror(err) + ")." : ".");
}

int run_serve(const ServeArgs& args) {
  namespace svc = quaverly::service;
  const auto root = page_folder(args.dir);
  if (!root.ok()) return fail(root.error());
  const auto settings = svc::load_settings(args.settings);
  if (!settings.ok()) return fail(settings.error());
  std::unique_ptr<svc::Service> service;
  if (!args.no_service) {
    auto opened = svc::Service::open(settings.value());
    if (!opened.ok()) return fail(opened.error());
    service = std::move(opened.value());
  }

  // Blocked before any thread starts, so that every server thread inherits
  // the mask and the signals reach only the sigwait below.
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  svc::GuardedServer server(settings->limits);
  // The library's default adds SO_REUSEPORT, with which a second server binds
  // a port already in use and silently shares it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const fs::path page = root.value();
  svc::Service* api = service.get();
  svc::configure_site(server, api, [page](const httplib::Request& req, httplib::Response& res) {
    const auto file = find_page_file(page, req.path);
    if (file) {
      send_file(*file, req, res);
    } else {
      res.status = 404;
    }
  });

  errno = 0;
  int port = args.port;
  if (port == 0) {
    port = server.bind_to_any_port(args.host);
  } else if (!server.bind_to_port(args.host, port)) {
    port = -1;
  }
  if (port < 0) return fail(port_failure(args.host, args.port, errno));
  const bool v6 = args.host.find(':') != std::string::npos;
  std::printf("http://%s%s%s:%d/\n", v6 ? "[" : "", args.host.c_str(), v6 ? "]" : "", port);
  // Nobody would learn the address; main reports the failed output.
  if (std::fflush(stdout) != 0) return kExitFailed;
  if (api != nullptr) {
    const auto& s = api->settings();
    std::fprintf(stderr, "service: storage %s; mail %s\n", api->database().kind(),
                 s.smtp_url.empty() ? ("written to " + s.outbox_dir()).c_str() : "through the SMTP relay");
  }

  std::atomic<bool> stopping{false};
  bool ended_by_itself = false;
  std::thread listener([&] {
    server.listen_after_bind();
    if (!stopping) {
      ended_by_itself = true;
      kill(getpid(), SIGTERM);  // wakes the sigwait below
    }
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stopping = true;
  // Stops taking connections; requests in flight are answered first.
  server.stop();
  listener.join();
  if (ended_by_itself) return fail("The server on " + args.host + ":" + std::to_string(port) + " stopped.");
  return kExitOk;
}

}  // namespace

Command add_serve(CLI::App& root) {
  Command command = make_command(root, "serve", "serve the built page on this machine only", kUsage);
  auto args = std::make_shared<ServeArgs>();
  CLI::App& app = *command.app;
  app.add_option("DIR", args->dir, "the page folder (default: page beside the program)")->type_name("");
  app.add_option("--port", args->port_text, "the port, 0 for any free one (default: 8080)")->type_name("N");
  app.add_option("--host", args->host, "the address to listen on (default: 127.0.0.1)")->type_name("ADDRESS");
  app.add_option("--settings", args->settings, "the service's settings file (JSON)")->type_name("FILE");
  app.add_flag("--no-service", args->no_service, "serve only the page");
  app.callback([args] {
    if (args->port_text) args->port = parse_port(*args->port_text);
  });
  command.run = [args] { return run_serve(*args); };
  return command;
}

}  // namespace quaverly::cli
