/*
 * Types, folds and evaluates SQL arithmetic as a tree: an expression is a run of terms joined by
 * +, - or ||, a term is a run of factors joined by * or /, and a list holds expressions for
 * membership tests. A value comes by one of two paths: Variants combined left to right by the
 * nxSql...Values functions, or evaluators bound once that read plain numbers in place. GetValue
 * tries the folded constant first, then the bound evaluator, then the Variants. Field types,
 * constants and evaluators are kept after their first use, so a change to the tree has to drop
 * those it makes stale.
 */
#include "nxsqlSimpleExpression.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "Currency.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxsqlCondExp.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlValues.h"

namespace nx {

// --------------------------------------------------------- value arithmetic

namespace {

// Date is held apart from Float, though both use D, because Combine gives a date-time back for a
// date plus or minus a number.
enum class TNumKind : uint8_t { Int, Currency, Float, Date };

// A number as arithmetic sees it.
struct TNum {
  // A TNum left as it is built counts as the integer 0, which is what Num returns for varEmpty.
  TNumKind Kind = TNumKind::Int;
  int64_t I = 0;
  Currency C;
  double D = 0;

  // Float and Date share the default branch, as both keep their number in D.
  double AsDouble() const {
    switch (Kind) {
      case TNumKind::Int: return double(I);
      case TNumKind::Currency: return C.ToDouble();
      default: return D;
    }
  }
  // Meant for Int and Currency only: for Float or Date it would hand out the unset C. Combine
  // sends those two kinds to double before it gets here.
  Currency AsCurrency() const { return Kind == TNumKind::Int ? Currency::FromInt64(I) : C; }
};

[[noreturn]] void RaiseNotANumber(const Variant& v) {
  TnxSqlNode::RaiseTypeMismatch(
      " (" + VarTypeAsText(v.VarType()) + " cannot take part in arithmetic)");
}

// Digits with an optional sign as a 64-bit integer; false for anything
// else (a fraction, an exponent, too many digits).
bool TextAsInt64(std::string_view text, int64_t& value) {
  // from_chars takes a minus sign but no plus sign and no blanks, so both are removed first.
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up: "12.5" stops at the point and gives false, with 12 already
  // stored in value. A number beyond 64 bits comes back as an error code.
  return error == std::errc() && end == text.data() + text.size();
}

// Sorts a Variant into one of the four kinds. NULL is not among them and raises like any other
// unfit type, so callers deal with NULL before they call.
TNum Num(const Variant& v) {
  TNum n;
  switch (v.VarType()) {
    case varEmpty: return n;
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
    case varLongWord: case varInt64:
      n.I = v.AsInt64();
      return n;
    case varUInt64: {
      const uint64_t u = v.AsUInt64();
      // The cast would turn 2^63 into INT64_MIN, so anything above INT64_MAX raises instead.
      if (u > uint64_t(INT64_MAX)) throw EIntOverflow();
      n.I = int64_t(u);
      return n;
    }
    case varCurrency: case varFMTBcd:
      n.Kind = TNumKind::Currency;
      n.C = v.AsCurrency();
      return n;
    case varSingle: case varDouble:
      n.Kind = TNumKind::Float;
      n.D = v.AsDouble();
      return n;
    case varDate:
      n.Kind = TNumKind::Date;
      n.D = v.AsDouble();
      return n;
    case varString: case varOleStr: {
      const std::string text = v.AsString();
      // Text holding a whole number stays an integer: '7' + 1 is the integer 8, while '7.5' + 1
      // goes on below and is the double 8.5.
      if (TextAsInt64(text, n.I)) return n;
      try {
        // TextAsInt64 may have left part of the digits in I. Setting the kind to Float makes sure
        // that only D is read.
        n.Kind = TNumKind::Float;
        n.D = v.AsDouble();
        return n;
      } catch (const Exception&) {
        TnxSqlNode::RaiseTypeMismatch(" ('" + text + "' is not a number)");
      }
    }
    default:
      RaiseNotANumber(v);
  }
}

Variant FloatResult(double d) { return Variant(CheckFloatResult(d)); }

enum class TOp : uint8_t { Add, Subtract, Multiply };

// Picks the arithmetic by the stronger kind of the two: date first, then double, then currency,
// and 64-bit integers only when both sides are integers. Neither operand may be NULL here.
Variant Combine(const Variant& a, const Variant& b, TOp op) {
  const TNum x = Num(a), y = Num(b);
  const bool xDate = x.Kind == TNumKind::Date, yDate = y.Kind == TNumKind::Date;
  // A date with a number stays a date: 45000.5 + 1 is the date-time 45001.5. Two dates subtracted,
  // 45000.5 - 45000, give the plain number 0.5. A date in a product is treated as a double further
  // down.
  if ((xDate || yDate) && op != TOp::Multiply) {
    const double r = op == TOp::Add ? x.AsDouble() + y.AsDouble() : x.AsDouble() - y.AsDouble();
    // The days between two date-times are a plain number.
    if (xDate && yDate && op == TOp::Subtract) return FloatResult(r);
    return Variant::FromDateTime(CheckFloatResult(r));
  }
  // A double on one side wins over currency on the other, so the result is a double.
  if (xDate || yDate || x.Kind == TNumKind::Float || y.Kind == TNumKind::Float) {
    const double p = x.AsDouble(), q = y.AsDouble();
    return FloatResult(op == TOp::Add ? p + q : op == TOp::Subtract ? p - q : p * q);
  }
  // An integer beside a currency value is widened to currency, which keeps the sum out of binary
  // floating point.
  if (x.Kind == TNumKind::Currency || y.Kind == TNumKind::Currency) {
    const Currency p = x.AsCurrency(), q = y.AsCurrency();
    return Variant(op == TOp::Add ? p + q : op == TOp::Subtract ? p - q : p * q);
  }
  // The builtins report a result that does not fit: INT64_MAX + 1 raises instead of wrapping to a
  // negative number.
  int64_t r = 0;
  bool overflowed = false;
  switch (op) {
    case TOp::Add: overflowed = __builtin_add_overflow(x.I, y.I, &r); break;
    case TOp::Subtract: overflowed = __builtin_sub_overflow(x.I, y.I, &r); break;
    case TOp::Multiply: overflowed = __builtin_mul_overflow(x.I, y.I, &r); break;
  }
  if (overflowed) throw EIntOverflow();
  return Variant(r);
}

bool IsText(const Variant& v) noexcept { return v.IsString(); }

// Combine over numbers read in place: integers in 64 bits with overflow
// raising, a double on either side in double.
class TArithmetic final : public TnxSqlLeftFirstNumericEval<TArithmetic> {
public:
  TArithmetic(std::unique_ptr<TnxSqlNumericEval> left, TOp op,
              std::unique_ptr<TnxSqlNumericEval> right)
      : TnxSqlLeftFirstNumericEval(std::move(left), std::move(right)), FOp(op) {}

private:
  // WithLeft is private, and the base class needs this to call it.
  friend TnxSqlLeftFirstNumericEval;
  // Get after the left operand was read into Number (LeftKnown false:
  // NULL).
  bool WithLeft(TnxSqlContext* context, TnxSqlNumber& number, bool leftKnown) {
    // A NULL on the left settles the result, so the right operand is not read and cannot raise.
    // TnxSqlTerm::GetValue and the expression's GetValue stop at the same point.
    if (!leftKnown) return false;
    TnxSqlNumber operand;
    if (!FRight->Get(context, operand)) return false;
    if (number.IsFloat || operand.IsFloat) {
      // Both sides are taken as doubles before IsFloat changes, because number is the left operand
      // and the result at once.
      const double p = number.AsDouble(), q = operand.AsDouble();
      number.IsFloat = true;
      number.D = CheckFloatResult(FOp == TOp::Add ? p + q : FOp == TOp::Subtract ? p - q : p * q);
      return true;
    }
    bool overflowed = false;
    switch (FOp) {
      // number.I is both input and output. On overflow it holds a wrapped value, which nobody sees
      // because the raise follows.
      case TOp::Add: overflowed = __builtin_add_overflow(number.I, operand.I, &number.I); break;
      case TOp::Subtract: overflowed = __builtin_sub_overflow(number.I, operand.I, &number.I); break;
      case TOp::Multiply: overflowed = __builtin_mul_overflow(number.I, operand.I, &number.I); break;
    }
    if (overflowed) throw EIntOverflow();
    return true;
  }

