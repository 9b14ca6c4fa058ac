#include "KestrumCore/ProcessInfo.h"

#include "platform/System/SystemInfo.h"

namespace kestrum {
namespace {

std::string orFallback(std::string value, std::string fallback) { return value.empty() ? fallback : value; }

}  // namespace

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
  // Dotted names only: no empty parts, no path tricks.
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos ||
      name.find('/') != std::string_view::npos) {
    return {};
  }
  std::string path = "/proc/sys/";
  for (char c : name) path.push_back(c == '.' ? '/' : c);
  return platform::system::readSmallTextFile(path);
}

const std::string& ProcessInfo::hwModel() {
  static const std::string value = orFallback(platform::system::productName(), platform::system::uname().machine);
  return value;
}

const std::string& ProcessInfo::processor() {
  static const std::string value = orFallback(platform::system::cpuInfoField("model name"),
                                              platform::system::uname().machine);
  return value;
}

const std::string& ProcessInfo::vendor() {
  static const std::string value = platform::system::cpuInfoField("vendor_id");
  return value;
}

const std::string& ProcessInfo::cores() {
  static const std::string value = orFallback(platform::system::cpuInfoField("cpu cores"),
                                              std::to_string(platform::system::cpuInfoProcessorCount()));
  return value;
}

const std::string& ProcessInfo::threads() {
  static const std::string value = std::to_string(platform::system::cpuInfoProcessorCount());
  return value;
}

const std::string& ProcessInfo::family() {
  static const std::string value = platform::system::cpuInfoField("cpu family");
  return value;
}

}  // namespace kestrum
