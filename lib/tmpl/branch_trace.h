// Which way the branches of an execution went. A check that executes one template with two
// data values can compare the outputs only when both took the same branches (the template
// fuzz target does); ordinary executions record nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace halvora::tmpl::detail {

// Pairs of entries in execution order: the deciding node's address, then the way it went
// (if/with: 1 for the truthy branch, 0 for the else branch; range: the number of
// iterations; and/or: the position of the operand that decided the result).
using BranchTrace = std::vector<std::uintptr_t>;

// Set by the caller on its own thread for as long as it wants executions recorded.
extern thread_local BranchTrace* branch_trace;

}  // namespace halvora::tmpl::detail
