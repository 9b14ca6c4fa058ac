#include "templates/detail/RenderClock.h"

#include <string>

#include "templates/JinjaError.h"

namespace jinja::detail {

void tickForWork(std::size_t units) {
  units -= renderClock.workLeft;
  renderClock.workLeft = RenderClock::workPerTick - units % RenderClock::workPerTick;
  for (std::size_t ticks = units / RenderClock::workPerTick + 1; ticks > 0; --ticks) tick();
}

void lookAtTheClock() {
  renderClock.ticksLeft = RenderClock::ticksPerLook;
  if (renderClock.limit.count() > 0 && std::chrono::steady_clock::now() > renderClock.deadline)
    throw JinjaError::runtime("Rendering took longer than its time limit of " + std::to_string(renderClock.limit.count()) +
                              " ms");
}

}  // namespace jinja::detail
