// Rows are read and written by the schema declaration's column names, not by where a column
// happens to sit: a column added to the declaration, anywhere, leaves every field reading and
// writing its own column.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/sql/testing/backend_fixture.h"
#include "src/db/insert.h"
#include "src/db/migrate.h"
#include "src/repo/rows_internal.h"

namespace halvora::repo {
namespace {

using sql::Cell;
using sql::CellView;

const core::Instant kCreated = core::Instant{} + std::chrono::seconds(1'700'000'000);
const core::Instant kUpdated = kCreated + std::chrono::seconds(60);
const core::Instant kExpires = kCreated + std::chrono::seconds(3600);

CellView text(std::string_view s) {
  CellView c;
  c.kind = Cell::Kind::kText;
  c.s = s;
  return c;
}
CellView instant(core::Instant t) {
  CellView c;
  c.kind = Cell::Kind::kTime;
  c.t = t;
  return c;
}
CellView boolean(bool b) {
  CellView c;
  c.kind = Cell::Kind::kBoolean;
  c.b = b;
  return c;
}

// `declared` with an extra text column at `at` (or, for `reverse`, every column in the
// opposite order), as a later declaration might list them.
struct Layout {
  const char* name;
  std::ptrdiff_t at;  // where the extra column goes; -1 for none
  bool reverse;
};
constexpr Layout kLayouts[] = {
    {"as declared", -1, false},
    {"a column added in the middle", 2, false},
    {"a column added first", 0, false},
    {"columns in the opposite order", -1, true},
};

sql::Table relaid(const sql::Table& declared, const Layout& layout) {
  sql::Table t = declared;
  if (layout.at >= 0) {
    t.columns.insert(t.columns.begin() + layout.at, sql::Column{"nickname", sql::ColumnKind::kText,
                                                                0, false, false, std::nullopt});
  }
  if (layout.reverse) std::reverse(t.columns.begin(), t.columns.end());
  return t;
}

// The row a statement selecting column_list(t) reads: each column's cell by name.
std::vector<CellView> row_of(const sql::Table& t, const std::map<std::string, CellView>& cells) {
  std::vector<CellView> row;
  for (const auto& c : t.columns) {
    auto it = cells.find(c.name);
    row.push_back(it != cells.end() ? it->second : text("not a field of the record"));
  }
  return row;
}

TEST(RowsTest, UserFieldsReadTheirOwnColumnsWhereverTheDeclarationPutsThem) {
  const std::map<std::string, CellView> cells = {{"id", text("u-1")},
                                                 {"name", text("Ada")},
                                                 {"email", text("ada@example.com")},
                                                 {"password_hash", text("$2a$10$h")},
                                                 {"email_verified", boolean(true)},
                                                 {"role", text("admin")},
                                                 {"created_at", instant(kCreated)},
                                                 {"updated_at", instant(kUpdated)}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const sql::Table t = relaid(db::schema_table("users"), layout);
    const std::vector<CellView> row = row_of(t, cells);
    const models::User u = detail::user_from_row(sql::RowView(row), detail::user_positions(t));
    EXPECT_EQ(u.ID, "u-1");
    EXPECT_EQ(u.Name, "Ada");
    EXPECT_EQ(u.Email, "ada@example.com");
    EXPECT_EQ(u.PasswordHash, "$2a$10$h");
    EXPECT_TRUE(u.EmailVerified);
    EXPECT_EQ(u.Role, "admin");
    EXPECT_EQ(u.CreatedAt, kCreated);
    EXPECT_EQ(u.UpdatedAt, kUpdated);
  }
}

TEST(RowsTest, TokenFieldsReadTheirOwnColumnsWhereverTheDeclarationPutsThem) {
  const std::map<std::string, CellView> cells = {{"id", text("t-1")},
                                                 {"user_id", text("u-1")},
                                                 {"token_hash", text("ab12")},
                                                 {"expires_at", instant(kExpires)},
                                                 {"created_at", instant(kCreated)},
                                                 {"updated_at", instant(kUpdated)}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const sql::Table t = relaid(db::schema_table(models::PasswordResetToken::kTable), layout);
    const std::vector<CellView> row = row_of(t, cells);
    models::PasswordResetToken token;
    detail::token_from_row(sql::RowView(row), detail::token_positions(t), token);
    EXPECT_EQ(token.ID, "t-1");
    EXPECT_EQ(token.UserID, "u-1");
    EXPECT_EQ(token.TokenHash, "ab12");
    EXPECT_EQ(token.ExpiresAt, kExpires);
    EXPECT_EQ(token.CreatedAt, kCreated);
    EXPECT_EQ(token.UpdatedAt, kUpdated);
  }
}

TEST(RowsTest, PreferenceFieldsReadTheirOwnColumnsWhereverTheDeclarationPutsThem) {
  const std::map<std::string, CellView> cells = {
      {"user_id", text("u-1")}, {"lang", text("de")}, {"dark", boolean(true)}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const sql::Table t = relaid(db::schema_table("user_properties"), layout);
    const std::vector<CellView> row = row_of(t, cells);
    const models::UserProperties p =
        detail::properties_from_row(sql::RowView(row), detail::properties_positions(t));
    EXPECT_EQ(p.UserId, "u-1");
    EXPECT_EQ(p.Lang, "de");
    EXPECT_TRUE(p.Dark);
  }
}

// Inserts, on a real database: each layout becomes a table of its own, a row goes in through
// insert_row, and every column is read back by its name. A column the row does not name (the
// added one) keeps its default.
class RowsWriteTest : public sql::testing::BackendTest {
 protected:
  // `declared` relaid as `layout`, under a name of its own and without indexes or keys, which
  // would clash between the layouts' tables.
  sql::Table create(const sql::Table& declared, const Layout& layout, std::size_t n) {
    sql::Table t = relaid(declared, layout);
    t.name += "_layout" + std::to_string(n);
    t.indexes.clear();
    t.foreign_keys.clear();
    auto st = sql::migrate_table(*db_, t);
    EXPECT_TRUE(st) << st.error().text();
    return t;
  }

  // The one row of `t`, the named columns in the order given.
  std::optional<sql::Row> read_back(const sql::Table& t, const std::string& columns) {
    auto r = db_->first("SELECT " + columns + " FROM " + sql::quote_ident(t.name));
    EXPECT_TRUE(r) << r.error().text();
    if (!r || !r->has_value()) return std::nullopt;
    return **r;
  }
};

TEST_P(RowsWriteTest, UserAndTokenValuesGoToTheirOwnColumnsWhereverTheDeclarationPutsThem) {
  models::User u;
  u.ID = "u-1";
  u.Name = "Ada";
  u.Email = "ada@example.com";
  u.PasswordHash = "$2a$10$h";
  u.EmailVerified = true;
  u.Role = "admin";
  u.CreatedAt = kCreated;
  u.UpdatedAt = kUpdated;
  models::PasswordResetToken token;
  token.ID = "t-1";
  token.UserID = "u-1";
  token.TokenHash = "ab12";
  token.ExpiresAt = kExpires;
  token.CreatedAt = kCreated;
  token.UpdatedAt = kUpdated;

  for (std::size_t n = 0; n < std::size(kLayouts); ++n) {
    const Layout& layout = kLayouts[n];
    SCOPED_TRACE(layout.name);
    const sql::Table users = create(db::schema_table("users"), layout, n);
    const db::InsertStatement user_row = db::insert_row(users, db::user_values(u));
    auto inserted = db_->exec(user_row.sql, user_row.params);
    ASSERT_TRUE(inserted) << inserted.error().text();
    auto got = read_back(users,
                         "id, name, email, password_hash, email_verified, role, created_at, "
                         "updated_at" +
                             std::string(layout.at >= 0 ? ", nickname" : ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(0), "u-1");
    EXPECT_EQ(got->text(1), "Ada");
    EXPECT_EQ(got->text(2), "ada@example.com");
    EXPECT_EQ(got->text(3), "$2a$10$h");
    EXPECT_TRUE(got->boolean(4));
    EXPECT_EQ(got->text(5), "admin");
    EXPECT_EQ(got->instant(6), kCreated);
    EXPECT_EQ(got->instant(7), kUpdated);
    if (layout.at >= 0) {
      EXPECT_TRUE(got->is_null(8));
    }

    const sql::Table tokens =
        create(db::schema_table(models::PasswordResetToken::kTable), layout, n);
    const db::InsertStatement token_row = db::insert_row(tokens, db::token_values(token));
    inserted = db_->exec(token_row.sql, token_row.params);
    ASSERT_TRUE(inserted) << inserted.error().text();
    got = read_back(tokens, "id, user_id, token_hash, expires_at, created_at, updated_at");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(0), "t-1");
    EXPECT_EQ(got->text(1), "u-1");
    EXPECT_EQ(got->text(2), "ab12");
    EXPECT_EQ(got->instant(3), kExpires);
    EXPECT_EQ(got->instant(4), kCreated);
    EXPECT_EQ(got->instant(5), kUpdated);
  }
}

// The statement of today's declaration names every column, in the declaration's order.
TEST(RowsTest, AnInsertOfEveryColumnListsThemAsDeclared) {
  models::User u;
  const db::InsertStatement stmt = db::insert_row(db::schema_table("users"), db::user_values(u));
  EXPECT_EQ(stmt.sql, "INSERT INTO \"users\" (" + db::column_list(db::schema_table("users")) +
                          ") VALUES (?,?,?,?,?,?,?,?)");
}

INSTANTIATE_TEST_SUITE_P(Backends, RowsWriteTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::repo
