/*
 * Builds the service's settings from three layers, each overriding the one before: defaults, a
 * JSON file, then environment variables. load_settings finds and parses the file, and a Reader
 * copies each member according to the type of its target. The Reader keeps the first error and
 * ignores later reads, so one check after the last read covers them all. Range checks follow, and
 * the provider list, first taken as raw JSON, is checked item by item. Problems come back as a
 * Failure with a sentence for the operator.
 */
#include "quaverly/service/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quaverly::service {
namespace {

using nlohmann::json;

// "token_secs" becomes "QUAVERLY_TOKEN_SECS". The cast matters because toupper is undefined for
// negative char values.
std::string env_name(const std::string& member) {
  std::string name = "QUAVERLY_";
  for (char c : member) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Reads members of one merged object (file, then environment) by type.
class Reader {
 public:
  explicit Reader(json file) : file_(std::move(file)) {}

  // The target keeps its default when neither source has the name, and null in the file counts as
  // absent. A variable that is set but empty still overrides the file: it gives "" for a string,
  // false for a bool, and an error for a number.
  template <class T>
  void read(const std::string& name, T& target) {
    if (!error_.empty()) return;
    const char* env = std::getenv(env_name(name).c_str());
    try {
      if (env != nullptr) {
        set_from_text(name, env, target);
      } else if (file_.contains(name) && !file_[name].is_null()) {
        // get throws when the JSON type doesn't fit, which the catch turns into the setting's
        // error.
        target = file_[name].get<T>();
      }
    } catch (const std::exception&) {
      error_ = "The setting " + name + " has the wrong kind of value.";
    }
  }
  // Empty as long as no read has failed.
  const std::string& error() const { return error_; }

 private:
  // The overload is picked by the target's type; string, json and bool match exactly and so win
  // over the number template.
  static void set_from_text(const std::string& name, const std::string& text, std::string& target) {
    (void)name;
    target = text;
  }
  static void set_from_text(const std::string& name, const std::string& text, json& target) {
    // The variable holds JSON text here, as for the providers list.
    target = json::parse(text, nullptr, false);
    if (target.is_discarded()) throw std::invalid_argument(name);
  }
  static void set_from_text(const std::string& name, const std::string& text, bool& target) {
    // Other spellings, such as "yes", are refused rather than taken as false.
    if (text == "1" || text == "true") target = true;
    else if (text == "0" || text == "false" || text.empty()) target = false;
    else throw std::invalid_argument(name);
  }
  template <class N>
  static void set_from_text(const std::string& name, const std::string& text, N& target) {
    std::size_t used = 0;
    // "30s" stops after 2 of its 3 characters and is refused, as is "-1". Text that isn't a
    // number, or is too long for long long, makes stoll throw, with the same result.
    const long long n = std::stoll(text, &used);
    if (used != text.size() || n < 0) throw std::invalid_argument(name);
    target = static_cast<N>(n);
  }

  json file_;
  std::string error_;
};

// Plain http only to this machine, so that production keys come over TLS.
bool keys_address_allowed(const std::string& url) {
  if (url.starts_with("https://")) return url.size() > 8;
  // The closing colon or slash ends the host; without it a longer host name that merely begins
  // like a local address would pass.
  for (const char* local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(local)) return true;
  }
  return false;
}

// The "providers" setting: [{issuer, client_ids, keys_url}].
Result<std::vector<Provider>> read_providers(const json& given) {
  // One message serves for each way the list can be wrong, and a single bad item fails the whole
  // list.
  const std::string wrong =
      "The setting providers must be a list of {issuer, client_ids, keys_url}, the keys_url over https.";
  std::vector<Provider> providers;
  // Null means the setting wasn't given, which is fine and leaves no providers.
  if (given.is_null()) return providers;
  if (!given.is_array()) return Failure{wrong};
  for (const json& item : given) {
    // The types are checked before the get calls below, which would otherwise throw out of
    // load_settings.
    if (!item.is_object() || !item.contains("issuer") || !item["issuer"].is_string() || !item.contains("keys_url") ||
        !item["keys_url"].is_string() || !item.contains("client_ids") || !item["client_ids"].is_array()) {
      return Failure{wrong};
    }
    Provider p;
    p.issuer = item["issuer"].get<std::string>();
    p.keys_url = item["keys_url"].get<std::string>();
    for (const json& id : item["client_ids"]) {
      if (!id.is_string() || id.get<std::string>().empty()) return Failure{wrong};
      p.client_ids.push_back(id.get<std::string>());
    }
    // A provider without client ids is refused at start.
    if (p.issuer.empty() || p.client_ids.empty() || !keys_address_allowed(p.keys_url)) return Failure{wrong};
    providers.push_back(std::move(p));
  }
  return providers;
}

// A variable that is set but empty counts as unset. The last resort is a folder relative to where
// the process was started.
std::string default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/quaverly";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.local/share/quaverly";
  return "quaverly-data";
}

}  // namespace

