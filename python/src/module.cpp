// histeq._core: the engine for Python. Arrays arrive as (height, width, channels) with
// interleaved samples; the pure-Python package validates the options and names the argument at
// fault, this layer checks the arrays again so a direct call cannot crash either. The GIL is
// released while the engine runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codecs/codecs.h"
#include "engine/histeq.h"

namespace py = pybind11;

namespace {

// tile_x, tile_y, limit, channel mode, distribution, alpha: the engine's Params as Python passes
// them (the mode and distribution as indices into their name tables).
// The parameters and, last, the order of the colour samples (0 RGB, 1 BGR), which only the
// lightness mode reads.
using ParamTuple = std::tuple<std::int32_t, std::int32_t, double, std::int32_t, std::int32_t,
                              double, std::int32_t>;

// Copies the tuple's first six items into the engine's Params; the mode index is cast straight to
// ChannelMode. The seventh item, the colour order, has no place in Params and is read by OrderOf
// instead.
histeq::Params ToParams(const ParamTuple& t) {
    histeq::Params p;
    p.TileX = std::get<0>(t);
    p.TileY = std::get<1>(t);
    p.CutLimit = std::get<2>(t);
    p.Channels = static_cast<histeq::ChannelMode>(std::get<3>(t));
    p.Distri = std::get<4>(t);
    p.Alpha = std::get<5>(t);
    return p;
}

// Packs Params and an order back into the seven-item tuple, so a tuple passed through ToParams and
// OrderOf comes back unchanged. with_method and TablesState both hand parameters back to Python
// this way.
ParamTuple FromParams(const histeq::Params& p, histeq::ChannelOrder order) {
    return {p.TileX,
            p.TileY,
            p.CutLimit,
            static_cast<std::int32_t>(p.Channels),
            p.Distri,
            p.Alpha,
            static_cast<std::int32_t>(order)};
}

// Only 0 and 1 are accepted. Any other value raises ValueError before the cast, so an order built
// here always names a real ChannelOrder.
histeq::ChannelOrder OrderOf(const ParamTuple& t) {
    const std::int32_t order = std::get<6>(t);
    if (order != 0 && order != 1) throw py::value_error("order: expected 0 (rgb) or 1 (bgr)");
    return static_cast<histeq::ChannelOrder>(order);
}

// Array extents are py::ssize_t while the engine takes int32. A width of 3000000000, for example,
// raises "width beyond 2147483647" instead of wrapping. Shapes are never negative, so only the
// upper bound is tested.
std::int32_t Int32(py::ssize_t n, const char* what) {
    if (n > std::numeric_limits<std::int32_t>::max())
        throw py::value_error(std::string(what) + " beyond 2147483647");
    return static_cast<std::int32_t>(n);
}

// The engine's view of a (height, width, channels) array of native uint8, uint16, int16, float32
// or float64 samples whose pixels are interleaved (rows may lie apart). Anything else is refused,
// never reinterpreted.
// The engine's sample type of an array's native uint8, uint16, int16, float32 or float64 samples;
// TypeError naming the argument for any other.
std::pair<std::int32_t, histeq::SampleFormat> SampleTypeOf(const py::array& a, const char* name) {
    // Each test matches the array's dtype against one C++ type, and the first match gives the bit
    // depth and format. A float32 array, for example, gives {32, kFloat}, and an int8 array falls
    // through to the TypeError.
    if (py::isinstance<py::array_t<std::uint8_t>>(a)) return {8, histeq::SampleFormat::kUnsigned};
    if (py::isinstance<py::array_t<std::uint16_t>>(a)) return {16, histeq::SampleFormat::kUnsigned};
    if (py::isinstance<py::array_t<std::int16_t>>(a)) return {16, histeq::SampleFormat::kSigned};
    if (py::isinstance<py::array_t<float>>(a)) return {32, histeq::SampleFormat::kFloat};
    if (py::isinstance<py::array_t<double>>(a)) return {64, histeq::SampleFormat::kFloat};
    throw py::type_error(std::string(name) +
                         ": expected native uint8, uint16, int16, float32 or float64 samples");
}

// Builds a view onto the array's own memory without copying. ndim, dtype, layout, writability and
// alignment are all checked before any field is set, so an array that fails leaves nothing half
// built.
histeq::ImageView ViewOf(const py::array& a, bool writable,
                         histeq::ChannelOrder order = histeq::ChannelOrder::kRgb) {
    // This runs first because shape(2) and strides(2) below are only valid on a three-dimensional
    // array.
    if (a.ndim() != 3) throw py::value_error("image: expected (height, width, channels)");
    const auto [depth, format] = SampleTypeOf(a, "image");
    // For a uint16 array shaped (480, 640, 3), item is 2 and row is 640 * 3 * 2 = 3840 bytes.
    const py::ssize_t item = a.itemsize(), h = a.shape(0), w = a.shape(1), c = a.shape(2);
    const py::ssize_t row = w * c * item;
    // Extents of 1 may carry any stride (NumPy ignores them), so only the others are checked.
    if ((c > 1 && a.strides(2) != item) || (w > 1 && a.strides(1) != c * item) ||
        (h > 1 && a.strides(0) < row))
        throw py::value_error("image: pixels are not interleaved rows");
    // equalize and interpolate pass writable as true because they rewrite samples through the
    // view. measure, tables and count pass false.
    if (writable && !a.writeable()) throw py::value_error("image: read-only array");
    // 16-bit samples are read as such, so they must lie on even addresses
    if (item > 1 &&
        (reinterpret_cast<std::uintptr_t>(a.data()) % item || (h > 1 && a.strides(0) % item)))
        throw py::value_error("image: samples not aligned");
    histeq::ImageView v;
    // The const is cast away for read-only arrays too; whether anything is written is decided by
    // the writable check above and by the caller.
    v.data = static_cast<std::uint8_t*>(const_cast<void*>(a.data()));
    // With a single row, NumPy may report any stride for that axis, so the packed row length is
    // used in its place.
    v.stride = h > 1 ? a.strides(0) : row;
    // The conversions come last, after the layout checks have already passed.
    v.width = Int32(w, "width");
    v.height = Int32(h, "height");
    v.channels = Int32(c, "channels");
    v.depth = depth;
    v.order = order;
    v.format = format;
    return v;
}

// An input range as Python passes it: None for the type's own, else (lo, hi).
using RangeArg = std::optional<std::pair<double, double>>;

// None means the sample type's own range, as TypeRange gives it. A given pair is passed on as (lo,
// hi) unchanged.
histeq::SampleRange RangeOf(const RangeArg& r, std::int32_t depth, histeq::SampleFormat format) {
    if (!r) return histeq::TypeRange(depth, format);
    return {r->first, r->second};
}

// The numbers 1 to 3 map onto SampleFormat values, matching the message below; 0, 4 or a negative
// number raise ValueError.
histeq::SampleFormat FormatArg(std::int32_t format) {
    if (format < 1 || format > 3)
        throw py::value_error("format: expected 1 (unsigned), 2 (signed) or 3 (floating point)");
    return static_cast<histeq::SampleFormat>(format);
}

// Histograms of the tables: (tiles_y, tiles_x, histograms per tile, levels).
template <class Entry>
py::array_t<Entry> Shaped(const histeq::Geometry& g, std::vector<Entry> table) {
    // With 8 x 8 tiles, 3 histograms per tile and a 49152-entry table, there are 192 histograms of
    // 49152 / 192 = 256 levels each. A grid of zero histograms gives zero levels instead of
    // dividing by zero.
    const py::ssize_t histograms = static_cast<py::ssize_t>(g.Tiles()) * g.histogramsPerTile;
    const py::ssize_t levels = histograms ? static_cast<py::ssize_t>(table.size()) / histograms : 0;
    // The vector moves to the heap and the capsule owns it. The NumPy array then uses its buffer
    // without a copy, and the capsule's deleter frees it when the array's last reference goes.
    auto* owner = new std::vector<Entry>(std::move(table));
    py::capsule free(owner, [](void* p) { delete static_cast<std::vector<Entry>*>(p); });
    return py::array_t<Entry>(
        {static_cast<py::ssize_t>(g.tilesY), static_cast<py::ssize_t>(g.tilesX),
         static_cast<py::ssize_t>(g.histogramsPerTile), levels},
        owner->data(), free);
}

// Counts as the bytes that travel between Dask's workers, and back.
py::bytes Serialized(const histeq::TileCounts& counts) {
    // The serialized counts are copied into a new Python bytes object; the local vector is freed
    // on return.
    const std::vector<std::uint8_t> bytes = counts.Serialize();
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The span points into the bytes object's own buffer and stays valid only while that object lives.
// If the object is not bytes, the C API sets a Python error, which is raised here.
std::span<const std::uint8_t> BytesOf(const py::bytes& b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// Allocates a one-dimensional int32 array of the span's length and copies the span in.
py::array_t<std::int32_t> Flat(std::span<const std::int32_t> data) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(data.size()));
    std::memcpy(out.mutable_data(), data.data(), data.size_bytes());
    return out;
}

// Each histogram's lowest and highest level, one after the other.
py::array_t<std::int32_t> FlatLevels(const std::vector<histeq::Levels>& levels) {
    // Levels {(3, 250), (0, 255)} flatten to [3, 250, 0, 255], the layout RestoreMappings reads
    // back as pairs.
    std::vector<std::int32_t> flat;
    flat.reserve(levels.size() * 2);
    for (const histeq::Levels& l : levels) {
        flat.push_back(l.lo);
        flat.push_back(l.hi);
    }
    return Flat(flat);
}

// The mappings and levels of a pickled state (its items 5 and 6) for `histograms` histograms of 256
// levels, checked as the interpolation reads them: outputs in 0 to `top` and levels within 0 to
// 255; `whole` names what the state is of, `part` one histogram.
void RestoreMappings(const py::tuple& s, py::ssize_t histograms, std::int32_t top,
                     const std::string& whole, const std::string& part,
                     std::vector<std::int32_t>& mappings, std::vector<histeq::Levels>& levels) {
    // Items 5 and 6 are cast to C-ordered int32 arrays, so data() below can be read as one flat
    // run.
    const auto m = s[5].cast<py::array_t<std::int32_t, py::array::c_style>>();
    const auto l = s[6].cast<py::array_t<std::int32_t, py::array::c_style>>();
    // Each histogram has 256 mapping entries and a (lo, hi) pair. So 192 histograms need exactly
    // 49152 mappings and 384 levels; any other size raises ValueError.
    if (m.size() != 256 * histograms || l.size() != 2 * histograms)
        throw py::value_error("tables: the state does not fit the " + whole);
    // Every mapping is checked before any is copied, so a bad state leaves the output vectors
    // untouched.
    if (std::any_of(m.data(), m.data() + m.size(),
                    [&](std::int32_t v) { return v < 0 || v > top; }))
        throw py::value_error("tables: a mapping outside 0 to " + std::to_string(top));
    mappings.assign(m.data(), m.data() + m.size());
    using Level = decltype(histeq::Levels::lo);
    // A pair with lo above hi, such as (10, 5), or with a bound outside 0 to 255, raises
    // ValueError naming the histogram's index. Because that check comes first, the casts to Level
    // only ever see values from 0 to 255.
    for (py::ssize_t i = 0; i < histograms; ++i) {
        const std::int32_t lo = l.data()[2 * i], hi = l.data()[2 * i + 1];
        if (lo < 0 || lo > hi || hi > 255)
            throw py::value_error("tables: levels " + std::to_string(lo) + " to " +
                                  std::to_string(hi) + " of " + part + " " + std::to_string(i));
        levels.push_back({static_cast<Level>(lo), static_cast<Level>(hi)});
    }
}

// The tables of one picture, made once and handed to every region's interpolation; pickled as
// the picture's size, the parameters and order, the mappings and the levels, so Dask can ship
// them.
py::tuple TablesState(const histeq::Tables& t) {
    // The ten items, in order: width, height, channels, depth, the parameter tuple with the order,
    // mappings, levels, format, and the range's lo and hi. TablesFromState reads these same
    // indices.
    const histeq::Geometry& g = t.geometry;
    return py::make_tuple(g.width, g.height, g.channels, g.depth, FromParams(t.params, t.order),
                          Flat(t.mappings), FlatLevels(t.levels),
                          static_cast<std::int32_t>(g.format), g.range.lo, g.range.hi);
}

histeq::Tables TablesFromState(const py::tuple& s) {
    // Any tuple not of exactly ten items is refused before an item is read.
    if (s.size() != 10) throw py::value_error("tables: not a pickled state");
    histeq::Tables tables;
    // Item 4 carries both the Params and the colour order, which are split apart here.
    const ParamTuple tuple = s[4].cast<ParamTuple>();
    const auto params = ToParams(tuple);
    tables.order = OrderOf(tuple);
    // The geometry is recomputed from the stored size, parameters, depth, format and range, not
    // unpickled. Bad values therefore raise through ComputeGeometry just as they do in table_size.
    tables.geometry = histeq::ComputeGeometry(
        s[0].cast<std::int32_t>(), s[1].cast<std::int32_t>(), s[2].cast<std::int32_t>(), params,
        s[3].cast<std::int32_t>(), FormatArg(s[7].cast<std::int32_t>()),
        {s[8].cast<double>(), s[9].cast<double>()});
    tables.params = params;
    // The histogram count is the geometry's table size over 256 levels. Only mappings and levels
    // are restored, since the pickled state carries no counts or clipped counts.
    RestoreMappings(s, tables.geometry.TableSize() / 256, tables.geometry.MappingTop(), "picture",
                    "histogram", tables.mappings, tables.levels);
    return tables;
}

// tile_x, tile_y, tile_z, limit, distribution, alpha: the engine's VolumeParams as Python passes
// them.
using VolumeParamTuple =
    std::tuple<std::int32_t, std::int32_t, std::int32_t, double, std::int32_t, double>;

// The six items fill VolumeParams in declaration order: TileX, TileY, TileZ, CutLimit, Distri,
// Alpha.
histeq::VolumeParams ToVolumeParams(const VolumeParamTuple& t) {
    return {std::get<0>(t), std::get<1>(t), std::get<2>(t),
            std::get<3>(t), std::get<4>(t), std::get<5>(t)};
}

// The engine's view of a (slices, height, width) array of samples of a type ViewOf takes whose
// rows are contiguous (rows and slices may lie apart). Anything else is refused.
histeq::VolumeView VolumeViewOf(const py::array& a, bool writable) {
    // A volume has one sample per voxel, so the last axis is the width rather than a channel axis.
    if (a.ndim() != 3) throw py::value_error("volume: expected (slices, height, width)");
    const auto [depth, format] = SampleTypeOf(a, "volume");
    const py::ssize_t item = a.itemsize(), s = a.shape(0), h = a.shape(1), w = a.shape(2);
    // For uint16 with h 100, w 200 and a row stride of 512, row is 400 bytes. slice is then 99 *
    // 512 + 400 = 51088 bytes, from the first row's start to the last row's end.
    const py::ssize_t row = w * item;
    const py::ssize_t stride = h > 1 ? a.strides(1) : row;
    const py::ssize_t slice = (h - 1) * stride + row;
    // Rows must hold their voxels back to back. Neither rows nor slices may start closer together
    // than the extent of the one before, so no two voxels share bytes.
    if ((w > 1 && a.strides(2) != item) || stride < row || (s > 1 && a.strides(0) < slice))
        throw py::value_error("volume: voxels are not contiguous rows");
    if (writable && !a.writeable()) throw py::value_error("volume: read-only array");
    // Unlike ViewOf, the row stride itself is tested here, since rows of a volume may lie at any
    // distance apart.
    if (item > 1 && (reinterpret_cast<std::uintptr_t>(a.data()) % item || stride % item ||
                     (s > 1 && a.strides(0) % item)))
        throw py::value_error("volume: samples not aligned");
    histeq::VolumeView v;
    v.data = static_cast<std::uint8_t*>(const_cast<void*>(a.data()));
    v.stride = stride;
    // A single slice reports an arbitrary outer stride, so the computed slice extent stands in for
    // it.
    v.sliceStride = s > 1 ? a.strides(0) : slice;
    v.width = Int32(w, "width");
    v.height = Int32(h, "height");
    v.slices = Int32(s, "slices");
    v.depth = depth;
    v.format = format;
    return v;
}

// Tables of a volume: (tiles_z, tiles_y, tiles_x, levels).
template <class Entry>
py::array_t<Entry> ShapedVolume(const histeq::VolumeGeometry& g, std::vector<Entry> table) {
    // A volume has one histogram per tile, so the last axis is always 256 levels. As in Shaped,
    // the capsule owns the moved vector and the array shares its buffer.
    auto* owner = new std::vector<Entry>(std::move(table));
    py::capsule free(owner, [](void* p) { delete static_cast<std::vector<Entry>*>(p); });
    return py::array_t<Entry>(
        {static_cast<py::ssize_t>(g.tilesZ), static_cast<py::ssize_t>(g.tilesY),
         static_cast<py::ssize_t>(g.tilesX), py::ssize_t{256}},
        owner->data(), free);
}

// The tables of one volume, pickled as its size and depth, the parameters, the mappings, the
// levels, and its format and input range, so that Dask can ship them.
py::tuple VolumeTablesState(const histeq::VolumeTables& t) {
    // Mirrors TablesState but has no colour order; VolumeTablesFromState reads the same ten
    // indices.
    const histeq::VolumeGeometry& g = t.geometry;
    const histeq::VolumeParams& p = t.params;
    return py::make_tuple(
        g.width, g.height, g.slices, g.depth,
        VolumeParamTuple{p.TileX, p.TileY, p.TileZ, p.CutLimit, p.Distri, p.Alpha},
        Flat(t.mappings), FlatLevels(t.levels), static_cast<std::int32_t>(g.format), g.range.lo,
        g.range.hi);
}

histeq::VolumeTables VolumeTablesFromState(const py::tuple& s) {
    // As with pictures, the geometry is rebuilt from the stored size and parameters, and only
    // mappings and levels come from the state.
    if (s.size() != 10) throw py::value_error("tables: not a pickled state");
    histeq::VolumeTables tables;
    tables.params = ToVolumeParams(s[4].cast<VolumeParamTuple>());
    tables.geometry = histeq::ComputeVolumeGeometry(
        s[0].cast<std::int32_t>(), s[1].cast<std::int32_t>(), s[2].cast<std::int32_t>(),
        tables.params, s[3].cast<std::int32_t>(), FormatArg(s[7].cast<std::int32_t>()),
        {s[8].cast<double>(), s[9].cast<double>()});
    // One histogram per tile, so the tile count is the number of mappings of 256 entries that the
    // state must carry.
    RestoreMappings(s, tables.geometry.Tiles(), tables.geometry.MappingTop(), "volume", "tile",
                    tables.mappings, tables.levels);
    return tables;
}

// Counts of a volume as a flat int64 array, which NumPy adds and pickles.
py::array_t<std::int64_t> CountsArray(const histeq::VolumeCounts& counts) {
    // Copies every counter into a new int64 array. Python can then sum the boxes' arrays with
    // NumPy and hand the total to make_volume_tables.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(counts.data().size()));
    std::memcpy(out.mutable_data(), counts.data().data(), counts.data().size_bytes());
    return out;
}

// Copies the vector's bytes into a Python bytes object; an empty vector gives b"".
py::bytes Bytes(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A decoded picture as an array that owns it, (H, W) for grey, else (H, W, channels), with its
// ICC profile and EXIF data (empty when the file has none) and the significant bits of its
// samples (0 when they fill their type). Paths are bytes or str.
py::tuple Read(const std::string& path) {
    // The Image sits on the heap so that its pixel buffer can become the returned array's memory.
    // Decoding runs with the GIL released.
    auto image = std::make_unique<histeq::codecs::Image>();
    {
        py::gil_scoped_release unlocked;
        histeq::codecs::ReadFile(path, *image);
        image->spare = histeq::codecs::Buffer();  // only the pixels live on
    }
    // the metadata goes to Python as bytes
    const py::bytes icc = Bytes(std::exchange(image->icc, {}));
    // std::exchange leaves the Image's icc and exif fields empty, so once it passes to the capsule
    // it holds only the pixels.
    const py::bytes exif = Bytes(std::exchange(image->exif, {}));
    const histeq::codecs::Image& img = *image;
    // 8-bit samples give 1 byte per sample, 16-bit give 2, 32-bit float gives 4.
    const py::ssize_t item = img.depth / 8;
    // Grey pictures keep two axes. An 8-bit RGB picture 640 wide gets strides {Stride(), 3, 1}
    // once the channel axis is added.
    std::vector<py::ssize_t> shape{img.height, img.width},
        strides{img.Stride(), img.channels * item};
    if (img.channels > 1) {
        shape.push_back(img.channels);
        strides.push_back(item);
    }
    // Float picks float32 or float64 by depth; signed is always int16; otherwise 16-bit is uint16
    // and anything else is uint8.
    const py::dtype dtype =
        img.sampleFormat == histeq::SampleFormat::kFloat
            ? (img.depth == 32 ? py::dtype::of<float>() : py::dtype::of<double>())
        : img.sampleFormat == histeq::SampleFormat::kSigned ? py::dtype::of<std::int16_t>()
        : img.depth == 16                                   ? py::dtype::of<std::uint16_t>()
                                                            : py::dtype::of<std::uint8_t>();
    // The pointer and bits are read while image still holds the Image; release() below leaves
    // image null.
    void* data = img.pixels.data();
    const std::int32_t bits = img.bits;
    // From here the capsule alone owns the Image and deletes it when the array's last reference
    // goes.
    py::capsule owner(image.release(),
                      [](void* p) { delete static_cast<histeq::codecs::Image*>(p); });
    return py::make_tuple(py::array(dtype, shape, strides, data, owner), icc, exif, bits);
}

// Writes a (H, W, channels) array through the codecs, atomically, with an ICC profile and EXIF
// data (the TIFF structure) where the format holds them and the significant bits of its samples
// (0 for their whole type, checked by the caller); returns what the format could not hold and
// the codecs' notes ("" when nothing was lost).
std::string Write(const std::string& path, const py::array& array, const std::string& icc,
                  const std::string& exif, std::int32_t bits) {
    // The view checks the array's layout and sample type; the default RGB order applies, since
    // writing copies samples as they stand.
    const histeq::ImageView view = ViewOf(array, false);
    histeq::codecs::Format format;
    // The format is chosen from the file name's extension, and nothing is written when no format
    // matches.
    if (!histeq::codecs::FormatForName(path, format)) {
        // the name as Python shows it: a message must be UTF-8, a file name need not be
        const auto name = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<py::ssize_t>(path.size())));
        // A name that cannot be decoded leaves a pending Python error, which is raised as is.
        if (!name) throw py::error_already_set();
        throw py::value_error("path: unknown picture type of " +
                              py::repr(name).cast<std::string>() +
                              ": use .png, .bmp, .jpg, .jpeg, .ppm, .pnm, .tif, .tiff or .webp");
    }
    // From here on only C++ data is used: the icc and exif strings and the view's pointer into the
    // caller's array.
    py::gil_scoped_release unlocked;
    histeq::codecs::Image image;
    image.width = view.width;
    image.height = view.height;
    image.channels = view.channels;
    image.depth = view.depth;
    image.sampleFormat = view.format;
    // Bits below the depth are kept, while a full or larger count is stored as 0. So 12 of 16
    // stays 12, and 16 of 16 becomes 0.
    image.bits = bits < view.depth ? bits : 0;
    image.icc.assign(icc.begin(), icc.end());
    image.exif.assign(exif.begin(), exif.end());
    // Each row copies Stride() bytes from the view's row y, taking the view's own stride into
    // account, so rows spaced apart in the array arrive packed.
    const auto row = static_cast<std::size_t>(image.Stride());
    image.pixels.Reserve(row * static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y)
        std::memcpy(image.Row(y), view.data + y * view.stride, row);
    // The format's own loss note comes first, followed by each of WriteFile's notes, joined by ";
    // ". The result is "" only when both are empty.
    std::string lost = histeq::codecs::LossNote(format, image);
    for (const std::string& note : histeq::codecs::WriteFile(path, image))
        lost += (lost.empty() ? "" : "; ") + note;
    return lost;
}

}  // namespace

