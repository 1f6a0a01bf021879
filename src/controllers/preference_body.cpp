#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "lib/core/text.h"
#include "lib/web/form.h"
#include "src/controllers/preference_body_internal.h"

namespace halvora::controllers::detail {

namespace {

// The media type lower-cased, without parameters; "application/vnd.x+json" becomes
// "application/json".
std::string media_type(std::string_view content_type) {
  std::string type =
      core::ascii_lower(core::trim_space(content_type.substr(0, content_type.find(';'))));
  if (auto plus = type.rfind('+'); plus != std::string::npos) {
    auto slash = type.find('/');
    if (slash != std::string::npos && plus > slash)
      type = type.substr(0, slash + 1) + type.substr(plus + 1);
  }
  return type;
}

// Reads one key of the top-level JSON object as the parser goes, without building the
// document: memory stays at the value kept, and the count of values is bounded.
class JsonKeyReader {
 public:
  // The names Boost.JSON's parser looks for in a handler; the body limit bounds them all.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // NOLINTEND(readability-identifier-naming)

  explicit JsonKeyReader(std::string_view key) : key_(key) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return open(ec); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) top_ = Top::kObject;
    return open(ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_part(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_part(s);
    matched_ = depth_ == 1 && key_length_ == key_.size() && core::iequals_ascii(key_buf_, key_);
    key_buf_.clear();
    key_length_ = 0;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!partial_string_) {
      partial_string_ = true;
      if (!count(ec)) return false;
      if (matched_) value_.clear();
    }
    if (matched_) value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    partial_string_ = false;
    matched_ = false;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) {
    return not_text(ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return not_text(ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return not_text(ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return not_text(ec); }
  bool on_null(boost::system::error_code& ec) {
    if (depth_ == 0) top_ = Top::kNull;
    if (matched_) value_.clear();  // null leaves the field as it was decoded: empty
    matched_ = false;
    return count(ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  enum class Top { kOther, kObject, kNull };
  Top top() const { return top_; }
  bool value_not_text() const { return value_not_text_; }
  bool too_many() const { return too_many_; }
  std::string& value() { return value_; }

 private:
  bool count(boost::system::error_code& ec) {
    if (++values_ <= kMaxBodyItems) return true;
    ec = boost::json::error::exception;  // any error stops the parser; the caller says why
    too_many_ = true;
    return false;
  }
  bool open(boost::system::error_code& ec) {
    if (matched_) value_not_text_ = true;
    matched_ = false;
    ++depth_;
    return count(ec);
  }
  bool close() {
    --depth_;
    return true;
  }
  bool not_text(boost::system::error_code& ec) {
    if (matched_) value_not_text_ = true;
    matched_ = false;
    return count(ec);
  }
  // Keeps no more of a key than it takes to tell that it is not `key_`.
  void key_part(boost::json::string_view s) {
    key_length_ += s.size();
    if (key_buf_.size() <= key_.size()) {
      key_buf_.append(s.data(), std::min(s.size(), key_.size() + 1 - key_buf_.size()));
    }
  }

  std::string_view key_;
  std::string key_buf_;
  std::size_t key_length_ = 0;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool matched_ = false;  // the value being read belongs to the wanted key
  bool partial_string_ = false;
  Top top_ = Top::kOther;
  bool value_not_text_ = false;
  bool too_many_ = false;
  std::string value_;
};

core::Result<std::string> from_json(std::string_view body, std::string_view key) {
  // Nesting is bounded by the parser's default depth (32).
  boost::json::basic_parser<JsonKeyReader> parser(boost::json::parse_options{}, key);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  JsonKeyReader& reader = parser.handler();
  if (reader.too_many()) return core::fail("json body holds too many values");
  if (ec) return core::fail("malformed json: " + ec.message());
  if (used != body.size()) return core::fail("malformed json: extra data");
  // Keys match in any letter case; a later duplicate wins, as it would when decoding a record.
  if (reader.value_not_text()) return core::fail("json value is not text");
  if (reader.top() == JsonKeyReader::Top::kNull) return std::string();  // changes nothing
  if (reader.top() != JsonKeyReader::Top::kObject) return core::fail("json body is not an object");
  return std::move(reader.value());
}

// An upper bound of the nodes and attributes a parser would build from `body`: each node but
// text opens with "<", text lies between them, and each attribute holds a "=".
std::size_t xml_items_at_most(std::string_view body) {
  std::size_t marks = 0;
  for (char ch : body) marks += static_cast<std::size_t>(ch == '<' || ch == '=');
  return 2 * marks + 1;
}

core::Result<std::string> from_xml(std::string_view body, std::string_view element) {
  if (xml_items_at_most(body) > kMaxBodyItems) return core::fail("xml body holds too many nodes");
  // Parsed in place in one copy of the body, which then becomes the value: the texts of the
  // element move to its front once the document is gone.
  std::string buf(body);
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused; pugixml never expands
  // entities of a DTD, only the predefined ones and character references.
  const unsigned flags = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(buf.data(), buf.size(), flags, pugi::encoding_utf8);
  if (!parsed) return core::fail(std::string("malformed xml: ") + parsed.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return core::fail("xml with a DOCTYPE is refused");
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return core::fail("xml without a root element");
  const std::string name(element);
  std::vector<std::string_view> texts;
  for (pugi::xml_node child = root.child(name.c_str()); child;
       child = child.next_sibling(name.c_str())) {
    texts.clear();  // a later element wins
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata)
        texts.emplace_back(t.value());
    }
  }
  const char* const begin = buf.data();
  const bool in_buf = std::all_of(texts.begin(), texts.end(), [&](std::string_view t) {
    return t.empty() || (t.data() >= begin && t.data() + t.size() <= begin + buf.size());
  });
  if (!in_buf) {  // not expected of an in-place parse; copied out then
    std::string value;
    for (std::string_view t : texts) value.append(t);
    return value;
  }
  std::vector<std::size_t> offsets;
  for (std::string_view t : texts) offsets.push_back(t.empty() ? 0 : t.data() - begin);
  doc.reset();
  // Texts lie in document order, so each moves to the left or stays.
  std::size_t end = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::memmove(buf.data() + end, buf.data() + offsets[i], texts[i].size());
    end += texts[i].size();
  }
  buf.resize(end);
  if (buf.capacity() > 2 * end + 64) buf.shrink_to_fit();
  return buf;
}

core::Result<std::string> from_form(std::optional<web::FormPairs> pairs, std::string_view key) {
  if (!pairs) return core::fail("form body holds too many fields");
  for (auto& [name, value] : *pairs) {
    if (name == key) return std::move(value);  // the first field of that name
  }
  return std::string();
}

}  // namespace

core::Result<std::string> read_preference_body(std::string_view content_type, std::string_view body,
                                               const PreferenceField& field) {
  std::string type = media_type(content_type);
  if (type.ends_with("json")) return from_json(body, field.key);
  if (type == "application/x-www-form-urlencoded") {
    return from_form(web::parse_urlencoded(body), field.key);
  }
  if (type == "multipart/form-data") {
    return from_form(web::parse_multipart(content_type, body), field.key);
  }
  if (type == "text/xml" || type == "application/xml") return from_xml(body, field.element);
  return core::fail("unsupported content type");
}

core::Result<std::string> read_preference_body(const web::Context& c,
                                               const PreferenceField& field) {
  return read_preference_body(c.header("Content-Type"), c.body(), field);
}

}  // namespace halvora::controllers::detail
