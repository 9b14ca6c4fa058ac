#include "testsupport/WaylandSession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/System/Environment.h"
#include "testsupport/Fixtures.h"
#include "testsupport/Spawn.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tail(const std::filesystem::path& file) {
  std::string text = readFile(file);
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text;
}

// The process an X display's lock file names ("      1234\n"); empty when it names none.
std::string lockHolder(const std::filesystem::path& lock) {
  std::string text = readFile(lock);
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(" \n") + 1);
  const bool number = !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
  return number ? text : "";
}

// The lock files and sockets of the X displays whose lock names `holder`, once it has ended (a
// moment after its compositor), where they are ours: mutter 43 leaves them, and they pile up in /tmp.
void removeXDisplaysOf(const std::string& holder) {
  if (holder.empty()) return;
  for (int i = 0; i < 40 && !(::kill(std::stoi(holder), 0) != 0 && errno == ESRCH); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (!name.starts_with(".X") || !name.ends_with("-lock") || ::lstat(entry.path().c_str(), &info) != 0 ||
        info.st_uid != ::geteuid() || !S_ISREG(info.st_mode) || lockHolder(entry.path()) != holder)
      continue;
    if (::kill(std::stoi(holder), 0) == 0 || errno != ESRCH) return;  // still running
    std::filesystem::remove("/tmp/.X11-unix/X" + name.substr(2, name.size() - 2 - 5), error);
    std::filesystem::remove(entry.path(), error);
  }
}

