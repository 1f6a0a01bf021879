// Where input text enters the services: text that is not UTF-8 or holds a NUL cannot be
// stored (PostgreSQL refuses it with an error, SQLite would keep the bytes), so it never
// reaches a statement as a bound value. Each service treats such text as matching nothing:
// a search finds no users, an address is invalid credentials or no account.
#pragma once

#include <string_view>

#include "lib/core/text.h"

namespace halvora::services::detail {

inline bool storable(std::string_view text) {
  return text.find('\0') == std::string_view::npos && core::is_valid_utf8(text);
}

}  // namespace halvora::services::detail
