// The option table drives the parser, the synopsis and the help, so an option is added in one
// place.
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace histeq::cli {
namespace {

using Values = std::vector<std::string>;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Each entry's apply is called with exactly valueCount values, except that it gets one value when
// alone is set and the first value equals it. apply stores into Options and throws UsageError on a
// bad value.
struct OptionSpec {
    const char* name;        // long form
    const char* shortName;   // short form or nullptr
    int valueCount;          // 0, 1 or 2 values follow the option
    const char* valueNames;  // for the help
    const char* alone;       // a first value that stands alone where two follow, or nullptr
    const char* synopsis;    // its part of the synopsis, nullptr when another entry's covers it
    const char* help;        // lines after the first are separated by '\n'
    void (*apply)(Options&, const std::string& option, const Values& values);
};

// Whole numbers only: "8.0", "+8", " 8" and "8x" are refused.
template <typename T>
T WholeNumber(const std::string& option, const std::string& text, T lo, T hi) {
    // from_chars takes no leading '+' or space and, for unsigned T, no '-'. So "+8" and " 8" fail
    // through ec, and "8x" fails because stop lands before end. A value too big for T sets ec to
    // result_out_of_range rather than wrapping.
    T v = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || stop != end || v < lo || v > hi)
        throw UsageError(option + " takes a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not '" + text + "'");
    return v;
}

// Decimal numbers in the C locale; the range test also turns away nan and inf.
double Number(const std::string& option, const std::string& text, RealRange range) {
    double v = 0;
    const char* end = text.data() + text.size();
    // from_chars in the general format also takes exponents such as "1e-3", and reads "nan" and
    // "inf". Those two pass this call and are refused only by the comparison below.
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    // The negated form matters: every comparison with nan is false, so nan fails the test. Writing
    // v < min || v > max would let nan through.
    if (ec != std::errc() || stop != end || !(v >= range.min && v <= range.max)) {
        std::ostringstream r;
        r << range.min << " to " << range.max;
        throw UsageError(option + " takes a number from " + r.str() + ", not '" + text + "'");
    }
    return v;
}

// The index of text among names, as "a, b or c" in the message when it is none of them.
template <std::size_t kCount>
std::int32_t OneOf(const std::string& option, const std::string& text,
                   const std::string_view (&names)[kCount]) {
    // The list is only used when nothing matches, and by then it holds every name. For names
    // {"a","b","c"}, i=0 adds "a", i=1 adds ", b" and i=2 adds " or c", giving "a, b or c".
    std::string list;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (names[i] == text) return static_cast<std::int32_t>(i);
        list += (i == 0 ? "" : i + 1 == kCount ? " or " : ", ") + std::string(names[i]);
    }
    throw UsageError(option + " takes " + list + ", not '" + text + "'");
}

// Catches an attached empty value such as "--output=" or "--out-dir=", which would otherwise leave
// the field empty. An empty field reads as "not given" in the checks of ParseArguments.
const std::string& NonEmpty(const std::string& option, const std::string& text) {
    if (text.empty()) throw UsageError(option + " needs a non-empty name");
    return text;
}

