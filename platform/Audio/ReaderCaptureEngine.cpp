// The capture engine over a CaptureInput. Each start opens a stream and hands it to a detached
// reader thread, which runs ahead of ordinary work; the thread owns the stream and closes it when it
// leaves. The engine and its readers share one slot (tap, failure and overrun handlers, running flag)
// under one mutex, and each run has a
// number: a reader delivers only while its number is the slot's current one, and checks that under
// the mutex it holds for the tap call. So pause and stop take the mutex, move the number on and
// return: no tap or failure call runs after that, whatever the readers are doing.
//
// The process's exit tears down the sound libraries a reader may be in: at exit the readers are told
// to leave, and the exit waits a moment for them. One whose read does not come back (a hung sound
// server) stays blocked where it is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/Audio/AudioSystemLog.h"
#include "platform/Audio/CaptureInput.h"
#include "platform/Audio/ThreadPriority.h"

namespace platform::audio {
namespace {

struct Slot {
  std::mutex mutex;
  CaptureEngine::TapBlock tap;
  CaptureEngine::FailureBlock failureHandler;
  CaptureEngine::OverrunBlock overrunHandler;
  std::uint64_t run = 0;  // the run allowed to deliver
  std::atomic<bool> running{false};
};

// The readers still running, counted from their start until they have closed their streams.
struct Readers {
  std::mutex mutex;
  std::condition_variable left;
  int running = 0;
  std::atomic<bool> exiting{false};
};

constexpr std::chrono::seconds exitWait{1};

void awaitReadersAtExit();

// Kept past the exit's destructors, which readers may outlive; made at the first start, when the
// exit's wait is set up.
Readers& readers() {
  static Readers* const all = [] {
    std::atexit(awaitReadersAtExit);
    return new Readers;
  }();
  return *all;
}

void awaitReadersAtExit() {
  Readers& all = readers();
  all.exiting = true;
  std::unique_lock lock(all.mutex);
  all.left.wait_for(lock, exitWait, [&] { return all.running == 0; });
}

void readLoop(std::shared_ptr<Slot> slot, std::uint64_t run, std::unique_ptr<CaptureStream> stream,
              AudioFormat format, std::uint32_t frames) {
  // Said once: the priority every reader gets.
  static std::once_flag told;
  const std::string priority = raiseThreadPriority();
  std::call_once(told, [&] { logAudioSystem("capture reader: " + priority); });
  std::optional<AudioPCMBuffer> buffer = AudioPCMBuffer::make(format, frames);
  for (;;) {
    std::optional<std::string> error =
        buffer ? stream->read(*buffer) : std::optional<std::string>("cannot allocate the capture buffer");
    const double lost = stream->takeLostSeconds();
    std::lock_guard lock(slot->mutex);
    if (slot->run != run || readers().exiting) break;
    if (error) {
      ++slot->run;
      slot->running = false;
      if (slot->failureHandler)
        slot->failureHandler(CaptureError(CaptureError::Kind::deviceFailure, "Audio capture stopped: " + *error));
      break;
    }
    if (lost > 0 && slot->overrunHandler) slot->overrunHandler(lost);
    if (slot->tap) slot->tap(*buffer);
  }
  stream.reset();  // stops and closes the stream here, off the controlling thread
  slot.reset();
  Readers& all = readers();
  {
    std::lock_guard lock(all.mutex);
    --all.running;
  }
  all.left.notify_all();
}

class ReaderCaptureEngine final : public CaptureEngine {
 public:
  explicit ReaderCaptureEngine(std::shared_ptr<CaptureInput> input) : input_(std::move(input)) {}
  ~ReaderCaptureEngine() override { halt(); }

  int setInputDevice(std::uint32_t deviceId) override { return input_->setInputDevice(deviceId); }
  AudioFormat inputFormat() override { return input_->inputFormat(); }

  void installTap(std::uint32_t bufferSize, TapBlock block) override {
    std::lock_guard lock(slot_->mutex);
    bufferSize_ = bufferSize > 0 ? bufferSize : 1024;
    slot_->tap = std::move(block);
  }
  void removeTap() override {
    std::lock_guard lock(slot_->mutex);
    slot_->tap = nullptr;
  }
  void setFailureHandler(FailureBlock block) override {
    std::lock_guard lock(slot_->mutex);
    slot_->failureHandler = std::move(block);
  }
  void setOverrunHandler(OverrunBlock block) override {
    std::lock_guard lock(slot_->mutex);
    slot_->overrunHandler = std::move(block);
  }

  void start() override {
    if (slot_->running) return;
    const AudioFormat format = input_->inputFormat();
    std::uint32_t frames;
    {
      std::lock_guard lock(slot_->mutex);
      frames = bufferSize_;
    }
    std::unique_ptr<CaptureStream> stream = input_->open(frames);
    std::uint64_t run;
    {
      std::lock_guard lock(slot_->mutex);
      run = ++slot_->run;
      slot_->running = true;
    }
    Readers& all = readers();
    {
      std::lock_guard lock(all.mutex);
      ++all.running;
    }
    try {
      std::thread(readLoop, slot_, run, std::move(stream), format, frames).detach();
    } catch (...) {
      std::lock_guard lock(all.mutex);
      --all.running;
      throw;
    }
  }

  void pause() override { halt(); }
  void stop() override { halt(); }
  void reset() override { halt(); }
  bool isRunning() const override { return slot_->running; }

 private:
  void halt() {
    std::lock_guard lock(slot_->mutex);
    ++slot_->run;
    slot_->running = false;
  }

  std::shared_ptr<CaptureInput> input_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::uint32_t bufferSize_ = 1024;
};

}  // namespace

std::shared_ptr<CaptureEngine> makeReaderCaptureEngine(std::shared_ptr<CaptureInput> input) {
  return std::make_shared<ReaderCaptureEngine>(std::move(input));
}

}  // namespace platform::audio