// Module set-up: the exception mapping, constants, name tables and bindings. Every binding that
// runs the engine releases the GIL only after its Python arguments have been read.
PYBIND11_MODULE(_core, m) {
    m.doc() = "The histeq engine; use the functions of the histeq package.";
    // A tile grid that cannot cover a picture: the package names the argument that chose it,
    // tiles or method. The type lives as long as the interpreter.
    static PyObject* const gridError =
        PyErr_NewException("histeq._core.GridError", PyExc_ValueError, nullptr);
    // add_object gets its own counted reference, while the static keeps the one that
    // PyErr_NewException returned.
    m.add_object("GridError", py::handle(gridError).inc_ref());
    // The catches run in order, so each earlier type takes precedence. pybind11's own exceptions
    // pass through unchanged, and a codecs error is never reported as MemoryError. Any other
    // exception leaves this translator for pybind11's own.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::builtin_exception&) {
            throw;  // already a Python exception (pybind11's own derive from runtime_error)
        } catch (const histeq::SettingError& e) {  // the rule, as what() names a C++ field
            // kNames is indexed by the Setting's value, so its order must follow that enum's. A
            // limit rule, for instance, reaches Python as "limit: " followed by the rule.
            static constexpr const char* kNames[] = {"tiles",        "limit", "channels",
                                                     "distribution", "alpha", "in_range"};
            if (e.setting() == histeq::Setting::kTiles)
                PyErr_SetString(gridError, e.rule().c_str());
            else
                PyErr_SetString(
                    PyExc_ValueError,
                    (std::string(kNames[static_cast<int>(e.setting())]) + ": " + e.rule()).c_str());
        } catch (const histeq::codecs::Error& e) {  // the reason alone; Python adds the file
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const std::runtime_error& e) {  // the engine's "memory runs short"
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });

    m.attr("__version__") = HISTEQ_VERSION_STRING;
    // Each engine range becomes a (min, max, initial) tuple that the package can read.
    auto range = [](auto r) { return py::make_tuple(r.min, r.max, r.initial); };
    m.attr("TILE_RANGE") = range(histeq::kTileRange);
    m.attr("LIMIT_RANGE") = range(histeq::kCutLimitRange);
    m.attr("ALPHA_RANGE") = range(histeq::kAlphaRange);
    // The mode and distribution fields of a parameter tuple are indices into CHANNEL_MODES and
    // DISTRIBUTIONS, so those tuples keep the engine's order.
    py::list modes, distributions, methods;
    for (std::string_view n : histeq::kChannelModeNames) modes.append(std::string(n));
    for (std::string_view n : histeq::kDistributionNames) distributions.append(std::string(n));
    for (const histeq::Method& method : histeq::kMethods) methods.append(std::string(method.name));
    m.attr("CHANNEL_MODES") = py::tuple(modes);
    m.attr("DISTRIBUTIONS") = py::tuple(distributions);
    m.attr("METHODS") = py::tuple(methods);
    // Lists only the methods whose oneTile flag is set, by name.
    py::list oneTile;
    for (const histeq::Method& method : histeq::kMethods)
        if (method.oneTile) oneTile.append(std::string(method.name));
    m.attr("ONE_TILE_METHODS") = py::tuple(oneTile);

    // An unknown method name raises ValueError. The method rewrites only Params, so the tuple's
    // colour order is carried over unchanged.
    m.def("with_method", [](const std::string& name, const ParamTuple& params) {
        const histeq::Method* method = histeq::FindMethod(name);
        if (!method) throw py::value_error("method: no method " + name);
        return FromParams(histeq::WithMethod(ToParams(params), *method), OrderOf(params));
    });

    py::list libraries;
    for (std::string_view n : histeq::kLibraryNames) libraries.append(std::string(n));
    m.attr("LIBRARIES") = py::tuple(libraries);
    // Converts another library's clip limit into this engine's limit for a width x height picture
    // with these parameters.
    m.def(
        "limit_from",
        [](const std::string& library, double limit, std::int32_t width, std::int32_t height,
           std::int32_t channels, const ParamTuple& params) {
            try {
                return histeq::CutLimitFrom(histeq::FindLibrary(library), limit, width, height,
                                            channels, ToParams(params));
            } catch (const histeq::SettingError& e) {
                // what() names the library's own argument, as its users know it
                if (e.setting() != histeq::Setting::kCutLimit) throw;
                throw py::value_error(e.what());
            }
        },
        "The limit giving another library's clip limit on a width x height picture's tiles.");
    m.def("tiles_for_size", &histeq::TilesForSize, py::arg("size"), py::arg("tile_size"),
          "Tiles along a side of size pixels whose tiles come nearest to tile_size pixels.");

    // Builds the geometry only to size the counts; invalid parameters raise through the
    // translator.
    m.def(
        "table_size",
        [](std::int32_t width, std::int32_t height, std::int32_t channels, std::int32_t depth,
           const ParamTuple& params, std::int32_t format, const RangeArg& range) {
            const histeq::SampleFormat f = FormatArg(format);
            return histeq::ComputeGeometry(width, height, channels, ToParams(params), depth, f,
                                           RangeOf(range, depth, f))
                .TableSize();
        },
        py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("depth"),
        py::arg("params"), py::arg("format") = 1, py::arg("in_range") = py::none(),
        "Entries of the counts of a width x height picture; raises ValueError for bad parameters.");

    m.def(
        "type_range",
        [](std::int32_t depth, std::int32_t format) {
            const histeq::SampleRange r = histeq::TypeRange(depth, FormatArg(format));
            return std::make_pair(r.lo, r.hi);
        },
        py::arg("depth"), py::arg("format"), "The input range a sample type takes by default.");

    m.def(
        "check_range",
        [](double lo, double hi, std::int32_t depth, std::int32_t format) {
            // Any error CheckRange raises reaches Python through the translator above.
            histeq::CheckRange({lo, hi}, depth, FormatArg(format));
        },
        py::arg("lo"), py::arg("hi"), py::arg("depth"), py::arg("format"),
        "Raises ValueError naming in_range unless [lo, hi] suits the sample type.");

    m.def(
        "measure",
        [](const py::array& region, int threads) -> std::optional<std::pair<double, double>> {
            // Measuring reads samples only, so the view takes the default order and no writability
            // is required.
            const histeq::ImageView view = ViewOf(region, false);
            histeq::SampleExtent e;
            {
                py::gil_scoped_release unlocked;
                e = histeq::MeasureRegion(view, threads);
            }
            // An empty extent becomes None, so callers can tell an empty region apart from any
            // measured pair.
            if (e.Empty()) return std::nullopt;
            return std::make_pair(e.lo, e.hi);
        },
        py::arg("region"), py::arg("threads") = 0,
        "The finite minimum and maximum of a region's colour samples, or None.");

    m.def(
        "extent_range",
        [](const std::vector<std::optional<std::pair<double, double>>>& extents, std::int32_t depth,
           std::int32_t format) {
            // None entries are skipped. If every region gave None, the extent stays empty when it
            // reaches ExtentRange.
            histeq::SampleExtent all;
            for (const auto& e : extents)
                if (e) all.Merge({e->first, e->second});
            const histeq::SampleRange r = histeq::ExtentRange(all, depth, FormatArg(format));
            return std::make_pair(r.lo, r.hi);
        },
        py::arg("extents"), py::arg("depth"), py::arg("format"),
        "The input range of a picture whose regions measured these extremes.");

    m.def(
        "equalize",
        [](const py::array& image, const ParamTuple& params, int threads, const RangeArg& range) {
            // The order, params and range are read while the GIL is held, so their Python errors
            // are raised before the engine starts.
            const histeq::ImageView view = ViewOf(image, true, OrderOf(params));
            const histeq::Params p = ToParams(params);
            const histeq::SampleRange r = RangeOf(range, view.depth, view.format);
            py::gil_scoped_release unlocked;
            histeq::Equalize(view, p, r, threads);
        },
        py::arg("image"), py::arg("params"), py::arg("threads") = 0,
        py::arg("in_range") = py::none(),
        "Equalizes image in place, in the input range given or the type's own.");

    m.def(
        "tables",
        [](const py::array& image, const ParamTuple& params, int threads, const RangeArg& range) {
            const histeq::ImageView view = ViewOf(image, false, OrderOf(params));
            const histeq::Params p = ToParams(params);
            const histeq::SampleRange r = RangeOf(range, view.depth, view.format);
            histeq::Tables t;
            {
                py::gil_scoped_release unlocked;
                histeq::TileCounts counts(view.width, view.height, view.channels, p, view.depth,
                                          view.order, view.format, r);
                // The whole image is counted as one region standing at (0, 0).
                histeq::CountRegion(counts, view, 0, 0, threads);
                // MakeTables is passed true here, and the counts and clipped counts it leaves in t
                // are returned alongside the mappings.
                t = histeq::MakeTables(std::move(counts), true, threads);
            }
            // A copy of the geometry shapes all three arrays while t's vectors are moved out.
            const histeq::Geometry g = t.geometry;
            return py::make_tuple(Shaped(g, std::move(t.counts)), Shaped(g, std::move(t.clipped)),
                                  Shaped(g, std::move(t.mappings)));
        },
        py::arg("image"), py::arg("params"), py::arg("threads") = 0,
        py::arg("in_range") = py::none(),
        "Counts, clipped counts and mappings, each (tiles_y, tiles_x, histograms, levels).");

    m.def(
        "count",
        [](const py::array& region, std::int32_t x, std::int32_t y, std::int32_t width,
           std::int32_t height, const ParamTuple& params, int threads, const RangeArg& range) {
            const histeq::ImageView view = ViewOf(region, false, OrderOf(params));
            const histeq::Params p = ToParams(params);
            // only the tiles the region reaches travel
            const histeq::SampleRange r = RangeOf(range, view.depth, view.format);
            // The geometry is that of the whole width x height picture, not of the region, so tile
            // indices agree across all regions.
            const histeq::Geometry g = histeq::ComputeGeometry(width, height, view.channels, p,
                                                               view.depth, view.format, r);
            histeq::TileCounts counts(width, height, view.channels, p, view.depth, view.order,
                                      view.format, r,
                                      histeq::RegionTiles(g, x, y, view.width, view.height));
            {
                py::gil_scoped_release unlocked;
                histeq::CountRegion(counts, view, x, y, threads);
            }
            return Serialized(counts);
        },
        py::arg("region"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
        py::arg("params"), py::arg("threads") = 0, py::arg("in_range") = py::none(),
        "The counts of the tiles a region standing at (x, y) of a width x height picture "
        "reaches, serialized.");

    // Sums the serialized counts of a picture's regions into one serialized set of counts.
    m.def(
        "add_counts",
        [](const std::vector<py::bytes>& parts) {
            if (parts.empty()) throw py::value_error("counts: nothing to add");
            std::vector<std::span<const std::uint8_t>> bytes;
            // Spans are taken with the GIL held because BytesOf calls the Python C API; the engine
            // then reads them without it.
            for (const py::bytes& part : parts) bytes.push_back(BytesOf(part));
            std::optional<histeq::TileCounts> sum;
            {
                // the bytes objects are immutable and held by parts
                py::gil_scoped_release unlocked;
                std::vector<histeq::TileCounts> counts;
                counts.reserve(bytes.size());
                for (const auto& b : bytes) counts.push_back(histeq::TileCounts::Deserialize(b));
                // the sum's table grown once to the tiles of every part (those of another
                // grid are refused by Add)
                sum.emplace(std::move(counts[0]));
                for (std::size_t i = 1; i < counts.size(); ++i)
                    if (sum->geometry().Grid().Contains(counts[i].tiles()))
                        sum->Cover(counts[i].tiles());
                for (std::size_t i = 1; i < counts.size(); ++i) sum->Add(counts[i]);
            }
            return Serialized(*sum);
        },
        py::arg("parts"),
        "The sum of serialized counts of one picture, serialized: the counts of the smallest "
        "rectangle of tiles holding the parts' tiles.");

    m.def("read", &Read, py::arg("path"),
          "Decodes a picture file into a new array; returns it, the ICC profile, the EXIF data and "
          "the samples' significant bits (0 for their whole type).");
    m.def("set_max_pixels", &histeq::codecs::SetMaxPixels, py::arg("pixels"),
          "The process's ceiling on the pixels of a picture read, 0 for none.");
    m.def("max_pixels", &histeq::codecs::MaxPixels,
          "The ceiling on a picture's pixels, 0 for none.");
    m.def("write", &Write, py::arg("path"), py::arg("image"), py::arg("icc") = py::bytes(),
          py::arg("exif") = py::bytes(), py::arg("bits") = 0,
          "Writes a (H, W, channels) array to a picture file; returns what the format lost.");
    // Prefixing "x" turns an extension into a file name, so ".png" is tested as "x.png".
    m.def(
        "writable_extension",
        [](const std::string& ext) {
            histeq::codecs::Format format;
            return histeq::codecs::FormatForName("x" + ext, format);
        },
        py::arg("ext"), "Whether the codecs write pictures with this extension (\".png\").");

    // No constructor is bound, so Python gets Tables only from make_tables or by unpickling.
    py::class_<histeq::Tables>(m, "Tables", "Every tile's mapping of one picture.")
        .def(py::pickle(&TablesState, &TablesFromState));

    m.def(
        "make_tables",
        [](const py::bytes& counts, std::int32_t width, std::int32_t height, std::int32_t channels,
           std::int32_t depth, const ParamTuple& params, std::int32_t format,
           const RangeArg& range) {
            const std::span<const std::uint8_t> bytes = BytesOf(counts);
            const histeq::Params p = ToParams(params);
            const histeq::ChannelOrder order = OrderOf(params);
            const histeq::SampleFormat f = FormatArg(format);
            const histeq::SampleRange r = RangeOf(range, depth, f);
            py::gil_scoped_release unlocked;
            // The counts are deserialized without the GIL, since the span still points into the
            // caller's bytes object.
            histeq::TileCounts total = histeq::TileCounts::Deserialize(bytes);
            const histeq::Geometry& g = total.geometry();
            // Every property is compared with the caller's. For example, counts made for 1024 x
            // 768 are refused when width is 1000, as are counts made with another range,
            // parameters or order.
            if (g.width != width || g.height != height || g.channels != channels ||
                g.depth != depth || g.format != f || !(g.range == r) || !(total.params() == p) ||
                total.order() != order)
                throw py::value_error("counts: made for another picture or with other parameters");
            return histeq::MakeTables(std::move(total));
        },
        py::arg("counts"), py::arg("width"), py::arg("height"), py::arg("channels"),
        py::arg("depth"), py::arg("params"), py::arg("format") = 1,
        py::arg("in_range") = py::none(),
        "Tables from the serialized counts of the whole picture, which must be those of a "
        "width x height picture with these parameters.");

    m.def(
        "volume_table_size",
        [](std::int32_t width, std::int32_t height, std::int32_t slices, std::int32_t depth,
           const VolumeParamTuple& params, std::int32_t format, const RangeArg& range) {
            const histeq::SampleFormat f = FormatArg(format);
            return histeq::ComputeVolumeGeometry(width, height, slices, ToVolumeParams(params),
                                                 depth, f, RangeOf(range, depth, f))
                .TableSize();
        },
        py::arg("width"), py::arg("height"), py::arg("slices"), py::arg("depth"), py::arg("params"),
        py::arg("format") = 1, py::arg("in_range") = py::none(),
        "Entries of the counts of a volume; raises ValueError for bad parameters.");

    // The box's extremes, as measure gives for pictures, found over a view checked by
    // VolumeViewOf.
    m.def(
        "measure_volume",
        [](const py::array& box, int threads) -> std::optional<std::pair<double, double>> {
            const histeq::VolumeView view = VolumeViewOf(box, false);
            histeq::SampleExtent e;
            {
                py::gil_scoped_release unlocked;
                e = histeq::MeasureVolumeRegion(view, threads);
            }
            if (e.Empty()) return std::nullopt;
            return std::make_pair(e.lo, e.hi);
        },
        py::arg("box"), py::arg("threads") = 0,
        "The finite minimum and maximum of a box's voxels, or None.");

    m.def(
        "equalize_volume",
        [](const py::array& volume, const VolumeParamTuple& params, int threads,
           const RangeArg& range) {
            // The volume is rewritten in place, so the view requires a writable array.
            const histeq::VolumeView view = VolumeViewOf(volume, true);
            const histeq::VolumeParams p = ToVolumeParams(params);
            const histeq::SampleRange r = RangeOf(range, view.depth, view.format);
            py::gil_scoped_release unlocked;
            histeq::EqualizeVolume(view, p, r, threads);
        },
        py::arg("volume"), py::arg("params"), py::arg("threads") = 0,
        py::arg("in_range") = py::none(), "Equalizes a (slices, height, width) volume in place.");

    m.def(
        "tables_volume",
        [](const py::array& volume, const VolumeParamTuple& params, int threads,
           const RangeArg& range) {
            const histeq::VolumeView view = VolumeViewOf(volume, false);
            const histeq::VolumeParams p = ToVolumeParams(params);
            const histeq::SampleRange r = RangeOf(range, view.depth, view.format);
            histeq::VolumeTables t;
            {
                py::gil_scoped_release unlocked;
                histeq::VolumeCounts counts(view.width, view.height, view.slices, p, view.depth,
                                            view.format, r);
                // The whole volume is counted as one box standing at (0, 0, 0).
                histeq::CountVolumeRegion(counts, view, 0, 0, 0, threads);
                t = histeq::MakeVolumeTables(std::move(counts), true, threads);
            }
            const histeq::VolumeGeometry g = t.geometry;
            return py::make_tuple(ShapedVolume(g, std::move(t.counts)),
                                  ShapedVolume(g, std::move(t.clipped)),
                                  ShapedVolume(g, std::move(t.mappings)));
        },
        py::arg("volume"), py::arg("params"), py::arg("threads") = 0,
        py::arg("in_range") = py::none(),
        "Counts, clipped counts and mappings, each (tiles_z, tiles_y, tiles_x, levels).");

    m.def(
        "count_volume",
        [](const py::array& box, std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t width,
           std::int32_t height, std::int32_t slices, const VolumeParamTuple& params, int threads,
           const RangeArg& range) {
            const histeq::VolumeView view = VolumeViewOf(box, false);
            // Unlike count, the counts cover the whole volume's tiles, so each box yields a
            // full-size array that can be summed directly.
            histeq::VolumeCounts counts(width, height, slices, ToVolumeParams(params), view.depth,
                                        view.format, RangeOf(range, view.depth, view.format));
            {
                py::gil_scoped_release unlocked;
                histeq::CountVolumeRegion(counts, view, x, y, z, threads);
            }
            return CountsArray(counts);
        },
        py::arg("box"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("width"),
        py::arg("height"), py::arg("slices"), py::arg("params"), py::arg("threads") = 0,
        py::arg("in_range") = py::none(),
        "The tile counts of a box standing at (x, y, z) of a volume, as a flat int64 array.");

    py::class_<histeq::VolumeTables>(m, "VolumeTables", "Every tile's mapping of one volume.")
        .def(py::pickle(&VolumeTablesState, &VolumeTablesFromState));

    m.def(
        "make_volume_tables",
        [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& total,
           std::int32_t width, std::int32_t height, std::int32_t slices, std::int32_t depth,
           const VolumeParamTuple& params, std::int32_t format, const RangeArg& range) {
            const histeq::SampleFormat f = FormatArg(format);
            histeq::VolumeCounts counts(width, height, slices, ToVolumeParams(params), depth, f,
                                        RangeOf(range, depth, f));
            // forcecast has already made the array C-ordered int64; its single axis must hold
            // exactly as many counters as the volume's table.
            if (total.ndim() != 1 || total.size() != static_cast<py::ssize_t>(counts.data().size()))
                throw py::value_error("counts: made for another volume or with other parameters");
            // The copy runs while the GIL is held because it reads NumPy's memory; only the
            // table-making runs without the GIL.
            std::memcpy(counts.data().data(), total.data(), counts.data().size_bytes());
            py::gil_scoped_release unlocked;
            return histeq::MakeVolumeTables(std::move(counts));
        },
        py::arg("counts"), py::arg("width"), py::arg("height"), py::arg("slices"), py::arg("depth"),
        py::arg("params"), py::arg("format") = 1, py::arg("in_range") = py::none(),
        "Tables from the counts of the whole volume, which are checked tile by tile.");

    m.def(
        "interpolate_volume",
        [](const histeq::VolumeTables& tables, const py::array& box, std::int32_t x, std::int32_t y,
           std::int32_t z, int threads) {
            // The box is rewritten in place, so it must be writable; its position (x, y, z) places
            // it in the tables' volume.
            const histeq::VolumeView view = VolumeViewOf(box, true);
            py::gil_scoped_release unlocked;
            histeq::InterpolateVolumeRegion(tables, view, x, y, z, threads);
        },
        py::arg("tables"), py::arg("box"), py::arg("x"), py::arg("y"), py::arg("z"),
        py::arg("threads") = 0,
        "Rewrites a box standing at (x, y, z) of the volume in place from the tables.");

    m.def(
        "interpolate",
        [](const histeq::Tables& tables, const py::array& region, std::int32_t x, std::int32_t y,
           int threads) {
            // The view takes the order the tables were made with, so a region is read in the same
            // colour order as was counted.
            const histeq::ImageView view = ViewOf(region, true, tables.order);
            py::gil_scoped_release unlocked;
            histeq::InterpolateRegion(tables, view, x, y, threads);
        },
        py::arg("tables"), py::arg("region"), py::arg("x"), py::arg("y"), py::arg("threads") = 0,
        "Rewrites a region standing at (x, y) of the picture in place from the tables.");
}
