/*
 * Checks the splitting and rewriting of CREATE TABLE text through tables of cases, without opening
 * a database. The expected strings are compared byte for byte, so blanks and comments count as
 * part of the result. Splitting is tested first on whole statements, then the helpers that
 * classify one item, then the rewriting of a single column.
 */
#include "lib/sql/sqlite_ddl.h"

#include <gtest/gtest.h>

namespace halvora::sql::ddl {
namespace {

// The cases place commas, parentheses and quotes where they must not separate items: in nested
// groups, string literals, quoted names and comments. The apostrophe in "it's" would open a
// literal if the comment around it were not skipped.
TEST(SplitTableSql, ItemsStayAsWrittenWhateverTheyHold) {
  struct Case {
    const char* label;
    std::string sql;
    std::vector<std::string> items;
    std::string tail;
  } cases[] = {
      {"plain", "CREATE TABLE t (a text, b text)", {"a text", " b text"}, ")"},
      {"nested_and_quoted",
       "CREATE TABLE \"t(x\" (a varchar(10,2) CHECK (a IN ('x,y', ')')), \"b,c\" text) STRICT",
       {"a varchar(10,2) CHECK (a IN ('x,y', ')'))", " \"b,c\" text"},
       ") STRICT"},
      {"comments",
       "CREATE TABLE t (a text -- it's a, b\n, /* (,) */ b text)",
       {"a text -- it's a, b\n", " /* (,) */ b text"},
       ")"},
      {"brackets_and_backticks",
       "CREATE TABLE t ([a,b] text, `c``,` text)",
       {"[a,b] text", " `c``,` text"},
       ")"},
  };
  for (const auto& c : cases) {
    auto got = split_table_sql(c.sql);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(got->items, c.items) << c.label;
    EXPECT_EQ(got->tail, c.tail) << c.label;
    // The commas between items are not stored, so they are put back here; everything else must
    // come from head, items and tail.
    EXPECT_EQ(
        got->head +
            [&] {
              std::string joined;
              for (std::size_t i = 0; i < got->items.size(); ++i) {
                joined += (i > 0 ? "," : "") + got->items[i];
              }
              return joined;
            }() +
            got->tail,
        c.sql)
        << c.label << ": the pieces give back the statement";
  }
  // Without the closing parenthesis there is no complete item list, so the result is empty.
  EXPECT_FALSE(split_table_sql("CREATE TABLE t (a text"));
}

// For a table constraint, item_name returns its leading keyword as written, such as "CONSTRAINT"
// or "unique". The constraint flag tells it apart from a column, and the quoted "primary" case
// shows that a quoted keyword is still a column name.
TEST(ItemName, SplitsOnlyWhereSqliteDoes) {
  struct Case {
    std::string item, name;
    bool constraint;
  } cases[] = {
      {"id text PRIMARY KEY", "id", false},
      {"  \"Na\"\"me\" text", "Na\"me", false},
      {"[weird name] text", "weird name", false},
      {"`x` text", "x", false},
      // UTF-8 names stay whole: "à" is C3 A0, NEL is C2 85, both inside the name.
      {"citt\xc3\xa0 text", "citt\xc3\xa0", false},
      {"a\xc2\x85z text", "a\xc2\x85z", false},
      {"a\xc2\xa0z text", "a\xc2\xa0z", false},
      {"name(10) text", "name", false},
      {"/* c */ note text", "note", false},
      {"CONSTRAINT fk FOREIGN KEY (a) REFERENCES b(c)", "CONSTRAINT", true},
      {"PRIMARY KEY (id)", "PRIMARY", true},
      {"unique (a)", "unique", true},
      {"\"primary\" text", "primary", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_name(c.item), c.name) << c.item;
    EXPECT_EQ(is_constraint_item(c.item), c.constraint) << c.item;
  }
  EXPECT_EQ(constraint_name("CONSTRAINT \"fk_users\" FOREIGN KEY (a) REFERENCES b(c)"), "fk_users");
  // A column definition has no constraint name to report, even though its first token is a name.
  EXPECT_EQ(constraint_name("id text"), "");
}

// New NOT NULL and DEFAULT clauses are expected at the end, whatever position the old ones had.
// The case with everything kept also checks that NULL and DEFAULT inside the REFERENCES actions,
// and NOT NULL inside CHECK, survive while the column's own nullability changes.
TEST(RewriteColumn, ReplacesOnlyWhatChanges) {
  const ColumnChange type_only{"text", std::nullopt, std::nullopt};
  const ColumnChange all{"text", true, "\"user\""};
  // A false value asks for NOT NULL to be removed, while nullopt in the other constants leaves
  // nullability as it was.
  const ColumnChange nullable{std::nullopt, false, std::nullopt};
  // Changing only the default shows where the old one ends: a signed number, a group, NULL or a
  // blob literal must vanish whole, and the constraint after it must stay.
  const ColumnChange dflt{std::nullopt, std::nullopt, "false"};
  struct Case {
    const char* label;
    std::string item;
    ColumnChange change;
    std::string want;
  } cases[] = {
      {"primary_key", "id varchar(36) PRIMARY KEY", type_only, "id text PRIMARY KEY"},
      {"primary_key_details", "id varchar(36) PRIMARY KEY DESC ON CONFLICT REPLACE", type_only,
       "id text PRIMARY KEY DESC ON CONFLICT REPLACE"},
      {"everything_kept",
       "role varchar(32) CONSTRAINT r_u UNIQUE COLLATE NOCASE CHECK (role <> '' AND role NOT "
       "NULL) REFERENCES roles(name) ON DELETE SET NULL ON UPDATE SET DEFAULT NOT DEFERRABLE",
       all,
       "role text CONSTRAINT r_u UNIQUE COLLATE NOCASE CHECK (role <> '' AND role NOT NULL) "
       "REFERENCES roles(name) ON DELETE SET NULL ON UPDATE SET DEFAULT NOT DEFERRABLE NOT NULL "
       "DEFAULT \"user\""},
      {"old_null_and_default_replaced",
       "role text NULL DEFAULT 'member' CONSTRAINT nn NOT NULL ON CONFLICT FAIL", all,
       "role text NOT NULL DEFAULT \"user\""},
      {"default_forms", "a numeric DEFAULT -1.5e-3 UNIQUE", dflt, "a numeric UNIQUE DEFAULT false"},
      {"default_group", "a numeric DEFAULT (1 + 2) NOT NULL", dflt,
       "a numeric NOT NULL DEFAULT false"},
      {"default_null_value", "a numeric DEFAULT NULL PRIMARY KEY", dflt,
       "a numeric PRIMARY KEY DEFAULT false"},
      {"default_blob", "a blob DEFAULT x'00' NOT NULL", dflt, "a blob NOT NULL DEFAULT false"},
      {"drop_not_null", "a text NOT NULL COLLATE RTRIM", nullable, "a text COLLATE RTRIM"},
      {"no_type", "a PRIMARY KEY", type_only, "a text PRIMARY KEY"},
      {"quoted_name_kept", "  \"Email\" varchar(320) UNIQUE", type_only, "  \"Email\" text UNIQUE"},
      {"utf8_name", "citt\xc3\xa0 varchar(9) UNIQUE", type_only, "citt\xc3\xa0 text UNIQUE"},
      {"type_kept", "a varchar(9) UNIQUE", nullable, "a varchar(9) UNIQUE"},
      {"generated", "a int GENERATED ALWAYS AS (b * 2) STORED NOT NULL", nullable,
       "a int GENERATED ALWAYS AS (b * 2) STORED"},
      {"trailing_comment_dropped", "a varchar(9) UNIQUE -- old\n", type_only, "a text UNIQUE"},
  };
  for (const auto& c : cases) {
    // Leading blanks before the name are part of the expected text, as the quoted-name case shows.
    EXPECT_EQ(rewrite_column(c.item, c.change), c.want) << c.label;
  }
}

}  // namespace
}  // namespace halvora::sql::ddl
