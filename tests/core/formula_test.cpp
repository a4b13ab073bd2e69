/*
 * Tests EvaluateFormula against a variable table built by the PeremTable fixture. Value cases pair
 * a formula and x with an expected result and require the global FormulaError to stay 0. Failure
 * cases require platform::MathError. Operand tests reset FormulaError, evaluate, and then read it
 * to see whether an operand was unreadable. The last tests bound the evaluation: a self-naming
 * value, fan-out through values, nesting depth, formula length and a parse budget each end in
 * platform::Error rather than running on.
 */
#include "core/formula.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <ostream>
#include <string>

#include "core/values.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/thread.h"
#include "tests/core/perem_fixture.h"

using core::EvaluateFormula;
using core::FindTopLevelOperator;
using core::FormulaError;
using core::kMaxFormulaDepth;
using core::kMaxFormulaLength;
using core::kMaxValueTextLength;
using core::pkPlain;
using core::SetFormulaContext;

namespace {

using testing_support::PeremTable;

struct FormulaCase {
  const char* formula;
  double x;
  double expected;
};

// Lets a failing parameter print as its formula and x instead of raw bytes.
void PrintTo(const FormulaCase& c, std::ostream* os) {
  *os << "\"" << c.formula << "\" with x = " << c.x;
}

class FormulaValueTest : public ::testing::TestWithParam<FormulaCase> {
 protected:
  PeremTable table_;
};

TEST_P(FormulaValueTest, Evaluates) {
  const FormulaCase& c = GetParam();
  FormulaError = 0;
  const double result = EvaluateFormula(c.formula, c.x);
  // The tolerance is relative above 1: for an expected 64 it is 6.4e-11. Any expected value
  // smaller than 1 in size gets 1e-12.
  EXPECT_NEAR(result, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
  EXPECT_EQ(FormulaError, 0);
}

constexpr double kPi = std::numbers::pi;

// Precedence and grouping follow from splitting at the rightmost top-level
// occurrence of the first operator of the list found, however odd.
INSTANTIATE_TEST_SUITE_P(
    SplitOrder, FormulaValueTest,
    ::testing::Values(
        FormulaCase{"2*-3", 0, -3},  // "2*" is 2 x 0, then minus 3
        FormulaCase{"-2^2", 0, -4}, FormulaCase{"2^3^2", 0, 64},
        FormulaCase{"2^-1", 0, 0},  // "2^" is 2 to the power 0, then minus 1
        FormulaCase{"(x+1)*2", 4, 10}, FormulaCase{"((x))", 7, 7}, FormulaCase{"x>5", 6, 1},
        FormulaCase{"x>5", 5, 0}, FormulaCase{"x>=5", 5, 1}, FormulaCase{"x<=5", 6, 0},
        FormulaCase{"x<5", 4, 1}, FormulaCase{"x=5", 5, 1}, FormulaCase{"x<>5", 5, 0},
        FormulaCase{"1+2=3", 0, 1}, FormulaCase{"10-4-3", 0, 3}, FormulaCase{"10-2+3", 0, 11},
        FormulaCase{"8/2/2", 0, 2}, FormulaCase{"2*7 mod 4", 0, 6},  // 2 x (7 mod 4)
        FormulaCase{"2^2*3", 0, 12}, FormulaCase{"2*3 shl 1", 0, 12},
        FormulaCase{"1 shl 2+1", 0, 5}, FormulaCase{"6 or 3*2", 0, 6},  // 6 or 6
        FormulaCase{"1 or 2 eor 3", 0, 0},                              // (1 or 2) eor 3
        FormulaCase{"1 eor 2 or 3", 0, 2},                              // 1 eor (2 or 3)
        FormulaCase{"s i n (x)", 1, std::sin(1.0)}, FormulaCase{"sinx", 1, std::sin(1.0)},
        FormulaCase{"sin(x)*2", 1, 2 * std::sin(1.0)}, FormulaCase{"x*0.1+5", 42, 9.2},
        FormulaCase{"", 3, 0}, FormulaCase{"()", 3, 0}, FormulaCase{"y+z", 3, 0},
        FormulaCase{"1E-3", 0, 0.001}, FormulaCase{"-7", 0, -7}, FormulaCase{".5+x", 1, 1.5},
        FormulaCase{"3--2", 0, 1}));  // (3 - 0) - 2

// mod and div keep the dividend's sign: -5 mod 3 is -2 and -7 div 2 is -3. round takes halves to
// the even neighbour, so 2.5 gives 2 and -2.5 gives -2. shr brings in zeros, so -2 shr 1 is
// 2^63-1. An empty operand counts as 0, so "fac" gives 1 and "sin" gives 0 whatever x is.
INSTANTIATE_TEST_SUITE_P(
    OperatorsAndFunctions, FormulaValueTest,
    ::testing::Values(
        FormulaCase{"x mod 3", -5, -2}, FormulaCase{"x div 2", -7, -3},
        FormulaCase{"6 and 3", 0, 2}, FormulaCase{"6 or 3", 0, 7}, FormulaCase{"6 eor 3", 0, 5},
        FormulaCase{"3 shl 2", 0, 12}, FormulaCase{"x shl 65", 1, 2},  // shift count and 63
        FormulaCase{"x shr 1", -2, 9223372036854775807.0},             // zeros come in
        FormulaCase{"x^2", -3, 9}, FormulaCase{"x^3", -2, -8}, FormulaCase{"0^x", -1, 0},
        FormulaCase{"x^0.5", 4, 2}, FormulaCase{"not0", 0, -1}, FormulaCase{"sinc(x)", 0, 1},
        FormulaCase{"sinc(x)", 2, std::sin(2.0) / 2}, FormulaCase{"sinh(x)", 1, std::sinh(1.0)},
        FormulaCase{"cosh(x)", 1, std::cosh(1.0)}, FormulaCase{"tanh(x)", 1, std::tanh(1.0)},
        FormulaCase{"coth(x)", 1, 1 / std::tanh(1.0)}, FormulaCase{"cos(x)", 0, 1},
        FormulaCase{"tan(x)", 1, std::tan(1.0)}, FormulaCase{"cot(x)", 1, 1 / std::tan(1.0)},
        FormulaCase{"sqrt(16)", 0, 4}, FormulaCase{"sqr3", 0, 9},
        FormulaCase{"arcsinh(x)", 1, std::asinh(1.0)},
        FormulaCase{"arccosh(x)", 2, std::acosh(2.0)},
        FormulaCase{"arctanh(x)", 0.5, std::atanh(0.5)},
        FormulaCase{"arccoth(x)", 3, 0.5 * std::log(2.0)}, FormulaCase{"arcsin(x)", 1, kPi / 2},
        FormulaCase{"arcsin(x)", 0.5, std::asin(0.5)}, FormulaCase{"arccos(x)", 1, 0},
        FormulaCase{"arctan(x)", 1, kPi / 4}, FormulaCase{"arccot(x)", 0, kPi / 2},
        FormulaCase{"heavy(x)", 0.1, 1}, FormulaCase{"heavy(x)", 0, 0},
        FormulaCase{"sgn(x)", -3, -1}, FormulaCase{"frac(x)", -2.5, -0.5},
        FormulaCase{"exp(0)", 0, 1}, FormulaCase{"ln(e)", 0, 1}, FormulaCase{"abs(x)", -2, 2},
        FormulaCase{"trunc(x)", -2.7, -2}, FormulaCase{"int(x)", -2.7, -2},
        FormulaCase{"round(2.5)", 0, 2}, FormulaCase{"round(3.5)", 0, 4},
        FormulaCase{"round(x)", -2.5, -2}, FormulaCase{"odd(3)", 0, 1},
        FormulaCase{"odd(x)", -3, 1}, FormulaCase{"pred(3.7)", 0, 2}, FormulaCase{"succ3", 0, 4},
        FormulaCase{"fac(4)", 0, 24}, FormulaCase{"fac(0.5)", 0, 1}, FormulaCase{"fac", 0, 1},
        FormulaCase{"rnd(1)", 0, 0}, FormulaCase{"rnd0", 0, 0}, FormulaCase{"pi", 0, kPi},
        FormulaCase{"e", 0, std::numbers::e}, FormulaCase{"sin", 5, 0}));

struct FailureCase {
  const char* formula;
  double x;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << "\"" << c.formula << "\" with x = " << c.x;
}

class FormulaFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  PeremTable table_;
};

// A floating-point failure ends the evaluation; no infinity or NaN escapes.
TEST_P(FormulaFailureTest, ThrowsMathError) {
  // Each case divides by zero, leaves a function's domain or overflows. For example, 171! exceeds
  // the largest double, and 1e19 is beyond the 64-bit signed range of about 9.22e18 that round and
  // "and" need.
  EXPECT_THROW(EvaluateFormula(GetParam().formula, GetParam().x), platform::MathError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormulaFailureTest,
    ::testing::Values(
        FailureCase{"1/x", 0}, FailureCase{"x/0", 0}, FailureCase{"ln(x)", 0},
        FailureCase{"ln(x)", -1}, FailureCase{"sqrt(x)", -1}, FailureCase{"cot(x)", 0},
        FailureCase{"coth(x)", 0}, FailureCase{"arcsin(x)", -1}, FailureCase{"arcsin(x)", 2},
        FailureCase{"arccosh(x)", 0.5}, FailureCase{"arctanh(x)", 1}, FailureCase{"exp(x)", 1000},
        FailureCase{"x*x", 1e200}, FailureCase{"10^x", 400}, FailureCase{"sqr(x)", 1e200},
        FailureCase{"x^0.5", -4}, FailureCase{"5 mod x", 0}, FailureCase{"5 div x", 0},
        FailureCase{"trunc(x)", 1e300}, FailureCase{"round(x)", 1e19}, FailureCase{"x and 1", 1e19},
        FailureCase{"fac(x)", 171}, FailureCase{"fac(x)", -1}, FailureCase{"sinh(x)", 1000},
        FailureCase{"1E400", 0}, FailureCase{"x+1E400", 0}, FailureCase{"rnd(x)", 1e300}));

TEST(FindTopLevelOperator, RightmostOutsideParentheses) {
  // Results are offsets of the operator's first character; in "a+b+c" the rightmost + is at 3.
  EXPECT_EQ(FindTopLevelOperator("a+b+c", "+"), 3u);
  EXPECT_EQ(FindTopLevelOperator("a+(b+c)", "+"), 1u);
  EXPECT_EQ(FindTopLevelOperator("(a+b)", "+"), std::nullopt);
  EXPECT_EQ(FindTopLevelOperator("a", "mod"), std::nullopt);
  // A leading minus is found at 0, which is how "-7" splits into an empty left side, read as 0,
  // minus 7.
  EXPECT_EQ(FindTopLevelOperator("-a", "-"), 0u);
}

class FormulaOperandTest : public ::testing::Test {
 protected:
  // Resets the global flag first, so the flag read afterwards belongs to this evaluation alone.
  double Eval(const std::string& formula, double x = 0) {
    FormulaError = 0;
    return EvaluateFormula(formula, x);
  }
  PeremTable table_;
};

TEST_F(FormulaOperandTest, VariableValuesAsOperands) {
  table_.Add("a", pkPlain, "10");
  table_.Add("b", pkPlain, "True");
  table_.Add("c", pkPlain, "False");
  // "True" reads as 1 and "False" as 0 without an error, so 10*2+1+0 gives 21.
  EXPECT_EQ(Eval("a*2+b+c"), 21);
  EXPECT_EQ(FormulaError, 0);
}

TEST_F(FormulaOperandTest, UnknownNameCountsAsZeroAndRaisesError) {
  // The unknown name counts as 0, so 4+0 gives 4, with the flag set.
  EXPECT_EQ(Eval("x+nosuch", 4), 4);
  EXPECT_EQ(FormulaError, 1);
}

TEST_F(FormulaOperandTest, InvalidValuesReadAsNull) {
  table_.Add("a", pkPlain, "??");
  EXPECT_EQ(Eval("a+1"), 1);
  EXPECT_EQ(FormulaError, 1);
}

TEST_F(FormulaOperandTest, DecimalCommaReadsAsPointButMarksError) {
  table_.Add("a", pkPlain, "3,5");
  // "3,5" still yields 3.5, but the flag marks it as not a plain number.
  EXPECT_EQ(Eval("a"), 3.5);
  EXPECT_EQ(FormulaError, 1);
}

TEST_F(FormulaOperandTest, ValueTextIsParsedAsAFormula) {
  table_.Add("a", pkPlain, "x+1");
  // With x = 2 the value "x+1" gives 3, and times 2 that is 6. The value is still flagged because
  // its text is not a number.
  EXPECT_EQ(Eval("a*2", 2), 6);
  EXPECT_EQ(FormulaError, 1);  // "x+1" is not a number
}

TEST_F(FormulaOperandTest, OperatorAndFunctionWordsInsideNames) {
  table_.Add("motor", pkPlain, "5");
  table_.Add("expected", pkPlain, "5");
  table_.Add("a-b", pkPlain, "5");
  EXPECT_EQ(Eval("motor"), 0);  // "mot" or 0
  EXPECT_EQ(FormulaError, 1);
  EXPECT_EQ(Eval("expected"), 1);  // exp of the unknown "ected"
  EXPECT_EQ(FormulaError, 1);
  EXPECT_EQ(Eval("a-b"), 0);  // two unknown names a and b
  EXPECT_EQ(FormulaError, 1);
}

TEST_F(FormulaOperandTest, ExponentNumberInsideLongerFormulaSplitsAtItsMinus) {
  EXPECT_EQ(Eval("1E-3*x", 5), -15);  // "1E" names nothing, then minus 3x
  EXPECT_EQ(FormulaError, 1);
}

TEST_F(FormulaOperandTest, ContextWordsReadTheLastContext) {
  SetFormulaContext({"other", 3, "4", "7"});
  // The expected 74 means that, with this context, Value reads 7 and value_old reads 4.
  EXPECT_EQ(Eval("Value*10+value_old"), 74);
  EXPECT_EQ(Eval("Всегда"_w), 1);
  EXPECT_EQ(FormulaError, 0);
}

TEST_F(FormulaOperandTest, ClockWordsReadTheParseMoment) {
  // The clock words come from the fake clock: month 7 and day 9 give 709, and 13:45:30 gives
  // 134530.
  table_.clock().Set({2031, 7, 9, 13, 45, 30, 250});
  EXPECT_EQ(Eval("year"), 2031);
  EXPECT_EQ(Eval("month*100+day"), 709);
  EXPECT_EQ(Eval("hour*10000+min*100+sec"), 134530);
  EXPECT_EQ(Eval("msec"), 250);
}

// rnd alone stays in [0, 1), and rnd(6) yields a whole number from 0 to 5.
TEST_F(FormulaOperandTest, RandomWords) {
  for (int i = 0; i < 50; ++i) {
    const double r = Eval("rnd");
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 1);
    const double n = Eval("rnd(6)");
    EXPECT_EQ(n, std::trunc(n));
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 6);
  }
}

