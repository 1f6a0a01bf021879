// Reading form input: query strings, URL-encoded bodies and the text fields of multipart bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::web {

// Decoded name/value pairs in their order of appearance.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes `text`, "+" standing for a blank. A malformed escape is kept as written.
std::string form_decode(std::string_view text);

// True when the media type of `content_type` (before any ";" parameters) is `media`, in any
// letter case.
bool has_media_type(std::string_view content_type, std::string_view media);

// The most fields (URL-encoded pairs, multipart parts) one text may hold. The forms served
// here have at most three; the bound keeps what a body costs in memory near its own size
// (an empty pair costs some 64 bytes, about 30 times the two bytes "a&" that make it).
inline constexpr std::size_t kMaxFormFields = 1000;

// Both readers look at each byte a bounded number of times and give std::nullopt for a text
// of more than kMaxFormFields fields: such a text reads as one that could not be read.

// "a=1&b=2" as pairs; a field without "=" has an empty value.
std::optional<FormPairs> parse_urlencoded(std::string_view text);

// The text fields (parts without a file name) of a multipart/form-data body. Empty when
// `content_type` names no boundary (or one over 70 characters) or the body does not follow it.
std::optional<FormPairs> parse_multipart(std::string_view content_type, std::string_view body);

// The value of the first pair named `name`, or nullptr.
const std::string* find_pair(const FormPairs& pairs, std::string_view name);

}  // namespace halvora::web
