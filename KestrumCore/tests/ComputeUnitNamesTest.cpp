#include "KestrumCore/ComputeUnitNames.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ComputeUnitNamesTest, EachSettingHasItsNameAndItsDisplayName) {
  struct Case {
    int value;
    const char* description;
    const char* displayName;
  };
  for (const Case& c : {Case{0, "cpuOnly", "CPU"}, Case{1, "cpuAndGPU", "GPU"}, Case{2, "all", "All"},
                        Case{3, "cpuAndNeuralEngine", "Neural Engine"}, Case{7, "unknown", "Unknown"}}) {
    EXPECT_EQ(description(static_cast<MLComputeUnits>(c.value)), c.description);
    EXPECT_EQ(displayName(static_cast<MLComputeUnits>(c.value)), c.displayName);
  }
}

}  // namespace
}  // namespace kestrum
