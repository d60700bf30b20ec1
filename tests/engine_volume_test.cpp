// Volumes against the plain 3-D reference on random volumes whose sizes are not multiples of the
// tiles, on every code path; boxes that split a volume give the whole's result; a volume of one
// picture repeated, in one tile along Z, gives every slice that picture's 2-D result; and bad
// input is refused before any voxel changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"
#include "support/volume_reference.h"

namespace histeq {
namespace {

using testing::AllCodePaths;
using testing::CodePath;
using testing::UseCodePath;
using testing::VolumeOf;

// The three patterns MakeVolume draws: each sample uniform, a diagonal ramp with a little noise,
// or one of four levels.
enum class Kind { kNoise, kSmooth, kFewLevels };

// One volume's sizes, settings, pattern and seed. A depth of 16 selects 16-bit samples in
// ExpectReference, and any other value selects 8-bit.
struct VolumeTrial {
    int width, height, slices;
    VolumeParams p;
    Kind kind;
    std::uint32_t seed;
    int depth = 8;
};

// Builds the failure text from every field, so a failing trial can be picked out and rerun.
std::string Describe(const VolumeTrial& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + "x" +
           std::to_string(t.slices) + " tiles " + std::to_string(t.p.TileX) + "x" +
           std::to_string(t.p.TileY) + "x" + std::to_string(t.p.TileZ) + " cut " +
           std::to_string(t.p.CutLimit) + " distri " + std::to_string(t.p.Distri) + " seed " +
           std::to_string(t.seed) + " " + std::to_string(t.depth) + "-bit";
}

// Noise, a smooth ramp with noise, or a few levels; 16-bit samples spread over 0..65535 with
// noise in the low bits.
template <class T>
VolumeOf<T> MakeVolume(const VolumeTrial& t) {
    // Voxels are laid out x fastest, then y, then z. The size is multiplied in size_t, so the
    // product is not formed in int.
    VolumeOf<T> v{t.width, t.height, t.slices,
                  std::vector<T>(static_cast<std::size_t>(t.width) * t.height * t.slices)};
    // The volume depends only on the seed. A byte is drawn for every voxel even where the pattern
    // overwrites it, so the patterns share one order of draws.
    std::mt19937 rng(t.seed);
    std::uniform_int_distribution<int> byte(0, 255), small(-12, 12), few(0, 3), low(-128, 128);
    // 257 maps 0..255 onto the 16-bit span exactly, since 255 * 257 = 65535. kTop is the type's
    // largest value.
    constexpr int kScale = sizeof(T) == 2 ? 257 : 1, kTop = sizeof(T) == 2 ? 65535 : 255;
    for (T& s : v.voxels) {
        // The index comes from the sample's place in the vector and is split back into
        // coordinates. For example, in a 61 x 47 volume, i = 2929 gives x = 2929 % 61 = 1, y = 48
        // % 47 = 1 and z = 48 / 47 = 1.
        const std::size_t i = &s - v.voxels.data();
        const int x = static_cast<int>(i % t.width), y = static_cast<int>(i / t.width % t.height),
                  z = static_cast<int>(i / t.width / t.height);
        int n = byte(rng);
        // The ramp part runs 40..189 and the noise adds -12..12, so smooth samples stay within
        // 28..201 before scaling.
        if (t.kind == Kind::kSmooth) n = 40 + (3 * x + 2 * y + 5 * z) % 150 + small(rng);
        // The four levels are 30, 90, 150 and 210.
        if (t.kind == Kind::kFewLevels) n = 30 + 60 * few(rng);
        // For 16-bit samples the low noise can push a scaled 0 below zero or a scaled 255 past
        // 65535, and the clamp pulls both back into range. For 8-bit samples there is no noise and
        // every pattern is already within 0..255.
        s = static_cast<T>(std::clamp(n * kScale + (kScale > 1 ? low(rng) : 0), 0, kTop));
    }
    return v;
}

// The engine's format for each sample type used here: float and double give kFloat, int16_t gives
// kSigned, and uint8_t and uint16_t give kUnsigned.
template <class T>
constexpr SampleFormat kFormatOf = std::is_floating_point_v<T> ? SampleFormat::kFloat
                                   : std::is_signed_v<T>       ? SampleFormat::kSigned
                                                               : SampleFormat::kUnsigned;

// A volume in its own buffer whose rows and slices end in marked spare samples: the engine must
// read and write the voxels only.
template <class T>
struct VolumeBuffer {
    // The mark is 0xA5 converted to T. Every sample starts as the mark, and the constructor then
    // overwrites only the voxels.
    static constexpr T kMark = 0xA5;
    int width, height, slices;
    // Box multiplies both strides by sizeof(T) to give the view its strides in bytes.
    std::ptrdiff_t stride, sliceStride;  // in samples
    std::vector<T> samples;

