// The string method `format`: fields in braces take the positional and keyword arguments.
//   "<{}|{}>" with ("a", 1) => "<a|1>";  "{0}{1}{0}" with ("x", "y") => "xyx";  "{name:>4}" with name="ab" => "  ab"
// A field is an automatic number ("{}"), a position ("{1}") or a keyword ("{name}"), then any
// ".member" and "[key]" steps, an optional !s or !r conversion and a layout after a colon
// ([[fill]align][sign][#][0][width][,|_][.precision][type], types s d x X o b e E f F g G %).
// "{{" and "}}" are literal braces. A value without a layout writes its printed form.
// Throws JinjaError (runtime case) for a malformed field, a missing argument, and a layout the
// value does not take.
#pragma once

#include <string>

#include "templates/Value.h"

namespace jinja::detail {

std::string braceFormat(const std::string& format, const Arguments& args, const KeywordArguments& kwargs);

}  // namespace jinja::detail
