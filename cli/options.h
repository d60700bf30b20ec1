// Command-line options of the histeq tool: the option table, parsing with range checks, and the
// usage and help texts made from the table.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/histeq.h"

namespace histeq::cli {

// A command line that cannot be run; what() says why in one line.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    // as given, "-" for standard input; none: the built-in photograph
    std::vector<std::string> inputs;
    std::string output;  // -o, for a single input ("-": standard output)
    std::string outDir;  // --out-dir
    std::string format;  // --format, an extension's name; empty: the extension's
    std::string method = "clahe";
    Params params;  // the window's start values, with the method's forced values applied
    // --limit-from LIBRARY:VALUE, made into params.CutLimit for each picture's size
    std::string limitFrom;  // as given, for messages; empty: none
    Library limitLibrary = Library::kOpenCV;
    double libraryLimit = 0;
    // --tile-size W H, made into the grid for each picture's size; 0: none
    std::int32_t tileWidth = 0, tileHeight = 0;
    bool tilesGiven = false, limitGiven = false;  // --tiles, --limit
    bool volume = false;  // each INPUT a multi-page TIFF file equalized as one volume
    std::int32_t tilesZ = kTileRange.initial;  // tiles through a volume's slices
    int repeat = 1;
    int threads = 0;              // 0: the engine's default (HISTEQ_THREADS, else one per core)
    int jobs = 0;                 // pictures at once; 0: one per core
    std::uint64_t maxPixels = 0;  // pictures of more pixels are refused; 0: no ceiling
    int pngLevel = 1;
    bool strict = false;  // a result format that cannot hold the picture's form is an error
    int bits = 0;         // --bits: significant bits of unsigned samples; 0: the file's
    // --range: the type's (or the bits the file states), LO HI as given, or the picture's own
    enum class Range { kType, kGiven, kImage } rangeChoice = Range::kType;
    SampleRange range;    // when given
    bool stream = false;  // equalized from the disk in bands, whatever the memory
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. Options may come before, between and after the
// inputs; "--" ends them; --name=value is accepted for one-value options; "-" is an input (or
// -o's value) standing for standard input (output). Stops at --help or --version. Throws
// UsageError for anything that cannot be run.
Options ParseArguments(const std::vector<std::string>& args);

// The parameters for a width x height picture of `channels` samples per pixel: --tile-size and
// --limit-from made into a grid and a limit for it, the method's forced values over them. Throws
// SettingError where they have no equivalent for the picture.
Params ParamsFor(const Options& o, std::int32_t width, std::int32_t height, std::int32_t channels);

// What the engine's SettingError says, in the tool's words: the option that chose the setting
// (--method where the method forced it) and what is wrong with it for the picture.
std::string SettingMessage(const SettingError& e, const Options& o);

// The parameters of a volume: --tiles X Y, --tiles-z and the rest, with the method's forced
// values applied (one tile on every axis for clhe and he).
VolumeParams VolumeParamsOf(const Options& o);

// "Usage: histeq ...", lines ending in '\n'.
std::string Synopsis();

// The full help: synopsis, what the tool does, every option, formats and exit statuses.
std::string HelpText();

}  // namespace histeq::cli
