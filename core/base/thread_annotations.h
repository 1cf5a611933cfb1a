#pragma once
// Clang's thread-safety attributes, so a lock that guards data is checked by the compiler
// (-Wthread-safety) instead of being described in a comment. Other compilers see nothing.

#if defined(__clang__)
#define VLD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VLD_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) VLD_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime (or until it lets go).
#define SCOPED_CAPABILITY VLD_THREAD_ANNOTATION(scoped_lockable)
// On data: read and written only with the lock held.
#define GUARDED_BY(x) VLD_THREAD_ANNOTATION(guarded_by(x))
// On data behind a pointer: the pointee is read and written only with the lock held.
#define PT_GUARDED_BY(x) VLD_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the locks named are taken before it whenever both are held.
#define ACQUIRED_AFTER(...) VLD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VLD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds the locks.
#define REQUIRES(...) VLD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) VLD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VLD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VLD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VLD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VLD_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VLD_THREAD_ANNOTATION(no_thread_safety_analysis)
