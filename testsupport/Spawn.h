// Starting helper programs for the test sessions (XvfbSession, WaylandSession): a program looked up on
// PATH, and a child started with a given environment, its output appended to a log, ended by SIGTERM
// when the test process dies. Only async-signal-safe calls run in the child.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::detail {

std::optional<std::filesystem::path> findProgram(const std::string& name);

struct SpawnOptions {
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value" each
  std::filesystem::path log;             // standard output and error go here (appended)
  int outFd = -1;                        // else standard output goes here
  bool newProcessGroup = false;          // the child leads a group of its own, to be stopped whole
};

// The child's process id, -1 when fork failed. `command[0]` is a path.
pid_t spawnProcess(const std::vector<std::string>& command, const SpawnOptions& options);

// This process's environment without the variables named in `leaveOut`.
std::vector<std::string> environmentWithout(const std::vector<std::string>& leaveOut);

// Variables to set (a value) or to leave out (none).
using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `variables` set or left out; of two of one name the later holds.
std::vector<std::string> environmentWith(const Variables& variables);

// HOME and the XDG base folders at `home`, for a session's programs: what they save stays out of the
// user's own settings (a compositor's configuration, a window manager's log), and theirs out of the tests.
Variables homeAt(const std::filesystem::path& home);

// SIGTERM to `pid` (to its group when `group`), SIGKILL after 3 s, and reaps it.
void stopProcess(pid_t pid, bool group);

}  // namespace testsupport::detail
