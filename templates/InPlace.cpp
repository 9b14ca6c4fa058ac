#include "templates/InPlace.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "templates/JinjaError.h"
#include "templates/PropertyMembers.h"
#include "templates/detail/Text.h"
#include "templates/values/LiveMember.h"

namespace jinja::detail {

namespace {

const Value& undefinedValue() {
  static const Value undefined = Value::undefined();
  return undefined;
}

// Whether evaluating `e` can neither write to a scope nor read the variable `name`: no calls, and
// no filter or test that a function variable of the scope provides.
bool cannotWriteNorRead(const Expression& e, const std::string& name, const EnvironmentRef& env) {
  auto all = [&](const std::vector<Expression>& list) {
    for (const Expression& x : list)
      if (!cannotWriteNorRead(x, name, env)) return false;
    return true;
  };
  auto allKeywords = [&](const Expression::KeywordMap& map) {
    for (const auto& [key, x] : map)
      if (!cannotWriteNorRead(x, name, env)) return false;
    return true;
  };
  auto optional = [&](const std::optional<Expression>& x) { return !x || cannotWriteNorRead(*x, name, env); };
  auto builtIn = [&](const std::string& filter, std::size_t hash) {
    const Value* bound = env->find(HashedText(filter, hash));
    return !bound || !bound->isFunction();
  };
  switch (e.kind()) {
    case Expression::Kind::string:
    case Expression::Kind::number:
    case Expression::Kind::integer:
    case Expression::Kind::boolean:
    case Expression::Kind::null: return true;
    case Expression::Kind::identifier: return e.as<Expression::Identifier>().name != name;
    case Expression::Kind::member: {
      const auto& member = e.as<Expression::Member>();
      return cannotWriteNorRead(member.object, name, env) &&
             (!member.computed || cannotWriteNorRead(member.property, name, env));
    }
    case Expression::Kind::unary: {
      const auto& unary = e.as<Expression::Unary>();
      return unary.op != Expression::UnaryOp::splat && cannotWriteNorRead(unary.operand, name, env);
    }
    case Expression::Kind::binary: {
      const auto& binary = e.as<Expression::Binary>();
      return cannotWriteNorRead(binary.left, name, env) && cannotWriteNorRead(binary.right, name, env);
    }
    case Expression::Kind::ternary: {
      const auto& ternary = e.as<Expression::Ternary>();
      return cannotWriteNorRead(ternary.test, name, env) && cannotWriteNorRead(ternary.value, name, env) &&
             optional(ternary.alternate);
    }
    case Expression::Kind::array: return all(e.as<Expression::Array>().elements);
    case Expression::Kind::tuple: return all(e.as<Expression::Tuple>().elements);
    case Expression::Kind::object: {
      for (const Expression& x : e.as<Expression::Object>().entries.values())
        if (!cannotWriteNorRead(x, name, env)) return false;
      return true;
    }
    case Expression::Kind::slice: {
      const auto& slice = e.as<Expression::Slice>();
      return cannotWriteNorRead(slice.object, name, env) && optional(slice.start) && optional(slice.stop) &&
             optional(slice.step);
    }
    case Expression::Kind::filter: {
      const auto& filter = e.as<Expression::Filter>();
      return builtIn(filter.name, filter.nameHash) && cannotWriteNorRead(filter.operand, name, env) &&
             all(filter.args) && allKeywords(filter.kwargs);
    }
    case Expression::Kind::test: {
      const auto& test = e.as<Expression::Test>();
      return builtIn(test.name, test.nameHash) && cannotWriteNorRead(test.operand, name, env) && all(test.args);
    }
    case Expression::Kind::call: return false;
  }
  return false;
}

// The names of `x` or `ns.x` (owner null for a plain variable); false for any other expression.
bool placeNames(const Expression& e, const Expression::Identifier*& owner, const Expression::Identifier*& field) {
  if (const auto* identifier = e.getIf<Expression::Identifier>()) {
    owner = nullptr;
    field = identifier;
    return true;
  }
  const auto* member = e.getIf<Expression::Member>();
  if (!member || member->computed) return false;
  owner = member->object.getIf<Expression::Identifier>();
  field = member->property.getIf<Expression::Identifier>();
  return owner && field;
}

// `+ right` on the text written from `start` on (safe already, or not): a sum with a safe text is
// safe, so what of it is not yet is escaped.
[[gnu::noinline]] void appendSafely(std::string& into, std::size_t start, bool safe, const Value& right) {
  if (!safe) {
    const std::string escaped = escapeHtml(std::string_view(into).substr(start));
    into.resize(start);
    into += escaped;
  }
  const std::string text = right.isMarkup() ? right.asString() : escapeHtml(right.description());
  checkStringCap(into.size() + text.size());
  requireMemory(text.size());
  into += text;
}

}  // namespace

bool readsOnly(const Expression& e) {
  switch (e.kind()) {
    case Expression::Kind::string:
    case Expression::Kind::number:
    case Expression::Kind::integer:
    case Expression::Kind::boolean:
    case Expression::Kind::null:
    case Expression::Kind::identifier: return true;
    case Expression::Kind::member: {
      const auto& member = e.as<Expression::Member>();
      return hasPlainKey(member) && readsOnly(member.object);
    }
    default: return false;
  }
}

const Value* InPlace::stored(const Expression& expression, const EnvironmentRef& env, Value& storage) const {
  switch (expression.kind()) {
    case Expression::Kind::identifier: {
      const auto& identifier = expression.as<Expression::Identifier>();
      const Value* bound = env->find(HashedText(identifier.name, identifier.nameHash));
      return bound ? bound : &undefinedValue();
    }
    case Expression::Kind::member: {
      const auto& member = expression.as<Expression::Member>();
      if (!hasPlainKey(member)) break;
      const std::string* name = nullptr;
      if (!member.computed) {
        name = &member.property.as<Expression::Identifier>().name;
      } else if (member.property.kind() == Expression::Kind::string) {
        name = &member.property.as<Expression::String>().value;
      }
      DepthGuard guard;
      const Value* object = read(member.object, env, storage);
      if (name && object->isObject() && (member.computed || !PropertyMembers::isObjectMethod(*name))) {
        const Value* stored = object->asObject().get(*name);
        if (!stored) {
          if (!member.computed) refuseLoopExtra(*object, *name);
          return &undefinedValue();
        }
        if (!stored->isFunction()) return stored;
        Value read = memberValue(*stored);
        storage = std::move(read);
        return &storage;
      }
      if (!name && object->isArray()) {
        const auto& elements = object->asArray();
        std::int64_t i = member.property.as<Expression::Integer>().value;
        const auto n = static_cast<std::int64_t>(elements.size());
        if (i < 0) i += n;  // no overflow: a negative plus a count
        if (i < 0 || i >= n) return &undefinedValue();
        return &elements[static_cast<std::size_t>(i)];
      }
      Value result = name && !member.computed
                         ? PropertyMembers::evaluate(*object, *name)
                         : evaluate_.subscript(*object, name ? Value(*name)
                                                             : Value(member.property.as<Expression::Integer>().value));
      storage = std::move(result);
      return &storage;
    }
    default: break;
  }
  storage = evaluate_.expression(expression, env);
  return &storage;
}

void refuseLoopExtra(const Value& object, const std::string& name) {
  static constexpr std::string_view extras[] = {"depth", "depth0"};
  if (std::find(std::begin(extras), std::end(extras), name) == std::end(extras) || !object.isObject()) return;
  const auto& keys = object.asObject().keys();
  if (keys.size() == 11 && keys[0] == "index" && keys[7] == "cycle" && keys[10] == "changed")
    throw JinjaError::runtime("loop." + name + " is not supported");
}

void InPlace::appendConcatenation(const Expression& chain, const EnvironmentRef& env, std::string& into) const {
  constexpr std::size_t maxSteps = 16;
  std::array<const Expression::Binary*, maxSteps> steps;  // outermost first
  std::size_t count = 0;
  const Expression* leftmost = &chain;
  while (isConcatenation(*leftmost)) {
    if (count == maxSteps) {
      evaluate_.expression(chain, env).appendDescription(into);
      return;
    }
    steps[count] = &leftmost->as<Expression::Binary>();
    leftmost = &steps[count++]->left;
  }
  DepthGuard guard;
  const std::size_t start = into.size();  // where the chain's text begins
  Value running;  // the value so far, until it is a string
  bool streaming = false;
  bool safe = false;  // whether the text written so far is a safe text
  {
    Value storage;
    const Value* first = read(*leftmost, env, storage);
    streaming = first->isString();
    safe = first->isMarkup();
    if (streaming) into += first->asString();
    else running = first == &storage ? std::move(storage) : *first;
  }
  for (std::size_t k = count; k-- > 0;) {
    const Expression::Binary& step = *steps[k];
    if (streaming) {
      withValue(step.right, env, [&](const Value& right) {
        if (step.op == Expression::BinaryOp::add && (safe || right.isMarkup())) {
          appendSafely(into, start, safe, right);
          safe = true;
          return;
        }
        safe = false;  // ~, or + of two plain texts
        if (right.isString()) {  // before it grows
          checkStringCap(into.size() + right.asString().size());
          requireMemory(right.asString().size());
        }
        right.appendDescription(into);
      });
      checkStringCap(into.size());
      continue;
    }
    running = withValue(step.right, env, [&](const Value& right) {
      return evaluate_.binary(step.op, running, right);
    });
    if (running.isString()) {
      into += running.asString();
      streaming = true;
      safe = running.isMarkup();
    }
  }
  if (!streaming) running.appendDescription(into);
}

bool InPlace::appendInPlace(const Expression& target, const Expression& value, const EnvironmentRef& env) const {
  constexpr std::size_t maxSteps = 16;
  std::array<const Expression::Binary*, maxSteps> steps;  // outermost first
  std::size_t count = 0;
  const Expression* leftmost = &value;
  while (isConcatenation(*leftmost)) {
    if (count == maxSteps) return false;
    steps[count] = &leftmost->as<Expression::Binary>();
    leftmost = &steps[count++]->left;
  }
  if (count == 0) return false;
  const Expression::Identifier *owner, *field, *readOwner, *readField;
  if (!placeNames(target, owner, field) || !placeNames(*leftmost, readOwner, readField)) return false;
  if ((owner == nullptr) != (readOwner == nullptr) || (owner && owner->name != readOwner->name) ||
      field->name != readField->name)
    return false;
  // `ns.items` reads the object's method, not the stored member that the set writes.
  if (owner && PropertyMembers::isObjectMethod(field->name)) return false;
  const std::string& root = owner ? owner->name : field->name;
  for (std::size_t k = 0; k < count; ++k)
    if (!cannotWriteNorRead(steps[k]->right, root, env)) return false;
  Value* slot = nullptr;
  MemoryCharge* charge = nullptr;  // of the box or scope that holds the slot
  if (owner) {
    // The binding `assign` writes to is the one the read sees: the nearest scope's.
    Value* bound = env->findInScopes(HashedText(owner->name, owner->nameHash));
    if (bound && bound->isObject()) slot = bound->memberForWriting(field->name, charge);
  } else {
    // A set writes this scope's own variable.
    slot = env->variables.findForWriting(HashedText(field->name, field->nameHash), charge);
  }
  if (!slot || !slot->isString()) return false;
  for (std::size_t k = count; k-- > 0;)
    withValue(steps[k]->right, env, [&](const Value& right) {
      const std::size_t before = slot->heapBytes();
      // A safe text on either side is the operation's own (+ escapes, ~ does not).
      if (!slot->appendToString(right)) *slot = evaluate_.binary(steps[k]->op, *slot, right);
      // A result made safe charges its own box, so the plain text it replaced is released here.
      const std::size_t after = slot->heapBytes();
      if (after > before) charge->grow(after - before);
      else charge->shrink(before - after);
    });
  return true;
}

}  // namespace jinja::detail
