// The recorder backend: a capture engine delivers blocks of about 32 ms on its capture thread; each
// block is converted to the recording format (resampled and mixed down when the input differs) and
// appended to the file. The meters read the power of the latest captured block. When capture fails,
// recording ends there and `failure` says why.
//
// Opening the input may wait long for a sound server that hangs, so record() hands the engine to an
// opener thread, which learns the input's format, installs the tap and starts the engine, then hands
// the running engine back (`opened`). Until then that thread alone drives the engine; a recorder
// stopped or destroyed before the handover leaves the engine to it, and it stops and releases the
// engine once the open returns. The file, the converter and the flags live in one `Recording`
// shared by the recorder, the opener and the tap, under one mutex that no engine call is made under
// (the tap holds the engine's own lock when it takes it). Stopping does not wait for the device: it
// finishes the file with every block that reached the tap before, and the engine returns at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Parlet/core/AudioRecorder.h"
#include "Parlet/core/detail/Level.h"
#include "KestrumCore/Logging.h"
#include "platform/Audio/AudioConverter.h"
#include "platform/Audio/AudioSystemLog.h"
#include "platform/Audio/AudioFileWriter.h"
#include "platform/Audio/ThreadPriority.h"

namespace parlet {
namespace {

using platform::audio::AudioConverter;
using platform::audio::AudioFileType;
using platform::audio::AudioFileWriter;
using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::CaptureEngine;

constexpr double kBlockSeconds = 0.032;
constexpr std::uint32_t kConvertedFrames = 4096;

// Each open that waits for a sound server that hangs holds its thread until the server answers. Past
// this many, a press starts no further open: it stays unopened, as they are, and the recorder says
// that the microphone does not answer. Presses while the server hangs thus keep no more threads.
constexpr int kMostOpens = 4;
std::atomic<int> opensUnderWay{0};

AudioFileType fileType(const RecordingSettings& settings) {
  if (settings.formatID == RecordingSettings{}.formatID && settings.sampleRate > 0 && settings.numberOfChannels > 0 &&
      !settings.linearPCMIsBigEndian) {
    if (!settings.linearPCMIsFloat && settings.linearPCMBitDepth == 16) return AudioFileType::wav16;
    if (settings.linearPCMIsFloat && settings.linearPCMBitDepth == 32) return AudioFileType::wavFloat;
  }
  throw RecorderError("unsupported recording settings");
}

struct Recording {
  explicit Recording(const AudioFormat& output) : output(output) {}

  const AudioFormat output;
  std::mutex mutex;  // everything below but the atomics
  bool stopped = false;                     // stop() ran: nothing more reaches the file
  std::optional<AudioConverter> converter;  // made once the input's format is known
  std::optional<AudioPCMBuffer> converted;
  std::optional<AudioFileWriter> writer;    // empty once the file is finished
  std::optional<std::string> failure;
  std::atomic<bool> opening{false};  // record() ran and the opener has not finished
  std::atomic<bool> opened{false};   // the opener handed the running engine back
  std::atomic<float> latest{-160.0f};
  std::atomic<std::uint64_t> captured{0};     // input frames that reached the tap
  std::atomic<std::uint64_t> recorded{0};     // frames in the file
  std::atomic<std::int64_t> firstCapture{0};  // steady-clock ticks when the first block came; 0 before
  double lost = 0;  // seconds the input dropped

  void fail(const std::string& why) {
    std::lock_guard lock(mutex);
    if (!failure) failure = why;
  }

  // Converts what `input` gives until it runs dry or ends, appending each output buffer to the file.
  // A block that cannot be converted or written is dropped. Under `mutex`.
  void convert(const AudioConverter::InputBlock& input) {
    if (!converter || !writer) return;
    for (;;) {
      converted->setFrameLength(0);
      AudioConverter::OutputStatus status = converter->convert(*converted, nullptr, input);
      if (status == AudioConverter::OutputStatus::error) return;
      try {
        writer->write(*converted);
      } catch (const platform::audio::AudioFileError&) {
        return;
      }
      recorded = static_cast<std::uint64_t>(writer->framesWritten());
      if (status != AudioConverter::OutputStatus::haveData) return;
    }
  }

  // On the capture thread.
  void capture(const AudioPCMBuffer& block) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    latest = detail::averagePowerDecibels(block);
    if (captured == 0) firstCapture = std::chrono::steady_clock::now().time_since_epoch().count();
    captured += block.frameLength();
    bool taken = false;
    convert([&](std::uint32_t, AudioConverter::InputStatus& status) -> const AudioPCMBuffer* {
      status = taken ? AudioConverter::InputStatus::noDataNow : AudioConverter::InputStatus::haveData;
      return std::exchange(taken, true) ? nullptr : &block;
    });
  }
};

void release(CaptureEngine& engine) {
  engine.stop();
  engine.removeTap();
  engine.setFailureHandler(nullptr);
  engine.setOverrunHandler(nullptr);
  engine.reset();
}

// The opener thread: opens and starts `engine` for `recording`, and hands it back unless the
// recording was stopped meanwhile. Owns the engine until then; releases it on every other way out.
void openInput(std::shared_ptr<Recording> recording, std::shared_ptr<CaptureEngine> engine) {
  struct Done {
    ~Done() { --opensUnderWay; }
  } done;
  auto giveUp = [&](const std::string& why) {
    if (!why.empty()) recording->fail(why);
    release(*engine);
    recording->opening = false;
  };
  auto stopped = [&] {
    std::lock_guard lock(recording->mutex);
    return recording->stopped;
  };
  // Ahead of ordinary work, and so are the threads the sound library starts for the stream: on a
  // busy machine the first words come while the input is still opening.
  platform::audio::raiseThreadPriority();
  try {
    if (stopped()) return giveUp("");  // released before the open began
    const AudioFormat input = engine->inputFormat();  // may wait for the sound server
    std::optional<AudioConverter> converter = AudioConverter::make(input, recording->output);
    if (!converter) return giveUp("cannot convert the captured audio to the recording format");
    std::optional<AudioPCMBuffer> converted = AudioPCMBuffer::make(recording->output, kConvertedFrames);
    if (!converted) return giveUp("cannot allocate the recording buffer");
    {
      std::lock_guard lock(recording->mutex);
      recording->converter = std::move(converter);
      recording->converted = std::move(converted);
    }
    const auto blockFrames = static_cast<std::uint32_t>(std::max(1L, std::lround(input.sampleRate() * kBlockSeconds)));
    std::weak_ptr<Recording> weak = recording;
    engine->installTap(blockFrames, [weak](const AudioPCMBuffer& block) {
      if (auto shared = weak.lock()) shared->capture(block);
    });
    engine->setFailureHandler([weak](const platform::audio::CaptureError& error) {
      if (auto shared = weak.lock()) shared->fail(error.what());
    });
    engine->setOverrunHandler([weak](double seconds) {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->lost += seconds;
      }
    });
    if (stopped()) return giveUp("");  // released while the input opened: it is not started
    engine->start();  // may wait for the sound server too
  } catch (const std::exception& error) {
    return giveUp(error.what());
  }
  {
    std::lock_guard lock(recording->mutex);
    if (!recording->stopped) {
      recording->opened = true;
      recording->opening = false;
      return;
    }
  }
  giveUp("");  // released while the input opened
}

