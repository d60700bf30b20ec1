// The tool's option parser called directly: the bounds of each range and the methods' forced
// values, which the tool's own tests see only through whole runs.
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "cli/options.h"

namespace histeq::cli {
namespace {

// 50 is the largest count on each axis and 1 the smallest. 51 and 0 are each refused whichever
// axis they are on, and the streamed values name the failing case.
TEST(Options, TileBoundsAreAcceptedAndOneBeyondRefused) {
    const Options o = ParseArguments({"--tiles", "50", "1"});
    EXPECT_EQ(o.params.TileX, 50);
    EXPECT_EQ(o.params.TileY, 1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--tiles", "51", "8"},
                                                 {"--tiles", "8", "51"},
                                                 {"--tiles", "0", "8"},
                                                 {"--tiles", "8", "0"}})
        EXPECT_THROW(ParseArguments(args), UsageError) << args[1] << " " << args[2];
}

TEST(Options, MethodsForceTheirValuesOverThoseGiven) {
    // The method to run, with the tiles on each axis and the limit it must leave in the parameters
    // when --tiles 3 3 and --limit 0.5 are also given.
    struct Case {
        const char* method;
        int tiles;
        double limit;
    };
    // Worked out: clahe keeps both given values (3, 0.5). ahe keeps the tiles but forces the limit
    // to 1.0. clhe forces one tile but keeps 0.5. he forces both, one tile and 1.0.
    for (Case c :
         {Case{"clahe", 3, 0.5}, Case{"ahe", 3, 1.0}, Case{"clhe", 1, 0.5}, Case{"he", 1, 1.0}}) {
        // the method before and after the values it overrides
        for (bool first : {true, false}) {
            std::vector<std::string> args = {"--tiles", "3", "3", "--limit", "0.5"};
            // Inserting at the front or at the back puts --method before or after the options it
            // overrides, so the forcing must not depend on the order of parsing.
            args.insert(first ? args.begin() : args.end(), {"--method", c.method});
            const Options o = ParseArguments(args);
            EXPECT_EQ(o.params.TileX, c.tiles) << c.method;
            EXPECT_EQ(o.params.TileY, c.tiles) << c.method;
            EXPECT_EQ(o.params.CutLimit, c.limit) << c.method;
        }
    }
}

TEST(Options, SettingsThatDoNotFitThePictureAreNamedAsTheOptionsThatChoseThem) {
    // a row of 2^31 - 1 pixels: no grid of these covers it in a padded picture of 32-bit width
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : {
             Case{{"--tiles", "3", "2"}, "--tiles 3 2 gives a padded picture wider than 2^31"},
             Case{{"--tiles", "3", "2", "--method", "he"},
                  "--method he forces --tiles 1 1, which gives a padded picture wider than 2^31"},
         }) {
        // Parsing succeeds. The refusal comes only when the geometry is computed for a picture,
        // here 2^31 − 1 pixels wide, one high, with three channels.
        const Options o = ParseArguments(c.args);
        try {
            ComputeGeometry(std::numeric_limits<std::int32_t>::max(), 1, 3, o.params);
            // Reached only when ComputeGeometry returns. An exception other than SettingError
            // escapes and fails the test as well.
            ADD_FAILURE() << c.message << ": no exception";
        } catch (const SettingError& e) {
            // SettingMessage turns the error into words that name options. In the second case the
            // single tile comes from --method he, so the message names that method and what it
            // forces, not only the --tiles typed.
            EXPECT_EQ(SettingMessage(e, o), c.message);
        }
    }
}

