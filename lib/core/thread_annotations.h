// Lock annotations that Clang's -Wthread-safety checks at compile time: which mutex guards a
// member, which lock a function expects held or takes. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define HALVORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the compiler's messages).
#define HALVORA_CAPABILITY(x) HALVORA_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define HALVORA_SCOPED_CAPABILITY HALVORA_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with lock `x` held.
#define HALVORA_GUARDED_BY(x) HALVORA_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is read or written only with lock `x` held.
#define HALVORA_PT_GUARDED_BY(x) HALVORA_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds these locks.
#define HALVORA_REQUIRES(...) HALVORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold these locks (the function takes them).
#define HALVORA_EXCLUDES(...) HALVORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or gives up these locks (for a lock type's own members: itself).
#define HALVORA_ACQUIRE(...) HALVORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HALVORA_RELEASE(...) HALVORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result` (true or false).
#define HALVORA_TRY_ACQUIRE(...) HALVORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// For the few functions the analysis cannot follow (the lock types themselves); say why.
#define HALVORA_NO_THREAD_SAFETY_ANALYSIS HALVORA_THREAD_ANNOTATION(no_thread_safety_analysis)
