// Mutex and MutexLock: std::mutex and its scoped lock, annotated so that a
// clang build with -Wthread-safety checks what each lock guards. Under g++
// the annotations are empty and the types are exactly std::mutex's.
//
//   Mutex mu_;
//   int count_ YVO_GUARDED_BY(mu_) = 0;
//   void Bump() YVO_REQUIRES(mu_);   // caller holds mu_
//   void Tick() YVO_EXCLUDES(mu_);   // takes mu_ itself
//
// Where two locks are ever held together, say which is taken first with
// YVO_ACQUIRED_BEFORE on the outer one.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define YVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define YVO_THREAD_ANNOTATION(x)
#endif

#define YVO_CAPABILITY(x) YVO_THREAD_ANNOTATION(capability(x))
#define YVO_SCOPED_CAPABILITY YVO_THREAD_ANNOTATION(scoped_lockable)
#define YVO_GUARDED_BY(x) YVO_THREAD_ANNOTATION(guarded_by(x))
#define YVO_PT_GUARDED_BY(x) YVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define YVO_ACQUIRED_BEFORE(...) YVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define YVO_ACQUIRED_AFTER(...) YVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define YVO_REQUIRES(...) YVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define YVO_ACQUIRE(...) YVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define YVO_RELEASE(...) YVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define YVO_TRY_ACQUIRE(...) YVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define YVO_EXCLUDES(...) YVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define YVO_RETURN_CAPABILITY(x) YVO_THREAD_ANNOTATION(lock_returned(x))
#define YVO_NO_THREAD_SAFETY_ANALYSIS YVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace yvo {

class YVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() YVO_ACQUIRE() { mu_.lock(); }
  void unlock() YVO_RELEASE() { mu_.unlock(); }
  bool try_lock() YVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Wait releases it while it waits on a
// condition variable, as std::unique_lock does.
class YVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) YVO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() YVO_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go for a while (no guarded member may be touched meanwhile) and
  // takes the mutex again.
  void Unlock() YVO_RELEASE() { lock_.unlock(); }
  void Lock() YVO_ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lock_, t);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t, Pred ready) {
    return cv.wait_until(lock_, t, std::move(ready));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred ready) {
    return cv.wait_for(lock_, d, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace yvo
