#pragma once
// The HTTP server under `quaverly serve`: cpp-httplib's request handling,
// with connections read under time limits (headers, body, idle keep-alive,
// silence), served by a bounded pool and capped per client address, so a
// slow or idle client never holds up the others.
#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quaverly/service/settings.hpp"

namespace quaverly::service {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ServerLimits& limits);

  // Ends the current connection once its answer is sent: the rest of the
  // request (an oversized body, say) is never read. Call from a handler.
  static void close_after_answer();

  // Connections open now from `address` (for tests and health).
  int connections_from(const std::string& address);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ServerLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> per_client_;
};

// The peer's address of a connected socket, as text ("" if unknown).
std::string peer_address(int sock);

}  // namespace quaverly::service
