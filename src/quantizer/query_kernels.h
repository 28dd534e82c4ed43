// The two passes of lut_to_i16 over the f32 table, with their AVX2 twins.
// Each twin returns the bits of its portable form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivo::detail {

// The largest |v[i]| among the values that are not NaN (+0 when there are
// none); *any_nan tells whether some value is NaN.
float max_abs_skipping_nan_portable(const float* v, size_t count, bool* any_nan);
float max_abs_skipping_nan_avx2(const float* v, size_t count, bool* any_nan);

// out[i] = v[i] * inv rounded half away from zero, for tables where no
// product is NaN or reaches 32767.5 in magnitude (the caller checks).
void scale_round_i16_portable(const float* v, size_t count, float inv, int16_t* out);
void scale_round_i16_avx2(const float* v, size_t count, float inv, int16_t* out);

}  // namespace mivo::detail
