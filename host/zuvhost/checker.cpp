/*
 * Checks a parsed script's kinds in two passes before it runs. A Checker walks every statement,
 * works out each expression's kind and records each variable's kind in a map keyed by lower-cased
 * name. During the first, learning pass, reading a variable of unknown kind yields Kind::None, and
 * every check lets None through, so an assignment further down can type an earlier use. The second
 * pass runs with the map filled and throws ScriptError at the first mismatch. A call resolves as a
 * constant, then a host command, then a plug-in command from the manifest, and each has its own
 * argument rules.
 */
#include "checker.h"

#include "host_commands.h"
#include "interpreter.h"
#include "operators.h"

namespace zuvhost {

namespace {

// A spelling accepted in a declaration and the kind it gives; `name` is compared with an already
// lower-cased kind name, so entries must be lower case.
struct DeclaredKind {
  const char* name;  // lower case
  Kind kind;
};

// "var $x : Integer" and C_INTEGER both declare a Longint, as in today's 4D.
const DeclaredKind kVarKinds[] = {
    {"text", Kind::Text},       {"integer", Kind::Longint}, {"real", Kind::Real},
    {"boolean", Kind::Boolean}, {"date", Kind::Date},       {"time", Kind::Time},
    {"blob", Kind::Blob},       {"picture", Kind::Picture},
};
// Used by declaredKind only when the lower-cased name starts with "c_"; c_integer gives a Longint,
// like var Integer.
const DeclaredKind kDirectiveKinds[] = {
    {"c_text", Kind::Text}, {"c_longint", Kind::Longint}, {"c_integer", Kind::Longint},
    {"c_real", Kind::Real}, {"c_boolean", Kind::Boolean}, {"c_date", Kind::Date},
    {"c_time", Kind::Time}, {"c_blob", Kind::Blob},       {"c_picture", Kind::Picture},
};
// Known kind names that have no variable support: declaredKind checks them only after a table
// miss, so they get their own message instead of "unknown".
const char* const kKindsWithoutVariables[] = {"pointer",   "object",   "collection",   "variant",
                                              "c_pointer", "c_object", "c_collection", "c_variant"};

// For example, count 1 gives "1 parameter", and 0 or 3 give "0 parameters" or "3 parameters".
std::string plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// One instance per check: run moves variables_ out at the end, so it is called once.
class Checker {
 public:
  explicit Checker(const host::Manifest& manifest) : manifest_(manifest) {}

  // Two passes: the first learns each variable's kind wherever it is set, the second checks
  // every use against them, so that a loop may read a variable set further down.
  VariableKinds run(const Script& script) {
    learning_ = true;
    statements(script);
    // The second pass repeats every assign, bind and declare; because the kinds are already set,
    // these now only verify, and a declaration meets its own first-pass entry with an equal kind.
    learning_ = false;
    statements(script);
    return std::move(variables_);
  }

 private:
  void statements(const std::vector<Statement>& body) {
    for (const Statement& statement : body) check(statement);
  }

  void check(const Statement& statement) {
    switch (statement.type) {
      case StatementType::Assign:
        assign(statement.target, kindOf(statement.value), statement.value.position);
        break;
      case StatementType::AssignElement:
        assignElement(statement);
        break;
      case StatementType::Evaluate:
        // asValue false: a command that gives no result is allowed as a statement of its own.
        kindOf(statement.value, false);
        break;
      case StatementType::Declare:
        declare(statement);
        break;
      case StatementType::For:
        // A For statement checks its header, then only the body of its first branch.
        forHeader(statement);
        statements(statement.branches[0].body);
        break;
      case StatementType::If:
      case StatementType::Case:
      case StatementType::While:
      case StatementType::Repeat:
        branches(statement);
        break;
    }
  }

  void branches(const Statement& statement) {
    // These are the keywords the messages quote; a Repeat's condition is reported as "Until"
    // because it follows that word. Only these four types reach branches, so at() finds each of
    // them.
    static const std::map<StatementType, const char*> kWords = {{StatementType::If, "If"},
                                                                {StatementType::Case, "Case of"},
                                                                {StatementType::While, "While"},
                                                                {StatementType::Repeat, "Until"}};
    for (const Statement::Branch& branch : statement.branches) {
      // A branch with no condition, such as an Else, only has its body checked.
      if (branch.hasCondition) condition(branch.condition, kWords.at(statement.type));
      statements(branch.body);
    }
  }

