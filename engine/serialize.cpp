// TileCounts as bytes that travel between processes and machines: a header naming the format,
// the writer's byte order, the picture and the parameters, then the entries, each checked when
// read back.
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"

namespace histeq {
namespace {

// The first eight bytes must be these. Deserialize checks them before it reads any number.
constexpr char kMagic[8] = {'h', 'i', 's', 't', 'e', 'q', 'T', 'C'};
// Written in the writer's own byte order. On a machine of the other order this reads as
// 0x04030201, which Deserialize accepts as the sign to turn every later number around. Any third
// value is refused.
constexpr std::uint32_t kByteOrderMark = 0x01020304;
// Deserialize accepts versions 1 up to this one. Fields added after version 1 are read only when
// the stored version has them.
constexpr std::uint32_t kVersion = 3;
// Only sizes the reserve in Serialize. The Put calls decide the actual bytes, so if this disagrees
// with them the cost is a reallocation, not a wrong layout.
constexpr std::size_t kHeaderBytes = 120;

// Every refusal of malformed bytes is a std::invalid_argument. A failed allocation in Serialize is
// a std::runtime_error instead.
[[noreturn]] void Refuse(const std::string& why) {
    throw std::invalid_argument("serialized counts " + why);
}

std::uint32_t Swapped(std::uint32_t v) {
    return __builtin_bswap32(v);
}
std::uint64_t Swapped(std::uint64_t v) {
    return __builtin_bswap64(v);
}

// Numbers written at increasing offsets in this machine's byte order.
class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    template <class T>
    void Put(T v) {
        // v is copied byte for byte, so the layout follows this machine's order. The mark written
        // first is what lets a reader undo it.
        const std::size_t at = out_.size();
        out_.resize(at + sizeof v);
        std::memcpy(&out_[at], &v, sizeof v);
    }

  private:
    std::vector<std::uint8_t>& out_;
};

// Numbers read from the start on, turned around when the writer's byte order was the other.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    void SetSwap(bool swap) { swap_ = swap; }
    std::uint32_t U32() { return Take<std::uint32_t>(); }
    std::uint64_t U64() { return Take<std::uint64_t>(); }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    // The bits are reinterpreted only after any swap of the whole 64-bit word, so a double keeps
    // its value across byte orders.
    double F64() { return std::bit_cast<double>(U64()); }
    // After the header this is where the entries start. Deserialize requires it to hold exactly
    // size * entry bytes.
    std::span<const std::uint8_t> Rest() const { return bytes_.subspan(at_); }

  private:
    template <class U>
    U Take() {
        // at_ never passes the span's size, so the subtraction cannot wrap. A header shorter than
        // its version's fields is refused here instead of being read past.
        if (bytes_.size() - at_ < sizeof(U)) Refuse("are cut short in their header");
        U v;
        std::memcpy(&v, &bytes_[at_], sizeof v);
        at_ += sizeof v;
        // Swapped has overloads only for 32- and 64-bit values, so Take serves only U32 and U64.
        // The signed and double readers are built on those two.
        return swap_ ? Swapped(v) : v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool swap_ = false;
};

// The n entries of `bytes` bytes each at `from`, turned around as needed, into table, each
// checked to lie in 0..samples.
template <class Entry>
void ReadEntries(std::span<const std::uint8_t> from, std::uint32_t bytes, bool swap,
                 std::int64_t samples, std::span<Entry> table) {
    // Relies on the caller having checked that from holds table.size() * bytes bytes. Nothing here
    // checks bounds.
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::int64_t v;
        if (bytes == 4) {
            std::uint32_t u;
            std::memcpy(&u, &from[i * 4], 4);
            // A 4-byte entry is read as signed, so a stored value of 2^31 or more turns negative.
            // For example, 0xFFFFFFFF becomes -1 and is refused below like any other count outside
            // 0..samples.
            v = static_cast<std::int32_t>(swap ? Swapped(u) : u);
        } else {
            std::uint64_t u;
            std::memcpy(&u, &from[i * 8], 8);
            v = static_cast<std::int64_t>(swap ? Swapped(u) : u);
        }
        if (v < 0 || v > samples)
            Refuse("hold " + std::to_string(v) + " at entry " + std::to_string(i) +
                   ", outside 0 to a tile's " + std::to_string(samples) + " samples");
        table[i] = static_cast<Entry>(v);
    }
}

}  // namespace

