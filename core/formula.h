#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

// The formula evaluator. A formula text is split, without a tokenizer, at the
// rightmost top-level occurrence of the first operator of a fixed list; that
// list order is the whole of precedence and associativity, with all its
// oddities ("2*-3" is -3, "a+b-c" is a+(b-c), names holding operator words are
// split). Words that are not the evaluator's own name variables; their value
// texts are parsed in their turn as formulas. The tree is built for one
// evaluation and released after it.
//
// Every floating-point failure (division by zero, logarithm of 0, overflow, a
// truncation beyond 64 bits) throws platform::MathError; no result is ever an
// infinity or NaN.

namespace core {

// How deeply sub-expressions may nest, counting the value texts of named
// variables that are parsed in turn: a variable whose value names itself, or
// a ring of such variables, ends here instead of recursing without end.
inline constexpr int32_t kMaxFormulaDepth = 400;
// How many nodes one parse may build: value texts that name other variables
// several times each would otherwise grow the tree exponentially.
inline constexpr int32_t kMaxFormulaNodes = 100000;
// The longest text one node is parsed from. Parsing costs the text's length
// for each level of nesting; real formulas and values are far shorter.
inline constexpr size_t kMaxFormulaLength = 10000;

// How many characters one parse may examine in all, summed over its nodes
// (each node's text is scanned once, and a sub-expression is scanned again
// by each node above it). Bounds the time a formula and the value texts it
// names can cost a polling thread that holds the poll-result lock.
inline constexpr int64_t kMaxFormulaWork = 1000000;

// The evaluation values; the service evaluates with x only.
struct EvalValues {
  double x = 0;
  double y = 0;
  double z = 0;
};

// One operation of the tree: every operator, function and constant takes a
// left and a right value; functions of one argument ignore the right one.
using fun = double (*)(double a, double b, const EvalValues& values);

// State of one parse: the clock words of one formula all read the same moment.
struct FormulaParse {
  std::optional<platform::DateTime> now;
  int32_t nodes = 0;
  int32_t depth = 0;
  int64_t work = 0;  // characters examined so far
};

// One parsing step: the node's operation and the texts of its two sides.
// The sides point into the text that was split, or into storage when that
// text had to be rebuilt (blanks removed) or came from a variable's value.
struct FormulaSplit {
  fun operation = nullptr;
  std::string_view left;
  std::string_view right;
  std::unique_ptr<std::string> storage;
};

// 0-based position of the rightmost occurrence of op that stands outside
// parentheses (the text after it holds as many "(" as ")"); nullopt when none.
std::optional<size_t> FindTopLevelOperator(std::string_view text, std::string_view op);

// The operator a text splits at: the first of the operator list that
// FindTopLevelOperator finds, at the position it finds it.
struct ListedOperator {
  size_t index;     // in the operator list
  size_t position;  // 0-based
  size_t length;
};
std::optional<ListedOperator> FindFirstListedOperator(std::string_view text);

// The operator words in the order they are tried.
std::string_view ListedOperatorText(size_t index);
inline constexpr size_t kListedOperatorCount = 18;

// Splits one node's text. Words that name variables are looked up here, and
// raise FormulaError when they name none or a value that is not a number.
FormulaSplit SplitFormula(std::string_view text, FormulaParse& parse);

// One node of the tree.
class evalobj {
 public:
  // Parses a formula. Never fails on the text itself; throws platform::Error
  // when it nests deeper than kMaxFormulaDepth, grows beyond
  // kMaxFormulaNodes or costs more than kMaxFormulaWork, and
  // platform::MathError for a number beyond the range.
  static std::unique_ptr<evalobj> Init(std::string_view text);

  // Evaluates the tree with x (y and z are 0). Throws platform::MathError.
  double EvalX(double x) const;

  // The tree is released with its root (Done).

 private:
  static std::unique_ptr<evalobj> Build(std::string_view text, FormulaParse& parse);
  void SetSide(std::string_view text, std::unique_ptr<evalobj>& child, double& value,
               FormulaParse& parse);
  double Eval(const EvalValues& values) const;

  std::unique_ptr<evalobj> left_child_;
  std::unique_ptr<evalobj> right_child_;
  double left_value_ = 0;
  double right_value_ = 0;
  fun operation_ = nullptr;
};

// Init and EvalX in one call.
double EvaluateFormula(std::string_view formula, double x);

}  // namespace core
