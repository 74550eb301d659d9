#pragma once
// Clang's thread-safety attributes: which mutex guards a field, which a
// function needs held or takes. Clang checks them under -Wthread-safety
// (scripts/test builds the libraries so); other compilers see nothing.
// Only a mutex type that says it is a capability can be named:
// core::Mutex (core/mutex.hpp).

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) CORVANE_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) CORVANE_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
