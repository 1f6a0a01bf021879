// The memory of one parsed set. Its parse trees, escaping tables and lookup maps are carved
// from a monotonic resource that the set owns, so they live exactly as long as the set, on
// whichever thread it is executed or destroyed. Every render parses its files again: the first
// block sits inside the set itself and is sized for a typical page, so that most parses make
// no separate allocation for their trees, and nothing is freed piece by piece.
//
// Each container is given the set's allocator when it is made (the tree types have no default
// constructor), and the trees never leave their set. The resource is not synchronised: only
// parsing allocates from it, and execution, which may run on many threads at once, only reads.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace halvora::tmpl::detail {

using ArenaAlloc = std::pmr::polymorphic_allocator<>;

template <typename T>
using ArenaVector = std::pmr::vector<T>;

class Arena {
 public:
  Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  ArenaAlloc alloc() { return ArenaAlloc(&resource_); }
  // `n` bytes for text (a source file), released with the arena.
  char* allocate_chars(std::size_t n) { return static_cast<char*>(resource_.allocate(n ? n : 1, 1)); }

 private:
  // Enough for the trees and tables of a page of five files and 8 KB of markup, while the
  // whole set stays below the size at which malloc maps (and faults in) fresh pages each time.
  static constexpr std::size_t kFirstBlockBytes = 120 * 1024;

  alignas(std::max_align_t) std::byte first_[kFirstBlockBytes];
  std::pmr::monotonic_buffer_resource resource_;
};

}  // namespace halvora::tmpl::detail
