#include "KestrumCore/ProcessInfo.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ProcessInfoTest, DeviceFactsComeFromTheKernel) {
  EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel.ostype"), "Linux");
  EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.parameter"), "");
  EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel/../../etc/hostname"), "");
  EXPECT_FALSE(ProcessInfo::hwModel().empty());
  EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());  // read once, then kept
  EXPECT_GE(std::stoi(ProcessInfo::threads()), 1);
}

}  // namespace
}  // namespace kestrum
