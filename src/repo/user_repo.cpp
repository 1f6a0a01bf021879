#include "src/repo/user_repo.h"

#include <algorithm>
#include <limits>

#include "lib/core/text.h"
#include "src/db/insert.h"
#include "src/db/migrate.h"
#include "src/repo/rows_internal.h"
#include "src/repo/user_repo_internal.h"

namespace halvora::repo {
namespace {

// SELECT lists every column of users in table order, as the schema declares them.
const std::string& user_columns() {
  static const std::string columns = db::column_list(db::schema_table("users"));
  return columns;
}

// Where each field sits in those rows, resolved once per process.
const detail::UserPositions& users_at() {
  static const detail::UserPositions at = detail::user_positions(db::schema_table("users"));
  return at;
}

// A user's preferences row, every column as the schema declares them, and where each field
// sits in it.
const std::string& properties_by_user() {
  static const std::string statement = "SELECT " +
                                       db::column_list(db::schema_table("user_properties")) +
                                       " FROM \"user_properties\" WHERE \"user_id\" = ?";
  return statement;
}
const detail::PropertiesPositions& properties_at() {
  static const detail::PropertiesPositions at =
      detail::properties_positions(db::schema_table("user_properties"));
  return at;
}

// The user of a single-record lookup on `condition`, with its preferences: both statements on
// one pooled connection.
core::Result<std::optional<models::User>> find_user(sql::Executor& db, std::string_view condition,
                                                    std::string_view value,
                                                    const std::source_location& loc) {
  std::optional<models::User> user;
  const detail::UserPositions& at = users_at();
  const detail::PropertiesPositions& props_at = properties_at();
  auto done = db.on_one_connection([&](sql::Executor& conn) -> core::Status {
    auto found = conn.for_first_row(
        std::string("SELECT ") + user_columns() + " FROM \"users\" WHERE " +
            std::string(condition) + " ORDER BY \"users\".\"id\" LIMIT 1",
        {value}, [&](const sql::RowView& r) { user.emplace(detail::user_from_row(r, at)); }, loc);
    if (!found) return core::fail(found.error());
    if (!user) return {};
    bool has_props = false;
    auto props = conn.for_each_row(
        properties_by_user(), {user->ID},
        [&](const sql::RowView& p) {
          if (has_props) return;  // the first row, as before
          has_props = true;
          user->Properties = detail::properties_from_row(p, props_at);
        },
        loc);
    if (!props) return core::fail(props.error());
    return {};
  });
  if (!done) return core::fail(done.error());
  return user;
}

// Both upserts: the first preference a user sets creates the row from `new_row` (the other
// preference at its default); later ones change only `column`.
core::Status upsert_preference(sql::Executor& db, std::string_view userID, std::string_view column,
                               const sql::Value& value, const sql::Params& new_row,
                               const std::source_location& loc) {
  return db.on_one_connection([&](sql::Executor& conn) -> core::Status {
    auto found = conn.for_first_row(
        "SELECT \"user_id\",\"lang\",\"dark\" FROM \"user_properties\" WHERE user_id = ? "
        "ORDER BY \"user_properties\".\"user_id\" LIMIT 1",
        {userID}, {}, loc);
    if (!found) return core::fail(found.error());
    if (!*found) {
      return detail::status(conn.exec(
          "INSERT INTO \"user_properties\" (\"user_id\",\"lang\",\"dark\") VALUES (?,?,?)", new_row,
          loc));
    }
    return detail::status(conn.exec(
        "UPDATE \"user_properties\" SET " + sql::quote_ident(column) + "=? WHERE user_id = ?",
        {value, userID}, loc));
  });
}

// The search text inside a LIKE pattern with the explicit escape character "!". PostgreSQL
// would otherwise read a backslash as its default escape and SQLite as an ordinary character;
// with one escape named on both, only "%" and "_" act as wildcards and both find the same rows.
std::string like_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '!') out.push_back('!');
    out.push_back(c);
  }
  return out;
}

}  // namespace

UserRepo NewUserRepo(db::Handle db) {
  return UserRepo(std::move(db));
}

std::string detail::sanitizeSort(std::string_view sort) {
  const std::string s = core::to_lower(core::trim_space(sort));
  if (s == "name" || s == "email") return s;
  return "id";
}

std::string detail::sanitizeDir(std::string_view dir) {
  return core::to_lower(core::trim_space(dir)) == "desc" ? "desc" : "asc";
}

