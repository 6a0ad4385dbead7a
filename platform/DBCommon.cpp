/*
 * Turns filter text or a list of field values into the flat byte code that a filter interpreter
 * reads, and scans SQL text for a table name or sort order. A filter goes through a lexer and a
 * recursive descent parser, which asks an expression builder for nodes; a writer then lays the
 * finished tree out as header, nodes and literals. Locate-style searches skip the parser and call
 * the builder directly. The builder owns the nodes, so a tree must be written out while its
 * builder lives. The SQL scanners share a separate, simpler tokenizer and work on its token list.
 */
#include "DBCommon.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cctype>
#include <cstring>
#include <memory>

#include "DateTimeFormat.h"
#include "NumberFormat.h"

namespace nx {

// BytesOf and the offset patching in TWriter::Emit copy values as they lie in memory, while Put16
// writes the low byte first. Both give the same layout only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "byte code is little-endian");

namespace {

// Being noreturn lets callers use a pointer or value right after the check that guards it, and
// lets a switch end in this call without a return.
[[noreturn]] void ExprError(std::string message) { throw EDatabaseError(std::move(message)); }

// Copies the object representation, so T has to be trivially copyable and its exact type sets the
// constant's size: an int16_t gives 2 bytes, a double 8.
template <class T>
std::vector<uint8_t> BytesOf(T value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

bool IsTextFieldType(TFieldType type) noexcept {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftGuid: return true;
    default: return false;
  }
}

// Field types whose record values the interpreter reads.
bool IsFilterableType(TFieldType type) noexcept {
  switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: return true;
    default: return IsTextFieldType(type);
  }
}

// The closing zero is part of Data and so counts in the length that gets written: "abc" is stored
// as 4 bytes. MarkPartial relies on this zero when it takes one off the size.
TFilterExpr::TExprNode TextConstant(std::string_view text) {
  TFilterExpr::TExprNode n;
  n.Class = nxCANNodeConst;
  n.DataType = nxCANZString;
  n.Data.assign(text.begin(), text.end());
  n.Data.push_back(0);
  n.IsText = true;
  return n;
}

TFilterExpr::TExprNode Constant(uint16_t dataType, std::vector<uint8_t> data) {
  TFilterExpr::TExprNode n;
  n.Class = nxCANNodeConst;
  n.DataType = dataType;
  n.Data = std::move(data);
  return n;
}

// An integer constant of the narrowest of the field's kinds that holds
// Value; nothing when it does not fit.
bool IntegerConstant(TFieldType type, int64_t value, TFilterExpr::TExprNode& node) {
  // The range test comes before each cast because a narrowing cast would silently change the
  // value. For ftWord, -1 is refused here; cast first, it would turn into 65535 and match the
  // wrong records.
  switch (type) {
    case ftSmallint:
      if (value < INT16_MIN || value > INT16_MAX) return false;
      node = Constant(nxCANInt16, BytesOf(static_cast<int16_t>(value)));
      return true;
    case ftWord:
      if (value < 0 || value > UINT16_MAX) return false;
      node = Constant(nxCANUInt16, BytesOf(static_cast<uint16_t>(value)));
      return true;
    case ftInteger:
    case ftAutoInc:
      if (value < INT32_MIN || value > INT32_MAX) return false;
      node = Constant(nxCANInt32, BytesOf(static_cast<int32_t>(value)));
      return true;
    default:
      // Takes any int64_t, so callers that pass ftLargeint may ignore the result.
      node = Constant(nxCANInt64, BytesOf(value));
      return true;
  }
}

// The value for an integer field: an integer constant when the value is
// whole and fits, else floating point (the interpreter compares integers
// with floating point by value).
TFilterExpr::TExprNode IntegerFieldConstant(TFieldType type, const Variant& value) {
  // For an ftSmallint field, 12, "12" and 12.0 all become the Int16 constant 12. 40000 is whole
  // but above 32767, and 2.5 is not whole, so both become floating point constants and the
  // comparison stays meaningful instead of failing.
  TFilterExpr::TExprNode node;
  int64_t whole = 0;
  bool isWhole = false;
  if (value.IsOrdinal() || value.VarType() == varBoolean) {
    // An unsigned value above INT64_MAX has no int64_t form, so it leaves as floating point before
    // AsInt64 is called on it.
    if (value.VarType() == varUInt64 && value.AsUInt64() > uint64_t(INT64_MAX))
      return Constant(nxCANFloat, BytesOf(value.AsDouble()));
    whole = value.AsInt64();
    isWhole = true;
  } else if (value.IsString() && TryStrToInt64(Trim(value.AsString()), whole)) {
    isWhole = true;
  }
  if (isWhole && IntegerConstant(type, whole, node)) return node;
  const double d = value.AsDouble();
  // A value already known to be whole has failed the range test above and is not tried again. The
  // limit of 9.0e18 lies just below 2^63, about 9.22e18, since casting a double outside the
  // int64_t range is undefined.
  if (!isWhole && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18 &&
      IntegerConstant(type, static_cast<int64_t>(d), node))
    return node;
  return Constant(nxCANFloat, BytesOf(d));
}

}  // namespace

// ---------------------------------------------------------------- builder

TFilterExpr::TExprNode* TFilterExpr::Add(TExprNode node, int32_t position) {
  int32_t height = 0;
  for (const TExprNode* kid : {node.Left, node.Right})
    if (kid) height = std::max(height, kid->Height + 1);
  // A leaf has height 0, so in "A = 1 AND B = 2" the comparisons have height 1 and the AND has 2.
  // This limit also bounds long AND or OR chains, which the parser builds in a loop without
  // nesting, and with it the recursion in TWriter::Emit.
  if (height > nxCANMaxDepth) ExprError(Format(SExprTooDeep, position));
  node.Height = height;
  FNodes.push_back(std::make_unique<TExprNode>(std::move(node)));
  return FNodes.back().get();
}

