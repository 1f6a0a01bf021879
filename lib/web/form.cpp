#include "lib/web/form.h"

#include "lib/core/text.h"

namespace halvora::web {

namespace {

constexpr std::size_t kMaxBoundary = 70;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every "%" starts an escape of two hex digits.
bool escapes_well_formed(std::string_view text) {
  for (std::size_t pos = text.find('%'); pos != std::string_view::npos;
       pos = text.find('%', pos + 3)) {
    if (pos + 2 >= text.size() || hex_value(text[pos + 1]) < 0 || hex_value(text[pos + 2]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// One pass into one allocation: a text with a malformed escape is kept as written, as a whole.
std::string form_decode(std::string_view text) {
  const bool decode = escapes_well_formed(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && decode) {
      c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    }
    out.push_back(c);
  }
  return out;
}

bool has_media_type(std::string_view content_type, std::string_view media) {
  return core::iequals_ascii(core::trim_space(content_type.substr(0, content_type.find(';'))),
                             media);
}

std::optional<FormPairs> parse_urlencoded(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    if (out.size() == kMaxFormFields) return std::nullopt;
    auto amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(field), std::string());
    } else {
      out.emplace_back(form_decode(field.substr(0, eq)), form_decode(field.substr(eq + 1)));
    }
  }
  return out;
}

namespace {

// One parameter of a header value such as `form-data; name="x"; filename=y`.
struct HeaderParam {
  std::string_view name;
  std::string_view value;  // unquoted
  bool has_value = false;  // written with "="
};

// Calls `on(param)` for each parameter after the first ";" of `value`, in order, until it
// returns true. Every byte is looked at once: a parameter ends at the first ";" that is not
// inside a quoted value.
template <typename On>
void for_each_param(std::string_view value, On on) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past the ";"
    std::size_t stop = pos;
    while (stop < value.size() && value[stop] != ';' && value[stop] != '=') ++stop;
    HeaderParam param{core::trim_space(value.substr(pos, stop - pos)), {}};
    if (stop < value.size() && value[stop] == '=') {
      param.has_value = true;
      std::size_t start = stop + 1;
      while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
      if (start < value.size() && value[start] == '"') {
        std::size_t close = value.find('"', start + 1);
        std::size_t end = close == std::string_view::npos ? value.size() : close;
        param.value = value.substr(start + 1, end - start - 1);
        stop = close == std::string_view::npos ? value.size() : value.find(';', close);
      } else {
        stop = value.find(';', start);
        param.value = core::trim_space(value.substr(
            start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
      }
    }
    if (on(param)) return;
    pos = stop;
  }
}

// The value of the first parameter `name` that has one ("boundary", "name").
std::string header_param(std::string_view value, std::string_view name) {
  std::string out;
  for_each_param(value, [&](const HeaderParam& p) {
    if (!p.has_value || !core::iequals_ascii(p.name, name)) return false;
    out.assign(p.value);
    return true;
  });
  return out;
}

bool has_param(std::string_view value, std::string_view name) {
  bool found = false;
  for_each_param(value,
                 [&](const HeaderParam& p) { return found = core::iequals_ascii(p.name, name); });
  return found;
}

}  // namespace

std::optional<FormPairs> parse_multipart(std::string_view content_type, std::string_view body) {
  FormPairs out;
  if (!has_media_type(content_type, "multipart/form-data")) return out;
  std::string boundary = header_param(content_type, "boundary");
  // A boundary has 1 to 70 characters; the bound also keeps each search for it cheap.
  if (boundary.empty() || boundary.size() > kMaxBoundary) return out;
  const std::string delim = "--" + boundary;
  const std::string next_delim = "\r\n" + delim;

  auto pos = body.find(delim);
  if (pos == std::string_view::npos) return out;
  pos += delim.size();
  for (std::size_t parts = 0;; ++parts) {
    // After a delimiter: "--" closes the body, otherwise a line break opens a part.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n") return FormPairs{};
    if (parts == kMaxFormFields) return std::nullopt;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return FormPairs{};
    std::string_view head = body.substr(pos, head_end - pos);
    auto content = head_end + 4;
    auto end = body.find(next_delim, content);
    if (end == std::string_view::npos) return FormPairs{};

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