core::Result<std::optional<models::User>> UserRepo::FindByID(std::string_view id) const {
  return find_user(*db_, "id = ?", id, std::source_location::current());
}

core::Result<std::optional<models::User>> UserRepo::FindByEmail(std::string_view email) const {
  return find_user(*db_, "email = ?", email, std::source_location::current());
}

core::Status UserRepo::Create(models::User& user) const {
  return db::insert_user(*db_, user);
}

core::Status UserRepo::SetEmailVerified(std::string_view userID, bool verified) const {
  return db::update_user_columns(*db_, userID, {{"email_verified", verified}});
}

core::Status UserRepo::UpdatePasswordHash(std::string_view userID,
                                          std::string_view passwordHash) const {
  return db::update_user_columns(
      *db_, userID, {{"password_hash", sql::Value::secret(std::string(passwordHash))}});
}

core::Status UserRepo::UpsertLanguagePreference(std::string_view userID,
                                                std::string_view lang) const {
  return upsert_preference(*db_, userID, "lang", lang, {userID, lang, false},
                           std::source_location::current());
}

core::Status UserRepo::UpsertDarkPreference(std::string_view userID, bool dark) const {
  return upsert_preference(*db_, userID, "dark", dark, {userID, "", dark},
                           std::source_location::current());
}

detail::ListStatements detail::list_statements(sql::Dialect dialect, const UserListParams& params) {
  ListStatements out;
  std::string where;
  bool steer = false;
  const std::string_view search = core::trim_space(params.Query);
  if (!search.empty()) {
    // NOT INDEXED is SQLite's own clause; PostgreSQL plans the search well by itself.
    steer = dialect == sql::Dialect::kSqlite;
    // "%" and "_" typed by the user stay wildcards; the text itself is always bound.
    const std::string like = "%" + like_text(core::to_lower(search)) + "%";
    where = " WHERE LOWER(name) LIKE ? ESCAPE '!' OR LOWER(email) LIKE ? ESCAPE '!'";
    out.bound = {like, like};
  }
  const std::string table = " FROM \"users\"";
  const std::string scanned = steer ? table + " NOT INDEXED" : table;
  const std::string order = " ORDER BY " + sanitizeSort(params.Sort) + " " +
                            sanitizeDir(params.Dir) + " LIMIT ? OFFSET ?";
  out.count = "SELECT count(*)" + scanned + where;
  out.page_scan = "SELECT " + user_columns() + scanned + where + order;
  out.page_index = "SELECT " + user_columns() + table + where + order;
  return out;
}

bool detail::page_walks_index(std::int64_t matches, std::int64_t offset, std::int64_t page_size) {
  if (offset > std::numeric_limits<std::int64_t>::max() - page_size) return false;
  return offset + page_size <= matches / 3;
}

core::Result<UserList> UserRepo::List(const UserListParams& params) const {
  const auto [page, pageSize] = clamp_page(params.Page, params.PageSize);
  // A page far beyond the last one holds no rows; saturate instead of overflowing.
  const std::int64_t offset = page - 1 > std::numeric_limits<std::int64_t>::max() / pageSize
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (page - 1) * pageSize;
  const detail::ListStatements statements = detail::list_statements(db_->dialect(), params);
  UserList out;
  const detail::UserPositions& at = users_at();
  // The count, then the page, on one pooled connection (each its own statement, as before).
  auto done = db_->on_one_connection([&](sql::Executor& conn) -> core::Status {
    auto count = conn.for_each_row(statements.count, statements.bound,
                                   [&](const sql::RowView& r) { out.Total = r.integer(0); });
    if (!count) return core::fail(count.error());
    sql::Params page_params = statements.bound;
    page_params.emplace_back(pageSize);
    page_params.emplace_back(offset);
    if (out.Total > offset) {
      out.Users.reserve(static_cast<std::size_t>(std::min(pageSize, out.Total - offset)));
    }
    const std::string& page_sql = detail::page_walks_index(out.Total, offset, pageSize)
                                      ? statements.page_index
                                      : statements.page_scan;
    auto rows = conn.for_each_row(page_sql, page_params, [&](const sql::RowView& r) {
      out.Users.push_back(detail::user_from_row(r, at));
    });
    if (!rows) return core::fail(rows.error());
    return {};
  });
  if (!done) return core::fail(done.error());
  return out;
}

}  // namespace halvora::repo