// Accepts only fields that are read from the record itself: data fields with a positive number and
// a type the interpreter handles. Anything else is refused with the field's name and its position
// in the text.
TFilterExpr::TExprNode* TFilterExpr::NewFieldNode(const TField& field, int32_t position) {
  if (field.FieldNo() <= 0 || field.FieldKind() != fkData || !IsFilterableType(field.DataType()))
    ExprError(Format(SExprBadField, field.FieldName(), position));
  TExprNode n;
  n.Class = nxCANNodeField;
  n.FieldNo = field.FieldNo();
  n.FieldName = field.FieldName();
  n.IsText = IsTextFieldType(field.DataType());
  return Add(std::move(n), position);
}

// Types the constant after the field it will be compared with, so the same text "12" becomes an
// integer for an integer field and a zero-ended string for a text field. Null is refused, as a
// comparison with null has to be written as a blank test.
TFilterExpr::TExprNode* TFilterExpr::NewFieldConstNode(const TField& field, const Variant& value,
                                                       int32_t position) {
  if (value.IsNullOrEmpty()) ExprError(Format(SExprBadNullTest, position));
  const TFieldType type = field.DataType();
  TExprNode n;
  try {
    switch (type) {
      case ftSmallint:
      case ftInteger:
      case ftWord:
      case ftAutoInc:
      case ftLargeint: n = IntegerFieldConstant(type, value); break;
      case ftBoolean:
        // Booleans take two bytes, the same width NewConstNode uses.
        n = Constant(nxCANBoolean, BytesOf<uint16_t>(value.AsBoolean() ? 1 : 0));
        break;
      case ftFloat:
      case ftCurrency:
      case ftBCD:
      case ftFMTBcd: n = Constant(nxCANFloat, BytesOf(value.AsDouble())); break;
      case ftDate:
        n = Constant(nxCANDate, BytesOf(DateTimeToNativeDate(value.AsDateTime())));
        break;
      case ftTime:
        n = Constant(nxCANTime, BytesOf(DateTimeToNativeTime(value.AsDateTime())));
        break;
      case ftDateTime:
      case ftTimeStamp:
        n = Constant(nxCANTimeStamp, BytesOf(DateTimeToNativeDateTime(value.AsDateTime())));
        break;
      default:
        if (!IsTextFieldType(type)) ExprError(Format(SExprBadField, field.FieldName(), position));
        n = TextConstant(value.AsString());
        break;
    }
  } catch (const EDatabaseError&) {
    // An EDatabaseError, such as the one raised for an unsupported type just above, already
    // carries its own message. It must be caught before the general handler, which would replace
    // that message with the one for a bad constant.
    throw;
  } catch (const Exception&) {
    // Other conversion failures are reported again with the value, the field and the position, so
    // that the user can find the constant in the filter text.
    ExprError(Format(SExprBadConst, VarToStr(value), field.FieldName(), position));
  }
  return Add(std::move(n), position);
}

// Used where no field gives the type, so the value's own type decides. There is no position to
// report, hence the 0 in the messages.
TFilterExpr::TExprNode* TFilterExpr::NewConstNode(const Variant& value) {
  if (value.IsNullOrEmpty()) ExprError(Format(SExprBadNullTest, 0));
  TExprNode n;
  if (value.VarType() == varBoolean) {
    n = Constant(nxCANBoolean, BytesOf<uint16_t>(value.AsBoolean() ? 1 : 0));
  } else if (value.IsOrdinal()) {
    if (value.VarType() == varUInt64 && value.AsUInt64() > uint64_t(INT64_MAX))
      n = Constant(nxCANFloat, BytesOf(value.AsDouble()));
    else if (!IntegerConstant(ftInteger, value.AsInt64(), n))
      IntegerConstant(ftLargeint, value.AsInt64(), n);
  } else if (value.IsNumeric()) {
    n = Constant(nxCANFloat, BytesOf(value.AsDouble()));
  } else if (value.VarType() == varDate) {
    n = Constant(nxCANTimeStamp, BytesOf(DateTimeToNativeDateTime(value.AsDateTime())));
  } else {
    n = TextConstant(value.AsString());
  }
  return Add(std::move(n), 0);
}

// The case option is copied from the builder into each comparison here, since the byte code
// carries it per compare node and not once for the expression.
TFilterExpr::TExprNode* TFilterExpr::NewCompareNode(uint32_t op, TExprNode* left, TExprNode* right,
                                                    int32_t position) {
  TExprNode n;
  n.Class = nxCANNodeCompare;
  n.Op = op;
  n.Left = left;
  n.Right = right;
  n.CaseInsensitive = (FOptions & foCaseInsensitive) != 0;
  return Add(std::move(n), position);
}

// A null value yields a one-operand blank test in place of a comparison, so the returned node is
// not always a compare node. MarkPartial checks the class for that reason.
TFilterExpr::TExprNode* TFilterExpr::NewCompareNode(const TField& field, uint32_t op,
                                                    const Variant& value, int32_t position) {
  TExprNode* f = NewFieldNode(field, position);
  if (value.IsNullOrEmpty())
    return NewUnaryNode(op == nxCANNe ? nxCANNotBlank : nxCANIsBlank, f, position);
  return NewCompareNode(op, f, NewFieldConstNode(field, value, position), position);
}

TFilterExpr::TExprNode* TFilterExpr::NewBinaryNode(uint32_t op, TExprNode* left, TExprNode* right,
                                                   int32_t position) {
  TExprNode n;
  n.Class = nxCANNodeBinary;
  n.Op = op;
  n.Left = left;
  n.Right = right;
  return Add(std::move(n), position);
}