    // Each row gets 3 spare samples and each slice 5 more after its rows. For example, 61 x 47
    // gives a stride of 64 and a slice stride of 64 * 47 + 5 = 3013.
    explicit VolumeBuffer(const VolumeOf<T>& v)
        : width(v.width),
          height(v.height),
          slices(v.slices),
          stride(v.width + 3),
          sliceStride(stride * v.height + 5),
          samples(static_cast<std::size_t>(sliceStride) * v.slices, kMark) {
        // Copies the dense volume row by row into the padded layout.
        for (int z = 0; z < slices; ++z)
            for (int y = 0; y < height; ++y) std::copy_n(&v.at(0, y, z), width, At(0, y, z));
    }
    // x may run past width here: SpareUntouched reads the spare samples at the end of each row
    // through this.
    T* At(int x, int y, int z) { return samples.data() + z * sliceStride + y * stride + x; }
    // The box of w x h x s voxels at (x, y, z).
    VolumeView Box(int x, int y, int z, int w, int h, int s) {
        // The view starts at the box's first voxel, keeps the whole buffer's byte strides, and
        // takes its depth in bits from the type: 8, 16, 32 or 64.
        return {reinterpret_cast<std::uint8_t*>(At(x, y, z)),
                stride * static_cast<std::ptrdiff_t>(sizeof(T)),
                sliceStride * static_cast<std::ptrdiff_t>(sizeof(T)),
                w,
                h,
                s,
                8 * static_cast<int>(sizeof(T)),
                kFormatOf<T>};
    }
    // The whole volume as a single box.
    VolumeView View() { return Box(0, 0, 0, width, height, slices); }
    // Copies the voxels back into a dense volume and drops the spare samples, so results can be
    // compared with the reference layout.
    VolumeOf<T> Voxels() {
        VolumeOf<T> v{width, height, slices,
                      std::vector<T>(static_cast<std::size_t>(width) * height * slices)};
        for (int z = 0; z < slices; ++z)
            for (int y = 0; y < height; ++y) std::copy_n(At(0, y, z), width, &v.at(0, y, z));
        return v;
    }
    // True only if every spare sample still holds the mark, so a read or write past a row or slice
    // shows up as a failure.
    bool SpareUntouched() {
        for (int z = 0; z < slices; ++z) {
            for (int y = 0; y < height; ++y)
                for (int x = width; x < stride; ++x)
                    if (*At(x, y, z) != kMark) return false;
            // The spare samples after a slice's last row: from stride * height up to sliceStride,
            // which is 5 samples here.
            for (std::ptrdiff_t k = stride * height; k < sliceStride; ++k)
                if (samples[z * sliceStride + k] != kMark) return false;
        }
        return true;
    }
};

// Returns an empty string when every voxel is within `within` of the expected value. Otherwise it
// returns the coordinates and both values of the first voxel that is not. The samples are widened
// to int, so a difference between 16-bit values cannot wrap.
template <class T>
std::string FirstDifference(const VolumeOf<T>& expected, const VolumeOf<T>& got, int within = 0) {
    for (std::size_t i = 0; i < expected.voxels.size(); ++i)
        if (std::abs(int{expected.voxels[i]} - int{got.voxels[i]}) > within)
            return "voxel (" + std::to_string(i % expected.width) + ", " +
                   std::to_string(i / expected.width % expected.height) + ", " +
                   std::to_string(i / expected.width / expected.height) + "): expected " +
                   std::to_string(expected.voxels[i]) + ", got " + std::to_string(got.voxels[i]);
    return {};
}

// The reference result is made once. Each code path then starts from a fresh padded copy of the
// original, so one path's output never feeds the next. An ASSERT failure ends only this helper,
// and the remaining trials still run.
template <class T>
void ExpectReferenceOnEveryPath(const VolumeTrial& t) {
    const VolumeOf<T> original = MakeVolume<T>(t);
    VolumeOf<T> expected = original;
    testing::ReferenceEqualizeVolume(expected, t.p);
    for (const CodePath& path : AllCodePaths()) {
        VolumeBuffer<T> buf(original);
        {
            // The block limits the chosen code path to the equalize call; the comparisons below
            // run outside it.
            const UseCodePath use(path);
            EqualizeVolume(buf.View(), t.p);
        }
        const std::string diff = FirstDifference(expected, buf.Voxels());
        ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << path.Name() << ": " << diff;
        ASSERT_TRUE(buf.SpareUntouched()) << Describe(t) << ", " << path.Name();
    }
}

// Only a depth of 16 selects uint16_t; anything else runs as uint8_t.
void ExpectReference(const VolumeTrial& t) {
    if (t.depth == 16)
        ExpectReferenceOnEveryPath<std::uint16_t>(t);
    else
        ExpectReferenceOnEveryPath<std::uint8_t>(t);
}

TEST(Volume, MatchesTheReferenceOnEveryPath) {
    // The tile settings are counts of tiles along each axis, and most sizes do not divide evenly.
    // For example, 61 voxels over 4 tiles, or 29 slices over 5.
    const std::vector<VolumeTrial> trials = {
        {61, 47, 29, {4, 3, 5, 0.01, kUniform, 0.4}, Kind::kSmooth, 1},
        {64, 48, 32, {8, 8, 8, 0.01, kUniform, 0.4}, Kind::kNoise, 2},  // whole tiles
        {33, 21, 13, {5, 7, 3, 0.2, kExponential, 0.5}, Kind::kNoise, 3},
        {40, 30, 9, {2, 2, 1, 1.0, kRayleigh, 0.3}, Kind::kFewLevels, 4},  // one tile deep
        {7, 5, 3, {7, 5, 3, 0.0, kUniform, 0.4}, Kind::kNoise, 5},         // a voxel a tile
        {1, 1, 1, {1, 1, 1, 0.01, kUniform, 0.4}, Kind::kNoise, 6},
        {90, 3, 50, {1, 1, 50, 0.05, kUniform, 0.4}, Kind::kSmooth, 7},  // 50 tiles deep
        {37, 29, 17, {3, 4, 2, 0.02, kUniform, 0.4}, Kind::kSmooth, 8, 16},
        {23, 31, 11, {5, 2, 3, 0.5, kRayleigh, 0.12}, Kind::kNoise, 9, 16},
        {12, 9, 33, {1, 1, 1, 1.0, kUniform, 0.4}, Kind::kNoise, 10},  // one tile
        {12, 9, 33, {1, 1, 1, 0.01, kExponential, 0.4}, Kind::kNoise, 11, 16},
        // 16-bit blocks of 2 x 201 x 201 voxels: more rows times slices than pairs hold
        {4, 402, 402, {2, 2, 2, 0.01, kUniform, 0.4}, Kind::kSmooth, 12, 16},
    };
    for (const VolumeTrial& t : trials) ExpectReference(t);
}

// Boxes cut at random along every axis, counted into counts of their own that are added, and
// interpolated one by one with the tables of the sum.
template <class T>
void ExpectBoxesMatchWhole(const VolumeTrial& t, std::uint32_t seed) {
    // The whole volume is equalized in a single call, under the code path the caller has selected.
    // Its result is the target for the boxes.
    const VolumeOf<T> original = MakeVolume<T>(t);
    VolumeBuffer<T> whole(original);
    EqualizeVolume(whole.View(), t.p);

    std::mt19937 rng(seed);
    // Cuts are 0, the size, and three draws from 1..size, sorted and deduplicated. For example,
    // size 27 with draws 9, 27, 9 gives {0, 9, 27}: repeated draws merge and a draw of the size
    // adds no empty box. Each axis therefore gets 1 to 4 non-empty slabs.
    const auto cuts = [&](int size) {
        std::vector<int> c = {0, size};
        for (int k = 0; k < 3; ++k) c.push_back(std::uniform_int_distribution<int>(1, size)(rng));
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        return c;
    };
    // All three axes draw from the same generator in this order, so the seed alone fixes the grid.
    const std::vector<int> xs = cuts(t.width), ys = cuts(t.height), zs = cuts(t.slices);
    VolumeBuffer<T> boxes(original);
    const int depth = 8 * static_cast<int>(sizeof(T));
    // Each part is sized for the whole volume but counts only its own box at its offset. Adding
    // every part into total should reproduce the whole volume's counts.
    VolumeCounts total(t.width, t.height, t.slices, t.p, depth);
    // Visits every box of the grid, with z outermost, passing the box and its origin in voxels.
    // Both passes below use the same cuts, so they visit the same boxes.
    const auto forEachBox = [&](auto f) {
        for (std::size_t k = 0; k + 1 < zs.size(); ++k)
            for (std::size_t j = 0; j + 1 < ys.size(); ++j)
                for (std::size_t i = 0; i + 1 < xs.size(); ++i)
                    f(boxes.Box(xs[i], ys[j], zs[k], xs[i + 1] - xs[i], ys[j + 1] - ys[j],
                                zs[k + 1] - zs[k]),
                      xs[i], ys[j], zs[k]);
    };
    // Every box is counted before any box is interpolated. Boxes share one buffer, so counting
    // after a neighbour had been rewritten in place would count changed voxels.
    forEachBox([&](VolumeView box, int x, int y, int z) {
        VolumeCounts part(t.width, t.height, t.slices, t.p, depth);
        CountVolumeRegion(part, box, x, y, z);
        total.Add(part);
    });
    // The tables are made once from the summed counts; total is not used after being moved.
    const VolumeTables tables = MakeVolumeTables(std::move(total));
    forEachBox([&](VolumeView box, int x, int y, int z) {
        InterpolateVolumeRegion(tables, box, x, y, z);
    });
    // The boxes must match the whole-volume result exactly, with no tolerance.
    const std::string diff = FirstDifference(whole.Voxels(), boxes.Voxels());
    EXPECT_TRUE(diff.empty()) << Describe(t) << ", cut with seed " << seed << ": " << diff;
    EXPECT_TRUE(boxes.SpareUntouched()) << Describe(t);
}

// Runs on the portable path and on the last instruction set available. Seeds 1 to 4 vary both the
// volume and the cuts; the 16-bit cuts use seed + 10.
TEST(Volume, BoxesGiveTheWholeResult) {
    for (const CodePath& path :
         {CodePath{engine::kPortable, 1}, CodePath{engine::AvailableInstructionSets().back(), 2}}) {
        const UseCodePath use(path);
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            ExpectBoxesMatchWhole<std::uint8_t>(
                {45, 38, 27, {4, 3, 3, 0.02, kUniform, 0.4}, Kind::kSmooth, seed}, seed);
            ExpectBoxesMatchWhole<std::uint16_t>(
                {29, 17, 21, {3, 2, 4, 0.1, kRayleigh, 0.4}, Kind::kNoise, seed, 16}, seed + 10);
        }
    }
}

// One tile along Z over slices that are all one picture: the tiles' counts are the picture's
// times the tile's slices, so without clipping every slice is the 2-D result byte for byte. With
// clipping the limit and the spread are rounded for tiles that many times larger: within one
// level (257 for 16-bit samples) where tiles are large beside the 256 levels.
template <class T>
void ExpectSlicesOfOnePicture(int width, int height, int slices, const VolumeParams& p,
                              std::uint32_t seed) {
    // A single-slice picture, with its depth taken from T.
    const VolumeTrial t{width, height, 1, p, Kind::kSmooth, seed, 8 * int{sizeof(T)}};
    const VolumeOf<T> picture = MakeVolume<T>(t);
    // The picture is appended once per slice, so every slice holds identical voxels.
    VolumeOf<T> stack{width, height, slices, {}};
    for (int z = 0; z < slices; ++z)
        stack.voxels.insert(stack.voxels.end(), picture.voxels.begin(), picture.voxels.end());
    VolumeBuffer<T> buf(stack);
    EqualizeVolume(buf.View(), p);

    // The 2-D parameters copy every volume setting except TileZ.
    std::vector<T> flat = picture.voxels;
    Params q;
    q.TileX = p.TileX;
    q.TileY = p.TileY;
    q.CutLimit = p.CutLimit;
    q.Distri = p.Distri;
    q.Alpha = p.Alpha;
    // The flat picture is passed as one channel, with its stride in bytes and its depth in bits.
    Equalize({reinterpret_cast<std::uint8_t*>(flat.data()),
              static_cast<std::ptrdiff_t>(width * sizeof(T)), width, height, 1,
              8 * static_cast<int>(sizeof(T))},
             q);
    VolumeOf<T> expected{width, height, slices, {}};
    for (int z = 0; z < slices; ++z)
        expected.voxels.insert(expected.voxels.end(), flat.begin(), flat.end());
    const int within = p.CutLimit >= 1.0 ? 0 : sizeof(T) == 2 ? 257 : 1;
    const std::string diff = FirstDifference(expected, buf.Voxels(), within);
    EXPECT_TRUE(diff.empty()) << width << "x" << height << "x" << slices << " limit " << p.CutLimit
                              << " distri " << p.Distri << " " << sizeof(T) * 8 << "-bit: " << diff;
}

// The exact case uses 6 x 5 tiles and a cut of 1.0, so it must match byte for byte. The clipped
// cases use pictures of about 512 x 301 in 2 x 1 tiles, so each tile holds roughly 77000 voxels.
// The seeds change with the slice count.
TEST(Volume, OneTileDeepOverOnePictureGivesThePictureResult) {
    for (const int slices : {1, 2, 5, 8})
        for (const std::int32_t distri : {kUniform, kExponential, kRayleigh}) {
            const VolumeParams exact{6, 5, 1, 1.0, distri, 0.4};
            ExpectSlicesOfOnePicture<std::uint8_t>(97, 71, slices, exact, 3 + slices);
            ExpectSlicesOfOnePicture<std::uint16_t>(53, 44, slices, exact, 7 + slices);
            for (const double limit : {0.01, 0.3}) {
                const VolumeParams clipped{2, 1, 1, limit, distri, 0.4};
                ExpectSlicesOfOnePicture<std::uint8_t>(512, 301, slices, clipped, 5 + slices);
                ExpectSlicesOfOnePicture<std::uint16_t>(511, 300, slices, clipped, 9 + slices);
            }
        }
}

TEST(Volume, BadInputIsRefusedBeforeAnyVoxelChanges) {
    // The default settings are not read by MakeVolume; only the sizes, pattern and seed shape this
    // volume.
    const VolumeTrial t{20, 10, 4, {}, Kind::kNoise, 1};
    const VolumeOf<std::uint8_t> original = MakeVolume<std::uint8_t>(t);
    // tiles outside 1-50, or more than the voxels along their axis, each naming its setting
    const struct {
        VolumeParams p;
        const char* named;
    } settings[] = {{{0, 2, 2}, "TileX"},
                    {{2, 51, 2}, "TileY"},
                    {{2, 2, -1}, "TileZ"},
                    {{21, 2, 2}, "TileX"},
                    {{2, 11, 2}, "TileY"},
                    {{2, 2, 5}, "TileZ"},
                    {{2, 2, 2, -0.5}, "CutLimit"},
                    {{2, 2, 2, 0.01, 3}, "Distri"},
                    {{2, 2, 2, 0.01, kRayleigh, 0.0}, "Alpha"}};
    // Each setting gets a fresh buffer. It must be refused with a SettingError whose message
    // contains the setting's name, and the voxels must be unchanged whether or not it throws.
    // Against this 20 x 10 x 4 volume, 21, 11 and 5 tiles each exceed their axis, and 51 exceeds
    // 50.
    for (const auto& s : settings) {
        VolumeBuffer<std::uint8_t> buf(original);
        try {
            EqualizeVolume(buf.View(), s.p);
            ADD_FAILURE() << s.named << " accepted";
        } catch (const SettingError& e) {
            EXPECT_NE(std::string(e.what()).find(s.named), std::string::npos) << e.what();
        }
        EXPECT_TRUE(FirstDifference(original, buf.Voxels()).empty()) << s.named;
    }

    // These counts are made without a depth; a box of depth 16 is refused against them below.
    const VolumeParams p{2, 2, 2};
    VolumeBuffer<std::uint8_t> buf(original);
    VolumeCounts counts(20, 10, 4, p);
    // boxes off the volume, of another depth, or whose rows or slices overlap
    VolumeView off = buf.Box(0, 0, 0, 20, 10, 4);
    // A whole-volume box placed at z = 1 would reach slice 4 of a 4-slice volume.
    EXPECT_THROW(CountVolumeRegion(counts, off, 0, 0, 1), std::invalid_argument);
    VolumeView deep = off;
    deep.depth = 16;
    EXPECT_THROW(CountVolumeRegion(counts, deep, 0, 0, 0), std::invalid_argument);
    VolumeView overlapping = off;
    // A slice stride of 9 rows under 10-row slices starts slice 1 on the last row of slice 0.
    overlapping.sliceStride = overlapping.stride * 9;
    EXPECT_THROW(CountVolumeRegion(counts, overlapping, 0, 0, 0), std::invalid_argument);
    // None of the three refused boxes may leave anything in the counts.
    EXPECT_TRUE(std::all_of(counts.data().begin(), counts.data().end(),
                            [](std::int64_t c) { return c == 0; }));
    EXPECT_THROW(VolumeCounts(0, 10, 4, p), std::invalid_argument);

    // counts missing a box, or counted twice, are refused naming a tile
    CountVolumeRegion(counts, buf.Box(0, 0, 0, 20, 10, 3), 0, 0, 0);
    // Slices 0..2 are counted and slice 3 is not. Tables are refused, and the message is expected
    // to contain "slice 1".
    try {
        (void)MakeVolumeTables(counts);
        ADD_FAILURE() << "counts of part of the volume made tables";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("slice 1"), std::string::npos) << e.what();
    }
    // Counting slice 3 completes the counts, so tables can be made below.
    CountVolumeRegion(counts, buf.Box(0, 0, 3, 20, 10, 1), 0, 0, 3);
    // Counts made with another tile setting, 2 x 2 x 1, cannot be added.
    EXPECT_THROW(counts.Add(VolumeCounts(20, 10, 4, {2, 2, 1})), std::invalid_argument);
    const VolumeTables tables = MakeVolumeTables(counts);
    // A 20-wide box at x = 1 would reach past the volume's width.
    EXPECT_THROW(InterpolateVolumeRegion(tables, off, 1, 0, 0), std::invalid_argument);
    // Counting only reads, and the one interpolation was refused, so the buffer must still equal
    // the original.
    EXPECT_TRUE(FirstDifference(original, buf.Voxels()).empty());
}

