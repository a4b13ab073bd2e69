/*
 * Parses formula text into a tree of evalobj nodes and evaluates it for given x, y and z.
 * SplitFormula drops spaces and classifies a text as empty, a number, an expression split at a
 * listed top-level operator, a function or value word, or parenthesised text it unwraps; Build
 * recurses on each side under limits on depth, node count, length and the summed length of all
 * texts parsed. Eval computes children first and passes both side values to the node's operation,
 * whose checked arithmetic throws MathError rather than produce an infinity or NaN.
 */
#include "core/formula.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include "core/values.h"
#include "platform/errors.h"
#include "platform/number_text.h"

namespace core {

namespace {

using platform::MathError;

constexpr const char* kInvalidOp = "Invalid floating point operation";
constexpr const char* kZeroDivide = "Floating point division by zero";
constexpr const char* kOverflow = "Floating point overflow";
constexpr const char* kIntDivByZero = "Division by zero";
constexpr const char* kIntOverflow = "Integer overflow";

constexpr const char* kTooDeep = "Formula nests too deeply";
constexpr const char* kTooLarge = "Formula is too large";
constexpr const char* kTooLong = "Formula is too long";
constexpr const char* kTooCostly = "Formula takes too long to parse";

constexpr double kHalfPi = std::numbers::pi / 2;

// ---- Checked arithmetic: every step that could leave the finite doubles throws.

double Finite(double v) {
  // NaN becomes the invalid-operation error, either infinity the overflow error.
  if (std::isfinite(v)) return v;
  throw MathError(std::isnan(v) ? kInvalidOp : kOverflow);
}

double Divide(double a, double b) {
  // 0/0 is an invalid operation, any other number over 0 a division by zero.
  if (b == 0) throw MathError(a == 0 ? kInvalidOp : kZeroDivide);
  return Finite(a / b);
}

double Ln(double a) {
  if (a == 0) throw MathError(kZeroDivide);
  if (a < 0) throw MathError(kInvalidOp);
  return std::log(a);
}

double Sqrt(double a) {
  if (a < 0) throw MathError(kInvalidOp);
  return std::sqrt(a);
}

double Exp(double a) {
  return Finite(std::exp(a));
}

int64_t Trunc(double a) {
  return platform::TruncChecked(a);
}

double Sgn(double a) {
  return a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0);
}

double Sinh(double a) {
  return Finite((Exp(a) - Exp(-a)) / 2);
}

double Cosh(double a) {
  return Finite((Exp(a) + Exp(-a)) / 2);
}

double ArcSin(double a) {
  // Computes atan(a/√(1−a²)); a = 1 would divide by zero there, so it returns π/2 directly, and
  // |a| > 1 throws.
  if (a == 1) return kHalfPi;
  return std::atan(Divide(a, Sqrt(1 - Finite(a * a))));
}

std::mt19937_64& RandomEngine() {
  // One engine per thread, seeded once from random_device when the thread first draws, so threads
  // never share its state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// ---- Operations. Each takes (left, right, evaluation values).

double OpConst(double a, double, const EvalValues&) {
  return a;
}
double OpX(double, double, const EvalValues& v) {
  return v.x;
}
double OpY(double, double, const EvalValues& v) {
  return v.y;
}
double OpZ(double, double, const EvalValues& v) {
  return v.z;
}
double OpPi(double, double, const EvalValues&) {
  return std::numbers::pi;
}
double OpE(double, double, const EvalValues&) {
  return std::numbers::e;
}
double OpRandom(double, double, const EvalValues&) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine());
}
// E.g. 6.9 truncates to 6 and draws a whole number from 0 to 5.
double OpRandomBelow(double a, double, const EvalValues&) {
  const int64_t n = Trunc(a);
  // No whole number lies in [0, n) for n <= 0: such a call gives 0.
  if (n <= 0) return 0;
  return static_cast<double>(std::uniform_int_distribution<int64_t>(0, n - 1)(RandomEngine()));
}

