// A device's model support: from a given model-support table, or from the built-in one. Stateless;
// never throws.
//   modelSupportDefaultAndDisabled("Dev1,7", table) => ("openai_whisper-tiny", ["openai_whisper-small"])
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Murmel/data/ModelSupport.h"

namespace murmel {

struct ModelSupportLookup {
  ModelSupportLookup() = delete;

  // `config`'s support for the device, or the built-in table's when none is given.
  static ModelSupport modelSupport(const std::string& deviceName, const std::optional<ModelSupportConfig>& config);
};

ModelSupport modelSupport(const std::string& deviceName, const std::optional<ModelSupportConfig>& config = std::nullopt);
// The same lookup reduced to (default, disabled).
std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    const std::string& deviceName, const std::optional<ModelSupportConfig>& config = std::nullopt);

}  // namespace murmel
