// The model helpers of the core library together with the engine's own, under one name: finding a
// model file and its dimensions (the core library), the variant of a loaded model, the variant's
// tokenizer, a device's model support and model folder names in display order. Stateless; safe from
// any thread; each part says what it throws.
//   ModelUtilities::detectVariant(51865, 1280) == ModelVariant::largev2
#pragma once

#include <filesystem>
#include <string>

#include "KestrumCore/ModelUtilities.h"
#include "Murmel/models/ModelFolderNames.h"
#include "Murmel/models/ModelSupportLookup.h"
#include "Murmel/models/TokenizerLoading.h"
#include "Murmel/models/VariantDetection.h"

namespace murmel {

// Each part keeps its operations in a unit of its own; never instantiated.
struct ModelUtilities : kestrum::ModelUtilities, VariantDetection, TokenizerLoading, ModelSupportLookup,
                        ModelFolderNames {
  ModelUtilities() = delete;
};

// The core library's model file look-up under the engine's name.
inline std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name) {
  return ModelUtilities::detectModelURL(folder, name);
}

}  // namespace murmel
