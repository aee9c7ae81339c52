// Lock annotations checked by clang's -Wthread-safety analysis (scripts/thread_safety.sh).
// They state which lock guards a member and which locks a function needs, so that a missing
// lock is a compile-time warning rather than a comment to trust. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TRX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TRX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (the argument names the kind in warnings).
#define CAPABILITY(x) TRX_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TRX_THREAD_ANNOTATION(scoped_lockable)

// Members only read or written with the lock held (PT_: the pointed-to data).
#define GUARDED_BY(x) TRX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TRX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the listed ones.
#define ACQUIRED_BEFORE(...) TRX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TRX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively / shared) on entry, and still holds them on exit.
#define REQUIRES(...) TRX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TRX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) TRX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / gives up the locks (no argument: the object it is called on).
#define ACQUIRE(...) TRX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TRX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) TRX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis then assumes it.
#define ASSERT_CAPABILITY(x) TRX_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TRX_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TRX_THREAD_ANNOTATION(no_thread_safety_analysis)
