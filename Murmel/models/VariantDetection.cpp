#include "Murmel/models/VariantDetection.h"

#include <bit>
#include <iterator>
#include <string>

#include "Murmel/common/EngineLogging.h"

namespace murmel {

ModelVariant VariantDetection::detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
  // 384, 512, 640, ... => 0, 1, 2, ...; a width off that ladder gives a huge k and the row's default.
  const std::uint64_t k = std::rotr(static_cast<std::uint64_t>(encoderDim - 384), 7);
  using V = ModelVariant;
  switch (logitsDim) {
    case 51864: {
      static constexpr V english[] = {V::tinyEn, V::baseEn, V::baseEn, V::smallEn, V::baseEn, V::mediumEn};
      return k < std::size(english) ? english[k] : V::baseEn;
    }
    case 51865: {
      static constexpr V multilingual[] = {V::tiny, V::base, V::base, V::small, V::base, V::medium, V::base, V::largev2};
      return k < std::size(multilingual) ? multilingual[k] : V::base;
    }
    case 51866:
      return V::largev3;
    default:
      Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
      return V::base;
  }
}

}  // namespace murmel
