// kzvtileparallel.hpp - the tiler's thread pool: a loop whose iterations run
// on several threads. Internal; never installed.
#ifndef KZVTILEPARALLEL_HPP
#define KZVTILEPARALLEL_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kzv::tiles {

// THREADS, or every core when it is 0 (at least one).
inline unsigned threadCount(unsigned threads) noexcept {
  if (threads != 0) return threads;
  const unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : h;
}

// Calls fn(i) for every i below n, on up to THREADS threads (the caller's
// among them). Each fn(i) must write only what belongs to i, so that the
// result does not depend on the number of threads. The first exception
// stops the loop and is rethrown here.
template <class Fn>
void parallelFor(size_t n, unsigned threads, Fn&& fn) {
  if (threads <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex mu;
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(mu);
        if (!error) error = std::current_exception();
        next.store(n);
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t extra = std::min<size_t>(threads, n) - 1;
  pool.reserve(extra);
  for (size_t t = 0; t < extra; ++t) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kzv::tiles

#endif  // KZVTILEPARALLEL_HPP
