// A Wayland desktop of its own for a test: a session bus (dbus-daemon) and a compositor, GNOME's
// mutter or KDE's KWin, headless with one virtual monitor and Xwayland, in a 0700 temporary folder that
// also holds the compositor's runtime folder. While the session lives, WAYLAND_DISPLAY (a full path), DISPLAY and
// XAUTHORITY (Xwayland's) and DBUS_SESSION_BUS_ADDRESS name it; the destructor stops every process it
// started (each in a process group of its own, by its id), restores the environment and removes the
// folder. Keys reach mutter's windows through its remote-desktop interface (RemoteKeyboard.h), KWin's
// through its fake input (FakeInputKeyboard.h), which it offers to every client here.
// Not thread-safe.
//   std::string why;  auto wayland = WaylandSession::start({}, why);  if (!wayland) GTEST_SKIP() << why;
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class WaylandSession {
 public:
  enum class Compositor { mutter, kwin };
  struct Options {
    std::string monitor = "1280x800";  // the virtual monitor's size
    Compositor compositor = Compositor::mutter;
  };

  // Nothing, with the reason in `whyNot`, when dbus-daemon, the compositor or Xwayland is absent or fails.
  static std::unique_ptr<WaylandSession> start(const Options& options, std::string& whyNot);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  const std::string& waylandDisplay() const { return wayland_; }  // a full path
  const std::string& displayName() const { return display_; }      // Xwayland's, ":2"
  const std::string& compositorName() const { return compositor_; }  // "mutter", "kwin_wayland"
  const std::string& busAddress() const { return bus_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Starts a program (found on PATH) in the session with these extra variables (a value of nullopt
  // removes one); its process id, -1 when it could not start. It ends with the session, or at `stop`.
  pid_t launch(const std::vector<std::string>& command,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& environment = {});
  // Runs a program in the session to its end; its exit status and what it printed on standard output.
  std::pair<int, std::string> run(const std::vector<std::string>& command);
  // Stops a process this session launched, with its process group.
  void stop(pid_t pid);
  // Stops every program launched and still running: a test that stops early leaves none writing
  // into its folders after they are gone.
  void stopLaunched();
  // Whether a client of the session bus owns `name` now (a program started with it has registered).
  // Needs a Qt application.
  bool busNameTaken(const std::string& name) const;

 private:
  WaylandSession() = default;
  pid_t spawn(const std::vector<std::string>& command,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
              const std::string& logName, int outFd = -1) const;

  std::filesystem::path folder_;
  std::string wayland_, display_, xauthority_, bus_, compositor_;
  std::vector<pid_t> children_;  // the bus and the compositor, in start order; stopped last first
  std::vector<pid_t> launched_;  // the programs started in it
  std::string xLockHolder_;      // the process its X displays' lock files name
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

}  // namespace testsupport