class CaptureRecorder final : public PlatformRecorder {
 public:
  CaptureRecorder(const std::filesystem::path& url, const RecordingSettings& settings,
                  std::shared_ptr<CaptureEngine> engine)
      : channels_(settings.numberOfChannels), engine_(std::move(engine)) {
    const AudioFileType type = fileType(settings);
    if (!engine_) throw RecorderError("no audio capture engine");
    const auto output = AudioFormat::standard(settings.sampleRate, static_cast<std::uint32_t>(channels_));
    if (!output) throw RecorderError("unsupported recording settings");
    recording_ = std::make_shared<Recording>(*output);
    try {
      recording_->writer.emplace(url, settings.sampleRate, static_cast<std::uint32_t>(channels_), type);
    } catch (const platform::audio::AudioFileError& error) {
      throw RecorderError(error.what());
    }
  }

  ~CaptureRecorder() override {
    stop();
    // Before the handover the opener owns the engine, and releases it itself.
    if (recording_->opened) release(*engine_);
  }

  void setMeteringEnabled(bool enabled) override { metering_ = enabled; }

  bool record() override {
    if (started_) return true;
    {
      std::lock_guard lock(recording_->mutex);
      if (recording_->stopped) return false;  // finished
    }
    started_ = true;
    recording_->opening = true;
    if (++opensUnderWay > kMostOpens) {
      --opensUnderWay;
      return true;
    }
    try {
      std::thread(openInput, recording_, engine_).detach();
    } catch (...) {
      --opensUnderWay;
      throw;
    }
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(recording_->mutex);
      if (recording_->stopped) return;
      recording_->stopped = true;
      recording_->convert([](std::uint32_t, AudioConverter::InputStatus& status) -> const AudioPCMBuffer* {
        status = AudioConverter::InputStatus::endOfStream;
        return nullptr;
      });
      try {
        if (recording_->writer) recording_->writer->close();
      } catch (const platform::audio::AudioFileError&) {
        // The file keeps what was written; the transcriber reports a file it cannot read.
      }
      recording_->writer.reset();
    }
    if (recording_->opened) engine_->stop();  // no tap call runs after this
  }

  bool isRecording() const override {
    if (!recording_->opened || !engine_->isRunning()) return false;
    std::lock_guard lock(recording_->mutex);
    return !recording_->stopped && !recording_->failure;
  }

  void updateMeters() override { metered_ = metering_ ? recording_->latest.load() : -160.0f; }

  float averagePower(int channel) const override { return channel >= 0 && channel < channels_ ? metered_ : -160.0f; }

  std::optional<std::string> failure() const override {
    std::lock_guard lock(recording_->mutex);
    return recording_->failure;
  }

  // Audio that reached the tap is the input's answer, whether or not the opener has come back yet.
  bool opening() const override { return recording_->opening && recording_->captured == 0; }
  double lostSeconds() const override {
    std::lock_guard lock(recording_->mutex);
    return recording_->lost;
  }
  std::optional<std::uint64_t> capturedFrames() const override { return recording_->captured.load(); }
  std::optional<std::uint64_t> recordedFrames() const override { return recording_->recorded.load(); }

  std::optional<std::chrono::steady_clock::time_point> firstCaptureTime() const override {
    const std::int64_t at = recording_->firstCapture.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }

 private:
  int channels_;
  std::shared_ptr<CaptureEngine> engine_;
  std::shared_ptr<Recording> recording_;
  bool started_ = false;
  std::atomic<bool> metering_{false};
  float metered_ = -160.0f;
};

}  // namespace

PlatformRecorderFactory captureRecorderFactory(platform::audio::CaptureEngineFactory engines) {
  // The sound libraries' chatter on each recording start goes to the library log, at debug level.
  static std::once_flag routed;
  std::call_once(routed, [] {
    platform::audio::setAudioSystemLog([](const std::string& line) { kestrum::Logging::debug(line); });
  });
  return [engines = std::move(engines)](const std::filesystem::path& url, const RecordingSettings& settings) {
    return std::unique_ptr<PlatformRecorder>(std::make_unique<CaptureRecorder>(url, settings, engines ? engines() : nullptr));
  };
}

}  // namespace parlet
