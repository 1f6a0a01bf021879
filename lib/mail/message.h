// A mail as one multipart/alternative message: the From, To and Subject headers, then a
// plain-text and an HTML part, CR LF line ends.
#pragma once

#include <string>
#include <string_view>

namespace halvora::mail {

struct AlternativeMessage {
  std::string_view from_name;  // may be empty: then "From:" is the bracketed address alone
  std::string_view from_address;
  std::string_view to_address;
  std::string_view subject;  // written as it is, not encoded
  std::string_view boundary;
  std::string_view text_body;
  std::string_view html_body;
};

// The message text exactly as it is handed to the server. There is no Date, Message-ID or
// Content-Transfer-Encoding header; the bodies go as they are (8-bit).
std::string build_alternative_message(const AlternativeMessage& m);

}  // namespace halvora::mail