// A value that names itself, directly or through a ring of variables, would
// recurse without end: it fails like any failing formula instead.
TEST_F(FormulaOperandTest, SelfReferenceFailsInsteadOfRecursing) {
  // The value of a names a itself, and b and c name each other, reached here through x+b.
  table_.Add("a", pkPlain, "a");
  table_.Add("b", pkPlain, "c+1");
  table_.Add("c", pkPlain, "b*2");
  EXPECT_THROW(Eval("a"), platform::Error);
  EXPECT_THROW(Eval("x+b"), platform::Error);
}

TEST_F(FormulaOperandTest, ExponentialFanOutOfValuesFails) {
  // v0 is v1+v1, v1 is v2+v2 ... : 2^30 nodes if nothing stopped it.
  for (int i = 0; i < 30; ++i)
    table_.Add("v" + std::to_string(i), pkPlain,
               "v" + std::to_string(i + 1) + "+v" + std::to_string(i + 1));
  // v30 is the only plain number, thirty levels down. There is no cycle, yet the number of
  // evaluations doubles at each level.
  table_.Add("v30", pkPlain, "1");
  EXPECT_THROW(Eval("v0"), platform::Error);
}

TEST_F(FormulaOperandTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // The 4000 parentheses and, below, the 1000 nested sin calls both exceed the depth limit and
  // fail with platform::Error.
  const std::string deep = std::string(4000, '(') + "x" + std::string(4000, ')');
  EXPECT_THROW(Eval(deep), platform::Error);
  std::string chain = "x";
  for (int i = 0; i < 1000; ++i) chain = "sin(" + chain + ")";
  EXPECT_THROW(Eval(chain), platform::Error);
  // Moderate nesting is fine.
  EXPECT_EQ(Eval(std::string(100, '(') + "x" + std::string(100, ')'), 3), 3);
}

