/*
 * Turns a raw list request into one page of users plus the numbers a pager needs, and looks up
 * single users by id. Paging, sort and direction are normalised before the repository sees them,
 * and the values actually used go back with the result. Repository errors end a listing early.
 */
#include "src/services/users_service.h"

#include <limits>

#include "lib/core/text.h"
#include "src/repo/user_repo_internal.h"
#include "src/services/input_text_internal.h"
#include "src/services/users_service_internal.h"

namespace halvora::services {

UsersService NewUsersService(db::Handle database) {
  return UsersService(repo::NewUserRepo(std::move(database)));
}

std::string detail::normalizeSort(std::string_view sort) {
  return repo::detail::sanitizeSort(sort);
}

std::string detail::normalizeDir(std::string_view dir) {
  return repo::detail::sanitizeDir(dir);
}

std::int64_t max(std::int64_t a, std::int64_t b) {
  return a > b ? a : b;
}

core::Result<UsersPage> UsersService::List(const UsersQuery& query) const {
  auto [page, pageSize] = repo::clamp_page(query.Page, query.PageSize);

  repo::UserListParams params;
  params.Query = std::string(core::trim_space(query.Q));
  params.Sort = detail::normalizeSort(query.Sort);
  params.Dir = detail::normalizeDir(query.Dir);
  params.Page = page;
  params.PageSize = pageSize;

  // A search text that could not be stored matches no user.
  const bool can_match = detail::storable(params.Query);
  auto list = can_match ? users_.List(params) : core::Result<repo::UserList>(repo::UserList{});
  if (!list) return core::fail(list.error());

  // Rounds up: 41 users at 20 a page give (41 + 19) / 20 = 3 pages. A total of 0 gives 0 pages,
  // which also skips the second query below.
  const std::int64_t total_pages = list->Total == 0 ? 0 : (list->Total + pageSize - 1) / pageSize;
  // The rows fetched for a page past the end are replaced by those of the last one: asking for
  // page 9 of 3 returns page 3.
  if (total_pages > 0 && page > total_pages) {
    page = total_pages;
    params.Page = page;
    list = users_.List(params);
    if (!list) return core::fail(list.error());
  }

  UsersPage out;
  out.Users = std::move(list->Users);
  out.Total = list->Total;
  out.Page = page;
  out.PageSize = pageSize;
  out.TotalPages = total_pages;
  out.HasPrev = page > 1;
  out.HasNext = total_pages > 0 && page < total_pages;
  out.PrevPage = max(1, page - 1);
  // Adding 1 to the largest int64 would overflow. On the last page this still points one further,
  // so HasNext decides whether it is usable.
  out.NextPage = page == std::numeric_limits<std::int64_t>::max() ? page : page + 1;
  out.Sort = std::move(params.Sort);
  out.Dir = std::move(params.Dir);
  out.Q = std::move(params.Query);
  return out;
}

core::Result<std::optional<models::User>> UsersService::GetByID(std::string_view id) const {
  if (!detail::storable(id)) return std::optional<models::User>();  // no user has that id
  return users_.FindByID(id);
}

}  // namespace halvora::services
