// Helpers shared by the built-in filters.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "templates/BuiltIns.h"
#include "templates/PropertyMembers.h"
#include "templates/detail/Once.h"

namespace jinja::detail {

// Binds positional arguments 1 onward (0 is the filtered input) and the keywords.
BoundArguments bindFilter(const Arguments& args, const KeywordArguments& kwargs, const std::vector<std::string>& parameters,
                          const BoundArguments& defaults);
// Member `attribute` of `item`, or undefined: a name, or an int (or a name of digits) that indexes
// an array or a string or finds an integer key, as Jinja2's attribute getter reads a step.
//   memberOf({1: 'a', '1': 'b'}, '1') => 'a';  memberOf(['x', 'y'], 1) => 'y'
Value memberOf(const Value& item, const Value& attribute);
// What a loop visits, as an array: an object's keys, a string's characters; an array itself.
Value iteratedItems(const Value& v);
std::mt19937_64& randomSource();
// Adds the text, number, serialization and layout filters.
void addTextFilters(Filters::Table& table);
void addNumberFilters(Filters::Table& table);
void addLayoutFilters(Filters::Table& table);
// `args` with the filtered value as text, as the text filters take it: a string stays, any other
// value becomes its printed form (none => "None", undefined => ""). Returns `args` itself or `storage`.
const Arguments& withTextInput(const Arguments& args, Arguments& storage);
// The scalar a one-scalar character holds; 0xFFFFFFFF for a longer cluster.
char32_t scalarOf(std::string_view character);

}  // namespace jinja::detail
