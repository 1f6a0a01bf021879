// Migration against both backends: the full schema from nothing, idempotence, and bringing
// older tables up to date without losing rows or columns.
#include "src/db/migrate.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/sql/testing/backend_fixture.h"
#include "lib/sql/testing/capture_log.h"

namespace halvora::db {
namespace {

using sql::testing::Backend;

// One column as the database catalogue reports it. Comparing whole lists of these checks names,
// types, nullability, defaults and column order in one step.
struct ColumnInfo {
  std::string name, type;
  bool not_null;
  std::string default_value;  // as the catalogue writes it, "" for none
  bool operator==(const ColumnInfo&) const = default;
};

// Lets a failed comparison print a readable column, such as "email varchar(320) NOT NULL
// DEFAULT[]", instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT["
            << c.default_value << "]";
}

// Every test in this fixture runs once for each backend, and pg() selects the spelling or the
// expectation where the two differ.
class MigrateTest : public sql::testing::BackendTest {
 protected:
  // The connection logs into log_, so tests can check which statements a migration ran as well as
  // its outcome.
  void SetUp() override { open(log_.logger()); }
  bool pg() const { return GetParam() == Backend::kPostgres; }

  // A fatal assertion leaves only this helper, not the calling test; the statement text in the
  // message shows which step failed.
  void exec(const std::string& sql) {
    auto r = db_->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  std::vector<ColumnInfo> columns(const std::string& table) {
    std::vector<ColumnInfo> out;
    // Both queries return name, type, NOT NULL flag and default in that order, so one loop reads
    // either. PostgreSQL keeps a varchar's length in a separate field, and the CASE joins them
    // into "varchar(120)"; SQLite's type text is only lowered in case.
    auto rows = pg() ? db_->query(
                           "SELECT column_name::text, CASE WHEN data_type = 'character varying' "
                           "THEN 'varchar(' || character_maximum_length || ')' ELSE "
                           "data_type::text END, is_nullable = 'NO', coalesce(column_default, '') "
                           "FROM information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = ? ORDER BY ordinal_position",
                           {table})
                     : db_->query(
                           "SELECT name, lower(type), \"notnull\", coalesce(dflt_value, '') FROM "
                           "pragma_table_info(?) ORDER BY cid",
                           {table});
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      out.push_back({r.text(0), r.text(1), r.boolean(2), r.text(3)});
    }
    return out;
  }

  // index name -> unique
  std::map<std::string, bool> indexes(const std::string& table) {
    std::map<std::string, bool> out;
    // The pg_indexes view has no uniqueness flag, so it is read from the start of the index
    // definition. Indexes behind primary keys are listed too, which is why tests look up names
    // rather than compare the whole map.
    auto rows = pg() ? db_->query(
                           "SELECT indexname::text, indexdef LIKE 'CREATE UNIQUE%' FROM "
                           "pg_indexes WHERE schemaname = current_schema() AND tablename = ?",
                           {table})
                     : db_->query("SELECT name, \"unique\" FROM pragma_index_list(?)", {table});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) out[r.text(0)] = r.boolean(1);
    return out;
  }

  bool has_foreign_key() {
    if (pg()) {
      auto r = db_->first(
          "SELECT count(*) FROM information_schema.referential_constraints rc JOIN "
          "information_schema.table_constraints tc USING (constraint_schema, constraint_name) "
          "WHERE tc.table_name = 'user_properties' AND constraint_name = 'fk_users_properties' "
          "AND rc.delete_rule = 'CASCADE' AND rc.update_rule = 'CASCADE' AND "
          "tc.table_schema = current_schema()");
      // Three things must hold in turn: the query succeeded, it returned a row, and exactly one
      // constraint matched.
      return r && *r && (*r)->integer(0) == 1;
    }
    auto r = db_->first(
        "SELECT count(*) FROM pragma_foreign_key_list('user_properties') WHERE \"table\" = "
        "'users' AND \"from\" = 'user_id' AND \"to\" = 'id' AND on_delete = 'CASCADE' AND "
        "on_update = 'CASCADE'");
    // SQLite's foreign key listing leaves out the constraint name, so the name is looked for in
    // the stored CREATE TABLE text.
    auto sql = db_->first("SELECT sql FROM sqlite_master WHERE name = 'user_properties'");
    return r && *r && (*r)->integer(0) == 1 && sql && *sql &&
           (*sql)->text(0).find("CONSTRAINT \"fk_users_properties\"") != std::string::npos;
  }