// The order of the entries is the order of the synopsis and the help. Find returns the first entry
// whose long or short name matches.
const OptionSpec kOptions[] = {
    {"--output", "-o", 1, "OUTPUT", nullptr, "[-o OUTPUT | --out-dir DIR]",
     "the result of the one INPUT, in the format its extension\n"
     "names, or - for standard output (default: INPUT's name\n"
     "with -METHOD before the extension, beside it;\n"
     "builtin-photo-METHOD.jpg in the current folder for the\n"
     "built-in photograph)",
     [](Options& o, const std::string& opt, const Values& v) { o.output = NonEmpty(opt, v[0]); }},
    {"--out-dir", nullptr, 1, "DIR", nullptr, nullptr,
     "folder receiving one result per INPUT under the input's\n"
     "file name (created if missing)",
     [](Options& o, const std::string& opt, const Values& v) { o.outDir = NonEmpty(opt, v[0]); }},
    {"--format", nullptr, 1, "F", nullptr, "[--format png|jpg|tif|webp|bmp|ppm]",
     "the results' format: png, jpg or jpeg, tif or tiff, webp,\n"
     "bmp, ppm or pnm (default: the extension's); needed for\n"
     "-o -, gives default names its extension, and must\n"
     "agree with the extension of -o OUTPUT",
     [](Options& o, const std::string& opt, const Values& v) {
         // The stored string is the name as typed, so "jpeg" and "jpg" stay distinct in o.format.
         static constexpr std::string_view kNames[] = {"png",  "jpg", "jpeg", "tif", "tiff",
                                                       "webp", "bmp", "ppm",  "pnm"};
         o.format = std::string(kNames[OneOf(opt, v[0], kNames)]);
     }},
    {"--method", nullptr, 1, "M", nullptr, "[--method clahe|ahe|clhe|he]",
     "clahe (default); ahe forces --limit 1;\n"
     "clhe forces --tiles 1 1; he forces both",
     [](Options& o, const std::string& opt, const Values& v) {
         // The array is rebuilt from kMethods on each use, so OneOf can list the method names in
         // its message; the index is the method's position in kMethods.
         std::string_view names[std::size(kMethods)];
         for (std::size_t i = 0; i < std::size(kMethods); ++i) names[i] = kMethods[i].name;
         o.method = std::string(names[OneOf(opt, v[0], names)]);
     }},
    {"--tiles", nullptr, 2, "X Y", nullptr, "[--tiles X Y | --tile-size W H]",
     "tiles across and down, each 1 to 50 (default 8 8)",
     [](Options& o, const std::string& opt, const Values& v) {
         // Giving both counts sets tilesGiven, which ParseArguments uses to refuse --tile-size
         // alongside.
         o.params.TileX = WholeNumber(opt, v[0], kTileRange.min, kTileRange.max);
         o.params.TileY = WholeNumber(opt, v[1], kTileRange.min, kTileRange.max);
         o.tilesGiven = true;
     }},
    {"--tile-size", nullptr, 2, "W H", nullptr, nullptr,
     "tiles of about W x H pixels (scikit-image's kernel_size):\n"
     "the grid whose tiles come nearest, for each picture",
     [](Options& o, const std::string& opt, const Values& v) {
         // Only the wanted tile size is stored here. ParamsFor turns it into tile counts per
         // picture, because the count depends on each picture's width and height. A tileWidth
         // above zero marks the option as given.
         o.tileWidth = WholeNumber(opt, v[0], 1, kInt32Max);
         o.tileHeight = WholeNumber(opt, v[1], 1, kInt32Max);
     }},
    {"--volume", nullptr, 0, "", nullptr, "[--volume [--tiles-z Z]]",
     "equalize each INPUT, a multi-page TIFF file of grey\n"
     "pages of one size and type, as one volume in three\n"
     "dimensions (pages are slices) into a multi-page TIFF",
     [](Options& o, const std::string&, const Values&) { o.volume = true; }},
    {"--tiles-z", nullptr, 1, "Z", nullptr, nullptr,
     "tiles through a volume's slices, 1 to 50 (default 8)",
     [](Options& o, const std::string& opt, const Values& v) {
         o.tilesZ = WholeNumber(opt, v[0], kTileRange.min, kTileRange.max);
     }},
    {"--limit", nullptr, 1, "F", nullptr, "[--limit F | --limit-from LIB:V]",
     "clip limit, 0.001 to 1; 1 does not clip (default 0.01)",
     [](Options& o, const std::string& opt, const Values& v) {
         // limitGiven is what ParseArguments checks against --limit-from. The value is still open
         // to the method's forcing through WithMethod.
         o.params.CutLimit = Number(opt, v[0], kCutLimitRange);
         o.limitGiven = true;
     }},
    {"--limit-from", nullptr, 1, "LIB:V", nullptr, nullptr,
     "the clip limit V as another library states it, made into\n"
     "--limit for each picture and grid: opencv:V (clipLimit,\n"
     "times the average count), skimage:V (clip_limit, a share\n"
     "of the tile) or matlab:V (ClipLimit, our scale)",
     [](Options& o, const std::string& opt, const Values& v) {
         // The text before the first colon names the library and the rest must be a finite number.
         // For "opencv:2", colon is 6, "opencv" is looked up and 2 is parsed.
         const auto colon = v[0].find(':');
         const char* end = v[0].data() + v[0].size();
         double value = 0;
         // With no colon, colon + 1 wraps around to 0, and std::min keeps the start inside the
         // string. The parse result is then discarded by the npos test. A trailing colon, as in
         // "skimage:", leaves an empty range, which from_chars refuses.
         const auto [stop, ec] =
             std::from_chars(v[0].data() + std::min(colon + 1, v[0].size()), end, value);
         if (colon == std::string::npos || ec != std::errc() || stop != end ||
             !std::isfinite(value))
             throw UsageError(opt + " takes LIBRARY:NUMBER (as opencv:2, skimage:0.01 or " +
                              "matlab:0.01), not '" + v[0] + "'");
         // The index from OneOf is cast to Library, so the position of each name in kLibraryNames
         // is taken as that library's enum value.
         o.limitLibrary =
             static_cast<Library>(OneOf(opt + " LIBRARY", v[0].substr(0, colon), kLibraryNames));
         o.libraryLimit = value;
         // The text is kept whole so messages can name the option as typed. Its being non-empty is
         // also how the code elsewhere tells that --limit-from was given.
         o.limitFrom = v[0];
     }},
    {"--channels", nullptr, 1, "C", nullptr, "[--channels combined|separate|value|lightness]",
     "combined (default): one histogram over the colour\n"
     "channels; separate: one per colour channel;\n"
     "value: HSV value only, hue and saturation kept;\n"
     "lightness: CIELAB L* only, a* and b* kept",
     [](Options& o, const std::string& opt, const Values& v) {
         // As with Library, the index into kChannelModeNames is cast to ChannelMode.
         o.params.Channels = static_cast<ChannelMode>(OneOf(opt, v[0], kChannelModeNames));
     }},
    {"--separate", nullptr, 0, "", nullptr, "[--separate]", "the same as --channels separate",
     [](Options& o, const std::string&, const Values&) {
         o.params.Channels = ChannelMode::kSeparate;
     }},
    {"--distribution", nullptr, 1, "D", nullptr, "[--distribution uniform|exponential|rayleigh]",
     "target: uniform (default), exponential or rayleigh",
     [](Options& o, const std::string& opt, const Values& v) {
         // Distri holds the index into kDistributionNames directly, with no cast.
         o.params.Distri = OneOf(opt, v[0], kDistributionNames);
     }},
    {"--alpha", nullptr, 1, "A", nullptr, "[--alpha A]",
     "parameter of the exponential and rayleigh targets,\n"
     "0.01 to 1 (default 0.4)",
     [](Options& o, const std::string& opt, const Values& v) {
         o.params.Alpha = Number(opt, v[0], kAlphaRange);
     }},
    {"--bits", nullptr, 1, "N", nullptr, "[--bits N]",
     "significant bits of unsigned integer samples, 1 to 16:\n"
     "the levels spread over 0 to 2^N - 1, samples above it\n"
     "clamped (default: the bits the file states, in PNG's\n"
     "sBIT, a PGM/PPM maximum of 2^N - 1 or TIFF's\n"
     "MaxSampleValue; else the whole sample)",
     [](Options& o, const std::string& opt, const Values& v) {
         // bits is never 0 once given, so a non-zero bits marks --bits as used.
         o.bits = WholeNumber(opt, v[0], 1, 16);
     }},
    {"--range", nullptr, 2, "LO HI", "image", "[--range LO HI|image]",
     "the input range the levels spread over: LO HI, or image\n"
     "for the picture's own finite minimum and maximum; samples\n"
     "outside it are clamped (default: the type's, 0 to 255,\n"
     "0 to 65535, -32768 to 32767, floating point 0 to 1)",
     [](Options& o, const std::string& opt, const Values& v) {
         // Only the first value is compared with alone. When it is "image" the parser collects
         // just one value, so v[1] must not be read on this path.
         if (v[0] == "image") {
             o.rangeChoice = Options::Range::kImage;
             return;
         }
         // Each bound must be a whole, finite number. Negatives pass because from_chars reads a
         // leading '-', so "--range -5 5" works even though "-5" looks like an option.
         double bounds[2];
         for (int i = 0; i < 2; ++i) {
             const char* end = v[i].data() + v[i].size();
             const auto [stop, ec] = std::from_chars(v[i].data(), end, bounds[i]);
             if (ec != std::errc() || stop != end || !std::isfinite(bounds[i]))
                 throw UsageError(opt + " takes two numbers LO HI or image, not '" + v[i] + "'");
         }
         // Equal bounds are refused as well: "--range 3 3" fails because 3 < 3 is false.
         if (!(bounds[0] < bounds[1]))
             throw UsageError(opt + " needs LO below HI, not " + v[0] + " " + v[1]);
         o.rangeChoice = Options::Range::kGiven;
         o.range = {bounds[0], bounds[1]};
     }},
    {"--repeat", nullptr, 1, "N", nullptr, "[--repeat N]",
     "equalize N times (1 to 10000), each from the picture\n"
     "as loaded, and print the median time of a run",
     [](Options& o, const std::string& opt, const Values& v) {
         o.repeat = WholeNumber(opt, v[0], 1, 10000);
     }},
    {"--threads", nullptr, 1, "N", nullptr, "[--threads N]",
     "threads for the engine, 1 to 256 (default: HISTEQ_THREADS,\n"
     "else one per core)",
     [](Options& o, const std::string& opt, const Values& v) {
         o.threads = WholeNumber(opt, v[0], 1, 256);
     }},
    {"--jobs", "-j", 1, "N", nullptr, "[--jobs N]",
     "pictures worked on at once, 1 to 256 (default: one per\n"
     "core); the engine's threads are shared among them",
     [](Options& o, const std::string& opt, const Values& v) {
         o.jobs = WholeNumber(opt, v[0], 1, 256);
     }},
    {"--max-pixels", nullptr, 1, "N", nullptr, "[--max-pixels N]",
     "refuse pictures of more than N pixels (width x height)\n"
     "before memory is allocated for them, against files\n"
     "that declare huge sizes (default: pictures need only\n"
     "fit in the memory available)",
     [](Options& o, const std::string& opt, const Values& v) {
         // UINT64_MAX is the ceiling, so any positive count fits. A number with more digits than
         // uint64 holds is refused as out of range.
         o.maxPixels = WholeNumber<std::uint64_t>(opt, v[0], 1, UINT64_MAX);
     }},
    {"--png-level", nullptr, 1, "L", nullptr, "[--png-level 0-9]",
     "PNG compression from 0 (none) to 9 (smallest, slowest);\n"
     "default 1, fast",
     [](Options& o, const std::string& opt, const Values& v) {
         o.pngLevel = WholeNumber(opt, v[0], 0, 9);
     }},
    {"--strict", nullptr, 0, "", nullptr, "[--strict]",
     "refuse results whose format cannot hold the picture's\n"
     "samples (16 bits, signed or floating point) or alpha,\n"
     "instead of writing them converted with a note",
     [](Options& o, const std::string&, const Values&) { o.strict = true; }},
    {"--stream", nullptr, 0, "", nullptr, "[--stream]",
     "equalize TIFF pictures from the disk in bands of rows,\n"
     "reading each file twice, into tiled BigTIFF results;\n"
     "done by itself for a TIFF larger than the memory\n"
     "available",
     [](Options& o, const std::string&, const Values&) { o.stream = true; }},
    {"--quiet", "-q", 0, "", nullptr, "[--quiet]",
     "no lines for the pictures, no notes and no progress;\n"
     "errors still go to standard error",
     [](Options& o, const std::string&, const Values&) { o.quiet = true; }},
    {"--help", "-h", 0, "", nullptr, "[--help]", "show this help and exit",
     [](Options& o, const std::string&, const Values&) { o.help = true; }},
    {"--version", nullptr, 0, "", nullptr, "[--version]", "show the version and exit",
     [](Options& o, const std::string&, const Values&) { o.version = true; }},
};

