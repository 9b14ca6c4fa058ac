// Evaluation and appending in place, for the interpreter: a value is read where it is stored
// instead of copied (a variable, a member reached by name or literal key, a string literal's
// constant), and text grows where it is kept: the output, a chain `a ~ b ~ c` streamed into it, and
// `set x = x ~ y` appended to the string that x holds. What is not read in place is evaluated by
// the functions handed in (Evaluation), so nothing here depends on the interpreter. Each append is
// charged to the render's memory budget and counted towards its time limit; the text of a body
// rendered on its own holds its charge until it is taken. Runs on the rendering thread, as the
// interpreter does, and throws what evaluation throws. A value read in place is valid until the
// next evaluation or scope write.
//   InPlace inPlace{{&evaluate, &applyBinary, &subscript}};
//   inPlace.withValue(expression, env, [&](const Value& value) { value.appendDescription(out); });
#pragma once

#include <cstdint>
#include <string>

#include "templates/Ast.h"
#include "templates/Environment.h"
#include "templates/Value.h"
#include "templates/detail/EvaluationDepth.h"
#include "templates/detail/RenderClock.h"
#include "templates/detail/RenderMemory.h"

namespace jinja::detail {

// Appends to an output through `append`, then charges the growth to the memory budget (past it the
// text is cut back and the error thrown) and counts it towards the time limit.
template <class Append>
void appendCharged(std::string& into, Append&& append);

// The text of a body rendered on its own (a set block, a filter block, a macro or caller call):
// the output charged its bytes, released when the text is taken as a value or dropped.
class BodyText {
 public:
  BodyText() = default;
  BodyText(const BodyText&) = delete;
  BodyText& operator=(const BodyText&) = delete;
  ~BodyText() { releaseMemory(text_.size()); }
  std::string& text() { return text_; }
  std::string take() {
    releaseMemory(text_.size());
    std::string out = std::move(text_);
    text_.clear();
    return out;
  }

 private:
  std::string text_;
};

// A member by name, or by a literal string or integer key: reading it evaluates nothing more.
inline bool hasPlainKey(const Expression::Member& member);
// Whether evaluating `e` can run no code that writes to a scope: a literal, a variable, or a member
// of such a value by name or literal key.
bool readsOnly(const Expression& e);

// What the in-place helpers do not read in place they hand to these: the interpreter's evaluation
// of an expression, of a binary operator on two values, and of a subscript.
struct Evaluation {
  Value (*expression)(const Expression& expression, const EnvironmentRef& env);
  Value (*binary)(Expression::BinaryOp op, const Value& left, const Value& right);
  Value (*subscript)(const Value& object, const Value& key);  // object[key]
};

// The members a loop object lacks here (loop.depth of recursive loops) are an error that names them
// rather than undefined: a template that reads them would render wrongly.
void refuseLoopExtra(const Value& object, const std::string& name);

// `a + b` or `a ~ b`: a step of a chain that appendConcatenation and appendInPlace write in place.
inline bool isConcatenation(const Expression& e);

class InPlace {
 public:
  constexpr explicit InPlace(Evaluation evaluation) : evaluate_(evaluation) {}

  // The value of `expression` without a copy where it is stored already (a variable, or a member
  // of one reached by name or literal key): a pointer into the scope chain, into a stored value,
  // or to `storage`, which receives any computed value.
  const Value* stored(const Expression& expression, const EnvironmentRef& env, Value& storage) const;
  // stored() for the kinds it reads in place, without its frame for the others.
  inline const Value* read(const Expression& expression, const EnvironmentRef& env, Value& storage) const;
  // use(value of `expression`), read in place where stored() can.
  template <class Use>
  decltype(auto) withValue(const Expression& expression, const EnvironmentRef& env, Use&& use) const;

  // Writes the value of a chain `a + b ~ c` to `into`. Once the running value is a string, each
  // further step appends the next operand's printed form, so the rest goes straight to the output
  // instead of through a growing string. Operands are evaluated left to right, as ever.
  void appendConcatenation(const Expression& chain, const EnvironmentRef& env, std::string& into) const;
  // `set x = x ~ a ~ b` and `set ns.x = ns.x + a` where x holds a string that the set writes back
  // to where it is stored: the operands are appended there, so a text grown piece by piece is not
  // copied whole at every step. Only operands that can neither write to a scope nor read x (or ns)
  // qualify, so the result is the one of evaluating the chain; false leaves the set to `assign`.
  bool appendInPlace(const Expression& target, const Expression& value, const EnvironmentRef& env) const;

 private:
  Evaluation evaluate_;
};

// ---- inline definitions ------------------------------------------------------------------------

template <class Append>
void appendCharged(std::string& into, Append&& append) {
  const std::size_t before = into.size();
  try {
    append();
  } catch (...) {
    // What was appended stays (a loop may catch the signal that ended it) and stays charged.
    if (into.size() > before) renderMemory.used += static_cast<std::int64_t>(into.size() - before);
    throw;
  }
  if (into.size() == before) return;
  const std::size_t grown = into.size() - before;
  try {
    chargeMemory(grown);
  } catch (...) {
    into.resize(before);
    throw;
  }
  countWork(grown);
}

inline bool hasPlainKey(const Expression::Member& member) {
  Expression::Kind key = member.property.kind();
  return member.computed ? key == Expression::Kind::string || key == Expression::Kind::integer
                         : key == Expression::Kind::identifier;
}

inline const Value* InPlace::read(const Expression& expression, const EnvironmentRef& env, Value& storage) const {
  Expression::Kind kind = expression.kind();
  if (kind == Expression::Kind::string) return expression.as<Expression::String>().constant.get();
  if (kind == Expression::Kind::identifier || kind == Expression::Kind::member) return stored(expression, env, storage);
  storage = evaluate_.expression(expression, env);
  return &storage;
}

template <class Use>
decltype(auto) InPlace::withValue(const Expression& expression, const EnvironmentRef& env, Use&& use) const {
  Expression::Kind kind = expression.kind();
  if (kind == Expression::Kind::string) return use(*expression.as<Expression::String>().constant);
  if (kind == Expression::Kind::identifier || kind == Expression::Kind::member) {
    Value storage;
    return use(*stored(expression, env, storage));
  }
  return use(evaluate_.expression(expression, env));
}

inline bool isConcatenation(const Expression& e) {
  const auto* binary = e.getIf<Expression::Binary>();
  return binary && (binary->op == Expression::BinaryOp::add || binary->op == Expression::BinaryOp::concat);
}

}  // namespace jinja::detail
