// Lock contracts written where a class is declared: which lock guards which
// member, which functions need it held. Clang checks them at compile time
// (-Wthread-safety, switched on by the top-level CMakeLists.txt); on other
// compilers (GCC, mingw-w64) the macros are empty.
//
// LARKWAY_GUARDED_BY(lock)     the member is read and written with `lock` held
// LARKWAY_PT_GUARDED_BY(lock)  the same for what the pointer member points at
// LARKWAY_REQUIRES(lock)       the caller holds `lock`
// LARKWAY_EXCLUDES(lock)       the caller does not hold `lock` (it takes it)
// LARKWAY_ACQUIRE / RELEASE / TRY_ACQUIRE    a function that takes or lets go
// LARKWAY_CAPABILITY / SCOPED_CAPABILITY     a lock type / a scoped holder
#pragma once

#if defined(__clang__)
#define LARKWAY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LARKWAY_THREAD_ANNOTATION(x)
#endif

#define LARKWAY_CAPABILITY(name) LARKWAY_THREAD_ANNOTATION(capability(name))
#define LARKWAY_SCOPED_CAPABILITY LARKWAY_THREAD_ANNOTATION(scoped_lockable)
#define LARKWAY_GUARDED_BY(x) LARKWAY_THREAD_ANNOTATION(guarded_by(x))
#define LARKWAY_PT_GUARDED_BY(x) LARKWAY_THREAD_ANNOTATION(pt_guarded_by(x))
#define LARKWAY_REQUIRES(...) LARKWAY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LARKWAY_ACQUIRE(...) LARKWAY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LARKWAY_RELEASE(...) LARKWAY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LARKWAY_TRY_ACQUIRE(...) LARKWAY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LARKWAY_EXCLUDES(...) LARKWAY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LARKWAY_ASSERT_CAPABILITY(x) LARKWAY_THREAD_ANNOTATION(assert_capability(x))
#define LARKWAY_RETURN_CAPABILITY(x) LARKWAY_THREAD_ANNOTATION(lock_returned(x))
#define LARKWAY_NO_THREAD_SAFETY_ANALYSIS LARKWAY_THREAD_ANNOTATION(no_thread_safety_analysis)