TFilterExpr::TExprNode* TFilterExpr::NewUnaryNode(uint32_t op, TExprNode* operand,
                                                  int32_t position) {
  TExprNode n;
  n.Class = nxCANNodeUnary;
  n.Op = op;
  n.Left = operand;
  return Add(std::move(n), position);
}

// Limits a comparison to the length of its text constant, so that "Ab" can match as a prefix.
// Anything but a comparison with a text constant is left as it is, which lets callers pass a null
// pointer, a blank test or a numeric comparison without checking first.
void TFilterExpr::MarkPartial(TExprNode* compare) {
  if (!compare || compare->Class != nxCANNodeCompare) return;
  // The constant may stand on either side, as in 'Ab*' = Name, so both kids are looked at, the
  // usual right side first.
  for (const TExprNode* kid : {compare->Right, compare->Left}) {
    if (kid && kid->Class == nxCANNodeConst && kid->DataType == nxCANZString) {
      // Leaves out the closing zero: "Ab" holds 3 bytes and gives a partial length of 2. The
      // length counts bytes, not characters, and is capped at what its 16-bit slot can hold.
      compare->PartialLength = static_cast<uint16_t>(std::min<size_t>(kid->Data.size() - 1, 0xFFFF));
      return;
    }
  }
}

namespace {

// Serializes a tree into two growing areas, nodes and literals, which Finish joins behind the
// header. Node references are offsets into the node area and literal references are offsets into
// the literal area, so neither changes when the header is put in front.
class TWriter {
public:
  // Writes the node first and its kids after it, then returns the offset where the node began. For
  // "A = 1" on an integer field, the comparison takes 8 + 8 bytes at 0, the field 8 + 4 at 16 and
  // the constant 8 + 6 at 28, which makes 42 bytes of nodes and 6 of literals.
  uint16_t Emit(const TFilterExpr::TExprNode& n) {
    const size_t offset = FNodes.size();
    ++FCount;
    Put32(n.Class);
    Put32(n.Op);
    std::vector<uint16_t> words;
    switch (n.Class) {
      // The zeros hold the places of the kids' offsets, which are not known until the kids have
      // been written.
      case nxCANNodeUnary: words = {0}; break;
      case nxCANNodeBinary: words = {0, 0}; break;
      case nxCANNodeCompare: words = {uint16_t(n.CaseInsensitive ? 1 : 0), n.PartialLength, 0, 0}; break;
      case nxCANNodeField:
        // Field names are written with a closing zero and without a length, unlike constants,
        // whose length goes into the node and whose data is copied as it is.
        words = {static_cast<uint16_t>(n.FieldNo), Literal(n.FieldName.data(), n.FieldName.size(), true)};
        break;
      case nxCANNodeConst:
        words = {n.DataType, Length(n.Data.size()), Literal(n.Data.data(), n.Data.size(), false)};
        break;
      default: break;
    }
    const size_t wordsAt = FNodes.size();
    for (uint16_t w : words) Put16(w);
    // In a comparison the first two words are the case flag and the partial length, so the offsets
    // of its kids start at the third word.
    const size_t firstKid = n.Class == nxCANNodeCompare ? 2 : 0;
    size_t k = 0;
    for (const TFilterExpr::TExprNode* kid : {n.Left, n.Right}) {
      if (!kid) continue;
      const uint16_t at = Emit(*kid);
      // The target address is computed after the recursive call, because writing the kid may
      // reallocate FNodes and would leave an earlier pointer dangling.
      std::memcpy(FNodes.data() + wordsAt + 2 * (firstKid + k), &at, 2);
      ++k;
    }
    return Length(offset);
  }

  TExprData Finish() const {
    const size_t total = nxCANHeaderSize + FNodes.size() + FLiterals.size();
    // Once the total fits in 16 bits, the other header words fit too: the node count cannot
    // overflow, as each node takes at least 8 bytes.
    if (total > 0xFFFF) ExprError(SExprTooLong);
    TExprData out;
    out.reserve(total);
    // The header is five words, low byte first: version, total size, node count, start of the
    // nodes and start of the literals. A reader needs the last two to resolve the offsets that
    // Emit stored.
    for (size_t v : {size_t(nxCANExprVersion), total, FCount, nxCANHeaderSize,
                     nxCANHeaderSize + FNodes.size()}) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), FNodes.begin(), FNodes.end());
    out.insert(out.end(), FLiterals.begin(), FLiterals.end());
    return out;
  }

private:
  // Offsets and sizes beyond 16 bits are refused by Finish's total.
  static uint16_t Length(size_t n) {
    if (n > 0xFFFF) ExprError(SExprTooLong);
    return static_cast<uint16_t>(n);
  }
  uint16_t Literal(const void* data, size_t size, bool zeroEnded) {
    const uint16_t at = Length(FLiterals.size());
    const auto* p = static_cast<const uint8_t*>(data);
    FLiterals.insert(FLiterals.end(), p, p + size);
    if (zeroEnded) FLiterals.push_back(0);
    return at;
  }
  void Put16(uint16_t v) {
    FNodes.push_back(static_cast<uint8_t>(v));
    FNodes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v));
    Put16(static_cast<uint16_t>(v >> 16));
  }

  std::vector<uint8_t> FNodes, FLiterals;
  size_t FCount = 0;
};

}  // namespace

// A missing root gives empty data without even a header, the same result TParser::Run returns for
// blank text.
TExprData TFilterExpr::GetFilterData(const TExprNode* root) const {
  if (!root) return {};
  TWriter writer;
  writer.Emit(*root);
  return writer.Finish();
}