// Volumes of every sample type in a chosen input range: voxels spread a little past the range
// (clamped into it), and for floating point NaN and infinities, some whole slices of them so that
// tiles count nothing.
struct RangeTrial {
    int width, height, slices;
    // The volume's tile settings, cut, distribution and alpha, as in VolumeTrial.
    VolumeParams p;
    SampleRange range;  // the input range, or the voxels' spread where `image`
    bool image;         // the volume's own extremes as its range
    std::uint32_t seed;
    int blankSlices = 0;  // leading slices of NaN (floating point)
};

// The spread is the range widened by a sixteenth of its span on each side and limited to the type.
// For example, {10, 200} in uint8_t gives lo = max(-1.875, 0) = 0 and hi = 211.875.
template <class T>
VolumeOf<T> MakeRangeVolume(const RangeTrial& t) {
    VolumeOf<T> v{t.width, t.height, t.slices,
                  std::vector<T>(static_cast<std::size_t>(t.width) * t.height * t.slices)};
    std::mt19937 rng(t.seed);
    const double span = t.range.hi - t.range.lo;
    const double lo = std::max<double>(t.range.lo - span / 16, std::numeric_limits<T>::lowest());
    const double hi = std::min<double>(t.range.hi + span / 16, std::numeric_limits<T>::max());
    std::uniform_real_distribution<double> spread(lo, hi), noise(-span / 40, span / 40);
    std::uniform_int_distribution<int> odd(0, 99);
    for (T& s : v.voxels) {
        const std::size_t i = &s - v.voxels.data();
        const int x = static_cast<int>(i % t.width), y = static_cast<int>(i / t.width % t.height),
                  z = static_cast<int>(i / t.width / t.height);
        // Odd seeds draw uniformly over the spread. Even seeds follow a ramp with a period of 97
        // steps across the range, plus noise of up to a fortieth of the span.
        double n = t.seed % 2
                       ? spread(rng)
                       : t.range.lo + span * ((3 * x + 2 * y + 5 * z) % 97) / 97.0 + noise(rng);
        // The clamp keeps n within the type's limits, so the rounding below cannot produce a value
        // T cannot hold.
        n = std::clamp(n, lo, hi);
        // Each of NaN, +infinity and -infinity replaces 1 voxel in 100 (k = 0, 1, 2). Every voxel
        // of the leading blank slices is NaN. k is drawn for every voxel, so blank slices do not
        // shift the later draws.
        if constexpr (std::is_floating_point_v<T>) {
            const int k = odd(rng);
            s = z < t.blankSlices ? std::numeric_limits<T>::quiet_NaN()
                : k == 0          ? std::numeric_limits<T>::quiet_NaN()
                : k == 1          ? std::numeric_limits<T>::infinity()
                : k == 2          ? -std::numeric_limits<T>::infinity()
                                  : static_cast<T>(n);
        } else {
            // llround rounds halves away from zero before the conversion to T.
            s = static_cast<T>(std::llround(n));
        }
    }
    return v;
}

