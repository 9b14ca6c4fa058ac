// Worker threads for the data-parallel loops inside one prediction. The caller and the workers
// claim a loop's indexes one at a time from a shared counter, so a worker that loses its processor
// to another program holds up only the index it is on. Idle workers poll for 20 µs, then, on a
// machine with a processor for every runnable thread, up to 200 µs in all (or as long as the last
// loop asked them to linger), then sleep in the kernel until a loop wakes them. `parallelFor` may be called from several threads at once and from
// inside a body; it returns when every index is done and rethrows the first exception of a body.
// Indexes are claimed in ascending order, each by a thread that runs it at once, so a body may
// wait (on a `TaskCounter`) for work of a lower index of its own loop, never of a higher one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::ml::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();  // joins the workers; no loop may be running
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads a loop uses: the workers and the caller.
  std::size_t size() const;

  // Runs body(i) for i in [0, n) on the caller and the workers. Idle workers then poll for the
  // next loop for `linger`, where one follows that soon (the steps of a decoding run).
  void parallelFor(std::size_t n, const std::function<void(std::size_t)>& body,
                   std::chrono::microseconds linger = std::chrono::microseconds(0));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide pool: one worker fewer than the processors the process may use when it first
// runs a loop (its CPU affinity and cgroup quota).
WorkerPool& sharedPool();

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& body,
                 std::chrono::microseconds linger = std::chrono::microseconds(0));

// Threads a loop of the shared pool uses (workers plus the caller).
std::size_t parallelism();

// Tasks of one loop that count themselves done, and tasks that wait for a number of them. A
// waiter polls for 20 µs, then sleeps in the kernel until a count wakes it: a thread it waits for
// that another program pushed off its processor gets one back sooner when the waiters leave theirs.
// Where the machine has a processor for every runnable thread it polls up to 200 µs first.
class TaskCounter {
 public:
  // One more done (release ordering: what the task wrote is visible to those it lets through).
  void add();
  // Returns once at least `target` are done (acquire ordering).
  void waitUntilAtLeast(std::uint32_t target) const;
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // Back to none done; only while no task counts or waits.
  void reset() { count_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> count_{0};  // futex word of the sleepers
  mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace platform::ml::detail
