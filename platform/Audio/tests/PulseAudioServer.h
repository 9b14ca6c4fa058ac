// A sound server of a test's own that speaks PulseAudio's protocol, in a private folder: a pipe
// source ("mic", 16 kHz mono 16-bit) that the test speaks into, and the process's PULSE_SERVER
// pointed at it, so that ALSA's pulse device (libasound2-plugins) and with it our capture hear what
// the test writes; a PipeWire server also takes the process's PipeWire clients, so that ALSA's
// default reaches it where that is PipeWire's own device (pipewire-alsa, as on a GNOME desktop).
// The server is PulseAudio where it is installed, else PipeWire with its PulseAudio service and
// its session manager (a desktop's own, which PulseAudio's package would replace), started
// privately with no device of the machine; PARLET_TEST_SOUND_SERVER=pipewire|pulseaudio
// chooses. When no server can be had, `whyNot` says why and the test skips. Stopping the writes
// with the pipe still open is a source that stops delivering. A plain source keeps what is written
// while nobody records and hands it to the next recording; a live one (`Microphone::live`) is always
// heard by the server, as a real microphone is, so a recording gets only what is spoken after it
// began: speak into it at the pace of speech (speakLive), and before a recording that must begin
// with it wait until earlier speech is heard out (heardOut). `freeze` stops the server's process, a
// sound server that hangs, until `thaw`; `kill` ends it for good. Servers nest: each points
// the process at itself while it lives, so the last one made goes first. A `LiveTone` keeps a live
// microphone hearing a tone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Fixtures.h"

extern char** environ;

namespace audiotest {

class PulseAudioServer {
 public:
  enum class Microphone { holdsAudio, live };

  explicit PulseAudioServer(Microphone microphone = Microphone::holdsAudio) {
    const auto& dir = folder_.path();
    std::vector<std::string> modules = {"module-pipe-source source_name=mic file=" + (dir / "mic").string() +
                                        " format=s16le rate=16000 channels=1"};
    // A loopback into a sink that goes nowhere keeps the source read all the time.
    if (microphone == Microphone::live)
      modules.insert(modules.end(), {"module-null-sink sink_name=drain", "module-loopback source=mic sink=drain"});
    environment_.set("PULSE_SERVER", "unix:" + (dir / "native").string());
    // The clients' cookie too: else the first one makes it in the user's settings.
    environment_.set("PULSE_COOKIE", (dir / "config" / "pulse" / "cookie").string());
    const char* const chosen = std::getenv("PARLET_TEST_SOUND_SERVER");
    const std::string wanted = chosen ? chosen : "";
    if (wanted != "pipewire" && find("pulseaudio")) {
      startPulseAudio(modules);
    } else if (wanted != "pulseaudio" && find("pipewire") && find("pipewire-pulse") && find("wireplumber")) {
      // PipeWire's pipe source is read at the graph's pace and plays silence once the pipe is empty.
      if (microphone == Microphone::holdsAudio) {
        whyNot_ = "PipeWire's pipe source neither holds back what is written nor stops delivering when the test "
                  "stops speaking; this test needs PulseAudio's";
        return;
      }
      startPipeWire(modules);
    } else {
      whyNot_ = wanted.empty() ? "neither pulseaudio nor pipewire with pipewire-pulse and wireplumber is installed"
                               : wanted + " (PARLET_TEST_SOUND_SERVER) is not installed whole";
      return;
    }
    if (whyNot_) return;
    // The source makes the pipe, then opens it for reading: until then a writer that does not wait is
    // refused. From then on the source reads it; it stays open for writing while the server runs.
    for (int i = 0; i < 200 && pipe_ < 0 && !ended(); ++i) {
      pipe_ = ::open((dir / "mic").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (pipe_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pipe_ < 0) {
      whyNot_ = "the sound server did not come up: " + log();
      return;
    }
    // PipeWire's session manager links a recording to the default source once it has chosen the
    // microphone as that, and a live microphone is heard once it has linked the loopback.
    if (manager_ > 0 && !waitForMicrophone(microphone == Microphone::live)) {
      whyNot_ = "PipeWire's session manager did not make the microphone the default source, or run it: " + log();
      return;
    }
    if (pipeWire_ && microphone == Microphone::live) measureDelay();
  }

  ~PulseAudioServer() {
    if (pipe_ >= 0) ::close(pipe_);
    for (pid_t* process : {&manager_, &pid_}) {
      if (*process <= 0) continue;
      ::kill(*process, SIGTERM);
      ::kill(*process, SIGCONT);  // a frozen server ends too
      ::waitpid(*process, nullptr, 0);
    }
  }

  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  const std::optional<std::string>& whyNot() const { return whyNot_; }
  // Whether the server is PipeWire, whose graph, when a cycle runs late on a busy machine, fills
  // what its streams missed with silence, a whole period (256 frames) at a time.
  bool pipeWire() const { return pipeWire_; }

  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // The server dies at once (SIGKILL), as one that crashes or is killed by its user.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Writes the samples into the source as 16-bit PCM at 16 kHz.
  void speak(const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
    const char* bytes = reinterpret_cast<const char*>(pcm.data());
    std::size_t left = pcm.size() * sizeof(std::int16_t);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (left > 0) {
      const ssize_t n = ::write(pipe_, bytes, left);
      if (n > 0) {
        bytes += n;
        left -= static_cast<std::size_t>(n);
        giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << "cannot speak into the sound server: " << std::strerror(errno);
        return;
      } else if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the sound server read nothing for 10 s";
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the pipe is full: the source reads on
      }
    }
  }

  // Speaks the samples in 10 ms pieces, each when its time comes, as a microphone hears speech;
  // returns when the last piece is heard (its time has come), or early when `stop` turns true.
  // Speech that follows earlier speech without a pause goes on at the same pace. PipeWire's source
  // reads the pipe in whole periods and fills what is missing with silence, so there each piece is
  // written a little ahead of its time, as a microphone's own buffer would hold it.
  void speakLive(const std::vector<float>& samples, const std::atomic<bool>* stop = nullptr) {
    auto due = std::max(std::chrono::steady_clock::now(), nextPiece_);
    for (std::size_t at = 0; at < samples.size() && !(stop && *stop); at += 160) {
      std::this_thread::sleep_until(due - lead_);
      speak(std::vector<float>(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 160)));
      due += std::chrono::milliseconds(10);
      nextPiece_ = due;
    }
    // Written ahead by the lead, the last words are not yet heard: a caller that stops recording a
    // moment after this returns must not cut them off.
    if (!(stop && *stop)) std::this_thread::sleep_until(due);
  }