// Builds an equality test for each field and joins them with AND. Several fields need an array of
// values, read from its lower bound on; a single field takes either a plain value or the first
// item of an array.
TExprData BuildSearchExpression(const std::vector<const TField*>& fields, const Variant& values,
                                TLocateOptions options) {
  TFilterExpr expr(static_cast<TFilterOptions>(
      foNoPartialCompare | ((options & loCaseInsensitive) ? foCaseInsensitive : 0)));
  TFilterExpr::TExprNode* root = nullptr;
  TFilterExpr::TExprNode* last = nullptr;
  const bool isArray = values.VarType() == varVariantArray;
  if (fields.size() > 1 && !isArray)
    throw EVariantBadIndexError("Variant or safe array index out of bounds");
  for (size_t i = 0; i < fields.size(); ++i) {
    const Variant& value =
        isArray ? values.Item(values.LowBound() + static_cast<int32_t>(i)) : values;
    last = expr.NewCompareNode(*fields[i], nxCANEq, value);
    // Each new comparison becomes the left side and the tree so far the right one: fields A, B, C
    // give C AND (B AND A). The height grows by one with each field, so the depth limit in Add
    // also limits the number of fields.
    root = root ? expr.NewBinaryNode(nxCANAnd, last, root) : last;
  }
  // Just the last field may match by prefix; the ones before it have to match in full. If the last
  // value is null or not text, MarkPartial changes nothing.
  if (options & loPartialKey) TFilterExpr::MarkPartial(last);
  return expr.GetFilterData(root);
}

// ----------------------------------------------------------------- parser

namespace {

enum class TTokenKind : uint8_t { End, Name, Bracketed, Text, Number, Symbol };

struct TToken {
  TTokenKind Kind = TTokenKind::End;
  std::string Text;  // name, text without quotes, number, or the symbol
  int32_t Position = 0;
};

bool IsNameStart(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) noexcept { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Folds ASCII letters of the first argument only, so the second one must be given in upper case:
// "and" equals "AND", but nothing with a lower case letter could match "and" as the second
// argument.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (x != b[i]) return false;
  }
  return true;
}

// Cuts the filter text into tokens on demand. It keeps a view of the text, which therefore has to
// outlive the lexer; the tokens hold their own copies.
class TLexer {
public:
  explicit TLexer(std::string_view text) : FText(text) {}

  // After an operand a sign is an arithmetic operator, elsewhere it may
  // start a number.
  TToken Next(bool afterOperand) {
    while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) <= ' ') ++FPos;
    TToken t;
    // Positions in messages count bytes from 1. At the end of the text the token keeps its default
    // kind End and points one past the last byte.
    t.Position = static_cast<int32_t>(FPos) + 1;
    if (FPos >= FText.size()) return t;
    const char c = FText[FPos];
    if (IsNameStart(c)) {
      const size_t start = FPos;
      while (FPos < FText.size() && IsNameChar(FText[FPos])) ++FPos;
      t.Kind = TTokenKind::Name;
      t.Text = FText.substr(start, FPos - start);
    } else if (c == '[') {
      // The name runs to the first closing bracket, spaces included. Because its kind is not Name,
      // it is never taken for a keyword, so [AND] can refer to a field of that name.
      const size_t end = FText.find(']', FPos + 1);
      if (end == std::string_view::npos) ExprError(Format(SExprNameError, t.Position));
      t.Kind = TTokenKind::Bracketed;
      t.Text = FText.substr(FPos + 1, end - FPos - 1);
      FPos = end + 1;
    } else if (c == '\'') {
      t.Kind = TTokenKind::Text;
      ++FPos;
      for (;;) {
        if (FPos >= FText.size()) ExprError(Format(SExprStringError, t.Position));
        if (FText[FPos] == '\'') {
          // A doubled quote stands for one quote inside the text: 'it''s' gives it's. A single
          // quote ends the text.
          if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
            t.Text += '\'';
            FPos += 2;
            continue;
          }
          ++FPos;
          break;
        }
        t.Text += FText[FPos++];
      }
    } else if (IsDigit(c) || (c == '.' && FPos + 1 < FText.size() && IsDigit(FText[FPos + 1])) ||
               (!afterOperand && (c == '-' || c == '+') && FPos + 1 < FText.size() &&
                (IsDigit(FText[FPos + 1]) || FText[FPos + 1] == '.'))) {
      t.Kind = TTokenKind::Number;
      t.Text = Number();
    } else {
      t.Kind = TTokenKind::Symbol;
      size_t n = 1;
      // Joins "<=", ">=" and "<>" into one symbol. Other pairs stay apart, so "=<" is read as two
      // symbols and fails in the parser.
      if ((c == '<' || c == '>') && FPos + 1 < FText.size() &&
          (FText[FPos + 1] == '=' || (c == '<' && FText[FPos + 1] == '>')))
        n = 2;
      t.Text = FText.substr(FPos, n);
      if (std::string_view("=<>()+-*/,").find(c) == std::string_view::npos)
        ExprError(Format(SExprInvalidChar, t.Text, t.Position));
      FPos += n;
    }
    return t;
  }

private:
  std::string Number() {
    const size_t start = FPos;
    if (FText[FPos] == '-' || FText[FPos] == '+') ++FPos;
    while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
    if (FPos < FText.size() && FText[FPos] == '.') {
      ++FPos;
      while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
    }
    if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
      size_t p = FPos + 1;
      if (p < FText.size() && (FText[p] == '+' || FText[p] == '-')) ++p;
      // The exponent is taken only when a digit follows, which is why p looks ahead without moving
      // FPos. "1e5" is one number, while "1e" gives the number 1 and then the name e.
      if (p < FText.size() && IsDigit(FText[p])) {
        FPos = p;
        while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
      }
    }
    return std::string(FText.substr(start, FPos - start));
  }

  std::string_view FText;
  size_t FPos = 0;
};

using TNode = TFilterExpr::TExprNode;