// Failure text for range trials, naming the range and whether it came from the image.
std::string Describe(const RangeTrial& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + "x" +
           std::to_string(t.slices) + " tiles " + std::to_string(t.p.TileX) + "x" +
           std::to_string(t.p.TileY) + "x" + std::to_string(t.p.TileZ) + " cut " +
           std::to_string(t.p.CutLimit) + " range [" + std::to_string(t.range.lo) + ", " +
           std::to_string(t.range.hi) + "]" + (t.image ? " of the image" : "") + " seed " +
           std::to_string(t.seed);
}

// The first voxel whose bits differ (NaN included).
template <class T>
std::string FirstBitDifference(const VolumeOf<T>& expected, const VolumeOf<T>& got) {
    // memcmp compares bits, so a NaN equals a NaN with the same bits, where operator== would never
    // match.
    for (std::size_t i = 0; i < expected.voxels.size(); ++i)
        if (std::memcmp(&expected.voxels[i], &got.voxels[i], sizeof(T)) != 0)
            return "voxel (" + std::to_string(i % expected.width) + ", " +
                   std::to_string(i / expected.width % expected.height) + ", " +
                   std::to_string(i / expected.width / expected.height) + "): expected " +
                   std::to_string(expected.voxels[i]) + ", got " + std::to_string(got.voxels[i]);
    return {};
}

