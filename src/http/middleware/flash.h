// One-shot messages carried in the session from one request to the next.
#pragma once

#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::http::middleware {

// The flash stage: moves "flash_success" and "flash_error" from the session into the shared
// template data ("FlashSuccess", "FlashError", only when not empty), deletes both keys and
// saves the session, on every request that reaches it.
web::Handler ConsumeFlash();

// Stores `message` under "flash_success" and saves the session.
core::Status SetFlashSuccess(web::Context& c, std::string_view message);

}  // namespace halvora::http::middleware
