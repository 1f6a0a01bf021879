/*
 * Lays out a two-part mail as a list of lines and joins them with CR LF. The boundary must not
 * occur as a delimiter line in either body, or a reader would end that part early.
 */
#include "lib/mail/message.h"

#include "lib/mail/address.h"

namespace halvora::mail {

std::string build_alternative_message(const AlternativeMessage& m) {
  const std::string boundary(m.boundary);
  // The empty entries matter: each one ends a block of headers, and without it the body would be
  // read as more headers.
  const std::string lines[] = {
      "From: " + format_address(m.from_name, m.from_address),
      "To: " + format_address("", m.to_address),
      "Subject: " + std::string(m.subject),
      "MIME-Version: 1.0",
      "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"",
      "",
      "--" + boundary,
      "Content-Type: text/plain; charset=UTF-8",
      "",
      std::string(m.text_body),
      "--" + boundary,
      "Content-Type: text/html; charset=UTF-8",
      "",
      std::string(m.html_body),
      "--" + boundary + "--",
  };
  std::string msg;
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 2;
  msg.reserve(size);
  for (const auto& l : lines) msg.append(l).append("\r\n");
  return msg;
}

}  // namespace halvora::mail
