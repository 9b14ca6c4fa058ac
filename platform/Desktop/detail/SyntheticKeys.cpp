#include "platform/Desktop/detail/SyntheticKeys.h"

#include <algorithm>
#include <chrono>
#include <deque>

namespace platform::desktop::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Expected {
  SyntheticKey key;
  Clock::time_point until;
};

int listeners = 0;

std::deque<Expected>& expected() {
  static std::deque<Expected> queue;
  return queue;
}

void dropExpired(std::deque<Expected>& queue) {
  const auto now = Clock::now();
  while (!queue.empty() && queue.front().until < now) queue.pop_front();  // never arrived
}

}  // namespace

void listenForSyntheticKeys(bool listen) {
  listeners += listen ? 1 : -1;
  if (listeners == 0) expected().clear();
}

void expectSyntheticKeys(const std::vector<SyntheticKey>& keys) {
  if (listeners == 0) return;  // nobody would take them
  dropExpired(expected());
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (const SyntheticKey& key : keys) expected().push_back({key, until});
}

bool takeSyntheticKey(unsigned keycode, bool press) {
  auto& queue = expected();
  dropExpired(queue);
  auto found = std::find_if(queue.begin(), queue.end(), [&](const Expected& e) {
    return e.key.keycode == keycode && e.key.press == press;
  });
  if (found == queue.end()) return false;
  queue.erase(queue.begin(), found + 1);  // those before it never came
  return true;
}

}  // namespace platform::desktop::detail