// A linear search over the table, matching both the long and the short form.
const OptionSpec* Find(std::string_view name) {
    for (const OptionSpec& entry : kOptions)
        if (name == entry.name || (entry.shortName && name == entry.shortName)) return &entry;
    return nullptr;
}

// Parts are joined with spaces and a line is broken before a part that would push it past kWidth.
// Wrapped lines start with indent so they align after "histeq ". With the prefix "Usage: " the
// indent is 14 spaces. Entries whose synopsis is nullptr are folded into another entry's part and
// are skipped.
std::string SynopsisWithPrefix(const std::string& prefix) {
    constexpr std::size_t kWidth = 80;
    const std::string indent(prefix.size() + 7, ' ');  // under the first part after "histeq "
    std::string text = prefix + "histeq [INPUT ...]";
    std::size_t lineStart = 0;
    for (const OptionSpec& entry : kOptions) {
        if (!entry.synopsis) continue;
        const std::string part = entry.synopsis;
        // text.size() - lineStart is the length of the current line, and 1 counts the joining
        // space. On the first line the prefix is part of that length. A part longer than the width
        // still goes on a line of its own.
        if (text.size() - lineStart + 1 + part.size() > kWidth) {
            text += "\n";
            lineStart = text.size();
            text += indent + part;
        } else {
            text += " " + part;
        }
    }
    return text + "\n";
}

}  // namespace

