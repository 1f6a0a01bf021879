// The migrator on declarations of its own, against both backends.
#include <gtest/gtest.h>

#include "lib/sql/schema.h"
#include "lib/sql/testing/backend_fixture.h"
#include "lib/sql/testing/capture_log.h"

namespace halvora::sql {
namespace {

using testing::Backend;

class MigrateTableTest : public testing::BackendTest {
 protected:
  void SetUp() override { open(log_.logger()); }

  testing::CapturedLog log_;
};

TEST_P(MigrateTableTest, ColumnNamesWithMultiByteCharactersAreMatchedWhole) {
  // "à" ends in the byte A0 and U+0085 in the byte 85: neither splits a name.
  const std::string city = "citt\xc3\xa0";
  const std::string other = "a\xc2\x85z";
  const Table places{"places",
                     {Column{"id", ColumnKind::kText, 0, true, false, std::nullopt},
                      Column{city, ColumnKind::kText, 0, false, true, Value("roma")}},
                     {},
                     {}};
  ASSERT_TRUE(db_->exec("CREATE TABLE places (id text PRIMARY KEY, " + city + " text, " + other +
                        " text)"));
  ASSERT_TRUE(db_->exec("INSERT INTO places (id, " + city + ", " + other + ") VALUES (?, ?, ?)",
                        {"p1", "napoli", "kept"}));
  ASSERT_TRUE(migrate_table(*db_, places)) << log_.text();
  // The declared NOT NULL and default now hold for the column.
  EXPECT_FALSE(db_->exec("INSERT INTO places (id, " + city + ") VALUES (?, NULL)", {"p2"}));
  ASSERT_TRUE(db_->exec("INSERT INTO places (id) VALUES (?)", {"p3"}));
  auto rows = db_->query("SELECT id, " + city + ", " + other + " FROM places ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].text(1), "napoli");
  EXPECT_EQ(rows->rows[0].text(2), "kept");
  EXPECT_EQ(rows->rows[1].text(1), "roma");
  log_.clear();
  ASSERT_TRUE(migrate_table(*db_, places));
  EXPECT_EQ(log_.text().find("] CREATE TABLE"), std::string::npos) << "nothing left to change";
  EXPECT_EQ(log_.text().find("] ALTER"), std::string::npos) << "nothing left to change";
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrateTableTest, testing::both_backends(),
                         testing::backend_param_name);

}  // namespace
}  // namespace halvora::sql
