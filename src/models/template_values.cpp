/*
 * Converts user records into the values that page templates read. Each record type is declared
 * once with its field names, and the conversions supply the values in that same order. The
 * overloads for a const reference copy the texts, while those for an rvalue move them out of the
 * record; both must list the same fields.
 */
#include "src/models/template_values.h"

#include <utility>
#include <vector>

namespace halvora::models {

namespace {

const auto& properties_type() {
  static const auto type = tmpl::RecordType::make("UserProperties", {"UserId", "Lang", "Dark"});
  return type;
}

// Adding or moving a name here means changing both User overloads below, as values are matched to
// names by position.
const auto& user_type() {
  static const auto type = tmpl::RecordType::make(
      "User",
      {"ID", "Name", "Email", "EmailVerified", "Role", "Properties", "CreatedAt", "UpdatedAt"});
  return type;
}

// The fields of a record, each moved into place: a braced list would copy every string out of
// its initializer_list.
template <typename... V>
std::vector<tmpl::Value> fields(V&&... values) {
  std::vector<tmpl::Value> out;
  // One allocation for all fields; the comma fold then appends them left to right, which keeps the
  // declared order.
  out.reserve(sizeof...(values));
  (out.emplace_back(std::forward<V>(values)), ...);
  return out;
}

}  // namespace

tmpl::Value to_template_value(const UserProperties& props) {
  return properties_type()->value({props.UserId, props.Lang, props.Dark});
}

tmpl::Value to_template_value(const User& user) {
  return user_type()->value({user.ID, user.Name, user.Email, user.EmailVerified, user.Role,
                             to_template_value(user.Properties),
                             tmpl::Value::local_time(user.CreatedAt),
                             tmpl::Value::local_time(user.UpdatedAt)});
}

tmpl::Value to_template_value(UserProperties&& props) {
  return properties_type()->value(
      fields(std::move(props.UserId), std::move(props.Lang), props.Dark));
}

// Every member is moved from at most once and not read again, so the order in which the arguments
// are evaluated does not matter. The caller's strings are left valid but unspecified.
tmpl::Value to_template_value(User&& user) {
  return user_type()->value(
      fields(std::move(user.ID), std::move(user.Name), std::move(user.Email), user.EmailVerified,
             std::move(user.Role), to_template_value(std::move(user.Properties)),
             tmpl::Value::local_time(user.CreatedAt), tmpl::Value::local_time(user.UpdatedAt)));
}

}  // namespace halvora::models
