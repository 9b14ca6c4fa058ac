#include "templates/tests/TestAllocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace jinja::test {
namespace {

thread_local long long allocationsLeft = -1;  // negative: every allocation succeeds
thread_local bool failed = false;
// Bytes of this thread's live allocations as the allocator sized them; a block freed on another
// thread than the one that made it moves the count of both.
thread_local std::int64_t held = 0;
thread_local std::int64_t mostHeld = 0;

}  // namespace

void failAllocationAfter(long long successes) {
  failed = false;
  allocationsLeft = successes;
}

void stopFailingAllocations() { allocationsLeft = -1; }

bool allocationFailed() { return failed; }

HeapPeak::HeapPeak() : start_(held) { mostHeld = held; }

std::size_t HeapPeak::bytes() const { return mostHeld > start_ ? static_cast<std::size_t>(mostHeld - start_) : 0; }

#ifndef __SANITIZE_ADDRESS__
namespace {

void* allocate(std::size_t size) {
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) --allocationsLeft;
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  held += static_cast<std::int64_t>(malloc_usable_size(p));
  mostHeld = std::max(mostHeld, held);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  held -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace
#endif

}  // namespace jinja::test

#ifndef __SANITIZE_ADDRESS__
void* operator new(std::size_t size) { return jinja::test::allocate(size); }
void* operator new[](std::size_t size) { return jinja::test::allocate(size); }
void operator delete(void* p) noexcept { jinja::test::release(p); }
void operator delete[](void* p) noexcept { jinja::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { jinja::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { jinja::test::release(p); }
#endif
