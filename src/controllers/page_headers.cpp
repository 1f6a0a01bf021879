/*
 * Applies the shared response headers, with the HTML set built on top of the plain-text one.
 */
#include "src/controllers/page_headers.h"

namespace halvora::controllers {

void set_text_headers(web::Context& c) {
  c.set_header("X-Content-Type-Options", "nosniff");
  c.set_header("Referrer-Policy", kReferrerPolicy);
}

core::Status send_text(web::Context& c, int status, std::string_view text) {
  set_text_headers(c);
  c.status(status);
  // The body is sent from its own string, so `text` only has to live until this call.
  return c.send(std::string(text));
}

void set_html_headers(web::Context& c) {
  c.content_type(kHtmlContentType);
  c.set_header("Content-Security-Policy", kContentSecurityPolicy);
  c.set_header("Cache-Control", kPageCacheControl);
  set_text_headers(c);
}

}  // namespace halvora::controllers
