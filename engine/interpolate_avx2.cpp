// The interpolation kernels built for processors with AVX2 and BMI2 (this file alone is compiled
// with those instructions enabled; the caller checks the processor first).
#include "engine/interpolate.h"
#include "engine/interpolate_kernels.h"

namespace histeq::engine {

void InterpolateRowsAvx2(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1) {
    InterpolateRowsAnyMode(job, I, y0, y1);
}

}  // namespace histeq::engine
