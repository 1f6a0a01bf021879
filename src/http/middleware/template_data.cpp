#include "src/http/middleware/template_data.h"

#include "src/http/middleware/internal.h"
#include "src/http/middleware/session.h"

namespace halvora::http::middleware {

void SetTemplateData(web::Context& c, std::string_view key, tmpl::Value value) {
  detail::setTemplateData(c, key, std::move(value));
}

tmpl::Map& detail::templateData(web::Context& c) {
  if (auto* data = c.local_as<tmpl::Map>(kLocalTemplateData)) return *data;
  c.set_local(std::string(kLocalTemplateData), tmpl::Map{});
  return *c.local_as<tmpl::Map>(kLocalTemplateData);
}

void detail::setTemplateData(web::Context& c, std::string_view key, tmpl::Value value) {
  // The map lives in the local itself, so every writer of this request shares it.
  templateData(c).insert_or_assign(std::string(key), std::move(value));
}

}  // namespace halvora::http::middleware
