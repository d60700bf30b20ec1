// What the formats share: pixel memory, limits, the dispatch by a file's first bytes, row
// conversions for writers, orientation, and writing through a temporary file.
#include <fcntl.h>
#include <libexif/exif-data.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "codecs/formats.h"

namespace histeq::codecs {

// ---- memory ----

Buffer::~Buffer() {
    if (data_) munmap(data_, capacity_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      resident_(std::exchange(other.resident_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(resident_, other.resident_);
    return *this;
}

std::uint8_t* Buffer::Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return data_;
    // The old block goes first: the admission counts only what a picture adds to it.
    if (data_) munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    resident_ = false;
    // Whole huge pages, so that the block can be backed by them.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE);  // a hint: refused where the system has none
#ifdef MADV_POPULATE_WRITE
    // The pages made now, in one call, rather than one fault at a time as the decoder first
    // writes them: on the development machine (a virtual machine) 36 MB took 2 ms so and 2-120
    // ms faulted in. A hint too: kernels before Linux 5.14 refuse it, and the faults come later.
    resident_ = madvise(p, size, MADV_POPULATE_WRITE) == 0;
#endif
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = size;
    return data_;
}

namespace {

// A small file whole, empty when it cannot be read.
std::string Text(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

// The number a line of `text` gives after `name` ("MemAvailable:", "inactive_file"), or the
// number the text starts with for an empty name; `none` when there is none ("max").
std::uint64_t Figure(const std::string& text, const std::string& name, std::uint64_t none) {
    std::size_t at = 0;
    if (!name.empty()) {
        for (at = text.find(name); at != std::string::npos && at > 0 && text[at - 1] != '\n';)
            at = text.find(name, at + 1);
        if (at == std::string::npos) return none;
        at += name.size();
    }
    unsigned long long v = 0;
    return std::sscanf(text.c_str() + at, "%llu", &v) == 1 ? v : none;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t to; (to = text.find(separator, from)) != std::string::npos; from = to + 1)
        parts.push_back(text.substr(from, to - from));
    parts.push_back(text.substr(from));
    return parts;
}

// The folders of this process's memory cgroup, its own first, up to where the hierarchy is
// mounted: under cgroup v1 when a v1 memory controller holds the process, else under v2.
struct Cgroup {
    bool v1 = false;
    std::vector<std::string> folders;
};

Cgroup FindCgroup(const std::string& root) {
    // /proc/self/cgroup: "0::/path" for v2, "4:memory:/path" for v1's memory controller
    std::string v1Path, v2Path;
    for (const std::string& line : Split(Text(root + "/proc/self/cgroup"), '\n')) {
        const std::vector<std::string> f = Split(line, ':');
        if (f.size() < 3) continue;
        const std::string path = line.substr(f[0].size() + f[1].size() + 2);
        if (f[0] == "0" && f[1].empty()) v2Path = path;
        for (const std::string& controller : Split(f[1], ','))
            if (controller == "memory") v1Path = path;
    }
    Cgroup cgroup{!v1Path.empty(), {}};
    const std::string& path = cgroup.v1 ? v1Path : v2Path;
    if (path.empty()) return cgroup;
    // /proc/self/mountinfo: "ID PARENT DEV ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS"
    for (const std::string& line : Split(Text(root + "/proc/self/mountinfo"), '\n')) {
        const std::vector<std::string> f = Split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || f.end() - dash < 4) continue;
        const std::vector<std::string> options = Split(dash[3], ',');
        const bool memory =
            cgroup.v1 ? dash[1] == "cgroup" &&
                            std::find(options.begin(), options.end(), "memory") != options.end()
                      : dash[1] == "cgroup2";
        if (!memory) continue;
        // The mount shows the hierarchy from f[3] on; a process outside it (a cgroup namespace
        // shows "/") is taken to be at the mount's top.
        const std::string& mountRoot = f[3];
        std::string below;
        if (mountRoot == "/")
            below = path;
        else if (path.starts_with(mountRoot) &&
                 (path.size() == mountRoot.size() || path[mountRoot.size()] == '/'))
            below = path.substr(mountRoot.size());
        std::string folder = root + f[4] + below;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const std::string top = root + f[4];
        for (;;) {
            cgroup.folders.push_back(folder);
            if (folder.size() <= top.size()) break;
            folder.erase(folder.rfind('/'));
        }
        break;
    }
    return cgroup;
}

// What a cgroup folder's limit leaves: the limit less the memory charged to it, page cache it
// can drop (inactive files) excepted; none without a limit.
std::uint64_t CgroupRoom(const std::string& folder, bool v1) {
    constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t limit =
        Figure(Text(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max")), "", kNone);
    if (limit == kNone && !v1) return kNone;
    const std::string stat = Text(folder + "/memory.stat");
    if (v1) limit = std::min(limit, Figure(stat, "hierarchical_memory_limit ", kNone));
    if (limit == kNone) return kNone;
    const std::uint64_t used =
        Figure(Text(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current")), "", 0);
    const std::uint64_t cache = Figure(stat, v1 ? "total_inactive_file " : "inactive_file ", 0);
    const std::uint64_t charged = used - std::min(used, cache);
    return limit - std::min(limit, charged);
}

std::atomic<std::uint64_t> testMemory{0}, maxPixels{0};
std::mutex promisedMutex;
std::uint64_t promised = 0;  // by every reservation, under promisedMutex

}  // namespace

std::uint64_t SystemMemory(const std::string& root) {
    // MemAvailable counts the page cache the system can give back; without /proc, all of it.
    const std::uint64_t kb = Figure(Text(root + "/proc/meminfo"), "MemAvailable:", UINT64_MAX);
    std::uint64_t available = kb != UINT64_MAX
                                  ? kb * 1024
                                  : std::uint64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    // The process's own cgroup is found once; its figures change and are read each time.
    static const Cgroup own = FindCgroup("");
    const Cgroup cgroup = root.empty() ? own : FindCgroup(root);
    for (const std::string& folder : cgroup.folders)
        available = std::min(available, CgroupRoom(folder, cgroup.v1));
    return available;
}

void SetAvailableMemoryForTesting(std::uint64_t bytes) {
    testMemory = bytes;
}

std::uint64_t AvailableMemory() {
    const std::uint64_t test = testMemory;
    return test ? test : SystemMemory("");
}

Reservation::Reservation(Reservation&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
}

bool Reservation::Take(std::uint64_t bytes, std::uint64_t& available) {
    // The figure is read under the lock, so that two decodes cannot both be promised it.
    const std::lock_guard lock(promisedMutex);
    const std::uint64_t memory = AvailableMemory();
    available = memory - std::min(memory, promised);
    if (bytes > available) return false;
    promised += bytes;
    bytes_ += bytes;
    return true;
}

void Reservation::Settle(std::uint64_t bytes) {
    if (bytes == 0) return;
    const std::lock_guard lock(promisedMutex);
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    promised -= bytes;
}

void SetMaxPixels(std::uint64_t pixels) {
    maxPixels = pixels;
}

std::uint64_t MaxPixels() {
    return maxPixels;
}

std::uint64_t BytesLeft(std::FILE* file) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return end > here ? std::uint64_t(end - here) : 0;
}

std::string SystemReason(int error) {
    std::string s = std::strerror(error);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
    return s;
}

[[noreturn]] void FailDamaged(const std::string& detail) {
    throw Error("the file is damaged or incomplete (" + detail + ")");
}

[[noreturn]] void FailIncomplete() {
    throw Error(kIncomplete);
}

namespace {

std::string TooLarge(std::int64_t width, std::int64_t height, const std::string& why) {
    return "its size of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is too large" + (why.empty() ? "" : " (" + why + ")");
}

}  // namespace

[[noreturn]] void FailTooLarge(std::int64_t width, std::int64_t height, const std::string& why) {
    throw Error(TooLarge(width, height, why));
}

[[noreturn]] void FailShortOfMemory(std::int64_t width, std::int64_t height,
                                    const std::string& why) {
    throw MemoryError(TooLarge(width, height, why));
}

namespace {

// Megabytes needed rounded up and available rounded down, so that a shortage never reads as
// "1 MB needed, 1 MB available".
std::string Shortage(std::uint64_t needed, std::uint64_t available) {
    return std::to_string((needed + (1 << 20) - 1) >> 20) + " MB needed, " +
           std::to_string(available >> 20) + " MB of memory available";
}

// What a buffer grows by to hold `bytes`.
std::uint64_t Growth(const Buffer& buffer, std::uint64_t bytes) {
    return bytes > buffer.capacity() ? bytes - buffer.capacity() : 0;
}

// Gives back the part of a promise whose pages were made at once: the system's figure counts
// them from now on. A figure given for tests stays as given, so there the promise stands until
// the decode ends.
void SettleMade(Reservation& reservation, std::uint64_t bytes) {
    if (testMemory == 0) reservation.Settle(bytes);
}

}  // namespace

void Allocate(Image& image, const Header& h, const Check& check) {
    if (h.width < 1 || h.height < 1)
        FailDamaged("its size of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                    " pixels is empty");
    const std::uint64_t most = MaxPixels();
    if (most && std::uint64_t(h.width) * std::uint64_t(h.height) > most)
        FailTooLarge(h.width, h.height, "more than the " + std::to_string(most) + " allowed");
    const std::uint64_t bytes = h.Bytes();
    const std::uint64_t pixelGrowth = Growth(image.pixels, bytes);
    const std::uint64_t spareGrowth = h.turned ? Growth(image.spare, bytes) : 0;
    const std::uint64_t needed = pixelGrowth + spareGrowth + h.workBytes;
    std::uint64_t available = 0;
    if (!image.reservation.Take(needed, available))
        FailShortOfMemory(h.width, h.height, Shortage(needed, available));
    try {
        // The declared size is judged first: a file too short for a size beyond the memory
        // says so by its size.
        if (h.fileTooShort) FailIncomplete();
        if (check) check(h);
        try {
            image.pixels.Reserve(bytes);
            if (h.turned) image.spare.Reserve(bytes);
        } catch (const std::bad_alloc&) {
            image.width = image.height = 0;  // the picture held went with its block
            FailShortOfMemory(
                h.width, h.height,
                "no memory for " + std::to_string((bytes + spareGrowth) >> 20) + " MB");
        }
    } catch (...) {
        image.reservation.Settle(needed);
        throw;
    }
    SettleMade(image.reservation, (image.pixels.resident() ? pixelGrowth : 0) +
                                      (h.turned && image.spare.resident() ? spareGrowth : 0));
    image.width = h.width;
    image.height = h.height;
    image.channels = h.channels;
    image.depth = h.depth;
    image.bits = h.bits > 0 && h.bits < h.depth ? h.bits : 0;
    image.sampleFormat = h.sampleFormat;
    image.range.reset();
    image.icc.clear();
    image.exif.clear();
}

// ---- rows for writers ----

namespace {

// The whole range of a sample type the codecs make (the engine's TypeRange, whose code the
// codecs do not link).
SampleRange WholeRange(std::int32_t depth, SampleFormat sampleFormat) {
    if (sampleFormat == SampleFormat::kFloat) return {0, 1};
    if (sampleFormat == SampleFormat::kSigned) return {-32768, 32767};
    return {0, double((std::uint32_t{1} << depth) - 1)};
}

}  // namespace

SampleRange Image::Range() const {
    return range ? *range : WholeRange(SignificantBits(), sampleFormat);
}

bool Fills(const Image& image, std::int32_t depth) {
    return image.sampleFormat == SampleFormat::kUnsigned && image.depth == depth &&
           image.SignificantBits() == depth;
}

namespace {

// Sample i of a row as a number.
double SampleOf(const Image& image, const std::uint8_t* row, std::int64_t i) {
    switch (image.depth) {
        case 8:
            return row[i];
        case 16:
            if (image.sampleFormat == SampleFormat::kSigned) {
                std::int16_t v;
                std::memcpy(&v, row + 2 * i, 2);
                return v;
            } else {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * i, 2);
                return v;
            }
        case 32: {
            float v;
            std::memcpy(&v, row + 4 * i, 4);
            return v;
        }
        default: {
            double v;
            std::memcpy(&v, row + 8 * i, 8);
            return v;
        }
    }
}

}  // namespace

Rows::Rows(Image& image, std::int32_t channels, std::int32_t depth, bool bgr, bool keepsBits)
    : image_(image),
      channels_(channels),
      depth_(depth),
      bgr_(bgr && channels >= 3),
      same_(!bgr_ && channels == image.channels && Fills(image, depth)),
      rowBytes_(std::size_t(image.width) * channels * (depth / 8)),
      kept_(image.sampleFormat == SampleFormat::kUnsigned &&
            (keepsBits ? image.SignificantBits() <= depth : Fills(image, depth))),
      range_(kept_ ? SampleRange{0, double((1u << image.SignificantBits()) - 1)} : image.Range()),
      alphaRange_(WholeRange(image.depth, image.sampleFormat)),
      top_(kept_ ? range_.hi : double((1u << depth) - 1)),
      alphaTop_((1u << depth) - 1) {
    if (!same_) image_.spare.Reserve(rowBytes_);
}

const std::uint8_t* Rows::operator()(std::int32_t y) {
    const std::uint8_t* src = image_.Row(y);
    if (same_) return src;
    const int in = image_.channels;
    const bool whole = image_.sampleFormat != SampleFormat::kFloat;
    // The range mapped linearly onto the writer's, to the nearest level: in whole numbers for
    // integer samples (ties up), in doubles for floating point (NaN as the bottom).
    auto sample = [&](std::int64_t i, bool alpha) -> std::uint32_t {
        const SampleRange& r = alpha ? alphaRange_ : range_;
        const double top = alpha ? alphaTop_ : top_;
        const double v = std::clamp(SampleOf(image_, src, i), r.lo, r.hi);
        if (whole) {
            const auto d = static_cast<std::uint64_t>(v - r.lo);
            const auto span = static_cast<std::uint64_t>(r.hi - r.lo);
            const auto t = static_cast<std::uint64_t>(top);
            return static_cast<std::uint32_t>(span == t ? d : (2 * d * t + span) / (2 * span));
        }
        if (!(v == v)) return 0;
        return static_cast<std::uint32_t>(std::floor((v - r.lo) / (r.hi - r.lo) * top + 0.5));
    };
    std::uint8_t* out = image_.spare.data();
    for (std::int64_t x = 0; x < image_.width; ++x) {
        for (int c = 0; c < channels_; ++c) {
            // grey spreads to every colour channel; a missing alpha is opaque
            int from = in == 1 && c < 3 ? 0 : c;
            if (bgr_ && c < 3) from = in == 1 ? 0 : 2 - c;
            const std::uint32_t v = from < in ? sample(x * in + from, from == 3) : alphaTop_;
            if (depth_ == 8)
                out[x * channels_ + c] = static_cast<std::uint8_t>(v);
            else
                Store16(out + 2 * (x * channels_ + c), v);
        }
    }
    return out;
}

void EightBitRow(Image& image, std::int32_t y, std::uint8_t* out) {
    Rows rows(image, image.channels, 8);
    std::memcpy(out, rows(y), rows.RowBytes());
}

// ---- orientation ----

namespace {

constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

ExifEntry* OrientationEntry(ExifData* d) {
    ExifEntry* e = exif_content_get_entry(d->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    return e && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2 ? e : nullptr;
}

}  // namespace

ExifPtr NewExif() {
    ExifPtr d(exif_data_new());
    if (!d) return nullptr;
    exif_data_unset_option(d.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(d.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    return d;
}

ExifPtr LoadExif(const std::vector<std::uint8_t>& exif) {
    ExifPtr d = NewExif();
    if (!d) return nullptr;
    std::vector<unsigned char> framed(std::begin(kExifHeader), std::end(kExifHeader));
    framed.insert(framed.end(), exif.begin(), exif.end());
    exif_data_load_data(d.get(), framed.data(), static_cast<unsigned>(framed.size()));
    return d;
}

std::vector<std::uint8_t> SaveExif(ExifData* d) {
    unsigned char* out = nullptr;
    unsigned int size = 0;
    exif_data_save_data(d, &out, &size);
    std::vector<std::uint8_t> exif;
    if (out && size > sizeof kExifHeader) exif.assign(out + sizeof kExifHeader, out + size);
    free(out);
    return exif;
}

int ExifOrientation(const std::vector<std::uint8_t>& exif) {
    if (exif.empty()) return 1;
    const ExifPtr d = LoadExif(exif);
    ExifEntry* e = d ? OrientationEntry(d.get()) : nullptr;
    if (!e) return 1;
    const int o = exif_get_short(e->data, exif_data_get_byte_order(d.get()));
    return o >= 1 && o <= 8 ? o : 1;
}

void ResetExifOrientation(std::vector<std::uint8_t>& exif) {
    const ExifPtr d = LoadExif(exif);
    ExifEntry* e = d ? OrientationEntry(d.get()) : nullptr;
    if (!e) return;
    exif_set_short(e->data, exif_data_get_byte_order(d.get()), 1);
    // Data that cannot be written back would say the upright pixels are turned: it is dropped.
    exif = SaveExif(d.get());
}

void Orient(Image& image, int orientation) {
    if (orientation < 2 || orientation > 8) return;
    const bool swap = orientation >= 5;
    const std::int64_t w = image.width, h = image.height;
    const std::int64_t outW = swap ? h : w, outH = swap ? w : h;
    const std::size_t px = std::size_t(image.channels) * (image.depth / 8);
    // A turn the header did not announce (EXIF data after the pixels) is admitted here.
    const std::uint64_t size = std::uint64_t(w * h) * px, growth = Growth(image.spare, size);
    std::uint64_t available = 0;
    if (!image.reservation.Take(growth, available))
        FailTooLarge(w, h, Shortage(growth, available) + " to turn it upright");
    std::uint8_t* dst;
    try {
        dst = image.spare.Reserve(size);
    } catch (const std::bad_alloc&) {
        image.reservation.Settle(growth);
        FailTooLarge(w, h, "no memory to turn it upright");
    }
    if (image.spare.resident()) SettleMade(image.reservation, growth);
    const std::uint8_t* src = image.pixels.data();
    for (std::int64_t y = 0; y < outH; ++y)
        for (std::int64_t x = 0; x < outW; ++x) {
            std::int64_t sx = x, sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;  // mirrored
                case 3:
                    sx = w - 1 - x, sy = h - 1 - y;
                    break;  // upside down
                case 4:
                    sy = h - 1 - y;
                    break;  // mirrored upside down
                case 5:
                    sx = y, sy = x;
                    break;  // transposed
                case 6:
                    sx = y, sy = h - 1 - x;
                    break;  // turned left: turn right
                case 7:
                    sx = w - 1 - y, sy = h - 1 - x;
                    break;  // transversed
                case 8:
                    sx = w - 1 - y, sy = x;
                    break;  // turned right: turn left
            }
            std::memcpy(dst + (y * outW + x) * px, src + (sy * w + sx) * px, px);
        }
    std::swap(image.pixels, image.spare);
    image.width = static_cast<std::int32_t>(outW);
    image.height = static_cast<std::int32_t>(outH);
}

// ---- reading ----

std::vector<std::uint8_t> ReadAll(std::FILE* file) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(file)) throw Error("cannot read the file: " + SystemReason(errno));
    return bytes;
}

void WriteBytes(std::FILE* file, const void* data, std::size_t size) {
    if (size && std::fwrite(data, 1, size, file) != size)
        throw Error(SystemReason(errno ? errno : EIO));
}

void ReadAs(Format format, std::FILE* file, Image& image, const Check& check) {
    // The memory promised to the decode is given back however it ends.
    struct Released {
        Reservation& reservation;
        ~Released() { reservation.Release(); }
    } released{image.reservation};
    switch (format) {
        case Format::kBmp:
            ReadBmp(file, image, check);
            break;
        case Format::kJpeg:
            ReadJpeg(file, image, check);
            break;
        case Format::kPng:
            ReadPng(file, image, check);
            break;
        case Format::kPpm:
            ReadPpm(file, image, check);
            break;
        case Format::kTiff:
            ReadTiff(file, image, check);
            break;
        case Format::kWebp:
            ReadWebp(file, image, check);
            break;
        case Format::kGif:
            ReadGif(file, image, check);
            break;
    }
    const int orientation = ExifOrientation(image.exif);
    if (orientation != 1) {
        Orient(image, orientation);
        ResetExifOrientation(image.exif);
    }
}

void Read(std::FILE* file, Image& image, const Check& check) {
    unsigned char m[12] = {};
    const std::size_t n = std::fread(m, 1, sizeof m, file);
    if (std::fseek(file, 0, SEEK_SET) != 0) throw Error("the file cannot be read from its start");
    auto is = [&](std::size_t at, const char* bytes, std::size_t count) {
        return n >= at + count && std::memcmp(m + at, bytes, count) == 0;
    };
    Format format;
    if (is(0, "BM", 2))
        format = Format::kBmp;
    else if (is(0, "\x89PNG\r\n\x1a\n", 8))
        format = Format::kPng;
    else if (is(0, "\xFF\xD8\xFF", 3))
        format = Format::kJpeg;
    else if (is(0, "II*\0", 4) || is(0, "MM\0*", 4) || is(0, "II+\0", 4) || is(0, "MM\0+", 4))
        format = Format::kTiff;
    else if (is(0, "GIF87a", 6) || is(0, "GIF89a", 6))
        format = Format::kGif;
    else if (is(0, "RIFF", 4) && is(8, "WEBP", 4))
        format = Format::kWebp;
    else if (n >= 3 && m[0] == 'P' && (m[1] == '5' || m[1] == '6') &&
             std::strchr(" \t\r\n#", m[2]) && m[2])
        format = Format::kPpm;
    else
        throw Error("not a picture in a known format");
    ReadAs(format, file, image, check);
}

namespace {

// Files are read and written through buffers of this size: glibc takes setvbuf's size only
// together with a buffer, and without one moves 4 KB per system call.
constexpr std::size_t kFileBuffer = std::size_t{1} << 16;

}  // namespace

PictureFile::PictureFile(const std::string& path)
    : buffer_(std::make_unique_for_overwrite<char[]>(kFileBuffer)) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw Error(errno == ENOENT ? "no such file" : SystemReason(errno));
    if (S_ISDIR(st.st_mode)) throw Error("it is a folder, not a picture");
    if (S_ISREG(st.st_mode) && st.st_size == 0) throw Error("the file is empty");
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw Error(SystemReason(errno));
    std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBuffer);
}

PictureFile::~PictureFile() {
    std::fclose(file_);
}

void ReadFile(const std::string& path, Image& image, const Check& check) {
    const PictureFile file(path);
    Read(file.get(), image, check);
}

void ReadStream(std::FILE* stream, Image& image, const Check& check) {
    struct stat st;
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {  // a file given by a shell
        if (st.st_size == 0) throw Error("it is empty");
        return Read(stream, image, check);
    }
    // The decoders seek, which a pipe cannot: its bytes are gathered in memory, each larger block
    // promised before it is made, so that more than the memory available is refused as it
    // comes. The old block and the new are both counted while the one is copied to the other.
    Reservation reservation;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0, capacity = 0;
    for (;;) {
        if (size == capacity) {
            const std::size_t grown = capacity ? 2 * capacity : kFileBuffer;
            std::uint64_t available = 0;
            if (!reservation.Take(grown, available))
                throw Error("its data is too large (" + Shortage(grown, available) + ")");
            auto block = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            if (size) std::memcpy(block.get(), bytes.get(), size);
            bytes = std::move(block);
            reservation.Settle(capacity);
            capacity = grown;
        }
        const std::size_t n = std::fread(bytes.get() + size, 1, capacity - size, stream);
        size += n;
        if (n == 0) break;
    }
    if (std::ferror(stream)) throw Error(SystemReason(errno ? errno : EIO));
    if (size == 0) throw Error("it is empty");
    // The bytes read show in the system's figure from now on; the decode's memory comes on top.
    SettleMade(reservation, size);
    std::FILE* file = fmemopen(bytes.get(), size, "rb");
    if (!file) throw std::bad_alloc();
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    Read(file, image, check);
}

FileStamp StampOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Error(SystemReason(errno));
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            st.st_ctim};
}

// ---- writing ----

namespace {

struct Extension {
    const char* ext;
    Format format;
};
constexpr Extension kExtensions[] = {
    {"bmp", Format::kBmp},  {"jpg", Format::kJpeg},  {"jpeg", Format::kJpeg},
    {"png", Format::kPng},  {"ppm", Format::kPpm},   {"pnm", Format::kPpm},
    {"tif", Format::kTiff}, {"tiff", Format::kTiff}, {"webp", Format::kWebp},
};

}  // namespace

bool FormatForName(std::string_view path, Format& format) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const Extension& e : kExtensions)
        if (ext == e.ext) {
            format = e.format;
            return true;
        }
    return false;
}

