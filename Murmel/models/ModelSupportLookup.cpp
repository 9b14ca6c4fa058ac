#include "Murmel/models/ModelSupportLookup.h"

#include "Murmel/data/Constants.h"

namespace murmel {

ModelSupport ModelSupportLookup::modelSupport(const std::string& deviceName,
                                              const std::optional<ModelSupportConfig>& config) {
  return (config ? *config : Constants::fallbackModelSupportConfig()).modelSupport(deviceName);
}

ModelSupport modelSupport(const std::string& deviceName, const std::optional<ModelSupportConfig>& config) {
  return ModelSupportLookup::modelSupport(deviceName, config);
}

std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    const std::string& deviceName, const std::optional<ModelSupportConfig>& config) {
  auto support = ModelSupportLookup::modelSupport(deviceName, config);
  return {std::move(support.defaultModel), std::move(support.disabled)};
}

}  // namespace murmel
