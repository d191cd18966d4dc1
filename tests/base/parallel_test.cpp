/*
 * Tests for for_each_index(count, threads, fn). Every index in [0, count) must reach fn exactly
 * once before the call returns. One thread must mean running on the caller's own thread in
 * ascending order. No more distinct threads than requested may run fn. Zero counts and zero or
 * oversized thread counts are included.
 */
#include "veltrane/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace veltrane::parallel {
namespace {

TEST(ForEachIndex, CallsEveryIndexOnceAndReturnsWhenAllAreDone) {
  for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
    for (const std::size_t threads : {0u, 1u, 4u, 64u}) {
      // Atomic counters, because fn may run on several threads at once. Any value other than one
      // shows a skipped or repeated index.
      std::vector<std::atomic<int>> calls(count);
      for_each_index(count, threads, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "count " << count << " threads " << threads << " i " << i;
      }
    }
  }
}

TEST(ForEachIndex, OneThreadMeansTheCallersOwnInOrder) {
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  for_each_index(50, 1, [&](std::size_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  ASSERT_EQ(order.size(), 50u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(elsewhere);
}

TEST(ForEachIndex, UsesNoMoreThreadsThanAsked) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  for_each_index(200, 2, [&](std::size_t) {
    // Yielding lets other workers pick up indices, so a pool larger than two would show up in the
    // set.
    std::this_thread::yield();
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_LE(seen.size(), 2u);
}

}  // namespace
}  // namespace veltrane::parallel
