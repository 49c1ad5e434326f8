/*
 * Puts the requested size in front of each block handed out by the replaced operator new, so that
 * delete can subtract it from the shared atomic totals. Allocate raises both marks, while Free
 * lowers only the live count and leaves the marks until they are reset. Where TALKERY_COUNTING_NEW
 * is 0 the operators are left out and the counters stay at zero.
 */
#include "tests/support/counting_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> high_water{0};
std::atomic<std::size_t> largest_request{0};

template <typename T>
void RaiseTo(std::atomic<T>& mark, T value) {
  T seen = mark.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread's
  // mark is at least as high.
  while (value > seen && !mark.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

std::int64_t LiveBytes() {
  return live_bytes.load();
}
std::int64_t HighWaterBytes() {
  return high_water.load();
}
void ResetHighWater() {
  high_water = live_bytes.load();
}
std::size_t LargestRequest() {
  return largest_request.load();
}
void ResetLargestRequest() {
  largest_request = 0;
}

}  // namespace testsupport

#if TALKERY_COUNTING_NEW
namespace {

// Each block carries its size in front of it, so that every form of delete can count it back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  using namespace testsupport;
  // Recorded before malloc, so a request that then fails still counts.
  RaiseTo(largest_request, size);
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const auto bytes = static_cast<std::int64_t>(size);
  RaiseTo(high_water, live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  // A header of alignof(std::max_align_t) bytes keeps malloc's alignment.
  return block + kHeader;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  testsupport::live_bytes.fetch_sub(
      static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Free(p);
}
#endif
