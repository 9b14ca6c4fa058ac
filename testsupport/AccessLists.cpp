#include "testsupport/AccessLists.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "testsupport/RunProgram.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSetfacl = "/usr/bin/setfacl";

// The password and group databases are walked with their one shared cursor each.
std::mutex& databaseCursor() {
  static std::mutex cursor;
  return cursor;
}

// The first user of the password database other than this process's and root: its ids. The
// caller holds the cursor.
std::optional<std::pair<uid_t, gid_t>> firstOtherUser() {
  std::optional<std::pair<uid_t, gid_t>> found;
  ::setpwent();
  while (const passwd* user = ::getpwent())
    if (user->pw_uid != ::geteuid() && user->pw_uid != 0) {
      found = std::pair(user->pw_uid, user->pw_gid);
      break;
    }
  ::endpwent();
  return found;
}

std::string nameOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry && entry->pw_name ? entry->pw_name : std::string();
}

}  // namespace

AccessLists::AccessLists(const fs::path& where) {
  std::error_code error;
  if (!fs::exists(kSetfacl, error)) {
    why_ = "setfacl is not installed (Debian package acl; scripts/setup installs it)";
    return;
  }
  const fs::path probe = where / ".acl-probe";
  fs::create_directories(probe, error);
  const ProgramResult tried = runProgram({kSetfacl, "-m", "u:" + std::to_string(::geteuid()) + ":rwx", probe.string()});
  fs::remove_all(probe, error);
  if (tried.status != 0) why_ = "the file system of " + where.string() + " keeps no access lists: " + tried.err;
}

bool AccessLists::set(const fs::path& path, const std::string& entries) const {
  return runProgram({kSetfacl, "-m", entries, path.string()}).status == 0;
}

bool AccessLists::run(const std::string& commandLine) {
  return runProgram({"/bin/sh", "-c", commandLine}).status == 0;
}

std::optional<uid_t> anotherUser() {
  std::lock_guard hold(databaseCursor());
  if (const passwd* nobody = ::getpwnam("nobody"); nobody && nobody->pw_uid != ::geteuid() && nobody->pw_uid != 0)
    return nobody->pw_uid;
  const auto other = firstOtherUser();
  return other ? std::optional<uid_t>(other->first) : std::nullopt;
}

std::optional<gid_t> groupHoldingAnotherUser() {
  std::lock_guard hold(databaseCursor());
  const std::string self = nameOf(::geteuid());
  std::optional<gid_t> found;
  ::setgrent();
  while (const group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; member && *member && !found; ++member)
      if (std::string_view(*member) != "root" && std::string_view(*member) != self) found = entry->gr_gid;
    if (found) break;
  }
  ::endgrent();
  if (found) return found;
  const auto other = firstOtherUser();  // its primary group holds it
  return other ? std::optional<gid_t>(other->second) : std::nullopt;
}

}  // namespace testsupport
