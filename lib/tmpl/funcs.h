// The built-in functions other than `and` and `or`, which the executor evaluates lazily.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "lib/tmpl/ast.h"
#include "lib/tmpl/value.h"

namespace halvora::tmpl::detail {

std::expected<Value, std::string> call_builtin(Func f, std::span<const Value* const> args);

}  // namespace halvora::tmpl::detail
