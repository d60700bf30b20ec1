// A small persistent pool: workers sleep on a condition variable between loops and take tasks
// from a shared counter, so one loop costs a wake-up, not a thread creation.
#include "engine/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define HISTEQ_HAS_FORK 1
#endif

#include "engine/histeq.h"

namespace histeq {
namespace engine {
namespace {

constexpr int kMaxThreads = 256;
constexpr std::chrono::microseconds kSpin{100};

int DefaultThreadCount() {
    if (const char* env = std::getenv("HISTEQ_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0)
            return static_cast<int>(std::min<long>(n, kMaxThreads));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
}

std::atomic<int> configured{0};    // 0: the default
thread_local int callThreads = 0;  // the count of the call this thread runs, 0: none

class Pool {
  public:
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // False when another loop holds the pool; the caller then runs the tasks itself.
    bool TryRun(std::int32_t count, int threads, const std::function<void(std::int32_t)>& task) {
        std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        while (static_cast<int>(workers_.size()) < threads - 1) {
            try {
                workers_.emplace_back([this, id = static_cast<int>(workers_.size())] { Work(id); });
            } catch (const std::exception&) {
                // no more threads (or memory for them) to be had: share the work among those
                // there are
                break;
            }
        }
        const int helpers = std::min(threads - 1, static_cast<int>(workers_.size()));
        {
            std::lock_guard lock(mutex_);
            task_ = &task;
            count_ = count;
            next_.store(0);
            helpers_ = helpers;
            running_ = helpers;
            error_ = nullptr;
            published_.store(++generation_);
        }
        wake_.notify_all();
        Drain();
        SpinWhile([this] { return running_.load() != 0; });
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
        task_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return true;
    }

  private:
    void Drain() {
        for (std::int32_t i; (i = next_.fetch_add(1)) < count_;) {
            try {
                (*task_)(i);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_.store(count_);  // start no further tasks
            }
        }
    }

    // An equalization runs its loops (counting, tables, interpolation) one right after the
    // other: a thread that has finished its part looks for the next loop, or the caller for the
    // workers' end, for a while before it sleeps, which saves a wake-up per loop (1024 x 768
    // colour on two threads of an AMD EPYC VM: 0.56-0.69 ms with it, 0.61-0.75 ms without).
    template <class Busy>
    static void SpinWhile(Busy busy) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (busy() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    }

    void Work(int id) {
        std::uint64_t seen = 0;
        for (;;) {
            SpinWhile([&] { return published_.load() == seen; });
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && id < helpers_); });
            if (stopping_) return;
            seen = generation_;
            lock.unlock();
            Drain();
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex busy_;  // held for the whole of one loop
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(std::int32_t)>* task_ = nullptr;
    std::int32_t count_ = 0;
    std::atomic<std::int32_t> next_{0};
    int helpers_ = 0;
    std::atomic<int> running_{0};  // changed under the mutex; read without it while spinning
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> published_{0};  // generation_, for threads that spin
    bool stopping_ = false;
    std::exception_ptr error_;
};

// A child made by fork() has only the thread that called fork(): the pool's workers stayed
// behind in the parent, and a loop another thread was running may have left its mutexes held.
// The child abandons that pool, whose threads cannot be joined, and starts a new one; the
// abandoned ones stay reachable and are never destroyed.
class Pools {
  public:
    static Pools& Instance() {
        static Pools pools;
        return pools;
    }
    ~Pools() { delete live_; }
    Pool& Live() { return *live_; }

  private:
    Pools() {
#ifdef HISTEQ_HAS_FORK
        // the child handler runs in the child alone, before fork() returns there
        pthread_atfork(nullptr, nullptr, [] { Instance().StartAfresh(); });
#endif
    }
    void StartAfresh() {
        abandoned_.push_back(live_);
        live_ = new Pool;
    }

    Pool* live_ = new Pool;
    std::vector<Pool*> abandoned_;
};

Pool& pool() {
    return Pools::Instance().Live();
}

// below about 256 x 256 pixels a wake-up of the workers (tens of microseconds on a busy
// machine) is not paid back
constexpr std::int64_t kMinPixelsForThreads = 1 << 16;
std::atomic<std::int64_t> minPixelsForThreads{kMinPixelsForThreads};

}  // namespace

void ParallelFor(std::int32_t count, int threads, const std::function<void(std::int32_t)>& task) {
    threads = std::min<std::int32_t>(std::max(threads, 1), count);
    if (threads > 1 && pool().TryRun(count, threads, task)) return;
    for (std::int32_t i = 0; i < count; ++i) task(i);
}

int ThreadsFor(std::int64_t pixels) {
    if (pixels < minPixelsForThreads.load()) return 1;
    return callThreads > 0 ? callThreads : ThreadCount();
}

CallThreads::CallThreads(int threads) : outer_(callThreads) {
    callThreads = std::clamp(threads, 0, kMaxThreads);
}

CallThreads::~CallThreads() {
    callThreads = outer_;
}

void SetMinPixelsForThreads(std::int64_t pixels) {
    minPixelsForThreads.store(pixels < 0 ? kMinPixelsForThreads : pixels);
}

}  // namespace engine

inline namespace HISTEQ_ABI {

void SetThreadCount(int count) {
    engine::configured.store(count > 0 ? std::min(count, engine::kMaxThreads) : 0);
}

int ThreadCount() {
    const int n = engine::configured.load();
    if (n > 0) return n;
    static const int byDefault = engine::DefaultThreadCount();
    return byDefault;
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
