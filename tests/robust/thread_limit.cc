// Preloaded into the tool by the end matrix: lets the first ROBUST_THREADS_ALLOWED thread
// starts of the process through and refuses every later one with EAGAIN, as a pids limit
// does, so that each of the tool's threads in turn is the one that cannot start.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<int> started{0};

using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  static const createFn real = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  static const int allowed = [] {
    const char* v = std::getenv("ROBUST_THREADS_ALLOWED");
    return v != nullptr ? std::atoi(v) : -1;
  }();
  if (allowed >= 0 && started.fetch_add(1) >= allowed) return EAGAIN;
  return real(thread, attr, start, arg);
}