double OpNotEqual(double a, double b, const EvalValues&) {
  return a != b ? 1 : 0;
}
double OpLessEqual(double a, double b, const EvalValues&) {
  return a <= b ? 1 : 0;
}
double OpGreaterEqual(double a, double b, const EvalValues&) {
  return a >= b ? 1 : 0;
}
double OpGreater(double a, double b, const EvalValues&) {
  return a > b ? 1 : 0;
}
double OpLess(double a, double b, const EvalValues&) {
  return a < b ? 1 : 0;
}
double OpEqual(double a, double b, const EvalValues&) {
  return a == b ? 1 : 0;
}
double OpAdd(double a, double b, const EvalValues&) {
  return Finite(a + b);
}
double OpSub(double a, double b, const EvalValues&) {
  return Finite(a - b);
}
double OpXor(double a, double b, const EvalValues&) {
  return static_cast<double>(Trunc(a) ^ Trunc(b));
}
double OpOr(double a, double b, const EvalValues&) {
  return static_cast<double>(Trunc(a) | Trunc(b));
}
double OpMul(double a, double b, const EvalValues&) {
  return Finite(a * b);
}
double OpDiv(double a, double b, const EvalValues&) {
  return Divide(a, b);
}
double OpAnd(double a, double b, const EvalValues&) {
  return static_cast<double>(Trunc(a) & Trunc(b));
}
// Both sides are truncated first and the remainder takes the sign of the dividend: 7.9 mod 2 gives
// 1, −7 mod 3 gives −1.
double OpMod(double a, double b, const EvalValues&) {
  const int64_t n = Trunc(a);
  const int64_t d = Trunc(b);
  if (d == 0) throw MathError(kIntDivByZero);
  if (d == -1) return 0;  // the one quotient beyond 64 bits has remainder 0
  return static_cast<double>(n % d);
}
// Truncates toward zero: −7 div 2 gives −3.
double OpIntDiv(double a, double b, const EvalValues&) {
  const int64_t n = Trunc(a);
  const int64_t d = Trunc(b);
  if (d == 0) throw MathError(kIntDivByZero);
  if (d == -1 && n == std::numeric_limits<int64_t>::min()) throw MathError(kIntOverflow);
  return static_cast<double>(n / d);
}
// A zero base gives 0 for any exponent, 0^0 included. For a negative base the sign follows the
// exponent's parity: (−2)^3 gives −8, (−2)^−2 gives 0.25, (−2)^0.5 throws.
double OpPower(double a, double b, const EvalValues&) {
  if (a == 0) return 0;
  if (a > 0) return Finite(std::pow(a, b));
  // A negative base has a value only for a whole exponent.
  if (b != std::trunc(b)) throw MathError(kInvalidOp);
  const bool odd = (Trunc(b) & 1) != 0;
  const double magnitude = Finite(std::pow(-a, b));
  return odd ? -magnitude : magnitude;
}
// Acts on the 64-bit pattern with the count masked to 0..63, so 1 shl 64 gives 1.
double OpShl(double a, double b, const EvalValues&) {
  const auto bits = static_cast<uint64_t>(Trunc(a)) << (Trunc(b) & 63);
  return static_cast<double>(static_cast<int64_t>(bits));
}
// The shift is logical on the unsigned pattern: −1 shr 60 gives 15.
double OpShr(double a, double b, const EvalValues&) {
  const auto bits = static_cast<uint64_t>(Trunc(a)) >> (Trunc(b) & 63);
  return static_cast<double>(static_cast<int64_t>(bits));
}

