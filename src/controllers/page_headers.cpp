#include "src/controllers/page_headers.h"

namespace halvora::controllers {

void setTextHeaders(web::Context& c) {
  c.set_header("X-Content-Type-Options", "nosniff");
  c.set_header("Referrer-Policy", kReferrerPolicy);
}

void setHtmlHeaders(web::Context& c) {
  c.content_type(kHtmlContentType);
  c.set_header("Content-Security-Policy", kContentSecurityPolicy);
  setTextHeaders(c);
}

}  // namespace halvora::controllers
