#include "platform/Audio/CaptureEngine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Audio/AudioSystemLog.h"
#include "platform/Audio/CaptureInput.h"
#include "platform/Audio/FakeCaptureEngine.h"
#include "platform/Audio/FakeCaptureInput.h"
#include "platform/Audio/tests/StandardError.h"

namespace platform::audio {
namespace {

// Whatever the machine has (these build machines have no sound card), listing and starting either
// work or throw CaptureError; they never crash.
TEST(CaptureEngineTest, RealBackendFailsCleanlyWithoutDevices) {
  try {
    for (const auto& device : listInputDevices()) EXPECT_GT(device.inputChannels, 0u);
  } catch (const CaptureError&) {
  }
  auto engine = makeDefaultCaptureEngine();
  EXPECT_NE(engine->setInputDevice(999999), 0);
  try {
    engine->installTap(1600, [](const AudioPCMBuffer&) {});
    engine->start();
    engine->stop();
  } catch (const CaptureError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  engine->reset();
}

// Opening the audio system on a machine without a sound card or a JACK server makes ALSA and JACK
// complain; their lines reach the audio-system log, none reaches standard error.
TEST(CaptureEngineTest, TheSoundLibrariesMessagesGoToTheLogNotToStandardError) {
  std::mutex mutex;
  std::vector<std::string> lines;
  setAudioSystemLog([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  const std::string printed = audiotest::standardErrorOf([] {
    try {
      listInputDevices();
      auto engine = makeDefaultCaptureEngine();
      engine->installTap(1600, [](const AudioPCMBuffer&) {});
      engine->start();
      engine->stop();
    } catch (const CaptureError&) {
    }
  });
  setAudioSystemLog(nullptr);
  EXPECT_EQ(printed, "");
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("ALSA: ") || line.starts_with("JACK: ")) << line;
    EXPECT_FALSE(line.ends_with("\n")) << line;
  }
  if (lines.empty()) GTEST_SKIP() << "the sound libraries had nothing to say on this machine";
}

TEST(FakeCaptureEngineTest, DeliversOnlyWhileRunning) {
  FakeCaptureEngine engine;
  int calls = 0;
  engine.installTap(1600, [&](const AudioPCMBuffer& buffer) { calls += static_cast<int>(buffer.frameLength()); });
  EXPECT_FALSE(engine.push({{1, 2, 3}}));
  engine.start();
  EXPECT_TRUE(engine.push({{1, 2, 3}}));
  engine.pause();
  EXPECT_FALSE(engine.push({{1}}));
  engine.start();
  engine.stop();
  EXPECT_FALSE(engine.push({{1}}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(engine.startCount(), 2);
}

TEST(FakeCaptureEngineTest, ACaptureFailureStopsTheEngineAndIsReportedOnce) {
  FakeCaptureEngine engine;
  engine.installTap(1600, [](const AudioPCMBuffer&) {});
  std::vector<std::string> failures;
  engine.setFailureHandler([&](const CaptureError& error) {
    EXPECT_EQ(error.kind, CaptureError::Kind::deviceFailure);
    failures.push_back(error.what());
  });
  EXPECT_FALSE(engine.failCapture("not running"));
  engine.start();
  EXPECT_TRUE(engine.failCapture("gone"));
  EXPECT_FALSE(engine.isRunning());
  EXPECT_FALSE(engine.push({{1}}));
  EXPECT_FALSE(engine.failCapture("again"));
  EXPECT_EQ(failures, std::vector<std::string>{"gone"});
  engine.start();
  EXPECT_TRUE(engine.push({{1}}));
}

using std::chrono::milliseconds;

// What reached a tap, and on which threads.
struct Received {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::thread::id> threads;
  CaptureEngine::TapBlock tap() {
    return [this](const AudioPCMBuffer& buffer) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
  return out;
}

// A read of the fake input stays stuck until the input is released: an operation that waits for one
// never returns by itself, so a bound this long tells it from one slowed by a busy machine.
constexpr milliseconds kStuckForever{5000};

// Runs `operation` on a thread of its own; whether it returned within `limit`. One that did not is
// let go by releasing the input, so that a faulty engine fails the test instead of hanging it.
bool returnsWithin(const std::function<void()>& operation, FakeCaptureInput& input, milliseconds limit) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    operation();
    done.set_value();
  });
  const bool quick = finished.wait_for(limit) == std::future_status::ready;
  if (!quick) input.release();
  runner.join();
  return quick;
}

TEST(ReaderCaptureEngineTest, DeliversWhatTheInputReadsInOrderOnAThreadOfItsOwn) {
  auto input = std::make_shared<FakeCaptureInput>(16000, 2);
  auto engine = makeReaderCaptureEngine(input);
  EXPECT_EQ(engine->inputFormat(), *AudioFormat::standard(16000, 2));
  EXPECT_NE(engine->setInputDevice(7), 0);
  Received received;
  engine->installTap(160, received.tap());
  input->deliver(ramp(480, 0));
  engine->start();
  EXPECT_TRUE(engine->isRunning());
  ASSERT_TRUE(input->waitForStarvedRead(milliseconds(5000)));  // all three reads done
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(received.samples, ramp(480, 0));
  ASSERT_EQ(received.threads.size(), 3u);
  EXPECT_NE(received.threads[0], std::this_thread::get_id());
  input->release();
  EXPECT_TRUE(input->waitForClosed(1, milliseconds(5000)));
  EXPECT_TRUE(input->closedOffTheOpeningThread());
}

// The input stops delivering while a read waits for it. Every way of ending the capture returns at
// once, and so does a new start (a second stream); nothing reaches the tap once the capture ended,
// even when the stuck reads come back with audio; each stuck stream is closed on its reader thread
// when its read returns; and a later start captures again.
TEST(ReaderCaptureEngineTest, EndingTheCaptureNeverWaitsForAStuckRead) {
  const std::vector<std::pair<const char*, std::function<void(std::shared_ptr<CaptureEngine>&)>>> endings = {
      {"pause", [](std::shared_ptr<CaptureEngine>& e) { e->pause(); }},
      {"stop", [](std::shared_ptr<CaptureEngine>& e) { e->stop(); }},
      {"reset", [](std::shared_ptr<CaptureEngine>& e) { e->reset(); }},
      {"destruction", [](std::shared_ptr<CaptureEngine>& e) { e.reset(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    auto input = std::make_shared<FakeCaptureInput>();
    auto engine = makeReaderCaptureEngine(input);
    Received received;
    engine->installTap(160, received.tap());
    input->deliver(ramp(160, 0));
    engine->start();
    ASSERT_TRUE(input->waitForStarvedRead(milliseconds(5000)));
    ASSERT_EQ(received.count(), 160u);

    EXPECT_TRUE(returnsWithin([&] { end(engine); }, *input, kStuckForever));
    int stuck = 1;
    if (engine) {
      EXPECT_FALSE(engine->isRunning());
      EXPECT_TRUE(returnsWithin([&] { engine->start(); }, *input, kStuckForever));
      EXPECT_TRUE(engine->isRunning());
      EXPECT_TRUE(returnsWithin([&] { end(engine); }, *input, kStuckForever));
      stuck = 2;
    }
    for (int i = 0; i < stuck; ++i) input->deliver(ramp(160, 1000));  // too late for the tap
    ASSERT_TRUE(input->waitForClosed(stuck, milliseconds(5000)));
    EXPECT_EQ(received.count(), 160u);

    if (engine) {
      engine->start();
      input->deliver(ramp(160, 3000));
      for (int i = 0; i < 5000 && received.count() < 320; ++i) std::this_thread::sleep_for(milliseconds(1));
      engine->stop();
      std::vector<float> expected = ramp(160, 0);
      for (float v : ramp(160, 3000)) expected.push_back(v);
      EXPECT_EQ(received.samples, expected);
    }
    input->release();
    EXPECT_TRUE(input->waitForClosed(input->opened(), milliseconds(5000)));
    EXPECT_TRUE(input->closedOffTheOpeningThread());
  }
}

// Whether this process may run a thread ahead of ordinary work (root, or limits that allow it).
bool mayRaisePriority() {
  rlimit realtime{}, nice{};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_RTPRIO, &realtime) == 0 && realtime.rlim_cur > 0) ||
         (::getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur > 20);
}

// The reader runs ahead of ordinary work where the process may (a busy desktop would keep it waiting
// past what the device holds), and audio the input dropped all the same reaches the overrun handler
// on the reader thread, capture going on.
TEST(ReaderCaptureEngineTest, TheReaderRunsAheadOfOrdinaryWorkAndReportsDroppedAudio) {
  auto input = std::make_shared<FakeCaptureInput>();
  auto engine = makeReaderCaptureEngine(input);
  std::mutex mutex;
  bool raised = false;
  std::vector<double> lost;
  std::vector<std::thread::id> threads;
  engine->installTap(160, [&](const AudioPCMBuffer&) {
    int policy = 0;
    sched_param parameters{};
    ::pthread_getschedparam(::pthread_self(), &policy, &parameters);
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::lock_guard lock(mutex);
    raised = policy == SCHED_RR || policy == SCHED_FIFO || nice < 0;
    threads.push_back(std::this_thread::get_id());
  });
  engine->setOverrunHandler([&](double seconds) {
    std::lock_guard lock(mutex);
    lost.push_back(seconds);
    threads.push_back(std::this_thread::get_id());
  });
  input->deliver(ramp(160, 0));
  engine->start();
  ASSERT_TRUE(input->waitForStarvedRead(milliseconds(5000)));
  input->overrun(0.43);
  input->deliver(ramp(320, 0));
  for (int i = 0; i < 5000; ++i) {
    std::lock_guard lock(mutex);
    if (threads.size() >= 4) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  engine->stop();
  input->release();
  std::lock_guard lock(mutex);
  EXPECT_EQ(lost, std::vector<double>{0.43});
  ASSERT_EQ(threads.size(), 4u);
  for (const auto& thread : threads) EXPECT_EQ(thread, threads[0]);
  if (mayRaisePriority()) {
    EXPECT_TRUE(raised) << "the reader runs at ordinary priority";
  }
}

TEST(ReaderCaptureEngineTest, AReadErrorStopsTheEngineAndIsReportedOnce) {
  auto input = std::make_shared<FakeCaptureInput>();
  auto engine = makeReaderCaptureEngine(input);
  Received received;
  std::promise<std::string> failure;
  int failures = 0;
  engine->installTap(160, received.tap());
  engine->setFailureHandler([&](const CaptureError& error) {
    EXPECT_EQ(error.kind, CaptureError::Kind::deviceFailure);
    if (++failures == 1) failure.set_value(error.what());
  });
  engine->start();
  input->failReads("Device unavailable");
  std::future<std::string> reported = failure.get_future();
  ASSERT_EQ(reported.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_EQ(reported.get(), "Audio capture stopped: Device unavailable");
  EXPECT_TRUE(input->waitForClosed(1, milliseconds(5000)));
  EXPECT_FALSE(engine->isRunning());
  engine->stop();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(received.count(), 0u);
}


// A sound library as the process's exit sees it: torn down once what was set up after it is ended,
// which takes a while. A reader that reads or closes through it after that would crash.
std::atomic<bool> libraryTornDown{false};
struct SoundLibrary {
  ~SoundLibrary() {
    libraryTornDown = true;
    std::this_thread::sleep_for(milliseconds(300));
  }
};

class LibraryStream : public CaptureStream {
 public:
  explicit LibraryStream(bool hangs) : hangs_(hangs) {}
  ~LibraryStream() override { use(); }
  std::optional<std::string> read(AudioPCMBuffer& buffer) override {
    while (hangs_) std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(milliseconds(20));
    use();
    std::fill_n(buffer.floatChannelData(0), buffer.frameCapacity(), 0.0f);
    buffer.setFrameLength(buffer.frameCapacity());
    return std::nullopt;
  }

 private:
  static void use() {
    if (!libraryTornDown) return;
    const char said[] = "a reader went into a torn-down library\n";
    [[maybe_unused]] const ssize_t written = ::write(2, said, sizeof said - 1);
    std::_Exit(3);
  }
  bool hangs_;
};

class LibraryInput : public CaptureInput {
 public:
  explicit LibraryInput(bool hangs) : hangs_(hangs) {}
  int setInputDevice(std::uint32_t) override { return -1; }
  AudioFormat inputFormat() override { return *AudioFormat::standard(16000, 1); }
  std::unique_ptr<CaptureStream> open(std::uint32_t) override { return std::make_unique<LibraryStream>(hangs_); }

 private:
  bool hangs_;
};

// The process exits while a reader reads through the sound library: recording, just stopped, or
// stuck in a read that never returns. The exit waits for the readers that can leave before the
// library goes, and ends whatever one is stuck.
TEST(ReaderCaptureEngineTest, TheProcessExitsCleanlyWhileAReaderReads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool stopFirst;
    bool hangs;
  };
  const Case cases[] = {{"recording", false, false}, {"just stopped", true, false}, {"stuck in a read", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          static SoundLibrary library;  // loaded before the first capture, as the real one is
          auto* engine = new std::shared_ptr<CaptureEngine>(makeReaderCaptureEngine(std::make_shared<LibraryInput>(c.hangs)));
          (*engine)->installTap(160, [](const AudioPCMBuffer&) {});
          (*engine)->start();
          std::this_thread::sleep_for(milliseconds(100));
          if (c.stopFirst) (*engine)->stop();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace platform::audio