  std::int64_t count(const std::string& sql) {
    auto r = db_->first(sql);
    EXPECT_TRUE(r && *r);
    // A failed query gives -1, which no expected count equals, so the calling check fails too.
    return r && *r ? (*r)->integer(0) : -1;
  }

  sql::testing::CapturedLog log_;
};

TEST_P(MigrateTest, CreatesTheFullSchema) {
  ASSERT_TRUE(Migrate(*db_));
  // Declared lengths appear only on PostgreSQL; on SQLite the same columns are plain text.
  auto vc = [&](int n) {
    return pg() ? "varchar(" + std::to_string(n) + ")" : std::string("text");
  };
  const std::string boolean = pg() ? "boolean" : "numeric";
  const std::string instant = pg() ? "timestamp with time zone" : "datetime";
  // The id column is NOT NULL only on PostgreSQL, where a primary key implies it. The role default
  // is the same value in both, written as each catalogue spells it.
  EXPECT_EQ(columns("users"),
            (std::vector<ColumnInfo>{
                {"id", "text", pg(), ""},
                {"name", vc(120), false, ""},
                {"email", vc(320), true, ""},
                {"password_hash", vc(255), true, ""},
                {"email_verified", boolean, true, "false"},
                {"role", vc(32), true, pg() ? "'user'::character varying" : "\"user\""},
                {"created_at", instant, false, ""},
                {"updated_at", instant, false, ""},
            }));
  for (const std::string t : {"email_verification_tokens", "password_reset_tokens"}) {
    EXPECT_EQ(columns(t), (std::vector<ColumnInfo>{
                              {"id", "text", pg(), ""},
                              {"user_id", "text", true, ""},
                              {"token_hash", vc(64), true, ""},
                              {"expires_at", instant, true, ""},
                              {"created_at", instant, false, ""},
                              {"updated_at", instant, false, ""},
                          }))
        << t;
    // The hash index must be unique and the user index must not be, since one user may own several
    // tokens.
    auto idx = indexes(t);
    EXPECT_EQ(idx["idx_" + t + "_user_id"], false);
    EXPECT_EQ(idx["idx_" + t + "_token_hash"], true);
    EXPECT_TRUE(idx.contains("idx_" + t + "_expires_at"));
  }
  EXPECT_EQ(columns("user_properties"), (std::vector<ColumnInfo>{
                                            {"user_id", "text", false, ""},
                                            {"lang", "text", false, ""},
                                            {"dark", boolean, false, ""},
                                        }));
  auto users = indexes("users");
  EXPECT_EQ(users["idx_users_name"], false);
  EXPECT_EQ(users["idx_users_email"], true);
  // Presence is tested first because operator[] would add a false entry for a missing name, and
  // false is also the value expected here.
  EXPECT_TRUE(users.contains("idx_users_role") && !users["idx_users_role"]);
  EXPECT_EQ(indexes("user_properties")["idx_user_properties_user_id"], true);
  EXPECT_TRUE(has_foreign_key());
}

TEST_P(MigrateTest, SecondRunChangesNothing) {
  ASSERT_TRUE(Migrate(*db_));
  // Drops the statements of the first run, which did create tables, so that only the second run is
  // judged.
  log_.clear();
  ASSERT_TRUE(Migrate(*db_));
  const std::string log = log_.text();
  for (const char* ddl : {"CREATE ", "ALTER ", "DROP ", "INSERT "}) {
    // The logged statement follows a closing bracket, so "] CREATE " matches only statements that
    // begin with the word. INSERT is in the list because copying rows into a rebuilt table would
    // show up as one.
    EXPECT_EQ(log.find(std::string("] ") + ddl), std::string::npos) << ddl << " in\n" << log;
  }
}