// Functions use only the left value; their right side is always empty and evaluates to 0.
double FnNot(double a, double, const EvalValues&) {
  return static_cast<double>(~Trunc(a));
}
double FnSinc(double a, double, const EvalValues&) {
  return a == 0 ? 1 : Divide(std::sin(a), a);
}
double FnSinh(double a, double, const EvalValues&) {
  return Sinh(a);
}
double FnCosh(double a, double, const EvalValues&) {
  return Cosh(a);
}
double FnTanh(double a, double, const EvalValues&) {
  return Divide(Sinh(a), Cosh(a));
}
double FnCoth(double a, double, const EvalValues&) {
  return Divide(Cosh(a), Sinh(a));
}
double FnSin(double a, double, const EvalValues&) {
  return std::sin(a);
}
double FnCos(double a, double, const EvalValues&) {
  return std::cos(a);
}
double FnTan(double a, double, const EvalValues&) {
  return Divide(std::sin(a), std::cos(a));
}
double FnCot(double a, double, const EvalValues&) {
  return Divide(std::cos(a), std::sin(a));
}
double FnSqrt(double a, double, const EvalValues&) {
  return Sqrt(a);
}
double FnSqr(double a, double, const EvalValues&) {
  return Finite(a * a);
}
double FnArcSinh(double a, double, const EvalValues&) {
  return Ln(a + Sqrt(Finite(a * a) + 1));
}
double FnArcCosh(double a, double, const EvalValues&) {
  return Ln(a + Sgn(a) * Sqrt(Finite(a * a) - 1));
}
// a = 1 divides by zero and a = −1 reaches Ln(0); both throw the division-by-zero error.
double FnArcTanh(double a, double, const EvalValues&) {
  return 0.5 * Ln(Divide(1 + a, 1 - a));
}
double FnArcCoth(double a, double, const EvalValues&) {
  return 0.5 * Ln(Divide(a + 1, a - 1));
}
double FnArcSin(double a, double, const EvalValues&) {
  return ArcSin(a);
}
double FnArcCos(double a, double, const EvalValues&) {
  return kHalfPi - ArcSin(a);
}
double FnArcTan(double a, double, const EvalValues&) {
  return std::atan(a);
}
double FnArcCot(double a, double, const EvalValues&) {
  return kHalfPi - std::atan(a);
}
double FnHeavy(double a, double, const EvalValues&) {
  return a > 0 ? 1 : 0;
}
double FnSgn(double a, double, const EvalValues&) {
  return Sgn(a);
}
double FnFrac(double a, double, const EvalValues&) {
  return a - std::trunc(a);
}
double FnExp(double a, double, const EvalValues&) {
  return Exp(a);
}
double FnAbs(double a, double, const EvalValues&) {
  return std::fabs(a);
}
double FnTrunc(double a, double, const EvalValues&) {
  return static_cast<double>(Trunc(a));
}
double FnLn(double a, double, const EvalValues&) {
  return Ln(a);
}
double FnOdd(double a, double, const EvalValues&) {
  return (Trunc(a) & 1) != 0 ? 1 : 0;
}
double FnPred(double a, double, const EvalValues&) {
  return static_cast<double>(Trunc(a)) - 1;
}
double FnSucc(double a, double, const EvalValues&) {
  return static_cast<double>(Trunc(a)) + 1;
}
double FnRound(double a, double, const EvalValues&) {
  return static_cast<double>(platform::RoundHalfEven(a));
}
double FnInt(double a, double, const EvalValues&) {
  return std::trunc(a);
}
// Truncates first, e.g. 5.7 gives 120; from 171 on the product overflows and throws.
double FnFac(double a, double, const EvalValues&) {
  const int64_t n = Trunc(a);
  if (n < 0) throw MathError(kInvalidOp);  // no factorial of a negative number
  double product = 1;
  // The product leaves the doubles at 171!, so the loop is short.
  for (int64_t i = 2; i <= n; ++i) product = Finite(product * static_cast<double>(i));
  return product;
}

struct Word {
  std::string_view text;
  fun operation;
};

