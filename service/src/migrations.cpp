// The schema, as numbered steps. A step once published is never edited:
// changes come as new steps.
#include <string>

#include "quaverly/service/store.hpp"

namespace quaverly::service {

// The steps run in the order listed, so a later one may build on an earlier one: step 3 alters the
// catalogue_songs table that step 2 creates. The number is what the database remembers, so
// renumbering an applied step would make it run again. {blob} stands for the binary column type,
// which differs between databases and is filled in by with_types just before a step runs.
const std::vector<Migration>& migrations() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Migration> steps = {
      {1, R"(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  verifier_hash TEXT,
  update_level TEXT,
  update_wording TEXT,
  update_at BIGINT,
  created_at BIGINT NOT NULL);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  pub TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  signed_out_at BIGINT);
CREATE INDEX devices_account ON devices(account_id);
CREATE TABLE email_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL);
CREATE TABLE rate_events (
  bucket TEXT NOT NULL,
  at BIGINT NOT NULL);
CREATE INDEX rate_events_bucket ON rate_events(bucket, at);
CREATE TABLE challenges (
  challenge TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL);
CREATE TABLE shares (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE TABLE records (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  record TEXT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE TABLE cases (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  saved BIGINT NOT NULL,
  a TEXT NOT NULL,
  b TEXT NOT NULL,
  score DOUBLE PRECISION NOT NULL,
  verdict TEXT NOT NULL,
  body {blob} NOT NULL,
  PRIMARY KEY (account_id, saved))
)"},
      {2, R"(
CREATE TABLE catalogue_songs (
  id TEXT PRIMARY KEY,
  digest TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  duration_secs DOUBLE PRECISION NOT NULL,
  summary {blob} NOT NULL,
  beat_chroma {blob} NOT NULL,
  fingerprint {blob} NOT NULL,
  preview {blob} NOT NULL,
  added_at BIGINT NOT NULL);
CREATE TABLE public_comparisons (
  id TEXT PRIMARY KEY,
  song_a TEXT NOT NULL REFERENCES catalogue_songs(id) ON DELETE CASCADE,
  song_b TEXT NOT NULL REFERENCES catalogue_songs(id) ON DELETE CASCADE,
  result TEXT NOT NULL,
  created_at BIGINT NOT NULL)
)"},
      // Catalogue songs numbered in the order they are committed (0 for
      // those before), so the indexes load only what is new to them.
      {3, R"(
CREATE TABLE catalogue_generation (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  generation BIGINT NOT NULL);
INSERT INTO catalogue_generation (one, generation) VALUES (1, 0);
ALTER TABLE catalogue_songs ADD COLUMN generation BIGINT NOT NULL DEFAULT 0;
CREATE INDEX catalogue_songs_by_generation ON catalogue_songs (generation, id)
)"},
      // Provider ID tokens already used, until they would expire anyway.
      {4, R"(
CREATE TABLE used_id_tokens (
  digest TEXT PRIMARY KEY,
  usable_until BIGINT NOT NULL)
)"},
  };
  return steps;
}

namespace {

// Makes one SQL text fit both kinds of database: "body {blob} NOT NULL" becomes "body BLOB NOT
// NULL" on SQLite and "body BYTEA NOT NULL" otherwise.
std::string with_types(const char* sql, const Database& db) {
  std::string text = sql;
  const std::string blob = std::string(db.kind()) == "sqlite" ? "BLOB" : "BYTEA";
  // Each round searches from the start again; this ends because neither replacement contains the
  // placeholder.
  for (std::size_t at; (at = text.find("{blob}")) != std::string::npos;) text.replace(at, 6, blob);
  return text;
}

// The statements of a step (none of ours holds a ";" inside a literal).
std::vector<std::string> statements(const std::string& sql) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < sql.size()) {
    std::size_t end = sql.find(';', start);
    // The last statement needs no closing semicolon: "A;B" gives "A" up to index 1, then "B" up to
    // the end of the text.
    if (end == std::string::npos) end = sql.size();
    const std::string part = sql.substr(start, end - start);
    // Drops pieces of pure white space, such as the newline after a final semicolon, which would
    // otherwise be run as empty statements.
    if (part.find_first_not_of(" \n\t\r") != std::string::npos) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// A row with this number means the step is done. A failed query is passed on as a failure, so that
// it is not mistaken for "not applied" and the step run twice.
Result<bool> applied(Database& db, int number) {
  auto rows = db.exec("SELECT number FROM schema_migrations WHERE number = $1", {int64_t{number}});
  if (!rows.ok()) return Failure{rows.error()};
  return !rows.value().empty();
}

}  // namespace

// Can be called at every start: recorded steps are skipped, and only the rest are run. The first
// step that fails ends the run, so no later step is tried on a schema that lacks it.
Status migrate(Database& db) {
  auto made = db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (number INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
  if (!made.ok()) {
    // Two processes starting at once on PostgreSQL: one of them wins.
    auto again = db.exec("SELECT 1 FROM schema_migrations");
    // If the table can be read, it exists after all and the failed CREATE does not matter.
    // Otherwise the first error is reported, as it names the real cause.
    if (!again.ok()) return Failure{"The database schema could not be set up: " + made.error()};
  }
  for (const Migration& step : migrations()) {
    auto done = applied(db, step.number);
    if (!done.ok()) return Failure{"The database schema could not be read: " + done.error()};
    if (done.value()) continue;
    // The statements and the row that records them share one transaction, so that a step is not
    // marked as applied without its changes, or changed without the mark.
    const Status ran = db.transaction([&](Transaction& tx) -> Status {
      for (const std::string& statement : statements(with_types(step.sql, db))) {
        auto r = tx.exec(statement);
        if (!r.ok()) return Failure{r.error()};
      }
      // The number is the primary key, so a second process recording the same step gets an error
      // here, which the check after the transaction then resolves.
      auto r = tx.exec("INSERT INTO schema_migrations (number, applied_at) VALUES ($1, $2)",
                       {int64_t{step.number}, int64_t{0}});
      if (!r.ok()) return Failure{r.error()};
      return ok_status();
    });
    if (!ran.ok()) {
      // Another process may have applied the same step meanwhile.
      auto now_done = applied(db, step.number);
      // The row is there, so the step is in place whoever ran it, and the loop goes on to the next
      // one.
      if (now_done.ok() && now_done.value()) continue;
      return Failure{"Database step " + std::to_string(step.number) + " failed: " + ran.error()};
    }
  }
  return ok_status();
}

}  // namespace quaverly::service
