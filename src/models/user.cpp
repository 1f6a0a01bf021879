/*
 * Serialises preferences through Boost.JSON, which escapes the strings; keys appear in insertion
 * order.
 */
#include "src/models/user.h"

#include <boost/json.hpp>

namespace halvora::models {

std::string to_json(const UserProperties& props) {
  boost::json::object o;
  o["user_id"] = props.UserId;
  o["lang"] = props.Lang;
  o["dark"] = props.Dark;
  return boost::json::serialize(o);
}

}  // namespace halvora::models