  void condition(const Expr& expr, const char* word) {
    Kind kind = kindOf(expr);
    // None is allowed because, while learning, the condition may read a variable whose kind is not
    // known yet.
    if (kind != Kind::Boolean && kind != Kind::None) {
      throw ScriptError(expr.position, std::string("the condition of ") + word +
                                           " must be a Boolean, not a " + kindDisplayName(kind));
    }
  }

  void forHeader(const Statement& statement) {
    const Expr& counter = statement.args[0];
    // The counter is created as a Longint when it is new; otherwise it must hold a number.
    bind(counter, Kind::Longint);
    for (size_t i = 1; i < statement.args.size(); ++i) {
      Kind kind = kindOf(statement.args[i]);
      if (kind != Kind::None && !isNumberKind(kind)) {
        throw ScriptError(statement.args[i].position,
                          "For counts with numbers, not a " + kindDisplayName(kind));
      }
    }
  }

  // ---- Variables ------------------------------------------------------------------------------

  VariableKind* find(const std::string& name) {
    // Lower-casing the name makes $X and $x share one entry.
    auto found = variables_.find(lowerCase(name));
    return found == variables_.end() ? nullptr : &found->second;
  }

  void assign(const std::string& name, Kind kind, Position where) {
    // None means the value's kind is unknown while learning; nothing is recorded, and a later
    // known assignment sets the kind.
    if (kind == Kind::None) return;
    if (isArrayKind(kind)) {
      throw ScriptError(where, "an array cannot be assigned; copy its elements one by one");
    }
    // operator[] creates the entry on the first assignment.
    VariableKind& variable = variables_[lowerCase(name)];
    if (variable.kind == Kind::None) {
      // An Integer value is stored as Longint, so assignment never leaves a variable holding
      // Integer.
      variable.kind = kind == Kind::Integer ? Kind::Longint : kind;
    } else if (!kindsAgree(kind, variable.kind)) {
      throw ScriptError(where, name + " holds a " + kindDisplayName(variable.kind) +
                                   ", it cannot take a " + kindDisplayName(kind));
    } else if (!variable.declared && kind == Kind::Real && variable.kind == Kind::Longint) {
      variable.kind = Kind::Real;  // a number that takes a real anywhere is a real
    }
  }

  // A variable a command or a loop writes: created with `kind` when new, else it must agree.
  void bind(const Expr& expr, Kind kind) {
    // Unlike assign, bind stores `kind` as given: it neither maps Integer to Longint nor promotes
    // a Longint to Real.
    VariableKind& variable = variables_[lowerCase(expr.text)];
    if (variable.kind == Kind::None) {
      variable.kind = kind;
      return;
    }
    if (!kindsAgree(variable.kind, kind)) {
      throw ScriptError(expr.position, expr.text + " holds a " + kindDisplayName(variable.kind) +
                                           ", a " + kindDisplayName(kind) + " is wanted here");
    }
  }

  void assignElement(const Statement& statement) {
    // Builds an Element expression from the target and its first index, so elementKind applies its
    // checks: the index is a number and the target is an array.
    Expr target;
    target.type = ExprType::Element;
    target.text = statement.target;
    target.position = statement.position;
    target.args.push_back(statement.index[0]);
    Kind element = kindOf(target);
    Kind value = kindOf(statement.value);
    if (element != Kind::None && value != Kind::None && !kindsAgree(value, element)) {
      throw ScriptError(
          statement.value.position,
          "a " + kindDisplayName(element) + " is wanted here, not a " + kindDisplayName(value));
    }
  }

