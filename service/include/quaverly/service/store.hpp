#pragma once
// Storage behind one interface: SQLite (one file, the embedded default) or
// PostgreSQL (several service processes sharing one database). Statements
// are written once, with $1, $2... placeholders, in the SQL both accept.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quaverly/result.hpp"

namespace quaverly::service {

using Status = Result<std::monostate>;
inline Status ok_status() { return std::monostate{}; }

// Bytes kept as they are (BLOB in SQLite, BYTEA in PostgreSQL).
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// One answer row: each cell as text (numbers in decimal, blobs as their
// bytes), or nothing for NULL.
struct Row {
  std::vector<std::optional<std::string>> cells;
  bool is_null(std::size_t i) const { return !cells.at(i).has_value(); }
  const std::string& text(std::size_t i) const;  // "" for NULL
  int64_t integer(std::size_t i) const;           // 0 for NULL
  double real(std::size_t i) const;               // 0 for NULL
};
using Rows = std::vector<Row>;

// One connection's statements inside a transaction.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Result<Rows> exec(std::string_view sql, const std::vector<Value>& params = {}) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  // "sqlite" or "postgresql".
  virtual const char* kind() const = 0;
  // One statement in its own transaction.
  virtual Result<Rows> exec(std::string_view sql, const std::vector<Value>& params = {}) = 0;
  // `work` in one transaction that writes: committed when it succeeds,
  // rolled back when it fails. Writers wait for each other (up to a limit).
  virtual Status transaction(const std::function<Status(Transaction&)>& work) = 0;
};

// Opens the database named by `url`: "sqlite:PATH", or a PostgreSQL
// connection string ("postgresql://..." or "host=... dbname=..."), and brings
// its schema up to date. `pool` connections at most are kept open.
Result<std::unique_ptr<Database>> open_database(const std::string& url, std::size_t pool = 8);

// The numbered schema steps, applied in order inside one transaction each.
// "{blob}" stands for the binary column type of the backend.
struct Migration {
  int number;
  const char* sql;
};
const std::vector<Migration>& migrations();
Status migrate(Database& db);

// Backends, for open_database.
Result<std::unique_ptr<Database>> open_sqlite(const std::string& path, std::size_t pool);
Result<std::unique_ptr<Database>> open_postgres(const std::string& conninfo, std::size_t pool);

}  // namespace quaverly::service