// One method per precedence level, each calling the next tighter one: Or, And, Not, Primary,
// Condition. So "A = 1 OR B = 2 AND C = 3" groups as A = 1 OR (B = 2 AND C = 3). FToken is always
// the next token not yet used, and a method leaves it just behind the part it has read.
class TParser {
public:
  TParser(const TDataSet& dataSet, std::string_view text, TFilterOptions options)
      : FDataSet(dataSet), FLexer(text), FExpr(options), FOptions(options) {
    Advance(false);
  }

  TExprData Run() {
    if (FToken.Kind == TTokenKind::End) return {};
    TNode* root = Or();
    // Or stops at the first token it cannot use. Without this test the rest of the text, as in "A
    // = 1 B = 2", would be dropped in silence.
    if (FToken.Kind != TTokenKind::End) ExprError(Format(SExprTermination, FToken.Position));
    return FExpr.GetFilterData(root);
  }

private:
  // An operand before its comparison is known: a field, or a constant
  // typed once the other side is known.
  struct TOperand {
    enum class TKind : uint8_t { Field, Text, Number, Boolean } Kind = TKind::Field;
    const TField* Field = nullptr;
    std::string Text;
    bool Value = false;
    int32_t Position = 0;
  };

  // The flag must tell whether the token being left behind ends an operand: true after a field, a
  // constant, NULL or a closing parenthesis, false after operators and keywords. A wrong flag
  // makes the lexer misread a sign.
  void Advance(bool afterOperand) { FToken = FLexer.Next(afterOperand); }

  bool IsWord(std::string_view word) const {
    return FToken.Kind == TTokenKind::Name && SameWord(FToken.Text, word);
  }
  bool IsSymbol(std::string_view symbol) const {
    return FToken.Kind == TTokenKind::Symbol && FToken.Text == symbol;
  }
  std::string Found() const {
    return FToken.Kind == TTokenKind::End ? std::string(SExprNothing) : "'" + FToken.Text + "'";
  }

  // Brackets and NOT nest the parser's own recursion: bounded like the
  // interpreter's.
  void Enter() {
    if (++FDepth > nxCANMaxDepth) ExprError(Format(SExprTooDeep, FToken.Position));
  }

  TNode* Or() {
    TNode* left = And();
    while (IsWord("OR")) {
      // The operator's position is saved before moving on, since parsing the right side replaces
      // FToken and an error should point at the operator.
      const int32_t at = FToken.Position;
      Advance(false);
      left = FExpr.NewBinaryNode(nxCANOr, left, And(), at);
    }
    return left;
  }

  TNode* And() {
    TNode* left = Not();
    while (IsWord("AND")) {
      const int32_t at = FToken.Position;
      Advance(false);
      left = FExpr.NewBinaryNode(nxCANAnd, left, Not(), at);
    }
    return left;
  }

  TNode* Not() {
    if (!IsWord("NOT")) return Primary();
    const int32_t at = FToken.Position;
    Enter();
    Advance(false);
    // Calls itself, so "NOT NOT A = 1" works, and binds tighter than AND: "NOT A = 1 AND B = 2"
    // means (NOT A = 1) AND B = 2.
    TNode* operand = Not();
    --FDepth;
    return FExpr.NewUnaryNode(nxCANNot, operand, at);
  }

  TNode* Primary() {
    if (IsSymbol("(")) {
      Enter();
      Advance(false);
      TNode* inner = Or();
      if (!IsSymbol(")")) ExprError(Format(SExprNoRParen, Found(), FToken.Position));
      Advance(true);
      --FDepth;
      return inner;
    }
    return Condition();
  }

  static bool IsArithmetic(const TToken& t) {
    return t.Kind == TTokenKind::Symbol && t.Text.size() == 1 &&
           std::string_view("+-*/").find(t.Text[0]) != std::string_view::npos;
  }

  void RefuseArithmetic() const {
    if (IsArithmetic(FToken)) ExprError(Format(SExprNoArith, FToken.Position));
  }

  // Reads one operand and then decides by the token after it: a null test, LIKE, a comparison, or
  // nothing at all for a Boolean field. Arithmetic and IN are tested for first so that they get
  // messages of their own instead of a general one about a missing comparison.
  TNode* Condition() {
    const TOperand left = Operand();
    RefuseArithmetic();
    if (IsWord("IN")) ExprError(Format(SExprNoIn, FToken.Position));
    if (IsWord("IS")) {
      const int32_t at = FToken.Position;
      Advance(false);
      bool negated = false;
      if (IsWord("NOT")) {
        negated = true;
        Advance(false);
      }
      if (!IsWord("NULL")) ExprError(Format(SExprExpected, Found(), FToken.Position));
      Advance(true);
      return FExpr.NewUnaryNode(negated ? nxCANNotBlank : nxCANIsBlank, Node(left), at);
    }
    if (IsWord("LIKE")) return Like(left);
    const uint32_t op = ComparisonOperator();
    if (op == 0) {
      // A Boolean field alone is the test for True.
      if (left.Kind == TOperand::TKind::Field && left.Field->DataType() == ftBoolean) {
        TNode* field = FExpr.NewFieldNode(*left.Field, left.Position);
        return FExpr.NewCompareNode(nxCANEq, field,
                                    FExpr.NewFieldConstNode(*left.Field, Variant(true), left.Position),
                                    left.Position);
      }
      ExprError(Format(SExprNoComparison, Found(), FToken.Position));
    }
    const int32_t at = FToken.Position;
    Advance(false);
    if (IsWord("NULL")) {
      // "A = NULL" and "A <> NULL" are taken as IS NULL and IS NOT NULL. An ordering such as "A <
      // NULL" has no such meaning and is refused.
      if (op != nxCANEq && op != nxCANNe) ExprError(Format(SExprBadNullTest, FToken.Position));
      Advance(true);
      return FExpr.NewUnaryNode(op == nxCANEq ? nxCANIsBlank : nxCANNotBlank, Node(left), at);
    }
    TOperand right = Operand();
    RefuseArithmetic();
    if (IsWord("IN")) ExprError(Format(SExprNoIn, FToken.Position));
    return Compare(op, left, right, at);
  }

