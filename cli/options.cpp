// The option table drives the parser, the synopsis and the help, so an option is added in one
// place.
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <sstream>
#include <string_view>

namespace histeq::cli {
namespace {

using Values = std::vector<std::string>;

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
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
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
    std::string list;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (names[i] == text) return static_cast<std::int32_t>(i);
        list += (i == 0 ? "" : i + 1 == kCount ? " or " : ", ") + std::string(names[i]);
    }
    throw UsageError(option + " takes " + list + ", not '" + text + "'");
}

const std::string& NonEmpty(const std::string& option, const std::string& text) {
    if (text.empty()) throw UsageError(option + " needs a non-empty name");
    return text;
}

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
         static constexpr std::string_view kNames[] = {"png",  "jpg", "jpeg", "tif", "tiff",
                                                       "webp", "bmp", "ppm",  "pnm"};
         o.format = std::string(kNames[OneOf(opt, v[0], kNames)]);
     }},
    {"--method", nullptr, 1, "M", nullptr, "[--method clahe|ahe|clhe|he]",
     "clahe (default); ahe forces --limit 1;\n"
     "clhe forces --tiles 1 1; he forces both",
     [](Options& o, const std::string& opt, const Values& v) {
         std::string_view names[std::size(kMethods)];
         for (std::size_t i = 0; i < std::size(kMethods); ++i) names[i] = kMethods[i].name;
         o.method = std::string(names[OneOf(opt, v[0], names)]);
     }},
    {"--tiles", nullptr, 2, "X Y", nullptr, "[--tiles X Y]",
     "tiles across and down, each 1 to 50 (default 8 8)",
     [](Options& o, const std::string& opt, const Values& v) {
         o.params.TileX = WholeNumber(opt, v[0], kTileRange.min, kTileRange.max);
         o.params.TileY = WholeNumber(opt, v[1], kTileRange.min, kTileRange.max);
     }},
    {"--limit", nullptr, 1, "F", nullptr, "[--limit F]",
     "clip limit, 0.001 to 1; 1 does not clip (default 0.01)",
     [](Options& o, const std::string& opt, const Values& v) {
         o.params.CutLimit = Number(opt, v[0], kCutLimitRange);
     }},
    {"--channels", nullptr, 1, "C", nullptr, "[--channels combined|separate|value|lightness]",
     "combined (default): one histogram over the colour\n"
     "channels; separate: one per colour channel;\n"
     "value: HSV value only, hue and saturation kept;\n"
     "lightness: CIELAB L* only, a* and b* kept",
     [](Options& o, const std::string& opt, const Values& v) {
         o.params.Channels = static_cast<ChannelMode>(OneOf(opt, v[0], kChannelModeNames));
     }},
    {"--separate", nullptr, 0, "", nullptr, "[--separate]", "the same as --channels separate",
     [](Options& o, const std::string&, const Values&) {
         o.params.Channels = ChannelMode::kSeparate;
     }},
    {"--distribution", nullptr, 1, "D", nullptr, "[--distribution uniform|exponential|rayleigh]",
     "target: uniform (default), exponential or rayleigh",
     [](Options& o, const std::string& opt, const Values& v) {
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
         o.bits = WholeNumber(opt, v[0], 1, 16);
     }},
    {"--range", nullptr, 2, "LO HI", "image", "[--range LO HI|image]",
     "the input range the levels spread over: LO HI, or image\n"
     "for the picture's own finite minimum and maximum; samples\n"
     "outside it are clamped (default: the type's, 0 to 255,\n"
     "0 to 65535, -32768 to 32767, floating point 0 to 1)",
     [](Options& o, const std::string& opt, const Values& v) {
         if (v[0] == "image") {
             o.rangeChoice = Options::Range::kImage;
             return;
         }
         double bounds[2];
         for (int i = 0; i < 2; ++i) {
             const char* end = v[i].data() + v[i].size();
             const auto [stop, ec] = std::from_chars(v[i].data(), end, bounds[i]);
             if (ec != std::errc() || stop != end || !std::isfinite(bounds[i]))
                 throw UsageError(opt + " takes two numbers LO HI or image, not '" + v[i] + "'");
         }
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
    {"--quiet", "-q", 0, "", nullptr, "[--quiet]",
     "no lines for the pictures, no notes and no progress;\n"
     "errors still go to standard error",
     [](Options& o, const std::string&, const Values&) { o.quiet = true; }},
    {"--help", "-h", 0, "", nullptr, "[--help]", "show this help and exit",
     [](Options& o, const std::string&, const Values&) { o.help = true; }},
    {"--version", nullptr, 0, "", nullptr, "[--version]", "show the version and exit",
     [](Options& o, const std::string&, const Values&) { o.version = true; }},
};

const OptionSpec* Find(std::string_view name) {
    for (const OptionSpec& entry : kOptions)
        if (name == entry.name || (entry.shortName && name == entry.shortName)) return &entry;
    return nullptr;
}

std::string SynopsisWithPrefix(const std::string& prefix) {
    constexpr std::size_t kWidth = 80;
    const std::string indent(prefix.size() + 7, ' ');  // under the first part after "histeq "
    std::string text = prefix + "histeq [INPUT ...]";
    std::size_t lineStart = 0;
    for (const OptionSpec& entry : kOptions) {
        if (!entry.synopsis) continue;
        const std::string part = entry.synopsis;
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

Options ParseArguments(const std::vector<std::string>& args) {
    Options o;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
        if (attached && entry->valueCount == 2 && !(entry->alone && values[0] == entry->alone))
            throw UsageError(name + " takes its values as separate arguments: " + name + " " +
                             entry->valueNames);
        while (static_cast<int>(values.size()) < entry->valueCount &&
               !(entry->alone && values.size() == 1 && values[0] == entry->alone)) {
            if (++i == args.size())
                throw UsageError(
                    name + " needs " + (entry->valueCount == 1 ? "a value" : "two values") + ": " +
                    name + " " + entry->valueNames +
                    (entry->alone ? std::string(" or ") + name + " " + entry->alone : ""));
            values.push_back(args[i]);
        }
        entry->apply(o, name, values);  // messages name the option as it was typed
        if (o.help || o.version) return o;
    }

    if (!o.output.empty() && !o.outDir.empty())
        throw UsageError("-o and --out-dir cannot be used together");
    if (!o.output.empty() && o.inputs.size() > 1)
        throw UsageError("-o names the result of one INPUT; use --out-dir DIR for several");
    if (o.output.empty() && std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end())
        throw UsageError(
            "standard input (-) is read alone, with -o OUTPUT, or -o - and --format for "
            "standard output");
    if (o.output == "-" && o.format.empty())
        throw UsageError("-o - (standard output) needs --format png|jpg|tif|webp|bmp|ppm");

    if (o.bits && o.rangeChoice != Options::Range::kType)
        throw UsageError("--bits and --range cannot be used together");

    // The methods force what the window's buttons force, over any value given.
    o.params = WithMethod(o.params, *FindMethod(o.method));
    return o;
}

std::string SettingMessage(const SettingError& e, const Options& o) {
    const Method& method = *FindMethod(o.method);
    if (e.setting() == Setting::kTiles && method.oneTile)
        return "--method " + o.method + " forces --tiles 1 1, which " + e.rule();
    if (e.setting() == Setting::kCutLimit && method.noClip)
        return "--method " + o.method + " forces --limit 1, which " + e.rule();
    std::ostringstream out;
    switch (e.setting()) {
        case Setting::kTiles:
            out << "--tiles " << o.params.TileX << " " << o.params.TileY;
            break;
        case Setting::kCutLimit:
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

std::string HelpText() {
    std::string text = Synopsis();
    text +=
        "\nEqualizes the histogram of each INPUT picture (BMP, GIF, JPEG, PNG, PPM/PGM, TIFF\n"
        "or WebP) and writes the result. With no INPUT, equalizes the built-in photograph.\n"
        "An INPUT of - is standard input, and -o - standard output:\n"
        "  cat photo.jpg | histeq - -o - --format png > result.png\n"
        "\nOptions:\n";
    auto label = [](const OptionSpec& entry) {
        std::string s = entry.shortName ? std::string("  ") + entry.shortName + ", " : "      ";
        s += entry.name;
        if (*entry.valueNames) s += std::string(" ") + entry.valueNames;
        return s;
    };
    std::size_t column = 0;
    for (const OptionSpec& entry : kOptions) column = std::max(column, label(entry).size() + 2);
    for (const OptionSpec& entry : kOptions) {
        std::string line = label(entry);
        line.resize(column, ' ');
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
        "\nSeveral INPUTs without --out-dir are written beside themselves under default\n"
        "names. Results are written to a temporary file and renamed into place, so a\n"
        "failure leaves no partial file; results for standard output are written whole\n"
        "once made, and nothing at all on a failure.\n"
        "\nFor each picture, standard output gets a line with the input, the result, the\n"
        "size and the engine's time (standard error does when the result goes to standard\n"
        "output), in the order of the INPUTs as soon as the picture and those before it\n"
        "are done. Several INPUTs end with a line of the pictures, the failures and the\n"
        "time taken; on a terminal, standard error shows a progress line meanwhile\n"
        "(pictures done, the rate and the time left), cleared at the end.\n"
        "\nExit status: 0 when every result was written, 1 when a picture could not be\n"
        "read, equalized or written (the others are still processed), 2 for a usage\n"
        "error.\n";
    return text;
}

}  // namespace histeq::cli
