// Reads and writes of users and their preferences. Stateless around the shared handle;
// errors are the database's own, a lookup that finds nothing gives no user and no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "src/db/db.h"
#include "src/models/user.h"
#include "src/repo/target.h"

namespace halvora::repo {

// Paging bounds of the user list: an unset page size means 10, no page holds more than 500.
inline constexpr std::int64_t kDefaultPageSize = 10;
inline constexpr std::int64_t kMaxPageSize = 500;

struct PageWindow {
  std::int64_t page = 1;
  std::int64_t page_size = kDefaultPageSize;
};

// A requested page within the paging bounds: page 0 or less becomes 1; page size 0 or less
// becomes 10, then at most 500.
constexpr PageWindow clamp_page(std::int64_t page, std::int64_t page_size) {
  PageWindow w;
  w.page = page <= 0 ? 1 : page;
  w.page_size = page_size <= 0 ? kDefaultPageSize : page_size;
  if (w.page_size > kMaxPageSize) w.page_size = kMaxPageSize;
  return w;
}

struct UserListParams {
  std::string Query;
  std::string Sort;
  std::string Dir;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct UserList {
  std::vector<models::User> Users;  // without preferences
  std::int64_t Total = 0;           // matching users before paging
};

class UserRepo : public Repository<UserRepo> {
 public:
  using Repository::Repository;

  // The user with its Properties (empty when the user has none).
  core::Result<std::optional<models::User>> FindByID(std::string_view id) const;
  // Exact, case-sensitive match on the stored address.
  core::Result<std::optional<models::User>> FindByEmail(std::string_view email) const;
  // Inserts the users row only; `user` then carries its ID, CreatedAt, UpdatedAt and Role.
  core::Status Create(models::User& user) const;
  core::Status SetEmailVerified(std::string_view userID, bool verified) const;
  core::Status UpdatePasswordHash(std::string_view userID, std::string_view passwordHash) const;
  // Create the preferences row on first use; otherwise change only this preference.
  core::Status UpsertLanguagePreference(std::string_view userID, std::string_view lang) const;
  core::Status UpsertDarkPreference(std::string_view userID, bool dark) const;
  // Search (LIKE on lower-cased name and email), count, sort by name/email/id, page <= 500.
  core::Result<UserList> List(const UserListParams& params) const;
};

UserRepo NewUserRepo(db::Handle db);

}  // namespace halvora::repo