  TOp FOp;
};

// A division over numbers read in place, as the term divides Variants: a
// zero divisor raises with its text, two integers give the integer
// quotient, a double on either side the double one.
class TQuotient final : public TnxSqlLeftFirstNumericEval<TQuotient> {
public:
  TQuotient(std::unique_ptr<TnxSqlNumericEval> left, std::unique_ptr<TnxSqlNumericEval> right,
            const TnxSqlFac& divisor)
      : TnxSqlLeftFirstNumericEval(std::move(left), std::move(right)), FDivisor(divisor) {}

private:
  friend TnxSqlLeftFirstNumericEval;
  // Get after the left operand was read into Number (LeftKnown false:
  // NULL).
  bool WithLeft(TnxSqlContext* context, TnxSqlNumber& number, bool leftKnown) {
    if (!leftKnown) return false;
    TnxSqlNumber operand;
    if (!FRight->Get(context, operand)) return false;
    // Tested before either kind of division, since an integer division by zero is undefined in C++
    // and a double one would give infinity or NaN. The message carries the divisor's SQL text, as
    // in TnxSqlTerm::GetValue.
    if (operand.IsFloat ? operand.D == 0 : operand.I == 0)
      throw Exception("Division by 0.\rOperand source: " + WideToAnsi(FDivisor.GetSqlText(), 0));
    if (!number.IsFloat && !operand.IsFloat) {
      // The quotient would be 2^63, one more than INT64_MAX, and the division itself is undefined
      // in C++.
      if (number.I == INT64_MIN && operand.I == -1) throw EIntOverflow();
      // Integer division drops the fraction towards zero: 7 / 2 is 3 and -7 / 2 is -3.
      number.I /= operand.I;
      return true;
    }
    number.D = CheckFloatResult(number.AsDouble() / operand.AsDouble());
    number.IsFloat = true;
    return true;
  }