TEST_P(MigrateTest, KeepsUndeclaredColumnsAndTheirValues) {
  ASSERT_TRUE(Migrate(*db_));
  // The schema does not declare nickname, so the second migration meets a column it knows nothing
  // about.
  exec("ALTER TABLE users ADD COLUMN nickname text");
  exec("INSERT INTO users (id, email, password_hash, nickname) VALUES ('u1', 'a@x', 'h', 'nick')");
  ASSERT_TRUE(Migrate(*db_));
  // This fails if the column was dropped, and equally if it was kept but its value was lost.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE nickname = 'nick'"), 1);
}

TEST_P(MigrateTest, BringsAnOlderTableUpToDateKeepingEveryRow) {
  // An older users table: a narrower name, role without NOT NULL or default, no updated_at,
  // no indexes, and a column of its own.
  exec(std::string("CREATE TABLE users (id text, name varchar(10), email ") +
       (pg() ? "varchar(320)" : "text") + " NOT NULL, password_hash " +
       (pg() ? "varchar(255)" : "text") + " NOT NULL, email_verified " +
       (pg() ? "boolean" : "numeric") + " NOT NULL DEFAULT false, role " +
       (pg() ? "varchar(32)" : "text") + ", created_at " + (pg() ? "timestamptz" : "datetime") +
       ", legacy text, PRIMARY KEY (id))");
  // The first row has the role 'admin', which differs from the new default 'user', so a migration
  // that overwrote stored roles would be noticed.
  exec(
      "INSERT INTO users (id, name, email, password_hash, role, legacy) VALUES "
      "('u1', 'Ann', 'ann@x', 'h1', 'admin', 'keep1'), ('u2', 'Bob', 'bob@x', 'h2', 'user', "
      "'keep2')");
  ASSERT_TRUE(Migrate(*db_)) << log_.text();
  auto cols = columns("users");
  // Eight columns existed before and updated_at is the only one missing, which makes nine.
  ASSERT_EQ(cols.size(), 9u);
  // On PostgreSQL the name column grows from varchar(10) to varchar(120); on SQLite it ends as
  // plain text.
  EXPECT_EQ(cols[1], (ColumnInfo{"name", pg() ? "varchar(120)" : "text", false, ""}));
  EXPECT_EQ(cols[5], (ColumnInfo{"role", pg() ? "varchar(32)" : "text", true,
                                 pg() ? "'user'::character varying" : "\"user\""}));
  // The table's own column keeps its place, and the added one comes after it.
  EXPECT_EQ(cols[7].name, "legacy");
  EXPECT_EQ(cols[8].name, "updated_at");
  // Each half of the condition describes one original row, so the count is 2 only if both kept
  // their values.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE (id = 'u1' AND name = 'Ann' AND role = "
                  "'admin' AND legacy = 'keep1') OR (id = 'u2' AND email = 'bob@x' AND "
                  "password_hash = 'h2' AND legacy = 'keep2')"),
            2);
  // No role is given here, so the row shows that the default added by the migration takes effect.
  exec("INSERT INTO users (id, email, password_hash) VALUES ('u3', 'cy@x', 'h3')");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = 'u3' AND role = 'user'"), 1);
  EXPECT_TRUE(indexes("users").contains("idx_users_email"));
  // The id is new and only the address repeats that of 'u3', so nothing but the unique index on
  // email can refuse this row.
  auto dup = db_->exec("INSERT INTO users (id, email, password_hash) VALUES ('u4', 'cy@x', 'h')");
  EXPECT_FALSE(dup) << "the unique e-mail index exists after the migration";
  log_.clear();
  ASSERT_TRUE(Migrate(*db_));
  // No further ALTER means the upgraded columns now compare equal to their declarations; otherwise
  // each start would alter the table again.
  EXPECT_EQ(log_.text().find("] ALTER "), std::string::npos) << log_.text();
}

