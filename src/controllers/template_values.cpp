/*
 * Turns one page of the user listing into a template record. Both overloads first convert the
 * users into a list, copying or moving each one, then hand that list and the page to page_value,
 * which adds the counters and the query fields.
 */
#include "src/controllers/template_values.h"

#include "src/models/template_values.h"

namespace halvora::controllers {

namespace {

tmpl::Value page_value(tmpl::List users, const services::UsersPage& page) {
  // Built on the first call and reused. Values are matched to these names by position, so a change
  // here needs the same change in the list below.
  static const auto type = tmpl::RecordType::make(
      "UsersPage", {"Users", "Total", "Page", "PageSize", "TotalPages", "HasPrev", "HasNext",
                    "PrevPage", "NextPage", "Sort", "Dir", "Q"});
  return type->value({std::move(users), page.Total, page.Page, page.PageSize, page.TotalPages,
                      page.HasPrev, page.HasNext, page.PrevPage, page.NextPage, page.Sort, page.Dir,
                      page.Q});
}

}  // namespace

tmpl::Value to_template_value(const services::UsersPage& page) {
  tmpl::List users;
  users.reserve(page.Users.size());
  for (const auto& u : page.Users) users.push_back(models::to_template_value(u));
  return page_value(std::move(users), page);
}

tmpl::Value to_template_value(services::UsersPage&& page) {
  tmpl::List users;
  users.reserve(page.Users.size());
  for (auto& u : page.Users) users.push_back(models::to_template_value(std::move(u)));
  // Only the users were moved from, so page_value can still read the counters, Sort, Dir and Q.
  return page_value(std::move(users), page);
}

}  // namespace halvora::controllers
