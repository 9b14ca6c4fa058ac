#include "templates/detail/RenderMemory.h"

#include <string>

#include "templates/JinjaError.h"

namespace jinja::detail {

void throwOverMemoryBudget() {
  throw JinjaError::runtime("Rendering needs more than its memory budget of " + std::to_string(renderMemory.limit) +
                            " bytes");
}

}  // namespace jinja::detail
