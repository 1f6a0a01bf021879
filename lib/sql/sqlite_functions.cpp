#include <sqlite3.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sql/like_pattern_internal.h"
#include "lib/sql/sqlite_functions_internal.h"

namespace halvora::sql {
namespace {

// The compile options of the SQLite in use that change what like() answers.
struct LikeOptions {
  bool blobs_never_match = false;  // LIKE_DOESNT_MATCH_BLOBS: a BLOB operand gives 0
};

// A value's text as SQLite's text functions see it: TEXT and BLOB as their bytes, read in
// place (sqlite3_value_text would copy a column value to end it with a NUL), numbers in
// SQLite's own text form. None for NULL or when memory runs out.
std::optional<std::string_view> text_of(sqlite3_value* v, int type) {
  if (type == SQLITE_NULL) return std::nullopt;
  const void* bytes =
      type == SQLITE_TEXT || type == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  if (n == 0) return std::string_view{};
  if (bytes == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(n));
}
std::optional<std::string_view> text_of(sqlite3_value* v) {
  return text_of(v, sqlite3_value_type(v));
}

void lower_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const std::optional<std::string_view> in = text_of(argv[0]);
  if (!in) return;  // NULL stays NULL
  constexpr std::size_t kInPlace = 256;
  char small[kInPlace];
  char* out = small;
  if (in->size() > kInPlace) {
    out = static_cast<char*>(sqlite3_malloc64(in->size()));
    if (out == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  detail::lower_ascii(*in, out);
  // SQLITE_TRANSIENT copies into the result's own buffer, which SQLite keeps from row to row.
  if (out == small) {
    sqlite3_result_text64(ctx, in->empty() ? "" : out, in->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_result_text64(ctx, out, in->size(), sqlite3_free, SQLITE_UTF8);
  }
}

// A compiled pattern kept as the pattern argument's auxiliary data. SQLite keeps it only while
// that argument cannot change (a literal or a bound value, until the statement is reset), so it
// is compiled once per statement; the escape may still change from row to row.
struct CompiledLike {
  int size;  // the pattern's bytes, for the length limit
  char32_t escape;
  detail::LikePattern pattern;
};

void delete_compiled(void* p) {
  delete static_cast<CompiledLike*>(p);
}

// The ESCAPE argument as one character; false (after setting the result) when like() must
// answer at once: NULL for a NULL escape, an error when it is not exactly one character.
bool read_escape(sqlite3_context* ctx, sqlite3_value* v, char32_t& escape) {
  if (sqlite3_value_type(v) == SQLITE_TEXT && sqlite3_value_bytes(v) == 1) {
    const auto c = *static_cast<const unsigned char*>(sqlite3_value_blob(v));
    if (c != 0 && c < 0x80) {  // the usual case: one ASCII character
      escape = c;
      return true;
    }
  }
  const auto* e = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (e == nullptr) return false;
  const std::string_view text(e);
  if (detail::sqlite_char_count(text) != 1) {
    sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    return false;
  }
  std::size_t at = 0;
  escape = detail::read_sqlite_char(text, at);
  return true;
}

// Marks a constant ESCAPE argument as already checked: SQLite keeps an argument's auxiliary
// data only while the argument cannot change.
const char kEscapeChecked = 0;

void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* options = static_cast<const LikeOptions*>(sqlite3_user_data(ctx));
  const int text_type = sqlite3_value_type(argv[1]);
  const auto* kept = static_cast<const CompiledLike*>(sqlite3_get_auxdata(ctx, 0));
  // A kept pattern is a constant that was neither NULL nor a BLOB.
  const int pattern_type = kept != nullptr ? SQLITE_TEXT : sqlite3_value_type(argv[0]);
  if (options->blobs_never_match && (pattern_type == SQLITE_BLOB || text_type == SQLITE_BLOB)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // The checks in SQLite's order: the pattern's size, then the escape, then NULL operands.
  const int pattern_size = kept != nullptr ? kept->size : sqlite3_value_bytes(argv[0]);
  if (pattern_size >
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  char32_t escape = 0;
  const bool same_escape = argc == 3 && kept != nullptr && sqlite3_get_auxdata(ctx, 2) != nullptr;
  if (same_escape) {
    escape = kept->escape;
  } else if (argc == 3) {
    if (!read_escape(ctx, argv[2], escape)) return;
  }
  if (pattern_type == SQLITE_NULL) return;
  const std::optional<std::string_view> text = text_of(argv[1], text_type);
  if (!text) return;
  if (kept != nullptr && kept->escape == escape) {
    sqlite3_result_int(ctx, kept->pattern.matches(*text) ? 1 : 0);
    return;
  }
  const std::optional<std::string_view> pattern = text_of(argv[0]);
  if (!pattern) return;
  CompiledLike* fresh = nullptr;
  try {
    fresh = new CompiledLike{pattern_size, escape, detail::LikePattern(*pattern, escape)};
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_int(ctx, fresh->pattern.matches(*text) ? 1 : 0);
  // SQLite owns it from here and may free it at once: it is not touched again.
  sqlite3_set_auxdata(ctx, 0, fresh, delete_compiled);
  if (argc == 3) sqlite3_set_auxdata(ctx, 2, const_cast<char*>(&kEscapeChecked), nullptr);
}

bool text_is_utf8(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  bool utf8 = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* enc = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    utf8 = enc != nullptr && std::strcmp(enc, "UTF-8") == 0;
  }
  sqlite3_finalize(stmt);
  return utf8;
}

}  // namespace

int register_text_functions(sqlite3* db) {
  // The functions read TEXT arguments as raw bytes, which are UTF-8 only in a UTF-8 database.
  if (!text_is_utf8(db)) return SQLITE_OK;
  static const LikeOptions options{sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0};
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  void* like_options = const_cast<LikeOptions*>(&options);
  int rc = sqlite3_create_function_v2(db, "lower", 1, kFlags, nullptr, lower_function, nullptr,
                                      nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "like", 2, kFlags, like_options, like_function, nullptr,
                                    nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "like", 3, kFlags, like_options, like_function, nullptr,
                                    nullptr, nullptr);
  }
  return rc;
}

}  // namespace halvora::sql
