// SQLite: one file, write-ahead log, foreign keys on, every commit synced.
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "pool.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::service {
namespace {

// Owns the handle and closes it once. Keep it behind a unique_ptr: a copy would close the same
// handle twice. Closing a null handle does nothing.
struct SqliteConn {
  sqlite3* db = nullptr;
  ~SqliteConn() { sqlite3_close_v2(db); }
};

// Call it before anything else runs on the connection, since the next call can replace the
// message. The handle is null when SQLite couldn't allocate one.
std::string failure_text(sqlite3* db, const char* what) {
  return std::string("SQLite ") + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// $N (the placeholders every statement is written with) as SQLite's ?N.
std::string sqlite_placeholders(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // "$2" becomes "?2", bound by its number; SQLite would treat "$2" as a name and number it by
    // first appearance. Text in quotes is changed as well, so a statement must not hold a literal
    // dollar sign followed by a digit.
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

// Runs one statement: prepare stops at the end of the first, and anything after it would be
// ignored without an error.
Result<Rows> run(sqlite3* db, std::string_view sql_text, const std::vector<Value>& params) {
  const std::string sql = sqlite_placeholders(sql_text);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return Failure{failure_text(db, "prepare")};
  }
  // Frees the statement on each way out. The failure text is built before this destructor runs, so
  // it still describes the failed call.
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } finalize{stmt};
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1.
    const int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(params[i])) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, at, *n);
    } else if (const auto* d = std::get_if<double>(&params[i])) {
      rc = sqlite3_bind_double(stmt, at, *d);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
      rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(params[i]).bytes;
      rc = sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Failure{failure_text(db, "bind")};
  }
  Rows rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    // Statements that return no rows arrive here at their first step and give empty Rows.
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Failure{failure_text(db, "step")};
    Row row;
    const int n = sqlite3_column_count(stmt);
    row.cells.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          row.cells.emplace_back(std::nullopt);
          break;
        case SQLITE_INTEGER:
          // Numbers become text so that cells look the same as those from PostgreSQL; Row::integer
          // and Row::real turn them back.
          row.cells.emplace_back(std::to_string(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT: {
          char buf[40];
          std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, c));
          row.cells.emplace_back(buf);
          break;
        }
        default: {
          // Serves both text and blobs. SQLite gives a null pointer for an empty blob, which
          // std::string must not be built from.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          row.cells.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::unique_ptr<SqliteConn>> open_conn(const std::string& path) {
  auto conn = std::make_unique<SqliteConn>();
  // NOMUTEX leaves out SQLite's own locking of the connection, so only one thread at a time may
  // use it; here that is the holder of the lease.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr) != SQLITE_OK) {
    // SQLite can leave a handle even when opening fails. It supplies the message here and is then
    // closed by conn.
    return Failure{path + ": the database could not be opened (" + failure_text(conn->db, "open") + ")."};
  }
  // Waits up to 10 seconds for another writer's lock before failing. It is set first so that the
  // switch to WAL waits too.
  sqlite3_busy_timeout(conn->db, 10000);
  // Synchronous FULL: a commit that was answered survives a crash or a power cut.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
    // Foreign keys and synchronous belong to the connection and not to the file, so each new
    // connection has to set them.
    auto r = run(conn->db, pragma, {});
    if (!r.ok()) return Failure{path + ": " + r.error()};
  }
  return conn;
}

// Borrows the handle and is meant to be used only inside the work function it is passed to.
class SqliteTransaction : public Transaction {
 public:
  explicit SqliteTransaction(sqlite3* db) : db_(db) {}
  Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) override { return run(db_, sql, params); }

 private:
  sqlite3* db_;
};

class SqliteDatabase : public Database {
 public:
  SqliteDatabase(std::string path, std::size_t pool)
      : pool_(pool, [path] { return open_conn(path); }) {}
  const char* kind() const override { return "sqlite"; }

  // With no BEGIN, SQLite commits the statement by itself.
  Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) override {
    auto lease = pool_.take();
    if (!lease.ok()) return Failure{lease.error()};
    return run((*lease.value()).db, sql, params);
  }

  // Inside work, use the Transaction passed in: exec on the database takes a lease of its own, and
  // a write there would wait for the lock this transaction holds.
  Status transaction(const std::function<Status(Transaction&)>& work) override {
    auto lease = pool_.take();
    if (!lease.ok()) return Failure{lease.error()};
    sqlite3* db = (*lease.value()).db;
    // IMMEDIATE takes the write lock at once, so two writers queue instead
    // of one failing when it upgrades a read.
    auto begun = run(db, "BEGIN IMMEDIATE", {});
    if (!begun.ok()) return Failure{begun.error()};
    SqliteTransaction tx(db);
    Status done = work(tx);
    if (!done.ok()) {
      (void)run(db, "ROLLBACK", {});
      return done;
    }
    auto committed = run(db, "COMMIT", {});
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail, hence the rollback.
    if (!committed.ok()) {
      (void)run(db, "ROLLBACK", {});
      return Failure{committed.error()};
    }
    return done;
  }

 private:
  Pool<SqliteConn> pool_;
};

}  // namespace

Result<std::unique_ptr<Database>> open_sqlite(const std::string& path, std::size_t pool) {
  std::error_code ec;
  // A bare file name has no parent folder, so there is nothing to create.
  const auto folder = std::filesystem::path(path).parent_path();
  // The error code isn't looked at: if the folder can't be made, opening the file below fails and
  // says so.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // Opened once here so a bad path fails at start, not at the first request.
  auto first = open_conn(path);
  if (!first.ok()) return Failure{first.error()};
  // The pool opens its own connections; the trial one closes on return.
  return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(path, pool));
}

}  // namespace quaverly::service
