// The command line's option parser on arbitrary argument lists: the input is split into
// arguments at every NUL byte. Anything may be refused with a UsageError; nothing may crash,
// hang or throw another exception, and what is accepted must be within the ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace histeq;
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    try {
        const cli::Options o = cli::ParseArguments(args);
        if (o.help || o.version) return 0;
        const Params& p = o.params;
        const bool inRange = p.TileX >= kTileRange.min && p.TileX <= kTileRange.max &&
                             p.TileY >= kTileRange.min && p.TileY <= kTileRange.max &&
                             p.CutLimit >= kCutLimitRange.min && p.CutLimit <= kCutLimitRange.max &&
                             p.Alpha >= kAlphaRange.min && p.Alpha <= kAlphaRange.max &&
                             FindMethod(o.method) != nullptr && o.repeat >= 1 &&
                             !(o.output.size() && o.outDir.size()) && o.bits >= 0 && o.bits <= 16 &&
                             (o.rangeChoice != cli::Options::Range::kGiven ||
                              (std::isfinite(o.range.lo) && o.range.lo < o.range.hi &&
                               std::isfinite(o.range.hi) && o.bits == 0));
        if (!inRange) std::abort();
    } catch (const cli::UsageError&) {
    }
    return 0;
}
