// One page of the administrators' user list, with everything the paging controls need, and
// one user by identifier. Every input is normalised and bounded before the repository sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "src/db/db.h"
#include "src/models/user.h"
#include "src/repo/user_repo.h"

namespace halvora::services {

struct UsersQuery {
  std::string Q;
  std::string Sort;
  std::string Dir;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct UsersPage {
  std::vector<models::User> Users;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::int64_t TotalPages = 0;
  bool HasPrev = false;
  bool HasNext = false;
  std::int64_t PrevPage = 0;
  std::int64_t NextPage = 0;  // Page + 1, held at the largest int64 rather than overflowing
  std::string Sort;
  std::string Dir;
  std::string Q;
};

class UsersService {
 public:
  explicit UsersService(repo::UserRepo users) : users_(std::move(users)) {}

  // A page past the last one comes back as the last page (a second repository call).
  core::Result<UsersPage> List(const UsersQuery& query) const;
  // The user with its preferences; none and no error for an unknown identifier.
  core::Result<std::optional<models::User>> GetByID(std::string_view id) const;

 private:
  repo::UserRepo users_;
};

UsersService NewUsersService(db::Handle database);

std::int64_t max(std::int64_t a, std::int64_t b);

}  // namespace halvora::services
