/*
 * Runs a parsed script statement by statement against a table of variables keyed by lower-cased
 * name, each holding a kind and a value. check must be called before run: it type-checks the
 * script against the emulator's manifest and seeds every declared variable with its kind and
 * default value, which execution then relies on. Expressions are evaluated recursively into Typed
 * values, and a called name is looked up as a constant, then a host command, then a plug-in
 * command. A plug-in call converts each argument to its parameter's kind and hands copies to the
 * emulator. It then writes every parameter that is not In back into the variable named as that
 * argument.
 */
#include "interpreter.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include "host_commands.h"
#include "operators.h"

namespace zuvhost {

namespace {

// Visits the elements of whichever array `value` holds, as a vector of its element type.
template <typename Fn>
bool withElements(Value& value, Fn&& fn) {
  // The comma operator discards fn's result so each matching branch returns true; a value holding
  // none of the three array alternatives yields false without calling fn.
  if (auto* a = std::get_if<host::IntegerArray>(&value)) return fn(a->elements), true;
  if (auto* b = std::get_if<host::LongintArray>(&value)) return fn(b->elements), true;
  if (auto* c = std::get_if<host::TextArray>(&value)) return fn(c->elements), true;
  return false;
}

}  // namespace

// Names are matched without regard to case, so "$Count" and "$COUNT" share one slot; each char is
// cast to unsigned char so bytes above 0x7F never reach tolower as negative values.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Any number kind converts to any other: to Real through realOf, otherwise by re-making the whole
// value at the wanted kind with numberOfKind. Every other pair must match exactly, so a Text given
// where a Date is wanted throws at `where` instead of converting.
Value convertTo(const Typed& typed, Kind kind, Position where) {
  if (isNumberKind(kind) && isNumberKind(typed.kind)) {
    if (kind == Kind::Real) return realOf(typed.value);
    return numberOfKind(wholeOf(typed.value), kind);
  }
  if (typed.kind != kind) {
    throw ScriptError(where, "a " + kindDisplayName(kind) + " is wanted here, not a " +
                                 kindDisplayName(typed.kind));
  }
  return typed.value;
}

Interpreter::Interpreter(host::Emulator& emulator, Output output)
    : emulator_(emulator), output_(std::move(output)) {}

// Seeding happens here, not at Declare statements: variables_ is emptied and refilled from the
// checker's result, so a second check starts again from default values and run can read a declared
// variable that was never assigned.
void Interpreter::check(const Script& script) {
  VariableKinds kinds = checkScript(script, emulator_.manifest());
  variables_.clear();
  for (const auto& [name, variable] : kinds) {
    variables_[name] = Typed{variable.kind, defaultValue(variable.kind)};
  }
}

// ---- Statements --------------------------------------------------------------------------------

void Interpreter::run(const Script& script) { execute(script); }

void Interpreter::execute(const std::vector<Statement>& body) {
  for (const Statement& statement : body) execute(statement);
}

// Only a Boolean counts as a condition; a number is not taken as true or false and throws at the
// condition's own position.
bool Interpreter::holds(const Expr& condition) {
  Typed value = evaluate(condition);
  if (!std::holds_alternative<bool>(value.value)) {
    throw ScriptError(condition.position,
                      "a condition must be a Boolean, not a " + kindDisplayName(value.kind));
  }
  return std::get<bool>(value.value);
}

void Interpreter::execute(const Statement& statement) {
  switch (statement.type) {
    case StatementType::Assign:
      assign(statement.target, evaluate(statement.value), statement.value.position);
      break;
    case StatementType::AssignElement:
      assignElement(statement);
      break;
    case StatementType::Evaluate: {
      // The value is printed through the output callback unless its printed form is empty, in
      // which case nothing at all is written, not even a line end.
      std::string printed = printedForm(evaluate(statement.value));
      if (!printed.empty()) output_(printed);
      break;
    }
    case StatementType::Declare:
      break;  // the check gave every variable its kind and its empty value
    // Case shares runIf because both hold ordered branches in which the first condition that
    // holds, or a branch without a condition, wins.
    case StatementType::If:
    case StatementType::Case:
      runIf(statement);
      break;
    // While tests branch 0's condition before each turn, so its body may run zero times.
    case StatementType::While:
      while (holds(statement.branches[0].condition)) execute(statement.branches[0].body);
      break;
    // Repeat runs the body first and stops once the condition holds, so its body runs at least
    // once.
    case StatementType::Repeat:
      do {
        execute(statement.branches[0].body);
      } while (!holds(statement.branches[0].condition));
      break;
    case StatementType::For:
      runFor(statement);
      break;
  }
}

// The first branch whose condition holds, or the Else.
void Interpreter::runIf(const Statement& statement) {
  for (const Statement::Branch& branch : statement.branches) {
    // A branch without a condition is the Else. Conditions after the taken branch are never
    // evaluated, so their side effects do not happen, and when nothing holds and there is no Else,
    // nothing runs.
    if (!branch.hasCondition || holds(branch.condition)) {
      execute(branch.body);
      return;
    }
  }
}

// The bounds and the step are computed once, before the first turn; the body may change the
// counter, and after the loop it holds the first value past the end, as in 4D.
void Interpreter::runFor(const Statement& statement) {
  const Expr& counter = statement.args[0];
  Typed start = evaluate(statement.args[1]);
  Typed end = evaluate(statement.args[2]);
  // Without a fourth argument the step is the Longint 1, so args[3] is only read when it exists or
  // when a given step is 0.
  Typed step = statement.args.size() > 3 ? evaluate(statement.args[3]) : Typed{Kind::Longint, 1};
  // A zero step would never pass the end; only the sign of a non-zero step matters, picking
  // whether the loop stops above or below the end.
  if (realOf(step.value) == 0)
    throw ScriptError(statement.args[3].position, "the step of For is 0");
  bool up = realOf(step.value) > 0;
  // The counter goes through assign, so a counter that already has a kind keeps it and the start
  // value is converted to it.
  assign(counter.text, start, counter.position);
  while (true) {
    // The counter is re-read on each turn so changes the body makes count. With start 1, end 3 and
    // step 1 the body runs at 1, 2 and 3, and the loop leaves the counter at 4.
    Typed current = existingVariable(counter);
    Typed past = applyBinary(up ? ">" : "<", current, end, counter.position);
    if (std::get<bool>(past.value)) break;
    execute(statement.branches[0].body);
    // The step is added with the script's own "+" operator, and assign then converts the sum back
    // to the counter's kind.
    assign(counter.text, applyBinary("+", existingVariable(counter), step, counter.position),
           counter.position);
  }
}

// A new name, or one still of kind None, takes the value with its kind as given. A variable that
// already has a kind keeps it and the value is converted, so a Real assigned to a Longint variable
// goes through convertTo.
void Interpreter::assign(const std::string& name, Typed value, Position where) {
  auto [slot, created] = variables_.try_emplace(lowerCase(name));
  if (created || slot->second.kind == Kind::None) {
    slot->second = std::move(value);
    return;
  }
  slot->second.value = convertTo(value, slot->second.kind, where);
}

// Reads need a value: a name never assigned, or still of kind None, throws "has no value yet"
// rather than yielding a default.
Typed& Interpreter::existingVariable(const Expr& expr) {
  auto found = variables_.find(lowerCase(expr.text));
  if (found == variables_.end() || found->second.kind == Kind::None) {
    throw ScriptError(expr.position, "the variable " + expr.text + " has no value yet");
  }
  return found->second;
}

// Serves parameters that take a variable. An unset name is created with the wanted kind's default,
// so a command can fill a variable the script never assigned; a variable whose kind agrees is
// returned unchanged, and any other kind throws.
Typed& Interpreter::bindVariable(const Expr& expr, Kind kind) {
  auto [slot, created] = variables_.try_emplace(lowerCase(expr.text));
  if (created || slot->second.kind == Kind::None) {
    slot->second = Typed{kind, defaultValue(kind)};
  } else if (!kindsAgree(slot->second.kind, kind)) {
    throw ScriptError(expr.position, expr.text + " holds a " + kindDisplayName(slot->second.kind) +
                                         ", a " + kindDisplayName(kind) + " is wanted here");
  }
  return slot->second;
}

// Unlike existingVariable, operator[] creates a default Typed entry for an unknown name, so this
// lookup never throws.
Typed& Interpreter::variableSlot(const Expr& expr) { return variables_[lowerCase(expr.text)]; }

// ---- Expressions -------------------------------------------------------------------------------

Typed Interpreter::evaluate(const Expr& expr) {
  switch (expr.type) {
    case ExprType::Number:
      return Typed{Kind::Longint, expr.number};
    case ExprType::Real:
      return Typed{Kind::Real, expr.real};
    case ExprType::Text:
      // Text literals are held as UTF-8 in the expression and converted to the host's text form
      // each time they are evaluated.
      return Typed{Kind::Text, textFromUtf8(expr.text)};
    case ExprType::Date:
      return Typed{Kind::Date, expr.date};
    case ExprType::Time:
      return Typed{Kind::Time, expr.number};
    case ExprType::Variable:
      return existingVariable(expr);
    case ExprType::Element:
      return element(expr);
    case ExprType::Call:
      return call(expr);
    case ExprType::Negate: {
      Typed operand = evaluate(expr.args[0]);
      if (!isNumberKind(operand.kind)) {
        throw ScriptError(expr.position,
                          "'-' takes a number, not a " + kindDisplayName(operand.kind));
      }
      return negate(operand);
    }
    case ExprType::Binary: {
      // The left operand is bound to a local first because argument evaluation order within a call
      // is unspecified; this keeps left-to-right side effects.
      Typed left = evaluate(expr.args[0]);
      return applyBinary(expr.text, left, evaluate(expr.args[1]), expr.position);
    }
    // A "*" has no value of its own, so evaluating it as an expression always throws.
    case ExprType::Star:
      throw ScriptError(expr.position, kStarIsNoValue);
  }
  return Typed{};
}

// The result carries the wanted kind after conversion, so callers can take that kind's alternative
// with std::get, as element does with an index.
Typed Interpreter::evaluateAs(const Expr& expr, Kind kind) {
  return Typed{kind, convertTo(evaluate(expr), kind, expr.position)};
}

// ---- Arrays ------------------------------------------------------------------------------------

namespace {

// Valid indexes run from 0 to size-1; the negative test comes before the unsigned compare so -1 is
// not seen as a huge size_t. For size 3, indexes 0 to 2 pass and 3 throws.
size_t checkedIndex(int64_t index, size_t size, const Expr& at) {
  if (index < 0 || static_cast<uint64_t>(index) >= size) {
    throw ScriptError(at.position, "index " + std::to_string(index) +
                                       " is outside the array (0 to " + std::to_string(size - 1) +
                                       ")");
  }
  return static_cast<size_t>(index);
}

// Text elements are returned as Text, and every other element type is widened to int64_t, so
// Integer and Longint array elements both read as whole numbers.
template <typename T>
Value elementValue(const T& element) {
  if constexpr (std::is_same_v<T, host::Text>) {
    return element;
  } else {
    return int64_t{element};
  }
}

// The value has already been converted to the element kind, so std::get finds its alternative;
// whole numbers are narrowed to the element's own type by static_cast.
template <typename T>
void storeElement(T& element, const Value& value) {
  if constexpr (std::is_same_v<T, host::Text>) {
    element = std::get<host::Text>(value);
  } else {
    element = static_cast<T>(std::get<int64_t>(value));
  }
}

}  // namespace

// The index is evaluated and converted before the array is looked up by the element expression's
// text. The result's kind is the array's element kind; when the variable holds no array, the
// lambda never runs and the call throws.
Typed Interpreter::element(const Expr& expr) {
  const Expr& indexExpr = expr.args[0];
  int64_t index = std::get<int64_t>(evaluateAs(indexExpr, Kind::Longint).value);
  Typed& array = existingVariable(expr);
  Typed result{elementKindOf(array.kind), {}};
  bool isArray = withElements(array.value, [&](auto& elements) {
    result.value = elementValue(elements[checkedIndex(index, elements.size(), indexExpr)]);
  });
  if (!isArray) throw ScriptError(expr.position, expr.text + " is not an array");
  return result;
}

// A temporary Expr carries the target's name and position so existingVariable can report a name
// without a value. The index and value are evaluated before the lookup, and inside the lambda the
// index is checked before the value is converted, so a bad index is reported first.
void Interpreter::assignElement(const Statement& statement) {
  Expr target;
  target.text = statement.target;
  target.position = statement.position;
  const Expr& indexExpr = statement.index[0];
  int64_t index = std::get<int64_t>(evaluateAs(indexExpr, Kind::Longint).value);
  Typed value = evaluate(statement.value);
  Typed& array = existingVariable(target);
  Kind kind = elementKindOf(array.kind);
  bool isArray = withElements(array.value, [&](auto& elements) {
    size_t at = checkedIndex(index, elements.size(), indexExpr);
    storeElement(elements[at], convertTo(value, kind, statement.value.position));
  });
  if (!isArray) throw ScriptError(statement.position, statement.target + " is not an array");
}

// ---- Calls -------------------------------------------------------------------------------------

Typed Interpreter::call(const Expr& expr) {
  // Constants are looked up only for names written without parentheses. Host commands are tried
  // before plug-in commands, so a host command hides a plug-in command of the same name.
  if (!expr.hasParentheses) {
    if (const Typed* constant = findConstant(expr.text)) return *constant;
  }
  if (const HostCommand* command = findHostCommand(expr.text)) return command->run(*this, expr);
  const host::CommandSpec* spec = findPluginCommand(emulator_.manifest(), expr.text);
  if (!spec) throw ScriptError(expr.position, unknownName(expr));
  return callCommand(expr, *spec);
}

namespace {

// parameterKind derives the kind from the parameter and the value's kind; a disagreement is
// reported in the plug-in parameter's own terms before convertTo gets the value.
host::Value hostArgument(const host::CommandSpec& spec, size_t index, const Expr& arg,
                         const Typed& value) {
  Kind kind = parameterKind(spec.params[index], value.kind);
  if (!kindsAgree(value.kind, kind)) {
    throw ScriptError(arg.position, pluginParameter(spec, index) + " takes a " +
                                        kindDisplayName(kind) + ", not a " +
                                        kindDisplayName(value.kind));
  }
  return toHostValue(convertTo(value, kind, arg.position));
}

}  // namespace

// For a parameter that takes a variable, the argument's text names the variable. It is bound with
// the kind parameterKind derives from what it already holds, or from None when absent, and its
// current value is sent. Any other argument is evaluated as an expression.
host::Value Interpreter::argumentFor(const host::CommandSpec& spec, size_t index, const Expr& arg) {
  const host::ParamSpec& param = spec.params[index];
  if (takesVariable(param)) {
    auto found = variables_.find(lowerCase(arg.text));
    Kind held = found != variables_.end() ? found->second.kind : Kind::None;
    return hostArgument(spec, index, arg, bindVariable(arg, parameterKind(param, held)));
  }
  return hostArgument(spec, index, arg, evaluate(arg));
}

// The plug-in's host takes each argument as a copy of its value. A copy the machine has no memory
// for is a call the host could not make: it is reported at the call, as the host's own refusals
// are, and the command is not called.
std::vector<host::Value> Interpreter::argumentsFor(const Expr& call,
                                                   const host::CommandSpec& spec) {
  std::vector<host::Value> args;
  args.reserve(call.args.size());
  for (size_t i = 0; i < call.args.size(); ++i) {
    try {
      args.push_back(argumentFor(spec, i, call.args[i]));
    } catch (const std::bad_alloc&) {
      // Parameters are numbered from 1 in the message, so the first argument reads as parameter 1.
      throw HostRefusal(call.position, spec.name + " parameter " + std::to_string(i + 1) + " (" +
                                           spec.params[i].name +
                                           "): the host has no memory for a copy of the "
                                           "argument; the command was not called");
    }
  }
  return args;
}

Typed Interpreter::callCommand(const Expr& expr, const host::CommandSpec& spec) {
  // Every argument is built before the emulator is called, so a failure in any of them leaves the
  // command uncalled. The emulator's invalid_argument is reported as a script fault and
  // ArgumentNotMade as a host refusal, both at the call's position, and outputs are stored before
  // the result is returned.
  std::vector<host::Value> args = argumentsFor(expr, spec);
  host::Outcome outcome;
  try {
    outcome = emulator_.call(spec.name, std::move(args));
  } catch (const std::invalid_argument& refused) {
    throw ScriptError(expr.position, refused.what());
  } catch (const host::ArgumentNotMade& notMade) {
    throw HostRefusal(expr.position, notMade.what());
  }
  storeOutputs(spec, expr, outcome);
  return Typed{fromHostKind(spec.result), fromHostValue(std::move(outcome.result))};
}

void Interpreter::storeOutputs(const host::CommandSpec& spec, const Expr& call,
                               host::Outcome& outcome) {
  // Only indexes present in both the call and the outcome are written, and In parameters are
  // skipped. Number to number goes through convertTo so the variable keeps its kind; any other
  // value replaces the variable's value while its recorded kind stays as it was.
  for (size_t i = 0; i < call.args.size() && i < outcome.params.size(); ++i) {
    if (spec.params[i].direction == host::Direction::In) continue;
    Typed& variable = existingVariable(call.args[i]);
    Typed value{parameterKind(spec.params[i], variable.kind),
                fromHostValue(std::move(outcome.params[i]))};
    if (isNumberKind(variable.kind) && isNumberKind(value.kind)) {
      variable.value = convertTo(value, variable.kind, call.args[i].position);
    } else {
      variable.value = std::move(value.value);
    }
  }
}

}  // namespace zuvhost