  // Borrowed from the expression tree for the error text, so the factor has to outlive this
  // evaluator. That is why Simplify and Assign forget the bound value before they touch the
  // factors.
  const TnxSqlFac& FDivisor;
};

// Set while a value binds its numbers: a quotient is read in place there;
// a comparison keeps a division on the Variant path.
thread_local bool tQuotientsInPlace = false;

// A lone MOD call: its Variant is a 64-bit integer too, so its value in
// place keeps the kind. Resolves the reference to know its function.
bool IsLoneModulo(TnxSqlTerm& term, TnxSqlContext* context) {
  // Looks at the first factor only. BoundNumericValue asks just when the expression is one term of
  // one factor, so there is no other to miss.
  TnxSqlFacColumn* column = term.GetFactor(0)->AsFacColumn();
  TnxSqlFieldRef* ref = column ? column->FieldRef() : nullptr;
  if (!ref || ref->GetArgCount() != 2) return false;
  column->GetFieldType(context);
  return nxSqlIsModuloCall(*ref);
}

}  // namespace

namespace {
// 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
constexpr size_t kDefaultMaxValueBytes = size_t(256) << 20;
// One limit for the whole process, read and written from any thread. Relaxed order is enough,
// since no other data is published along with the number.
std::atomic<size_t> MaxValueBytes{kDefaultMaxValueBytes};
}  // namespace

size_t nxSqlMaxValueBytes() noexcept { return MaxValueBytes.load(std::memory_order_relaxed); }

// Zero does not mean "no limit" or "nothing allowed": it brings the default back.
void nxSqlSetMaxValueBytes(size_t bytes) noexcept {
  MaxValueBytes.store(bytes ? bytes : kDefaultMaxValueBytes, std::memory_order_relaxed);
}

// A value of exactly the limit passes; one byte more raises. The text branches of nxSqlAddValues
// call this before they join, so an oversized result is never built.
void nxSqlCheckValueBytes(size_t bytes) {
  if (bytes > nxSqlMaxValueBytes())
    throw EnxSqlException::CreateByCodeMsg(
        DBIERR_NOMEMORY,
        "A value of " + std::to_string(bytes) + " bytes is larger than the " +
            std::to_string(nxSqlMaxValueBytes()) + " bytes a statement may hold in one value");
}

// Serves both + and ||. Two texts are joined and anything else is added: '4' + '5' is '45', but
// '4' + 5 is 9. NULL on either side gives NULL.
Variant nxSqlAddValues(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  // An empty Variant goes along with its neighbour: beside a text it counts as text, beside a
  // number Num reads it as 0. Two empties hold no text, so they are added and give the integer 0.
  const bool aText = IsText(a) || a.IsEmpty(), bText = IsText(b) || b.IsEmpty();
  if (aText && bText && (IsText(a) || IsText(b))) {
    // One wide operand makes the whole result wide; only two narrow texts are joined as narrow.
    if (a.VarType() == varOleStr || b.VarType() == varOleStr) {
      std::u16string text = a.AsWideString();
      const std::u16string tail = b.AsWideString();
      // The limit counts bytes, not characters: 3 and 2 UTF-16 units make 10 bytes.
      nxSqlCheckValueBytes((text.size() + tail.size()) * sizeof(char16_t));
      text += tail;
      return Variant(std::move(text));
    }
    std::string text = a.AsString();
    const std::string tail = b.AsString();
    nxSqlCheckValueBytes(text.size() + tail.size());
    text += tail;
    return Variant(std::move(text));
  }
  return Combine(a, b, TOp::Add);
}

Variant nxSqlSubtractValues(const Variant& a, const Variant& b) {
  // Has to come first, because Num raises a type mismatch for NULL.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  return Combine(a, b, TOp::Subtract);
}

Variant nxSqlMultiplyValues(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  return Combine(a, b, TOp::Multiply);
}

// Gives an integer quotient only if both sides really hold integers, or the left is empty and
// counts as 0. Text that reads as an integer still divides as a double: 7 / 2 is 3, while '7' / 2
// is 3.5.
Variant nxSqlDivideValues(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const TNum x = Num(a), y = Num(b);
  if (x.Kind == TNumKind::Int && y.Kind == TNumKind::Int && (a.IsOrdinal() || a.IsEmpty()) &&
      b.IsOrdinal()) {
    if (y.I == 0) throw EDivByZero();
    if (x.I == INT64_MIN && y.I == -1) throw EIntOverflow();
    return Variant(x.I / y.I);
  }
  // Currency ends up here as well, so its quotient is a double. TnxSqlTerm::GetValue has ruled out
  // a zero divisor with nxSqlIsZeroValue before it calls.
  return FloatResult(x.AsDouble() / y.AsDouble());
}

// Keeps the operand's own type where the negated value fits and widens it where it may not. Types
// not named in the first switch, such as 64-bit integers, text and empty, go through Num.
Variant nxSqlNegateValue(const Variant& a) {
  switch (a.VarType()) {
    case varNull: return a;
    // These are at most 16 bits wide, so every negated value fits in 32: the byte 200 becomes
    // -200.
    case varShortInt: case varSmallint: case varByte: case varWord:
      return Variant(int32_t(-a.AsInteger()));
    case varInteger: {
      const int32_t v = a.AsInteger();
      // -INT32_MIN is 2147483648, which needs 64 bits; all other values stay in 32.
      return v == INT32_MIN ? Variant(-int64_t(v)) : Variant(int32_t(-v));
    }
    // Needs 64 bits, as 4294967295 becomes -4294967295.
    case varLongWord: return Variant(-int64_t(a.AsLongWord()));
    case varSingle: return Variant::FromSingle(-float(a.AsDouble()));
    case varDouble: return Variant(-a.AsDouble());
    case varDate: return Variant::FromDateTime(-a.AsDouble());
    case varCurrency: case varFMTBcd: return Variant(-a.AsCurrency());
    default: break;
  }
  const TNum n = Num(a);
  switch (n.Kind) {
    case TNumKind::Int:
      // There is no wider integer to move to, so the one value without a positive counterpart
      // raises.
      if (n.I == INT64_MIN) throw EIntOverflow();
      return Variant(-n.I);
    case TNumKind::Currency: return Variant(-n.C);
    default: return Variant(-n.D);
  }
}

// Joins two values as raw bytes. Unlike the other operations it does not turn NULL into a NULL
// result but adds nothing for it; the expression's GetValue has already returned by then if an
// operand is NULL.
Variant nxSqlConcatBytes(const Variant& a, const Variant& b) {
  std::vector<uint8_t> bytes;
  const auto append = [&bytes](const Variant& v) {
    if (v.IsByteArray()) {
      bytes.insert(bytes.end(), v.BytesRef().begin(), v.BytesRef().end());
    } else if (!v.IsNullOrEmpty()) {
      // Text goes in as the bytes AsString gives, with no length or terminator added.
      const std::string text = v.AsString();
      bytes.insert(bytes.end(), text.begin(), text.end());
    }
  };
  append(a);
  append(b);
  nxSqlCheckValueBytes(bytes.size());
  return Variant::FromBytes(std::move(bytes));
}

// Tells the term whether a divisor is zero in any form: the integer 0, zero currency, 0.0, an
// empty Variant or a text such as '0'. It answers false instead of raising, which suits a test
// made before the real operation.
bool nxSqlIsZeroValue(const Variant& value) {
  if (value.IsNull() || value.IsByteArray() || value.VarType() == varBoolean) return false;
  try {
    const TNum n = Num(value);
    switch (n.Kind) {
      case TNumKind::Int: return n.I == 0;
      case TNumKind::Currency: return n.C.Value == 0;
      default: return n.D == 0;
    }
  } catch (const Exception&) {
    // What is no number is not zero either. The division that follows reads the same value through
    // Num and raises its own error there.
    return false;
  }
}

// ------------------------------------------------------------------ term

namespace {

// The kinds that are joined byte by byte. nxtBlobMemo and nxtBlobWideMemo are left out, so they
// are joined by nxSqlAddValues.
bool IsBlobKind(TnxFieldType t) noexcept { return t == nxtBlob || t == nxtBlobGraphic; }

// Moves Node under Parent when it was made elsewhere.
template <class T>
T* Adopt(TnxSqlNode* parent, TnxSqlChildList<T>& list, std::unique_ptr<T> node) {
  if (node->Parent() != parent) node->Reparent(parent);
  list.push_back(std::move(node));
  // The list owns the node; the pointer returned is only borrowed.
  return list.back().get();
}

}  // namespace

TnxSqlFac* TnxSqlTerm::AddFactor(std::unique_ptr<TnxSqlFac> factor) {
  return Adopt(this, FFactors, std::move(factor));
}

// A lone factor may have any type and passes it on. From two factors up each has to be numeric,
// and the result type is worked out from left to right. The answer is kept until ResetBinding.
TnxFieldType TnxSqlTerm::GetFieldType(TnxSqlContext* context) {
  if (FTypeKnown) return FType;
  TnxFieldType type = FFactors.at(0)->GetFieldType(context);
  if (FFactors.size() > 1) {
    // The left operand has no operator of its own, so a fault in it is reported at the operator
    // that follows it.
    if (!nxSqlIsNumericType(type)) RaiseOperandMismatch(FFactors[1]->OperatorToken);
    for (size_t i = 1; i < FFactors.size(); ++i) {
      const TnxFieldType b = FFactors[i]->GetFieldType(context);
      if (!nxSqlIsNumericType(b)) RaiseOperandMismatch(FFactors[i]->OperatorToken);
      type = nxSqlNumericResultType(type, b);
    }
  }
  FType = type;
  FTypeKnown = true;
  return FType;
}

// Only the BCD types take all factors into account; the others answer with the size of the first.
// A factor that is not BCD counts as 20, and the decimals are taken off the 20 at the end: a BCD
// of size 10 times an integer, with 4 decimals, gives min(20, 20 - 4) = 16.
int32_t TnxSqlTerm::GetSize(TnxSqlContext* context) {
  const TnxFieldType type = GetFieldType(context);
  if (type != nxtBCD && type != nxtFmtBCD) return FFactors[0]->GetSize(context);
  int32_t size = 0;
  for (const auto& factor : FFactors) {
    const TnxFieldType t = factor->GetFieldType(context);
    size = std::max(size, t == nxtBCD || t == nxtFmtBCD ? factor->GetSize(context) : 20);
  }
  return std::min(size, 20 - GetDecimals(context));
}

int32_t TnxSqlTerm::GetDecimals(TnxSqlContext* context) {
  const TnxFieldType type = GetFieldType(context);
  if (type == nxtBCD || type == nxtFmtBCD) {
    // A product adds the decimals of its factors up to 4, so 2 and 3 give 4 and not 5. A division
    // sets 4 whatever came before it.
    int32_t decimals = FFactors[0]->GetDecimals(context);
    for (size_t i = 1; i < FFactors.size(); ++i)
      decimals = FFactors[i]->Operator == nxSqlMulOpDivide
                     ? 4
                     : std::min(4, decimals + FFactors[i]->GetDecimals(context));
    // Caps a lone factor too, which the loop above does not reach.
    return std::min(decimals, 4);
  }
  int32_t decimals = 0;
  for (const auto& factor : FFactors) decimals = std::max(decimals, factor->GetDecimals(context));
  return decimals;
}

void TnxSqlTerm::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FFolded;
    return;
  }
  FFactors.at(0)->GetValue(context, value);
  // Stops before the next factor is evaluated, so NULL / 0 is NULL and not a division error.
  if (value.IsNull()) return;
  Variant operand;
  for (size_t i = 1; i < FFactors.size(); ++i) {
    TnxSqlFac& factor = *FFactors[i];
    factor.GetValue(context, operand);
    if (operand.IsNull()) {
      value = Variant::Null();
      return;
    }
    // Factors are taken strictly left to right, so 7 / 2 * 2 with integers is 3 * 2 = 6.
    if (factor.Operator == nxSqlMulOpDivide) {
      if (nxSqlIsZeroValue(operand))
        throw Exception("Division by 0.\rOperand source: " + WideToAnsi(factor.GetSqlText(), 0));
      value = nxSqlDivideValues(value, operand);
    } else {
      value = nxSqlMultiplyValues(value, operand);
    }
  }
}

