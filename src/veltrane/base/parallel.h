#pragma once
// Independent pieces of work side by side, for readers of many files.
#include <cstddef>
#include <functional>

namespace veltrane::parallel {

// Calls fn(i) for every i below `count`, on up to `max_threads` threads counting the caller's
// own (fewer when the machine has fewer cores or no thread can be started), and returns when
// all calls have. fn must not throw: keep each call's error beside its result, then look at the
// results in order, so that the outcome is the one of the calls made one after the other.
void for_each_index(std::size_t count, std::size_t max_threads,
                    const std::function<void(std::size_t)>& fn);

}  // namespace veltrane::parallel
