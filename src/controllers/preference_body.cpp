#include <boost/json.hpp>
#include <pugixml.hpp>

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

core::Result<std::string> from_json(std::string_view body, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);  // nesting bounded by the parser
  if (ec) return core::fail("malformed json: " + ec.message());
  if (doc.is_null()) return std::string();  // decoding null into a record changes nothing
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return core::fail("json body is not an object");
  std::string value;
  // Keys match in any letter case; a later duplicate wins, as it would when decoding a record.
  for (const auto& [k, v] : *obj) {
    if (!core::iequals_ascii(k, key)) continue;
    if (v.is_null()) {
      value.clear();
      continue;
    }
    const boost::json::string* s = v.if_string();
    if (s == nullptr) return core::fail("json value is not text");
    value.assign(s->data(), s->size());
  }
  return value;
}

core::Result<std::string> from_xml(std::string_view body, std::string_view element) {
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused; pugixml never expands
  // entities of a DTD, only the predefined ones and character references.
  const unsigned flags = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (!parsed) return core::fail(std::string("malformed xml: ") + parsed.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return core::fail("xml with a DOCTYPE is refused");
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return core::fail("xml without a root element");
  std::string value;
  for (pugi::xml_node child = root.child(std::string(element).c_str()); child;
       child = child.next_sibling(std::string(element).c_str())) {
    value.clear();  // a later element wins
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) value += t.value();
    }
  }
  return value;
}

std::string from_form(const web::FormPairs& pairs, std::string_view key) {
  const std::string* v = web::find_pair(pairs, key);
  return v ? *v : std::string();
}

}  // namespace

core::Result<std::string> read_preference_body(const web::Context& c,
                                               const PreferenceField& field) {
  std::string_view content_type = c.header("Content-Type");
  std::string type = media_type(content_type);
  if (type.ends_with("json")) return from_json(c.body(), field.key);
  if (type == "application/x-www-form-urlencoded") {
    return from_form(web::parse_urlencoded(c.body()), field.key);
  }
  if (type == "multipart/form-data") {
    return from_form(web::parse_multipart(content_type, c.body()), field.key);
  }
  if (type == "text/xml" || type == "application/xml") return from_xml(c.body(), field.element);
  return core::fail("unsupported content type");
}

}  // namespace halvora::controllers::detail