// Builds an evaluator that reads the product in place. A null result is no error: it says that
// some operand cannot be read that way, and the caller stays with Variants.
std::unique_ptr<TnxSqlNumericEval> TnxSqlTerm::BindNumeric(TnxSqlContext* context) {
  std::unique_ptr<TnxSqlNumericEval> eval;
  if (nxSqlBindFolded(*this, context, eval)) return eval;
  eval = FFactors.at(0)->BindNumeric(context);
  for (size_t i = 1; eval && i < FFactors.size(); ++i) {
    // Declined unless BoundNumericValue is binding. The whole term is then given up, as a
    // half-bound one would be of no use.
    if (FFactors[i]->Operator == nxSqlMulOpDivide && !tQuotientsInPlace) return nullptr;
    std::unique_ptr<TnxSqlNumericEval> operand = FFactors[i]->BindNumeric(context);
    if (!operand) return nullptr;
    // Each step wraps the evaluator built so far as its left operand, so a * b / c becomes
    // Quotient(Multiply(a, b), c), the same order as in GetValue.
    if (FFactors[i]->Operator == nxSqlMulOpDivide)
      eval = std::make_unique<TQuotient>(std::move(eval), std::move(operand), *FFactors[i]);
    else
      eval = std::make_unique<TArithmetic>(std::move(eval), TOp::Multiply, std::move(operand));
  }
  return eval;
}

// A product of several factors is a number and has no locale; only a lone factor may have one.
const TnxLocaleDescriptor* TnxSqlTerm::GetLocale(TnxSqlContext* context) {
  return FFactors.size() == 1 ? FFactors[0]->GetLocale(context) : nullptr;
}

void TnxSqlTerm::ResetBinding() {
  for (const auto& factor : FFactors) factor->ResetBinding();
  FTypeKnown = false;
}

void TnxSqlTerm::CheckConstant(TnxSqlContext* context) {
  // Settled before GetValue runs below, because GetValue asks IsConstant first and must find
  // "known, not constant" to compute the value instead of reading FFolded. If the computation
  // raises, the term stays marked as not constant, and the error comes up when the value is really
  // asked for.
  FConstancyKnown = true;
  FIsConstant = false;
  for (const auto& factor : FFactors)
    if (!factor->IsConstant(context)) return;
  Variant value;
  GetValue(context, value);
  FFolded = value;
  FIsConstant = true;
}

bool TnxSqlTerm::IsAggregateExpression(bool strict) {
  for (const auto& factor : FFactors)
    if (!factor->IsAggregateExpression(strict)) return false;
  // An empty term is not an aggregate, although the loop finds nothing against it.
  return !FFactors.empty();
}

void TnxSqlTerm::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTerm>(source);
  // Clears before it copies, so source must not be this term or a node below it.
  FFactors.clear();
  Operator = other.Operator;
  for (const auto& factor : other.FFactors)
    FFactors.emplace_back(static_cast<TnxSqlFac*>(factor->Clone(this).release()));
}

bool TnxSqlTerm::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlTerm>(other);
  // Operator joins this term to the one before it, so it is part of the comparison. Order counts
  // as well: a * b does not equal b * a.
  if (!o || o->Operator != Operator || o->FFactors.size() != FFactors.size()) return false;
  for (size_t i = 0; i < FFactors.size(); ++i)
    if (!FFactors[i]->Equals(o->FFactors[i].get())) return false;
  return true;
}

void TnxSqlTerm::LoadFromStream(TnxSqlPSMReader& reader) {
  FFactors.clear();
  const int32_t op = reader.ReadInteger();
  // Checked while still 32 bits wide: narrowed to a byte first, 257 would pass as 1.
  if (op < nxSqlAddOpPlus || op > nxSqlAddOpConcat) TnxSqlPSMReader::RaiseIncompatible();
  Operator = uint8_t(op);
  const int32_t count = reader.ReadCount(6);
  // A term without factors is refused, because the other methods read the first factor without
  // asking whether it is there.
  if (count == 0) TnxSqlPSMReader::RaiseIncompatible();
  for (int32_t i = 0; i < count; ++i) FFactors.push_back(reader.ReadNodeOf<TnxSqlFac>(this));
}

// Operator, count, factors: LoadFromStream reads them back in exactly this order.
void TnxSqlTerm::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Operator);
  writer.WriteInteger(int32_t(FFactors.size()));
  for (const auto& factor : FFactors) writer.WriteNode(*factor);
}

std::u16string TnxSqlTerm::GetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < FFactors.size(); ++i) {
    // Writes only the operators between factors. The term's own Operator is written by the
    // expression that holds it.
    if (i > 0) text += FFactors[i]->Operator == nxSqlMulOpDivide ? u" / " : u" * ";
    text += FFactors[i]->GetSqlText();
  }
  return text;
}

