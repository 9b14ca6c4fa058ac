#include "testsupport/Fixtures.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/RunProgram.h"

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parlet-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

void unmountBelow(const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::vector<std::pair<std::string, std::string>> mounts;  // mount point, file system type
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    // The table writes a space, tab, newline or backslash as \ and three octal digits.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded.starts_with(prefix)) mounts.emplace_back(decoded, type);
  }
  // The innermost first.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [point, type] : mounts) {
    if (::umount2(point.c_str(), MNT_DETACH) == 0 || !type.starts_with("fuse")) continue;
    // An ordinary user's FUSE mount, whose program may have gone without unmounting it.
    for (const char* helper : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"})
      if (::access(helper, X_OK) == 0) {
        runProgram({helper, "-u", "-z", point});
        break;
      }
  }
}

TempDir::~TempDir() {
  unmountBelow(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SmallFileSystem::SmallFileSystem(const std::filesystem::path& at, const std::string& size) : at_(at) {
  std::filesystem::create_directories(at);
  const std::string options = "size=" + size + ",mode=0755";
  mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::makeReadOnly() {
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  why_ = std::string("cannot make the tmpfs read-only: ") + std::strerror(errno);
  return false;
}

}  // namespace testsupport
