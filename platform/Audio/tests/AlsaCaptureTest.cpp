// The real capture backend against a sound server of the test's own whose microphone hears a tone
// live, with an ALSA configuration file of the test's own beside the system's: what a key press
// opens, how often the configuration is read, that the microphone is closed between presses, and
// that a sound server that comes or changes after the configuration was read is found.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Audio/AudioSystemLog.h"
#include "platform/Audio/CaptureEngine.h"
#include "platform/Audio/CaptureInput.h"
#include "platform/Audio/tests/FileOpens.h"
#include "platform/Audio/tests/PulseAudioServer.h"
#include "platform/Audio/tests/SoundConfiguration.h"
#include "platform/Audio/tests/StandardError.h"
#include "testsupport/Fixtures.h"

namespace platform::audio {
namespace {

using audiotest::LiveTone;
using std::chrono::milliseconds;

// One key press on the default device: the first 0.2 s it hears, mixed to one channel, in its own
// rate; nothing when it cannot start or hears nothing in 5 s. With `leadingSilence` (PipeWire), up
// to 1 s of exact silence before the first sound is left out: a server started just before the
// press delivers silence until the tone spoken into it has come through its graph, later still on
// a busy machine. How soon a press hears speech is the recorder's tests' concern.
struct Heard {
  std::vector<float> samples;
  double rate = 0;
};
std::optional<Heard> press(bool leadingSilence = false) {
  auto engine = makeDefaultCaptureEngine();
  std::mutex mutex;
  Heard heard;
  try {
    heard.rate = engine->inputFormat().sampleRate();
    std::size_t silenceLeft = leadingSilence ? static_cast<std::size_t>(heard.rate * 1.0) : 0;
    engine->installTap(512, [&, silenceLeft](const AudioPCMBuffer& buffer) mutable {
      std::lock_guard lock(mutex);
      for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        const float sample = buffer.floatChannelData(0)[i];
        if (heard.samples.empty() && sample == 0.0f && silenceLeft > 0) {
          --silenceLeft;
          continue;
        }
        heard.samples.push_back(sample);
      }
    });
    engine->start();
  } catch (const CaptureError&) {
    return std::nullopt;
  }
  const auto wanted = static_cast<std::size_t>(heard.rate * 0.2);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard lock(mutex);
      if (heard.samples.size() >= wanted) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  engine->stop();
  engine->reset();
  std::lock_guard lock(mutex);
  if (heard.samples.size() < wanted) return std::nullopt;
  heard.samples.resize(wanted);
  return heard;
}

// The frequency of a tone from its zero crossings. From PipeWire, the runs of silence its graph
// fills in for cycles that ran late (exact zeros, which a tone never holds 32 of in a row) are left
// out, so long as they are under a quarter of what was heard; PulseAudio's microphone has none.
double frequencyOf(const Heard& heard, const audiotest::PulseAudioServer& server) {
  const std::vector<float>& samples = heard.samples;
  std::vector<bool> filled(samples.size(), false);
  if (server.pipeWire()) {
    for (std::size_t start = 0, end; start < samples.size(); start = end + 1) {
      for (end = start; end < samples.size() && samples[end] == 0.0f; ++end) {}
      if (end - start >= 32) std::fill(filled.begin() + static_cast<std::ptrdiff_t>(start), filled.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
  }
  const auto kept = static_cast<std::size_t>(std::count(filled.begin(), filled.end(), false));
  if (kept < samples.size() * 3 / 4) return 0;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    crossings += !filled[i - 1] && !filled[i] && (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / (static_cast<double>(kept) / heard.rate);
}

// Waits up to 2 s for the server to serve no recording; whether it came to that.
bool microphoneClosed(const audiotest::PulseAudioServer& server) {
  for (int i = 0; i < 200; ++i) {
    const std::optional<int> recordings = server.recordings();
    if (!recordings || *recordings == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// The lines of the audio-system log while the object lives.
class SystemLines {
 public:
  SystemLines() {
    setAudioSystemLog([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~SystemLines() { setAudioSystemLog(nullptr); }
  int count(const std::string& start) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.starts_with(start);
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

const char* const kConfigurationRead = "ALSA: read the sound configuration";

// JACK's library where the system keeps ALSA's; nothing when JACK is not installed.
std::optional<std::filesystem::path> jackLibrary() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&snd_pcm_open), &info) || !info.dli_fname) return std::nullopt;
  const auto library = std::filesystem::path(info.dli_fname).parent_path() / "libjack.so.0";
  if (!std::filesystem::exists(library)) return std::nullopt;
  return library;
}

// PipeWire's ALSA plugin where the system keeps ALSA's plugins; nothing without pipewire-alsa.
std::optional<std::filesystem::path> pipeWirePlugin() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&snd_pcm_open), &info) || !info.dli_fname) return std::nullopt;
  const auto plugin = std::filesystem::path(info.dli_fname).parent_path() / "alsa-lib" / "libasound_module_pcm_pipewire.so";
  if (!std::filesystem::exists(plugin)) return std::nullopt;
  return plugin;
}

// ALSA's default as a GNOME desktop has it: PipeWire's own device (pipewire-alsa), with no way
// through PulseAudio's protocol. Presses record from the PipeWire the test speaks into, whose
// session manager links them to its default source.
TEST(AlsaCaptureTest, ThroughPipeWiresOwnDevicePressesRecordFromThePipeWireTheyReach) {
  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
  if (!server.pipeWire()) GTEST_SKIP() << "the tests' sound server is PulseAudio on this machine";
  if (!pipeWirePlugin()) GTEST_SKIP() << "PipeWire's ALSA plugin is not installed (pipewire-alsa)";
  testsupport::TempDir folder;
  testsupport::EnvironmentGuard environment;
  environment.set("PULSE_SERVER", "unix:" + (folder.path() / "nobody").string());
  const audiotest::AlsaConfiguration configuration(folder.path() / "test.conf", "pcm.!default { type pipewire }\n",
                                                   audiotest::AlsaConfiguration::Order::overTheSystem);
  const LiveTone speech(server, 660);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::optional<Heard> heard = press(true);
    ASSERT_TRUE(heard) << "the press heard nothing:\n" << server.log();
    EXPECT_NEAR(frequencyOf(*heard, server), 660, 30);
  }
}

// The sound server dies while a press records from it, reached by either of ALSA's ways: the capture
// ends at once with the reason, and its reader leaves. (A reader that restarts a stream whose server
// is gone again and again never leaves: it spins, keeps the stream, and outlives the process's exit.)
TEST(AlsaCaptureTest, ASoundServerThatDiesEndsTheCaptureWithItsReason) {
  struct Case {
    const char* name;
    const char* device;
    bool pipeWiresOwn;
  };
  const Case cases[] = {{"PulseAudio's protocol", "pcm.!default { type pulse }\n", false},
                        {"PipeWire's own device", "pcm.!default { type pipewire }\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
    if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
    if (c.pipeWiresOwn && (!server.pipeWire() || !pipeWirePlugin())) {
      std::cout << "left out, no PipeWire reached through pipewire-alsa: " << c.name << "\n";
      continue;
    }
    testsupport::TempDir folder;
    const audiotest::AlsaConfiguration configuration(folder.path() / "test.conf", c.device,
                                                     audiotest::AlsaConfiguration::Order::overTheSystem);
    std::optional<LiveTone> speech(std::in_place, server, 440);
    auto engine = makeDefaultCaptureEngine();
    std::atomic<std::uint64_t> frames{0};
    std::promise<std::string> failure;
    std::once_flag failed;
    engine->installTap(512, [&](const AudioPCMBuffer& buffer) { frames += buffer.frameLength(); });
    engine->setFailureHandler([&](const CaptureError& error) {
      std::call_once(failed, [&] { failure.set_value(error.what()); });
    });
    engine->start();
    for (int i = 0; i < 500 && frames == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(frames, 0u) << "the press heard nothing:\n" << server.log();
    speech.reset();
    server.kill();
    std::future<std::string> reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the capture went on after its sound server died";
    EXPECT_TRUE(reported.get().starts_with("Audio capture stopped: "));
    EXPECT_FALSE(engine->isRunning());
  }
}

// The configuration also defines a device behind a sound server of its own, which counts who
// connects. Readying the audio system and three key presses read the configuration once, never
// open that device (nor any other but the microphone), print nothing, and leave the microphone
// closed before, between and after the presses.
TEST(AlsaCaptureTest, KeyPressesOpenOnlyTheMicrophoneAndReadTheConfigurationOnce) {
  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
  testsupport::TempDir folder;
  audiotest::OtherServer other(folder.path() / "other");
  const audiotest::AlsaConfiguration configuration(folder.path() / "test.conf", other.deviceDefinition("other"));
  const LiveTone speech(server, 440);
  SystemLines lines;
  const std::string printed = audiotest::standardErrorOf([&] {
    prepareCapture();
    std::this_thread::sleep_for(milliseconds(500));  // start-up, then the user reaches for the key
    EXPECT_TRUE(microphoneClosed(server)) << "readying the audio system opened the microphone";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::optional<Heard> heard = press(server.pipeWire());
      ASSERT_TRUE(heard) << "the press heard nothing:\n" << server.log();
      EXPECT_NEAR(frequencyOf(*heard, server), 440, 30);
      EXPECT_TRUE(microphoneClosed(server)) << "the microphone stayed open after the release";
    }
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(other.connections(), 0) << "a key press opened a device it does not record from";
  EXPECT_EQ(lines.count(kConfigurationRead), 1);
}

// Where JACK is installed (ALSA's plugins bring it), a key press does not even open its library to
// see whether it is loaded: only the microphone's plugin is touched.
TEST(AlsaCaptureTest, KeyPressesLeaveJacksLibraryAlone) {
  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
  const std::optional<std::filesystem::path> library = jackLibrary();
  if (!library) GTEST_SKIP() << "JACK's library is not installed";
  const LiveTone speech(server, 440);
  prepareCapture();
  std::this_thread::sleep_for(milliseconds(500));
  audiotest::FileOpens jack(*library);
  if (jack.whyNot()) GTEST_SKIP() << *jack.whyNot();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(press()) << "the press heard nothing:\n" << server.log();
  EXPECT_EQ(jack.count(), 0) << "the presses opened " << library->string();
}

// A sound server that stops answering while a recording runs: closing that recording's stream waits
// for it, on the thread that closes it; a press meanwhile, on a server that answers, records at once.
TEST(AlsaCaptureTest, AStreamWhoseSoundServerHangsDoesNotHoldUpTheNextPress) {
  audiotest::PulseAudioServer hung(audiotest::PulseAudioServer::Microphone::live);
  if (hung.whyNot()) GTEST_SKIP() << *hung.whyNot();
  std::unique_ptr<CaptureStream> stream;
  {
    const LiveTone speech(hung, 440);
    const std::shared_ptr<CaptureInput> input = makeAlsaInput();
    std::optional<AudioPCMBuffer> buffer = AudioPCMBuffer::make(input->inputFormat(), 512);
    stream = input->open(512);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(stream->read(*buffer), std::nullopt);
  }
  hung.freeze();
  std::thread closing([&] { stream.reset(); });
  std::this_thread::sleep_for(milliseconds(200));  // the close waits for the server

  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  ASSERT_EQ(server.whyNot(), std::nullopt);
  const LiveTone speech(server, 880);
  std::optional<Heard> heard;
  std::atomic<bool> done{false};
  std::thread pressing([&] {
    heard = press(server.pipeWire());
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(milliseconds(10));
  const bool inTime = done;
  hung.thaw();  // lets a press that waits for the close go on
  pressing.join();
  closing.join();
  EXPECT_TRUE(inTime) << "the press waited for the hung stream to close";
  ASSERT_TRUE(heard) << "the press heard nothing:\n" << server.log();
  EXPECT_NEAR(frequencyOf(*heard, server), 880, 30);
}

// The reader is held back for 1.2 s while the microphone hears a tone (a busy machine that does not
// run it in time): once it runs again it gets everything the microphone heard meanwhile, as the
// device's buffer held it, and what reaches the tap keeps pace with the clock.
TEST(AlsaCaptureTest, AReaderHeldBackLosesNothing) {
  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
  const LiveTone speech(server, 440);
  SystemLines lines;
  auto engine = makeDefaultCaptureEngine();
  const double rate = engine->inputFormat().sampleRate();
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::optional<Clock::time_point> first;
  std::uint64_t frames = 0;
  bool held = false;
  engine->installTap(512, [&](const AudioPCMBuffer& buffer) {
    std::unique_lock lock(mutex);
    if (!first) first = Clock::now();
    frames += buffer.frameLength();
    if (!held && frames > rate * 0.5) {
      held = true;
      lock.unlock();
      std::this_thread::sleep_for(milliseconds(1200));
    }
  });
  engine->start();
  std::this_thread::sleep_for(milliseconds(3500));
  std::uint64_t heard;
  double elapsed;
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(first && held) << server.log();
    heard = frames;
    elapsed = std::chrono::duration<double>(Clock::now() - *first).count();
  }
  engine->stop();
  engine->reset();
  EXPECT_GT(double(heard) / rate, elapsed - 0.25) << "audio was lost while the reader was held back";
  EXPECT_EQ(lines.count("ALSA: the input overflowed"), 0);
}

// The configuration is read while no sound server runs; then one comes: the next press finds it.
// That one goes and another comes in its place: the press after finds that one.
TEST(AlsaCaptureTest, ASoundServerThatComesOrChangesAfterTheConfigurationWasReadIsFoundAtTheNextPress) {
  testsupport::TempDir folder;
  testsupport::EnvironmentGuard environment;
  environment.set("PULSE_SERVER", "unix:" + (folder.path() / "nobody").string());
  const audiotest::AlsaConfiguration configuration(folder.path() / "test.conf", "# the system's configuration alone\n");
  SystemLines lines;
  press();  // no sound server: no microphone, or a sound card's, whichever this machine has
  ASSERT_GE(lines.count(kConfigurationRead), 1) << "the press did not read the configuration while no server ran";

  for (double frequency : {440.0, 880.0}) {
    SCOPED_TRACE(frequency);
    audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
    if (server.whyNot()) GTEST_SKIP() << *server.whyNot();
    const LiveTone speech(server, frequency);
    const std::optional<Heard> heard = press(server.pipeWire());
    ASSERT_TRUE(heard) << "the press did not find the sound server";
    EXPECT_NEAR(frequencyOf(*heard, server), frequency, 30);
  }
}

}  // namespace
}  // namespace platform::audio
