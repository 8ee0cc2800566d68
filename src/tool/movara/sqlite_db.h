#pragma once
// One SQLite database opened read only, and the rows of a query with Go-like
// column conversions (integers to text, numeric text to integers, NULL is an
// error for every column).
// Thread safety: a Database is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool/movara/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace movara {

// The current row of a running query; valid only inside the row callback.
class Row {
 public:
  // The column named `name` as text / as a 64-bit integer. Fails (error text,
  // not logged) when the column is missing, NULL or not convertible.
  [[nodiscard]] Status Text(std::string_view name, std::string* out) const;
  [[nodiscard]] Status Int(std::string_view name, int64_t* out) const;

 private:
  friend class Database;
  Row(sqlite3_stmt* stmt, const std::map<std::string, int, std::less<>>* columns)
      : stmt_(stmt), columns_(columns) {}
  [[nodiscard]] Status column(std::string_view name, int* index) const;
  sqlite3_stmt* stmt_;
  const std::map<std::string, int, std::less<>>* columns_;
};

class Database {
 public:
  // Opens `path` read only; never creates the file. A failed open is kept and
  // returned by every query (so a missing database shows up where it is read).
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Runs `sql`, which reads `table`, with `params` bound as text to ?1, ?2,
  // ... and calls `onRow` for every row, stopping at the first callback
  // failure. Returns the first failure, naming what could not be read:
  // "reading table <table> of <path>: <SQLite's message or the callback's>"
  // (a database file that is not there: "... unable to open database file
  // (no such file)"). Logs nothing.
  [[nodiscard]] Status Query(std::string_view table, std::string_view sql, const std::vector<std::string>& params,
                             const std::function<Status(const Row&)>& onRow);

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::string openError_;
};

}  // namespace movara
