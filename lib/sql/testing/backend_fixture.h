// Test support: a GoogleTest fixture parameterised over both backends, with a fresh, empty
// database of its own for each test. Instantiate it as
//   INSTANTIATE_TEST_SUITE_P(Backends, MyTest, both_backends(), backend_param_name);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/sql/testing/backend.h"

namespace halvora::sql::testing {

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { open(); }
  // Before the derived fixture's members go: a logger it handed to open() may be one of them.
  void TearDown() override {
    db_.reset();
    test_.reset();
  }

  // Creates the test's database; statements go to `log` (none when null).
  void open(std::shared_ptr<const Logger> log = nullptr) {
    auto test = TestDatabase::create(GetParam(), std::move(log));
    ASSERT_TRUE(test) << test.error().text();
    test_ = std::move(*test);
    db_ = test_->db();
  }

  std::unique_ptr<TestDatabase> test_;
  std::shared_ptr<Database> db_;
};

inline auto both_backends() {
  return ::testing::Values(Backend::kSqlite, Backend::kPostgres);
}

// "sqlite" / "postgres" as the last part of each case's name.
inline std::string backend_param_name(const ::testing::TestParamInfo<Backend>& info) {
  return backend_name(info.param);
}

}  // namespace halvora::sql::testing
