/*
 * Reads the text cells both kinds of database return, and opens a database by the form of its
 * setting, migrating it before handing it out.
 */
#include "quaverly/service/store.hpp"

#include <cstdlib>

namespace quaverly::service {

// NULL reads as "" here and as 0 in the number readers; an index past the last column throws. The
// empty string is static so the reference stays good.
const std::string& Row::text(std::size_t i) const {
  static const std::string empty;
  const auto& cell = cells.at(i);
  return cell ? *cell : empty;
}

int64_t Row::integer(std::size_t i) const {
  const auto& cell = cells.at(i);
  return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

double Row::real(std::size_t i) const {
  const auto& cell = cells.at(i);
  return cell ? std::strtod(cell->c_str(), nullptr) : 0.0;
}

Result<std::unique_ptr<Database>> open_database(const std::string& url, std::size_t pool) {
  Result<std::unique_ptr<Database>> db = Failure{""};
  if (url.starts_with("sqlite:")) {
    db = open_sqlite(url.substr(7), pool);
  } else if (url.starts_with("postgresql://") || url.starts_with("postgres://") || url.find('=') != std::string::npos) {
    // An equals sign marks the "host=... dbname=..." form. The sqlite: test comes first, so a file
    // path may contain one too.
    db = open_postgres(url, pool);
  } else {
    return Failure{"The database setting must be sqlite:PATH or a PostgreSQL connection string."};
  }
  if (!db.ok()) return db;
  const Status migrated = migrate(*db.value());
  if (!migrated.ok()) return Failure{migrated.error()};
  return db;
}

}  // namespace quaverly::service
