// The plain reference equalization of tests/support for the Python tests: an independent result
// to compare the package's bytes with.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <tuple>
#include <utility>

#include "tests/support/expected.h"
#include "tests/support/reference.h"
#include "tests/support/volume_reference.h"

namespace py = pybind11;

using ParamTuple = std::tuple<int, int, double, int, int, double, int>;

// A (height, width, channels) array as the reference takes it, with its parameters.
template <class T>
std::pair<histeq::testing::PackedOf<T>, histeq::Params> Unpacked(
    const py::array_t<T, py::array::c_style>& image, const ParamTuple& params) {
    // Only a three-dimensional array is taken. Because the argument is C-contiguous, copying from
    // data() to data() + size() gives every sample in row, column, channel order, which is the
    // packed layout the reference reads.
    if (image.ndim() != 3) throw py::value_error("expected (height, width, channels)");
    histeq::testing::PackedOf<T> img;
    img.height = static_cast<int>(image.shape(0));
    img.width = static_cast<int>(image.shape(1));
    img.channels = static_cast<int>(image.shape(2));
    img.bytes.assign(image.data(), image.data() + image.size());
    histeq::Params p;
    // The tuple is (TileX, TileY, CutLimit, channel mode, Distri, Alpha, colour order). The mode
    // is skipped here because it arrives as an int and is cast to ChannelMode on the next line.
    // The last slot is not a Params field and is read only by Equalize.
    std::tie(p.TileX, p.TileY, p.CutLimit, std::ignore, p.Distri, p.Alpha, std::ignore) = params;
    p.Channels = static_cast<histeq::ChannelMode>(std::get<3>(params));
    return {std::move(img), p};
}

// Makes a new array of the image's height, width and channels and copies bytes.size() samples into
// it, so the sample vector must hold exactly height × width × channels of them.
template <class T>
py::array_t<T> Packed(const histeq::testing::PackedOf<T>& img) {
    py::array_t<T> out({img.height, img.width, img.channels});
    std::memcpy(out.mutable_data(), img.bytes.data(), img.bytes.size() * sizeof(T));
    return out;
}

template <class T>
py::array_t<T> Equalize(const py::array_t<T, py::array::c_style>& image, const ParamTuple& params) {
    // The pair is kept as a named local so that img and p refer into it, and the lambda below can
    // change img in place.
    auto unpacked = Unpacked(image, params);
    auto& [img, p] = unpacked;
    // the expected result takes red, green, blue
    const auto swapRedBlue = [&] {
        // When the last parameter is 1 and a pixel has at least three samples, the first and third
        // sample of each pixel change places. A fourth sample, alpha, stays where it is. The test
        // i + 2 < size stops before a trailing partial pixel.
        if (std::get<6>(params) == 1 && img.channels >= 3)
            for (std::size_t i = 0; i + 2 < img.bytes.size(); i += img.channels)
                std::swap(img.bytes[i], img.bytes[i + 2]);
    };
    // Swapping before and after Expected hands it red first and gives the caller its own order
    // back.
    swapRedBlue();
    // Expected returns a new image, which replaces the unpacked one before it is packed.
    img = histeq::testing::Expected(img, p);
    swapRedBlue();
    return Packed(img);
}

// Any sample type in the input range [lo, hi] (colours red first).
template <class T>
py::array_t<T> EqualizeRange(const py::array_t<T, py::array::c_style>& image,
                             const ParamTuple& params, double lo, double hi) {
    auto [img, p] = Unpacked(image, params);
    // A colour picture in value mode goes to the value-range reference, and one in lightness mode
    // is refused. A grey picture in any mode, and a colour one in any other mode, goes to
    // ReferenceEqualizeRange.
    if (p.Channels == histeq::ChannelMode::kValue && img.channels > 1)
        histeq::testing::ReferenceEqualizeValueRange(img, p, {lo, hi});
    else if (p.Channels == histeq::ChannelMode::kLightness && img.channels > 1)
        throw py::value_error("lightness takes full-range colours: use equalize");
    else
        histeq::testing::ReferenceEqualizeRange(img, p, {lo, hi});
    return Packed(img);
}

using VolumeParamTuple = std::tuple<int, int, int, double, int, double>;

