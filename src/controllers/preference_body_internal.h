// Reading one preference ("lang" or "theme") from the body of a preference request, by its
// content type: JSON, URL-encoded or multipart form, or XML.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::controllers::detail {

struct PreferenceField {
  std::string_view key;      // JSON key (any letter case) and form field: "lang"
  std::string_view element;  // XML child element of the root (exact case): "Lang"
};

// The value, or empty text when the body lacks it. Fails for an unknown or missing content
// type, malformed JSON or XML, a JSON value that is not text, and an XML document with a
// DOCTYPE (entity definitions are never expanded).
core::Result<std::string> read_preference_body(const web::Context& c, const PreferenceField& field);

}  // namespace halvora::controllers::detail
