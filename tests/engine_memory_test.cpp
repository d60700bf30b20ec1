// Memory running out anywhere in an equalization: each allocation the engine makes fails in
// turn, and every failure must reach the caller as std::runtime_error naming what could not be
// allocated, before any pixel changes. This binary's operator new fails on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"

namespace {

// Allocations still granted before one fails; below 0 none fails.
std::atomic<long> grantsLeft{-1};

}  // namespace

void* operator new(std::size_t size) {
    if (grantsLeft.load() >= 0 && grantsLeft.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace histeq {
namespace {

// Runs call with allocation 0, 1, 2, ... failing until it succeeds; returns how many failed.
template <class Call, class Unchanged>
int FailEachAllocation(Call call, Unchanged unchanged) {
    for (int n = 0;; ++n) {
        std::string error;
        grantsLeft = n;
        try {
            call();
            grantsLeft = -1;
            return n;
        } catch (const std::runtime_error& e) {
            grantsLeft = -1;
            error = e.what();
        } catch (const std::bad_alloc&) {
            grantsLeft = -1;
            ADD_FAILURE() << "std::bad_alloc escaped at allocation " << n;
            return n;
        }
        EXPECT_EQ(error.rfind("cannot allocate ", 0), 0u) << "allocation " << n << ": " << error;
        EXPECT_TRUE(unchanged()) << "allocation " << n << ": " << error;
    }
}

TEST(Memory, EveryFailedAllocationIsARuntimeErrorBeforeAnyPixelChanges) {
    struct Case {
        int width, height, channels;
        Params p;
    };
    // one tile (counted in slices), and a grid with margins, per channel
    for (const Case& c : {Case{40, 30, 3, {1, 1}}, Case{37, 29, 4, {3, 2, 0.01, ChannelMode::kSeparate}}}) {
        std::vector<std::uint8_t> original(static_cast<std::size_t>(c.width) * c.height * c.channels);
        for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i * 13 % 251);
        std::vector<std::uint8_t> px = original;
        const ImageView view{px.data(), c.width * c.channels, c.width, c.height, c.channels};
        for (const testing::CodePath& path : testing::AllCodePaths()) {
            if (path.threads != 1) continue;  // the workers' own allocations come and go
            testing::UseCodePath use(path);
            // each try from the original pixels (the same buffer: no allocation)
            const int failed = FailEachAllocation(
                [&] {
                    px = original;
                    Equalize(view, c.p);
                },
                                                  [&] { return px == original; });
            EXPECT_GE(failed, 3) << path.Name();
            // the region interface, with the counts kept for inspection
            FailEachAllocation(
                [&] {
                    px = original;
                    TileCounts counts(c.width, c.height, c.channels, c.p);
                    CountRegion(counts, view, 0, 0);
                    InterpolateRegion(MakeTables(std::move(counts), true), view, 0, 0);
                },
                [&] { return px == original; });
        }
    }
}

}  // namespace
}  // namespace histeq