std::string_view FormatName(Format format) {
    switch (format) {
        case Format::kBmp:
            return "BMP";
        case Format::kJpeg:
            return "JPEG";
        case Format::kPng:
            return "PNG";
        case Format::kPpm:
            return "PPM";
        case Format::kTiff:
            return "TIFF";
        case Format::kWebp:
            return "WebP";
        case Format::kGif:
            return "GIF";
    }
    return "";
}

Fit FitFor(Format format, std::int32_t channels, std::int32_t depth, SampleFormat sampleFormat) {
    const bool deep = format == Format::kPng || format == Format::kTiff || format == Format::kPpm;
    const bool alpha = format == Format::kPng || format == Format::kTiff || format == Format::kWebp;
    const bool unsigned16 = depth == 16 && sampleFormat == SampleFormat::kUnsigned;
    const bool held = (depth == 8 && sampleFormat == SampleFormat::kUnsigned) ||
                      (unsigned16 && deep) || format == Format::kTiff;
    Fit fit{channels, depth, {}, sampleFormat};
    const bool cutAlpha = channels == 4 && !alpha;
    if (!held) {
        fit.depth = deep ? 16 : 8;
        fit.sampleFormat = SampleFormat::kUnsigned;
        fit.lost = sampleFormat == SampleFormat::kFloat
                       ? std::to_string(depth) + "-bit floating-point samples"
                   : sampleFormat == SampleFormat::kSigned ? "signed 16-bit samples"
                                                           : "16-bit samples";
    }
    if (cutAlpha) fit.channels = 3;
    if (format == Format::kWebp && channels == 1) fit.channels = 3;
    if (cutAlpha) fit.lost += fit.lost.empty() ? "alpha" : " or alpha";
    return fit;
}

