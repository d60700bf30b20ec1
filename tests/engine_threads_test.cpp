// The worker pool: every task runs once, errors reach the caller, and equalizations started
// from several threads at once neither block each other nor mix their results.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/histeq.h"
#include "engine/interpolate.h"
#include "engine/threads.h"
#include "image/cimage.h"
#include "support/code_paths.h"
#include "support/images.h"

namespace histeq::engine {
namespace {

TEST(Threads, CountIsSetAndRestored) {
    const int byDefault = ThreadCount();
    EXPECT_GE(byDefault, 1);
    SetThreadCount(3);
    EXPECT_EQ(ThreadCount(), 3);
    SetThreadCount(0);
    EXPECT_EQ(ThreadCount(), byDefault);
}

TEST(Threads, CountOfOneCallIsThatCallersAlone) {
    // a call's own count holds on its thread while it runs and nowhere else: not on another
    // thread, not after it, and the process-wide count stays as it was
    constexpr std::int64_t kLarge = 1 << 24;
    SetThreadCount(3);
    {
        const CallThreads call(5);
        EXPECT_EQ(ThreadsFor(kLarge), 5);
        EXPECT_EQ(ThreadsFor(16), 1);
        {
            const CallThreads inner(0);  // no count of its own: the process-wide one
            EXPECT_EQ(ThreadsFor(kLarge), 3);
        }
        EXPECT_EQ(ThreadsFor(kLarge), 5);
        int elsewhere = 0;
        std::thread other([&] { elsewhere = ThreadsFor(kLarge); });
        other.join();
        EXPECT_EQ(elsewhere, 3);
    }
    EXPECT_EQ(ThreadsFor(kLarge), 3);
    EXPECT_EQ(ThreadCount(), 3);

    // and through the public passes: the same bytes with any count, the setting untouched
    std::vector<std::uint8_t> first(400 * 300 * 3), again;
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<std::uint8_t>(i * 7 % 251);
    again = first;
    Equalize({first.data(), 1200, 400, 300, 3}, Params{}, 1);
    Equalize({again.data(), 1200, 400, 300, 3}, Params{}, 4);
    EXPECT_EQ(first, again);
    EXPECT_EQ(ThreadCount(), 3);
    SetThreadCount(0);
}

TEST(Threads, EveryTaskRunsExactlyOnce) {
    for (int threads : {1, 2, 4, 9})
        for (int count : {0, 1, 3, 100}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            ParallelFor(count, threads, [&](std::int32_t i) { ++runs[i]; });
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1)
                    << threads << " threads, task " << i << " of " << count;
        }
}

TEST(Threads, FirstErrorReachesTheCallerAndThePoolStaysUsable) {
    EXPECT_THROW(ParallelFor(50, 3,
                             [](std::int32_t i) {
                                 if (i == 17) throw std::runtime_error("task 17");
                             }),
                 std::runtime_error);
    std::atomic<int> sum{0};
    ParallelFor(10, 3, [&](std::int32_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 45);
}

TEST(Threads, ConcurrentEqualizationsGiveTheirOwnResults) {
    // two pictures, each equalized alone first, then both again from four threads at once
    testing::UseCodePath use({AvailableInstructionSets().back(), 2});
    std::vector<Cimage> images(4);
    std::vector<std::vector<std::uint8_t>> expected(2);
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(images[k].CreateNewImage(320, 240));
        testing::Fill(images[k], k ? testing::Pattern::kNoise : testing::Pattern::kSmooth, 5);
        images[k].AdaptHistEqualize(8, 6, 0.01, k == 1, 0, 0.4);
        expected[k] = testing::Pixels(images[k]);
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                Cimage& img = images[i];
                img.CreateNewImage(320, 240);
                testing::Fill(img, i % 2 ? testing::Pattern::kNoise : testing::Pattern::kSmooth, 5);
                img.AdaptHistEqualize(8, 6, 0.01, i % 2 == 1, 0, 0.4);
                if (testing::Pixels(img) != expected[i % 2]) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Waits up to `limit` for the child; a child still running then is killed and counts as hung.
std::string ChildOutcome(pid_t child, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return "hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "failed";
    return "died of signal " + std::to_string(WTERMSIG(status));
}

// A child made by fork() after the workers started has none of them: its loops must not wait
// for them, whether the parent was idle or in the middle of a loop on another thread.
TEST(Threads, ForkedChildRunsLoopsOfItsOwn) {
    ParallelFor(64, 2, [](std::int32_t) {});  // the workers exist
    std::atomic<bool> stop{false};
    for (const bool busyParent : {false, true}) {
        std::thread other;
        if (busyParent)
            other = std::thread([&] {
                while (!stop)
                    ParallelFor(8, 2, [](std::int32_t) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    });
            });
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::atomic<int> sum{0};
            ParallelFor(100, 2, [&](std::int32_t i) { sum += i; });
            Cimage image;  // 512 x 512 pixels: an equalization on two threads
            bool ok = sum == 4950 && image.CreateNewImage(512, 512);
            testing::Fill(image, testing::Pattern::kSmooth, 3);
            SetThreadCount(2);
            try {
                image.AdaptHistEqualize(8, 8, 0.01, false, 0, 0.4);
            } catch (...) {
                ok = false;
            }
            _exit(ok ? 0 : 1);
        }
        EXPECT_EQ(ChildOutcome(child, std::chrono::seconds(20)), "")
            << (busyParent ? "parent in a loop" : "parent idle");
        stop = true;
        if (other.joinable()) other.join();
        stop = false;
    }
}

}  // namespace
}  // namespace histeq::engine
