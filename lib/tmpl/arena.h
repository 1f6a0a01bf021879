// A bump allocator for the parse trees and escaping tables of one set. Every render parses its
// files again, so a set's many small vectors are carved from a few blocks that go away with
// the set, instead of hundreds of separate heap allocations.
//
// The allocator is stateless: it uses the arena bound to the current thread by an ArenaScope
// (parsing and the destruction of a set bind theirs). Memory from the arena is released only
// with the arena; anything allocated while no arena is bound comes from the heap as usual.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace halvora::tmpl::detail {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align);
  bool owns(const void* p) const;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::byte* cur_ = nullptr;
  std::size_t left_ = 0;
};

// The arena bound to this thread, or nullptr.
Arena* current_arena();

class ArenaScope {
 public:
  explicit ArenaScope(Arena& a);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena* prev_;
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() = default;
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (Arena* a = current_arena()) return static_cast<T*>(a->allocate(n * sizeof(T), alignof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) {
    Arena* a = current_arena();
    if (a && a->owns(p)) return;
    ::operator delete(p);
  }
  friend bool operator==(const ArenaAllocator&, const ArenaAllocator&) { return true; }
};

template <typename T>
using ArenaVector = std::vector<T, ArenaAllocator<T>>;

}  // namespace halvora::tmpl::detail