// The range the trial asks for: its own, or the finite extremes of the voxels found here by
// hand and checked against the engine's measure.
template <class T>
SampleRange RangeOf(const RangeTrial& t, const VolumeOf<T>& v) {
    // A trial with an explicit range uses it unchanged.
    if (!t.image) return t.range;
    SampleExtent own;
    for (const T s : v.voxels)
        if (std::isfinite(static_cast<double>(s))) own.Merge({double(s), double(s)});
    // Measures through the padded buffer, so the engine reads the same strided view that
    // EqualizeVolume gets. A mismatch is reported but the measured extent is still used.
    VolumeBuffer<T> buf(v);
    const SampleExtent measured = MeasureVolumeRegion(buf.View());
    EXPECT_EQ(measured.lo, own.lo) << Describe(t);
    EXPECT_EQ(measured.hi, own.hi) << Describe(t);
    return ExtentRange(measured, 8 * sizeof(T), kFormatOf<T>);
}

// The same run as ExpectReferenceOnEveryPath, but with an explicit range and a bitwise comparison,
// which covers floating-point samples and their NaNs.
template <class T>
void ExpectRangeReferenceOnEveryPath(const RangeTrial& t) {
    const VolumeOf<T> original = MakeRangeVolume<T>(t);
    const SampleRange range = RangeOf(t, original);
    VolumeOf<T> expected = original;
    testing::ReferenceEqualizeVolumeRange(expected, t.p, range);
    for (const CodePath& path : AllCodePaths()) {
        VolumeBuffer<T> buf(original);
        {
            const UseCodePath use(path);
            EqualizeVolume(buf.View(), t.p, range);
        }
        const std::string diff = FirstBitDifference(expected, buf.Voxels());
        ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << path.Name() << ": " << diff;
        ASSERT_TRUE(buf.SpareUntouched()) << Describe(t) << ", " << path.Name();
    }
}