// The two-operand operators in the order they are tried: the first one found
// at top level splits the text, which makes it the loosest-binding.
constexpr std::array<Word, kListedOperatorCount> kOperators{{
    {"<>", OpNotEqual},
    {"<=", OpLessEqual},
    {">=", OpGreaterEqual},
    {">", OpGreater},
    {"<", OpLess},
    {"=", OpEqual},
    {"+", OpAdd},
    {"-", OpSub},
    {"eor", OpXor},
    {"or", OpOr},
    {"*", OpMul},
    {"/", OpDiv},
    {"and", OpAnd},
    {"mod", OpMod},
    {"div", OpIntDiv},
    {"^", OpPower},
    {"shl", OpShl},
    {"shr", OpShr},
}};

// Characters that begin an operator: most characters of a formula begin none.
constexpr std::array<bool, 256> kOperatorStart = [] {
  // Marks the first characters of the operators, so a position is skipped with one table lookup.
  std::array<bool, 256> starts{};
  for (const Word& op : kOperators) starts[static_cast<unsigned char>(op.text.front())] = true;
  return starts;
}();

// Prefix functions in the order they are tried; a longer word comes before a
// shorter one that begins it ("sinc" and "sinh" before "sin").
constexpr std::array<Word, 33> kFunctions{{
    {"not", FnNot},         {"sinc", FnSinc},       {"sinh", FnSinh},       {"cosh", FnCosh},
    {"tanh", FnTanh},       {"coth", FnCoth},       {"sin", FnSin},         {"cos", FnCos},
    {"tan", FnTan},         {"cot", FnCot},         {"sqrt", FnSqrt},       {"sqr", FnSqr},
    {"arcsinh", FnArcSinh}, {"arccosh", FnArcCosh}, {"arctanh", FnArcTanh}, {"arccoth", FnArcCoth},
    {"arcsin", FnArcSin},   {"arccos", FnArcCos},   {"arctan", FnArcTan},   {"arccot", FnArcCot},
    {"heavy", FnHeavy},     {"sgn", FnSgn},         {"frac", FnFrac},       {"exp", FnExp},
    {"abs", FnAbs},         {"trunc", FnTrunc},     {"ln", FnLn},           {"odd", FnOdd},
    {"pred", FnPred},       {"succ", FnSucc},       {"round", FnRound},     {"int", FnInt},
    {"fac", FnFac},
}};

// Matched only as a whole text, after functions, clock words and rnd, so "x" alone is a variable
// but "exp" is a function.
constexpr std::array<Word, 5> kValueWords{{
    {"x", OpX},
    {"y", OpY},
    {"z", OpZ},
    {"pi", OpPi},
    {"e", OpE},
}};