bool waitFor(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::unique_ptr<WaylandSession> WaylandSession::start(const Options& options, std::string& whyNot) {
  const bool kwin = options.compositor == Compositor::kwin;
  const std::pair<const char*, const char*> compositor =
      kwin ? std::pair{"kwin_wayland", "kwin-wayland"} : std::pair{"mutter", "mutter"};
  for (const auto& [program, package] : {std::pair{"dbus-daemon", "dbus-daemon"}, compositor,
                                         std::pair{"Xwayland", "xwayland"}}) {
    if (!detail::findProgram(program)) {
      whyNot = std::string(program) + " is not installed (Debian package " + package + ")";
      return nullptr;
    }
  }
  // KWin's Xwayland listens in the shared folder of X sockets, which an X server run as root makes.
  if (kwin && !std::filesystem::is_directory("/tmp/.X11-unix") && ::geteuid() == 0 &&
      ::mkdir("/tmp/.X11-unix", 01777) == 0)
    ::chmod("/tmp/.X11-unix", 01777);
  if (kwin && !std::filesystem::is_directory("/tmp/.X11-unix")) {
    whyNot = "/tmp/.X11-unix is missing: KWin's Xwayland cannot listen (an X server run once as root makes it)";
    return nullptr;
  }
  std::unique_ptr<WaylandSession> session(new WaylandSession());
  std::string pattern = (std::filesystem::temp_directory_path() / "parlet-wayland-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {  // 0700
    whyNot = "cannot make a temporary folder for the Wayland session: " + std::string(std::strerror(errno));
    return nullptr;
  }
  session->folder_ = pattern;
  const std::filesystem::path runtime = session->folder_ / "runtime";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::filesystem::create_directory(session->folder_ / "tmp");  // what its programs make, removed with it
  std::filesystem::create_directory(session->folder_ / "home");

  const std::filesystem::path busSocket = session->folder_ / "bus";
  session->bus_ = "unix:path=" + busSocket.string();
  const pid_t bus = session->spawn({detail::findProgram("dbus-daemon")->string(), "--session", "--nofork", "--nopidfile",
                                    "--address=" + session->bus_},
                                   {}, "dbus-daemon.log");
  if (bus > 0) session->children_.push_back(bus);
  if (bus < 0 || !waitFor(busSocket, std::chrono::seconds(10))) {
    whyNot = "dbus-daemon did not start: " + tail(session->folder_ / "dbus-daemon.log");
    return nullptr;
  }

  // The compositor runs one command in its session: this one tells what Xwayland it started, then
  // keeps the session open.
  const std::filesystem::path facts = session->folder_ / "facts";
  const std::string say = "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" + facts.string() +
                          ".part' && mv '" + facts.string() + ".part' '" + facts.string() + "' && exec sleep infinity";
  // KWin splits its session's command at spaces itself: the command is a script in the folder.
  const std::filesystem::path script = session->folder_ / "session.sh";
  if (kwin) std::ofstream(script) << say << "\n";
  const auto [width, height] = [&] {
    const std::size_t x = options.monitor.find('x');
    return std::pair{options.monitor.substr(0, x), x == std::string::npos ? "" : options.monitor.substr(x + 1)};
  }();
  const std::vector<std::string> command =
      kwin ? std::vector<std::string>{detail::findProgram("kwin_wayland")->string(), "--virtual", "--xwayland",
                                      "--no-lockscreen", "--width", width, "--height", height,
                                      "--socket", "parlet-wayland", "--exit-with-session", "/bin/sh " + script.string()}
           : std::vector<std::string>{detail::findProgram("mutter")->string(), "--wayland", "--headless",
                                      "--virtual-monitor", options.monitor, "--wayland-display=parlet-wayland", "--",
                                      "/bin/sh", "-c", say};
  session->compositor_ = compositor.first;
  const std::string log = session->compositor_ + ".log";
  // KWin offers its fake input, which the tests type through, to every client.
  const pid_t started = session->spawn(command,
                                       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                        {"XAUTHORITY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt},
                                        {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", kwin ? std::optional<std::string>("1") : std::nullopt}},
                                       log);
  if (started > 0) session->children_.push_back(started);
  if (started < 0 || !waitFor(facts, std::chrono::seconds(60))) {
    whyNot = session->compositor_ + " did not start a headless Wayland session with Xwayland: " + tail(session->folder_ / log);
    return nullptr;
  }
  const std::string text = readFile(facts);
  const std::size_t newline = text.find('\n');
  session->display_ = text.substr(0, newline);
  session->xauthority_ = newline == std::string::npos ? "" : text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
  session->wayland_ = (runtime / "parlet-wayland").string();
  if (session->display_.empty()) {
    whyNot = session->compositor_ + " started no Xwayland: " + tail(session->folder_ / log);
    return nullptr;
  }
  session->xLockHolder_ = lockHolder("/tmp/.X" + session->display_.substr(1) + "-lock");
  const std::vector<std::pair<std::string, std::optional<std::string>>> variables = {
      {"WAYLAND_DISPLAY", session->wayland_},
      {"DISPLAY", session->display_},
      {"XAUTHORITY", session->xauthority_.empty() ? std::nullopt : std::optional(session->xauthority_)},
      {"DBUS_SESSION_BUS_ADDRESS", session->bus_}};
  for (const auto& [name, value] : variables) {
    session->savedEnvironment_.emplace_back(name, platform::system::environmentVariable(name.c_str()));
    platform::system::setEnvironmentVariable(name, value);
  }
  return session;
}

WaylandSession::~WaylandSession() {
  stopLaunched();
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) detail::stopProcess(*it, true);
  removeXDisplaysOf(xLockHolder_);
  for (auto it = savedEnvironment_.rbegin(); it != savedEnvironment_.rend(); ++it)
    platform::system::setEnvironmentVariable(it->first, it->second);
  std::error_code ignored;
  if (folder_.empty()) return;
  unmountBelow(folder_);  // the virtual file systems' FUSE mount, should its program have been killed
  std::filesystem::remove_all(folder_, ignored);
}

pid_t WaylandSession::spawn(const std::vector<std::string>& command,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
                            const std::string& logName, int outFd) const {
  // The session's own variables, then the caller's, which replace any of the same name.
  detail::Variables variables = {{"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                                 {"GSETTINGS_BACKEND", "memory"},
                                 {"TMPDIR", (folder_ / "tmp").string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_.empty() ? std::nullopt : std::optional(bus_)}};
  const detail::Variables home = detail::homeAt(folder_ / "home");
  variables.insert(variables.end(), home.begin(), home.end());
  if (!wayland_.empty())
    variables.insert(variables.end(), {{"WAYLAND_DISPLAY", wayland_}, {"DISPLAY", display_},
                                       {"XAUTHORITY", xauthority_.empty() ? std::nullopt : std::optional(xauthority_)}});
  variables.insert(variables.end(), environment.begin(), environment.end());
  detail::SpawnOptions options;
  options.environment = detail::environmentWith(variables);
  options.log = folder_ / logName;
  options.outFd = outFd;
  options.newProcessGroup = true;
  return detail::spawnProcess(command, options);
}

pid_t WaylandSession::launch(const std::vector<std::string>& command,
                             const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
  if (command.empty()) return -1;
  std::vector<std::string> resolved = command;
  if (resolved[0].find('/') == std::string::npos) {
    auto program = detail::findProgram(resolved[0]);
    if (!program) return -1;
    resolved[0] = program->string();
  }
  const pid_t pid = spawn(resolved, environment, "launched.log");
  if (pid > 0) launched_.push_back(pid);
  return pid;
}

std::pair<int, std::string> WaylandSession::run(const std::vector<std::string>& command) {
  if (command.empty()) return {-1, ""};
  std::vector<std::string> resolved = command;
  if (resolved[0].find('/') == std::string::npos) {
    auto program = detail::findProgram(resolved[0]);
    if (!program) return {-1, ""};
    resolved[0] = program->string();
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = spawn(resolved, {}, "run.log", out[1]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

void WaylandSession::stop(pid_t pid) {
  for (auto it = launched_.begin(); it != launched_.end(); ++it)
    if (*it == pid) {
      detail::stopProcess(pid, true);
      launched_.erase(it);
      return;
    }
}

void WaylandSession::stopLaunched() {
  for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) detail::stopProcess(*it, true);
  launched_.clear();
}

bool WaylandSession::busNameTaken(const std::string& name) const {
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bus_), "parlet-wayland-session-names");
  return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(QString::fromStdString(name));
}

}  // namespace testsupport
