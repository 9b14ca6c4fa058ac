// The nesting of evaluation on this thread (expressions, statements, macro and caller calls): a
// DepthGuard holds one level while it lives, and the level past maxEvaluationDepth throws
// JinjaError (runtime case), so a template that recurses without end fails instead of overflowing
// the stack. The stack use per level bounds the limit (see the tests that render the deepest
// template on a 1 MiB stack).
//   { DepthGuard guard; return evaluate(operand); }
#pragma once

#include <cstdint>
#include <string>

#include "templates/JinjaError.h"

namespace jinja::detail {

inline constexpr std::uint32_t maxEvaluationDepth = 400;

class DepthGuard {
 public:
  DepthGuard() {
    if (++depth_ > maxEvaluationDepth) throwTooDeep();
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  [[noreturn, gnu::noinline, gnu::cold]] static void throwTooDeep() {
    --depth_;
    throw JinjaError::runtime("Maximum nesting depth of " + std::to_string(maxEvaluationDepth) +
                              " exceeded while rendering");
  }
  static inline constinit thread_local std::uint32_t depth_ = 0;
};

}  // namespace jinja::detail