constexpr std::string_view kRandomWord = "rnd";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the text has the form of a number: [sign] digits [. digits] [e|E [sign] digits].
bool HasNumberForm(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// The value of a number text; nullopt for any other text. A number text whose
// value lies beyond the doubles is an overflow, not a word.
std::optional<double> NumberText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char c = text.front();
  if (!IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (auto value = platform::ParseNumber(text)) return value;
  if (HasNumberForm(text)) throw MathError(kOverflow);
  return std::nullopt;
}

// Drops only spaces; tabs and other blanks stay in the text.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// Sides left empty evaluate to 0 through SetSide.
FormulaSplit Split(fun operation, std::string_view left = {}, std::string_view right = {}) {
  FormulaSplit split;
  split.operation = operation;
  split.left = left;
  split.right = right;
  return split;
}

// A constant whose text is not part of the text being split.
FormulaSplit OwnedConstant(std::string text) {
  FormulaSplit split = Split(OpConst);
  split.storage = std::make_unique<std::string>(std::move(text));
  split.left = *split.storage;
  return split;
}

// A clock word as the constant of this parse's moment; nullopt for other words.
std::optional<int> ClockWord(std::string_view word, FormulaParse& parse) {
  static constexpr std::array<std::string_view, 7> kClockWords = {"year", "month", "day", "hour",
                                                                  "min",  "sec",   "msec"};
  size_t which = 0;
  while (which < kClockWords.size() && kClockWords[which] != word) ++which;
  if (which == kClockWords.size()) return std::nullopt;
  if (!parse.now) parse.now = platform::LocalNow();
  const platform::DateTime& t = *parse.now;
  const std::array<int, 7> fields = {t.year,   t.month,  t.day,        t.hour,
                                     t.minute, t.second, t.millisecond};
  return fields[which];
}

// The operand words of a text that is not an operator expression.
FormulaSplit SplitOperand(std::string_view text, FormulaParse& parse) {
  // Functions match by prefix and the rest of the text is their argument, so "sin(x)" applies sin
  // to "(x)" and "ln2" ln to "2". A bare "rnd" draws in [0,1), "rnd10" a whole number below 10.
  for (const Word& f : kFunctions)
    if (text.starts_with(f.text)) return Split(f.operation, text.substr(f.text.size()));
  if (text == kRandomWord) return Split(OpRandom);
  if (const auto clock = ClockWord(text, parse)) return OwnedConstant(std::to_string(*clock));
  if (text.starts_with(kRandomWord)) return Split(OpRandomBelow, text.substr(kRandomWord.size()));
  for (const Word& w : kValueWords)
    if (text == w.text) return Split(w.operation);

  // Any other text goes to ResolveFormulaOperand, whose status is ORed into FormulaError; the
  // value text found becomes a constant that Build parses again as a formula.
  TFind_Val found;
  ResolveFormulaOperand(found, text);
  FormulaError |= found.status;
  // The value text is read as a formula in its turn; a decimal comma counts
  // as a point there (the lookup status already marked it as no number).
  for (char& c : found.value)
    if (c == ',') c = '.';
  return OwnedConstant(std::move(found.value));
}

}  // namespace

// Scans from the right and returns the rightmost match outside parentheses; balance counts the
// parentheses right of i, so searching "(a+b)*c" for "+" finds nothing.
std::optional<size_t> FindTopLevelOperator(std::string_view text, std::string_view op) {
  if (text.size() < op.size() || op.empty()) return std::nullopt;
  int64_t balance = 0;  // "(" less ")" in the text after the position looked at
  for (size_t i = text.size(); i-- > 0;) {
    if (balance == 0 && i + op.size() <= text.size() && text.compare(i, op.size(), op) == 0)
      return i;
    if (text[i] == '(') ++balance;
    if (text[i] == ')') --balance;
  }
  return std::nullopt;
}

// List order sets precedence and the rightmost occurrence splits: "a+b*c" splits at "+" into a +
// (b*c), "a-b-c" at the second "-" into (a−b) − c, and in "a<=b" the "=" found first loses to "<="
// one position left. The scan ends once the first-listed operator is found.
std::optional<ListedOperator> FindFirstListedOperator(std::string_view text) {
  // One scan from the right instead of one per operator: at each top-level
  // position only operators listed before the best one found so far can
  // still win, and the first match of an operator is its rightmost.
  size_t best = kOperators.size();
  size_t best_position = 0;
  int64_t balance = 0;
  for (size_t i = text.size(); i-- > 0 && best > 0;) {
    if (balance == 0 && kOperatorStart[static_cast<unsigned char>(text[i])]) {
      for (size_t k = 0; k < best; ++k) {
        const std::string_view op = kOperators[k].text;
        if (text[i] == op.front() && i + op.size() <= text.size() &&
            text.compare(i, op.size(), op) == 0) {
          best = k;
          best_position = i;
          break;
        }
      }
    }
    if (text[i] == '(') ++balance;
    if (text[i] == ')') --balance;
  }
  if (best == kOperators.size()) return std::nullopt;
  return ListedOperator{best, best_position, kOperators[best].text.size()};
}

