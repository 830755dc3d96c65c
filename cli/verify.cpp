// quaverly verify RECORD [--key KEY]: checks a signed check record offline
// against the service's public key.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "quaverly/service/crypto.hpp"
#include "quaverly/service/record.hpp"
#include "quaverly/service/settings.hpp"

namespace quaverly::cli {
namespace {

// The usage test compares this text exactly, so a new option has to be added in both places.
constexpr const char* kUsage = "usage: quaverly verify RECORD [--key KEY] [--settings FILE] [--json]";

struct VerifyArgs {
  std::string record;
  // Left unset when the option is absent, which is what makes public_key look for the local key.
  std::optional<std::string> key;
  std::optional<std::string> settings;
  bool json = false;
};

// The key to check against: given, or this machine's own service key.
Result<std::string> public_key(const VerifyArgs& args) {
  // A given key wins outright: the settings are not even loaded, so --settings has no effect
  // beside --key.
  if (args.key) return *args.key;
  auto settings = service::load_settings(args.settings);
  if (!settings.ok()) return Failure{settings.error()};
  std::error_code ec;
  // With neither a key in the settings nor a key file there is nothing local to check against, so
  // the user is asked for one. The error_code form of exists returns false on a file system error
  // instead of throwing.
  if (settings->signing_key.empty() && !std::filesystem::exists(settings->signing_key_file, ec)) {
    return Failure{"Give the service's public key with --key KEY (its /verify page shows it)."};
  }
  if (!service::crypto_ready()) return Failure{"libsodium could not start on this machine."};
  auto key = service::service_key(settings->signing_key, settings->signing_key_file);
  if (!key.ok()) return Failure{key.error()};
  return key->public_b64();
}

// Three outcomes are kept apart: an error when the record cannot be read or checked at all, a
// check that finds it not genuine, and a genuine record.
int run_verify(const VerifyArgs& args) {
  const auto bytes = read_file_bytes(args.record);
  if (!bytes.ok()) return fail(bytes.error());
  const auto key = public_key(args);
  if (!key.ok()) return fail(key.error());
  // Needed although public_key checks it as well, because with --key that function returns before
  // reaching its own check.
  if (!service::crypto_ready()) return fail("libsodium could not start on this machine.");
  const auto checked = service::check_record(std::string(bytes->begin(), bytes->end()), key.value());
  if (!checked.ok()) return fail(args.record + ": " + checked.error());
  if (args.json) {
    const nlohmann::json out = {{"genuine", checked->genuine}, {"signed_at", checked->signed_at}, {"key", checked->key}};
    std::printf("%s\n", out.dump(2).c_str());
  } else if (checked->genuine) {
    std::printf("genuine: signed at %s by the key %s, unchanged since\n", checked->signed_at.c_str(), checked->key.c_str());
  } else {
    std::printf("NOT genuine: the record was changed after it was signed, or the key %s did not sign it\n",
                checked->key.c_str());
  }
  // Both output forms share this result, so a script can go by the exit code alone; with --json a
  // record that is not genuine still prints its object first.
  return checked->genuine ? kExitOk : kExitFailed;
}

}  // namespace

Command add_verify(CLI::App& root) {
  Command command = make_command(root, "verify", "check a signed check record", kUsage);
  // Shared because the options write into it during parsing, after this function has returned. The
  // copy held by command.run keeps it alive until the command runs.
  auto args = std::make_shared<VerifyArgs>();
  CLI::App& app = *command.app;
  app.add_option("RECORD", args->record, "the record file (quaverly-check-record-....json)")->required()->type_name("");
  app.add_option("--key", args->key, "the service's public key, base64url (default: this machine's service key)")
      ->type_name("KEY");
  app.add_option("--settings", args->settings, "the service's settings file (JSON)")->type_name("FILE");
  app.add_flag("--json", args->json, "print JSON");
  command.run = [args] { return run_verify(*args); };
  return command;
}

}  // namespace quaverly::cli