  Kind declaredKind(const Statement& statement) const {
    std::string name = lowerCase(statement.kindName);
    // The size test keeps a bare "c_" out of the directive branch; it then fails as an unknown var
    // kind.
    bool isDirective = statement.kindName.size() > 2 && name.rfind("c_", 0) == 0;
    const DeclaredKind* first = isDirective ? std::begin(kDirectiveKinds) : std::begin(kVarKinds);
    const DeclaredKind* last = isDirective ? std::end(kDirectiveKinds) : std::end(kVarKinds);
    for (const DeclaredKind* known = first; known != last; ++known) {
      if (name == known->name) return known->kind;
    }
    for (const char* without : kKindsWithoutVariables) {
      if (name == without) {
        throw ScriptError(statement.kindPosition,
                          "zuvhost has no " + statement.kindName + " variables");
      }
    }
    if (isDirective) {
      throw ScriptError(statement.kindPosition, "unknown declaration " + statement.kindName);
    }
    // A hint for "longint", because the var syntax spells that kind Integer.
    std::string hint = name == "longint" ? " (a var Integer holds a Longint)" : "";
    throw ScriptError(statement.kindPosition,
                      "unknown kind '" + statement.kindName +
                          "': write Text, Integer, Real, Boolean, Date, Time, Blob or Picture" +
                          hint);
  }

  void declare(const Statement& statement) {
    Kind kind = declaredKind(statement);
    for (const Expr& expr : statement.args) {
      if (expr.type != ExprType::Variable) {
        throw ScriptError(expr.position, "only a variable can be declared");
      }
      VariableKind& variable = variables_[lowerCase(expr.text)];
      // A variable may be declared again with the same kind. An undeclared number may be
      // redeclared as another number kind; for example, `$x:=1` then `var $x : Real` is accepted.
      // Once a variable is declared, any different kind is refused.
      bool conflicts = variable.kind != Kind::None && variable.kind != kind &&
                       (variable.declared || !isNumberKind(variable.kind) || !isNumberKind(kind));
      if (conflicts) {
        throw ScriptError(expr.position,
                          expr.text +
                              (variable.declared ? " is already declared a " : " holds a ") +
                              kindDisplayName(variable.kind) + ", it cannot be declared a " +
                              kindDisplayName(kind));
      }
      // The declared kind replaces any kind learned from assignments, and the declared flag stops
      // later Real promotion.
      variable = VariableKind{kind, true};
    }
  }

  // ---- Expressions ----------------------------------------------------------------------------

  // The kind of an expression; Kind::None while learning when it reads a variable whose kind is
  // not known yet. `asValue`: a command without result is refused.
  Kind kindOf(const Expr& expr, bool asValue = true) {
    switch (expr.type) {
      case ExprType::Number:
        // A number literal is a Longint, never an Integer.
        return Kind::Longint;
      case ExprType::Real:
        return Kind::Real;
      case ExprType::Text:
        return Kind::Text;
      case ExprType::Date:
        return Kind::Date;
      case ExprType::Time:
        return Kind::Time;
      case ExprType::Variable:
        return variableKind(expr);
      case ExprType::Element:
        return elementKind(expr);
      case ExprType::Negate:
        return negatedKind(expr);
      case ExprType::Binary:
        return binary(expr);
      case ExprType::Call: {
        Kind kind = call(expr);
        if (asValue && kind == Kind::None) {
          throw ScriptError(expr.position, expr.text + " gives no value");
        }
        return kind;
      }
      case ExprType::Star:
        throw ScriptError(expr.position, kStarIsNoValue);
    }
    // Reached only for an ExprType that the switch does not list.
    return Kind::None;
  }

  Kind variableKind(const Expr& expr) {
    VariableKind* variable = find(expr.text);
    if (variable && variable->kind != Kind::None) return variable->kind;
    // In the second pass, a variable that nothing in the script ever sets is an error here, even
    // when it is only read.
    if (learning_) return Kind::None;
    throw ScriptError(expr.position, "the variable " + expr.text + " has no value yet");
  }

  Kind elementKind(const Expr& expr) {
    // The index is checked before the array, so a bad index is reported first.
    Kind index = kindOf(expr.args[0]);
    if (index != Kind::None && !isNumberKind(index)) {
      throw ScriptError(expr.args[0].position,
                        "an index is a number, not a " + kindDisplayName(index));
    }
    Kind array = variableKind(expr);
    if (array == Kind::None) return Kind::None;
    if (!isArrayKind(array)) throw ScriptError(expr.position, expr.text + " is not an array");
    return elementKindOf(array);
  }

