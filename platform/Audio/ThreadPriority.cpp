#include "platform/Audio/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::audio {
namespace {

// Below the sound servers' own threads (which ask for 20 or more): ours feed on theirs.
constexpr int kRealtimePriority = 5;
constexpr int kNiceLevel = -10;

}  // namespace

std::string raiseThreadPriority() {
  // The highest priority or lowest nice level the limits allow; root may take any.
  auto allowed = [](int resource, int wanted, auto fromLimit) {
    rlimit limit{};
    if (::geteuid() == 0) return wanted;
    if (::getrlimit(resource, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    return fromLimit(static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 100)));
  };
  const int priority = allowed(RLIMIT_RTPRIO, kRealtimePriority,
                               [](long limit) { return static_cast<int>(std::min<long>(kRealtimePriority, limit)); });
  if (priority > 0) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &parameters) == 0)
      return "real-time priority " + std::to_string(priority);
  }
  // The nice level is the thread's own on Linux; RLIMIT_NICE allows down to 20 - its value.
  const int lowest = allowed(RLIMIT_NICE, kNiceLevel,
                             [](long limit) { return static_cast<int>(std::max<long>(kNiceLevel, 20 - limit)); });
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0 && lowest < current && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowest) == 0)
    return "nice " + std::to_string(lowest);
  return "ordinary priority";
}

}  // namespace platform::audio
