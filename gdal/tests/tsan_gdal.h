// tsan_gdal.h - for programs that drive GDAL in-process under ThreadSanitizer.
//
// GDAL (not built with ThreadSanitizer) takes its driver-manager and
// configuration mutexes in an order that ThreadSanitizer reports as a
// possible deadlock, even in a single thread, and suppressions do not catch
// all of its stacks. The driver takes no locks of its own, so these programs
// run without the lock-order analysis; data races are still reported.
#ifndef KZV_TSAN_GDAL_H
#define KZV_TSAN_GDAL_H

#if defined(__SANITIZE_THREAD__)
#define KZV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZV_TSAN 1
#endif
#endif

#ifdef KZV_TSAN
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "detect_deadlocks=0";
}
#endif

#endif  // KZV_TSAN_GDAL_H