TEST_P(MigrateTest, AddsTheMissingForeignKeyKeepingPreferences) {
  ASSERT_TRUE(Migrate(*db_));
  // The table is recreated bare, with neither key nor index, while the other tables keep their
  // migrated form.
  exec("DROP TABLE user_properties");
  exec(std::string("CREATE TABLE user_properties (user_id text, lang text, dark ") +
       (pg() ? "boolean" : "numeric") + ")");
  // The user has to exist, or the preferences row would break the foreign key that the migration
  // is about to add.
  exec("INSERT INTO users (id, email, password_hash) VALUES ('u1', 'a@x', 'h')");
  exec(std::string("INSERT INTO user_properties VALUES ('u1', 'it', ") + (pg() ? "true" : "1") +
       ")");
  ASSERT_TRUE(Migrate(*db_)) << log_.text();
  EXPECT_TRUE(has_foreign_key());
  EXPECT_EQ(indexes("user_properties")["idx_user_properties_user_id"], true);
  EXPECT_EQ(count("SELECT count(*) FROM user_properties WHERE user_id = 'u1' AND lang = 'it'"), 1);
}

TEST_P(MigrateTest, FailingAlterReturnsTheErrorAndLosesNothing) {
  // email must become NOT NULL, but a row holds NULL there.
  exec("CREATE TABLE users (id text, email text, PRIMARY KEY (id))");
  // The second row is valid, so the count further down also shows that a failure caused by one row
  // does not cost the other.
  exec("INSERT INTO users (id, email) VALUES ('u1', NULL), ('u2', 'b@x')");
  auto st = Migrate(*db_);
  ASSERT_FALSE(st);
  // The returned error must be the one the database reported, whose text the captured log holds as
  // well.
  EXPECT_NE(log_.text().find(st.error().text()), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
  // The users table is migrated first and fails, so the next table in the schema order must not
  // exist.
  EXPECT_EQ(count("SELECT count(*) FROM " +
                  std::string(pg() ? "information_schema.tables WHERE "
                                     "table_schema = current_schema() "
                                     "AND table_name"
                                   : "sqlite_master WHERE name") +
                  " = 'email_verification_tokens'"),
            0)
      << "later tables are not migrated after a failure";
}

TEST_P(MigrateTest, NarrowingATextColumnNeverCutsStoredValues) {
  // name was wider than its declared 120 characters; PostgreSQL must refuse rather than cut.
  exec(
      "CREATE TABLE users (id text, name text, email text NOT NULL, password_hash text NOT "
      "NULL, PRIMARY KEY (id))");
  // 130 characters exceed the declared 120 by ten, so a conversion to varchar(120) could succeed
  // only by cutting the value.
  const std::string long_name(130, 'n');
  exec("INSERT INTO users (id, name, email, password_hash) VALUES ('u1', '" + long_name +
       "', 'a@x', 'h')");
  auto st = Migrate(*db_);
  // PostgreSQL has to fail here and SQLite has to succeed, because SQLite's declared type carries
  // no length and the long value fits.
  EXPECT_EQ(static_cast<bool>(st), !pg()) << (st ? "" : st.error().text());
  // The comparison uses all 130 characters, so on both backends the stored name must be complete.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE name = '" + long_name + "'"), 1);
}

TEST_P(MigrateTest, RebuildKeepsWhatEachColumnDefinitionSaysBeyondItsType) {
  // An older users table whose constraints are written on the columns themselves; id, email
  // and role differ from their declarations, so SQLite rebuilds the table.
  exec("CREATE TABLE roles (name text PRIMARY KEY)");
  // Roles are filled before users because the role column refers to them. 'user' is needed as
  // well, since the migrated default puts it into rows that name no role.
  exec("INSERT INTO roles (name) VALUES ('user'), ('admin')");
  exec(std::string("CREATE TABLE users (id varchar(36) PRIMARY KEY, name varchar(10), email ") +
       "varchar(320) NOT NULL UNIQUE" + (pg() ? "" : " COLLATE NOCASE") +
       ", password_hash text NOT NULL, email_verified " + (pg() ? "boolean" : "numeric") +
       " NOT NULL DEFAULT false, role varchar(32) CHECK (role IN ('user', 'admin')) REFERENCES "
       "roles(name), created_at " +
       (pg() ? "timestamptz" : "datetime") + ", updated_at " + (pg() ? "timestamptz" : "datetime") +
       ")");
  exec("INSERT INTO users (id, email, password_hash, role) VALUES ('u1', 'ann@x', 'h', 'admin')");
  ASSERT_TRUE(Migrate(*db_)) << log_.text();
  // The row was stored before the migration, so finding it with its role shows that the copy
  // carried both values over.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = 'u1' AND role = 'admin'"), 1);
  // Statements the migrated table must refuse. The first two each repeat a single stored value,
  // the id or the address, so the label names the constraint that was lost if one of them
  // succeeds.
  struct Refused {
    const char* label;
    const char* sql;
  } refused[] = {
      {"primary key", "INSERT INTO users (id, email, password_hash) VALUES ('u1', 'b@x', 'h')"},
      {"unique", "INSERT INTO users (id, email, password_hash) VALUES ('u2', 'ann@x', 'h')"},
      {"check",
       "INSERT INTO users (id, email, password_hash, role) VALUES ('u3', 'c@x', 'h', "
       "'boss')"},
  };
  for (const auto& r : refused) EXPECT_FALSE(db_->exec(r.sql)) << r.label << " is lost";
  if (!pg()) {
    // The pk field gives a column's position within the primary key, so 1 means that id comes
    // first in it.
    EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('users') WHERE name = 'id' AND pk = 1"),
              1);
    // The per-request lookup by id stays an index search, not a table scan.
    auto plan = db_->query("EXPLAIN QUERY PLAN SELECT * FROM users WHERE id = 'u1'");
    ASSERT_TRUE(plan && !plan->rows.empty());
    // The fourth field of a query plan row is its description; an index search mentions "USING
    // INDEX" there, a full scan does not.
    EXPECT_NE(plan->rows[0].text(3).find("USING INDEX"), std::string::npos)
        << plan->rows[0].text(3);
    auto def = db_->first("SELECT sql FROM sqlite_master WHERE name = 'users'");
    ASSERT_TRUE(def && *def);
    // SQLite keeps the CREATE TABLE text as written, so clauses the column listing does not show,
    // such as a collation, can be checked there.
    for (const char* kept : {"COLLATE NOCASE", "REFERENCES roles(name)", "UNIQUE"}) {
      EXPECT_NE((*def)->text(0).find(kept), std::string::npos) << kept << " in " << (*def)->text(0);
    }
  }
  log_.clear();
  ASSERT_TRUE(Migrate(*db_));
  // A kept clause must not count as a difference from the declaration, or SQLite would rebuild the
  // table on each start.
  EXPECT_EQ(log_.text().find("] CREATE TABLE"), std::string::npos) << "once is enough";
}

