#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Murmel/data/Constants.h"
#include "Murmel/models/ModelSupportLookup.h"
#include "platform/System/Json.h"

namespace murmel {
namespace {

TEST(ModelSupportLookupTest, GivenTableOrTheBuiltInOne) {
  auto table = ModelSupportConfig::fromJson(platform::json::parse(
      R"({"name": "test-table", "version": "1", "device_support": [
          {"identifiers": ["Dev1"], "models": {"default": "openai_whisper-tiny", "supported": ["openai_whisper-tiny"]}},
          {"identifiers": ["Dev2"], "models": {"default": "openai_whisper-small",
                                               "supported": ["openai_whisper-small", "openai_whisper-tiny"]}}]})"));
  EXPECT_EQ(modelSupport("Dev1,7", table).defaultModel, "openai_whisper-tiny");
  const auto [defaultModel, disabled] = modelSupportDefaultAndDisabled("Dev1,7", table);
  EXPECT_EQ(defaultModel, "openai_whisper-tiny");
  EXPECT_EQ(disabled, std::vector<std::string>{"openai_whisper-small"});
  EXPECT_EQ(modelSupport("Dev1,7"), Constants::fallbackModelSupportConfig().modelSupport("Dev1,7"));
}

}  // namespace
}  // namespace murmel
