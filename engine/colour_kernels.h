// The per-pixel work of the value and lightness modes on rows of pixels, in vector code for the
// instruction set chosen at run time (colour_simd.cpp). A row is n pixels of `channels` samples
// (3, or 4 with alpha last, which is kept), red first, or blue first with `bgr`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace histeq::engine {

// out[i] = V of pixel i, the largest of its three colours.
void ValuePlaneRow(const std::uint8_t* px, std::int32_t n, int channels, std::uint8_t* out);
void ValuePlaneRow(const std::uint16_t* px, std::int32_t n, int channels, std::uint16_t* out);

// Each colour c of pixel i becomes c level[i] / V rounded to the nearest, ties to even; black
// becomes the grey level[i].
void ValueScaleRow(std::uint8_t* px, std::int32_t n, int channels, const std::uint8_t* level);
void ValueScaleRow(std::uint16_t* px, std::int32_t n, int channels, const std::uint16_t* level);

// level[i] = LightnessLevel(ToLab(pixel i).L), and with da and db (both or neither) its chroma
// terms.
void LabPlaneRow(const std::uint8_t* px, std::int32_t n, int channels, bool bgr,
                 std::uint8_t* level, float* da, float* db);
void LabPlaneRow(const std::uint16_t* px, std::int32_t n, int channels, bool bgr,
                 std::uint16_t* level, float* da, float* db);

// Pixel i becomes FromLab of {level[i] 100 / top, da[i], db[i]}.
void LabWriteRow(std::uint8_t* px, std::int32_t n, int channels, bool bgr,
                 const std::uint8_t* level, const float* da, const float* db);
void LabWriteRow(std::uint16_t* px, std::int32_t n, int channels, bool bgr,
                 const std::uint16_t* level, const float* da, const float* db);

#if HISTEQ_X86_KERNELS
// The sRGB curve's linear values of the 256 byte samples, as the four planes of their floats'
// bytes.
struct ByteCurve {
    explicit ByteCurve(const float (&linear)[256]);
    alignas(64) std::uint8_t plane[4][256];
};

// For processors with AVX-512 VBMI (colour_vbmi.cpp): the linear values of `count` pixels (a
// multiple of 64) into r[i], g[i], b[i].
void LinearBytesVbmi(const ByteCurve& curve, const std::uint8_t* px, std::size_t count,
                     int channels, bool bgr, float* r, float* g, float* b);
// The same pixels' luminance, (row[0] r + row[1] g) + row[2] b in separate float operations (as
// the vector code has it), into y[i]: what counting needs, without storing the three channels
// (lightness mode's plane for counting 4000 x 3000, one core of an AMD EPYC: 6.9-7.2 to
// 5.9-6.1 ms).
void LuminanceBytesVbmi(const ByteCurve& curve, const std::uint8_t* px, std::size_t count,
                        int channels, bool bgr, const float (&row)[3], float* y);

// The curve when the byte-table kernels run (the processor has VBMI and no other instruction
// set is forced), else null.
const ByteCurve* VbmiByteCurve();
#endif

}  // namespace histeq::engine
