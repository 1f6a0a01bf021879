// Reads a set's template files whole, from disk, on every call (internal to lib/tmpl).
//
// The files are opened, read and closed within the call; nothing is kept between calls. Where
// the kernel offers io_uring, a thread reads up to eight files with one system call through a
// ring of its own whose descriptors live in the ring's private table: plain open and close
// take the process's descriptor-table lock, which every thread of a busy server contends for.
// Without io_uring (an old kernel, a sandbox that forbids it) each file is read with plain
// open, read and close, with the same results.
#pragma once

#include <span>
#include <string_view>

#include "lib/core/error.h"
#include "lib/tmpl/arena.h"

namespace halvora::tmpl::detail {

// Fills texts[i] with the bytes of paths[i], kept in `arena`. Fails with the error of the first
// file, in order, that cannot be opened ("open <path>: <reason>") or read ("read <path>: ...").
core::Status read_files(std::span<const std::string_view> paths, Arena& arena,
                        std::string_view* texts);

// The same with plain system calls only: the reference the ring's results must equal.
core::Status read_files_plain(std::span<const std::string_view> paths, Arena& arena,
                              std::string_view* texts);

}  // namespace halvora::tmpl::detail