  uint32_t ComparisonOperator() const {
    if (FToken.Kind != TTokenKind::Symbol) return 0;
    const std::string& s = FToken.Text;
    if (s == "=") return nxCANEq;
    if (s == "<>") return nxCANNe;
    if (s == "<") return nxCANLt;
    if (s == ">") return nxCANGt;
    if (s == "<=") return nxCANLe;
    if (s == ">=") return nxCANGe;
    return 0;
  }

  // Yields a description and not a node, because the type of a constant depends on the other side,
  // which may not have been read yet.
  TOperand Operand() {
    TOperand o;
    o.Position = FToken.Position;
    switch (FToken.Kind) {
      case TTokenKind::Text:
        o.Kind = TOperand::TKind::Text;
        o.Text = FToken.Text;
        break;
      case TTokenKind::Number:
        o.Kind = TOperand::TKind::Number;
        o.Text = FToken.Text;
        break;
      case TTokenKind::Bracketed: o.Field = FindField(FToken.Text, o.Position); break;
      case TTokenKind::Name: {
        const std::string name = FToken.Text;
        if (IsWord("TRUE") || IsWord("FALSE")) {
          o.Kind = TOperand::TKind::Boolean;
          o.Value = IsWord("TRUE");
          break;
        }
        // Keywords are refused before the field lookup, so a field with such a name must be
        // written in brackets.
        if (IsWord("NULL")) ExprError(Format(SExprBadNullTest, o.Position));
        for (const char* word : {"AND", "OR", "NOT", "IS", "LIKE", "IN"})
          if (IsWord(word)) ExprError(Format(SExprExpected, Found(), o.Position));
        // Moves on before looking the name up, so that "UPPER(Name)" is reported as a function and
        // not as an unknown field UPPER. The name was copied beforehand because this replaces
        // FToken.
        Advance(true);
        if (IsSymbol("(")) ExprError(Format(SExprNoFunction, name, o.Position));
        o.Field = FindField(name, o.Position);
        return o;
      }
      default: ExprError(Format(SExprExpected, Found(), o.Position));
    }
    Advance(true);
    return o;
  }

  const TField* FindField(const std::string& name, int32_t position) const {
    const TField* field = FDataSet.FindField(name);
    if (!field) ExprError(Format(SExprFieldNotFound, name, position));
    return field;
  }

  // A number as written: integers exactly, the rest as floating point.
  static Variant NumberValue(const TOperand& o) {
    int64_t whole = 0;
    if (TryStrToInt64(o.Text, whole)) {
      if (whole >= INT32_MIN && whole <= INT32_MAX) return Variant(static_cast<int32_t>(whole));
      return Variant(whole);
    }
    double d = 0;
    if (!TryStrToFloat(o.Text, d, DefaultFormatSettings()))
      ExprError(Format(SExprExpected, "'" + o.Text + "'", o.Position));
    return Variant(d);
  }

  // The constant for a field on the other side; a number compared with
  // text keeps its written form.
  TNode* ConstantFor(const TField& field, const TOperand& o, std::string_view text) {
    if (o.Kind == TOperand::TKind::Boolean)
      return FExpr.NewFieldConstNode(field, Variant(o.Value), o.Position);
    // For a text field the number is passed on as written: a text field compared with 01234 gets
    // the text "01234", where a numeric conversion would lose the leading zero.
    if (o.Kind == TOperand::TKind::Number && !IsTextFieldType(field.DataType()))
      return FExpr.NewFieldConstNode(field, NumberValue(o), o.Position);
    return FExpr.NewFieldConstNode(field, Variant(std::string(text)), o.Position);
  }

  TNode* Node(const TOperand& o) {
    switch (o.Kind) {
      case TOperand::TKind::Field: return FExpr.NewFieldNode(*o.Field, o.Position);
      case TOperand::TKind::Text: return FExpr.NewConstNode(Variant(o.Text));
      case TOperand::TKind::Number: return FExpr.NewConstNode(NumberValue(o));
      case TOperand::TKind::Boolean: return FExpr.NewConstNode(Variant(o.Value));
    }
    return nullptr;
  }

  TNode* Compare(uint32_t op, const TOperand& left, const TOperand& right, int32_t at) {
    const bool leftField = left.Kind == TOperand::TKind::Field;
    const bool rightField = right.Kind == TOperand::TKind::Field;
    // With fields on both sides, or constants on both sides, there is no field to take a
    // constant's type from, so each side is built on its own.
    if (leftField == rightField) return FExpr.NewCompareNode(op, Node(left), Node(right), at);
    const TOperand& field = leftField ? left : right;
    const TOperand& constant = leftField ? right : left;
    // A trailing "*" on a text compared for (in)equality matches a prefix.
    std::string_view text = constant.Text;
    // With Name = 'Ab*' the star is removed and the comparison covers the 2 bytes of "Ab". The
    // star stays an ordinary character when the option forbids partial matches, for orderings such
    // as <, and for fields that are not text.
    const bool partial = (FOptions & foNoPartialCompare) == 0 && (op == nxCANEq || op == nxCANNe) &&
                         constant.Kind == TOperand::TKind::Text && IsTextFieldType(field.Field->DataType()) &&
                         !text.empty() && text.back() == '*';
    if (partial) text.remove_suffix(1);
    TNode* f = FExpr.NewFieldNode(*field.Field, field.Position);
    // "*" alone: any value (or, with <>, none).
    if (partial && text.empty())
      return FExpr.NewUnaryNode(op == nxCANEq ? nxCANNotBlank : nxCANIsBlank, f, at);
    TNode* c = ConstantFor(*field.Field, constant, text);
    // The operands stay in their written order. Swapping them in "5 < A" without also turning the
    // operator would reverse the test.
    TNode* node = leftField ? FExpr.NewCompareNode(op, f, c, at) : FExpr.NewCompareNode(op, c, f, at);
    if (partial) TFilterExpr::MarkPartial(node);
    return node;
  }