namespace {

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

}  // namespace

Fit FitFor(Format format, const Image& image) {
    Fit fit = FitFor(format, image.channels, image.depth, image.sampleFormat);
    // Samples are mapped where their type changes, or significant bits go into a format that
    // cannot state them; the whole of unsigned samples going to 8 bits is the plain case.
    const bool states = format == Format::kPng || format == Format::kPpm || format == Format::kTiff;
    const bool mapped = fit.depth != image.depth || fit.sampleFormat != image.sampleFormat ||
                        (!states && image.SignificantBits() < image.depth);
    const SampleRange range = image.Range();
    if (mapped && !(image.sampleFormat == SampleFormat::kUnsigned &&
                    range == WholeRange(image.depth, image.sampleFormat)))
        fit.mapped = Number(range.lo) + " to " + Number(range.hi) + " mapped onto 0 to " +
                     std::to_string((1u << fit.depth) - 1);
    return fit;
}

std::string FormName(std::int32_t channels, std::int32_t depth, SampleFormat sampleFormat) {
    return std::to_string(depth) + "-bit " +
           (sampleFormat == SampleFormat::kFloat    ? "floating-point "
            : sampleFormat == SampleFormat::kSigned ? "signed "
                                                    : "") +
           (channels == 1   ? "grey"
            : channels == 4 ? "colour + alpha"
                            : "colour");
}

