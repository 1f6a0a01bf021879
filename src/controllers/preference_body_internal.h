// Reading one preference ("lang" or "theme") from the body of a preference request, by its
// content type: JSON, URL-encoded or multipart form, or XML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "lib/web/form.h"

namespace halvora::controllers::detail {

struct PreferenceField {
  std::string_view key;      // JSON key (any letter case) and form field: "lang"
  std::string_view element;  // XML child element of the root (exact case): "Lang"
};

// A body holds at most this many items (JSON values, XML nodes and attributes, form fields):
// a preference body needs one, and the bound keeps what reading costs near the body's size.
inline constexpr std::size_t kMaxBodyItems = web::kMaxFormFields;

// The value, or empty text when the body lacks it. Fails for an unknown or missing content
// type, malformed JSON or XML, a JSON value that is not text, an XML document with a DOCTYPE
// (entity definitions are never expanded), and a body of more than kMaxBodyItems items. Each
// reader is linear in the body.
core::Result<std::string> read_preference_body(std::string_view content_type, std::string_view body,
                                               const PreferenceField& field);

// The same for the body of the request in `c`.
core::Result<std::string> read_preference_body(const web::Context& c, const PreferenceField& field);

}  // namespace halvora::controllers::detail
