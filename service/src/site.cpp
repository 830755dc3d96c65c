#include "quaverly/service/site.hpp"

#include <cerrno>
#include <cstdlib>

#include "api.hpp"

namespace quaverly::service {
namespace {

// A body longer than its route takes is refused from its declared length,
// before any of it is read, and the connection closed behind the answer.
bool refuse_body(const Service* service, const httplib::Request& req, httplib::Response& res) {
  const auto refuse_now = [&](int status, const char* error, const char* code) {
    refuse(res, status, error, code);
    res.set_header("Connection", "close");
    GuardedServer::close_after_answer();
    return true;
  };
  const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  if (chunked) return refuse_now(411, "Send the request with its length.", "LENGTH_REQUIRED");
  const std::string declared = req.get_header_value("Content-Length");
  if (declared.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long length = std::strtoull(declared.c_str(), &end, 10);
  if (end == declared.c_str() || *end != '\0' || errno == ERANGE || declared[0] == '-') {
    return refuse_now(400, "The request's length wasn't understood.", "BAD_REQUEST");
  }
  const int64_t limit = service != nullptr && Service::owns(req.path) ? service->body_limit(req.method, req.path) : 0;
  if (length > static_cast<unsigned long long>(limit)) return refuse_now(413, "That request is too large.", "TOO_LARGE");
  return false;
}

}  // namespace

void configure_site(GuardedServer& server, Service* service, PageHandler page) {
  // The page's own policy travels in its document; frame-ancestors works
  // only as a header, and a header with nothing else restricts nothing more.
  server.set_default_headers({{"Cross-Origin-Opener-Policy", "same-origin"},
                              {"Cross-Origin-Embedder-Policy", "require-corp"},
                              {"Cross-Origin-Resource-Policy", "same-origin"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "frame-ancestors 'self'"},
                              {"Referrer-Policy", "same-origin"},
                              {"Cache-Control", "no-cache"}});
  server.set_pre_routing_handler([service, page](const httplib::Request& req, httplib::Response& res) {
    if (refuse_body(service, req, res)) return httplib::Server::HandlerResponse::Handled;
    if (service != nullptr && Service::owns(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.method != "GET" && req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    page(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  if (service == nullptr) return;
  service->mount(server);
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!Service::owns(req.path) || !res.body.empty()) return;
    if (res.status == 404) {
      refuse(res, 404, "Not found.", "NOT_FOUND");
    } else {
      refuse(res, res.status, "The request wasn't understood.", "BAD_REQUEST");
    }
  });
  // One line per service call: no bodies, no tokens, no ids of links.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (!Service::owns(req.path)) return;
    std::string path = req.path;
    for (const char* prefix : {"/v1/share/", "/v1/cases/"}) {
      if (path.starts_with(prefix)) path = std::string(prefix) + "...";
    }
    log_request(req.method, path, res.status, req.remote_addr);
  });
}

}  // namespace quaverly::service