std::string LossNote(Format format, const Image& image) {
    const Fit fit = FitFor(format, image);
    if (fit.lost.empty()) return {};
    return std::string(FormatName(format)) + " cannot hold " + fit.lost + "; written as " +
           FormName(fit.channels, fit.depth, fit.sampleFormat) +
           (fit.mapped.empty() ? "" : ", " + fit.mapped);
}

Notes Write(std::FILE* file, Format format, Image& image, const WriteOptions& options) {
    Notes notes;
    if (image.width < 1 || image.height < 1) throw Error("there is no picture");
    switch (format) {
        case Format::kBmp:
            WriteBmp(file, image);
            break;
        case Format::kJpeg:
            WriteJpeg(file, image, notes);
            break;
        case Format::kPng:
            WritePng(file, image, options);
            break;
        case Format::kPpm:
            WritePpm(file, image);
            break;
        case Format::kTiff:
            WriteTiff(file, image);
            break;
        case Format::kWebp:
            WriteWebp(file, image);
            break;
        case Format::kGif:
            throw Error("GIF pictures are not written");
    }
    if (std::fflush(file) != 0 || std::ferror(file)) throw Error(SystemReason(errno ? errno : EIO));
    return notes;
}

namespace {

// The file a name stands for: symbolic links followed to the file they name, which need not
// exist yet (as opening the name for writing would create it).
std::string FollowLinks(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) throw Error(SystemReason(ELOOP));  // the system's own limit
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) throw Error(SystemReason(errno));
        if (n == sizeof target) throw Error(SystemReason(ENAMETOOLONG));
        const std::size_t slash = path.rfind('/');
        const std::string to(target, static_cast<std::size_t>(n));
        path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
}