  Kind negatedKind(const Expr& expr) {
    Kind kind = kindOf(expr.args[0]);
    if (kind == Kind::None) return kind;
    if (!isNumberKind(kind)) {
      throw ScriptError(expr.position, "'-' takes a number, not a " + kindDisplayName(kind));
    }
    // A Real stays a Real, and an Integer becomes a Longint.
    return kind == Kind::Integer ? Kind::Longint : kind;
  }

  Kind binary(const Expr& expr) {
    Kind left = kindOf(expr.args[0]);
    Kind right = kindOf(expr.args[1]);
    // Both operands are checked before the short-circuit, so an error inside either one is still
    // raised.
    if (left == Kind::None || right == Kind::None) return Kind::None;
    Kind kind = binaryKind(expr.text, left, right);
    // binaryKind answers None when the operator refuses this pair of kinds.
    if (kind == Kind::None) {
      throw ScriptError(expr.position, refusedOperands(expr.text, left, right));
    }
    return kind;
  }

  Kind call(const Expr& expr) {
    // Constants match only when written without parentheses, so `Name()` always resolves to a
    // command.
    if (!expr.hasParentheses) {
      if (const Typed* constant = findConstant(expr.text)) return constant->kind;
    }
    if (const HostCommand* command = findHostCommand(expr.text)) return hostCall(expr, *command);
    if (const host::CommandSpec* spec = findPluginCommand(manifest_, expr.text)) {
      return pluginCall(expr, *spec);
    }
    throw ScriptError(expr.position, unknownName(expr));
  }

  // A value argument must agree with the kind its parameter takes (Kind::None: any value).
  void valueArgument(const Expr& arg, Kind want) {
    Kind have = kindOf(arg);
    if (have == Kind::None || want == Kind::None) return;
    if (!kindsAgree(have, want)) {
      throw ScriptError(arg.position, "a " + kindDisplayName(want) + " is wanted here, not a " +
                                          kindDisplayName(have));
    }
  }

  Kind hostCall(const Expr& expr, const HostCommand& command) {
    size_t count = valueCount(expr);
    // A count smaller than the argument list means a '*' was written, and the error points at the
    // last argument.
    if (count < expr.args.size() && !command.takesStar) {
      throw ScriptError(expr.args.back().position, std::string(command.name) + " takes no '*'");
    }
    if (count < command.required || count > command.params.size()) {
      // For example, required 1 of 3 gives "1 to 3 parameters", and required 2 of 2 gives "2
      // parameters".
      std::string takes = command.required == command.params.size()
                              ? plural(command.required, "parameter")
                              : std::to_string(command.required) + " to " +
                                    plural(command.params.size(), "parameter");
      throw ScriptError(expr.position, std::string(command.name) + " takes " + takes);
    }
    for (size_t i = 0; i < count; ++i) {
      const HostParam& param = command.params[i];
      const Expr& arg = expr.args[i];
      if (param.arrayElement) {
        // The element kind comes from the array in the first argument.
        Kind array = variableKind(expr.args[0]);
        valueArgument(arg, array == Kind::None ? Kind::None : elementKindOf(array));
        continue;
      }
      if (!param.variable) {
        valueArgument(arg, param.kind);
        continue;
      }
      if (arg.type != ExprType::Variable) {
        throw ScriptError(arg.position, "parameter " + std::to_string(i + 1) + " of " +
                                            command.name + " must be a variable");
      }
      // A variable parameter of kind None takes an array of any kind, so only an array, or a
      // variable whose kind is still unknown while learning, is accepted. In the second pass,
      // variableKind throws for a variable that nothing sets.
      if (param.kind != Kind::None) {
        bind(arg, param.kind);
      } else if (Kind kind = variableKind(arg); kind != Kind::None && !isArrayKind(kind)) {
        throw ScriptError(arg.position, std::string(command.name) + " takes an array, " + arg.text +
                                            " holds a " + kindDisplayName(kind));
      }
    }
    return command.result;
  }