TEST_P(MigrateTest, ViewsAndTriggersOnARebuiltTableKeepWorking) {
  // Email and role already have their declared types on PostgreSQL, because it refuses to change
  // the type of a column that a view uses. The narrow name column is outside the view and still
  // gives the migration work.
  exec(std::string("CREATE TABLE users (id text PRIMARY KEY, name varchar(10), email ") +
       (pg() ? "varchar(320)" : "text") + " NOT NULL, password_hash " +
       (pg() ? "varchar(255)" : "text") + " NOT NULL, role " + (pg() ? "varchar(32)" : "text") +
       ")");
  exec("CREATE VIEW admins AS SELECT id, email FROM users WHERE role = 'admin'");
  exec("CREATE TABLE audit (email text)");
  if (pg()) {
    // A PostgreSQL trigger calls a separate function, which therefore has to exist first; SQLite
    // takes the statements inside the trigger itself.
    exec(
        "CREATE FUNCTION audit_user() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
        "audit (email) VALUES (NEW.email); RETURN NEW; END $$");
    exec(
        "CREATE TRIGGER users_audit AFTER INSERT ON users FOR EACH ROW EXECUTE FUNCTION "
        "audit_user()");
  } else {
    // The condition of the second trigger, a count below zero, never holds, so it stops no insert.
    // It still makes SQLite resolve the name users whenever audit receives a row.
    exec(
        "CREATE TRIGGER users_audit AFTER INSERT ON users BEGIN INSERT INTO audit (email) VALUES "
        "(new.email); END");
    // A trigger on another table that names users in its body.
    exec(
        "CREATE TRIGGER audit_check BEFORE INSERT ON audit WHEN (SELECT count(*) FROM users) < 0 "
        "BEGIN SELECT RAISE(ABORT, 'impossible'); END");
  }
  exec("INSERT INTO users (id, email, password_hash, role) VALUES ('u1', 'ann@x', 'h', 'admin')");
  // One connection, so that the check below sees the one the rebuild ran on.
  auto single = test_->open_again(log_.logger(), 1);
  ASSERT_TRUE(single);
  // The migration runs through the single connection while the checks after it use db_, so they
  // also show that the change is visible to other connections.
  ASSERT_TRUE(Migrate(**single)) << log_.text();
  EXPECT_EQ(count("SELECT count(*) FROM admins WHERE email = 'ann@x'"), 1);
  exec("INSERT INTO users (id, email, password_hash, role) VALUES ('u2', 'bob@x', 'h', 'admin')");
  // 'u1' from before the migration and 'u2' from after it are both admins, so the view must read
  // the current table and not a replaced one.
  EXPECT_EQ(count("SELECT count(*) FROM admins"), 2);
  // Exactly one audit row for this address means that the trigger was neither lost nor created
  // twice.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE email = 'bob@x'"), 1)
      << "the trigger on the rebuilt table is back";
  if (!pg()) {
    // This setting belongs to a connection, not to the database file, so it has to be read through
    // the same single-connection handle.
    auto legacy = (*single)->first("PRAGMA legacy_alter_table");
    ASSERT_TRUE(legacy && *legacy);
    EXPECT_EQ((*legacy)->integer(0), 0) << "the pooled connection is left as it was";
  }
}