// Options and inputs may be mixed in any order. Each option is applied as soon as its values are
// gathered; the checks between options come after the loop; and the method's forced values are
// applied last.
Options ParseArguments(const std::vector<std::string>& args) {
    Options o;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option, so it becomes an input meaning standard input.
        // After "--", every argument is an input, even one that starts with '-'.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value, or a short option with its value attached (-oresult.png)
        std::string name = arg;
        Values values;
        bool attached = false;
        // Only the first '=' splits, so "--output=a=b.png" gives the value "a=b.png".
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                values.push_back(arg.substr(eq + 1));
                attached = true;
            }
        } else if (arg.size() > 2) {
            const OptionSpec* entry = Find(arg.substr(0, 2));
            if (!entry || entry->valueCount != 1) throw UsageError("unknown option '" + arg + "'");
            name = arg.substr(0, 2);
            values.push_back(arg.substr(2));
            attached = true;
        }
        const OptionSpec* entry = Find(name);
        if (!entry) throw UsageError("unknown option '" + name + "'");
        if (attached && entry->valueCount == 0) throw UsageError(name + " takes no value");
        // A two-value option cannot be attached with '='. The only exception is the stand-alone
        // first value, so "--range=image" is accepted and "--tiles=8" is refused.
        if (attached && entry->valueCount == 2 && !(entry->alone && values[0] == entry->alone))
            throw UsageError(name + " takes its values as separate arguments: " + name + " " +
                             entry->valueNames);
        // The following arguments are taken as values whatever they look like, so "-o -" takes "-"
        // as the output. Once the stand-alone value is in values, nothing more is gathered.
        while (static_cast<int>(values.size()) < entry->valueCount &&
               !(entry->alone && values.size() == 1 && values[0] == entry->alone)) {
            // Advancing i here means the outer loop resumes after the consumed values rather than
            // reading them as inputs.
            if (++i == args.size())
                throw UsageError(
                    name + " needs " + (entry->valueCount == 1 ? "a value" : "two values") + ": " +
                    name + " " + entry->valueNames +
                    (entry->alone ? std::string(" or ") + name + " " + entry->alone : ""));
            values.push_back(args[i]);
        }
        // An option given twice is applied twice, so the later value replaces the earlier one.
        entry->apply(o, name, values);  // messages name the option as it was typed
        // Returning at once skips the remaining arguments and every check below. So "--help
        // --bogus" succeeds, while "--bogus --help" fails on the unknown option first.
        if (o.help || o.version) return o;
    }

    if (!o.output.empty() && !o.outDir.empty())
        throw UsageError("-o and --out-dir cannot be used together");
    if (!o.output.empty() && o.inputs.size() > 1)
        throw UsageError("-o names the result of one INPUT; use --out-dir DIR for several");
    // Standard input has no file name from which to build a default result name, so "-" as an
    // input requires -o.
    if (o.output.empty() && std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end())
        throw UsageError(
            "standard input (-) is read alone, with -o OUTPUT, or -o - and --format for "
            "standard output");
    // WholeNumber never accepts a size of 0 for --tile-size, so a tileWidth above zero means the
    // option was given.
    if (o.tilesGiven && o.tileWidth > 0)
        throw UsageError("--tiles and --tile-size cannot be used together");
    if (o.limitGiven && !o.limitFrom.empty())
        throw UsageError("--limit and --limit-from cannot be used together");
    if (o.output == "-" && o.format.empty())
        throw UsageError("-o - (standard output) needs --format png|jpg|tif|webp|bmp|ppm");

    // The parser sets rangeChoice only to kImage or kGiven. Any other value means --range was not
    // used.
    if (o.bits && o.rangeChoice != Options::Range::kType)
        throw UsageError("--bits and --range cannot be used together");
    // Streaming reads each file twice from disk and equalizes over the whole sample type. These
    // checks refuse every setting that would need the picture in memory, a second read of a pipe,
    // or a narrower range.
    if (o.stream) {
        if (o.inputs.empty())
            throw UsageError("--stream reads INPUT files, not the built-in photograph");
        if (std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end() || o.output == "-")
            throw UsageError(
                "--stream reads its INPUT twice and writes the result in place: not through "
                "standard input or output");
        if (o.bits || o.rangeChoice != Options::Range::kType)
            throw UsageError(
                "--stream equalizes samples over their whole type, not with --bits "
                "or --range");
        if (o.repeat > 1)
            throw UsageError("--repeat times pictures equalized in memory, not --stream");
    }
    if (o.volume && o.inputs.empty()) throw UsageError("--volume needs INPUT files");
    if (o.volume &&
        (o.output == "-" || std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end()))
        throw UsageError("--volume reads and writes files, not standard input or output");
    // An empty format leaves the extension to decide. Only "tif" and "tiff" are allowed here.
    if (o.volume && !o.format.empty() && o.format != "tif" && o.format != "tiff")
        throw UsageError("--volume writes multi-page TIFF files, not --format " + o.format);
    if (o.volume && o.stream) throw UsageError("--volume equalizes in memory, not with --stream");
    // Tile size and library limits are converted per picture by ParamsFor, but VolumeParamsOf
    // reads the parsed params directly. So only the direct forms are accepted for volumes.
    if (o.volume && (o.tileWidth > 0 || !o.limitFrom.empty()))
        throw UsageError("--volume takes --tiles and --limit, not --tile-size or --limit-from");

    // The methods force what the window's buttons force, over any value given.
    o.params = WithMethod(o.params, *FindMethod(o.method));
    return o;
}

