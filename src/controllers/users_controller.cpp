/*
 * Answers the user browser's requests. The two listing handlers share queryPage, which turns the
 * query string into a UsersQuery and asks the service; one then renders the whole page, the other
 * just the table fragment. The details handler looks up a single user by the id in the path.
 * Failures of the service or of template parsing go back to the caller as errors, while a bad or
 * unknown id is answered directly with a short text.
 */
#include "src/controllers/users_controller.h"

#include <charconv>

#include "lib/core/text.h"
#include "lib/tmpl/template.h"
#include "src/controllers/page_headers.h"
#include "src/controllers/render_internal.h"
#include "src/controllers/template_values.h"
#include "src/controllers/users_controller_internal.h"
#include "src/models/template_values.h"

namespace halvora::controllers {

namespace detail {

std::int64_t parseIntOrDefault(std::string_view text, std::int64_t fallback) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here and must be
  // followed by a digit.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Three tests in one: "abc", an empty text or a number beyond int64 sets ec; "12x" parses as 12
  // but stops before the end; "0" and "-3" parse fully but are not positive. Each gives the
  // fallback, while "+12" gives 12.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return fallback;
  return n;
}

core::Result<services::UsersPage> queryPage(const web::Context& c,
                                            const services::UsersService& users) {
  services::UsersQuery q;
  q.Page = parseIntOrDefault(c.query("page"), 1);
  q.PageSize = parseIntOrDefault(c.query("pageSize"), 10);
  q.Q = std::string(core::trim_space(c.query("q")));
  // Only an empty value is replaced by the default; other text reaches the service as it came, and
  // unlike "q" it is not trimmed.
  q.Sort = c.query("sort");
  if (q.Sort.empty()) q.Sort = "id";
  q.Dir = c.query("dir");
  if (q.Dir.empty()) q.Dir = "asc";
  auto page = users.List(q);
  if (!page) return core::fail_wrap("list users", page.error());
  return page;
}

}  // namespace detail

namespace {

// Used by both Index and Table, so the full page and the refreshed fragment draw the rows from one
// template.
const std::string kTableFile = "web/templates/admin/users/_table.html";
const std::string kModalFile = "web/templates/admin/users/_modal.html";

}  // namespace

std::shared_ptr<const UsersController> NewUsersController(
    std::shared_ptr<const services::UsersService> users) {
  return std::make_shared<const UsersController>(std::move(users));
}

core::Status UsersController::Index(web::Context& c) const {
  auto page = detail::queryPage(c, *users_);
  if (!page) return core::fail(page.error());
  return detail::render_admin(c, {"web/templates/admin/users/index.html", kTableFile},
                              {{"Title", "Admin Users"},
                               {"NavSection", "admin"},
                               {"PageData", to_template_value(std::move(*page))}});
}

core::Status UsersController::Table(web::Context& c) const {
  auto page = detail::queryPage(c, *users_);
  if (!page) return core::fail(page.error());
  auto set = tmpl::parse_files({kTableFile}, tmpl::Mode::kHtml, "users_table");
  if (!set) return core::fail(set.error());
  return detail::execute_fragment(c, *set, "users_table",
                                  tmpl::Map{{"PageData", to_template_value(std::move(*page))}});
}

core::Status UsersController::Modal(web::Context& c) const {
  std::string id(core::trim_space(c.param("id")));
  if (id.empty()) return send_text(c, 400, "invalid user id");
  auto user = users_->GetByID(id);
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a user was found. Both must be checked, in this order, before the double dereference below.
  if (!user) return core::fail(user.error());
  if (!*user) return send_text(c, 404, "user not found");
  auto set = tmpl::parse_files({kModalFile}, tmpl::Mode::kHtml, "users_modal");
  if (!set) return core::fail(set.error());
  return detail::execute_fragment(
      c, *set, "users_modal", tmpl::Map{{"User", models::to_template_value(std::move(**user))}});
}

}  // namespace halvora::controllers