// Formulas run on the service's threads, whose stacks are 4 MB: the deepest
// nesting allowed must fit there.
TEST_F(FormulaOperandTest, DeepestNestingFitsAServiceThreadStack) {
  // a names itself inside parentheses, so evaluating it adds levels until the depth limit stops
  // it.
  table_.Add("a", pkPlain, "(a)");
  std::string chain;  // "sinsin...sinx": one node per level, the last at the limit
  // kMaxFormulaDepth-1 prefixes plus x put the last node exactly at the limit, which must still
  // evaluate.
  for (int i = 1; i < kMaxFormulaDepth; ++i) chain += "sin";
  chain += "x";
  std::promise<std::string> outcome;
  // Runs on a platform thread so that the stack is a service thread's, not the test runner's. The
  // promise carries back the outcome, including any error text.
  platform::StartDetached([&] {
    std::string result;
    try {
      EvaluateFormula(chain, 1);
      result = "evaluated";
      EvaluateFormula("x+a", 1);
    } catch (const platform::Error& e) {
      result += std::string(" then ") + e.what();
    }
    outcome.set_value(result);
  });
  // The chain succeeds first, and then the self-naming value fails on depth with this message.
  EXPECT_EQ(outcome.get_future().get(), "evaluated then Formula nests too deeply");
}

