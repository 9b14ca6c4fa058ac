#include "testsupport/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport::detail {

std::optional<std::filesystem::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& leaveOut) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool left = false;
    for (const std::string& name : leaveOut) left = left || entry.rfind(name + "=", 0) == 0;
    if (!left) env.push_back(entry);
  }
  return env;
}

std::vector<std::string> environmentWith(const Variables& variables) {
  std::vector<std::string> names;
  for (const auto& [name, value] : variables) names.push_back(name);
  std::vector<std::string> env = environmentWithout(names);
  for (auto it = variables.begin(); it != variables.end(); ++it) {
    const bool later = std::any_of(std::next(it), variables.end(), [&](const auto& v) { return v.first == it->first; });
    if (it->second && !later) env.push_back(it->first + "=" + *it->second);
  }
  return env;
}

Variables homeAt(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_STATE_HOME", (home / ".local/state").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

pid_t spawnProcess(const std::vector<std::string>& command, const SpawnOptions& options) {
  std::vector<std::string> env = options.environment;
  std::vector<char*> argv, envp;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = options.log.string();
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  if (options.newProcessGroup) setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // nothing stray when the test process dies
  if (getppid() != parent) _exit(127);
  int logFd = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullFd = open("/dev/null", O_RDONLY);
  if (nullFd >= 0) dup2(nullFd, 0);
  if (options.outFd >= 0) dup2(options.outFd, 1);
  else if (logFd >= 0) dup2(logFd, 1);
  if (logFd >= 0) dup2(logFd, 2);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

void stopProcess(pid_t pid, bool group) {
  kill(group ? -pid : pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (group) kill(-pid, SIGKILL);  // what the group leader left behind
}

}  // namespace testsupport::detail