// Params for one picture. A tile size becomes tile counts, then a library limit becomes CutLimit.
// CutLimitFrom is given p after the tile counts are set, so the conversion sees the grid actually
// used. A method that forces one tile or no clipping skips the matching step, and WithMethod
// reapplies the forced values at the end.
Params ParamsFor(const Options& o, std::int32_t width, std::int32_t height, std::int32_t channels) {
    const Method& method = *FindMethod(o.method);
    Params p = o.params;
    if (o.tileWidth > 0 && !method.oneTile) {
        p.TileX = TilesForSize(width, o.tileWidth);
        p.TileY = TilesForSize(height, o.tileHeight);
        // The wanted size can give more tiles than allowed on a small tile size. The error carries
        // the size as typed so SettingMessage can report it.
        if (std::max(p.TileX, p.TileY) > kTileRange.max)
            throw SettingError(Setting::kTiles, "tile size",
                               "gives " + std::to_string(p.TileX) + " x " +
                                   std::to_string(p.TileY) + " tiles, more than " +
                                   std::to_string(kTileRange.max) + " a side",
                               o.tileWidth);
    }
    if (!o.limitFrom.empty() && !method.noClip)
        p.CutLimit = CutLimitFrom(o.limitLibrary, o.libraryLimit, width, height, channels, p);
    return WithMethod(p, method);
}