// Each pass returns a split or unwraps one pair of parentheses: "((x))" takes two passes, "()"
// becomes the empty text, a constant 0. A blank-free copy moves into the split, since the side
// views point into it, unless the split already owns a constant text.
FormulaSplit SplitFormula(std::string_view source, FormulaParse& parse) {
  std::unique_ptr<std::string> storage;
  std::string_view t = source;
  if (t.find(' ') != std::string_view::npos) {
    storage = std::make_unique<std::string>(WithoutBlanks(source));
    t = *storage;
  }
  for (int32_t stripped = 0;; ++stripped) {
    // Each pair of parentheses dropped is one more level of nesting.
    if (parse.depth + stripped > kMaxFormulaDepth) throw platform::Error(kTooDeep);
    FormulaSplit split;
    if (t.empty()) {
      split = Split(OpConst);
    } else if (NumberText(t)) {
      split = Split(OpConst, t);
    } else if (const auto op = FindFirstListedOperator(t)) {
      split = Split(kOperators[op->index].operation, t.substr(0, op->position),
                    t.substr(op->position + op->length));
    } else if (t.front() != '(') {
      split = SplitOperand(t, parse);
    } else {
      // A parenthesised text: drop the first and the last character.
      t = t.size() <= 2 ? std::string_view() : t.substr(1, t.size() - 2);
      continue;
    }
    if (!split.storage) split.storage = std::move(storage);
    return split;
  }
}

std::unique_ptr<evalobj> evalobj::Init(std::string_view text) {
  FormulaParse parse;
  return Build(text, parse);
}

std::unique_ptr<evalobj> evalobj::Build(std::string_view text, FormulaParse& parse) {
  // Limits are checked before any work on the node; work sums the text lengths of every node,
  // which bounds the total scanning even when each single text is short enough.
  if (parse.depth >= kMaxFormulaDepth) throw platform::Error(kTooDeep);
  if (++parse.nodes > kMaxFormulaNodes) throw platform::Error(kTooLarge);
  if (text.size() > kMaxFormulaLength) throw platform::Error(kTooLong);
  parse.work += static_cast<int64_t>(text.size());
  if (parse.work > kMaxFormulaWork) throw platform::Error(kTooCostly);
  ++parse.depth;
  // The guard undoes the depth on return and on every throw below, so parse.depth counts only the
  // nodes on the current path.
  struct DepthGuard {
    int32_t& depth;
    ~DepthGuard() { --depth; }
  } guard{parse.depth};

  auto node = std::make_unique<evalobj>();
  // The node keeps only operations, numbers and children, so the split and any text it owns may go
  // when Build returns.
  const FormulaSplit split = SplitFormula(text, parse);
  node->operation_ = split.operation;
  node->SetSide(split.left, node->left_child_, node->left_value_, parse);
  node->SetSide(split.right, node->right_child_, node->right_value_, parse);
  return node;
}

// An empty side is 0, a number text its value, anything else a subtree built under the same parse
// limits.
void evalobj::SetSide(std::string_view text, std::unique_ptr<evalobj>& child, double& value,
                      FormulaParse& parse) {
  if (text.empty()) {
    value = 0;
  } else if (const auto number = NumberText(text)) {
    value = *number;
  } else {
    child = Build(text, parse);
  }
}

double evalobj::EvalX(double x) const {
  return Eval(EvalValues{x, 0, 0});
}

// Both sides are computed before the operation, also for those that ignore one; rnd draws anew at
// each call, while clock words keep their parse-time value.
double evalobj::Eval(const EvalValues& values) const {
  const double a = left_child_ ? left_child_->Eval(values) : left_value_;
  const double b = right_child_ ? right_child_->Eval(values) : right_value_;
  return operation_(a, b, values);
}

// Parses the formula again on every call; parse and math errors reach the caller as exceptions.
double EvaluateFormula(std::string_view formula, double x) {
  return evalobj::Init(formula)->EvalX(x);
}

// at() throws std::out_of_range for an index past the table.
std::string_view ListedOperatorText(size_t index) {
  return kOperators.at(index).text;
}

}  // namespace core