  // Only the contains test: '%text%' with no other wildcard.
  TNode* Like(const TOperand& left) {
    const int32_t at = FToken.Position;
    Advance(false);
    const int32_t patternAt = FToken.Position;
    if (FToken.Kind != TTokenKind::Text) ExprError(Format(SExprBadLike, patternAt));
    const std::string pattern = FToken.Text;
    Advance(true);
    // The length test is needed because a lone "%" is both the first and the last character, and
    // there would be no inner text to cut out.
    if (pattern.size() < 2 || pattern.front() != '%' || pattern.back() != '%')
      ExprError(Format(SExprBadLike, patternAt));
    const std::string inner = pattern.substr(1, pattern.size() - 2);
    // '%ab%' searches for "ab"; '%a%b%' and '%a_b%' are refused, as the inner text is passed on as
    // plain characters.
    if (inner.find_first_of("%_") != std::string::npos) ExprError(Format(SExprBadLike, patternAt));
    TNode* subject = Node(left);
    return FExpr.NewCompareNode(nxCANLike, subject, FExpr.NewConstNode(Variant(inner)), at);
  }

  const TDataSet& FDataSet;
  TLexer FLexer;
  TFilterExpr FExpr;
  TFilterOptions FOptions;
  TToken FToken;
  int32_t FDepth = 0;
};

}  // namespace

// The parser and its nodes live just for this initializer; what remains is the finished byte code,
// which refers neither to the tree nor to the text.
TExprParser::TExprParser(const TDataSet& dataSet, std::string_view text, TFilterOptions options)
    : FFilterData(TParser(dataSet, text, options).Run()) {}

// ---------------------------------------------------------------------------
// Statement texts for providers

namespace {

// Text keeps the spelling of the statement but not the quotes around it, so Kind is what tells a
// quoted name or a literal from a keyword.
struct TSqlToken {
  enum TKind : uint8_t { tkWord, tkQuoted, tkSign, tkLiteral } Kind;
  std::string Text;  // a word upper-cased for keywords is compared by SameWord
};

// The dot counts as part of a word, so dbo.Orders is one token and can be returned as a qualified
// name without being put together again.
bool IsWordChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '.' || c >= 0x80;
}

bool SameWord(const TSqlToken& t, std::string_view word) {
  return t.Kind == TSqlToken::tkWord && SameFieldName(t.Text, word);
}