std::vector<std::uint8_t> TileCounts::Serialize() const {
    // Wide tables are written as 8-byte entries and the others as 4. The width goes into the
    // header so the reader knows how to take them.
    const std::uint32_t entry = Wide() ? 8 : 4;
    const std::size_t size = Wide() ? wide_.size() : counts_.size();
    std::vector<std::uint8_t> out;
    try {
        out.reserve(kHeaderBytes + size * entry);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the " + std::to_string(size) +
                                 " serialized counts");
    }
    for (const char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
    Writer w(out);
    w.Put(kByteOrderMark);
    w.Put(kVersion);
    // The order of these Puts is the format. Deserialize reads the same fields in the same order,
    // so moving or adding one needs a new kVersion and a matching branch there.
    for (std::int32_t v : {geometry_.width, geometry_.height, geometry_.channels, geometry_.depth,
                           params_.TileX, params_.TileY})
        w.Put(v);
    w.Put(params_.CutLimit);
    w.Put(static_cast<std::int32_t>(params_.Channels));
    w.Put(params_.Distri);
    w.Put(params_.Alpha);
    w.Put(static_cast<std::int32_t>(order_));
    w.Put(entry);
    w.Put(static_cast<std::uint64_t>(size));
    w.Put(static_cast<std::int32_t>(geometry_.format));
    // Deserialize refuses any value but 0 here.
    w.Put(std::uint32_t{0});
    w.Put(geometry_.range.lo);
    w.Put(geometry_.range.hi);
    for (std::int32_t v : {tiles_.x, tiles_.y, tiles_.columns, tiles_.rows}) w.Put(v);
    // The entries are copied raw in host order, like the header, so the one order mark covers them
    // too.
    const std::size_t at = out.size();
    out.resize(at + size * entry);
    if (Wide())
        std::memcpy(&out[at], wide_.data(), size * entry);
    else
        std::memcpy(&out[at], counts_.data(), size * entry);
    return out;
}

TileCounts TileCounts::Deserialize(std::span<const std::uint8_t> bytes) {
    // Checked before any Reader exists, so input too short for the magic gets this message rather
    // than "cut short".
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        Refuse("do not start with histeqTC");
    Reader r(bytes.subspan(sizeof kMagic));
    const std::uint32_t mark = r.U32();
    if (mark != kByteOrderMark && mark != Swapped(kByteOrderMark)) Refuse("name no byte order");
    // When the mark came back swapped, every later header field and each entry is turned around.
    r.SetSwap(mark != kByteOrderMark);
    const std::uint32_t version = r.U32();
    if (version < 1 || version > kVersion)
        Refuse("are of format version " + std::to_string(version) + ", not 1 to " +
               std::to_string(kVersion));
    const std::int32_t width = r.I32(), height = r.I32(), channels = r.I32(), depth = r.I32();
    Params p;
    p.TileX = r.I32();
    p.TileY = r.I32();
    p.CutLimit = r.F64();
    p.Channels = static_cast<ChannelMode>(r.I32());
    p.Distri = r.I32();
    p.Alpha = r.F64();
    const auto order = static_cast<ChannelOrder>(r.I32());
    const std::uint32_t entry = r.U32();
    const std::uint64_t size = r.U64();
    // version 1 knew unsigned samples in their type's range only
    auto format = SampleFormat::kUnsigned;
    SampleRange range;
    if (version >= 2) {
        format = static_cast<SampleFormat>(r.I32());
        if (const std::uint32_t zero = r.U32(); zero != 0)
            Refuse("hold " + std::to_string(zero) + " where 0 belongs after the sample format");
        range.lo = r.F64();
        range.hi = r.F64();
    } else {
        // Version 1 bytes carry no range, so it is derived from depth and the unsigned format.
        range = TypeRange(depth, format);
    }
    // versions before 3 held the whole grid
    TileRect tiles;
    if (version >= 3) {
        tiles.x = r.I32();
        tiles.y = r.I32();
        tiles.columns = r.I32();
        tiles.rows = r.I32();
    }
    // Checked first, so size * entry below only ever multiplies by 4 or 8.
    if (entry != 4 && entry != 8) Refuse("have entries of " + std::to_string(entry) + " bytes");
    // the table's size and the bytes that hold it are checked before the table is made
    const Geometry g = ComputeGeometry(width, height, channels, p, depth, format, range);
    // Before version 3 no rectangle was stored, so the whole grid of the computed geometry is
    // taken.
    if (version < 3) tiles = g.Grid();
    if (tiles.columns < 1 || tiles.rows < 1 || !g.Grid().Contains(tiles))
        Refuse("hold tile columns " + std::to_string(tiles.x) + " + " +
               std::to_string(tiles.columns) + ", rows " + std::to_string(tiles.y) + " + " +
               std::to_string(tiles.rows) + " of a grid of " + std::to_string(g.tilesX) + " x " +
               std::to_string(g.tilesY));
    // For example, 2 x 3 tiles with histogramsPerTile 3 give 6 * 256 * 3 = 4608 entries.
    const auto held = static_cast<std::uint64_t>(tiles.Tiles()) * 256 *
                      static_cast<std::uint64_t>(g.histogramsPerTile);
    if (size != held)
        Refuse("hold " + std::to_string(size) + " entries where their tiles have " +
               std::to_string(held));
    // The count must match exactly, so trailing bytes are refused as well as missing ones. Because
    // size already equals held, the product stays bounded by the tiles.
    if (r.Rest().size() != size * entry)
        Refuse("hold " + std::to_string(r.Rest().size()) + " bytes of entries, not " +
               std::to_string(size * entry));
    // The table is allocated only after every header check has passed. Its Wide choice comes from
    // the constructor, so ReadEntries converts whichever entry width was stored.
    TileCounts counts(width, height, channels, p, depth, order, format, range, tiles);
    if (counts.Wide())
        ReadEntries(r.Rest(), entry, mark != kByteOrderMark, g.samples, counts.wideData());
    else
        ReadEntries(r.Rest(), entry, mark != kByteOrderMark, g.samples, counts.data());
    return counts;
}

}  // namespace histeq
