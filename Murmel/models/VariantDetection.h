// The variant of a loaded model, told from its decoder's vocabulary size and its encoder's width.
// Stateless; never throws: an unknown vocabulary logs an error and gives base.
//   VariantDetection::detectVariant(51865, 1280) == ModelVariant::largev2 (also as ModelUtilities::)
#pragma once

#include <cstdint>

#include "Murmel/data/ModelVariant.h"

namespace murmel {

struct VariantDetection {
  VariantDetection() = delete;

  // Vocabulary size 51864 is English-only, 51865 multilingual, 51866 the third generation;
  // widths 384 + 128·k pick the size.
  static ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);
};

}  // namespace murmel