// The temporary files of writes under way, in slots at fixed places that a signal handler reads
// without locks. A slot is free, being named (while its thread creates the file, with signals
// blocked, so that a handler on another thread can wait for it), live, or closed for good by
// RemoveTemporaryFiles. As many as the tool runs jobs at most; more writes at once than slots
// go unregistered.
enum : int { kFree, kNaming, kLive, kClosed };
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
Slot slots[256];

std::string RandomLetters(int count) {
    static constexpr char kLetters[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits))  // kernels before 3.17
        bits = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               std::uint64_t(getpid()) << 40;
    std::string letters;
    for (int i = 0; i < count; ++i, bits /= 62) letters += kLetters[bits % 62];
    return letters;
}

// A new file beside `path` ("dir/.name.XXXXXX"), created with `mode` less the umask, removed
// again unless it is put in place.
class Temporary {
  public:
    Temporary(const std::string& path, mode_t mode) {
        const std::size_t slash = path.rfind('/');
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        const std::size_t length = path.size() - start;
        // "." and ".XXXXXX" add 8 bytes: a name near the file system's limit is cut
        const long most = pathconf(start ? path.substr(0, start).c_str() : ".", _PC_NAME_MAX);
        const std::size_t keep = std::min<std::size_t>(length, (most > 8 ? most : NAME_MAX) - 8);
        std::string prefix = path.substr(0, start);
        prefix.append(".").append(path, start, keep).append(".");
        if (prefix.size() + 6 >= PATH_MAX) throw Error(SystemReason(ENAMETOOLONG));
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        for (Slot& s : slots)
            if (int free = kFree; s.state.compare_exchange_strong(free, kNaming)) {
                slot_ = &s;
                break;
            }
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            name_ = prefix + RandomLetters(6);
            if (slot_) std::memcpy(slot_->path, name_.c_str(), name_.size() + 1);
            fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            error = fd_ < 0 ? errno : 0;
        }
        if (slot_) slot_->state.store(fd_ >= 0 ? kLive : kFree);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fd_ < 0) throw Error(SystemReason(error));
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd_ >= 0) close(fd_);
        if (!placed_) unlink(name_.c_str());
        if (int live = kLive; slot_) slot_->state.compare_exchange_strong(live, kFree);
    }

    int fd() const { return fd_; }
    // The descriptor now belongs to a stream.
    void HandOver() { fd_ = -1; }
    void Place(const std::string& path) {
        if (rename(name_.c_str(), path.c_str()) != 0) throw Error(SystemReason(errno));
        placed_ = true;
    }

  private:
    Slot* slot_ = nullptr;
    std::string name_;
    int fd_ = -1;
    bool placed_ = false;
};

