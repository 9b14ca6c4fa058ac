// Decimal rounding of single-precision numbers. A pure function; never throws.
//   rounded(2.5f, 0) == 3, rounded(-2.5f, 0) == -3, rounded(0.25f, 1) == 0.3f
#pragma once

namespace kestrum {

// round(value * 10^places) / 10^places in single precision, halves away from zero.
float rounded(float value, int places);

}  // namespace kestrum
