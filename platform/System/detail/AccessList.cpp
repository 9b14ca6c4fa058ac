#include "platform/System/detail/AccessList.h"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform::system::detail {
namespace {

constexpr const char* kAttribute = "system.posix_acl_access";

std::uint32_t little(const unsigned char* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The attribute's bytes; empty when there is none. An O_PATH descriptor reads no attribute itself,
// so it is read through the descriptor's name in /proc, which leads to the same file.
std::vector<unsigned char> attribute(int fd) {
  std::vector<unsigned char> bytes(256);
  const std::string byName = "/proc/self/fd/" + std::to_string(fd);
  for (;;) {
    ssize_t n = ::fgetxattr(fd, kAttribute, bytes.data(), bytes.size());
    if (n < 0 && errno == EBADF) n = ::getxattr(byName.c_str(), kAttribute, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP) return {};
    if (errno != ERANGE || bytes.size() >= (1u << 20))
      throw std::system_error(errno, std::generic_category(), "Cannot read the access list");
    bytes.resize(bytes.size() * 4);
  }
}

}  // namespace

std::vector<AclWriter> aclWriters(int fd) {
  const std::vector<unsigned char> bytes = attribute(fd);
  constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header), kEntry = sizeof(posix_acl_xattr_entry);
  if (bytes.size() < kHeader || little(bytes.data(), 4) != POSIX_ACL_XATTR_VERSION) return {};
  struct Entry {
    unsigned tag, permissions;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (std::size_t at = kHeader; at + kEntry <= bytes.size(); at += kEntry) {
    const Entry entry{little(&bytes[at], 2), little(&bytes[at + 2], 2), little(&bytes[at + 4], 4)};
    if (entry.tag == ACL_MASK) mask = entry.permissions;
    entries.push_back(entry);
  }
  std::vector<AclWriter> writers;
  for (const Entry& entry : entries)
    if ((entry.tag == ACL_USER || entry.tag == ACL_GROUP) && (entry.permissions & mask & ACL_WRITE))
      writers.push_back({entry.tag == ACL_GROUP, entry.id});
  return writers;
}

}  // namespace platform::system::detail