// Makes a rename in the folder of `path` durable. The result is in place already: a folder the
// file system cannot sync leaves it as durable as the system makes it.
void SyncFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void WriteFileWith(const std::string& name, const std::function<void(std::FILE*)>& write) {
    const std::string path = FollowLinks(name);
    // A new file gets the permissions any new file gets there (the system applies the umask and
    // the folder's default ACL); a replaced one keeps its own, without the set-ID and sticky
    // bits, and is not open to others meanwhile.
    struct stat st;
    const bool replacing = stat(path.c_str(), &st) == 0;
    Temporary temp(path, replacing ? 0600 : 0666);
    if (replacing) fchmod(temp.fd(), st.st_mode & 0777);
    const auto buffer = std::make_unique_for_overwrite<char[]>(kFileBuffer);  // outlives the file
    std::FILE* file = fdopen(temp.fd(), "w+b");
    if (!file) throw Error(SystemReason(errno));
    temp.HandOver();
    try {
        std::setvbuf(file, buffer.get(), _IOFBF, kFileBuffer);
        write(file);
        if (std::fflush(file) != 0 || std::ferror(file))
            throw Error(SystemReason(errno ? errno : EIO));
        // On the disk before the rename, so that a power loss leaves the old file or the new
        // one, never an empty one (EINVAL: a file system that does not sync).
        if (fsync(fileno(file)) != 0 && errno != EINVAL) throw Error(SystemReason(errno));
        const int closed = std::fclose(file);
        file = nullptr;
        if (closed != 0) throw Error(SystemReason(errno));
    } catch (...) {
        if (file) std::fclose(file);
        throw;
    }
    temp.Place(path);
    SyncFolder(path);
}

