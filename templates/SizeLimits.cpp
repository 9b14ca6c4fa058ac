#include "templates/SizeLimits.h"

#include "templates/JinjaError.h"
#include "templates/detail/RenderMemory.h"

namespace jinja {

void checkStringCap(std::size_t bytes) {
  if (bytes > maxStringBytes) throw JinjaError::runtime("String result longer than 64 MiB");
}

void checkStringSize(std::size_t bytes) {
  checkStringCap(bytes);
  detail::requireMemory(bytes);
}

void checkArraySize(std::size_t elements) {
  if (elements > maxArrayElements) throw JinjaError::runtime("Array result longer than 4194304 elements");
}

}  // namespace jinja
