// PostgreSQL through libpqxx: several service processes share one database.
#include <pqxx/pqxx>

#include "pool.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::service {
namespace {

// The type number PostgreSQL itself gives BYTEA columns, needed to tell their hex text from
// ordinary text.
constexpr pqxx::oid kByteaOid = 17;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// BYTEA travels as text in its hex form ("\x0a1b...").
std::string bytea_text(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 128 up don't give a negative index; the high
  // four bits are written first.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Undoes bytea_text. Text that doesn't begin with "\x" is returned unchanged.
std::string bytea_bytes(const char* text, std::size_t size) {
  std::string out;
  if (size < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text, size);
  out.reserve((size - 2) / 2);
  // For "\x0a1b" the pairs start at 2 and 4 and give the bytes 10 and 27. An odd digit at the end
  // is ignored.
  for (std::size_t i = 2; i + 1 < size; i += 2) out += static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
  return out;
}

// Copies the cells out, so the rows stay good after the pqxx result is gone.
Rows to_rows(const pqxx::result& result) {
  Rows rows;
  rows.reserve(result.size());
  for (const auto& r : result) {
    Row row;
    row.cells.reserve(r.size());
    for (const auto& f : r) {
      if (f.is_null()) {
        row.cells.emplace_back(std::nullopt);
      } else if (f.type() == kByteaOid) {
        row.cells.emplace_back(bytea_bytes(f.c_str(), f.size()));
      } else {
        row.cells.emplace_back(std::string(f.c_str(), f.size()));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Rows> run(pqxx::transaction_base& tx, std::string_view sql, const std::vector<Value>& params) {
  // texts owns the strings that args points into. Both get their full size up front, because
  // growing texts later could move the strings and leave args dangling.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> args(params.size(), nullptr);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The pointer stays null, which is how an SQL NULL is passed.
    if (std::holds_alternative<std::nullptr_t>(params[i])) continue;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      texts[i] = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&params[i])) {
      char buf[40];
      // 17 significant digits are enough for a double to come back exactly the same.
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      texts[i] = buf;
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      texts[i] = *s;
    } else {
      texts[i] = bytea_text(std::get<Blob>(params[i]).bytes);
    }
    args[i] = texts[i].c_str();
  }
  try {
    return to_rows(tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(args)));
  } catch (const std::exception& e) {
    // Once a statement fails, PostgreSQL refuses the rest of the transaction, so work has to pass
    // this Failure on and let it be rolled back.
    return Failure{std::string("PostgreSQL: ") + e.what()};
  }
}

// Borrows the pqxx transaction, so it must not be kept beyond the work function it is passed to.
class PgTransaction : public Transaction {
 public:
  explicit PgTransaction(pqxx::work& work) : work_(work) {}
  Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) override { return run(work_, sql, params); }

 private:
  pqxx::work& work_;
};

Result<std::unique_ptr<pqxx::connection>> open_conn(const std::string& conninfo) {
  try {
    return std::make_unique<pqxx::connection>(conninfo);
  } catch (const std::exception& e) {
    return Failure{std::string("PostgreSQL could not be reached: ") + e.what()};
  }
}

class PgDatabase : public Database {
 public:
  // The lambda holds its own copy of conninfo, so connections can be opened after the caller's
  // string is gone.
  PgDatabase(const std::string& conninfo, std::size_t pool) : pool_(pool, [conninfo] { return open_conn(conninfo); }) {}
  const char* kind() const override { return "postgresql"; }

  Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) override {
    Result<Rows> rows = Failure{""};
    // A single statement runs as a transaction of its own. The rows are handed over only after the
    // commit; if that fails, the caller gets the failure instead.
    const Status done = transaction([&](Transaction& tx) -> Status {
      rows = tx.exec(sql, params);
      if (!rows.ok()) return Failure{rows.error()};
      return ok_status();
    });
    if (!done.ok()) return Failure{done.error()};
    return rows;
  }

  // Commits when work returns ok and rolls back when it returns a Failure. If something throws,
  // the pqxx transaction is destroyed uncommitted on the way out, which also rolls it back.
  Status transaction(const std::function<Status(Transaction&)>& work) override {
    auto lease = pool_.take();
    if (!lease.ok()) return Failure{lease.error()};
    auto& conn = *lease.value();
    try {
      pqxx::work tx(conn);
      PgTransaction wrapped(tx);
      Status done = work(wrapped);
      if (!done.ok()) {
        tx.abort();
        return done;
      }
      tx.commit();
      return done;
    } catch (const pqxx::broken_connection& e) {
      lease.value().broken();
      return Failure{std::string("PostgreSQL connection lost: ") + e.what()};
    } catch (const std::exception& e) {
      // An ordinary SQL error leaves the connection usable, so it is given up only if it has
      // closed.
      if (!conn.is_open()) lease.value().broken();
      return Failure{std::string("PostgreSQL: ") + e.what()};
    }
  }

 private:
  Pool<pqxx::connection> pool_;
};

}  // namespace

Result<std::unique_ptr<Database>> open_postgres(const std::string& conninfo, std::size_t pool) {
  // Tried once here so that a wrong setting fails at start. This connection closes on return and
  // isn't given to the pool.
  auto first = open_conn(conninfo);
  if (!first.ok()) return Failure{first.error()};
  return std::unique_ptr<Database>(std::make_unique<PgDatabase>(conninfo, pool));
}

}  // namespace quaverly::service