// A forgiving scanner that raises no syntax errors: an unclosed quote or comment simply runs to
// the end of the text. Comments are dropped, so keywords inside them are not seen.
std::vector<TSqlToken> SqlTokens(std::string_view sql) {
  std::vector<TSqlToken> tokens;
  size_t p = 0;
  const size_t n = sql.size();
  while (p < n) {
    const char c = sql[p];
    if (static_cast<unsigned char>(c) <= ' ') {
      ++p;
    } else if ((c == '-' && p + 1 < n && sql[p + 1] == '-') ||
               (c == '/' && p + 1 < n && sql[p + 1] == '/')) {
      while (p < n && sql[p] != '\r' && sql[p] != '\n') ++p;
    } else if (c == '/' && p + 1 < n && sql[p + 1] == '*') {
      // Block comments may nest, so the scan ends at the mark that closes the outermost one.
      int depth = 0;
      while (p < n) {
        if (sql[p] == '/' && p + 1 < n && sql[p + 1] == '*') {
          ++depth;
          p += 2;
        } else if (sql[p] == '*' && p + 1 < n && sql[p + 1] == '/') {
          p += 2;
          if (--depth == 0) break;
        } else {
          ++p;
        }
      }
    } else if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string text;
      ++p;
      while (p < n) {
        if (sql[p] == close) {
          // For both kinds of quotes a doubled one stands for a single character of the text.
          if (close != ']' && p + 1 < n && sql[p + 1] == close) {
            text += close;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        text += sql[p++];
      }
      tokens.push_back({c == '\'' ? TSqlToken::tkLiteral : TSqlToken::tkQuoted, std::move(text)});
    } else if (IsWordChar(static_cast<unsigned char>(c))) {
      const size_t start = p;
      while (p < n && IsWordChar(static_cast<unsigned char>(sql[p]))) ++p;
      tokens.push_back({TSqlToken::tkWord, std::string(sql.substr(start, p - start))});
    } else {
      tokens.push_back({TSqlToken::tkSign, std::string(1, c)});
      ++p;
    }
  }
  return tokens;
}

bool IsName(const TSqlToken& t) { return t.Kind == TSqlToken::tkWord || t.Kind == TSqlToken::tkQuoted; }

// The index of the first top-level word Word at or after From; -1 if none.
ptrdiff_t FindTopLevel(const std::vector<TSqlToken>& tokens, size_t from, std::string_view word) {
  int depth = 0;
  for (size_t i = from; i < tokens.size(); ++i) {
    const TSqlToken& t = tokens[i];
    if (t.Kind == TSqlToken::tkSign && t.Text == "(") ++depth;
    if (t.Kind == TSqlToken::tkSign && t.Text == ")") --depth;
    if (depth == 0 && SameWord(t, word)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

bool IsJoinWord(const TSqlToken& t) {
  for (const char* w : {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "OUTER"})
    if (SameWord(t, w)) return true;
  return false;
}

}  // namespace

// Gives the table a statement reads or changes, or an empty string when there is no single one, as
// with a join, a list of tables, a subquery after FROM or an unknown kind of statement.
std::string GetTableNameFromSQL(std::string_view sql) {
  const std::vector<TSqlToken> tokens = SqlTokens(sql);
  if (tokens.empty()) return "";
  auto nameAt = [&](size_t i) -> std::string {
    return i < tokens.size() && IsName(tokens[i]) ? tokens[i].Text : std::string();
  };
  const TSqlToken& first = tokens[0];
  if (SameWord(first, "UPDATE")) return nameAt(1);
  if (SameWord(first, "INSERT")) return tokens.size() > 1 && SameWord(tokens[1], "INTO") ? nameAt(2) : "";
  if (SameWord(first, "DELETE"))
    return tokens.size() > 1 && SameWord(tokens[1], "FROM") ? nameAt(2) : nameAt(1);
  if (!SameWord(first, "SELECT")) return "";
  const ptrdiff_t from = FindTopLevel(tokens, 1, "FROM");
  if (from < 0) return "";
  size_t i = static_cast<size_t>(from) + 1;
  const std::string name = nameAt(i);
  if (name.empty()) return "";
  ++i;
  // An alias, with or without AS.
  if (i < tokens.size() && SameWord(tokens[i], "AS")) ++i;
  static constexpr const char* kClauses[] = {"WHERE", "GROUP", "HAVING", "ORDER", "UNION",
                                             "EXCEPT", "INTERSECT", "INTO", "FOR"};
  auto isClause = [&](const TSqlToken& t) {
    for (const char* w : kClauses)
      if (SameWord(t, w)) return true;
    return false;
  };
  // Keywords must not pass for an alias. In "FROM Orders WHERE (A = 1)", taking WHERE as one would
  // leave "(" as the next token, and the table would be rejected as a function call.
  if (i < tokens.size() && IsName(tokens[i]) && !isClause(tokens[i]) && !IsJoinWord(tokens[i])) ++i;
  if (i >= tokens.size()) return name;
  const TSqlToken& next = tokens[i];
  // A comma means a second table, and a parenthesis means that the name was a function or carries
  // arguments; neither is one plain table.
  if (next.Kind == TSqlToken::tkSign && (next.Text == "," || next.Text == "(")) return "";
  if (IsJoinWord(next)) return "";
  return name;
}

// Translates the final ORDER BY into an index definition; the caller owns the result. Null means
// that there is no such clause or that an item in it is not a plain field or a valid column
// number. With "ORDER BY Name DESC, 2" and City as the second field, Fields is "Name;City" and
// DescFields is "Name".
std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::string_view sql, const TDataSet& dataSet) {
  const std::vector<TSqlToken> tokens = SqlTokens(sql);
  ptrdiff_t order = -1;
  // Keeps the last match outside parentheses, so an ORDER BY inside a window function or subquery
  // does not count. Each search may restart right behind the previous hit because that hit was at
  // depth 0.
  for (ptrdiff_t at = FindTopLevel(tokens, 0, "ORDER"); at >= 0;
       at = FindTopLevel(tokens, static_cast<size_t>(at) + 1, "ORDER"))
    if (static_cast<size_t>(at) + 1 < tokens.size() && SameWord(tokens[static_cast<size_t>(at) + 1], "BY"))
      order = at;
  if (order < 0) return nullptr;
  auto def = std::make_unique<TIndexDef>();
  size_t i = static_cast<size_t>(order) + 2;
  while (i < tokens.size()) {
    const TSqlToken& t = tokens[i];
    std::string field;
    if (t.Kind == TSqlToken::tkWord && std::all_of(t.Text.begin(), t.Text.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      // Nine digits at most keep std::stoi in range, as 999999999 fits in an int32_t. Column
      // numbers count from 1 and Fields from 0, hence the subtraction below.
      if (t.Text.size() > 9) return nullptr;
      const int32_t no = std::stoi(t.Text);
      if (no < 1 || no > dataSet.FieldCount()) return nullptr;
      field = dataSet.Fields(no - 1).FieldName();
    } else if (IsName(t)) {
      field = t.Text;
      // A qualified name orders by its last part.
      if (t.Kind == TSqlToken::tkWord) {
        const size_t dot = field.rfind('.');
        if (dot != std::string::npos) field.erase(0, dot + 1);
      }
    } else {
      return nullptr;
    }
    ++i;
    // An expression ("UPPER(NAME)", "A + B") is no plain field.
    if (i < tokens.size() && tokens[i].Kind == TSqlToken::tkSign && tokens[i].Text != "," &&
        tokens[i].Text != ";" && tokens[i].Text != ")")
      return nullptr;
    bool desc = false;
    if (i < tokens.size() && (SameWord(tokens[i], "DESC") || SameWord(tokens[i], "DESCENDING"))) {
      desc = true;
      ++i;
    } else if (i < tokens.size() &&
               (SameWord(tokens[i], "ASC") || SameWord(tokens[i], "ASCENDING"))) {
      ++i;
    }
    if (!def->Fields.empty()) def->Fields += ';';
    def->Fields += field;
    // A descending field is listed in both strings: Fields holds the complete key in order,
    // DescFields names the part of it that is reversed.
    if (desc) {
      if (!def->DescFields.empty()) def->DescFields += ';';
      def->DescFields += field;
    }
    if (i < tokens.size() && tokens[i].Kind == TSqlToken::tkSign && tokens[i].Text == ",") {
      ++i;
      continue;
    }
    break;
  }
  if (def->Fields.empty()) return nullptr;
  return def;
}

}  // namespace nx
