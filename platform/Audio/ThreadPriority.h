// Runs the calling thread ahead of ordinary work, for the threads that open and read the microphone:
// on a busy desktop a reader that waits for the processor loses what the device cannot hold. Takes
// the real-time round-robin policy at a low priority where this process may (RLIMIT_RTPRIO, or
// root), else the highest nice level it may set (RLIMIT_NICE) down to -10, else nothing. Threads the
// caller then creates inherit it. Thread-safe; never throws.
//   logAudioSystem("capture reader: " + raiseThreadPriority());
#pragma once

#include <string>

namespace platform::audio {

// What the thread got: "real-time priority 5", "nice -10", or "ordinary priority" when neither was
// allowed.
std::string raiseThreadPriority();

}  // namespace platform::audio