// --tile-size and --limit-from are made into a grid and a limit for each picture; they exclude
// --tiles and --limit, and what has no equivalent is named as typed.
TEST(Options, TileSizesAndOtherLibrarysLimitsAreMadeForEachPicture) {
    // Neither option fixes the grid or the limit yet. They are resolved per picture by ParamsFor.
    const Options o = ParseArguments({"--tile-size", "64", "60", "--limit-from", "opencv:2"});
    // ParamsFor takes the options and a picture's width, height and channels. The first picture
    // gives 512 / 64 = 8 and 480 / 60 = 8; the second gives 1024 / 64 = 16 and 240 / 60 = 4.
    const Params a = ParamsFor(o, 512, 480, 1), b = ParamsFor(o, 1024, 240, 1);
    EXPECT_EQ(std::pair(a.TileX, a.TileY), std::pair(8, 8));
    EXPECT_EQ(std::pair(b.TileX, b.TileY), std::pair(16, 4));
    // both grids give tiles of 64 x 60 pixels, clipped at 2 x 3840 / 256
    EXPECT_EQ(ComputeGeometry(512, 480, 1, a).clipCount, 30);
    EXPECT_EQ(ComputeGeometry(1024, 240, 1, b).clipCount, 30);
    // A MATLAB limit passes through unchanged, whatever the picture's size and channels.
    EXPECT_EQ(ParamsFor(ParseArguments({"--limit-from", "matlab:0.2"}), 99, 99, 3).CutLimit, 0.2);
    // the methods still force theirs
    const Params he = ParamsFor(
        ParseArguments({"--tile-size", "2", "2", "--limit-from", "skimage:0.5", "--method", "he"}),
        4000, 4000, 3);
    // Despite --tile-size 2 2 and skimage:0.5, he still gives one tile and a limit of 1.0.
    EXPECT_EQ(std::pair(he.TileX, he.CutLimit), std::pair(1, 1.0));

    // All refused at parse time: tiles and a tile size together, a library limit with --limit, an
    // unknown library, a missing or empty value, NaN, trailing characters, and a tile size of
    // zero.
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"--tiles", "8", "8", "--tile-size", "64", "64"},
             {"--limit-from", "opencv:2", "--limit", "0.1"},
             {"--limit-from", "gimp:2"},
             {"--limit-from", "opencv"},
             {"--limit-from", "opencv:"},
             {"--limit-from", "opencv:nan"},
             {"--limit-from", "opencv:2x"},
             {"--tile-size", "0", "8"},
         })
        EXPECT_THROW(ParseArguments(args), UsageError) << args[0] << " " << args[1];

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Both cases pass parsing and are refused only by ParamsFor on a 2000 × 2000 grey picture.
    // Tiles of 8 pixels give 2000 / 8 = 250 a side. The default 8 × 8 grid gives tiles of 250 ×
    // 250 = 62500 samples, and half of the 62500 / 256 average is the 122 per level the message
    // names.
    for (const Case& c : {
             Case{{"--tile-size", "8", "8"},
                  "--tile-size 8 8 gives 250 x 250 tiles, more than 50 "
                  "a side"},
             Case{{"--limit-from", "opencv:0.5"},
                  "--limit-from opencv:0.5 gives 122 samples per level on tiles of 62500 samples, "
                  "below our lowest limit, 307 (245 is the average); the lowest that fits here is "
                  "1.258"},
         }) {
        const Options bad = ParseArguments(c.args);
        try {
            ParamsFor(bad, 2000, 2000, 1);
            ADD_FAILURE() << c.message << ": no exception";
        } catch (const SettingError& e) {
            EXPECT_EQ(SettingMessage(e, bad), c.message);
        }
    }
}

// Each accepted name comes back unchanged in format. Upper case, a leading dot, an empty name and
// unknown types are usage errors.
TEST(Options, FormatTakesTheExtensionsWritten) {
    for (const char* name : {"png", "jpg", "jpeg", "tif", "tiff", "webp", "bmp", "ppm", "pnm"})
        EXPECT_EQ(ParseArguments({"--format", name}).format, name);
    for (const char* name : {"gif", "PNG", ".png", "", "jpg2"})
        EXPECT_THROW(ParseArguments({"--format", name}), UsageError) << name;
}

