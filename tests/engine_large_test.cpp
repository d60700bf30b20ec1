// Whole passes at the sizes where single precision and 32-bit products stop being exact, against
// the plain reference on every code path. Each takes seconds, so they run in the Release suite
// only (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"
#include "support/trials.h"
#include "support/volume_reference.h"

namespace histeq {
namespace {

using testing::PictureKind;
using testing::Trial;

constexpr ChannelMode kC = ChannelMode::kCombined;

TEST(LargePictures, MatchTheReferenceOnEveryPath) {
    const Trial trials[] = {
        // S = 17,287,203 counts in one histogram: past 2^24, the general mapping
        {2401, 2399, {1, 1, 0.01, kC, 0, 0.4}, PictureKind::kSmooth, 1},
        // S past 2^26, where A through single precision differs from the exact ceiling
        {4370, 5158, {1, 1, 0.01, kC, 0, 0.4}, PictureKind::kSmooth, 2},
        // the middle block of 3000 x 3000 pixels: past 2^22 (no fixed point) and past 8,421,504
        // (255 times the area leaves 32 bits)
        {6000, 6000, {2, 2, 0.01, kC, 0, 0.4}, PictureKind::kSmooth, 3, 1},
        // one row whose width rounds down in single precision: the tile rule's next even size
        {33'554'434, 1, {1, 1, 0.01, kC, 0, 0.4}, PictureKind::kNoise, 4, 1},
        // 16-bit blocks of 8193 x 8193 pixels: past 2^26, where quotients are corrected by
        // their remainders instead of truncated
        {16386, 16386, {1, 1, 0.01, kC, 0, 0.4}, PictureKind::kSmooth, 5, 1, 16},
    };
    const std::vector<testing::CodePath> paths = testing::AllCodePaths();
    for (const Trial& t : trials) {
        testing::ExpectMatchesReference(t, paths);
        if (HasFatalFailure()) return;
    }
}

// A volume whose blocks pass 2^22 voxels (2 x 2 x 2 tiles of 164^3), which the 8-bit
// interpolation divides exactly in 64 bits instead of through the fixed-point reciprocal.
TEST(LargeVolumes, BlocksBeyondTheFixedPointMatchTheReference) {
    constexpr int kSide = 327;
    testing::VolumeOf<std::uint8_t> vol{
        kSide, kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * kSide)};
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> noise(0, 40);
    for (std::size_t i = 0; i < vol.voxels.size(); ++i)
        vol.voxels[i] =
            static_cast<std::uint8_t>((i % kSide + i / (kSide * kSide)) % 200 + noise(rng));
    const VolumeParams p{2, 2, 2, 0.02, kUniform, 0.4};
    testing::VolumeOf<std::uint8_t> expected = vol;
    testing::ReferenceEqualizeVolume(expected, p);
    for (const testing::CodePath& path :
         {testing::CodePath{engine::kPortable, 1},
          testing::CodePath{engine::AvailableInstructionSets().back(), 2}}) {
        std::vector<std::uint8_t> got = vol.voxels;
        {
            const testing::UseCodePath use(path);
            EqualizeVolume(
                {got.data(), kSide, std::ptrdiff_t{kSide} * kSide, kSide, kSide, kSide, 8}, p);
        }
        const auto at = std::mismatch(got.begin(), got.end(), expected.voxels.begin());
        EXPECT_TRUE(at.first == got.end())
            << path.Name() << ": voxel " << (at.first - got.begin()) << " expected "
            << int{*at.second} << ", got " << int{*at.first};
    }
}

}  // namespace
}  // namespace histeq
