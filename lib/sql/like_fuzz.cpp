// like() and lower() of the SQLite driver against SQLite's built-ins on any bytes: both must
// give the same value or the same error. Input: one byte with the pattern's length, one byte
// of flags (low two bits: the escape's length, 3 meaning no escape; 0x80: the text as a BLOB),
// the escape, the pattern, then the text.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/sqlite_functions_internal.h"

namespace {

sqlite3* open_connection(bool ours) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) __builtin_trap();
  if (ours && halvora::sql::register_text_functions(db) != SQLITE_OK) __builtin_trap();
  return db;
}

struct Input {
  std::string_view pattern, text, escape;
  bool has_escape = false;
  bool text_blob = false;
};

// The statement's only row as text: its value's type and bytes, or the error message.
std::string answer(sqlite3* db, const char* sql, const Input& in) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) __builtin_trap();
  sqlite3_bind_text64(stmt, 1, in.pattern.data(), in.pattern.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (in.text_blob) {
    sqlite3_bind_blob64(stmt, 2, in.text.data(), in.text.size(), SQLITE_STATIC);
  } else {
    sqlite3_bind_text64(stmt, 2, in.text.data(), in.text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  sqlite3_bind_text64(stmt, 3, in.escape.data(), in.escape.size(), SQLITE_STATIC, SQLITE_UTF8);
  std::string out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      out += std::to_string(sqlite3_column_type(stmt, c)) + ":";
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      out.append(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      out += "|";
    }
  } else {
    out = std::string("error ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sqlite3* const builtin = open_connection(false);
  static sqlite3* const ours = open_connection(true);
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Input in;
  std::size_t at = 2;
  const std::size_t escape_size = data[1] & 3;
  in.has_escape = escape_size != 3;
  in.text_blob = (data[1] & 0x80) != 0;
  if (in.has_escape) {
    in.escape = bytes.substr(at, escape_size);
    at += in.escape.size();
  }
  in.pattern = bytes.substr(std::min(at, size), data[0]);
  at += in.pattern.size();
  in.text = bytes.substr(std::min(at, size));
  const char* sql = in.has_escape ? "SELECT like(?1, ?2, ?3), lower(?2), lower(?1)"
                                  : "SELECT like(?1, ?2), lower(?2), lower(?1)";
  if (answer(builtin, sql, in) != answer(ours, sql, in)) __builtin_trap();
  return 0;
}
