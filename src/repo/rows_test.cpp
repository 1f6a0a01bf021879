// Rows are read by the schema declaration's column names, not by where a column happens to
// sit: a column added to the declaration, anywhere, leaves every field reading its own column.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace halvora::repo
