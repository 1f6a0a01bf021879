#include "src/models/template_values.h"

namespace halvora::models {

namespace {

const auto& propertiesType() {
  static const auto type = tmpl::RecordType::make("UserProperties", {"UserId", "Lang", "Dark"});
  return type;
}

const auto& userType() {
  static const auto type = tmpl::RecordType::make(
      "User",
      {"ID", "Name", "Email", "EmailVerified", "Role", "Properties", "CreatedAt", "UpdatedAt"});
  return type;
}

}  // namespace

tmpl::Value ToTemplateValue(const UserProperties& props) {
  return propertiesType()->value({props.UserId, props.Lang, props.Dark});
}

tmpl::Value ToTemplateValue(const User& user) {
  return userType()->value({user.ID, user.Name, user.Email, user.EmailVerified, user.Role,
                            ToTemplateValue(user.Properties),
                            tmpl::Value::local_time(user.CreatedAt),
                            tmpl::Value::local_time(user.UpdatedAt)});
}

}  // namespace halvora::models
