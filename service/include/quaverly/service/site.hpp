#pragma once
// The one origin `quaverly serve` answers for: the page's files and, unless
// left out, the service's calls, with the limits and headers they share.
#include <functional>

#include "quaverly/service/http_server.hpp"
#include "quaverly/service/service.hpp"

namespace quaverly::service {

// Answers a GET or HEAD of a page file (status 404 when there is none).
using PageHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Security and isolation headers on every answer; bodies refused from their
// declared length beyond what their route takes; the service's routes (when
// `service` is given) with JSON failures and one log line per call; every
// other GET or HEAD to `page`.
void configure_site(GuardedServer& server, Service* service, PageHandler page);

}  // namespace quaverly::service
