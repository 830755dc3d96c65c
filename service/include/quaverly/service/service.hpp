#pragma once
// The service: every call under /v1 that the page makes, and the /verify
// page, mounted on the server that also serves the page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quaverly/result.hpp"
#include "quaverly/service/crypto.hpp"
#include "quaverly/service/http_server.hpp"
#include "quaverly/service/settings.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::service {

struct Context;

class Service {
 public:
  // Opens the storage (bringing its schema up to date) and the signing key.
  static Result<std::unique_ptr<Service>> open(const Settings& settings);
  ~Service();

  // Adds the service's routes to `server`.
  void mount(GuardedServer& server);

  // Whether the request path is one of the service's.
  static bool owns(const std::string& path);
  // The most bytes a request body may hold for this method and path.
  int64_t body_limit(const std::string& method, const std::string& path) const;

  Database& database();
  const SigningKey& key() const;
  const Settings& settings() const;

 private:
  explicit Service(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// One structured log line for a served call (no bodies, tokens or codes).
void log_request(const std::string& method, const std::string& path, int status, const std::string& client);

}  // namespace quaverly::service
