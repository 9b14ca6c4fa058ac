// Who besides the owner may write to a file through its POSIX access list: the "system.posix_acl_access"
// attribute as the kernel keeps it (a version word, then entries of tag, permissions and id, all
// little-endian), its named user and group entries read through the mask. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform::system::detail {

struct AclWriter {
  bool group = false;  // a named group entry; else a named user entry
  std::uint32_t id = 0;
};

// The named entries of the access list of the file open at `fd` (an O_PATH descriptor too) that
// the mask lets write, in list order. Empty for a file with no entry beyond its mode (or on a file
// system without access lists). Throws std::system_error when the list cannot be read.
std::vector<AclWriter> aclWriters(int fd);

}  // namespace platform::system::detail