TEST_P(MigrateTest, SqliteNamesMatchWhateverTheirLetterCase) {
  if (pg()) GTEST_SKIP() << "PostgreSQL keeps quoted names apart by case";
  exec(
      "CREATE TABLE USERS (\"ID\" text PRIMARY KEY, \"Name\" varchar(10), EMAIL text NOT NULL, "
      "Password_Hash text NOT NULL, Email_Verified numeric NOT NULL DEFAULT false, ROLE text, "
      "created_at datetime, updated_at datetime)");
  // The index name differs from the declared one only in case, which SQLite treats as the same
  // name; creating it again would fail.
  exec("CREATE UNIQUE INDEX IDX_USERS_EMAIL ON USERS (EMAIL)");
  exec("INSERT INTO users (id, email, password_hash, role) VALUES ('u1', 'ann@x', 'h', 'admin')");
  ASSERT_TRUE(Migrate(*db_)) << log_.text();
  std::vector<std::string> names;
  for (const auto& c : columns("users")) names.push_back(c.name);
  // The list must hold the same eight names in their first spelling: a case-sensitive comparison
  // would have tried to add "id" beside "ID".
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Name", "EMAIL", "Password_Hash",
                                             "Email_Verified", "ROLE", "created_at", "updated_at"}))
      << "no column added twice, none renamed";
  // The column gains NOT NULL and the default under its old name, so it was matched with the
  // declared "role" and still altered.
  EXPECT_EQ(columns("users")[5], (ColumnInfo{"ROLE", "text", true, "\"user\""}));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = 'u1' AND role = 'admin'"), 1)
      << "the stored row keeps its value";
  // LIKE ignores the case of ASCII letters in SQLite, so the table is found under either spelling
  // and the check below decides which one is stored.
  auto table =
      db_->first("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'users'");
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->text(0), "USERS") << "the table keeps its name";
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                  "'idx_users_email'"),
            1);
  log_.clear();
  ASSERT_TRUE(Migrate(*db_));
  // A difference in letter case alone must not count as a change, or each run would rebuild the
  // table.
  EXPECT_EQ(log_.text().find("] CREATE TABLE"), std::string::npos) << log_.text();
}

// Parameterised tests run only once they are instantiated; the name generator labels each run by
// its backend, so a failure shows which one it concerns.
INSTANTIATE_TEST_SUITE_P(Backends, MigrateTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::db