void TnxSqlTerm::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                           bool enterQueries) {
  // The term itself is reported before its factors, so a callback sees a parent ahead of its
  // children.
  callback(userData, this, data);
  for (const auto& factor : FFactors) factor->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------ expression

TnxSqlTerm* TnxSqlSimpleExpression::AddTerm(std::unique_ptr<TnxSqlTerm> term) {
  return Adopt(this, FTerms, std::move(term));
}

TnxFieldType TnxSqlSimpleExpression::GetFieldType(TnxSqlContext* context) {
  // Asked for each value stored: the known type without the frame of
  // finding it.
  return FTypeKnown ? FType : FindFieldType(context);
}

// Works the type out from left to right and raises at the operator where two types do not fit. The
// switch checks the left operand against the first operator, then the loop checks each further
// term against the type so far. FTypeKnown is set last, so an expression that raised is checked
// again next time.
TnxFieldType TnxSqlSimpleExpression::FindFieldType(TnxSqlContext* context) {
  TnxFieldType type = FTerms.at(0)->GetFieldType(context);
  bool dateDifference = false;
  if (FTerms.size() > 1) {
    TnxSqlTerm& second = *FTerms[1];
    switch (second.Operator) {
      case nxSqlAddOpPlus:
        if (!nxSqlIsAddStartType(type)) RaiseOperandMismatch(second.OperatorToken);
        break;
      case nxSqlAddOpMinus:
        if (!nxSqlIsNumericType(type) && !nxSqlIsDateTimeType(type))
          RaiseOperandMismatch(second.OperatorToken);
        // Two dates subtracted leave the world of dates: the type becomes nxtDouble, and a further
        // + 1 is checked as plain number arithmetic.
        if (nxSqlIsDateTimeType(type) && nxSqlIsDateTimeType(second.GetFieldType(context))) {
          // The days between two date-times.
          type = nxtDouble;
          dateDifference = true;
        }
        break;
      default:
        if (!nxSqlIsStringOrBlobType(type)) RaiseOperandMismatch(second.OperatorToken);
        break;
    }
  }
  const TnxLocaleDescriptor* firstLocale = nullptr;
  bool firstLocaleKnown = false;
  for (size_t i = 1; i < FTerms.size(); ++i) {
    TnxSqlTerm& term = *FTerms[i];
    const TnxFieldType b = term.GetFieldType(context);
    // This pair was settled above. Going on would test the second date against the new nxtDouble
    // as if it were an ordinary operand.
    if (i == 1 && dateDifference) continue;
    if (term.Operator == nxSqlAddOpConcat) {
      if (nxSqlIsStringType(b)) {
        if (!nxSqlIsStringType(type)) RaiseOperandMismatch(term.OperatorToken);
        // The locale of the first term is asked for only once a text is really joined, and then
        // just once for all the terms.
        if (!firstLocaleKnown) {
          firstLocale = FTerms[0]->GetLocale(context);
          firstLocaleKnown = true;
        }
        if (!nxSqlLocalesCompatible(firstLocale, term.GetLocale(context)))
          throw Exception("Incompatible locale information in concatenation");
      } else if (b == nxtBlob || b == nxtBlobGraphic) {
        // Blobs join only with the very same blob type, so nxtBlob and nxtBlobGraphic do not mix.
        if (type != b) RaiseOperandMismatch(term.OperatorToken);
      } else {
        RaiseOperandMismatch(term.OperatorToken);
      }
    } else {
      if (!nxSqlIsAddOperandType(b) && b != nxtInterval) RaiseOperandMismatch(term.OperatorToken);
      // Dates and intervals go together only in this form: after a date comes an interval, and an
      // interval needs a date on its left. A date plus a plain number is therefore refused here,
      // although Combine could add the two.
      if (nxSqlIsDateTimeType(type) && b != nxtInterval) RaiseOperandMismatch(term.OperatorToken);
      if (b == nxtInterval && !nxSqlIsDateTimeType(type))
        RaiseOperandMismatch(term.OperatorToken);
    }
    // An interval changes nothing here, so a date plus an interval stays a date.
    if (nxSqlIsNumericType(b))
      type = nxSqlNumericResultType(type, b);
    else if (nxSqlIsStringType(b) && nxSqlIsStringType(type))
      type = nxSqlStringResultType(type, b);
  }
  FType = type;
  FTypeKnown = true;
  return FType;
}

int32_t TnxSqlSimpleExpression::GetSize(TnxSqlContext* context) {
  // Sizes are added up whatever the operator: texts of 10 and 5 joined may need 15.
  int32_t size = 0;
  for (const auto& term : FTerms) size += term->GetSize(context);
  return size;
}

int32_t TnxSqlSimpleExpression::GetDecimals(TnxSqlContext* context) {
  const bool text = nxSqlIsStringType(GetFieldType(context));
  int32_t decimals = 0;
  for (const auto& term : FTerms) {
    const int32_t d = term->GetDecimals(context);
    // For text, decimals other than 0 mark a padded value, as PrepareContains reads them. One term
    // without padding makes the whole text count as not padded.
    if (text && d == 0) return 0;
    decimals = std::max(decimals, d);
  }
  return decimals;
}

TnxSqlSimpleExpression::~TnxSqlSimpleExpression() = default;

// The two fields go together. Tried with no evaluator means "cannot be bound", so clearing the
// pointer alone would hold the expression to Variants for good.
void TnxSqlSimpleExpression::ForgetNumericValue() noexcept {
  FNumericValue.reset();
  FNumericValueTried = false;
}

// Binds once at most: the flag is set before the attempt, so a failure is remembered too and later
// rows do not pay for it again. The pointer returned stays owned by the expression and is null
// when Variants have to be used.
TnxSqlNumericEval* TnxSqlSimpleExpression::BoundNumericValue(TnxSqlContext* context) {
  if (!FNumericValueTried) {
    // Without a context nothing can be bound. The flag stays clear, so a later call that has one
    // still gets its try.
    if (!context) return nullptr;
    FNumericValueTried = true;
    // A lone operand keeps the kind it has; +, -, *, / and MOD give a
    // 64-bit integer or a double through Variants too.
    if (nxSqlNumbersInPlace()) {
      // The old setting is kept and put back after the try block, so a call made while the flag
      // was already set leaves it set.
      const bool outer = std::exchange(tQuotientsInPlace, true);
      try {
        if (FTerms.size() > 1 || FTerms.at(0)->FactorCount() > 1 ||
            IsLoneModulo(*FTerms[0], context))
          FNumericValue = BindNumeric(context);
      } catch (const std::exception&) {
        // An operand the Variant path may never reach (after a NULL)
        // fails there, if it is reached at all.
        FNumericValue.reset();
      }
      tQuotientsInPlace = outer;
    }
  }
  return FNumericValue.get();
}

// False means that value was not touched and the caller has to go through the terms. A NULL result
// is a success: it returns true with value set to NULL.
bool TnxSqlSimpleExpression::NumericValue(TnxSqlContext* context, Variant& value) {
  TnxSqlNumericEval* const eval = BoundNumericValue(context);
  if (!eval || !eval->Ready(context)) return false;
  TnxSqlNumber number;
  value = eval->Get(context, number) ? nxSqlNumberVariant(number) : Variant::Null();
  return true;
}

// Hands the number out without a Variant. False sends the caller to GetValue and leaves isNull
// alone; true with isNull set is a real NULL, and number is then not to be used.
bool TnxSqlSimpleExpression::NumberInPlace(TnxSqlContext* context, TnxSqlNumber& number,
                                           bool& isNull) {
  // GetValue's own order: a constant first, then the numbers in place.
  if (IsConstant(context) || (FNumericValueTried && !FNumericValue)) return false;
  // Bound after the first call: per row, no call to find it.
  TnxSqlNumericEval* const eval =
      FNumericValueTried ? FNumericValue.get() : BoundNumericValue(context);
  bool known = false;
  if (!eval || !eval->GetIfReady(context, number, known)) return false;
  isNull = !known;
  return true;
}

TnxSqlFac* TnxSqlSimpleExpression::PassedFactor(TnxSqlContext* context) {
  // Gives the one factor whose value is the value of this expression unchanged, so a caller may
  // read it directly. Until binding has been tried the answer is null, because an evaluator might
  // still turn out to exist.
  if (!FNumericValueTried || FNumericValue || IsConstant(context)) return nullptr;
  TnxSqlFac* factor = Single();
  // A sign means that the value has to be negated on its way out, and a constant term answers from
  // its folded value; neither may be passed by.
  if (!factor || FTerms[0]->IsConstant(context) || factor->Signed) return nullptr;
  return factor;
}

TnxSqlFieldRef* TnxSqlSimpleExpression::PassedVariable(TnxSqlContext* context) {
  // dynamic_cast gives null for a null pointer, so an expression that cannot be passed through
  // needs no test of its own.
  auto* const column = dynamic_cast<TnxSqlFacColumn*>(PassedFactor(context));
  TnxSqlFieldRef* const ref = column ? column->FieldRef() : nullptr;
  return ref && ref->IsVariable() ? ref : nullptr;
}

void TnxSqlSimpleExpression::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FFolded;
    return;
  }
  // Once binding has been tried in vain the call is skipped altogether, which spares every row
  // that takes the Variant path.
  if ((!FNumericValueTried || FNumericValue) && NumericValue(context, value)) return;
  FTerms.at(0)->GetValue(context, value);
  // As in the term, a NULL ends the work before later operands are evaluated, so an error in one
  // of them does not show.
  if (value.IsNull() || FTerms.size() == 1) return;
  Variant operand;
  for (size_t i = 1; i < FTerms.size(); ++i) {
    TnxSqlTerm& term = *FTerms[i];
    term.GetValue(context, operand);
    if (operand.IsNull()) {
      value = Variant::Null();
      return;
    }
    // Types only once an operand is there: a NULL literal has none.
    const TnxFieldType t = GetFieldType(context);
    const TnxFieldType b = term.GetFieldType(context);
    switch (term.Operator) {
      case nxSqlAddOpPlus:
        // The interval is applied by the term itself. Its operand was read above only to see
        // whether it is NULL.
        if (nxSqlIsDateTimeType(t) && b == nxtInterval)
          value = Variant::FromDateTime(term.AddIntervalTo(value.AsDateTime()));
        else if (IsBlobKind(t) || IsBlobKind(b))
          value = nxSqlConcatBytes(value, operand);
        else
          value = nxSqlAddValues(value, operand);
        break;
      case nxSqlAddOpMinus:
        // For two dates the type is already nxtDouble and b is no interval, so the difference
        // comes from nxSqlSubtractValues as a number of days.
        if (nxSqlIsDateTimeType(t) && b == nxtInterval)
          value = Variant::FromDateTime(term.SubtractIntervalFrom(value.AsDateTime()));
        else
          value = nxSqlSubtractValues(value, operand);
        break;
      default:
        // Joining with || shares nxSqlAddValues with +, since that function already joins two
        // texts.
        if (IsBlobKind(t) || IsBlobKind(b))
          value = nxSqlConcatBytes(value, operand);
        else
          value = nxSqlAddValues(value, operand);
        break;
    }
  }
}

