/*
 * Reads SQLite databases without writing to them. A Database opens its file once in the
 * constructor and keeps any open error, which each Query then returns. Query prepares the SQL,
 * binds the parameters as text and builds one map from column name to index. It then steps through
 * the rows and passes each one to the callback as a Row that points at the running statement and
 * that map. Row::Text and Row::Int convert the current value according to its storage type.
 */
#include "tool/movara/sqlite_db.h"

#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace movara {
namespace {

// Shortest digits that read back to the same double, for example 2.5 gives "2.5"; 64 bytes hold
// any result.
std::string formatFloat(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A leading '+' is removed because from_chars refuses it; "+42" gives 42, while "4.0", "+", "" and
// out-of-range values fail because the whole text must be consumed.
bool parseInt(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto res = std::from_chars(text.data(), text.data() + text.size(), *out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size() && !text.empty();
}

// Finalizes the prepared statement on every return path of Query, including early failures.
class Statement {
 public:
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

Status Row::column(std::string_view name, int* index) const {
  auto it = columns_->find(name);
  if (it == columns_->end()) return Status::Error(fmt::format("sql: missing column \"{}\"", name));
  *index = it->second;
  return {};
}

Status Row::Text(std::string_view name, std::string* out) const {
  int i = 0;
  Status s = column(name, &i);
  if (!s.ok()) return s;
  // Numeric storage is rendered as text, so a number stored in a column still reads as a string.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return Status::Error(fmt::format(
          "sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", i, name));
    case SQLITE_INTEGER:
      *out = std::to_string(sqlite3_column_int64(stmt_, i));
      return {};
    case SQLITE_FLOAT:
      *out = formatFloat(sqlite3_column_double(stmt_, i));
      return {};
    default: {  // TEXT and BLOB: the stored bytes
      const void* data = sqlite3_column_blob(stmt_, i);
      int size = sqlite3_column_bytes(stmt_, i);
      // A zero-length value can come back as a null pointer, so "" stands in for it.
      out->assign(data ? static_cast<const char*>(data) : "", static_cast<size_t>(size));
      return {};
    }
  }
}

Status Row::Int(std::string_view name, int64_t* out) const {
  int i = 0;
  Status s = column(name, &i);
  if (!s.ok()) return s;
  std::string text;
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return Status::Error(fmt::format(
          "sql: Scan error on column index {}, name \"{}\": converting NULL to int64 is unsupported", i, name));
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(stmt_, i);
      return {};
    // A float is accepted only when its text is an integer: 3.0 formats as "3" and parses, but 3.5
    // fails with invalid syntax.
    case SQLITE_FLOAT:
      text = formatFloat(sqlite3_column_double(stmt_, i));
      break;
    default:
      text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                  static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
      break;
  }
  if (!parseInt(text, out)) {
    return Status::Error(fmt::format(
        "sql: Scan error on column index {}, name \"{}\": converting \"{}\" to int64: invalid syntax", i, name,
        text));
  }
  return {};
}

Database::Database(std::string path) : path_(std::move(path)) {
  // With the read-only flag a missing file fails instead of being created.
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // A handle may exist even after a failed open, and its message is more specific than the
    // generic code text.
    openError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) openError_ += " (no such file)";
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

Database::~Database() { sqlite3_close(db_); }

Status Database::Query(std::string_view table, std::string_view sql, const std::vector<std::string>& params,
                       const std::function<Status(const Row&)>& onRow) {
  auto failed = [&](const std::string& text) {
    return Status::Error(fmt::format("reading table {} of {}: {}", table, path_, text));
  };
  if (db_ == nullptr) return failed(openError_);
  Statement stmt;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr) != SQLITE_OK) {
    return failed(sqlite3_errmsg(db_));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      return failed(sqlite3_errmsg(db_));
    }
  }
  // The map is built once per query; each Row borrows it and the statement, so a Row must not
  // outlive its callback.
  std::map<std::string, int, std::less<>> columns;
  int count = sqlite3_column_count(stmt.get());
  for (int i = 0; i < count; ++i) columns.emplace(sqlite3_column_name(stmt.get(), i), i);
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return failed(sqlite3_errmsg(db_));
    Status s = onRow(Row(stmt.get(), &columns));
    // Only kFailed callback errors get the table and path prefix; other codes such as kNotFound
    // pass through unchanged so callers can test them.
    if (!s.ok()) return s.code() == StatusCode::kFailed ? failed(s.text()) : s;
  }
}

}  // namespace movara
