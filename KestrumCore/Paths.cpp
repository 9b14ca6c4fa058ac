#include "KestrumCore/Paths.h"

#include <filesystem>

#include "platform/System/Folders.h"

namespace kestrum {

std::string FileManager::resolveAbsolutePath(std::string_view path) {
  std::string expanded(path);
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
    expanded = platform::system::homeDirectory().string() + expanded.substr(1);
  }
  if (!expanded.empty() && expanded[0] == '/') return expanded;
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  if (error) current = "/";
  // A file URL's path carries no trailing slash.
  std::string joined = (current / expanded).string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace kestrum
