// The engine's worker threads: how many a pass uses, and a parallel loop over independent tasks.
// The thread count itself is set through SetThreadCount in histeq.h.
#pragma once

#include <cstdint>
#include <functional>

namespace histeq::engine {

// Runs task(i) for every i in 0..count-1 on up to `threads` threads, the caller's thread
// included, and returns when all have finished. Tasks are handed out one at a time, so uneven
// tasks balance. The first exception thrown by a task is rethrown here once every started task
// has ended. Workers are created once and kept; while another call is using them (another
// thread's equalization, or a nested call) the tasks run on the caller's thread alone.
void ParallelFor(std::int32_t count, int threads, const std::function<void(std::int32_t)>& task);

// The thread count for a pass over this many pixels: 1 below the size where waking workers
// costs more than it saves, otherwise the calling thread's CallThreads count or ThreadCount().
int ThreadsFor(std::int64_t pixels);

// While it lives, the passes the calling thread runs take `threads` threads instead of
// ThreadCount() (0 or below: ThreadCount()): a count of one call that leaves other callers'
// alone.
class CallThreads {
  public:
    explicit CallThreads(int threads);
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

  private:
    int outer_;
};

// Test hook: the size from which threads are used; below 0 restores the built-in one.
void SetMinPixelsForThreads(std::int64_t pixels);

}  // namespace histeq::engine