TEST_F(FormulaOperandTest, LongFormulaFailsQuickly) {
  std::string sum = "1";
  // 6001 ones and 6000 plus signs, over 12000 characters, must fail within five seconds.
  for (int i = 0; i < 6000; ++i) sum += "+1";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Eval(sum), platform::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each level of a formula scans the text below it again: a formula within
// the length bound can still cost seconds, so the parse has a budget.
TEST_F(FormulaOperandTest, FormulaBeyondItsParseBudgetFails) {
  // Each "+1" adds two characters, so the sum grows to the longest that fits kMaxFormulaLength,
  // and it still exceeds the parse budget.
  std::string sum = "1";
  while (sum.size() + 2 <= kMaxFormulaLength) sum += "+1";
  EXPECT_THROW(
      {
        try {
          Eval(sum);
        } catch (const platform::Error& e) {
          // The message separates the budget failure from the length and depth failures.
          EXPECT_STREQ(e.what(), "Formula takes too long to parse");
          throw;
        }
      },
      platform::Error);
  // Value texts named many times count towards the same budget.
  std::string value = "1";
  while (value.size() + 2 <= kMaxValueTextLength) value += "+1";
  // A value text at the value length bound: with n ones it is 2n-1 characters long.
  table_.Add("long", pkPlain, value);
  std::string names = "long";
  for (int i = 0; i < 200; ++i) names += "+long";
  // 201 mentions of long use up the budget, although each text alone fits.
  EXPECT_THROW(Eval(names), platform::Error);
  // Two mentions stay within the budget. Each gives n, and (size+1)/2 recovers n: "1+1+1" has size
  // 5 and 3 ones, so long+long would be 6.
  EXPECT_EQ(Eval("long+long"), 2.0 * static_cast<double>((value.size() + 1) / 2));
}

}  // namespace