  // Returns once the microphone has heard everything spoken into it, so that a recording started
  // now gets none of it. On a busy machine PipeWire's source falls behind what was written (a late
  // cycle plays silence and the speech waits behind it), so there a click after it is listened for.
  void heardOut() {
    std::this_thread::sleep_until(nextPiece_);
    if (pipeWire_) clickDelay();
  }

  // The recordings of clients the server is serving now (its loopback, which no client owns, left
  // out); nothing without pactl.
  std::optional<int> recordings() const {
    const std::optional<std::string> out = pactl("list source-outputs short");
    if (!out) return std::nullopt;
    int count = 0;
    std::istringstream lines(*out);
    for (std::string index, source, client; lines >> index >> source >> client;) {
      std::string rest;
      std::getline(lines, rest);
      count += client != "-" && rest.find("module-loopback") == std::string::npos;
    }
    return count;
  }

  std::string log() const {
    std::string text;
    for (const char* name : {"server.log", "manager.log"}) {
      std::ifstream in(folder_.path() / name);
      if (!in) continue;
      std::stringstream read;
      read << in.rdbuf();
      text += read.str();
    }
    return text;
  }

 private:
  void startPulseAudio(const std::vector<std::string>& modules) {
    const auto& dir = folder_.path();
    std::ofstream config(dir / "default.pa");
    config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string() << "\n";
    for (const std::string& module : modules) config << "load-module " << module << "\n";
    config << "set-default-source mic\n";
    config.close();
    pid_ = spawn(*find("pulseaudio"),
                 {"-n", "-F", (dir / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--log-target=stderr"},
                 "server.log");
    if (pid_ < 0) whyNot_ = "pulseaudio could not be started";
  }

  // PipeWire in one process with its PulseAudio service, which loads the modules, and its session
  // manager (WirePlumber) beside it, which links streams; both without the machine's sound cards,
  // cameras, Bluetooth or D-Bus, so that the desktop's own server is left alone.
  void startPipeWire(const std::vector<std::string>& modules) {
    const auto& dir = folder_.path();
    std::ofstream config(dir / "pipewire.conf");
    // The graph runs at the microphone's rate, so nothing is resampled, in periods of 16 ms, shorter
    // than the lead of live speech (speakLive), so that the source finds each period written.
    config << "context.properties = { core.daemon = true core.name = pipewire-0 default.clock.rate = 16000"
              " default.clock.allowed-rates = [ 16000 ] default.clock.quantum = 256 default.clock.min-quantum = 256"
              " default.clock.max-quantum = 256 }\n"
              "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }\n"
              "context.modules = [\n";
    for (const char* module : {"protocol-native", "metadata", "access", "spa-node-factory", "client-node",
                               "client-device", "adapter", "link-factory", "session-manager"})
      config << "  { name = libpipewire-module-" << module << " }\n";
    config << "  { name = libpipewire-module-protocol-pulse args = { server.address = [ \"unix:" << (dir / "native").string()
           << "\" ] } }\n]\n"
              "context.objects = [ { factory = spa-node-factory args = { factory.name = support.node.driver"
              " node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } } ]\n"
              "pulse.cmd = [\n";
    for (const std::string& module : modules) config << "  { cmd = \"load-module\" args = \"" << module << "\" }\n";
    config << "]\n";
    config.close();
    // The session manager's devices off: as Lua settings where it reads those (WirePlumber 0.4,
    // whose own settings are Lua too), else as a profile (0.5, which refuses Lua files).
    const auto manager = dir / "config" / "wireplumber";
    if (std::filesystem::is_directory("/usr/share/wireplumber/main.lua.d")) {
      std::filesystem::create_directories(manager / "main.lua.d");
      std::filesystem::create_directories(manager / "bluetooth.lua.d");
      std::ofstream(manager / "main.lua.d" / "51-test.lua")
          << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"
             "default_access.properties[\"enable-flatpak-portal\"] = false\n";
      std::ofstream(manager / "bluetooth.lua.d" / "51-test.lua") << "bluez_monitor.enabled = false\n";
    }
    std::filesystem::create_directories(manager / "wireplumber.conf.d");
    std::ofstream(manager / "wireplumber.conf.d" / "51-test.conf")
        << "wireplumber.profiles = {\n  main = {\n    monitor.alsa = disabled\n    monitor.alsa-midi = disabled\n"
           "    monitor.bluez = disabled\n    monitor.bluez-midi = disabled\n    monitor.v4l2 = disabled\n"
           "    monitor.libcamera = disabled\n    support.dbus = disabled\n    support.reserve-device = disabled\n"
           "    support.portal-permissionstore = disabled\n    support.logind = disabled\n  }\n}\n";
    lead_ = std::chrono::milliseconds(40);
    pipeWire_ = true;
    environment_.set("PIPEWIRE_RUNTIME_DIR", dir.string());
    environment_.set("PIPEWIRE_REMOTE", "pipewire-0");
    pid_ = spawn(*find("pipewire"), {"-c", (dir / "pipewire.conf").string()}, "server.log");
    if (pid_ < 0) {
      whyNot_ = "pipewire could not be started";
      return;
    }
    // The socket is there once bound, and takes connections once the server listens: a session
    // manager that comes in between fails and ends.
    for (int i = 0; i < 200 && !accepts(dir / "pipewire-0"); ++i) {
      if (ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    manager_ = spawn(*find("wireplumber"), {}, "manager.log");
    if (manager_ < 0) whyNot_ = "wireplumber could not be started";
  }

  // PipeWire's pipe source hands on what is written into the pipe a while later (0.45 s with
  // PipeWire 1.4), which a microphone does not: live speech is written ahead by that delay, so that
  // the source hears each piece at its time.
  void measureDelay() {
    if (const std::optional<std::chrono::milliseconds> delay = clickDelay()) lead_ = std::max(lead_, *delay);
    // What was written is heard out before a test speaks.
    std::this_thread::sleep_for(lead_);
  }

  // How long a click written into the microphone after what was spoken takes to reach a recording
  // of it (parec), which starts at once as ours does; nothing without parec or when the click is not
  // heard in 2 s. Once it returns the source has heard everything written before the click.
  std::optional<std::chrono::milliseconds> clickDelay() {
    const std::optional<std::string> parec = find("parec");
    if (!parec) return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {*parec, "--device=mic", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                     "--latency-msec=10"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t recorder = -1;
    const bool started = posix_spawn(&recorder, parec->c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    using Clock = std::chrono::steady_clock;
    // Reads the recording until `heard` says stop or `until`; whether `heard` did.
    auto listen = [&](Clock::time_point until, auto&& heard) {
      std::int16_t samples[512];
      while (Clock::now() < until) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = ::read(out[0], samples, sizeof samples);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n / 2; ++i)
          if (heard(samples[i])) return true;
      }
      return false;
    };
    std::optional<std::chrono::milliseconds> delay;
    // The recording runs once it delivers; then 0.1 s of silence, and the click.
    if (started && listen(Clock::now() + std::chrono::seconds(5), [](std::int16_t) { return true; })) {
      speak(std::vector<float>(1600, 0.0f));
      listen(Clock::now() + std::chrono::milliseconds(100), [](std::int16_t) { return false; });
      const auto clicked = Clock::now();
      speak(std::vector<float>(160, 0.5f));
      if (listen(clicked + std::chrono::seconds(2), [](std::int16_t sample) { return sample > 8000; }))
        delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    }
    if (recorder > 0) {
      ::kill(recorder, SIGTERM);
      ::waitpid(recorder, nullptr, 0);
    }
    ::close(out[0]);
    return delay;
  }

  // Starts `program` with the private folder's environment, its output into `logName` there.
  pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const char* logName) {
    const std::string dir = folder_.path().string();
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir,
                                          "XDG_CONFIG_HOME=" + dir + "/config", "XDG_STATE_HOME=" + dir + "/state",
                                          "PULSE_RUNTIME_PATH=" + dir, "PULSE_STATE_PATH=" + dir, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder_.path() / logName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  // Whether a server listens on the socket at `path`.
  static bool accepts(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  // Whether a process of the server has ended (and is reaped).
  bool ended() {
    bool any = false;
    for (pid_t* process : {&pid_, &manager_})
      if (*process > 0 && ::waitpid(*process, nullptr, WNOHANG) == *process) *process = -1, any = true;
    return any;
  }

  bool waitForMicrophone(bool running) {
    for (int i = 0; i < 400; ++i) {
      if (ended()) return false;
      const auto source = pactl("get-default-source");
      bool heard = !running;
      if (const auto sources = running ? pactl("list sources short") : std::nullopt) {
        std::istringstream lines(*sources);
        for (std::string line; std::getline(lines, line);)
          heard = heard || (line.find("\tmic\t") != std::string::npos && line.ends_with("RUNNING"));
      }
      if (source && source->starts_with("mic\n") && heard) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // pactl's output for `command` on this server; nothing without pactl or when it fails.
  static std::optional<std::string> pactl(const std::string& command) {
    const std::optional<std::string> program = find("pactl");
    if (!program) return std::nullopt;
    std::FILE* out = ::popen((*program + " " + command + " 2>/dev/null").c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, out)) text += chunk;
    return ::pclose(out) == 0 ? std::optional<std::string>(text) : std::nullopt;
  }

  static std::optional<std::string> find(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      const std::string path = std::string(dir) + "/" + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
  }

  testsupport::TempDir folder_;
  testsupport::EnvironmentGuard environment_;
  pid_t pid_ = -1;      // the server
  pid_t manager_ = -1;  // PipeWire's session manager
  int pipe_ = -1;
  bool pipeWire_ = false;
  std::chrono::milliseconds lead_{0};                   // how far ahead of its time live speech is written
  std::chrono::steady_clock::time_point nextPiece_{};  // the time of the piece after the last one spoken live
  std::optional<std::string> whyNot_;
};

// The server's microphone hears a tone of `frequency`, live, until the object goes.
class LiveTone {
 public:
  LiveTone(PulseAudioServer& server, double frequency)
      : thread_([this, &server, frequency] {
          std::vector<float> second(16000);
          for (std::size_t i = 0; i < second.size(); ++i)
            second[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * double(i) / 16000));
          while (!done_) server.speakLive(second, &done_);
        }) {}
  ~LiveTone() {
    done_ = true;
    thread_.join();
  }
  LiveTone(const LiveTone&) = delete;
  LiveTone& operator=(const LiveTone&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace audiotest