VolumeParams VolumeParamsOf(const Options& o) {
    const Params& p = o.params;  // the method applied already
    // For a method forcing a single tile, Z is forced to 1 as well, matching the X and Y that
    // WithMethod already set to 1.
    return {p.TileX,    p.TileY,  FindMethod(o.method)->oneTile ? 1 : o.tilesZ,
            p.CutLimit, p.Distri, p.Alpha};
}

// Builds the message for a setting a picture cannot meet, naming the option in the form the user
// gave it. When the method forced the value, the message blames the method instead, since the
// user's own value was overridden.
std::string SettingMessage(const SettingError& e, const Options& o) {
    const Method& method = *FindMethod(o.method);
    if (e.setting() == Setting::kTiles && method.oneTile)
        return "--method " + o.method + " forces --tiles 1 1, which " + e.rule();
    if (e.setting() == Setting::kCutLimit && method.noClip)
        return "--method " + o.method + " forces --limit 1, which " + e.rule();
    std::ostringstream out;
    switch (e.setting()) {
        case Setting::kTiles:
            // A tile-size grid is named by the size typed, not by the counts derived from it. For
            // a volume the Z count is appended with a colon, as in "--tiles 8 8 --tiles-z 8:",
            // followed by the rule.
            if (o.tileWidth > 0)
                out << "--tile-size " << o.tileWidth << " " << o.tileHeight;
            else
                out << "--tiles " << o.params.TileX << " " << o.params.TileY;
            if (o.volume) out << " --tiles-z " << VolumeParamsOf(o).TileZ << ":";
            break;
        case Setting::kCutLimit:
            if (!o.limitFrom.empty())
                out << "--limit-from " << o.limitFrom;
            else
                out << "--limit " << o.params.CutLimit;
            break;
        case Setting::kChannels:
            out << "--channels";
            break;
        case Setting::kDistri:
            out << "--distribution";
            break;
        case Setting::kAlpha:
            out << "--alpha " << o.params.Alpha;
            break;
        case Setting::kRange:  // the rule names the range
            // With neither --range nor --bits, the range came from the sample type, so the message
            // speaks of the picture's range.
            out << (o.rangeChoice == Options::Range::kGiven   ? "--range"
                    : o.rangeChoice == Options::Range::kImage ? "--range image"
                    : o.bits ? "--bits " + std::to_string(o.bits) + " gives the range"
                             : "the picture's range");
            break;
    }
    out << " " << e.rule();
    return out.str();
}