// A file given by the caller wins over QUAVERLY_SETTINGS. With neither, the defaults and the
// environment are enough.
Result<Settings> load_settings(const std::optional<std::string>& file) {
  json doc = json::object();
  std::optional<std::string> path = file;
  if (!path) {
    if (const char* env = std::getenv("QUAVERLY_SETTINGS"); env != nullptr && *env != '\0') path = env;
  }
  if (path) {
    std::ifstream in(*path);
    // A named file that can't be read stops the start, so the service doesn't run on defaults by
    // mistake.
    if (!in) return Failure{*path + ": the settings file could not be read."};
    std::stringstream text;
    text << in.rdbuf();
    doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Failure{*path + ": the settings file is not a JSON object."};
  }
  Settings s;
  Reader r(doc);
  // Has to be settled first, since the default database and key file are built from it: "/srv/q"
  // gives "sqlite:/srv/q/quaverly.db" and "/srv/q/service-key".
  r.read("data_dir", s.data_dir);
  if (s.data_dir.empty()) s.data_dir = default_data_dir();
  r.read("database", s.database);
  if (s.database.empty()) s.database = "sqlite:" + s.data_dir + "/quaverly.db";
  r.read("signing_key_file", s.signing_key_file);
  if (s.signing_key_file.empty()) s.signing_key_file = s.data_dir + "/service-key";
  r.read("signing_key", s.signing_key);
  r.read("smtp_url", s.smtp_url);
  r.read("smtp_user", s.smtp_user);
  r.read("smtp_password", s.smtp_password);
  r.read("mail_from", s.mail_from);
  r.read("renewal_tag", s.renewal_tag);
  r.read("trust_proxy", s.trust_proxy);
  r.read("token_secs", s.token_secs);
  r.read("code_secs", s.code_secs);
  r.read("challenge_secs", s.challenge_secs);
  r.read("code_tries", s.code_tries);
  r.read("codes_per_address_hour", s.codes_per_address_hour);
  r.read("codes_per_client_hour", s.codes_per_client_hour);
  r.read("signins_per_client_hour", s.signins_per_client_hour);
  r.read("passwords_per_address_hour", s.passwords_per_address_hour);
  r.read("share_max_bytes", s.share_max_bytes);
  r.read("case_max_bytes", s.case_max_bytes);
  r.read("cases_max", s.cases_max);
  r.read("record_max_bytes", s.record_max_bytes);
  Clews clews;
  r.read("clews_url", clews.url);
  r.read("clews_sha256", clews.sha256);
  r.read("clews_bytes", clews.bytes);
  // The URL decides whether there are clews at all; a hash or size without it is dropped.
  if (!clews.url.empty()) s.clews = clews;
  // Starts as null and stays so when the setting is absent, which read_providers takes as an empty
  // list.
  json providers;
  r.read("providers", providers);
  r.read("provider_refetch_secs", s.provider_refetch_secs);
  // A reference, so the reads below write straight into the settings returned.
  ServerLimits& l = s.limits;
  r.read("header_secs", l.header_secs);
  r.read("body_secs", l.body_secs);
  r.read("idle_secs", l.idle_secs);
  r.read("gap_secs", l.gap_secs);
  r.read("write_secs", l.write_secs);
  r.read("threads", l.threads);
  r.read("per_client", l.per_client);
  r.read("max_body_bytes", l.max_body_bytes);
  r.read("keep_alive_requests", l.keep_alive_requests);
  // Must come before the checks below, which would otherwise judge defaults left in place by a
  // failed read.
  if (!r.error().empty()) return Failure{r.error()};
  auto read = read_providers(providers);
  if (!read.ok()) return Failure{read.error()};
  s.providers = std::move(read.value());
  if (l.threads < 2 || l.per_client < 1 || l.header_secs < 1 || l.body_secs < 1 || l.idle_secs < 1 || l.gap_secs < 1 ||
      l.write_secs < 1 || l.keep_alive_requests < 1) {
    return Failure{"The server limits must be positive (threads at least 2)."};
  }
  if (s.token_secs < 60 || s.code_secs < 60 || s.challenge_secs < 10 || s.code_tries < 1) {
    return Failure{"The account time limits are too short."};
  }
  return s;
}

}  // namespace quaverly::service
