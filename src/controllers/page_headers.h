// The headers every HTML page and fragment carries, defined once: a Content-Security-Policy
// that loads scripts, styles, images and fonts from this site only (no inline script, inline
// handler or inline style; no framing), a Referrer-Policy that keeps page addresses (the reset
// link's token among them) from leaving the site, no MIME sniffing, and no copy in any cache:
// after logging out, Back must not show a private page (or the reset form with its token) from
// the browser's disk cache.
#pragma once

#include <string_view>

#include "lib/web/context.h"

namespace halvora::controllers {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view kReferrerPolicy = "same-origin";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kPageCacheControl = "no-store";

// Content type "text/html; charset=utf-8", "Cache-Control: no-store" and the headers above.
void set_html_headers(web::Context& c);

// "X-Content-Type-Options: nosniff" and the Referrer-Policy, for the short plain-text replies.
void set_text_headers(web::Context& c);

// A short plain-text reply: `status`, `text` as the body, with the headers above.
core::Status send_text(web::Context& c, int status, std::string_view text);

}  // namespace halvora::controllers