// The same scheme as in the term, one level up. With a = 5, b = 3 and c = 1, a - b + c is built as
// Add(Subtract(a, b), c) and gives 3. A || anywhere makes it decline, since joined text is not a
// number.
std::unique_ptr<TnxSqlNumericEval> TnxSqlSimpleExpression::BindNumeric(TnxSqlContext* context) {
  std::unique_ptr<TnxSqlNumericEval> eval;
  if (nxSqlBindFolded(*this, context, eval)) return eval;
  eval = FTerms.at(0)->BindNumeric(context);
  for (size_t i = 1; eval && i < FTerms.size(); ++i) {
    TnxSqlTerm& term = *FTerms[i];
    if (term.Operator != nxSqlAddOpPlus && term.Operator != nxSqlAddOpMinus) return nullptr;
    std::unique_ptr<TnxSqlNumericEval> operand = term.BindNumeric(context);
    if (!operand) return nullptr;
    eval = std::make_unique<TArithmetic>(
        std::move(eval), term.Operator == nxSqlAddOpPlus ? TOp::Add : TOp::Subtract,
        std::move(operand));
  }
  return eval;
}

// Only a lone operand can be read in place as text, and the same holds for BindDateTime below. For
// anything longer null sends the caller to GetValue.
std::unique_ptr<TnxSqlTextEval> TnxSqlSimpleExpression::BindText(TnxSqlContext* context) {
  TnxSqlFac* const factor = Single();
  return factor ? factor->BindText(context) : nullptr;
}

std::unique_ptr<TnxSqlNumericEval> TnxSqlSimpleExpression::BindDateTime(TnxSqlContext* context) {
  TnxSqlFac* const factor = Single();
  return factor ? factor->BindDateTime(context) : nullptr;
}

// Each term is compared with the first, not with its neighbour, and the first one's locale is the
// answer for all.
const TnxLocaleDescriptor* TnxSqlSimpleExpression::GetLocale(TnxSqlContext* context) {
  const TnxLocaleDescriptor* first = FTerms.at(0)->GetLocale(context);
  for (size_t i = 1; i < FTerms.size(); ++i)
    if (!nxSqlLocalesCompatible(first, FTerms[i]->GetLocale(context)))
      throw Exception("Incompatible locale information in expression:" +
                      WideToAnsi(GetSqlText(), 0));
  return first;
}

void TnxSqlSimpleExpression::ResetBinding() {
  for (const auto& term : FTerms) term->ResetBinding();
  FTypeKnown = false;
  // The bound evaluators were built from the operands as they were resolved before, so they have
  // to go together with the types.
  ForgetNumericValue();
}

// Folds an expression whose terms are all constant: 2 + 3 is computed here once, and GetValue
// hands out 5 from then on.
void TnxSqlSimpleExpression::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  for (const auto& term : FTerms)
    if (!term->IsConstant(context)) return;
  Variant value;
  GetValue(context, value);
  FFolded = value;
  FIsConstant = true;
}

bool TnxSqlSimpleExpression::IsAggregateExpression(bool strict) {
  for (const auto& term : FTerms) {
    // Asks each term for its lone factor, so SUM(a) + SUM(b) qualifies but SUM(a) * SUM(b) does
    // not, even though the term by itself would say yes.
    TnxSqlFac* factor = term->Single();
    if (!factor || !factor->IsAggregateExpression(strict)) return false;
  }
  return !FTerms.empty();
}

void TnxSqlSimpleExpression::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  for (const auto& term : FTerms)
    for (const auto& factor : term->Factors()) factor->CheckResultType(context, expected);
}

bool TnxSqlSimpleExpression::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return AnyFactor([&](TnxSqlFac& f) { return f.DependsOnTable(context, table); });
}

bool TnxSqlSimpleExpression::ContainsAggregate(bool strict) {
  return AnyFactor([&](TnxSqlFac& f) { return f.IsAggregateExpression(strict); });
}

bool TnxSqlSimpleExpression::ContainsColumnRef() {
  return AnyFactor([](TnxSqlFac& f) { return f.ContainsColumnRef(); });
}

// Answers for a lone operand only, as do the four methods after it: a + b has no column behind it
// and gives false.
bool TnxSqlSimpleExpression::GetColumnNames(std::string& tableName, std::string& columnName) {
  TnxSqlFac* f = Single();
  return f && f->GetColumnNames(tableName, columnName);
}

bool TnxSqlSimpleExpression::GetQualifiedColumnNames(std::string& leading, std::string& tableName,
                                                     std::string& columnName) {
  TnxSqlFac* f = Single();
  return f && f->GetQualifiedColumnNames(leading, tableName, columnName);
}

bool TnxSqlSimpleExpression::IsPlainColumn(TnxSqlContext* context, TnxSqlFieldProxy*& field) {
  // Cleared first, so a compound expression leaves null behind and not whatever the caller had
  // there.
  field = nullptr;
  TnxSqlFac* f = Single();
  return f && f->IsPlainColumn(context, field);
}

bool TnxSqlSimpleExpression::GetFunctionFactor(TnxSqlFac*& factor) {
  factor = nullptr;
  TnxSqlFac* f = Single();
  return f && f->GetFunctionFactor(factor);
}

bool TnxSqlSimpleExpression::GetKeyColumn(TnxSqlContext* context, TnxSqlTableProxy* table,
                                          TnxSqlFieldProxy*& field, bool& isPlain,
                                          bool allowFunctions, bool resolve) {
  field = nullptr;
  isPlain = false;
  TnxSqlFac* f = Single();
  return f && f->GetKeyColumn(context, table, field, isPlain, allowFunctions, resolve);
}

bool TnxSqlSimpleExpression::HasNullOperand(TnxSqlContext* context) {
  // One NULL operand is enough to make the whole result NULL, as GetValue shows, so a single hit
  // decides.
  return AnyFactor([&](TnxSqlFac& f) { return f.IsNull(context); });
}

bool TnxSqlSimpleExpression::IsLiteral() {
  TnxSqlFac* f = Single();
  return f && f->IsLiteral();
}

bool TnxSqlSimpleExpression::IsNullLiteral() {
  TnxSqlFac* f = Single();
  return f && f->IsNullLiteral();
}

bool TnxSqlSimpleExpression::IsSingleParameter() {
  TnxSqlFac* f = Single();
  return f && f->IsParameter();
}

bool TnxSqlSimpleExpression::IsBoolean(TnxSqlContext* context) {
  // The NULL literal is ruled out first because it has no type to ask for.
  return !IsNullLiteral() && GetFieldType(context) == nxtBoolean;
}

std::string TnxSqlSimpleExpression::GetColumnName(bool qualify) {
  TnxSqlFac* f = Single();
  return f ? f->GetColumnName(qualify) : "EXPR";
}

bool TnxSqlSimpleExpression::GetVariableName(TnxSqlContext* context, std::string& name) {
  TnxSqlFac* f = Single();
  return f && f->GetVariableName(context, name);
}

bool TnxSqlSimpleExpression::ReferencesTable(std::string_view tableName) {
  return AnyFactor([&](TnxSqlFac& f) { return f.ReferencesTable(tableName); });
}

bool TnxSqlSimpleExpression::ReferencesColumn(std::string_view tableName,
                                              std::string_view columnName) {
  return AnyFactor([&](TnxSqlFac& f) { return f.ReferencesColumn(tableName, columnName); });
}