// Boxes cut at random along every axis, counted apart, added and interpolated one by one, give
// the whole volume's result.
template <class T>
void ExpectRangeBoxesMatchWhole(const RangeTrial& t) {
    const VolumeOf<T> original = MakeRangeVolume<T>(t);
    const SampleRange range = RangeOf(t, original);
    VolumeBuffer<T> whole(original);
    EqualizeVolume(whole.View(), t.p, range);
    // Offsetting the seed by 100 gives the cuts a generator separate from the one that made the
    // volume.
    std::mt19937 rng(t.seed + 100);
    const auto cuts = [&](int size) {
        std::vector<int> c = {0, size};
        for (int k = 0; k < 3; ++k) c.push_back(std::uniform_int_distribution<int>(1, size)(rng));
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        return c;
    };
    const std::vector<int> xs = cuts(t.width), ys = cuts(t.height), zs = cuts(t.slices);
    VolumeBuffer<T> boxes(original);
    const int depth = 8 * static_cast<int>(sizeof(T));
    // Total and every part carry the same format and range. Add refuses counts of another range,
    // as FloatingPointEdgesAndBadRanges checks.
    VolumeCounts total(t.width, t.height, t.slices, t.p, depth, kFormatOf<T>, range);
    const auto forEachBox = [&](auto f) {
        for (std::size_t k = 0; k + 1 < zs.size(); ++k)
            for (std::size_t j = 0; j + 1 < ys.size(); ++j)
                for (std::size_t i = 0; i + 1 < xs.size(); ++i)
                    f(boxes.Box(xs[i], ys[j], zs[k], xs[i + 1] - xs[i], ys[j + 1] - ys[j],
                                zs[k + 1] - zs[k]),
                      xs[i], ys[j], zs[k]);
    };
    forEachBox([&](VolumeView box, int x, int y, int z) {
        VolumeCounts part(t.width, t.height, t.slices, t.p, depth, kFormatOf<T>, range);
        CountVolumeRegion(part, box, x, y, z);
        total.Add(part);
    });
    const VolumeTables tables = MakeVolumeTables(std::move(total));
    forEachBox([&](VolumeView box, int x, int y, int z) {
        InterpolateVolumeRegion(tables, box, x, y, z);
    });
    const std::string diff = FirstBitDifference(whole.Voxels(), boxes.Voxels());
    EXPECT_TRUE(diff.empty()) << Describe(t) << ": " << diff;
    EXPECT_TRUE(boxes.SpareUntouched()) << Describe(t);
}