std::string Synopsis() {
    return SynopsisWithPrefix("Usage: ");
}

// The help starts with the same synopsis that Synopsis returns, so both stay in line with the
// table.
std::string HelpText() {
    std::string text = Synopsis();
    text +=
        "\nEqualizes the histogram of each INPUT picture (BMP, GIF, JPEG, PNG, PPM/PGM, TIFF\n"
        "or WebP) and writes the result. With no INPUT, equalizes the built-in photograph.\n"
        "An INPUT of - is standard input, and -o - standard output:\n"
        "  cat photo.jpg | histeq - -o - --format png > result.png\n"
        "\nOptions:\n";
    // Long names line up: the 6 spaces for an entry with no short form match the width of "  -o,
    // ". An empty valueNames adds nothing.
    auto label = [](const OptionSpec& entry) {
        std::string s = entry.shortName ? std::string("  ") + entry.shortName + ", " : "      ";
        s += entry.name;
        if (*entry.valueNames) s += std::string(" ") + entry.valueNames;
        return s;
    };
    std::size_t column = 0;
    // The help column sits two spaces past the longest label. "      --limit-from LIB:V" is 24
    // characters, so the column is at least 26.
    for (const OptionSpec& entry : kOptions) column = std::max(column, label(entry).size() + 2);
    for (const OptionSpec& entry : kOptions) {
        std::string line = label(entry);
        line.resize(column, ' ');
        // After each '\n' in the help, the column's width of spaces is added, so continuation
        // lines start under the first line's text.
        for (const char* c = entry.help; *c; ++c) {
            line += *c;
            if (*c == '\n') line.append(column, ' ');
        }
        text += line + "\n";
    }
    text +=
        "\nThe result's format follows its extension, or --format: .png, .tif/.tiff, .webp,\n"
        ".bmp and .ppm/.pnm are lossless, .jpg and .jpeg have quality 95. Default names\n"
        "keep the input's extension, or take .png when it is none of these. Input formats\n"
        "are told by their first bytes, from standard input too. Pictures keep their\n"
        "form: grey, colour or colour with alpha (never equalized), 8 or 16 bits per\n"
        "sample, signed 16 or floating-point 32 or 64 bits (TIFF); where the format\n"
        "cannot hold it (16 bits or alpha in JPEG and BMP, 16 bits in WebP, alpha in PPM,\n"
        "signed or floating-point samples but in TIFF) a note on standard error says so\n"
        "and the nearest form is written, the input range mapped onto the format's. The\n"
        "ICC profile and EXIF data are kept where the format holds them, the EXIF\n"
        "orientation applied on reading.\n"
        "\nA TIFF picture larger than the memory available (or any with --stream) is\n"
        "equalized from the disk in bands of rows, with the same result: a first pass\n"
        "over the file counts, a second equalizes and writes a tiled BigTIFF, so the\n"
        "result must be a .tif or .tiff file. TIFF pictures of 8- or 16-bit grey,\n"
        "colour or colour with alpha, upright, are read so; a file changed between the\n"
        "passes is an error.\n"
        "\nWith --volume, each INPUT is a stack of grey pages (CT, MRI, microscopy) of any\n"
        "sample type above, in the range --bits or --range choose, equalized in three\n"
        "dimensions: tiles along X, Y (--tiles) and Z (--tiles-z), every voxel\n"
        "blended from its eight nearest tiles, so slices show no steps between them. The\n"
        "result is a multi-page TIFF (BigTIFF from 4 GB) with the input's resolution; a\n"
        "page of another size or type is an error naming it, and nothing is written.\n"
        "\nSeveral INPUTs without --out-dir are written beside themselves under default\n"
        "names. Results are written to a temporary file and renamed into place, so a\n"
        "failure leaves no partial file; results for standard output are written whole\n"
        "once made, and nothing at all on a failure.\n"
        "\nFor each picture, standard output gets a line with the input, the result, the\n"
        "size and the engine's time (standard error does when the result goes to standard\n"
        "output), in the order of the INPUTs as soon as the picture and those before it\n"
        "are done. Several INPUTs end with a line of the pictures, the failures and the\n"
        "time taken; on a terminal, standard error shows a progress line meanwhile\n"
        "(pictures done, the rate and the time left), cleared at the end; a picture\n"
        "equalized in bands shows its pass, the part done and the rate in MB/s.\n"
        "\nExit status: 0 when every result was written, 1 when a picture could not be\n"
        "read, equalized or written (the others are still processed), 2 for a usage\n"
        "error.\n";
    return text;
}

}  // namespace histeq::cli
