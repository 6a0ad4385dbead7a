/*
 * Tests the exception classes, the check on floating-point results, system error texts and Format.
 * Exceptions are examined through base references or family handlers, so both the reported class
 * name and the place in the hierarchy are covered. Format is tested with a table of correct
 * results and a list of calls that must raise EConvertError, whose message quotes the whole format
 * string.
 */
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "SysUtils.h"

namespace nx {

TEST(SysUtils, ExceptionsKeepMessageAndClassName) {
  EListError e("List index out of bounds (3)");
  // Seen through the base class, ClassName must still give the name of the derived one.
  const Exception& base = e;
  EXPECT_STREQ(base.what(), "List index out of bounds (3)");
  EXPECT_STREQ(base.ClassName(), "EListError");
  EOSError os("denied", EACCES);
  EXPECT_EQ(os.ErrorCode, EACCES);
  EXPECT_STREQ(os.ClassName(), "EOSError");
}

// Arithmetic errors carry the class library's texts and sit in its family,
// so a handler of EIntError or EMathError (or EExternal) catches them.
TEST(SysUtils, ArithmeticErrorsCarryTheLibrarysTexts) {
  // Raise is a callable because each throw needs its exact type; an exception stored as a base
  // object would be sliced and lose it.
  struct TCase {
    std::function<void()> Raise;
    const char* ClassName;
    const char* Message;
    bool IsIntError;
  };
  const TCase cases[] = {
      {[] { throw EDivByZero(); }, "EDivByZero", "Division by zero", true},
      {[] { throw ERangeError(); }, "ERangeError", "Range check error", true},
      {[] { throw EIntOverflow(); }, "EIntOverflow", "Integer overflow", true},
      {[] { throw EInvalidOp(); }, "EInvalidOp", "Invalid floating point operation", false},
      {[] { throw EZeroDivide(); }, "EZeroDivide", "Floating point division by zero", false},
      {[] { throw EOverflow(); }, "EOverflow", "Floating point overflow", false},
      {[] { throw EUnderflow(); }, "EUnderflow", "Floating point underflow", false},
  };
  for (const TCase& c : cases) {
    try {
      c.Raise();
    } catch (const EIntError& e) {
      // Which handler runs shows the family the exception belongs to, and the flag must agree with
      // it.
      EXPECT_TRUE(c.IsIntError) << c.ClassName;
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message, c.Message);
    } catch (const EMathError& e) {
      EXPECT_FALSE(c.IsIntError) << c.ClassName;
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message, c.Message);
    }
  }
  // The standard text is only a default; a message passed in replaces it.
  EXPECT_EQ(ERangeError("Field Index out of range (3)").Message, "Field Index out of range (3)");
  EXPECT_THROW(throw EOverflow(), EExternal);
}

// NaN raises EInvalidOp and infinity of either sign raises EOverflow. The log of -1 is NaN, and
// exp(1000) is beyond the largest double, so its negation is minus infinity. The -0.0 case cannot
// tell the sign of zero, as both zeros compare equal.
TEST(SysUtils, CheckFloatResultRaisesForNaNAndInfinity) {
  EXPECT_EQ(CheckFloatResult(1.5), 1.5);
  EXPECT_EQ(CheckFloatResult(-0.0), 0.0);
  EXPECT_THROW(CheckFloatResult(std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
  EXPECT_THROW(CheckFloatResult(std::log(-1.0)), EInvalidOp);
  EXPECT_THROW(CheckFloatResult(std::numeric_limits<double>::infinity()), EOverflow);
  EXPECT_THROW(CheckFloatResult(-std::exp(1000.0)), EOverflow);
}

TEST(SysUtils, SysErrorMessageNamesTheError) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
}

// Got is computed while the table is built, so a row whose Format call throws ends the test before
// any row is compared.
struct FormatCase {
  const char* Name;
  std::string Got;
  const char* Want;
};

TEST(SysUtils, FormatWritesTheClassLibraryForms) {
  const std::string s = "abc";
  // Hex of a negative number follows the argument's width: -1 gives 8 digits as int32 and 16 as
  // int64. Precision pads numbers with zeros, -5 under %.3d being -005, but shortens strings. A
  // star takes its value from the arguments ahead of the one printed, so 4, 7 prints 7 in width 4,
  // and a negative width aligns left. An explicit index also moves the place for later specifiers:
  // after %0:s a plain %s takes argument 1, hence "b a b".
  const FormatCase cases[] = {
      {"plain", Format("no specs"), "no specs"},
      {"percent", Format("100%%"), "100%"},
      {"code", Format("%s [$%x/%d]", "Lock time out.", 10249, 10249),
       "Lock time out. [$2809/10249]"},
      {"hex upper, no zeros", Format("%x %x", 5, 0xABC), "5 ABC"},
      {"hex negative int32", Format("%x", -1), "FFFFFFFF"},
      {"hex negative int64", Format("%x", int64_t{-1}), "FFFFFFFFFFFFFFFF"},
      {"unsigned negative", Format("%u", -1), "4294967295"},
      {"int64 min", Format("%d", INT64_MIN), "-9223372036854775808"},
      {"width", Format("[%5d][%-5d]", 42, 42), "[   42][42   ]"},
      {"precision digits", Format("%.3d %.4x", -5, 0xA), "-005 000A"},
      {"precision string", Format("%.2s|%5.1s", s, "xyz"), "ab|    x"},
      {"star", Format("%*d|%-*s|%.*s", 4, 7, 3, "a", 1, "zz"), "   7|a  |z"},
      {"negative star", Format("%*d|", -3, 1), "1  |"},
      {"index", Format("%1:s %0:s %s", "a", "b"), "b a b"},
      {"char", Format("%s%s", 'x', std::string_view("y")), "xy"},
      {"upper types", Format("%D %S %X", 10, "t", 255), "10 t FF"},
      {"null text", Format("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"8-bit bytes", Format("%s", "\xFE\x80"), "\xFE\x80"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

TEST(SysUtils, FormatRefusesMissingAndMismatchedArguments) {
  // A call that does not throw is recorded as a failure without ending the test, so the remaining
  // calls are still checked.
  const auto raises = [](auto call, const char* want) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << want;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, want);
    }
  };
  raises([] { (void)Format("%s %s", "one"); }, "No argument for format '%s %s'");
  raises([] { (void)Format("%d"); }, "No argument for format '%d'");
  // The star uses up the 5 as its width, which leaves no argument for the number.
  raises([] { (void)Format("%*d", 5); }, "No argument for format '%*d'");
  raises([] { (void)Format("%5:s", "a"); }, "No argument for format '%5:s'");
  raises([] { (void)Format("%d", "text"); },
         "Format '%d' invalid or incompatible with argument");
  raises([] { (void)Format("%s", 5); },
         "Format '%s' invalid or incompatible with argument");
  raises([] { (void)Format("%q", 5); },
         "Format '%q' invalid or incompatible with argument");
  // A percent sign at the very end, or a width with no type letter as in the next case, counts as
  // an invalid format and not as a missing argument.
  raises([] { (void)Format("50%"); },
         "Format '50%' invalid or incompatible with argument");
  raises([] { (void)Format("%5"); },
         "Format '%5' invalid or incompatible with argument");
  // The width does not fit in 32 bits and has to be refused, not wrapped to some smaller number.
  raises([] { (void)Format("%99999999999d", 1); },
         "Format '%99999999999d' invalid or incompatible with argument");
}

}  // namespace nx