struct TypedRangeTrial {
    SampleFormat format;
    int depth;
    RangeTrial t;
};

// Calls f with a value of the chosen type, which serves only to carry the type. kFloat gives float
// at 32 bits and double otherwise. kSigned always gives int16_t. Otherwise depth 8 gives uint8_t
// and anything else gives uint16_t.
template <class F>
void ForType(const TypedRangeTrial& c, F f) {
    if (c.format == SampleFormat::kFloat) return c.depth == 32 ? f(float{}) : f(double{});
    if (c.format == SampleFormat::kSigned) return f(std::int16_t{});
    return c.depth == 8 ? f(std::uint8_t{}) : f(std::uint16_t{});
}

const std::vector<TypedRangeTrial>& RangeTrials() {
    using F = SampleFormat;
    // Built once and shared by both tests below.
    static const std::vector<TypedRangeTrial> trials = {
        {F::kUnsigned, 8, {41, 23, 19, {4, 3, 3, 0.02, kUniform, 0.4}, {10, 200}, false, 1}},
        {F::kUnsigned, 8, {17, 30, 12, {2, 3, 2, 0.3, kRayleigh, 0.3}, {40, 90}, true, 2}},
        // 12 significant bits, and a range between the ends of the type
        {F::kUnsigned, 16, {37, 29, 17, {3, 4, 2, 0.02, kUniform, 0.4}, {0, 4095}, false, 3}},
        {F::kUnsigned,
         16,
         {23, 31, 11, {5, 2, 3, 0.5, kExponential, 0.5}, {1000, 60000}, false, 4}},
        {F::kUnsigned, 16, {20, 20, 20, {2, 2, 4, 0.01, kUniform, 0.4}, {300, 3000}, true, 5}},
        // the type's whole span (N = 65535), and CT's Hounsfield units
        {F::kSigned, 16, {33, 21, 13, {5, 7, 3, 0.2, kUniform, 0.4}, {-32768, 32767}, false, 6}},
        {F::kSigned, 16, {29, 25, 15, {3, 3, 3, 0.01, kRayleigh, 0.4}, {-1024, 3071}, false, 7}},
        {F::kSigned, 16, {18, 26, 9, {2, 4, 2, 0.05, kUniform, 0.4}, {-900, 2000}, true, 8}},
        {F::kFloat, 32, {31, 27, 14, {4, 3, 5, 0.02, kUniform, 0.4}, {0, 1}, false, 9, 5}},
        {F::kFloat, 32, {26, 19, 21, {2, 2, 5, 0.1, kExponential, 0.3}, {-3, 5}, true, 10}},
        {F::kFloat, 64, {22, 35, 16, {3, 5, 4, 0.02, kUniform, 0.4}, {-5, 1000}, false, 11, 5}},
        {F::kFloat, 64, {25, 13, 12, {5, 2, 3, 1.0, kUniform, 0.4}, {0, 1}, true, 12}},
        // blocks of 2 x 201 x 201 voxels
        {F::kSigned, 16, {4, 402, 402, {2, 2, 2, 0.01, kUniform, 0.4}, {-1024, 3071}, false, 14}},
    };
    return trials;
}

