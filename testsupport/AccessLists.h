// Access-list entries set by the system's own tool (setfacl, Debian's acl package), for tests of who
// may write to a folder: what the code under test reads was written by something else. A test
// checks available() first and skips with why() where setfacl is missing or the file system keeps
// no access lists. Also the ids such entries name: a user other than this process's and root, and a
// group that holds one. Any thread.
//   AccessLists acl(temp.path());  if (!acl.available()) GTEST_SKIP() << acl.why();
//   ASSERT_TRUE(acl.set(folder, "u:" + std::to_string(*anotherUser()) + ":rwx"));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class AccessLists {
 public:
  // Tries an entry on a scratch folder made in `where`, on the file system the test uses.
  explicit AccessLists(const std::filesystem::path& where);

  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // setfacl -m <entries> <path>: "u:1001:rwx", "g:staff:rwx,m::r-x". False when setfacl fails.
  bool set(const std::filesystem::path& path, const std::string& entries) const;
  // Runs a shell command line (a message's advice, "setfacl -x u:bob /x"); true when it exits 0.
  static bool run(const std::string& commandLine);

 private:
  std::string why_;
};

// A user of the password database other than this process's user and root: "nobody" where there
// is one. Nothing when there is none.
std::optional<uid_t> anotherUser();
// A group that holds a user other than this process's user and root, as a listed member or as
// that user's primary group. Nothing when there is none.
std::optional<gid_t> groupHoldingAnotherUser();

}  // namespace testsupport
