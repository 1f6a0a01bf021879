#include "lib/tmpl/arena.h"

namespace halvora::tmpl::detail {

// Later blocks come straight from the heap, whatever default resource the program has set.
// The first block is left uninitialised: the resource only hands it out.
Arena::Arena() : resource_(first_, sizeof first_, std::pmr::new_delete_resource()) {}

}  // namespace halvora::tmpl::detail