TEST(Volume, EverySampleTypeAndRangeMatchesTheReferenceOnEveryPath) {
    for (const TypedRangeTrial& c : RangeTrials())
        ForType(c, [&](auto sample) { ExpectRangeReferenceOnEveryPath<decltype(sample)>(c.t); });
}

TEST(Volume, BoxesOfEverySampleTypeGiveTheWholeResult) {
    for (const CodePath& path :
         {CodePath{engine::kPortable, 1}, CodePath{engine::AvailableInstructionSets().back(), 2}}) {
        const UseCodePath use(path);
        // Of these trials, only the 4 x 402 x 402 one, with 646416 voxels, reaches 100000 and is
        // skipped here.
        for (const TypedRangeTrial& c : RangeTrials())
            if (c.t.width * c.t.height * c.t.slices < 100000)
                ForType(c, [&](auto sample) { ExpectRangeBoxesMatchWhole<decltype(sample)>(c.t); });
    }
}

// Floating-point volumes with no finite voxel, or whose voxels are all one value, come out as
// they were; bad ranges and mixed types are refused before any voxel changes.
TEST(Volume, FloatingPointEdgesAndBadRanges) {
    // Two tiles along each axis; every other setting is left at its default.
    const VolumeParams p{2, 2, 2};
    // NaN and +infinity fills leave no finite voxel, and 0.25 leaves all finite voxels one value.
    // Voxel 3 is -infinity in all three fills.
    for (const float fill :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.25f}) {
        VolumeOf<float> v{9, 7, 5, std::vector<float>(9 * 7 * 5, fill)};
        v.voxels[3] = -std::numeric_limits<float>::infinity();
        VolumeBuffer<float> buf(v);
        const SampleRange range =
            ExtentRange(MeasureVolumeRegion(buf.View()), 32, SampleFormat::kFloat);
        EqualizeVolume(buf.View(), p, range);
        // Volumes with no finite voxel are expected unchanged. The all-0.25 volume is compared
        // with the reference run on the same range.
        if (std::isfinite(fill)) {
            VolumeOf<float> expected = v;
            testing::ReferenceEqualizeVolumeRange(expected, p, range);
            v = expected;
        }
        EXPECT_TRUE(FirstBitDifference(v, buf.Voxels()).empty()) << fill;
    }

    // A signed 16-bit volume with every voxel 7; it must stay unchanged through all the refusals
    // below.
    VolumeOf<std::int16_t> v{12, 10, 6, std::vector<std::int16_t>(12 * 10 * 6, 7)};
    VolumeBuffer<std::int16_t> buf(v);
    // Each bad range must be refused both by EqualizeVolume and when making counts.
    for (const SampleRange bad : {SampleRange{5, 5}, SampleRange{-40000, 0}, SampleRange{0, 0.5},
                                  SampleRange{0, std::numeric_limits<double>::quiet_NaN()}}) {
        EXPECT_THROW(EqualizeVolume(buf.View(), p, bad), SettingError) << bad.lo << " " << bad.hi;
        EXPECT_THROW(VolumeCounts(12, 10, 6, p, 16, SampleFormat::kSigned, bad), SettingError);
    }
    EXPECT_TRUE(FirstBitDifference(v, buf.Voxels()).empty());
    // a box read as another type, and counts of another range, are refused
    VolumeCounts counts(12, 10, 6, p, 16, SampleFormat::kSigned, {-100, 100});
    VolumeView unsigned16 = buf.View();
    // The same bytes viewed as unsigned samples do not match the signed counts.
    unsigned16.format = SampleFormat::kUnsigned;
    EXPECT_THROW(CountVolumeRegion(counts, unsigned16, 0, 0, 0), std::invalid_argument);
    // Counts whose range differs only in hi, 101 against 100, cannot be added.
    EXPECT_THROW(counts.Add(VolumeCounts(12, 10, 6, p, 16, SampleFormat::kSigned, {-100, 101})),
                 std::invalid_argument);
    // float24 keeps the view's 16-bit depth but claims the float format, and that pair must be
    // refused.
    VolumeView float24 = buf.View();
    float24.format = SampleFormat::kFloat;
    EXPECT_THROW(EqualizeVolume(float24, p), std::invalid_argument);
    // After every refusal, the bits of all voxels must equal the original.
    EXPECT_TRUE(FirstBitDifference(v, buf.Voxels()).empty());
}

}  // namespace
}  // namespace histeq
