#include "src/models/template_values.h"

namespace halvora::models {

namespace {

const auto& properties_type() {
  static const auto type = tmpl::RecordType::make("UserProperties", {"UserId", "Lang", "Dark"});
  return type;
}

const auto& user_type() {
  static const auto type = tmpl::RecordType::make(
      "User",
      {"ID", "Name", "Email", "EmailVerified", "Role", "Properties", "CreatedAt", "UpdatedAt"});
  return type;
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
  return properties_type()->value({std::move(props.UserId), std::move(props.Lang), props.Dark});
}

tmpl::Value to_template_value(User&& user) {
  return user_type()->value(
      {std::move(user.ID), std::move(user.Name), std::move(user.Email), user.EmailVerified,
       std::move(user.Role), to_template_value(std::move(user.Properties)),
       tmpl::Value::local_time(user.CreatedAt), tmpl::Value::local_time(user.UpdatedAt)});
}

}  // namespace halvora::models