// "-" is standard input as an INPUT and standard output as -o's value: standard input is read
// alone and needs -o, standard output needs --format.
TEST(Options, StandardStreams) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    // The cases cover separate and attached values (-o-, --format=webp), standard output with and
    // without --format, and "--", after which "-" is still read as standard input.
    const Case cases[] = {
        {{"-", "-o", "-", "--format", "png"}, true},
        {{"-", "-o-", "--format=webp"}, true},
        {{"-", "-o", "result.png"}, true},
        {{"photo.jpg", "-o", "-", "--format", "jpg"}, true},
        {{"-o", "-", "--format", "tif"}, true},  // the built-in photograph
        {{"-o", "x.png", "--", "-"}, true},
        {{"-"}, false},
        {{"-", "--out-dir", "results"}, false},
        {{"-", "photo.jpg", "--out-dir", "results"}, false},
        {{"-", "-", "-o", "x.png"}, false},
        {{"-", "-o", "-"}, false},
        {{"photo.jpg", "-o", "-"}, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        if (c.accepted) {
            // The joined arguments, streamed after each check, name the case that failed.
            EXPECT_NO_THROW(ParseArguments(c.args)) << joined;
        } else {
            EXPECT_THROW(ParseArguments(c.args), UsageError) << joined;
        }
    }
    // After parsing, both the input list and the output hold the dash itself, not a resolved name.
    const Options o = ParseArguments({"-", "-o", "-", "--format", "png"});
    EXPECT_EQ(o.inputs, std::vector<std::string>{"-"});
    EXPECT_EQ(o.output, "-");
}

// --bits takes 1 to 16, --range two finite numbers, LO below HI, or image alone; the two do not
// go together, and each refusal names the option.
TEST(Options, BitsAndRange) {
    // --bits takes its value as a separate argument or after "=".
    EXPECT_EQ(ParseArguments({"--bits", "12"}).bits, 12);
    EXPECT_EQ(ParseArguments({"--bits=1"}).bits, 1);
    // Exactly two numbers are consumed after --range, so x.tif is still an input.
    const Options given = ParseArguments({"--range", "-1024", "3071.5", "x.tif"});
    EXPECT_EQ(given.rangeChoice, Options::Range::kGiven);
    EXPECT_EQ(given.range, (SampleRange{-1024, 3071.5}));
    EXPECT_EQ(given.inputs, std::vector<std::string>{"x.tif"});
    // "image" in place of two numbers consumes one argument, in either form.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--range", "image", "x.tif"}, {"--range=image", "x.tif"}}) {
        const Options image = ParseArguments(args);
        EXPECT_EQ(image.rangeChoice, Options::Range::kImage);
        EXPECT_EQ(image.inputs, std::vector<std::string>{"x.tif"});
    }
    // With neither option, the range is chosen by the sample type.
    EXPECT_EQ(ParseArguments({}).rangeChoice, Options::Range::kType);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is compared whole with what(). The refused text is quoted as typed, "12.0" does
    // not count as whole, and --bits with --range is refused in either order.
    for (const Case& c : {
             Case{{"--bits", "0"}, "--bits takes a whole number from 1 to 16, not '0'"},
             Case{{"--bits", "17"}, "--bits takes a whole number from 1 to 16, not '17'"},
             Case{{"--bits", "12.0"}, "--bits takes a whole number from 1 to 16, not '12.0'"},
             Case{{"--range", "1"}, "--range needs two values: --range LO HI or --range image"},
             Case{{"--range", "0", "nan"}, "--range takes two numbers LO HI or image, not 'nan'"},
             Case{{"--range", "-inf", "1"}, "--range takes two numbers LO HI or image, not '-inf'"},
             Case{{"--range", "1", "x"}, "--range takes two numbers LO HI or image, not 'x'"},
             Case{{"--range", "5", "5"}, "--range needs LO below HI, not 5 5"},
             Case{{"--range", "5", "3"}, "--range needs LO below HI, not 5 3"},
             Case{{"--range=0", "1"},
                  "--range takes its values as separate arguments: --range LO HI"},
             Case{{"--bits", "12", "--range", "0", "4095"},
                  "--bits and --range cannot be used together"},
             Case{{"--range", "image", "--bits", "12"},
                  "--bits and --range cannot be used together"},
         }) {
        // A parse that returns is a failure. Any exception but UsageError escapes the test.
        try {
            ParseArguments(c.args);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace histeq::cli
