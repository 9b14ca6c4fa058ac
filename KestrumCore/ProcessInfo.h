// Facts about the running machine read from the kernel: named kernel parameters and the device's
// model and processor. The device texts are read once, on first use, and then kept (safe from any
// thread). Never throws; a fact the kernel does not give is empty or a fallback named below.
//   ProcessInfo::stringFromSysctl("kernel.ostype") == "Linux"
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

struct ProcessInfo {
  // A kernel parameter by its dotted name, read from /proc/sys; empty for a name the kernel does
  // not know or one that is not a plain dotted name.
  static std::string stringFromSysctl(std::string_view name);
  // The device identifier: the DMI product name, else the uname machine ("x86_64").
  static const std::string& hwModel();
  static const std::string& processor();  // "model name" of /proc/cpuinfo, else the uname machine
  static const std::string& vendor();     // "vendor_id"
  static const std::string& cores();      // "cpu cores", else the number of logical processors
  static const std::string& threads();    // number of logical processors
  static const std::string& family();     // "cpu family"
};

}  // namespace kestrum
