// The global allocation functions of this test binary (TestAllocator.cpp): they can fail the n-th
// allocation of the current thread, and they keep count of the bytes this thread holds, so a test
// can read the most a piece of work held at once. AddressSanitizer's build keeps its own allocation
// functions: there `replaced` is false, nothing fails and nothing is counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jinja::test {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool allocatorReplaced = false;
#else
inline constexpr bool allocatorReplaced = true;
#endif

// The allocation after `successes` more of this thread throws std::bad_alloc; stopFailingAllocations ends that.
void failAllocationAfter(long long successes);
void stopFailingAllocations();
// Whether a failure came since the last failAllocationAfter.
bool allocationFailed();

// The most bytes this thread held at once, beyond what it held when the meter was made.
class HeapPeak {
 public:
  HeapPeak();
  std::size_t bytes() const;

 private:
  std::int64_t start_;
};

}  // namespace jinja::test
