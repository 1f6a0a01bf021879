/*
 * Splits form input into owned name/value pairs, in order of appearance. parse_urlencoded cuts at
 * the separators first and decodes each half afterwards, so an escaped "&" or "=" stays data.
 * parse_multipart takes the boundary from the content type, then walks the body from delimiter to
 * delimiter, keeping named parts that carry no filename parameter. find_pair points into the
 * caller's vector, so its result lasts only while that vector is unchanged.
 */
#include "lib/web/form.h"

#include <boost/url/pct_string_view.hpp>

#include "lib/core/text.h"

namespace halvora::web {

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    // Must come before percent-decoding, so that an escaped plus survives: "1%2B2+3" becomes "1+2
    // 3".
    if (c == '+') c = ' ';
  }
  auto pct = boost::urls::make_pct_string_view(plus_as_space);
  // One bad escape leaves the whole text undecoded, valid escapes included: "%41+%zz" gives "%41
  // %zz".
  if (!pct) return plus_as_space;
  return pct->decode();
}

bool has_media_type(std::string_view content_type, std::string_view media) {
  return core::iequals_ascii(core::trim_space(content_type.substr(0, content_type.find(';'))),
                             media);
}

FormPairs parse_urlencoded(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    // The last field needs its own case: npos + 1 wraps to 0, which would leave `text` unchanged
    // and the loop endless.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(field), std::string());
    } else {
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
      out.emplace_back(form_decode(field.substr(0, eq)), form_decode(field.substr(eq + 1)));
    }
  }
  return out;
}

namespace {

// The value of parameter `name` in a header value such as `form-data; name="x"`.
std::string header_param(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    // `rest` runs to the end of the header, not to the next ";". In "form-data; flag; name=x" the
    // first pass compares "flag; name", fails, and the next pass finds "name".
    std::string_view rest = core::trim_space(value.substr(pos));
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!core::iequals_ascii(core::trim_space(rest.substr(0, eq)), name)) continue;
    std::string_view v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      auto close = v.find('"', 1);
      return std::string(v.substr(1, close == std::string_view::npos ? v.size() - 1 : close - 1));
    }
    return std::string(core::trim_space(v.substr(0, v.find(';'))));
  }
  return {};
}

// Tells an empty parameter from an absent one, which header_param reports alike: a part with
// filename="" still counts as a file.
bool has_param(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = core::trim_space(value.substr(pos));
    if (core::iequals_ascii(core::trim_space(rest.substr(0, rest.find('='))), name)) return true;
  }
  return false;
}

}  // namespace

FormPairs parse_multipart(std::string_view content_type, std::string_view body) {
  FormPairs out;
  if (!has_media_type(content_type, "multipart/form-data")) return out;
  std::string boundary = header_param(content_type, "boundary");
  if (boundary.empty()) return out;
  const std::string delim = "--" + boundary;
  // The line break before a later delimiter belongs to the delimiter, so it is not part of the
  // field's value. The first delimiter is searched without it, as it may open the body.
  const std::string next_delim = "\r\n" + delim;

  auto pos = body.find(delim);
  if (pos == std::string_view::npos) return out;
  pos += delim.size();
  while (true) {
    // After a delimiter: "--" closes the body, otherwise a line break opens a part.
    if (body.substr(pos, 2) == "--") break;
    // Broken framing discards the pairs already collected too, so the caller gets the whole form
    // or nothing.
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    std::string_view head = body.substr(pos, head_end - pos);
    auto content = head_end + 4;
    auto end = body.find(next_delim, content);
    if (end == std::string_view::npos) return {};

    std::string name;
    bool is_file = false;
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!core::iequals_ascii(core::trim_space(line.substr(0, colon)), "content-disposition")) {
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      name = header_param(value, "name");
      is_file = has_param(value, "filename");
    }
    if (!name.empty() && !is_file) {
      out.emplace_back(std::move(name), std::string(body.substr(content, end - content)));
    }
    // Back to what each pass expects: `pos` just past a delimiter.
    pos = end + next_delim.size();
  }
  return out;
}

const std::string* find_pair(const FormPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace halvora::web
