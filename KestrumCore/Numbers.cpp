#include "KestrumCore/Numbers.h"

#include <cmath>

namespace kestrum {

float rounded(float value, int places) {
  float factor = std::pow(10.0f, static_cast<float>(places));
  return std::round(value * factor) / factor;
}

}  // namespace kestrum