bool TnxSqlSimpleExpression::DependsOnContext() {
  return AnyFactor([](TnxSqlFac& f) { return f.DependsOnContext(); });
}

bool TnxSqlSimpleExpression::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  // "Every factor" is written as "no factor that fails", since AnyFactor looks for a single hit.
  return !AnyFactor([&](TnxSqlFac& f) { return !f.IsRowIndependent(context, columnsAllowed); });
}

bool TnxSqlSimpleExpression::SetColumnName(std::string_view tableName,
                                           std::string_view columnName) {
  TnxSqlFac* f = Single();
  return f && f->SetColumnName(tableName, columnName);
}

bool TnxSqlSimpleExpression::ContainsBlob(TnxSqlContext* context) {
  for (const auto& term : FTerms) {
    const TnxFieldType t = term->GetFieldType(context);
    // Memo kinds count here as well, unlike in IsBlobKind, which is only about joining bytes.
    if (t == nxtBlob || t == nxtBlobMemo || t == nxtBlobGraphic || t == nxtBlobWideMemo)
      return true;
  }
  return false;
}

bool TnxSqlSimpleExpression::HasCorrelatedSubquery(TnxSqlContext* context) {
  return AnyFactor([&](TnxSqlFac& f) { return f.HasCorrelatedSubquery(context); });
}

bool TnxSqlSimpleExpression::GetUpperArgument(TnxSqlSimpleExpression*& argument) {
  argument = nullptr;
  TnxSqlFac* f = Single();
  return f && f->GetUpperArgument(argument);
}

bool TnxSqlSimpleExpression::CollectColumnsOfTable(std::string_view tableName,
                                                   TStringList& names) {
  return !AnyFactor([&](TnxSqlFac& f) { return !f.CollectColumnsOfTable(tableName, names); });
}

bool TnxSqlSimpleExpression::HasOuterReference(TnxSqlContext* context) {
  return AnyFactor([&](TnxSqlFac& f) { return f.IsOuterReference(context); });
}

// Makes one change per call and returns true, so it is meant to be called until it returns false.
// The mark remembers where the last change was made, and the next call goes on from there instead
// of walking all the factors again.
bool TnxSqlSimpleExpression::Simplify() {
  ForgetNumericValue();
  size_t t = 0;
  size_t f = 0;
  // The mark holds only if the same factor still sits at that place. If the tree has changed
  // since, the search starts at the first factor.
  if (FSimplifyMark.Item && FSimplifyMark.Outer < FTerms.size()) {
    const auto& marked = FTerms[FSimplifyMark.Outer]->Factors();
    if (FSimplifyMark.Inner < marked.size() &&
        marked[FSimplifyMark.Inner].get() == FSimplifyMark.Item) {
      t = FSimplifyMark.Outer;
      f = FSimplifyMark.Inner;
    }
  }
  // f goes back to 0 only when moving to the next term, so the resumed position applies to the
  // first term visited.
  for (; t < FTerms.size(); ++t, f = 0) {
    const auto& term = FTerms[t];
    auto& factors = term->MutableFactors();
    for (; f < factors.size(); ++f) {
      auto& factor = factors[f];
      // (x) with x a lone operand becomes x; -(x) becomes x with its sign
      // toggled, so the value stays.
      TnxSqlFacCond* cond = factor->AsFacCond();
      TnxSqlSimpleExpression* bare = cond ? cond->BareExpression() : nullptr;
      TnxSqlFac* inner = bare && bare->TermCount() == 1 ? bare->GetTerm(0)->Single() : nullptr;
      if (inner) {
        // Moved out, not copied: a copy costs the size of what it holds (a
        // CASE of n WHENs) and makes a large heap larger still.
        std::unique_ptr<TnxSqlFac> moved = std::move(bare->GetTerm(0)->MutableFactors()[0]);
        moved->Reparent(term.get());
        moved->Operator = factor->Operator;
        moved->OperatorToken = factor->OperatorToken;
        // inner still points to the factor just moved, so its sign can be read. Two signs cancel
        // out: -(-x) has true on both sides and ends up unsigned.
        moved->Signed = inner->Signed != factor->Signed;
        // Comes last, because it destroys the parentheses node that bare belongs to.
        factor = std::move(moved);
        term->ResetBinding();
        FTypeKnown = false;
        // The mark stays on the factor just put in, so it is looked at again: ((x)) needs two
        // calls to become x.
        FSimplifyMark.Set(t, f, factor.get());
        return true;
      }
      if (factor->Simplify()) {
        FSimplifyMark.Set(t, f, factor.get());
        return true;
      }
    }
  }
  FSimplifyMark.Clear();
  return false;
}

void TnxSqlSimpleExpression::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSimpleExpression>(source);
  // The evaluators may point into the old terms, so they are dropped before the terms are. Source
  // must not be this expression or a node below it.
  ForgetNumericValue();
  FTerms.clear();
  for (const auto& term : other.FTerms)
    FTerms.emplace_back(static_cast<TnxSqlTerm*>(term->Clone(this).release()));
}

bool TnxSqlSimpleExpression::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlSimpleExpression>(other);
  if (!o || o->FTerms.size() != FTerms.size()) return false;
  for (size_t i = 0; i < FTerms.size(); ++i)
    if (!FTerms[i]->Equals(o->FTerms[i].get())) return false;
  return true;
}

void TnxSqlSimpleExpression::LoadFromStream(TnxSqlPSMReader& reader) {
  FTerms.clear();
  const int32_t count = reader.ReadCount(6);
  // An expression without terms is refused, as GetValue and the type methods read the first term
  // straight away.
  if (count == 0) TnxSqlPSMReader::RaiseIncompatible();
  for (int32_t i = 0; i < count; ++i) FTerms.push_back(reader.ReadNodeOf<TnxSqlTerm>(this));
}

void TnxSqlSimpleExpression::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(FTerms.size()));
  for (const auto& term : FTerms) writer.WriteNode(*term);
}

std::u16string TnxSqlSimpleExpression::GetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < FTerms.size(); ++i) {
    // The first term's operator has no left side and is not written.
    if (i > 0)
      text += FTerms[i]->Operator == nxSqlAddOpMinus    ? u" - "
              : FTerms[i]->Operator == nxSqlAddOpConcat ? u" || "
                                                        : u" + ";
    text += FTerms[i]->GetSqlText();
  }
  return text;
}

void TnxSqlSimpleExpression::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                       void* data, bool enterQueries) {
  callback(userData, this, data);
  for (const auto& term : FTerms) term->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------------ list

namespace {

// Stops at the first hit and is false for an empty list. The callers that negate it to mean "all
// items" therefore answer true for an empty list.
template <class TPredicate>
bool AnyItem(TnxSqlSimpleExpressionList& list, TPredicate&& predicate) {
  for (int32_t i = 0; i < list.GetCount(); ++i)
    if (predicate(*list.GetExpression(i))) return true;
  return false;
}

}  // namespace

bool TnxSqlSimpleExpressionList::IsConstant(TnxSqlContext* context) {
  if (!FConstancyKnown) {
    FIsConstant = !AnyItem(*this, [&](TnxSqlSimpleExpression& e) { return !e.IsConstant(context); });
    FConstancyKnown = true;
  }
  return FIsConstant;
}

void TnxSqlSimpleExpressionList::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  for (int32_t i = 0; i < GetCount(); ++i) GetExpression(i)->CheckResultType(context, expected);
}