Notes WriteFile(const std::string& name, Image& image, const WriteOptions& options) {
    Format format;
    if (!FormatForName(name, format))
        throw Error("unknown picture type (use .png, .bmp, .jpg, .ppm, .tif or .webp)");
    if (image.width < 1 || image.height < 1) throw Error("there is no picture");
    Notes notes;
    WriteFileWith(name, [&](std::FILE* file) { notes = Write(file, format, image, options); });
    return notes;
}

void ReadVolumeFile(const std::string& path, Volume& volume) {
    Format format;
    if (!FormatForName(path, format) || format != Format::kTiff)
        throw Error("a volume is read from a multi-page TIFF file (.tif or .tiff)");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw Error(SystemReason(errno));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    ReadTiffVolume(file, volume);
}

void WriteVolumeFile(const std::string& path, const Volume& volume) {
    Format format;
    if (!FormatForName(path, format) || format != Format::kTiff)
        throw Error("a volume is written as a multi-page TIFF file (.tif or .tiff)");
    if (volume.width < 1 || volume.height < 1 || volume.slices < 1)
        throw Error("there is no volume");
    WriteFileWith(path, [&](std::FILE* file) { WriteTiffVolume(file, volume); });
}

Notes WriteStream(std::FILE* stream, Format format, Image& image, const WriteOptions& options) {
    // The encoders seek, and a failure half-way must leave nothing in the stream: the result is
    // made in a file in memory and copied to the stream once whole.
    const int fd = memfd_create("histeq-result", MFD_CLOEXEC);
    if (fd < 0) throw Error(SystemReason(errno));
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        close(fd);
        throw Error(SystemReason(errno));
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    const auto buffer = std::make_unique_for_overwrite<char[]>(kFileBuffer);
    const Notes notes = Write(file, format, image, options);
    std::rewind(file);
    for (std::size_t n; (n = std::fread(buffer.get(), 1, kFileBuffer, file)) > 0;)
        WriteBytes(stream, buffer.get(), n);
    if (std::ferror(file)) throw Error(SystemReason(errno ? errno : EIO));
    if (std::fflush(stream) != 0) throw Error(SystemReason(errno ? errno : EIO));
    return notes;
}

void RemoveTemporaryFiles() {
    for (Slot& s : slots) {
        int state;
        do {
            state = s.state.load();
        } while (state == kNaming || !s.state.compare_exchange_weak(state, kClosed));
        if (state == kLive) unlink(s.path);
    }
}

}  // namespace histeq::codecs
