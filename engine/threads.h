// The engine's worker threads: how many it may use, and a parallel loop over independent tasks.
#pragma once

#include <cstdint>
#include <functional>

namespace histeq::engine {

// Fixes the number of threads an equalization may use (the caller's thread included). A count
// of 0 or below restores the default: HISTEQ_THREADS when it holds a positive number, otherwise
// one thread per core.
void SetThreadCount(int count);

// The number of threads an equalization may use, at least 1.
int ThreadCount();

// Runs task(i) for every i in 0..count-1 on up to `threads` threads, the caller's thread
// included, and returns when all have finished. Tasks are handed out one at a time, so uneven
// tasks balance. The first exception thrown by a task is rethrown here once every started task
// has ended. Workers are created once and kept; while another call is using them (another
// thread's equalization, or a nested call) the tasks run on the caller's thread alone.
void ParallelFor(std::int32_t count, int threads, const std::function<void(std::int32_t)>& task);

}  // namespace histeq::engine
