// Builds parse trees from one template text: the text's own template plus one per
// {{define}} and {{block}}.
#pragma once

#include <deque>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/tmpl/ast.h"

namespace halvora::tmpl::detail {

// `name` names the text's own template and prefixes error messages. The trees keep views into
// `src` and are carved from `alloc`, which must both outlive them; literal values are added to
// `literals`, which must too. The text's own template comes first.
core::Result<ArenaVector<Template>> parse(std::string_view name, std::string_view src,
                                          const ArenaAlloc& alloc,
                                          std::pmr::deque<Value>& literals);

}  // namespace halvora::tmpl::detail
