// A second real user of this machine, for tests of what another local user can do to Parlet's
// files: made once with useradd (its own private group, no home folder) and found again by later
// runs and by other test binaries. Making it and acting as it need root: a test checks available()
// and skips with why() otherwise.
//   OtherUser other;  if (!other.available()) GTEST_SKIP() << other.why();
//   EXPECT_TRUE(other.run([&] { return ::rename(a.c_str(), b.c_str()) == 0; }));
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

class OtherUser {
 public:
  explicit OtherUser(const std::string& name = "parlet-other");

  bool available() const { return available_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }  // its private group, which holds it alone

  // Runs `action` in a child process with this user's ids (no supplementary groups) and returns
  // what it returned; false when the child could not become the user or ended otherwise.
  bool run(const std::function<bool()>& action) const;

 private:
  std::string name_;
  bool available_ = false;
  std::string why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testsupport
