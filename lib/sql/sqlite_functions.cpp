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
std::optional<std::string_view> text_of(sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::nullopt;
  const void* bytes =
      type == SQLITE_TEXT || type == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  if (n == 0) return std::string_view{};
  if (bytes == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(n));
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
  for (std::size_t i = 0; i < in->size(); ++i) {
    const char c = (*in)[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  // SQLITE_TRANSIENT copies into the result's own buffer, which SQLite keeps from row to row.
  if (out == small) {
    sqlite3_result_text64(ctx, in->empty() ? "" : out, in->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_result_text64(ctx, out, in->size(), sqlite3_free, SQLITE_UTF8);
  }
}

// A compiled pattern kept as the pattern argument's auxiliary data, so that it is compiled
// once per statement when the pattern is a constant or a bound value. It carries its source
// and escape, and is used only for the very same ones.
struct CompiledLike {
  std::string source;
  char32_t escape;
  detail::LikePattern pattern;
};

void delete_compiled(void* p) {
  delete static_cast<CompiledLike*>(p);
}

void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* options = static_cast<const LikeOptions*>(sqlite3_user_data(ctx));
  if (options->blobs_never_match &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // The checks in SQLite's order: the pattern's size, then the escape, then NULL operands.
  if (sqlite3_value_bytes(argv[0]) >
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  char32_t escape = 0;
  if (argc == 3) {
    const auto* e = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
    if (e == nullptr) return;
    const std::string_view text(e);
    if (detail::sqlite_char_count(text) != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    std::size_t at = 0;
    escape = detail::read_sqlite_char(text, at);
  }
  const std::optional<std::string_view> pattern = text_of(argv[0]);
  const std::optional<std::string_view> text = text_of(argv[1]);
  if (!pattern || !text) return;
  const std::string_view source = detail::before_nul(*pattern);
  const auto* kept = static_cast<const CompiledLike*>(sqlite3_get_auxdata(ctx, 0));
  if (kept != nullptr && kept->escape == escape && kept->source == source) {
    sqlite3_result_int(ctx, kept->pattern.matches(*text) ? 1 : 0);
    return;
  }
  CompiledLike* fresh = nullptr;
  try {
    fresh = new CompiledLike{std::string(source), escape, detail::LikePattern(source, escape)};
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_int(ctx, fresh->pattern.matches(*text) ? 1 : 0);
  // SQLite owns it from here and may free it at once: it is not touched again.
  sqlite3_set_auxdata(ctx, 0, fresh, delete_compiled);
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