namespace {

// varUInt64 is left out, as its values may not fit the 64-bit signed numbers that the lookup
// compares.
bool IsIntegerValue(const Variant& value) noexcept {
  switch (value.VarType()) {
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gathers what ContainsValue needs for each item and, if all the items are constant, their values.
// When every value that is not NULL is an integer, a sorted array makes a test a binary search
// instead of a walk through the list.
void TnxSqlSimpleExpressionList::PrepareContains(TnxSqlContext* context) {
  FItemRules.clear();
  FConstantValues.clear();
  FIntegerValues.clear();
  FIntegerLookup = false;
  FHasNullValue = false;
  for (int32_t i = 0; i < GetCount(); ++i) {
    TnxSqlSimpleExpression& item = *GetExpression(i);
    FItemRules.push_back({item.GetLocale(context), item.GetDecimals(context) != 0,
                          item.IsLiteral()});
  }
  // For a list that is not constant FConstantValues stays empty, which tells ContainsValue to
  // compute the items on each call.
  if (!IsConstant(context)) return;
  FIntegerLookup = true;
  for (int32_t i = 0; i < GetCount(); ++i) {
    Variant& value = FConstantValues.emplace_back();
    GetExpression(i)->GetValue(context, value);
    // A NULL does not rule the integer lookup out. For (1, NULL, 3) the array is 1, 3 with
    // FHasNullValue set: 3 is found, and 2 gives unknown instead of false.
    if (value.IsNullOrEmpty())
      FHasNullValue = true;
    else if (IsIntegerValue(value))
      FIntegerValues.push_back(value.AsInt64());
    else
      FIntegerLookup = false;
  }
  // binary_search in ContainsInteger relies on this order.
  std::sort(FIntegerValues.begin(), FIntegerValues.end());
}

// Answers as SQL's IN does: true at the first equal item, else unknown if a NULL was met, else
// false.
TnxSqlTruth TnxSqlSimpleExpressionList::ContainsValue(TnxSqlContext* context,
                                                      const Variant& value,
                                                      const TnxLocaleDescriptor* locale, bool trim,
                                                      bool valueIsLiteral) {
  // The number of rules doubles as the sign that the list was prepared, so whatever clears
  // FItemRules brings a fresh preparation about.
  if (FItemRules.size() != size_t(GetCount())) PrepareContains(context);
  // An integer among integers: equal only to the same integer.
  if (FIntegerLookup && IsIntegerValue(value)) return ContainsInteger(value.AsInt64());
  const bool constant = !FConstantValues.empty();
  // A padded text meets each text without its blanks at both ends.
  const bool trimTexts = trim && value.IsString();
  TnxSqlTruth result = nxSqlTruthFalse;
  Variant computed, trimmed;
  for (int32_t i = 0; i < GetCount(); ++i) {
    const TItemRule& rule = FItemRules[size_t(i)];
    if (!constant) GetExpression(i)->GetValue(context, computed);
    const Variant* item = constant ? &FConstantValues[size_t(i)] : &computed;
    if (item->IsNullOrEmpty()) {
      // The search goes on, since an equal item further down still makes the answer true.
      result = nxSqlTruthUnknown;
      continue;
    }
    // A literal has no padding of its own and takes over the rule of the other side. If both are
    // literals, the value follows the item.
    bool trimValue = trim, trimItem = rule.Padded;
    if (valueIsLiteral)
      trimValue = trimItem;
    else if (rule.Literal)
      trimItem = trimValue;
    if (trimTexts && item->IsString()) {
      trimItem = true;
      // trimmed holds the shortened copy, and item points into it until the next round;
      // FConstantValues itself is not changed.
      if (nxSqlWithoutLeadingBlanks(*item, trimmed)) item = &trimmed;
    }
    if (nxSqlCompareValues(nxSqlRelEqual, value, *item, locale, rule.Locale, trimValue, trimItem,
                           false))
      return nxSqlTruthTrue;
  }
  return result;
}

bool TnxSqlSimpleExpressionList::ItemLosesTrailingBlanks(TnxSqlContext* context, int32_t i) {
  // Only this item is asked: another may be a NULL literal, which has no
  // padding to tell.
  TnxSqlSimpleExpression& item = *GetExpression(i);
  // The literal test comes first, so the decimals of a NULL literal are not asked for.
  return !item.IsLiteral() && item.GetDecimals(context) != 0;
}

// Tries to get the integer lookup ready ahead of use and reports whether ContainsInteger may be
// called. An error is swallowed here; ContainsValue prepares again and raises it when the list is
// really used.
bool TnxSqlSimpleExpressionList::PrepareIntegerLookup(TnxSqlContext* context) {
  try {
    // A list of computed values is left to be read on its first use.
    if (!IsConstant(context)) return false;
    if (FItemRules.size() != size_t(GetCount())) PrepareContains(context);
  } catch (const std::exception&) {
    // PrepareContains may have failed after the rules were complete. Left in place, they would
    // make the list look prepared while its values were only half read.
    FItemRules.clear();
    FConstantValues.clear();
    FIntegerValues.clear();
    FIntegerLookup = false;
    return false;
  }
  return IntegerLookupReady();
}

// Valid only after preparation has found the list fit for the lookup; it neither checks that nor
// prepares anything.
TnxSqlTruth TnxSqlSimpleExpressionList::ContainsInteger(int64_t value) const noexcept {
  if (std::binary_search(FIntegerValues.begin(), FIntegerValues.end(), value))
    return nxSqlTruthTrue;
  return FHasNullValue ? nxSqlTruthUnknown : nxSqlTruthFalse;
}

void TnxSqlSimpleExpressionList::ResetBinding() {
  // Clearing the rules makes the next ContainsValue prepare anew, and FIntegerLookup turned off
  // keeps the old integers from being searched until then.
  FItemRules.clear();
  FConstantValues.clear();
  FScanKeys.reset();
  FIntegerLookup = false;
  for (int32_t i = 0; i < GetCount(); ++i) GetExpression(i)->ResetBinding();
}

bool TnxSqlSimpleExpressionList::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return !AnyItem(*this, [&](TnxSqlSimpleExpression& e) {
    return !e.IsRowIndependent(context, columnsAllowed);
  });
}

bool TnxSqlSimpleExpressionList::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return AnyItem(*this, [&](TnxSqlSimpleExpression& e) { return e.DependsOnTable(context, table); });
}

bool TnxSqlSimpleExpressionList::ReferencesTable(std::string_view tableName) {
  return AnyItem(*this, [&](TnxSqlSimpleExpression& e) { return e.ReferencesTable(tableName); });
}

bool TnxSqlSimpleExpressionList::ReferencesColumn(std::string_view tableName,
                                                  std::string_view columnName) {
  return AnyItem(*this, [&](TnxSqlSimpleExpression& e) {
    return e.ReferencesColumn(tableName, columnName);
  });
}

bool TnxSqlSimpleExpressionList::DependsOnContext() {
  return AnyItem(*this, [](TnxSqlSimpleExpression& e) { return e.DependsOnContext(); });
}

bool TnxSqlSimpleExpressionList::Simplify() {
  // One change per call, as in the expression's own Simplify: the next call picks up at the item
  // marked here.
  int32_t i = int32_t(
      FSimplifyMark.Start(size_t(GetCount()), [&](size_t k) { return GetItem(int32_t(k)); }));
  for (; i < GetCount(); ++i) {
    if (GetExpression(i)->Simplify()) {
      FSimplifyMark.Set(size_t(i), 0, GetItem(i));
      return true;
    }
  }
  FSimplifyMark.Clear();
  return false;
}

bool TnxSqlSimpleExpressionList::CollectColumnsOfTable(std::string_view tableName,
                                                       TStringList& names) {
  // Stops at the first item that fails, so on false names may already hold columns of the items
  // before it.
  return !AnyItem(*this, [&](TnxSqlSimpleExpression& e) {
    return !e.CollectColumnsOfTable(tableName, names);
  });
}

}  // namespace nx
