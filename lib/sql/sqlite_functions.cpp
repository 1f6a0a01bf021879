#include <sqlite3.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sql/ascii_bytes_internal.h"
#include "lib/sql/like_pattern_internal.h"
#include "lib/sql/sqlite_functions_internal.h"

namespace halvora::sql {
namespace {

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
  sqlite3* db;  // the statement's connection, for its pattern length limit
  int size;     // the pattern's bytes
  char32_t escape;
  // Whether the escape argument is a constant too, learnt on the second call: then `escape`
  // holds for every row.
  enum class EscapeKind { kUnknown, kConstant, kVarying } escape_kind = EscapeKind::kUnknown;
  detail::LikePattern pattern;
};

void delete_compiled(void* p) {
  delete static_cast<CompiledLike*>(p);
}

// Set as the escape argument's auxiliary data: still there on the next call only when the
// escape is a constant.
const char kEscapeMark = 0;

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

// like(P, S) and like(P, S, E), with the checks in the built-in's order: a BLOB operand (when
// SQLite was built with LIKE_DOESNT_MATCH_BLOBS), the pattern's size, the escape, NULL operands.
template <bool BlobsNeverMatch>
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const int text_type = sqlite3_value_type(argv[1]);
  auto* kept = static_cast<CompiledLike*>(sqlite3_get_auxdata(ctx, 0));
  // A kept pattern is a constant that was neither NULL nor a BLOB.
  const int pattern_type = kept != nullptr ? SQLITE_TEXT : sqlite3_value_type(argv[0]);
  if (BlobsNeverMatch && (pattern_type == SQLITE_BLOB || text_type == SQLITE_BLOB)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const int pattern_size = kept != nullptr ? kept->size : sqlite3_value_bytes(argv[0]);
  sqlite3* db = kept != nullptr ? kept->db : sqlite3_context_db_handle(ctx);
  if (pattern_size > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  char32_t escape = 0;
  if (argc == 3) {
    using Kind = CompiledLike::EscapeKind;
    if (kept != nullptr && kept->escape_kind == Kind::kUnknown) {
      kept->escape_kind = sqlite3_get_auxdata(ctx, 2) != nullptr ? Kind::kConstant : Kind::kVarying;
    }
    if (kept != nullptr && kept->escape_kind == Kind::kConstant) {
      escape = kept->escape;
    } else if (!read_escape(ctx, argv[2], escape)) {
      return;
    }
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
    fresh = new CompiledLike{db, pattern_size, escape, CompiledLike::EscapeKind::kUnknown,
                             detail::LikePattern(*pattern, escape)};
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_int(ctx, fresh->pattern.matches(*text) ? 1 : 0);
  // SQLite owns it from here and may free it at once: it is not touched again.
  sqlite3_set_auxdata(ctx, 0, fresh, delete_compiled);
  if (argc == 3) sqlite3_set_auxdata(ctx, 2, const_cast<char*>(&kEscapeMark), nullptr);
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
  static const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  auto* const like = blobs_never_match ? like_function<true> : like_function<false>;
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "lower", 1, kFlags, nullptr, lower_function, nullptr,
                                      nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc =
        sqlite3_create_function_v2(db, "like", 2, kFlags, nullptr, like, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc =
        sqlite3_create_function_v2(db, "like", 3, kFlags, nullptr, like, nullptr, nullptr, nullptr);
  }
  return rc;
}

}  // namespace halvora::sql
