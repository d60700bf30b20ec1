// The histeq tool run as a process: results against the engine called directly on the same
// decoded picture and encoded the same way, every method and option, forms and notes, usage
// errors, bad files and batches on one or several jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "codecs/builtin_photo.h"
#include "engine/histeq.h"
#include "support/bad_pictures.h"
#include "support/reference.h"

namespace histeq {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// Short names for the two channel modes most used in the parameter tables below.
constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;

// The result of one run of the tool. status stays −1 when the process could not be started or did
// not exit normally.
struct Outcome {
    int status;
    std::string out, err;
    // Taken from the child's ru_maxrss, which Linux reports in kilobytes.
    long peakKb = 0;  // the tool's largest resident memory
};

// regex_match must cover the whole text, so patterns spell out the trailing newline.
bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Puts a backslash before every regex metacharacter, so a file name matches literally inside a
// pattern: "odd.bmp" becomes "odd\.bmp". "$&" in the replacement is the character matched.
std::string Escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Counts newline characters, so one message ending in "\n" counts 1, and text without a newline
// counts 0.
std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Standard input for a run: bytes through a pipe, or a file; standard error on a terminal (raw,
// so that it passes the bytes as written) or on a pipe.
struct Streams {
    // Set: these bytes are written to the tool's standard input through a pipe. An empty vector
    // closes that pipe at once, while an empty optional makes no pipe at all.
    std::optional<Bytes> piped = {};
    // A non-empty path is opened and given as standard input, as a shell redirection would. It is
    // applied after the pipe, so it takes its place if both are set.
    std::string file = {};
    bool terminal = false;
    // 0 leaves the limit unset.
    rlim_t fileSizeLimit = 0;  // bytes a file written may have, as on a disk that fills
};

// An environment variable set while it lives.
class ScopedEnv {
  public:
    // setenv overwrites any value already set, and the destructor unsets the variable rather than
    // restoring an earlier value. Children forked while the object lives inherit it. name_ keeps
    // the pointer, so the name must outlive the object, as the literals used here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

// How a TIFF fixture stores its picture: strips of `rowsPerStrip` rows or tiles of `tile` x
// `tile` pixels, classic or BigTIFF, alpha associated or not, uncompressed or deflated.
struct TiffForm {
    // tile 0 writes strips of rowsPerStrip rows. Any other value writes square tiles and ignores
    // rowsPerStrip.
    std::uint32_t tile = 0, rowsPerStrip = 1;
    bool big = false, associated = false, deflate = true;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
};

// Writes one directory with libtiff and reports false when the file cannot be opened or any tile
// or scanline write fails. "w8" opens it as BigTIFF. One channel is written as min-is-black grey,
// more as RGB, and a fourth channel is declared as the one extra alpha sample.
bool SaveTiff(const std::string& path, const codecs::Image& image, const TiffForm& form,
              const Bytes& icc = {}) {
    TIFF* tif = TIFFOpen(path.c_str(), form.big ? "w8" : "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.depth);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 image.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, form.orientation);
    if (image.channels == 4) {
        const std::uint16_t extra[] = {
            std::uint16_t(form.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA)};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 form.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
    // Bytes per pixel: channels × depth / 8, so 16-bit RGBA takes 4 × 2 = 8.
    const std::size_t pixel = std::size_t(image.channels) * (image.depth / 8);
    bool ok = true;
    if (form.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, form.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, form.tile);
        // One tile's buffer, reused for every tile.
        Bytes tile(std::size_t(form.tile) * form.tile * pixel);
        for (std::uint32_t y = 0; y < std::uint32_t(image.height); y += form.tile)
            for (std::uint32_t x = 0; x < std::uint32_t(image.width); x += form.tile) {
                // Cleared before each tile, so the right and bottom parts of an edge tile that lie
                // beyond the picture are zeros rather than the previous tile's pixels.
                std::fill(tile.begin(), tile.end(), 0);
                // Copies only rows inside the picture and at most width − x pixels of each. With
                // width 97 and tiles of 32, the last column of tiles starts at x = 96 and copies
                // one pixel per row.
                for (std::uint32_t r = 0; r < form.tile && y + r < std::uint32_t(image.height); ++r)
                    std::memcpy(&tile[r * form.tile * pixel], image.Row(y + r) + x * pixel,
                                std::min<std::size_t>(form.tile, image.width - x) * pixel);
                // After the first failed write, the && stops any further writing, and the result
                // stays false.
                ok = ok && TIFFWriteTile(tif, tile.data(), x, y, 0, 0) >= 0;
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, form.rowsPerStrip);
        // Each row is copied into a scratch buffer of one stride before it is handed to libtiff.
        Bytes row(image.Stride());
        for (std::int32_t y = 0; y < image.height; ++y) {
            std::memcpy(row.data(), image.Row(y), row.size());
            ok = ok && TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0) == 1;
        }
    }
    // TIFFClose's own result is not part of the result, which reflects only the writes.
    TIFFClose(tif);
    return ok;
}

// Each test gets a fresh temporary folder, and the tool runs with it as its working folder, so the
// relative names in the arguments resolve inside it.
class Cli : public ::testing::Test {
  protected:
    std::string dir;

    // Small fixtures: odd widths (padded rows) in BMP and JPEG, a grey and an alpha PNG, and
    // one of a few hundred pixels for the tile grids and the border extension.
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the template is a writable array.
        char name[] = "/tmp/histeq-cli-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
        // Save takes (name, width, height, channels, depth, seed). A distinct seed for each file
        // gives each one different noise.
        Save("odd.bmp", 13, 9, 3, 8, 1);
        Save("odd.jpg", 37, 23, 3, 8, 2);
        Save("grey.png", 19, 11, 1, 8, 3);
        Save("alpha.png", 17, 7, 4, 8, 4);
        Save("photo.png", 203, 151, 3, 8, 5);
    }
    // Removes the folder with everything the tool and the test wrote into it.
    void TearDown() override { fs::remove_all(dir); }

    // The noise is reproducible from the seed, so the same arguments always give the same file.
    void Save(const std::string& name, int w, int h, int channels, int depth, unsigned seed) const {
        codecs::Image image = testing::Noisy(w, h, channels, depth, seed);
        codecs::WriteFile(path(name), image);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Forks and execs HISTEQ_TOOL in the fixture folder with args, then feeds standard input and
    // collects standard output and error until both close. The exit status and peak memory are
    // taken last.
    Outcome Run(const std::vector<std::string>& args, const Streams& streams = {}) const {
        // a tool that ends without reading all its input must not end the tests
        if (streams.piped) signal(SIGPIPE, SIG_IGN);
        // in starts at −1, so its slot in the poll set is inert when nothing is piped; poll skips
        // negative descriptors.
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe(out) != 0) return {-1, {}, "no pipes"};
        if (streams.terminal) {
            // openpty gives err[0] as the side this process reads and err[1] as the terminal the
            // tool writes to, so the tool's standard error is a terminal.
            if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
                return {-1, {}, "no terminal"};
            termios raw{};
            tcgetattr(err[1], &raw);
            // Raw mode stops the terminal from turning "\n" into "\r\n" and from acting on control
            // bytes, so the progress escapes arrive as written.
            cfmakeraw(&raw);
            tcsetattr(err[1], TCSANOW, &raw);
        } else if (pipe(err) != 0) {
            return {-1, {}, "no pipes"};
        }
        if (streams.piped && pipe(in) != 0) return {-1, {}, "no pipes"};
        const pid_t pid = fork();
        if (pid == 0) {
            // A failed chdir exits with 127, the same status as a failed exec.
            if (chdir(dir.c_str()) != 0) _exit(127);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (streams.piped) dup2(in[0], STDIN_FILENO);
            // Set in the child only. Writes past the limit then fail with an error the tool
            // reports, as on a full disk, while the test process keeps no limit.
            if (streams.fileSizeLimit) {
                signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
                const rlimit limit{streams.fileSizeLimit, streams.fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (!streams.file.empty()) {
                const int file = open(streams.file.c_str(), O_RDONLY);
                if (file < 0) _exit(127);
                dup2(file, STDIN_FILENO);
            }
            // The child keeps only the descriptors it has duplicated. Closing in[1] matters: with
            // a write end of the pipe still open, the tool would never see the end of its input.
            close(out[0]), close(out[1]), close(err[0]), close(err[1]);
            if (streams.piped) close(in[0]), close(in[1]);
            // argv[0] is the tool's path. const_cast is needed because execv takes char* const*.
            // The strings stay alive because args outlives the exec.
            std::vector<char*> argv{const_cast<char*>(HISTEQ_TOOL)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv returns only on failure.
            execv(HISTEQ_TOOL, argv.data());
            _exit(127);
        }
        // Closing the write ends here lets read return 0 once the tool closes its own copies;
        // otherwise the loop below would never end.
        close(out[1]), close(err[1]);
        if (streams.piped) close(in[0]);
        Outcome r{-1, {}, {}};
        // standard input fed as the tool reads it, standard output and error read as it writes
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        // Indexed alike with fds[0] and fds[1]: output to r.out and error to r.err.
        std::string* texts[2] = {&r.out, &r.err};
        std::size_t fed = 0;
        // With empty piped input, standard input is closed at once, so the tool's first read meets
        // the end of the input.
        if (streams.piped && streams.piped->empty()) close(fds[2].fd), fds[2].fd = -1;
        // Runs until both standard output and standard error have closed, whatever the state of
        // standard input. A poll error or two minutes without any event also ends it, and wait4
        // below then waits for the tool.
        for (int open = 2; open > 0;) {
            if (poll(fds, 3, 120000) <= 0) break;
            if (fds[2].fd >= 0 && fds[2].revents) {
                // Only POLLOUT writes, and at most 4096 bytes from where the last write stopped.
                // Hang-up or error without POLLOUT means the tool stopped reading, so n is −1.
                const ssize_t n =
                    fds[2].revents & POLLOUT
                        ? write(fds[2].fd, streams.piped->data() + fed,
                                std::min<std::size_t>(streams.piped->size() - fed, 4096))
                        : -1;
                fed += n > 0 ? static_cast<std::size_t>(n) : 0;
                // Closing on failure, or once every byte is fed, gives the tool the end of its
                // input.
                if (n <= 0 || fed == streams.piped->size()) close(fds[2].fd), fds[2].fd = -1;
            }
            for (int i = 0; i < 2; ++i) {
                // POLLHUP and POLLERR are read too, so an end of file or a closed terminal is seen
                // as a read of 0 or less, and the stream is closed.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char chunk[4096];
                const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    texts[i]->append(chunk, static_cast<std::size_t>(n));
                } else {  // a terminal whose other side is closed reads as an error
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        // Standard input can still be open when the loop ended on a timeout or before the tool
        // read it all.
        if (fds[2].fd >= 0) close(fds[2].fd);
        int status = 0;
        rusage usage{};
        // wait4 waits for this child alone and returns its resource use, from which the peak
        // memory is taken.
        wait4(pid, &status, 0, &usage);
        r.peakKb = usage.ru_maxrss;
        // A tool ended by a signal fails the test, and its status is reported as −1.
        EXPECT_TRUE(WIFEXITED(status)) << "histeq did not finish";
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Every file below the folder, as sorted relative paths.
    std::vector<std::string> Files() const {
        // Directories are left out, so an empty folder the tool created would not show; the tests
        // that compare listings rely on that only for files.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // An empty name reads the built-in JPEG straight from memory through fmemopen. The cast drops
    // const only for fmemopen's signature, since the stream is opened read-only.
    static void ReadInput(const std::string& file, codecs::Image& image) {
        if (!file.empty()) return codecs::ReadFile(file, image);
        const auto jpeg = codecs::BuiltinPhotoJpeg();
        std::FILE* f = fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb");
        codecs::Read(f, image);
        std::fclose(f);
    }

    // The engine run directly on the decoded input (empty: the built-in photograph), encoded
    // in `format`.
    Bytes Equalized(const std::string& input, const Params& p, codecs::Format format,
                    const codecs::WriteOptions& options = {}) const {
        codecs::Image expected;
        // An empty input means the built-in photograph; any other name is a file of the fixture
        // folder.
        ReadInput(input.empty() ? "" : path(input), expected);
        // The engine equalizes the decoded picture in place through its view before it is encoded.
        Equalize(expected.View(), p);
        return testing::Encoded(expected, format, options);
    }

    // The output, byte for byte, against the engine run directly on the decoded input and
    // encoded in the output's format.
    void ExpectEqualized(const std::string& input, const Params& p, const std::string& output,
                         const codecs::WriteOptions& options = {}) const {
        // The format comes from the output's name. A failed ASSERT returns from this helper only,
        // and the caller's test goes on.
        codecs::Format format;
        ASSERT_TRUE(codecs::FormatForName(output, format));
        // Compares the whole file, headers and metadata included, with the expected encoding.
        EXPECT_TRUE(testing::ReadBytes(path(output)) == Equalized(input, p, format, options))
            << output;
    }

    codecs::Image Decoded(const std::string& name) const {
        codecs::Image image;
        codecs::ReadFile(path(name), image);
        return image;
    }
};

TEST_F(Cli, MethodsAndOptionsMatchTheEngine) {
    // sub/pic.jpeg checks that a default name keeps the input's folder and extension. noext is a
    // PNG with no extension, whose result the cases expect as noext-clahe.png.
    fs::create_directory(path("sub"));
    fs::copy_file(path("odd.jpg"), path("sub/pic.jpeg"));
    fs::copy_file(path("grey.png"), path("noext"));
    // one level holds most of the picture, so a clip limit below 1 changes the result
    codecs::Image flat = testing::Noisy(40, 30, 3, 8, 6);
    // The first 28 of the 30 rows are set to 90, so 28 / 30 of the pixels sit on that one level
    // and only the last two rows keep their noise.
    std::fill_n(flat.View().data, 40 * 28 * 3, std::uint8_t{90});
    codecs::WriteFile(path("flat.png"), flat);
    struct Case {
        std::string input;
        std::vector<std::string> args;
        Params params;
        std::string output;
    };
    // Params in the table are (TileX, TileY, CutLimit, mode, Distri, Alpha), and omitted fields
    // keep their defaults. For cv.png the limit is how far 288 lies above the average of 144, as a
    // share of the 36864 − 144 samples above it: about 0.0039.
    const Case cases[] = {
        {"photo.png", {"photo.png"}, {}, "photo-clahe.png"},
        {"odd.bmp", {"--method", "he", "--tiles", "4", "5", "odd.bmp"}, {1, 1, 1.0}, "odd-he.bmp"},
        {"flat.png", {"--limit", "0.05", "flat.png", "--method", "he"}, {1, 1, 1.0}, "flat-he.png"},
        {"grey.png",
         {"grey.png", "--method", "clhe", "--limit", "0.2", "--tiles", "3", "3"},
         {1, 1, 0.2},
         "grey-clhe.png"},
        {"photo.png",
         {"--tiles", "3", "5", "photo.png", "--method=ahe"},
         {3, 5, 1.0},
         "photo-ahe.png"},
        {"alpha.png",
         {"alpha.png", "--method", "clahe", "--tiles", "50", "1", "--limit", "0.001"},
         {50, 1, 0.001},
         "alpha-clahe.png"},
        {"photo.png",
         {"--separate", "--distribution", "exponential", "--alpha", "0.7", "photo.png", "-o",
          "sep.ppm"},
         {8, 8, 0.01, kSeparate, 1, 0.7},
         "sep.ppm"},
        {"odd.jpg",
         {"--distribution=rayleigh", "--alpha=0.01", "--limit=1e-2", "--tiles", "2", "7", "-or.bmp",
          "odd.jpg"},
         {2, 7, 0.01, kCombined, 2, 0.01},
         "r.bmp"},
        {"odd.jpg", {"odd.jpg", "--tiles", "1", "50"}, {1, 50}, "odd-clahe.jpg"},
        {"photo.png", {"photo.png", "--threads", "1", "-o", "t1.tif"}, {}, "t1.tif"},
        {"photo.png",
         {"photo.png", "--threads=3", "--separate", "-o", "t3.webp"},
         {8, 8, 0.01, kSeparate},
         "t3.webp"},
        {"sub/pic.jpeg",
         {"sub/pic.jpeg", "--separate"},
         {8, 8, 0.01, kSeparate},
         "sub/pic-clahe.jpeg"},
        {"noext", {"--limit", "1", "--", "noext"}, {8, 8, 1.0}, "noext-clahe.png"},
        {"photo.png",
         {"photo.png", "--channels", "value", "-o", "value.png"},
         {8, 8, 0.01, ChannelMode::kValue},
         "value.png"},
        {"alpha.png",
         {"--channels=lightness", "--tiles", "3", "2", "alpha.png", "-o", "light.png"},
         {3, 2, 0.01, ChannelMode::kLightness},
         "light.png"},
        {"", {"-o", "builtin.png", "--tiles", "6", "4"}, {6, 4}, "builtin.png"},
        // 203 x 151: tiles of 52 x 38 come nearest to 50 x 38
        {"photo.png", {"photo.png", "--tile-size", "50", "38", "-o", "ts.png"}, {4, 4}, "ts.png"},
        // 128 x 96 x 3 samples, 36864 / 256 = 144 on average, OpenCV's limit twice that
        {"",
         {"-o", "cv.png", "--limit-from=opencv:2"},
         {8, 8, (288.0 - 144) / (36864 - 144)},
         "cv.png"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Each case must succeed silently: status 0, nothing on standard error.
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const codecs::Image written = Decoded(c.output);
        const std::string input = c.input.empty() ? "built-in photograph" : c.input;
        // The line on standard output names the input, the result and the decoded result's size,
        // with any number of milliseconds.
        EXPECT_TRUE(Matches(r.out, Escaped(input) + " -> " + Escaped(c.output) + ", " +
                                       std::to_string(written.width) + " x " +
                                       std::to_string(written.height) + ", \\d+ ms\\n"))
            << r.out;
        ExpectEqualized(c.input, c.params, c.output);
    }
}

// A volume of random voxels, its slices ramps with noise, written as a multi-page TIFF.
codecs::Volume NoisyVolume(int w, int h, int slices, int depth, unsigned seed) {
    // Builds a volume in memory; writing it is left to the caller.
    codecs::Volume v;
    v.width = w;
    v.height = h;
    v.slices = slices;
    v.depth = depth;
    // Voxel bytes: width × height × slices × depth / 8, with the 16-bit samples stored in native
    // byte order.
    v.voxels.resize(std::size_t(w) * h * slices * (depth / 8));
    // Seeded, so each seed gives the same voxels every time.
    std::srand(seed);
    if (depth == 16) {
        for (std::size_t i = 0; i < v.voxels.size() / 2; ++i) {
            // A ramp over the voxel index, 37 per step modulo 65536, plus noise below 4000.
            const auto s = static_cast<std::uint16_t>((i * 37 + std::rand() % 4000) % 65536);
            std::memcpy(&v.voxels[2 * i], &s, 2);
        }
    } else {
        // Eight bits: 3 per column plus 5 per slice plus noise below 30. For 45 × 31 × 11 the
        // largest is 44 × 3 + 10 × 5 + 29 = 211, so the cast never wraps.
        for (std::size_t i = 0; i < v.voxels.size(); ++i)
            v.voxels[i] =
                static_cast<std::uint8_t>((i % w) * 3 + i / (w * h) * 5 + std::rand() % 30);
    }
    return v;
}

TEST_F(Cli, VolumesAreEqualizedInThreeDimensionsPageByPageIntoOneFile) {
    for (const int depth : {8, 16}) {
        // Seeds 15 and 23, one for each depth.
        codecs::Volume v = NoisyVolume(45, 31, 11, depth, 7 + depth);
        // A resolution is set to check that it reaches the result unchanged.
        v.resolution = true;
        v.xResolution = 120.0f;
        v.yResolution = 96.0f;
        v.resolutionUnit = 3;  // centimetres
        codecs::WriteVolumeFile(path("stack.tif"), v);
        const Outcome r = Run(
            {"--volume", "stack.tif", "--tiles", "4", "3", "--tiles-z", "2", "--limit", "0.05"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Matches(r.out, "stack.tif -> stack-clahe.tif, 45 x 31 x 11, \\d+ ms\n"))
            << r.out;
        codecs::Volume got;
        codecs::ReadVolumeFile(path("stack-clahe.tif"), got);
        // The expected result is computed in place on v with four by three tiles, two along the
        // slices, limit 0.05, and the uniform distribution and alpha 0.4 that this test takes the
        // tool to use when neither is given.
        EqualizeVolume(v.View(), {4, 3, 2, 0.05, kUniform, 0.4});
        EXPECT_EQ(got.voxels, v.voxels) << depth << "-bit";
        EXPECT_EQ(got.depth, depth);
        EXPECT_TRUE(got.resolution && got.xResolution == 120.0f && got.yResolution == 96.0f &&
                    got.resolutionUnit == 3);
        // one tile on every axis for the methods that force one
        ASSERT_EQ(Run({"--volume", "stack.tif", "--method", "he", "-o", "he.tif"}).status, 0);
        codecs::ReadVolumeFile(path("he.tif"), got);
        // v now holds the equalized voxels, so the volume is read back from stack.tif before the
        // expectation for he is computed.
        codecs::ReadVolumeFile(path("stack.tif"), v);
        EqualizeVolume(v.View(), {1, 1, 1, 1.0, kUniform, 0.4});
        EXPECT_EQ(got.voxels, v.voxels);
        // Removed so that the listings taken below hold only the fixtures.
        fs::remove(path("stack-clahe.tif"));
    }

    // pages of another size or sample type are named, and nothing is written
    const codecs::Volume v = NoisyVolume(20, 10, 3, 8, 1);
    codecs::WriteVolumeFile(path("three.tif"), v);
    // two 8-bit pages of 20 x 10, then one of 16 bits, then one of 20 x 11
    {
        // Four pages of 20 columns. Page 3 is the first that differs from page 1, by its 16 bits;
        // page 4 is 11 rows high.
        TIFF* tif = TIFFOpen(path("mixed.tif").c_str(), "w");
        ASSERT_TRUE(tif);
        for (const auto& [height, bits] : {std::pair{10, 8}, {10, 8}, {10, 16}, {11, 8}}) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 20);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
            // One row filled with 40: 20 × bits / 8 bytes, 20 for 8-bit pages and 40 for 16-bit
            // ones.
            std::vector<std::uint8_t> row(20 * bits / 8, 40);
            for (int y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
            TIFFWriteDirectory(tif);
        }
        TIFFClose(tif);
    }
    // The listing after the fixtures are written; none of the failing runs below may add to it.
    const std::vector<std::string> before = Files();
    Outcome mixed = Run({"--volume", "mixed.tif", "--tiles", "2", "2", "--tiles-z", "1"});
    // Failing to read or to equalize a picture exits with 1. The usage errors below exit with 2.
    EXPECT_EQ(mixed.status, 1);
    EXPECT_TRUE(Matches(mixed.err,
                        "histeq: cannot read mixed.tif: page 3 holds 20 x 10 16-bit "
                        "grey pixels where page 1 holds 20 x 10 8-bit grey pixels: .*\\n"))
        << mixed.err;
    Outcome r = Run({"--volume", "odd.bmp", "-o", "odd.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err,
                        "histeq: cannot read odd.bmp: a volume is read from a multi-page "
                        "TIFF file.*\n"))
        << r.err;
    // Four slices of tiles along a volume of three are refused.
    r = Run({"--volume", "three.tif", "--tiles-z", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err, ".*--tiles-z 4: is more than the volume's 3 slices\n")) << r.err;
    // The default result name photo-clahe.png is not a TIFF, so this is a usage error. The usage
    // text comes first, and "(.|\n)*" passes over it.
    r = Run({"--volume", "photo.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Matches(r.err,
                        "(.|\n)*--volume writes multi-page TIFF files, not "
                        "photo-clahe.png\n"))
        << r.err;
    // --volume without an input, from standard input, or with a format other than TIFF: each is a
    // usage error.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--volume"},
                                                 {"--volume", "-", "-o", "x.tif"},
                                                 {"--volume", "three.tif", "--format", "png"}})
        EXPECT_EQ(Run(args).status, 2);
    EXPECT_EQ(Files(), before);
}

// Volumes of signed, floating-point and partly used 16-bit samples in the range the options
// choose: written back in their own type, each as the engine equalizes it in that range.
TEST_F(Cli, VolumesOfEverySampleTypeTakeBitsAndRanges) {
    // value(i, r) gives voxel i with noise r below 1000. Its return type fixes the sample size, so
    // depth must equal 8 × sizeof of that type. The seed depends on depth and format, so each
    // case's voxels are fixed.
    const auto make = [](int depth, SampleFormat format, auto value) {
        codecs::Volume v;
        v.width = 23;
        v.height = 17;
        v.slices = 6;
        v.depth = depth;
        v.format = format;
        const std::size_t n = std::size_t(v.width) * v.height * v.slices;
        v.voxels.resize(n * (depth / 8));
        std::srand(depth + int(format));
        for (std::size_t i = 0; i < n; ++i) {
            const auto s = value(i, std::rand() % 1000);
            std::memcpy(&v.voxels[i * sizeof s], &s, sizeof s);
        }
        return v;
    };
    const struct {
        codecs::Volume volume;
        std::vector<std::string> options;
        SampleRange range;
        const char* note;  // on standard error, or empty
    } cases[] = {
        {make(16, SampleFormat::kSigned,
              [](std::size_t i, int r) { return std::int16_t(-1100 + int(i % 97) * 40 + r); }),
         {"--range", "-1024", "3071"},
         {-1024, 3071},
         ""},
        {make(32, SampleFormat::kFloat,
              [](std::size_t i, int r) {
                  // Every fiftieth voxel is NaN; the rest run from 0 to about 45.
                  return i % 50 == 0 ? std::nanf("") : float(i % 89) * 0.5f + r * 0.001f;
              }),
         {"--range", "image"},
         {},  // the voxels' own
         ""},
        {make(
             16, SampleFormat::kUnsigned,
             [](std::size_t i, int r) { return std::uint16_t(i == 5 ? 5000 : (i % 61) * 50 + r); }),
         {"--bits", "12"},
         {0, 4095},
         "histeq: note: stack.tif: 1 sample above 4095 (12 significant bits) clamped to it\n"},
    };
    for (const auto& c : cases) {
        codecs::WriteVolumeFile(path("stack.tif"), c.volume);
        // Every case runs with four slices' worth of tiling: three by two tiles in the plane and
        // two along the slices.
        std::vector<std::string> args = {"--volume", "stack.tif", "--tiles", "3",
                                         "2",        "--tiles-z", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.note);
        // expected starts as the unequalized voxels, so the range measured from it below is that
        // of the input.
        codecs::Volume got, expected = c.volume;
        codecs::ReadVolumeFile(path("stack-clahe.tif"), got);
        EXPECT_EQ(got.depth, expected.depth);
        EXPECT_EQ(got.format, expected.format);
        // options[1] is "image" only in the floating-point case. That case takes the range
        // measured from the voxels' own extent, and the others the range given.
        const SampleRange range =
            c.options[1] == "image"
                ? ExtentRange(MeasureVolumeRegion(expected.View()), expected.depth, expected.format)
                : c.range;
        // The limit is 0.01 here because none of these runs gives --limit.
        EqualizeVolume(expected.View(), {3, 2, 2, 0.01, kUniform, 0.4}, range);
        EXPECT_EQ(got.voxels, expected.voxels) << c.options[0] << " " << c.options[1];
        fs::remove(path("stack-clahe.tif"));
    }

    // bits on signed or floating-point samples, and a range the samples' type cannot have, are
    // named; nothing is written
    const std::vector<std::string> before = Files();
    codecs::WriteVolumeFile(path("signed.tif"), cases[0].volume);
    codecs::WriteVolumeFile(path("float.tif"), cases[1].volume);
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"--volume", "float.tif", "--bits", "12"},
         "histeq: cannot equalize float.tif: --bits 12 is for unsigned integer samples, not "
         "those of 32-bit floating-point grey\n"},
        {{"--volume", "signed.tif", "--range", "0", "40000"},
         "histeq: cannot equalize signed.tif: --range .*\n"},
    };
    for (const auto& b : bad) {
        const Outcome r = Run(b.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Matches(r.err, b.error)) << r.err;
    }
    fs::remove(path("signed.tif"));
    fs::remove(path("float.tif"));
    EXPECT_EQ(Files(), before);
}

// With no arguments, the tool reads the built-in photograph and names its result
// builtin-photo-clahe.jpg in the working folder.
TEST_F(Cli, NoArgumentsEqualizeTheBuiltinPhotographIntoTheCurrentFolder) {
    const Outcome r = Run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Matches(r.out,
                        "built-in photograph -> builtin-photo-clahe.jpg, 1024 x 768, "
                        "\\d+ ms\\n"))
        << r.out;
    // An empty input and default parameters mean the built-in photograph under the tool's
    // defaults.
    ExpectEqualized({}, {}, "builtin-photo-clahe.jpg");
}

TEST_F(Cli, RepeatStartsEveryRunFromTheLoadedPicture) {
    // The line after the picture's own gives the median of the three runs in milliseconds with
    // three decimals.
    const Outcome r = Run({"photo.png", "--repeat", "3", "-o", "rep.png", "--tiles", "5", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Matches(r.out,
                        "photo.png -> rep.png, 203 x 151, \\d+ ms\\n"
                        "median \\d+\\.\\d{3} ms over 3 runs\\n"))
        << r.out;
    ExpectEqualized("photo.png", {5, 4}, "rep.png");  // equal to one run: not equalized 3 times

    // --quiet drops both the picture's line and the median line.
    const Outcome quiet = Run({"photo.png", "--repeat=2", "--quiet", "-o", "q.png"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    ExpectEqualized("photo.png", {}, "q.png");
}

// Each form goes into each format as it is, or, where the format cannot hold it, as the nearest
// form with a note; --strict makes that an error with nothing written.
TEST_F(Cli, FormsAreKeptOrNoted) {
    // Three 16-bit fixtures: colour, grey (as TIFF) and colour with alpha.
    Save("deep.png", 21, 13, 3, 16, 6);
    Save("deep-grey.tif", 21, 13, 1, 16, 7);
    Save("deep-alpha.png", 21, 13, 4, 16, 8);
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status, channels, depth;
        std::string err;
    };
    const Case cases[] = {
        {{"grey.png", "-o", "g.tif"}, "g.tif", 0, 1, 8, ""},
        {{"grey.png", "-o", "g.jpg"}, "g.jpg", 0, 1, 8, ""},
        {{"grey.png", "-o", "g.bmp"}, "g.bmp", 0, 1, 8, ""},
        {{"grey.png", "-o", "g.pnm"}, "g.pnm", 0, 1, 8, ""},
        {{"grey.png", "-o", "g.webp"}, "g.webp", 0, 3, 8, ""},  // equal channels: nothing lost
        {{"alpha.png", "-o", "a.tif"}, "a.tif", 0, 4, 8, ""},
        {{"alpha.png", "-o", "a.webp"}, "a.webp", 0, 4, 8, ""},
        {{"deep.png", "-o", "d.tif"}, "d.tif", 0, 3, 16, ""},
        {{"deep.png", "-o", "d.ppm"}, "d.ppm", 0, 3, 16, ""},
        {{"deep-grey.tif", "-o", "dg.png"}, "dg.png", 0, 1, 16, ""},
        {{"deep-alpha.png", "-o", "da.tif"}, "da.tif", 0, 4, 16, ""},
        {{"alpha.png", "-o", "a.jpg"},
         "a.jpg",
         0,
         3,
         8,
         "histeq: note: a.jpg: JPEG cannot hold alpha; written as 8-bit colour\n"},
        {{"deep.png", "-o", "d.jpg"},
         "d.jpg",
         0,
         3,
         8,
         "histeq: note: d.jpg: JPEG cannot hold 16-bit samples; written as 8-bit colour\n"},
        {{"deep-alpha.png", "-o", "da.bmp"},
         "da.bmp",
         0,
         3,
         8,
         "histeq: note: da.bmp: BMP cannot hold 16-bit samples or alpha; written as 8-bit "
         "colour\n"},
        {{"deep-alpha.png", "-o", "da.webp"},
         "da.webp",
         0,
         4,
         8,
         "histeq: note: da.webp: WebP cannot hold 16-bit samples; written as 8-bit colour + "
         "alpha\n"},
        {{"alpha.png", "-o", "a.ppm", "--strict"},
         "a.ppm",
         1,
         0,
         0,
         "histeq: cannot write a.ppm: PPM cannot hold alpha (--strict)\n"},
        {{"deep.png", "--strict", "-o", "d.bmp"},
         "d.bmp",
         1,
         0,
         0,
         "histeq: cannot write d.bmp: BMP cannot hold 16-bit samples (--strict)\n"},
        {{"alpha.png", "--strict", "-o", "sa.jpg"},
         "sa.jpg",
         1,
         0,
         0,
         "histeq: cannot write sa.jpg: JPEG cannot hold alpha (--strict)\n"},
        {{"deep-alpha.png", "--strict", "-o", "sda.webp"},
         "sda.webp",
         1,
         0,
         0,
         "histeq: cannot write sda.webp: WebP cannot hold 16-bit samples (--strict)\n"},
        // --strict refuses only what would be lost
        {{"alpha.png", "--strict", "-o", "as.webp"}, "as.webp", 0, 4, 8, ""},
        {{"deep-alpha.png", "--strict", "-o", "das.tif"}, "das.tif", 0, 4, 16, ""},
        {{"grey.png", "--strict", "-o", "gs.webp"}, "gs.webp", 0, 3, 8, ""},
    };
    // Each case's channels and depth are those of the decoded result; the grey WebP comes back
    // with three equal channels.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // A refused case writes no file and prints nothing on standard output.
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(path(c.output)));
            EXPECT_EQ(r.out, "");
            continue;
        }
        const codecs::Image written = Decoded(c.output);
        EXPECT_EQ(written.channels, c.channels);
        EXPECT_EQ(written.depth, c.depth);
        // In every case the first argument is the input, whose expected encoding goes through the
        // same conversion to the output's format.
        ExpectEqualized(c.args[0], {}, c.output);
    }
}

// The ICC profile and EXIF data travel to the result in every format that holds them; the
// picture is turned upright on reading and its EXIF orientation is 1 afterwards.
TEST_F(Cli, MetadataIsKeptAndOrientationApplied) {
    // The picture is 30 × 20, and the result's line reports 20 × 30, so the orientation in its
    // EXIF data turns the picture on reading.
    codecs::Image turned = testing::Noisy(30, 20, 3, 8, 6);
    // 300 bytes of 7, not a real profile: only that the bytes are carried unchanged is checked.
    turned.icc.assign(300, 7);
    turned.exif = testing::ExifWithCamera(8);
    codecs::WriteFile(path("turned.jpg"), turned);
    for (const char* out : {"t.png", "t.jpg", "t.webp", "t.tif"}) {
        const Outcome r = Run({"turned.jpg", "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Matches(r.out, "turned.jpg -> " + Escaped(out) + ", 20 x 30, \\d+ ms\\n"))
            << r.out;
        const codecs::Image result = Decoded(out);
        EXPECT_EQ(result.icc, turned.icc) << out;
        // The result's EXIF fields equal those of the same camera data with orientation 1, so only
        // the orientation changed.
        EXPECT_EQ(testing::ExifFields(result.exif), testing::ExifFields(testing::ExifWithCamera(1)))
            << out;
        EXPECT_EQ(codecs::ExifOrientation(result.exif), 1) << out;
        ExpectEqualized("turned.jpg", {}, out);
    }
}

// Metadata the result's format cannot hold is said, not dropped silently.
TEST_F(Cli, MetadataAJpegCannotHoldIsNoted) {
    codecs::Image image = testing::Noisy(30, 20, 3, 8, 6);
    image.exif = testing::ExifWithOrientation(1);
    // Padded to 70000 bytes, beyond what the note gives as a JPEG file's maximum, while a PNG
    // takes it whole.
    image.exif.resize(70000);
    codecs::WriteFile(path("long-exif.png"), image);
    const Outcome r = Run({"long-exif.png", "-o", "out.jpg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "histeq: note: out.jpg: the EXIF data of 70000 bytes does not fit in a JPEG file "
              "(65527 at most) and was left out\n");
    // The result is still written, only without EXIF data.
    EXPECT_TRUE(Decoded("out.jpg").exif.empty());
}

TEST_F(Cli, PngLevelsWriteTheSamePixels) {
    for (const char* level : {"0", "6", "9"}) {
        const std::string out = std::string("l") + level + ".png";
        const Outcome r = Run({"photo.png", "--png-level", level, "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        // The level is passed to the expected encoding as well, so the bytes are compared at the
        // same level.
        ExpectEqualized("photo.png", {}, out, {std::atoi(level)});
    }
    // Level 0 stores the pixels with no compression, so it must be larger than level 9.
    EXPECT_GT(fs::file_size(path("l0.png")), fs::file_size(path("l9.png")));
}

TEST_F(Cli, UsageErrorsExitWithStatus2AndWriteNothing) {
    fs::create_directory(path("sub"));
    // A copy in sub and a symbolic link to odd.bmp give names that differ from the input's but
    // reach the same or a clashing file.
    fs::copy_file(path("odd.bmp"), path("sub/odd.bmp"));
    fs::create_symlink("odd.bmp", path("link.bmp"));
    const std::vector<std::string> before = Files();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--tiles", "0", "8"}, "--tiles takes a whole number from 1 to 50, not '0'"},
        {{"--tiles", "8", "51"}, "not '51'"},
        {{"--tiles", "8.5", "8"}, "not '8.5'"},
        {{"--tiles", "x", "8"}, "not 'x'"},
        {{"--tiles", "8"}, "--tiles needs two values"},
        {{"--tiles=8", "8"}, "separate arguments"},
        {{"--limit", "0.0009"}, "--limit takes a number from 0.001 to 1, not '0.0009'"},
        {{"--limit", "1.5"}, "not '1.5'"},
        {{"--limit", "-0.5"}, "not '-0.5'"},
        {{"--limit", "abc"}, "not 'abc'"},
        {{"--limit", "nan"}, "not 'nan'"},
        {{"--limit", "0.5x"}, "not '0.5x'"},
        {{"--limit"}, "--limit needs a value"},
        {{"--alpha", "0.001"}, "--alpha takes a number from 0.01 to 1, not '0.001'"},
        {{"--alpha", "2"}, "not '2'"},
        {{"--alpha", ""}, "not ''"},
        {{"--method", "clahe2"}, "--method takes clahe, ahe, clhe or he"},
        {{"--distribution", "gauss"}, "--distribution takes uniform, exponential or rayleigh"},
        {{"--repeat", "0"}, "--repeat takes a whole number from 1 to 10000"},
        {{"--repeat", "many"}, "not 'many'"},
        {{"--threads", "0"}, "--threads takes a whole number from 1 to 256"},
        {{"--threads", "all"}, "not 'all'"},
        {{"--jobs", "0"}, "--jobs takes a whole number from 1 to 256"},
        {{"-j257"}, "-j takes a whole number from 1 to 256, not '257'"},
        {{"--max-pixels", "0"},
         "--max-pixels takes a whole number from 1 to 18446744073709551615, not '0'"},
        {{"--max-pixels=-5"}, "not '-5'"},
        {{"--png-level", "10"}, "--png-level takes a whole number from 0 to 9, not '10'"},
        {{"--png-level=fast"}, "not 'fast'"},
        {{"--strict=yes"}, "--strict takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"odd.bmp", "-o", "out.gif"}, "unknown picture type of 'out.gif'"},
        {{"odd.bmp", "-o", "out"}, "unknown picture type"},
        {{"odd.bmp", "grey.png", "-o", "out.png"}, "-o names the result of one INPUT"},
        {{"odd.bmp", "-o", "a.png", "--out-dir", "res"}, "cannot be used together"},
        {{"odd.bmp", "-o", ""}, "-o needs a non-empty name"},
        {{"odd.bmp", "-o", "odd.bmp"}, "would overwrite the input odd.bmp"},
        {{"odd.bmp", "--out-dir", "."}, "would overwrite the input odd.bmp"},
        {{"odd.bmp", "sub/odd.bmp", "--out-dir", "res"}, "would both be written to res/odd.bmp"},
        // clashes however the names are written, between any two of the pictures
        {{"odd.bmp", "grey.png", "sub/odd.bmp", "--out-dir", "res"},
         "odd.bmp and sub/odd.bmp would both be written to res/odd.bmp"},
        {{"odd.bmp", "./odd.bmp"},
         "odd.bmp and ./odd.bmp would both be written to ./odd-clahe.bmp"},
        {{"./odd.bmp", "-o", "odd.bmp"}, "the result odd.bmp would overwrite the input ./odd.bmp"},
        {{"odd.bmp", "-o", "link.bmp"}, "the result link.bmp would overwrite the input odd.bmp"},
        {{"odd.bmp", "odd-clahe.bmp"},
         "the result odd-clahe.bmp would overwrite the input odd-clahe.bmp"},
        {{"--format", "gif"},
         "--format takes png, jpg, jpeg, tif, tiff, webp, bmp, ppm or pnm, not 'gif'"},
        {{"odd.bmp", "-o", "out.jpg", "--format", "png"},
         "--format png and the extension of out.jpg name different formats"},
        {{"odd.bmp", "-o", "-"}, "-o - (standard output) needs --format"},
        {{"-"}, "standard input (-) is read alone, with -o OUTPUT"},
        {{"-", "--out-dir", "res", "--format", "png"}, "standard input (-) is read alone"},
        {{"odd.bmp", "-", "-o", "-", "--format=png"}, "-o names the result of one INPUT"},
        {{"--stream"}, "--stream reads INPUT files, not the built-in photograph"},
        {{"-", "-o", "x.tif", "--stream"}, "not through standard input or output"},
        {{"odd.bmp", "-o", "-", "--format", "tif", "--stream"}, "not through standard input"},
        {{"odd.bmp", "--stream"}, "--stream writes TIFF results: name them .tif or .tiff"},
        {{"odd.bmp", "grey.png", "--stream", "--out-dir", "res"}, "--stream writes TIFF results"},
        {{"odd.bmp", "-o", "x.tif", "--stream", "--repeat", "2"},
         "--repeat times pictures equalized in memory, not --stream"},
        {{"--stream=yes"}, "--stream takes no value"},
    };
    // the usage, then the error on the last line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Every usage error prints the usage first, on standard error, with nothing on standard
        // output.
        EXPECT_TRUE(r.err.starts_with("Usage: histeq [INPUT ...] [-o OUTPUT | --out-dir DIR]\n"))
            << r.err;
        // The start of the last line: the search begins before the final newline. With only one
        // line, rfind gives npos, and npos + 1 wraps to 0.
        const std::size_t last = r.err.rfind('\n', r.err.size() - 2) + 1;
        EXPECT_TRUE(r.err.ends_with("\n") && r.err.compare(last, 8, "histeq: ") == 0 &&
                    r.err.find(c.message, last) != std::string::npos)
            << r.err;
        // The usage line reads "Usage: histeq [", not "histeq: ", so the first "histeq: " must be
        // the last line's.
        EXPECT_EQ(r.err.find("histeq: "), last) << r.err;  // one error line
    }
    // No case wrote or removed any file.
    EXPECT_EQ(Files(), before);
}

TEST_F(Cli, HelpAndVersion) {
    // --help wins over the options before it and the unknown one after it: status 0, the usage on
    // standard output, nothing on standard error.
    const Outcome help = Run({"--tiles", "3", "3", "--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: histeq [INPUT ...] [-o OUTPUT | --out-dir DIR]"));
    for (const char* option :
         {"--method",       "--tiles X Y",    "--limit F",     "--separate", "--distribution",
          "--alpha A",      "--bits N",       "--range LO HI", "--repeat N", "--threads N",
          "--jobs N",       "--max-pixels N", "--png-level L", "--strict",   "--format F",
          "standard input", "--quiet",        "--version",     "TIFF",       "WebP",
          "Exit status"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Every channel mode's name must appear in the help.
    for (std::string_view mode : kChannelModeNames)
        EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
    EXPECT_EQ(Run({"-h"}).out, help.out);

    const Outcome version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version line is the name and three dot-separated numbers.
    EXPECT_TRUE(Matches(version.out, "histeq \\d+\\.\\d+\\.\\d+\\n")) << version.out;
}

TEST_F(Cli, BadFilesExitWithStatus1AndOneClearLine) {
    // Each bad file has a name and a reason that must appear in its one error line, and none may
    // leave a file behind.
    for (const testing::BadPicture& c : testing::WriteBadPictures(dir)) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = Files();
        const Outcome r = Run({c.name, "-o", "out.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("histeq: cannot read " + c.name + ": ")) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_EQ(Files(), before);
    }
}

// A 19 x 11 grey float32 TIFF of samples from 0 to 1.
void SaveFloatTiff(const std::string& path) {
    codecs::Image image;
    // The header is (format, width, height, channels, depth): 19 × 11, one channel of 32 bits.
    codecs::Header h{codecs::Format::kTiff, 19, 11, 1, 32};
    h.sampleFormat = SampleFormat::kFloat;
    codecs::Allocate(image, h, {});
    for (std::int32_t i = 0; i < 19 * 11; ++i) {
        // i % 19 is the column and i / 19 the row, so the sample is column / 18 × row / 10. It is
        // 0 along the first row and the first column, and 1 at the corner (18, 10).
        const float v = float(i % 19) / 18 * float(i / 19) / 10;
        std::memcpy(image.pixels.data() + 4 * i, &v, 4);
    }
    codecs::WriteFile(path, image);
}

// --bits and --range that do not suit a picture fail it with one line naming the option,
// before anything is written.
TEST_F(Cli, SampleOptionsThatDoNotSuitThePicture) {
    SaveFloatTiff(path("float.tif"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"float.tif", "--bits", "12"},
         "histeq: cannot equalize float.tif: --bits 12 is for unsigned integer samples, not "
         "those of 32-bit floating-point grey\n"},
        {{"grey.png", "--bits", "12"},
         "histeq: cannot equalize grey.png: --bits 12 is beyond the samples of 8-bit grey\n"},
        {{"grey.png", "--range", "0.5", "200"}, "histeq: cannot equalize grey.png: --range "},
        {{"grey.png", "--range", "0", "300"}, "histeq: cannot equalize grey.png: --range "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " on " + c.args[0]);
        const std::vector<std::string> before = Files();
        std::vector<std::string> args = c.args;
        // -o out.tif is added so that a run that wrongly went ahead would leave a file the listing
        // would catch.
        args.insert(args.end(), {"-o", "out.tif"});
        const Outcome r = Run(args);
        EXPECT_EQ(r.status, 1);
        // For the two --range cases only the start is compared; what follows names why the range
        // does not suit an 8-bit picture.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_EQ(Files(), before);
    }
}

// The samples of a decoded grey picture, packed for the reference.
template <class T>
testing::PackedOf<T> Packed(const codecs::Image& image) {
    // The aggregate is (width, height, samples, channels): one channel, width × height samples
    // copied from the decoded pixels.
    testing::PackedOf<T> packed{image.width, image.height,
                                std::vector<T>(std::size_t(image.width) * image.height), 1};
    std::memcpy(packed.bytes.data(), image.pixels.data(), packed.bytes.size() * sizeof(T));
    return packed;
}

// A 12-bit picture in a 16-bit PNG is equalized over 0 to 4095, whether the file states its
// bits (sBIT) or --bits does: the result is the reference's for that range, spread over the 12
// bits, and is written with sBIT 12. Without either it would count
// in the bottom 17 levels of 256 and come out dim.
TEST_F(Cli, TwelveBitPicturesComeOutFullRange) {
    codecs::Image twelve = testing::Noisy(203, 151, 1, 16, 5);
    std::uint16_t* samples = reinterpret_cast<std::uint16_t*>(twelve.pixels.data());
    // The largest sample is 600 + 202 × 6 + 150 × 5 + 63 = 2625, so the min with 4095 changes
    // nothing here.
    for (std::int32_t i = 0; i < 203 * 151; ++i)  // a smooth picture of 12 bits, some noise
        samples[i] = static_cast<std::uint16_t>(std::min(
            4095, 600 + (i % 203) * 6 + (i / 203) * 5 + static_cast<int>(samples[i] % 64)));
    // raw.png states no significant bits. stated is the same picture with bits 12, so it is
    // written with sBIT 12.
    codecs::WriteFile(path("raw.png"), twelve);  // no sBIT
    codecs::Image stated = Decoded("raw.png");
    stated.bits = 12;
    codecs::WriteFile(path("sbit.png"), stated);
    // The expectation for both runs below: the decoded pixels equalized over 0 to 4095 with the
    // default parameters.
    testing::Packed16 expected = Packed<std::uint16_t>(Decoded("raw.png"));
    testing::ReferenceEqualizeRange(expected, Params{}, {0, 4095});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sbit.png", "-o", "a.png"},
          {"raw.png", "--bits", "12", "-o", "b.png"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const codecs::Image out = Decoded(args.back());
        EXPECT_EQ(out.bits, 12);
        ASSERT_EQ(Packed<std::uint16_t>(out).bytes, expected.bytes);
        double sum = 0;
        for (std::uint16_t v : expected.bytes) sum += v;
        // These check the expected result, which the result equals: its mean is above 0.4 × 4095
        // and its largest sample above 0.6 × 4095.
        EXPECT_GT(sum / expected.bytes.size(), 0.4 * 4095);
        EXPECT_GT(*std::max_element(expected.bytes.begin(), expected.bytes.end()), 0.6 * 4095);
    }
    ASSERT_EQ(Run({"raw.png", "-o", "c.png"}).status, 0);
    const codecs::Image dim = Decoded("c.png");
    double sum = 0;
    for (std::uint16_t v : Packed<std::uint16_t>(dim).bytes) sum += v;
    // Read as full 16-bit samples, the result's mean stays below 0.2 × 65535 = 13107.
    EXPECT_LT(sum / (203 * 151), 0.2 * 65535);

    // samples above the bits are clamped, and said so once
    samples[7] = 5000;
    samples[8] = 65535;
    codecs::WriteFile(path("over.png"), twelve);
    const Outcome r = Run({"over.png", "--bits", "12", "-o", "d.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "histeq: note: over.png: 2 samples above 4095 (12 significant bits) "
              "clamped to it\n");
}

// A float32 TIFF comes out a float32 TIFF, the reference's result for 0 to 1 bit for bit; into
// PNG it is mapped onto 16 bits with a note, or refused with --strict and nothing written.
TEST_F(Cli, FloatingPointPicturesInAndOut) {
    SaveFloatTiff(path("float.tif"));
    testing::PackedOf<float> expected = Packed<float>(Decoded("float.tif"));
    // The reference equalizes the decoded floats over 0 to 1 with the default parameters, and the
    // TIFF result must equal it exactly.
    testing::ReferenceEqualizeRange(expected, Params{}, {0, 1});
    Outcome r = Run({"float.tif", "-o", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const codecs::Image out = Decoded("out.tif");
    EXPECT_EQ(out.sampleFormat, SampleFormat::kFloat);
    EXPECT_EQ(out.depth, 32);
    EXPECT_EQ(Packed<float>(out).bytes, expected.bytes);

    r = Run({"float.tif", "-o", "out.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "histeq: note: out.png: PNG cannot hold 32-bit floating-point samples; written as "
              "16-bit grey, 0 to 1 mapped onto 0 to 65535\n");
    const codecs::Image png = Decoded("out.png");
    ASSERT_EQ(png.depth, 16);
    // Each 16-bit sample is the float result × 65535 rounded half up: 0.5 gives floor(32767.5 +
    // 0.5) = 32768.
    for (std::size_t i = 0; i < expected.bytes.size(); ++i)
        ASSERT_EQ(reinterpret_cast<const std::uint16_t*>(png.pixels.data())[i],
                  std::floor(double(expected.bytes[i]) * 65535 + 0.5));

    const std::vector<std::string> before = Files();
    r = Run({"float.tif", "-o", "strict.jpg", "--strict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "histeq: cannot write strict.jpg: JPEG cannot hold 32-bit floating-point samples "
              "(--strict)\n");
    EXPECT_EQ(Files(), before);
}

// The pixel ceiling refuses a picture above it with one line, and the others are written.
TEST_F(Cli, MaxPixelsRefusesLargerPictures) {
    // 203 × 151 = 30653 pixels, one more than the ceiling of 30652, so photo.png is refused, while
    // grey.png, 19 × 11, is written.
    const Outcome over = Run({"photo.png", "grey.png", "--max-pixels", "30652", "-q", "--out-dir",
                              "over", "--jobs", "1"});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err,
              "histeq: cannot read photo.png: its size of 203 x 151 pixels is too large (more "
              "than the 30652 allowed)\n");
    // No result is expected for the refused picture.
    EXPECT_EQ(testing::ReadBytes(path("over/photo.png")), Bytes{});
    ExpectEqualized("grey.png", {}, "over/grey.png");
    // A ceiling equal to the picture's 30653 pixels lets it through.
    const Outcome at = Run({"photo.png", "--max-pixels=30653", "-o", "at.png"});
    EXPECT_EQ(at.status, 0) << at.err;
    ExpectEqualized("photo.png", {}, "at.png");
}

// Files of a few dozen bytes declaring pictures of gigabytes are refused (by what the file
// holds, or by the memory where there is less) without the tool taking more memory than for a
// small picture, and a GIF's huge screen around a frame of one pixel gives that pixel.
TEST_F(Cli, TinyFilesOfHugePicturesTakeNoMemory) {
    const Outcome small = Run({"odd.bmp", "-o", "small.png"});
    ASSERT_EQ(small.status, 0);
    // A small picture's peak plus 16 MB (16 << 10 kilobytes) is the most a refused huge picture
    // may take.
    const long allowedKb = small.peakKb + (16 << 10);
    for (const testing::TinyFile& f : testing::TinyFilesOfHugePictures()) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(testing::WriteFile(path(f.name), f.bytes));
        const Outcome r = Run({f.name, "-o", "out.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("histeq: cannot read " + f.name + ": ")) << r.err;
        // The refusal may give the file's own reason or say the picture is too large for the
        // memory.
        EXPECT_TRUE(r.err.find(f.reason) != std::string::npos ||
                    r.err.find("too large") != std::string::npos)
            << r.err;
        EXPECT_LT(r.peakKb, allowedKb);
    }
    ASSERT_TRUE(
        testing::WriteFile(path("screen.gif"), testing::GifClaiming(30000, 30000, 0, 0, 1, 1)));
    const Outcome gif = Run({"screen.gif", "-o", "screen.png"});
    EXPECT_EQ(gif.status, 0) << gif.err;
    EXPECT_NE(gif.out.find("screen.gif -> screen.png, 1 x 1, "), std::string::npos) << gif.out;
    EXPECT_LT(gif.peakKb, allowedKb);
}

TEST_F(Cli, FailedWritesExitWithStatus1) {
    ASSERT_TRUE(testing::WriteFile(path("taken"), std::string("a file, not a folder")));
    const std::vector<std::string> before = Files();
    // A folder that does not exist fails the write of that result.
    const Outcome noFolder = Run({"odd.bmp", "-o", "no/such/folder/x.png"});
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_TRUE(noFolder.err.starts_with("histeq: cannot write no/such/folder/x.png: "))
        << noFolder.err;
    // --out-dir naming a plain file fails on creating the folder.
    const Outcome notFolder = Run({"odd.bmp", "grey.png", "--out-dir", "taken"});
    EXPECT_EQ(notFolder.status, 1);
    EXPECT_EQ(notFolder.err, "histeq: cannot create the folder taken\n");
    EXPECT_EQ(Files(), before);

    // the encoder fails half-way (JPEG holds at most 65,500 columns): the file it would have
    // replaced keeps its bytes, and no partial file is left beside it
    Save("wide.png", 65536, 1, 3, 8, 7);
    const std::string previous = "the previous result";
    ASSERT_TRUE(testing::WriteFile(path("old.jpg"), previous));
    const std::vector<std::string> withWide = Files();
    const Outcome halfWay = Run({"wide.png", "-o", "old.jpg"});
    EXPECT_EQ(halfWay.status, 1);
    EXPECT_TRUE(halfWay.err.starts_with("histeq: cannot write old.jpg: ")) << halfWay.err;
    EXPECT_EQ(testing::ReadBytes(path("old.jpg")),
              testing::Bytes(previous.begin(), previous.end()));
    // The listing equal to the one before the run shows that no temporary file was left beside
    // old.jpg.
    EXPECT_EQ(Files(), withWide);
}

// Interrupted or stopped while it writes, the tool ends as the signal asks and leaves no
// temporary file behind.
TEST_F(Cli, SignalsLeaveNoTemporaryFile) {
    // 3000 × 2000 16-bit colour at PNG level 9 takes long enough to write that the signal arrives
    // during the write.
    Save("large.png", 3000, 2000, 3, 16, 9);  // some seconds to write at level 9
    const std::vector<std::string> before = Files();
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string out = "out-" + std::to_string(signal) + ".png";
        // Forked directly instead of through Run, because the process id is needed to send the
        // signal.
        const pid_t pid = fork();
        if (pid == 0) {
            // Both output streams go to /dev/null, so no pipe has to be drained while waiting.
            const int null = open("/dev/null", O_WRONLY);
            if (chdir(dir.c_str()) != 0 || null < 0) _exit(127);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(HISTEQ_TOOL, HISTEQ_TOOL, "large.png", "--png-level", "9", "-o", out.c_str(),
                  nullptr);
            _exit(127);
        }
        // the signal as soon as the temporary file is there
        bool writing = false;
        int status = 0;
        // Checks the folder every millisecond for a name starting with "." + out + ".", until one
        // shows up or the tool exits.
        while (!writing && waitpid(pid, &status, WNOHANG) == 0) {
            for (const auto& e : fs::directory_iterator(dir))
                writing = writing || e.path().filename().string().starts_with("." + out + ".");
            if (!writing) usleep(1000);
        }
        ASSERT_TRUE(writing) << "finished before the signal";
        kill(pid, signal);
        waitpid(pid, &status, 0);
        // The tool must end by that same signal, not by an exit status.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Neither the result nor any temporary file is left.
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(Cli, BatchWithOneBadFileWritesTheOthers) {
    ASSERT_TRUE(testing::WriteFile(path("bad.jpg"), std::string("not a picture")));
    // One job, so the pictures are done in the order given; res/deep is created with its parent.
    const Outcome r = Run({"odd.bmp", "bad.jpg", "grey.png", "alpha.png", "--out-dir", "res/deep",
                           "--method", "clhe", "--jobs", "1"});
    EXPECT_EQ(r.status, 1);
    // off a terminal, no progress: the error alone
    EXPECT_EQ(r.err, "histeq: cannot read bad.jpg: not a picture in a known format\n");
    // The bad file's line is missing from standard output, and the closing line counts all four
    // pictures, one failed, in seconds with two decimals.
    EXPECT_TRUE(Matches(r.out,
                        "odd.bmp -> res/deep/odd.bmp, 13 x 9, \\d+ ms\\n"
                        "grey.png -> res/deep/grey.png, 19 x 11, \\d+ ms\\n"
                        "alpha.png -> res/deep/alpha.png, 17 x 7, \\d+ ms\\n"
                        "4 pictures, 1 failed, \\d+\\.\\d\\d s\\n"))
        << r.out;
    std::vector<std::string> results;
    for (const auto& e : fs::directory_iterator(path("res/deep")))
        results.push_back(e.path().filename().string());
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"alpha.png", "grey.png", "odd.bmp"}));
    // clhe forces one tile and keeps the default limit, so the expectation is Params{1, 1}.
    // Results keep the input's name and extension in the folder.
    for (const std::string& name : results) ExpectEqualized(name, {1, 1}, "res/deep/" + name);

    // Several jobs at once: the same files, and the same lines in the same order.
    const Outcome jobs = Run({"odd.bmp", "bad.jpg", "grey.png", "alpha.png", "--out-dir", "res3",
                              "--method", "clhe", "-j3"});
    EXPECT_EQ(jobs.status, 1);
    EXPECT_EQ(jobs.err, r.err);
    // Times are replaced by T and the folder names removed, so the outputs of the two runs can be
    // compared line by line.
    const std::regex times(R"(\d+ ms|\d+\.\d\d s)");
    EXPECT_EQ(
        std::regex_replace(std::regex_replace(jobs.out, times, "T"), std::regex("res3/"), ""),
        std::regex_replace(std::regex_replace(r.out, times, "T"), std::regex("res/deep/"), ""));
    for (const std::string& name : results)
        EXPECT_EQ(testing::ReadBytes(path("res3/" + name)),
                  testing::ReadBytes(path("res/deep/" + name)))
            << name;

    // Without --out-dir, each result goes beside its input; --quiet drops every line.
    const Outcome beside = Run({"odd.bmp", "grey.png", "-q"});
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.out + beside.err, "");
    ExpectEqualized("odd.bmp", {}, "odd-clahe.bmp");
    ExpectEqualized("grey.png", {}, "grey-clahe.png");
}

// A batch exits with status 1 when any picture fails, to read or to write, wherever it stands
// in the batch and however many jobs run; 0 when every result is written.
TEST_F(Cli, BatchStatusIsOneWhenAnyPictureFails) {
    ASSERT_TRUE(testing::WriteFile(path("bad.jpg"), std::string("not a picture")));
    // A folder standing where grey.png's result would go makes that write fail.
    fs::create_directories(path("taken/grey.png"));  // a folder where a result would go
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {{"odd.bmp", "grey.png", "alpha.png", "--out-dir", "all"},
         0,
         {"all/alpha.png", "all/grey.png", "all/odd.bmp"}},
        {{"bad.jpg", "odd.bmp", "grey.png", "--out-dir", "first"},
         1,
         {"first/grey.png", "first/odd.bmp"}},
        {{"odd.bmp", "grey.png", "bad.jpg", "--out-dir", "last"},
         1,
         {"last/grey.png", "last/odd.bmp"}},
        {{"odd.bmp", "grey.png", "alpha.png", "--out-dir", "taken"},
         1,
         {"taken/alpha.png", "taken/odd.bmp"}},
    };
    // Every case runs with one job and with three.
    for (const char* jobs : {"-j1", "-j3"})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.back() + " " + jobs);
            std::vector<std::string> args = c.args;
            args.push_back(jobs);
            const Outcome r = Run(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            std::vector<std::string> written;
            // The paths are relative to the fixture folder, so they keep the output folder's name,
            // such as all/alpha.png. The folder at taken/grey.png is not listed.
            for (const auto& e : fs::recursive_directory_iterator(path(c.args.back())))
                if (!e.is_directory()) written.push_back(fs::relative(e.path(), dir).string());
            std::sort(written.begin(), written.end());
            EXPECT_EQ(written, c.written);
            // remove_all on taken also removes the folder in the way, so it is made again for the
            // next round.
            fs::remove_all(path(c.args.back()));
            fs::create_directories(path("taken/grey.png"));
        }
}

// "-" reads standard input (a pipe, or a file a shell gives) in the format its first bytes tell,
// and writes standard output in the format --format names: the result alone on standard output,
// the picture's line on standard error.
TEST_F(Cli, PicturesThroughStandardInputAndOutput) {
    using codecs::Format;
    struct Case {
        std::vector<std::string> args;
        // An empty input means no standard input at all: the picture comes from a named file or
        // the built-in photograph.
        std::string input;  // a file of the folder, piped or given as standard input
        bool piped;
        Format format;  // of standard output's result
        std::string line;
    };
    const Case cases[] = {
        {{"-", "-o", "-", "--format", "png"},
         "photo.png",
         true,
         Format::kPng,
         "standard input -> standard output, 203 x 151, "},
        {{"-", "-o-", "--format=tif", "--tiles", "3", "2"},
         "odd.jpg",
         true,
         Format::kTiff,
         "standard input -> standard output, 37 x 23, "},
        {{"-o", "-", "--format", "jpeg", "-"},
         "alpha.png",
         false,
         Format::kJpeg,
         "histeq: note: standard output: JPEG cannot hold alpha; written as 8-bit colour\n"
         "standard input -> standard output, 17 x 7, "},
        {{"grey.png", "-o", "-", "--format", "webp"},
         "",
         false,
         Format::kWebp,
         "grey.png -> standard output, 19 x 11, "},
        {{"-o", "-", "--format", "bmp"},
         "",
         false,
         Format::kBmp,
         "built-in photograph -> standard output, 1024 x 768, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.input);
        Streams streams;
        // A piped case feeds the file's bytes through a pipe; otherwise the file is opened as
        // standard input.
        if (c.piped)
            streams.piped = testing::ReadBytes(path(c.input));
        else if (!c.input.empty())
            streams.file = path(c.input);
        const Outcome r = Run(c.args, streams);
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the second case has more than five arguments, its --tiles 3 2.
        const Params p = c.args.size() > 5 ? Params{3, 2} : Params{};
        // The grey.png case names its input as an argument; the others take the file given as
        // standard input, or none for the built-in photograph.
        const std::string input = c.args[0] == "grey.png" ? "grey.png" : c.input;
        // Standard output must hold exactly the encoded result, so the picture's line goes to
        // standard error, after any note.
        EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == Equalized(input, p, c.format));
        EXPECT_TRUE(Matches(r.err, Escaped(c.line) + "\\d+ ms\\n")) << r.err;
    }

    // into a file, and quiet
    const Outcome file =
        Run({"-", "-o", "piped.png", "-q"}, {.piped = testing::ReadBytes(path("photo.png"))});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out + file.err, "");
    ExpectEqualized("photo.png", {}, "piped.png");
}

// Failures leave standard output empty: a result is written whole or not at all.
TEST_F(Cli, StandardOutputGetsWholeResultsOnly) {
    Save("wide.png", 65536, 1, 3, 8, 7);  // too wide for JPEG: the encoder fails half-way
    struct Case {
        std::vector<std::string> args;
        std::optional<Bytes> piped;
        std::string err;
    };
    const std::string text = "not a picture";
    // Text that is no picture, an empty pipe, an encoder failing half-way, and a --strict refusal
    // each fail with one line and nothing on standard output.
    const Case cases[] = {
        {{"-", "-o", "-", "--format", "png"},
         Bytes(text.begin(), text.end()),
         "histeq: cannot read standard input: not a picture in a known format\n"},
        {{"-", "-o", "-", "--format", "png"},
         Bytes{},
         "histeq: cannot read standard input: it is empty\n"},
        {{"wide.png", "-o", "-", "--format", "jpg"},
         std::nullopt,
         "histeq: cannot write standard output: "},
        {{"alpha.png", "-o", "-", "--format", "ppm", "--strict"},
         std::nullopt,
         "histeq: cannot write standard output: PPM cannot hold alpha (--strict)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // With piped empty, no pipe is made at all, and the tool's standard input is the test's
        // own.
        const Outcome r = Run(c.args, {.piped = c.piped});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
}

// --format gives default names its extension and the results its format.
TEST_F(Cli, FormatNamesTheResultsFormat) {
    // With --out-dir, --format replaces the extension in each result's name.
    const Outcome dir = Run({"odd.bmp", "grey.png", "--out-dir", "res", "--format", "webp", "-q"});
    EXPECT_EQ(dir.status, 0) << dir.err;
    ExpectEqualized("odd.bmp", {}, "res/odd.webp");
    ExpectEqualized("grey.png", {}, "res/grey.webp");
    // Beside its input, the default name takes --format's spelling, tiff.
    const Outcome beside = Run({"odd.jpg", "--format", "tiff"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    ExpectEqualized("odd.jpg", {}, "odd-clahe.tiff");
    // An upper-case extension is accepted when it agrees with --format.
    const Outcome agreeing = Run({"odd.jpg", "-o", "r.JPG", "--format", "jpeg"});
    EXPECT_EQ(agreeing.status, 0) << agreeing.err;
    ExpectEqualized("odd.jpg", {}, "r.JPG");
}

// A batch on a terminal shows, on standard error, the pictures done of all, the rate and the
// time left, redrawn in place as each picture is done and cleared at the end; lines and
// errors are printed over it, never beside it.
TEST_F(Cli, BatchesShowProgressOnATerminal) {
    ASSERT_TRUE(testing::WriteFile(path("bad.jpg"), std::string("not a picture")));
    // Standard error is a terminal here, so the batch draws its progress there, while the
    // pictures' lines still go to standard output.
    const Outcome r = Run({"odd.bmp", "bad.jpg", "grey.png", "--out-dir", "res", "--jobs", "1"},
                          {.terminal = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.out,
                        "odd.bmp -> res/odd.bmp, 13 x 9, \\d+ ms\\n"
                        "grey.png -> res/grey.png, 19 x 11, \\d+ ms\\n"
                        "3 pictures, 1 failed, \\d+\\.\\d\\d s\\n"))
        << r.out;
    // A drawing: a carriage return, the count done of 3, optionally the rate and seconds left,
    // then ESC [K, which erases to the end of the line. clear is the carriage return and erase
    // alone.
    const std::string draw = R"(\r\[(\d)/3\]( [0-9]+\.\d pictures/s, \d+ s left)?\x1b\[K)";
    const std::string clear = R"(\r\x1b\[K)";
    // Progress starts at 0 of 3 and is cleared before each redraw; the error line is printed on a
    // cleared line, never beside a drawing.
    EXPECT_TRUE(Matches(r.err, "\\r\\[0/3\\]\\x1b\\[K" + clear + draw + clear +
                                   "histeq: cannot read bad.jpg: not a picture in a known "
                                   "format\\n" +
                                   draw + clear + draw + clear))
        << r.err;
    // each picture counted once, in order, with the rate and time left while some remain
    std::vector<std::string> counts;
    const std::regex drawn(draw);
    for (auto m = std::sregex_iterator(r.err.begin(), r.err.end(), drawn);
         m != std::sregex_iterator(); ++m)
        counts.push_back((*m)[1].str() + ((*m)[2].matched ? "+" : ""));
    // 0 and 3 have no rate, 1 and 2 have one: the rate appears only once a picture is done and
    // while some remain.
    EXPECT_EQ(counts, (std::vector<std::string>{"0", "1+", "2+", "3"}));

    // one picture: no progress
    const Outcome one = Run({"odd.bmp", "-o", "one.png"}, {.terminal = true});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
}

// --quiet leaves errors alone: no lines for the pictures, no closing line, no notes and no
// progress, on a terminal too.
TEST_F(Cli, QuietLeavesOnlyErrors) {
    ASSERT_TRUE(testing::WriteFile(path("bad.jpg"), std::string("not a picture")));
    const Outcome r =
        Run({"alpha.png", "bad.jpg", "odd.bmp", "--out-dir", "res", "--format", "jpg", "--quiet"},
            {.terminal = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "histeq: cannot read bad.jpg: not a picture in a known format\n");
    ExpectEqualized("odd.bmp", {}, "res/odd.jpg");
    // Off a terminal as well, --quiet drops the note that alpha.png into JPEG would give.
    const Outcome note = Run({"alpha.png", "-o", "a.jpg", "-q"});
    EXPECT_EQ(note.status, 0);
    EXPECT_EQ(note.out + note.err, "");
}

// Each picture's line comes as soon as the picture and those before it are done, not at the
// end: the first line is out while a picture after it is still being written.
TEST_F(Cli, LinesComeAsPicturesAreDone) {
    Save("large.png", 3000, 2000, 3, 16, 9);  // some seconds to write at level 9
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (chdir(dir.c_str()) != 0 || null < 0) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // One job, so odd.bmp's line must come first, while large.png is still being written at
        // level 9.
        execl(HISTEQ_TOOL, HISTEQ_TOOL, "odd.bmp", "large.png", "--out-dir", "res", "--jobs", "1",
              "--png-level", "9", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string first;
    // Reads standard output one byte at a time, just up to the first newline.
    for (char c; first.find('\n') == std::string::npos && read(out[0], &c, 1) == 1;) first += c;
    int status = 0;
    // WNOHANG returns 0 while the tool is still running.
    const bool running = waitpid(pid, &status, WNOHANG) == 0;
    EXPECT_TRUE(Matches(first, "odd.bmp -> res/odd.bmp, 13 x 9, \\d+ ms\\n")) << first;
    EXPECT_TRUE(running) << "the first line came at the end";
    // The large picture's result is not there yet when the first line has arrived.
    EXPECT_FALSE(fs::exists(path("res/large.png")));
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A picture equalized in bands from the disk: its pixels and ICC profile against the engine run
// on the whole decoded picture, written as a tiled BigTIFF.
void ExpectBandsMatch(const std::string& dir, const std::string& input, const Params& p,
                      const std::string& output) {
    codecs::Image expected, got;
    codecs::ReadFile(dir + "/" + input, expected);
    Equalize(expected.View(), p);
    ASSERT_NO_THROW(codecs::ReadFile(dir + "/" + output, got));
    // Width, height, channels and depth must match before the pixel bytes are compared.
    ASSERT_EQ(std::tie(got.width, got.height, got.channels, got.depth),
              std::tie(expected.width, expected.height, expected.channels, expected.depth));
    // The whole picture's bytes: stride × height.
    const std::size_t bytes = std::size_t(expected.Stride()) * expected.height;
    EXPECT_EQ(std::memcmp(got.pixels.data(), expected.pixels.data(), bytes), 0) << output;
    EXPECT_EQ(got.icc, expected.icc);
    // The result is opened again with libtiff itself to check that it is BigTIFF and tiled.
    TIFF* tif = TIFFOpen((dir + "/" + output).c_str(), "r");
    ASSERT_TRUE(tif);
    EXPECT_TRUE(TIFFIsBigTIFF(tif) && TIFFIsTiled(tif));
    TIFFClose(tif);
}

// Bands of any height, against strips and tiles smaller and larger than them, in every form,
// give the pixels of the picture equalized whole.
TEST_F(Cli, BandsGiveTheWholePictureResult) {
    // Ten bytes of text, not a real profile: only that they are carried unchanged is checked.
    const Bytes icc{'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'C', 'C'};
    struct Case {
        std::int32_t width, height, channels, depth;
        TiffForm form;
        int bandRows;
        std::vector<std::string> args;
        Params params;
    };
    // Each case has its picture's size, channels and depth, the TIFF form, the rows per band, the
    // extra options, and the parameters they mean.
    const Case cases[] = {
        {301, 517, 1, 8, {.rowsPerStrip = 7}, 37, {}, {}},
        {203, 300, 3, 16, {.tile = 16, .big = true}, 50, {"--separate"}, {8, 8, 0.01, kSeparate}},
        {97, 260, 4, 16, {.tile = 32, .associated = true}, 1, {"--tiles", "3", "5"}, {3, 5}},
        {150,
         333,
         3,
         8,
         {.tile = 48, .big = true, .deflate = false},
         100,
         {"--channels", "lightness", "--limit", "0.05"},
         {8, 8, 0.05, ChannelMode::kLightness}},
        {129, 257, 1, 16, {.rowsPerStrip = 257}, 64, {"--method", "he"}, {1, 1, 1.0}},
        {64,
         520,
         4,
         8,
         {.rowsPerStrip = 3, .deflate = false},
         256,
         {"--tiles", "1", "50"},
         {1, 50}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string in = "in" + std::to_string(n) + ".tif";
        const std::string out = "out" + std::to_string(n++) + ".tif";
        SCOPED_TRACE(in);
        // The seed is n after it has been increased, 1 to 6.
        codecs::Image image = testing::Noisy(c.width, c.height, c.channels, c.depth, n);
        ASSERT_TRUE(SaveTiff(path(in), image, c.form, icc));
        // The band height the tool reads from the environment, set for this case only; it is unset
        // at the end of each pass of the loop.
        const ScopedEnv rows("HISTEQ_TEST_BAND_ROWS", std::to_string(c.bandRows));
        std::vector<std::string> args{in, "--stream", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Bands are the height divided by band rows, rounded up: 517 rows in bands of 37 give (517
        // + 36) / 37 = 14. "bands?" also lets a single band match.
        const int bands = (c.height + c.bandRows - 1) / c.bandRows;
        EXPECT_TRUE(Matches(r.out, Escaped(in + " -> " + out + ", " + std::to_string(c.width) +
                                           " x " + std::to_string(c.height) + ", ") +
                                       "\\d+ ms in " + std::to_string(bands) + " bands?\\n"))
            << r.out;
        ExpectBandsMatch(dir, in, c.params, out);
    }
}

// A BigTIFF's ICC profile, descriptive tags and EXIF and GPS directories go into its result
// whether it is equalized whole or in bands.
TEST_F(Cli, BandsKeepTheMetadataAsTheWholePictureDoes) {
    const codecs::Image image = testing::Noisy(300, 200, 3, 8, 16);
    const Bytes icc{'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'C', 'C'};
    const Bytes exif = testing::ExifWithCamera(1);
    {
        // The file is closed when the block ends, after Finish has been called.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            std::fopen(path("big.tif").c_str(), "wb"), std::fclose);
        ASSERT_TRUE(file);
        codecs::TiffTileWriter writer(file.get(), {codecs::Format::kTiff, 300, 200, 3, 8}, icc,
                                      exif);
        // The writer is given all 200 rows in one call, then finished.
        writer.Write(image.pixels.data(), image.height);
        writer.Finish();
    }
    for (const char* out : {"whole.tif", "bands.tif"}) {
        SCOPED_TRACE(out);
        std::vector<std::string> args{"big.tif", "-o", out};
        if (out == std::string("bands.tif")) args.push_back("--stream");
        const Outcome r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const codecs::Image result = Decoded(out);
        EXPECT_EQ(result.icc, icc);
        EXPECT_EQ(testing::ExifFields(result.exif), testing::ExifFields(exif));
    }
}

// A TIFF larger than the memory available is equalized in bands by itself, as many rows each as
// the memory holds; what cannot be says why.
TEST_F(Cli, PicturesLargerThanMemoryGoInBands) {
    // 700 × 900 × 3 = 1,890,000 bytes.
    codecs::Image image = testing::Noisy(700, 900, 3, 8, 11);  // 1.9 MB
    ASSERT_TRUE(SaveTiff(path("big.tif"), image, {.tile = 64}));
    codecs::WriteFile(path("big.png"), image);
    // 1500 << 10 = 1,536,000 bytes, less than the picture, so a TIFF into a TIFF goes in bands
    // without --stream.
    const ScopedEnv memory("HISTEQ_TEST_MEMORY", std::to_string(1500 << 10));
    const Outcome r = Run({"big.tif", "-o", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Matches(r.out, "big.tif -> out.tif, 700 x 900, \\d+ ms in \\d+ bands\\n")) << r.out;
    ExpectBandsMatch(dir, "big.tif", {}, "out.tif");

    const std::string shortage =
        "histeq: cannot read big.(tif|png): its size of 700 x 900 pixels is too large \\(2 MB "
        "needed, 1 MB of memory available\\); ";
    // Taken after big.tif, big.png and out.tif exist, so none of the refusals below may add a
    // file.
    const std::vector<std::string> before = Files();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"big.tif", "-o", "out.png"},
         shortage + "pictures larger than memory are equalized in bands into TIFF results only: "
                    "name the result .tif or .tiff\\n"},
        {{"big.png", "-o", "png.tif"},
         shortage + "only TIFF pictures are read in bands, and this is not one\\n"},
        {{"-", "-o", "piped.tif"}, "histeq: cannot read standard input: .*too large.*\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Every case is given big.tif as standard input; only the "-" case reads it.
        const Outcome refused = Run(c.args, {.file = path("big.tif")});
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(Matches(refused.err, c.error)) << refused.err;
    }
    // 600 << 10 = 614,400 bytes, too little even for bands, and reported as 0 MB.
    const ScopedEnv little("HISTEQ_TEST_MEMORY", std::to_string(600 << 10));
    const Outcome tight = Run({"big.tif", "-o", "tight.tif"});
    EXPECT_EQ(tight.status, 1);
    EXPECT_TRUE(Matches(tight.err,
                        "histeq: cannot read big.tif: its size .*; in bands it needs "
                        "\\d+ MB, and 0 MB of memory is available\\n"))
        << tight.err;
    EXPECT_EQ(Files(), before);
}

// The memory held is one band beside the rows of tiles and the tables, not the picture: a
// picture of 24 MB takes less than half of that above what a tiny one takes.
TEST_F(Cli, BandsHoldLessThanThePicture) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    const Outcome small = Run({"odd.bmp", "-o", "small.png"});
    ASSERT_EQ(small.status, 0);
    // 6000 × 4000 grey 8-bit samples: 24,000,000 bytes.
    codecs::Image image = testing::Noisy(6000, 4000, 1, 8, 15);
    ASSERT_TRUE(SaveTiff(path("wide.tif"), image, {.tile = 256, .big = true, .deflate = false}));
    // The test process releases the picture before the tool runs.
    image = codecs::Image{};
    const ScopedEnv rows("HISTEQ_TEST_BAND_ROWS", "64");
    const Outcome r = Run({"wide.tif", "--stream", "-o", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bound is a tiny picture's peak plus 12 MB (12 << 10 kilobytes), half the picture's 24
    // MB.
    EXPECT_LT(r.peakKb, small.peakKb + (12 << 10));
    ExpectBandsMatch(dir, "wide.tif", {}, "out.tif");
}

// Files the bands cannot be read from are refused with the reason, and nothing is written.
TEST_F(Cli, BandsRefuseWhatTheyCannotRead) {
    codecs::Image image = testing::Noisy(90, 70, 3, 8, 12);
    // Stored bottom-right: read whole it would be turned upright, which the bands refuse.
    ASSERT_TRUE(SaveTiff(path("turned.tif"), image, {.orientation = ORIENTATION_BOTRIGHT}));
    ASSERT_TRUE(SaveTiff(path("whole.tif"), image, {.tile = 16}));
    const Bytes whole = testing::ReadBytes(path("whole.tif"));
    // The first half of a tiled TIFF's bytes.
    ASSERT_TRUE(testing::WriteFile(path("cut.tif"), whole.data(), whole.size() / 2));
    codecs::Image twelve = testing::Noisy(90, 70, 1, 16, 14);
    twelve.bits = 12;  // equalized over 12 bits when read whole
    codecs::WriteFile(path("twelve.tif"), twelve);
    struct Case {
        std::string input, reason;
    };
    const Case cases[] = {
        {"grey.png", "only TIFF pictures are read in bands, and this is not one"},
        {"twelve.tif", "it states 12 significant bits, which pictures read in bands do not take"},
        {"turned.tif", "its orientation turns it upright, which a picture read in bands cannot be"},
        {"cut.tif", "the file is damaged or incomplete"},
        {"missing.tif", "no such file"},
    };
    const std::vector<std::string> before = Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Outcome r = Run({c.input, "--stream", "-o", "out.tif"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("histeq: cannot read " + c.input + ": " + c.reason)) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
    EXPECT_EQ(Files(), before);
}

// A disk that fills while the result is written, and an input changed or cut short while it is
// read, fail with the partial result removed and the file it would have replaced untouched.
TEST_F(Cli, BandsFailingHalfWayLeaveNothing) {
    codecs::Image image = testing::Noisy(1000, 800, 3, 16, 13);
    // 1000 × 800 × 3 16-bit samples uncompressed: 4,800,000 bytes, far beyond the limit of 1 << 20
    // bytes set below.
    ASSERT_TRUE(SaveTiff(path("big.tif"), image, {.rowsPerStrip = 16, .deflate = false}));
    const std::string previous = "the previous result";
    ASSERT_TRUE(testing::WriteFile(path("old.tif"), previous));
    const std::vector<std::string> before = Files();
    // old.tif keeps its bytes, and the listing is the one taken before, so neither the partial
    // result nor a temporary file stays.
    auto untouched = [&] {
        EXPECT_EQ(testing::ReadBytes(path("old.tif")), Bytes(previous.begin(), previous.end()));
        EXPECT_EQ(Files(), before);
    };
    {
        const ScopedEnv rows("HISTEQ_TEST_BAND_ROWS", "100");
        const Outcome full =
            Run({"big.tif", "--stream", "-o", "old.tif"}, {.fileSizeLimit = 1 << 20});
        EXPECT_EQ(full.status, 1);
        EXPECT_TRUE(Matches(full.err, "histeq: cannot write old\\.tif: file too large\\n"))
            << full.err;
        untouched();
    }

    // changed as soon as the result is being written: at the second pass's start, or later
    const ScopedEnv rows("HISTEQ_TEST_BAND_ROWS", "2");
    const auto bytes = testing::ReadBytes(path("big.tif"));
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "touched");
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (chdir(dir.c_str()) != 0 || null < 0) _exit(127);
            dup2(null, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execl(HISTEQ_TOOL, HISTEQ_TOOL, "big.tif", "--stream", "-o", "old.tif", nullptr);
            _exit(127);
        }
        close(err[1]);
        bool writing = false;
        int status = 0;
        // Checks every 500 microseconds for the temporary name ".old.tif.", which shows the
        // writing has begun.
        while (!writing && waitpid(pid, &status, WNOHANG) == 0) {
            for (const auto& e : fs::directory_iterator(dir))
                writing = writing || e.path().filename().string().starts_with(".old.tif.");
            if (!writing) usleep(500);
        }
        ASSERT_TRUE(writing) << "finished before the change";
        // The input is cut to half its bytes, or only has its modification time changed.
        if (cut)
            fs::resize_file(path("big.tif"), bytes.size() / 2);
        else
            fs::last_write_time(path("big.tif"), fs::file_time_type::clock::now());
        waitpid(pid, &status, 0);
        std::string text;
        for (char c; read(err[0], &c, 1) == 1;) text += c;
        close(err[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        // Either reason is accepted, since the tool may notice the change or meet the damaged
        // bytes first.
        EXPECT_TRUE(Matches(text,
                            "histeq: cannot read big\\.tif: (the file changed while it was "
                            "equalized|the file is damaged or incomplete .*)\\n"))
            << text;
        // big.tif's bytes are restored, so the next round starts from the same input and the
        // listing matches.
        ASSERT_TRUE(testing::WriteFile(path("big.tif"), bytes));
        untouched();
    }
}

// On a terminal, a picture equalized in bands shows its pass, the part done and the rate, and
// the line is cleared once it is done; --quiet shows nothing.
TEST_F(Cli, BandsShowProgressOnATerminal) {
    codecs::Image image = testing::Noisy(300, 400, 1, 8, 14);
    ASSERT_TRUE(SaveTiff(path("in.tif"), image, {.tile = 32}));
    // Bands of ten rows: 40 over the 400 rows of each pass.
    const ScopedEnv rows("HISTEQ_TEST_BAND_ROWS", "10");
    const Outcome r = Run({"in.tif", "--stream", "-o", "out.tif"}, {.terminal = true});
    EXPECT_EQ(r.status, 0);
    // A drawing names the input, the pass of 2 and the percentage done, optionally with a rate in
    // MB/s, then erases to the end of the line. All drawings are followed by one final clear.
    const std::string draw = R"(\rin\.tif: pass (\d) of 2, (\d+)%(, \d+ MB/s)?\x1b\[K)";
    EXPECT_TRUE(Matches(r.err, "(" + draw + ")+" + R"(\r\x1b\[K)")) << r.err;
    std::vector<std::string> ends;
    const std::regex drawn(draw);
    for (auto m = std::sregex_iterator(r.err.begin(), r.err.end(), drawn);
         m != std::sregex_iterator(); ++m)
        if ((*m)[2] == "100") ends.push_back((*m)[1]);
    EXPECT_EQ(ends, (std::vector<std::string>{"1", "2"}));
    // With --quiet, a terminal shows nothing at all.
    const Outcome quiet = Run({"in.tif", "--stream", "-o", "q.tif", "-q"}, {.terminal = true});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

}  // namespace
}  // namespace histeq
