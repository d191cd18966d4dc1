/*
 * Calls fn for each index below count: the caller and up to threads - 1 helper jthreads take
 * indices from one shared atomic counter; helper creation stops at the first that fails, and
 * started helpers join when the vector is destroyed on return.
 */
#include "veltrane/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace veltrane::parallel {

void for_each_index(std::size_t count, std::size_t max_threads,
                    const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({count, cores, std::max<std::size_t>(max_threads, 1)});
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are do the work
    }
  }
  work();
}  // the helpers join here

}  // namespace veltrane::parallel
