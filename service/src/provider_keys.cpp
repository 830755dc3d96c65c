// The sign-in providers' published keys (JWKS), fetched with libcurl over
// HTTPS within bounds of size and time, and cached.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "api.hpp"

namespace quaverly::service {
namespace {

constexpr std::size_t kMaxDocumentBytes = 256 * 1024;
// Lifetimes in seconds: the default applies when the reply gives no max-age, and the other two
// bound what a reply may ask for.
constexpr int64_t kDefaultLifetimeSecs = 3600;
constexpr int64_t kShortestLifetimeSecs = 300;
constexpr int64_t kLongestLifetimeSecs = 86400;

// The steady clock does not jump when the system time is set, so such a change neither expires the
// cache nor prolongs it.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the two callbacks gather during one transfer. A max_age of -1 means that no usable header
// was seen.
struct Download {
  std::string body;
  int64_t max_age = -1;
  bool too_big = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* d = static_cast<Download*>(out);
  // Checked before appending, so the body never exceeds the limit of 262144 bytes: with 260000
  // held, a chunk of 4000 is refused whole.
  if (d->body.size() + size * count > kMaxDocumentBytes) {
    d->too_big = true;
    return 0;  // stops the transfer
  }
  d->body.append(data, size * count);
  return size * count;
}

// The max-age of a Cache-Control header, which says how long the keys hold.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* d = static_cast<Download*>(out);
  std::string line(data, size * count);
  // Header names may come in any case, so the line is lowered before the searches. The unsigned
  // char matters, as tolower is undefined for negative values.
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
  if (line.starts_with("cache-control:")) {
    const auto at = line.find("max-age=");
    if (at != std::string::npos) {
      // The 8 is the length of "max-age=". From "max-age=600, public" strtoll reads 600 and stops
      // at the comma; a value that does not begin with a digit leaves max_age as it was.
      const char* digits = line.c_str() + at + 8;
      if (*digits >= '0' && *digits <= '9') d->max_age = std::strtoll(digits, nullptr, 10);
    }
  }
  return size * count;
}

Result<Download> fetch(const std::string& url) {
  curl_ready();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Failure{"libcurl could not start."};
  Download d;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Plain http is allowed by the settings only to this machine.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http");
  // Redirects are not followed, so the keys come from the given URL alone; a 302 ends in the
  // status check below as a failure.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // This acts on a length the server announces; take_body enforces the same limit as the data
  // arrives.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDocumentBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before the general case, because a stop by take_body reaches us as a mere write error.
  if (d.too_big || rc == CURLE_FILESIZE_EXCEEDED) return Failure{url + ": the published keys are too large."};
  if (rc != CURLE_OK) return Failure{url + ": " + curl_easy_strerror(rc)};
  if (status != 200) return Failure{url + ": answered " + std::to_string(status)};
  return d;
}

// A missing member and one that is not a string both give "", so parse_jwks needs just one test
// for each.
std::string member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result points into the vector and is valid only until that vector changes.
const Jwk* key_named(const std::vector<Jwk>& keys, const std::string& kid) {
  for (const Jwk& k : keys) {
    if (k.kid == kid) return &k;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<Jwk>> parse_jwks(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return Failure{"the published keys are not a JWKS document"};
  }
  std::vector<Jwk> keys;
  for (const json& item : doc["keys"]) {
    if (!item.is_object()) continue;
    Jwk k{member(item, "kid"), member(item, "kty"), member(item, "alg"), member(item, "use"), member(item, "n"),
          member(item, "e"), member(item, "crv"), member(item, "x"), member(item, "y")};
    // An unsuitable key is skipped, and the others in the document still count. A key without
    // "use" is accepted, while one marked "enc" is not.
    if (k.kid.empty() || (k.kty != "RSA" && k.kty != "EC") || (!k.use.empty() && k.use != "sig")) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

Result<std::optional<Jwk>> ProviderKeys::find(const std::string& url, const std::string& kid) {
  // One fetch at a time: requests waiting here use what it brings.
  std::lock_guard lock(mutex_);
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == url; });
  if (it == cache_.end()) it = cache_.insert(cache_.end(), {url, Entry{}});
  Entry& e = it->second;
  const int64_t now = steady_ms();
  const Jwk* known = key_named(e.keys, kid);
  if (known != nullptr && now < e.fresh_until_ms) return std::optional<Jwk>(*known);
  // Limits fetches per URL, also for unknown key ids. With refetch_secs_ at 60 and a try at 100000
  // ms, a request at 130000 makes do with the cache and one at 160000 fetches. A tried_ms of 0
  // means not tried yet.
  const bool may_fetch = e.tried_ms == 0 || now - e.tried_ms >= int64_t{refetch_secs_} * 1000;
  if (!may_fetch) {
    // A key past its lifetime is still used while no newer list can be had. An empty optional says
    // that the loaded list has no such key, which is different from a failure.
    if (known != nullptr) return std::optional<Jwk>(*known);
    if (e.loaded) return std::optional<Jwk>();
    return Failure{e.failure};
  }
  // Set before the fetch, so failed tries count towards the waiting time too.
  e.tried_ms = now;
  auto got = fetch(url);
  auto parsed = got.ok() ? parse_jwks(got.value().body) : Result<std::vector<Jwk>>(Failure{got.error()});
  if (!parsed.ok()) {
    e.failure = parsed.error();
    log_event({{"event", "provider-keys"}, {"detail", e.failure}});
    if (known != nullptr) return std::optional<Jwk>(*known);
    return Failure{e.failure};
  }
  const int64_t max_age = got.value().max_age < 0 ? kDefaultLifetimeSecs : got.value().max_age;
  e.keys = std::move(parsed.value());
  e.loaded = true;
  // A max-age of 60 is raised to 300, 600 stays, and 1000000 is cut to 86400. The time runs from
  // before the download.
  e.fresh_until_ms = now + std::clamp(max_age, kShortestLifetimeSecs, kLongestLifetimeSecs) * 1000;
  // Looked up again, because replacing e.keys left the earlier pointer dangling.
  known = key_named(e.keys, kid);
  return known != nullptr ? std::optional<Jwk>(*known) : std::optional<Jwk>();
}

}  // namespace quaverly::service