  // Every parameter of a plug-in command is required, as its syntax in 4D has none optional.
  Kind pluginCall(const Expr& call, const host::CommandSpec& spec) {
    size_t count = call.args.size();
    if (count > spec.params.size()) {
      // Surplus arguments are reported at the first one past the last parameter.
      throw ScriptError(call.args[spec.params.size()].position,
                        spec.name + " takes at most " + plural(spec.params.size(), "parameter"));
    }
    if (count < spec.params.size()) {
      // For example, with 3 parameters and 2 arguments, the message names parameter 3 as missing.
      throw ScriptError(call.position, spec.name + " takes " +
                                           plural(spec.params.size(), "parameter") +
                                           ": parameter " + std::to_string(count + 1) + " (" +
                                           spec.params[count].name + ") is missing");
    }
    for (size_t i = 0; i < count; ++i) {
      const Expr& arg = call.args[i];
      const host::ParamSpec& param = spec.params[i];
      if (!takesVariable(param)) {
        Kind have = kindOf(arg);
        // `have` is passed so that a kind the manifest also accepts is matched instead of the
        // syntax kind.
        Kind want = parameterKind(param, have);
        if (have != Kind::None && !kindsAgree(have, want)) {
          throw ScriptError(arg.position, pluginParameter(spec, i) + " takes a " +
                                              kindDisplayName(want) + ", not a " +
                                              kindDisplayName(have));
        }
        continue;
      }
      if (arg.type != ExprType::Variable) {
        throw ScriptError(arg.position, pluginParameter(spec, i) + " must be a variable");
      }
      // find is used, not variableKind, so an unset variable is accepted here and bind creates it
      // with the wanted kind.
      VariableKind* variable = find(arg.text);
      Kind want = parameterKind(param, variable ? variable->kind : Kind::None);
      if (variable && variable->kind != Kind::None && !kindsAgree(variable->kind, want)) {
        throw ScriptError(arg.position, pluginParameter(spec, i) + " takes a " +
                                            kindDisplayName(want) + ", " + arg.text + " holds a " +
                                            kindDisplayName(variable->kind));
      }
      bind(arg, want);
    }
    return fromHostKind(spec.result);
  }

  // A reference: the manifest must outlive the Checker, which checkScript ensures by using it
  // within one call.
  const host::Manifest& manifest_;
  VariableKinds variables_;
  // Starts true so that a run begins by learning.
  bool learning_ = true;
};

}  // namespace

std::string pluginParameter(const host::CommandSpec& spec, size_t index) {
  // Parameters are numbered from 1 in messages; `index` must lie within spec.params.
  return "parameter " + std::to_string(index + 1) + " (" + spec.params[index].name + ") of " +
         spec.name;
}

bool takesVariable(const host::ParamSpec& param) {
  // Picture, BLOB and array parameters always need a variable, whatever their direction; any other
  // kind needs one only when its direction is not In.
  switch (param.kind) {
    case host::Kind::Picture:
    case host::Kind::Blob:
    case host::Kind::IntegerArray:
    case host::Kind::LongintArray:
    case host::Kind::TextArray:
      return true;
    default:
      return param.direction != host::Direction::In;
  }
}

bool kindsAgree(Kind have, Kind want) {
  // For example, a Real agrees with a Longint, but a Text never agrees with a Date; the test is
  // symmetric.
  return have == want || (isNumberKind(have) && isNumberKind(want));
}

Kind parameterKind(const host::ParamSpec& param, Kind have) {
  for (host::Kind also : param.alsoTakes) {
    // `have` is returned only when it is one of the extra kinds the parameter accepts; otherwise
    // the result is the kind its syntax names.
    if (fromHostKind(also) == have) return have;
  }
  return fromHostKind(param.kind);
}

const host::CommandSpec* findPluginCommand(const host::Manifest& manifest, std::string_view name) {
  // The exact lookup comes first; after that, a linear scan ignores case, and the first command in
  // manifest order wins.
  if (const host::CommandSpec* spec = manifest.find(name)) return spec;
  std::string wanted = lowerCase(name);
  for (const host::CommandSpec& spec : manifest.commands()) {
    if (lowerCase(spec.name) == wanted) return &spec;
  }
  return nullptr;
}

VariableKinds checkScript(const Script& script, const host::Manifest& manifest) {
  // A fresh Checker for each script means no learned kinds carry over between checks.
  return Checker(manifest).run(script);
}

}  // namespace zuvhost
