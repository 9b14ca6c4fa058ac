#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrumCore/tests/LogCapture.h"
#include "Murmel/models/ModelUtilities.h"

namespace murmel {
namespace {

using testsupport::LogCapture;
using V = ModelVariant;

TEST(DetectVariantTest, VocabularyAndEncoderWidthPickTheVariant) {
  struct Case {
    std::int64_t logits, width;
    ModelVariant expected;
  };
  const std::vector<Case> cases{
      {51864, 384, V::tinyEn},   {51864, 512, V::baseEn},    {51864, 640, V::baseEn},  {51864, 768, V::smallEn},
      {51864, 896, V::baseEn},   {51864, 1024, V::mediumEn}, {51864, 1280, V::baseEn}, {51864, 700, V::baseEn},
      {51865, 384, V::tiny},     {51865, 512, V::base},      {51865, 768, V::small},   {51865, 1024, V::medium},
      {51865, 1152, V::base},    {51865, 1280, V::largev2},  {51865, 700, V::base},    {51865, 1408, V::base},
      {51865, 256, V::base},     {51866, 384, V::largev3},   {51866, 1280, V::largev3}, {51866, 7, V::largev3},
  };
  LogCapture log;
  for (const auto& c : cases)
    EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.width), c.expected) << c.logits << " " << c.width;
  EXPECT_TRUE(log.containing("Unrecognized").empty());
}

TEST(DetectVariantTest, UnknownVocabularyIsBaseWithAnError) {
  LogCapture log(kestrum::Logging::LogLevel::error);
  EXPECT_EQ(ModelUtilities::detectVariant(50000, 512), V::base);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Unrecognized vocabulary size: 50000, defaulting to base variant"});
}

}  // namespace
}  // namespace murmel
