#include "lib/tmpl/arena.h"

#include <algorithm>
#include <functional>

namespace halvora::tmpl::detail {
namespace {

constexpr std::size_t kBlockSize = 32 * 1024;

thread_local Arena* t_current = nullptr;

}  // namespace

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  auto misalign = [&] {
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(cur_) % align);
  };
  std::size_t pad = cur_ && misalign() ? align - misalign() : 0;
  if (!cur_ || left_ < bytes + pad) {
    std::size_t size = std::max(kBlockSize, bytes + align);
    blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
    cur_ = blocks_.back().data.get();
    left_ = size;
    pad = misalign() ? align - misalign() : 0;
  }
  std::byte* p = cur_ + pad;
  cur_ = p + bytes;
  left_ -= bytes + pad;
  return p;
}

bool Arena::owns(const void* p) const {
  auto* b = static_cast<const std::byte*>(p);
  std::less<const std::byte*> before;
  for (const Block& blk : blocks_) {
    const std::byte* start = blk.data.get();
    if (!before(b, start) && before(b, start + blk.size)) return true;
  }
  return false;
}

Arena* current_arena() {
  return t_current;
}

ArenaScope::ArenaScope(Arena& a) : prev_(t_current) {
  t_current = &a;
}
ArenaScope::~ArenaScope() {
  t_current = prev_;
}

}  // namespace halvora::tmpl::detail