// The reference's equalization of a (slices, height, width) array, by `equalize` on its voxels
// and parameters, into a new array.
template <class T, class Equalize>
py::array_t<T> WithVolume(const py::array_t<T, py::array::c_style>& volume,
                          const VolumeParamTuple& params, const Equalize& equalize) {
    // Volumes are likewise taken only as three-dimensional C-contiguous arrays, copied voxel by
    // voxel into the reference's layout.
    if (volume.ndim() != 3) throw py::value_error("expected (slices, height, width)");
    histeq::testing::VolumeOf<T> v;
    v.slices = static_cast<int>(volume.shape(0));
    v.height = static_cast<int>(volume.shape(1));
    v.width = static_cast<int>(volume.shape(2));
    v.voxels.assign(volume.data(), volume.data() + volume.size());
    histeq::VolumeParams p;
    // The volume tuple is (TileX, TileY, TileZ, CutLimit, Distri, Alpha), with no channel mode and
    // no colour order.
    std::tie(p.TileX, p.TileY, p.TileZ, p.CutLimit, p.Distri, p.Alpha) = params;
    // equalize changes v's voxels in place. The output array is then shaped as the input and
    // filled from them.
    equalize(v, p);
    py::array_t<T> out({volume.shape(0), volume.shape(1), volume.shape(2)});
    std::memcpy(out.mutable_data(), v.voxels.data(), v.voxels.size() * sizeof(T));
    return out;
}

template <class T>
py::array_t<T> EqualizeVolume(const py::array_t<T, py::array::c_style>& volume,
                              const VolumeParamTuple& params) {
    // The lambda adapts the reference's two-argument call to the form WithVolume expects.
    return WithVolume(volume, params, [](auto& v, const histeq::VolumeParams& p) {
        histeq::testing::ReferenceEqualizeVolume(v, p);
    });
}

// A volume of any sample type in the input range [lo, hi].
template <class T>
py::array_t<T> EqualizeVolumeRange(const py::array_t<T, py::array::c_style>& volume,
                                   const VolumeParamTuple& params, double lo, double hi) {
    // lo and hi are captured by reference. That holds because WithVolume calls the lambda before
    // EqualizeVolumeRange returns.
    return WithVolume(volume, params, [&](auto& v, const histeq::VolumeParams& p) {
        histeq::testing::ReferenceEqualizeVolumeRange(v, p, {lo, hi});
    });
}

// Each Python name has one overload per sample type. noconvert on the array means only an array
// whose dtype already matches T selects an overload. A uint8 array is therefore never converted
// into a uint16 one, and the dtype alone decides.
PYBIND11_MODULE(_histeq_reference, m) {
    m.def("equalize_volume", &EqualizeVolume<std::uint16_t>, py::arg("volume").noconvert(),
          py::arg("params"));
    m.def("equalize_volume", &EqualizeVolume<std::uint8_t>, py::arg("volume").noconvert(),
          py::arg("params"));
    m.def("equalize", &Equalize<std::uint16_t>, py::arg("image").noconvert(), py::arg("params"));
    m.def("equalize", &Equalize<std::uint8_t>, py::arg("image").noconvert(), py::arg("params"));
    // A generic lambda, so one call registers any EqualizeRange instance under one name with the
    // same argument names, lo and hi included.
    const auto ranged = [&](auto f) {
        m.def("equalize_range", f, py::arg("image").noconvert(), py::arg("params"), py::arg("lo"),
              py::arg("hi"));
    };
    ranged(&EqualizeRange<std::uint8_t>);
    ranged(&EqualizeRange<std::uint16_t>);
    ranged(&EqualizeRange<std::int16_t>);
    ranged(&EqualizeRange<float>);
    ranged(&EqualizeRange<double>);
    // The same registration for the volume overloads, one per sample type below.
    const auto rangedVolume = [&](auto f) {
        m.def("equalize_volume_range", f, py::arg("volume").noconvert(), py::arg("params"),
              py::arg("lo"), py::arg("hi"));
    };
    rangedVolume(&EqualizeVolumeRange<std::uint8_t>);
    rangedVolume(&EqualizeVolumeRange<std::uint16_t>);
    rangedVolume(&EqualizeVolumeRange<std::int16_t>);
    rangedVolume(&EqualizeVolumeRange<float>);
    rangedVolume(&EqualizeVolumeRange<double>);
}
