/*
 * Interprets a byte-code filter expression against one record and carries such expressions to and
 * from streams. A descriptor runs its bytes through TExprChecker before storing them, and an
 * engine copies them from the descriptor. For each record evaluated, a TExprBuffer is opened over
 * those bytes and TEvaluator walks the node tree from offset 0. A comparison loads both sides into
 * TOperand records, picks a way to compare from their TFamily, reduces the outcome to a negative,
 * zero or positive result and lets ApplyOperator turn that into true or false. TExprBuffer::Open
 * must succeed before its other methods are used, and the expression bytes must outlive the buffer
 * and evaluator, which only point into them.
 */
#include "nxsdFilterEngineSimpleExpression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "Bcd.h"
#include "IcuCollation.h"
#include "IcuLocales.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFmtBcd.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsdTypes.h"

namespace nx {

namespace {

// ------------------------------------------------------------ the buffer

// The words after class and operator, by node class.
int32_t NodeWords(uint32_t nodeClass) noexcept {
  switch (nodeClass) {
    case nxCANNodeUnary: return 1;
    case nxCANNodeBinary: return 2;
    case nxCANNodeCompare: return 4;
    case nxCANNodeField: return 2;
    case nxCANNodeConst: return 3;
    case nxCANNodeContinue: return 1;
    default: return 0;
  }
}

// Bytes a constant of the type must have.
size_t ConstantBytes(uint16_t dataType) noexcept {
  // A type not listed has no minimum, so its reader must keep to the size stored in the constant
  // node, as ReadText does for zero-ended text.
  switch (dataType) {
    case nxCANBoolean:
    case nxCANInt16:
    case nxCANUInt16: return 2;
    case nxCANDate:
    case nxCANInt32:
    case nxCANTime:
    case nxCANUInt32: return 4;
    case nxCANFloat:
    case nxCANTimeStamp:
    case nxCANInt64: return 8;
    case nxCANFloat10: return 10;
    default: return 0;
  }
}

// Checked access to the parts of one expression buffer. Every answer lies
// inside the header's total size, which the buffer holds.
class TExprBuffer {
public:
  // False when the header does not fit the bytes.
  bool Open(const uint8_t* data, size_t size) noexcept {
    // This must come before the loads below, which read fixed positions inside the header.
    if (size < nxCANHeaderSize) return false;
    FData = data;
    FTotal = nxLoadUnaligned<uint16_t>(data + 2);
    FNodeStart = nxLoadUnaligned<uint16_t>(data + 6);
    FLiteralStart = nxLoadUnaligned<uint16_t>(data + 8);
    // The total may be smaller than the bytes given, so trailing bytes are accepted but stay out
    // of reach. Both area starts may equal the total, which leaves that area empty.
    return FTotal >= nxCANHeaderSize && FTotal <= size && FNodeStart >= nxCANHeaderSize &&
           FNodeStart <= FTotal && FLiteralStart >= nxCANHeaderSize && FLiteralStart <= FTotal;
  }

  size_t Total() const noexcept { return FTotal; }

  // The node at Offset with its class, operator and words; nothing when
  // they do not lie inside the buffer. Class and operator need 8 bytes
  // whatever the class; the class's words follow.
  const uint8_t* Node(uint16_t offset, uint32_t& nodeClass, uint32_t& op) const noexcept {
    // Both parts come from 16-bit values and are added as size_t, so the sum cannot wrap: 65535 +
    // 65535 gives 131070, which then fails the range check.
    const size_t start = size_t(FNodeStart) + offset;
    if (start + 8 > FTotal) return nullptr;
    nodeClass = nxLoadUnaligned<uint32_t>(FData + start);
    op = nxLoadUnaligned<uint32_t>(FData + start + 4);
    // The length depends on the class, so it can only be checked once the class is loaded. A
    // constant node has 3 words and needs 8 + 2 * 3 = 14 bytes.
    if (start + 8 + 2 * size_t(NodeWords(nodeClass)) > FTotal) return nullptr;
    return FData + start;
  }

  // The index is not checked. The caller must have the node from Node() and stay below NodeWords()
  // for its class.
  static uint16_t Word(const uint8_t* node, int32_t index) noexcept {
    return nxLoadUnaligned<uint16_t>(node + 8 + 2 * index);
  }

  // Size bytes of the literal area at Offset; nothing outside the buffer.
  const uint8_t* Literal(uint16_t offset, size_t size) const noexcept {
    const size_t start = size_t(FLiteralStart) + offset;
    // A size of 0 exactly at the end passes and gives a non-null pointer to no bytes, so null
    // always means out of range.
    if (start + size > FTotal) return nullptr;
    return FData + start;
  }

  // The zero-ended text at Offset; false when it does not end inside.
  bool LiteralText(uint16_t offset, std::string_view& text) const noexcept {
    const size_t start = size_t(FLiteralStart) + offset;
    // Unlike in Literal, a start equal to the total fails, because at least the ending zero must
    // lie inside.
    if (start >= FTotal) return false;
    const auto* begin = reinterpret_cast<const char*>(FData + start);
    const void* end = std::memchr(begin, 0, FTotal - start);
    if (!end) return false;
    text = std::string_view(begin, static_cast<const char*>(end) - begin);
    return true;
  }

  // A node's position in the buffer, for the marks of nodes reached.
  size_t NodePosition(uint16_t offset) const noexcept { return size_t(FNodeStart) + offset; }

private:
  // Not owned: the views and pointers handed out are good only as long as the caller's bytes are.
  const uint8_t* FData = nullptr;
  size_t FTotal = 0;
  size_t FNodeStart = 0;
  size_t FLiteralStart = 0;
};

// The structure check: a tree of nodes inside the buffer.
class TExprChecker {
public:
  // One mark is kept per byte of the buffer, indexed by a node's absolute position, so the buffer
  // must already be open here.
  explicit TExprChecker(const TExprBuffer& buffer) : FBuffer(buffer), FSeen(buffer.Total()) {}

  bool CheckNode(uint16_t offset, int32_t depth) {
    // The root has depth 0 and a node at exactly nxCANMaxDepth still passes. The limit also bounds
    // the recursion of this method.
    if (depth > nxCANMaxDepth) return false;
    uint32_t nodeClass = 0, op = 0;
    const uint8_t* node = FBuffer.Node(offset, nodeClass, op);
    if (!node) return false;
    // A node reached twice would make a cycle or an exponential walk.
    const size_t position = FBuffer.NodePosition(offset);
    // Position is a valid index because Node() succeeded. Marks stand for start positions, so even
    // a subtree shared by two parents without a cycle is refused.
    if (FSeen[position]) return false;
    FSeen[position] = true;
    switch (nodeClass) {
      case nxCANNodeUnary: return CheckNode(TExprBuffer::Word(node, 0), depth + 1);
      case nxCANNodeBinary:
        return CheckNode(TExprBuffer::Word(node, 0), depth + 1) &&
               CheckNode(TExprBuffer::Word(node, 1), depth + 1);
      // Words 0 and 1 hold the ignore-case flag and the partial length; the operands are in words
      // 2 and 3.
      case nxCANNodeCompare:
        return CheckNode(TExprBuffer::Word(node, 2), depth + 1) &&
               CheckNode(TExprBuffer::Word(node, 3), depth + 1);
      // Only the name's end is checked. The field number in word 0 depends on the fields source,
      // so TEvaluator::Field tests its range for each record.
      case nxCANNodeField: {
        std::string_view name;
        return FBuffer.LiteralText(TExprBuffer::Word(node, 1), name);
      }
      case nxCANNodeConst: {
        const uint16_t dataType = TExprBuffer::Word(node, 0);
        const uint16_t size = TExprBuffer::Word(node, 1);
        // A constant may be longer than its type needs but not shorter: a 32-bit integer with a
        // stored size of 2 fails because 2 < 4.
        return size >= ConstantBytes(dataType) &&
               FBuffer.Literal(TExprBuffer::Word(node, 2), size) != nullptr;
      }
      // Continue nodes and unknown classes have no children to follow. An unknown class is
      // accepted here and evaluates to false.
      default: return true;
    }
  }

private:
  const TExprBuffer& FBuffer;
  std::vector<bool> FSeen;
};

// ------------------------------------------------------------- operands

// The evaluator's working record for a field or a constant.
struct TOperand {
  uint16_t DataType = 0;  // the constant's data type or the field's type
  uint16_t Size = 0;      // the constant's bytes or the field's units
  // Points into the expression for a constant, or to wherever the fields source says for a field.
  // It is not owned and may be unaligned.
  const uint8_t* Data = nullptr;
  bool IsNull = false;
  bool IsConstant = false;
  bool HasValue = false;  // filled by a field or constant node
  // Zero-based, and -1 for a constant. ReadText needs it to ask the source for a short-string
  // field's room.
  int32_t FieldIndex = -1;
};

// The family decides which comparison two operands get. None compares with nothing, while Raw on
// the left side compares byte by byte.
enum class TFamily : uint8_t { None, Integer, Float, Date, Boolean, Text, Raw };

TFamily ConstantFamily(uint16_t dataType) noexcept {
  switch (dataType) {
    case nxCANInt16:
    case nxCANInt32:
    case nxCANUInt16:
    case nxCANUInt32:
    case nxCANInt64: return TFamily::Integer;
    case nxCANFloat:
    case nxCANFloat10: return TFamily::Float;
    case nxCANDate:
    case nxCANTime:
    case nxCANTimeStamp: return TFamily::Date;
    case nxCANBoolean: return TFamily::Boolean;
    case nxCANZString: return TFamily::Text;
    default: return TFamily::Raw;
  }
}

TFamily FieldFamily(uint16_t fieldType) noexcept {
  switch (fieldType) {
    case nxtByte:
    case nxtWord16:
    case nxtWord32:
    case nxtInt8:
    case nxtInt16:
    case nxtInt32:
    case nxtInt64:
    case nxtAutoInc:
    case nxtRecRev: return TFamily::Integer;
    case nxtSingle:
    case nxtDouble:
    case nxtExtended:
    case nxtCurrency:
    case nxtBCD:
    case nxtFmtBCD: return TFamily::Float;
    case nxtDate:
    case nxtTime:
    case nxtDateTime:
    case nxtInterval: return TFamily::Date;
    case nxtBoolean: return TFamily::Boolean;
    case nxtChar:
    case nxtWideChar:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtGuid: return TFamily::Text;
    case nxtBlob:
    case nxtBlobMemo:
    case nxtBlobGraphic:
    case nxtBlobWideMemo:
    case nxtByteArray: return TFamily::Raw;
    default: return TFamily::None;  // a type this engine does not know
  }
}

// Constants and fields number their types separately, so a DataType means nothing without
// IsConstant. The readers below make the same split.
TFamily FamilyOf(const TOperand& v) noexcept {
  return v.IsConstant ? ConstantFamily(v.DataType) : FieldFamily(v.DataType);
}

// Widens every integer type to a signed 64-bit value so that mixed widths and signs compare
// correctly. Unsigned types are loaded as unsigned: 0xFFFFFFFF in an nxtWord32 field becomes
// 4294967295, not -1. False means the type is not an integer.
bool ReadInteger(const TOperand& v, int64_t& value) noexcept {
  const uint8_t* p = v.Data;
  if (v.IsConstant) {
    switch (v.DataType) {
      case nxCANInt16: value = nxLoadUnaligned<int16_t>(p); return true;
      case nxCANInt32: value = nxLoadUnaligned<int32_t>(p); return true;
      case nxCANUInt16: value = nxLoadUnaligned<uint16_t>(p); return true;
      case nxCANUInt32: value = nxLoadUnaligned<uint32_t>(p); return true;
      case nxCANInt64: value = nxLoadUnaligned<int64_t>(p); return true;
      default: return false;
    }
  }
  switch (v.DataType) {
    case nxtByte: value = nxLoadUnaligned<uint8_t>(p); return true;
    case nxtInt8: value = nxLoadUnaligned<int8_t>(p); return true;
    case nxtWord16: value = nxLoadUnaligned<uint16_t>(p); return true;
    case nxtInt16: value = nxLoadUnaligned<int16_t>(p); return true;
    case nxtWord32:
    case nxtAutoInc:
    case nxtRecRev: value = nxLoadUnaligned<uint32_t>(p); return true;
    case nxtInt32: value = nxLoadUnaligned<int32_t>(p); return true;
    case nxtInt64: value = nxLoadUnaligned<int64_t>(p); return true;
    default: return false;
  }
}

// The class library's 10-byte floating point: 64-bit significand with an
// explicit integer bit, 15-bit exponent (bias 16383) and the sign.
long double LoadExtended(const uint8_t* p) noexcept {
  // The value is rebuilt by arithmetic, so the result does not depend on how the platform lays out
  // long double. For 1.0 the significand is 2^63 and the exponent 16383, giving 2^63 * 2^(16383 -
  // 16383 - 63) = 1.
  const uint64_t significand = nxLoadUnaligned<uint64_t>(p);
  const uint16_t signExponent = nxLoadUnaligned<uint16_t>(p + 8);
  const int exponent = signExponent & 0x7FFF;
  long double value;
  // With the top exponent, shifting out the integer bit leaves the fraction: zero is infinity,
  // anything else is not a number. In the other branch exponent 0 is scaled like exponent 1, as
  // denormal values require.
  if (exponent == 0x7FFF)
    value = (significand << 1) == 0 ? HUGE_VALL : std::nanl("");
  else
    value = std::ldexp(static_cast<long double>(significand),
                       (exponent == 0 ? 1 : exponent) - 16383 - 63);
  return (signExponent & 0x8000) ? -value : value;
}

// Currency and BCD fields are 64-bit integers counting ten-thousandths: a stored 123400 reads as
// 12.34.
constexpr long double kCurrencyScale = 10000.0L;

// Reads the floating types directly and falls back to ReadInteger for the rest, which is how an
// integer operand can meet a floating one. False means the operand is neither, or holds an invalid
// BCD.
bool ReadFloat(const TOperand& v, long double& value) {
  const uint8_t* p = v.Data;
  if (v.IsConstant) {
    switch (v.DataType) {
      case nxCANFloat: value = nxLoadUnaligned<double>(p); return true;
      case nxCANFloat10: value = LoadExtended(p); return true;
      default: break;
    }
  } else {
    switch (v.DataType) {
      case nxtSingle: value = nxLoadUnaligned<float>(p); return true;
      case nxtDouble: value = nxLoadUnaligned<double>(p); return true;
      case nxtExtended: value = LoadExtended(p); return true;
      case nxtCurrency:
      case nxtBCD: value = static_cast<long double>(nxLoadUnaligned<int64_t>(p)) / kCurrencyScale; return true;
      case nxtFmtBCD: {
        // The field holds the leading (Units + 1) div 2 + 2 bytes of a BCD
        // record; Units is its precision.
        TBcd bcd;
        // A precision of 20 gives (20 + 1) / 2 + 2 = 12 bytes. The upper bound keeps a large Units
        // value from writing past the local record.
        const size_t bytes = std::min<size_t>((size_t(v.Size) + 1) / 2 + 2, sizeof bcd);
        std::memcpy(&bcd, p, bytes);
        if (!bcd.IsValid()) return false;  // a damaged value compares with nothing
        value = nxBcdToDouble(bcd);
        return true;
      }
      default: break;
    }
  }
  int64_t integer = 0;
  if (!ReadInteger(v, integer)) return false;
  value = static_cast<long double>(integer);
  return true;
}

constexpr long double kMsPerDay = 86400000.0L;
// Day 693594, whose platform date value is 0, in milliseconds.
constexpr long double kTimeDayMs = 693594.0L * kMsPerDay;

// Brings dates, times and timestamps to one millisecond scale so that they can be compared with
// each other. Dates are day counts times 86400000, and timestamps are already in milliseconds. A
// time is placed on day 693594, so time 0 equals that date at 59926521600000 ms.
bool ReadDate(const TOperand& v, long double& ms) noexcept {
  const uint8_t* p = v.Data;
  const uint16_t t = v.DataType;
  if (v.IsConstant ? t == nxCANDate : t == nxtDate)
    ms = nxLoadUnaligned<int32_t>(p) * kMsPerDay;
  else if (v.IsConstant ? t == nxCANTime : t == nxtTime)
    ms = nxLoadUnaligned<int32_t>(p) + kTimeDayMs;
  else if (v.IsConstant ? t == nxCANTimeStamp : (t == nxtDateTime || t == nxtInterval))
    ms = nxLoadUnaligned<double>(p);
  else
    return false;
  return true;
}

// A constant takes two bytes and a field one. Any nonzero value becomes true, so different nonzero
// encodings compare equal.
bool ReadBoolean(const TOperand& v, bool& value) noexcept {
  if (v.IsConstant ? v.DataType != nxCANBoolean : v.DataType != nxtBoolean) return false;
  value = v.IsConstant ? nxLoadUnaligned<uint16_t>(v.Data) != 0 : nxLoadUnaligned<uint8_t>(v.Data) != 0;
  return true;
}

// Text of either width; a wide operand keeps its UTF-16 units.
struct TText {
  bool Wide = false;
  // May view the expression, the record's data or NarrowOwned below. In the last case copying or
  // moving the struct could leave the view dangling, so it is filled in place and passed by
  // reference.
  std::string_view Narrow;
  std::string NarrowOwned;
  std::u16string WideText;
};

// Units are loaded one at a time because the data may be unaligned. The copy ends at the first
// zero unit or after maxUnits, whichever comes first.
std::u16string LoadWide(const uint8_t* p, size_t maxUnits) {
  std::u16string text;
  for (size_t i = 0; i < maxUnits; ++i) {
    const char16_t c = nxLoadUnaligned<char16_t>(p + 2 * i);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

size_t ZeroEndedLength(const uint8_t* p, size_t maxBytes) noexcept {
  const void* end = std::memchr(p, 0, maxBytes);
  return end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : maxBytes;
}

// The most characters a short-string field holds: its units from the
// source's field information, at most 255.
size_t ShortStringRoom(InxFieldsSource* source, int32_t fieldIndex) {
  // Without a source or field information the limit stays 255. Units outside the range are
  // clamped: 300 gives 255 and a negative count gives 0.
  InxFieldInfo* info = source ? source->GetFieldInterface(fieldIndex) : nullptr;
  const int32_t units = info ? info->GetUnits() : 255;
  return static_cast<size_t>(std::clamp(units, 0, 255));
}

// Fills either Narrow or WideText and sets Wide to match. False means the operand's type is not
// text.
bool ReadText(const TOperand& v, InxFieldsSource* source, TText& text) {
  const auto* chars = reinterpret_cast<const char*>(v.Data);
  if (v.IsConstant) {
    if (v.DataType != nxCANZString) return false;
    text.Narrow = std::string_view(chars, ZeroEndedLength(v.Data, v.Size));
    return true;
  }
  switch (v.DataType) {
    case nxtChar: text.Narrow = std::string_view(chars, std::min<size_t>(v.Size, 1)); return true;
    case nxtShortString:
      // No ending zero is looked for here: the length is the smaller of the operand's size and the
      // field's room.
      text.Narrow = std::string_view(chars, std::min(size_t(v.Size), ShortStringRoom(source, v.FieldIndex)));
      return true;
    case nxtNullString: text.Narrow = std::string_view(chars, ZeroEndedLength(v.Data, v.Size)); return true;
    case nxtWideChar:
      text.Wide = true;
      text.WideText = LoadWide(v.Data, 1);
      return true;
    case nxtWideString:
      text.Wide = true;
      text.WideText = LoadWide(v.Data, v.Size);
      return true;
    case nxtGuid: {
      uint8_t guid[16];
      std::memcpy(guid, v.Data, sizeof guid);
      // The GUID is turned into text so that it can be compared with a string constant.
      // NarrowOwned must be set first because Narrow then views it.
      text.NarrowOwned = nxGuidBytesToText(guid);
      text.Narrow = text.NarrowOwned;
      return true;
    }
    default: return false;
  }
}

// The raw bytes of a constant (whatever its type) or of a BLOB or byte
// array field (their units, at most the 8 bytes of a BLOB reference).
bool ReadRaw(const TOperand& v, const uint8_t*& bytes, size_t& count) noexcept {
  bytes = v.Data;
  if (v.IsConstant) {
    count = v.Size;
    return true;
  }
  switch (v.DataType) {
    case nxtByteArray: count = v.Size; return true;
    case nxtBlob:
    case nxtBlobMemo:
    case nxtBlobGraphic:
    case nxtBlobWideMemo: count = std::min<size_t>(v.Size, 8); return true;
    default: return false;
  }
}

// ---------------------------------------------------------- comparisons

int32_t Sign(int value) noexcept { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Equal within max(min(|a|, |b|) * Relative, Relative), else by value.
int32_t CompareWithTolerance(long double a, long double b, long double relative) noexcept {
  // The relative value is also the smallest tolerance, which keeps comparisons near zero workable.
  // With 1e-12, values around 1000000 match within 0.000001, while 0 against a tiny number matches
  // within 1e-12.
  const long double tolerance =
      std::max(std::min(std::fabs(a), std::fabs(b)) * relative, relative);
  if (std::fabs(a - b) <= tolerance) return 0;
  return a < b ? -1 : 1;
}

// Unequal lengths are unequal; equal lengths compare unit by unit.
template <class TChar>
int32_t CompareOrdinal(std::basic_string_view<TChar> a, std::basic_string_view<TChar> b) noexcept {
  return Sign(a.compare(b));
}

std::u16string UpperCase(std::u16string_view s) {
  return nxWideLCMapString(s, LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE);
}

// Returns 0 for a match, otherwise a value whose sign gives the order. nxCANLike searches for a
// substring, case-sensitive equality compares units exactly, and everything else goes through the
// system locale's collation. Wide text is moved out of the operands, so they must not be used
// again afterwards.
int32_t CompareText(uint32_t op, TText& t1, TText& t2, uint16_t partialLength,
                    bool ignoreCase) {
  const bool equalityOnly = op == nxCANEq || op == nxCANNe;
  const uint32_t flags = ignoreCase ? NORM_IGNORECASE : 0;
  if (!t1.Wide && !t2.Wide) {
    std::string_view a = t1.Narrow, b = t2.Narrow;
    // A partial length of 0 means the whole text. Otherwise both sides are cut: with 3, "Smith"
    // and "Smi" both become "Smi" and are equal. The count is in bytes here and in UTF-16 units
    // for wide text.
    if (partialLength > 0) {
      a = a.substr(0, partialLength);
      b = b.substr(0, partialLength);
    }
    // True when the first text contains the second anywhere, with no wildcard characters. Found is
    // reported as 0 because ApplyOperator treats nxCANLike like equality, and an empty second text
    // is found in every text.
    if (op == nxCANLike && !ignoreCase) return a.find(b) != std::string_view::npos ? 0 : 1;
    if (op == nxCANLike) {
      // A plain search cannot ignore case, so both sides are widened and upper-cased first.
      const std::u16string ua = UpperCase(nxStringToWideString(a, 0));
      const std::u16string ub = UpperCase(nxStringToWideString(b, 0));
      return ua.find(ub) != std::u16string::npos ? 0 : 1;
    }
    if (ignoreCase || !equalityOnly) return CompareStringAnsi(LOCALE_SYSTEM_DEFAULT, flags, a, b);
    return CompareOrdinal(a, b);
  }
  // Wide text stays wide; the 8-bit side is read in the default code page.
  std::u16string a = t1.Wide ? std::move(t1.WideText) : nxStringToWideString(t1.Narrow, 0);
  std::u16string b = t2.Wide ? std::move(t2.WideText) : nxStringToWideString(t2.Narrow, 0);
  if (partialLength > 0) {
    // The minimum matters: resizing to a longer partial length would pad the text with zero units.
    a.resize(std::min<size_t>(a.size(), partialLength));
    b.resize(std::min<size_t>(b.size(), partialLength));
  }
  if (op == nxCANLike) {
    if (ignoreCase) {
      a = UpperCase(a);
      b = UpperCase(b);
    }
    return a.find(b) != std::u16string::npos ? 0 : 1;
  }
  if (ignoreCase || !equalityOnly) return CompareStringWide(LOCALE_SYSTEM_DEFAULT, flags, a, b);
  return CompareOrdinal<char16_t>(a, b);
}

// An operator that is not a comparison gives false whatever the result.
bool ApplyOperator(uint32_t op, int32_t result) noexcept {
  switch (op) {
    case nxCANEq:
    case nxCANLike: return result == 0;
    case nxCANNe: return result != 0;
    case nxCANGt: return result > 0;
    case nxCANLt: return result < 0;
    case nxCANGe: return result >= 0;
    case nxCANLe: return result <= 0;
    default: return false;
  }
}

// ------------------------------------------------------------ evaluator

[[noreturn]] void Malformed() {
  throw EnxBaseFilterEngineException::CreateByCode(nxeIncompatibleStream);
}

class TEvaluator {
public:
  TEvaluator(const TExprBuffer& buffer, InxFieldsSource* source, const void* record)
      : FBuffer(buffer), FSource(source), FRecord(record) {}

  // The return value has two meanings. For a condition node it is the truth of the condition; for
  // a field or constant it says whether the operand could be obtained, with its details in value.
  // A null value pointer means the caller wants only the truth, and condition nodes leave value
  // untouched.
  bool Evaluate(uint16_t offset, TOperand* value, int32_t depth) {
    // No marks are kept during evaluation, so this limit is what ends a cycle in bytes that did
    // not pass the checker.
    if (depth > nxCANMaxDepth) Malformed();
    uint32_t nodeClass = 0, op = 0;
    const uint8_t* node = FBuffer.Node(offset, nodeClass, op);
    if (!node) Malformed();
    switch (nodeClass) {
      case nxCANNodeUnary: {
        TOperand operand;
        // A null field still evaluates to true with IsNull set, so the blank tests can tell it
        // from a field that could not be obtained. In that second case both blank tests give
        // false.
        if (Evaluate(TExprBuffer::Word(node, 0), &operand, depth + 1)) {
          if (op == nxCANIsBlank) return operand.IsNull;
          if (op == nxCANNotBlank) return !operand.IsNull;
          return false;
        }
        // Not turns every false into true, including the false of a comparison that could not be
        // made: if text against a number is false, Not over it is true.
        return op == nxCANNot;
      }
      case nxCANNodeBinary: {
        const uint16_t left = TExprBuffer::Word(node, 0), right = TExprBuffer::Word(node, 1);
        // The right side is skipped once the left decides the result, so a malformed node there
        // raises nothing for that record.
        if (op == nxCANAnd)
          return Evaluate(left, nullptr, depth + 1) && Evaluate(right, nullptr, depth + 1);
        if (op == nxCANOr)
          return Evaluate(left, nullptr, depth + 1) || Evaluate(right, nullptr, depth + 1);
        // A comparison in a binary node has no option words, so it uses the whole text and
        // respects case.
        return Compare(op, left, right, 0, false, depth);
      }
      case nxCANNodeCompare:
        return Compare(op, TExprBuffer::Word(node, 2), TExprBuffer::Word(node, 3),
                       TExprBuffer::Word(node, 1), TExprBuffer::Word(node, 0) != 0, depth);
      case nxCANNodeField: return Field(node, value);
      case nxCANNodeConst: {
        const uint16_t size = TExprBuffer::Word(node, 1);
        const uint8_t* data = FBuffer.Literal(TExprBuffer::Word(node, 2), size);
        if (!data || size < ConstantBytes(TExprBuffer::Word(node, 0))) Malformed();
        if (value) {
          *value = TOperand{};
          value->DataType = TExprBuffer::Word(node, 0);
          value->Size = size;
          value->Data = data;
          value->IsConstant = true;
          value->HasValue = true;
        }
        return true;
      }
      // The node's single word is itself the answer: nonzero is true.
      case nxCANNodeContinue: return TExprBuffer::Word(node, 0) != 0;
      default: return false;
    }
  }

private:
  bool Field(const uint8_t* node, TOperand* value) {
    std::string_view name;
    if (!FBuffer.LiteralText(TExprBuffer::Word(node, 1), name)) Malformed();
    const int32_t number = TExprBuffer::Word(node, 0);
    // Field numbers in the expression start at 1 and the source's at 0, so number 1 reads index 0.
    // The number alone selects the field; the name is not used for the lookup.
    if (!FSource || number < 1 || number > FSource->FieldCount()) return false;
    if (!value) return true;
    *value = TOperand{};
    value->FieldIndex = number - 1;
    const uint8_t* data = nullptr;
    if (!FSource->GetFieldDataInfo(number - 1, FRecord, value->DataType, value->Size,
                                   value->IsNull, data))
      return false;
    value->Data = data;
    value->HasValue = true;
    // A field said to have a value must show where it is.
    return value->IsNull || data != nullptr;
  }

  bool Compare(uint32_t op, uint16_t left, uint16_t right, uint16_t partialLength,
               bool ignoreCase, int32_t depth) {
    TOperand v1, v2;
    if (!Evaluate(left, &v1, depth + 1) || !Evaluate(right, &v2, depth + 1)) return false;
    // An operand that is a condition, not a value, compares with nothing.
    if (!v1.HasValue || !v2.HasValue) return false;
    int32_t result = 0;
    // Handled before the types are looked at, so a null compares with a value of any type. A null
    // field is less than 5 and also unequal to 5, and two nulls satisfy nxCANEq.
    if (v1.IsNull || v2.IsNull) {
      // Nulls sort first and equal each other.
      result = v1.IsNull == v2.IsNull ? 0 : v1.IsNull ? -1 : 1;
    } else if (!CompareValues(op, v1, v2, partialLength, ignoreCase, result)) {
      // The operator is not applied here, so operands that cannot be compared give false even for
      // nxCANNe.
      return false;
    }
    return ApplyOperator(op, result);
  }

  // Each operand is read by its own type; integers meet floating point as
  // floating point. False for operands that do not compare (the record
  // then fails the comparison).
  bool CompareValues(uint32_t op, const TOperand& v1, const TOperand& v2,
                     uint16_t partialLength, bool ignoreCase, int32_t& result) {
    const TFamily f1 = FamilyOf(v1), f2 = FamilyOf(v2);
    const auto numeric = [](TFamily f) { return f == TFamily::Integer || f == TFamily::Float; };
    // Kept apart from the floating path to stay exact. With that path's tolerance of 1e-16, the
    // values 100000000000000000 and 100000000000000001 would match, since the tolerance there is
    // 10.
    if (f1 == TFamily::Integer && f2 == TFamily::Integer) {
      int64_t a = 0, b = 0;
      if (!ReadInteger(v1, a) || !ReadInteger(v2, b)) return false;
      result = nxCompareValues(a, b);
      return true;
    }
    if (numeric(f1) && numeric(f2)) {
      long double a = 0, b = 0;
      if (!ReadFloat(v1, a) || !ReadFloat(v2, b)) return false;
      result = CompareWithTolerance(a, b, 1e-16L);
      return true;
    }
    if (f1 == TFamily::Date && f2 == TFamily::Date) {
      long double a = 0, b = 0;
      if (!ReadDate(v1, a) || !ReadDate(v2, b)) return false;
      // The tolerance grows with the day count: around 59926521600000 ms, day 693594, two values
      // match within about 60 ms.
      result = CompareWithTolerance(a, b, 1e-12L);
      return true;
    }
    if (f1 == TFamily::Boolean && f2 == TFamily::Boolean) {
      bool a = false, b = false;
      if (!ReadBoolean(v1, a) || !ReadBoolean(v2, b)) return false;
      result = nxCompareValues(int(a), int(b));
      return true;
    }
    if (f1 == TFamily::Text && f2 == TFamily::Text) {
      TText a, b;
      if (!ReadText(v1, FSource, a) || !ReadText(v2, FSource, b)) return false;
      result = CompareText(op, a, b, partialLength, ignoreCase);
      return true;
    }
    // The left operand alone selects this branch. The right one may then be a constant of any
    // type, or a BLOB or byte array field.
    if (f1 == TFamily::Raw) {
      const uint8_t *a = nullptr, *b = nullptr;
      size_t na = 0, nb = 0;
      if (!ReadRaw(v1, a, na) || !ReadRaw(v2, b, nb)) return false;
      const size_t n = std::min(na, nb);
      // Only the common length is compared, so 3 bytes equal 5 when the first three agree, and an
      // empty side equals anything.
      result = n == 0 ? 0 : Sign(std::memcmp(a, b, n));
      return true;
    }
    return false;
  }

  const TExprBuffer& FBuffer;
  // May be null; every field node then evaluates to false.
  InxFieldsSource* FSource;
  const void* FRecord;
};

}  // namespace

bool nxIsValidFilterExpression(const uint8_t* data, size_t size) noexcept {
  if (!data || size == 0) return true;  // the empty expression
  // The total size sits in bytes 2 and 3, so four bytes are enough to recognise an empty
  // expression.
  if (size < 4) return false;
  // This has to precede Open, which refuses any total below the header size, 0 included.
  if (nxLoadUnaligned<uint16_t>(data + 2) == 0) return true;
  TExprBuffer buffer;
  if (!buffer.Open(data, size)) return false;
  // The checker allocates its marks, and an exception must not leave a noexcept function, so
  // running out of memory is reported as invalid.
  try {
    TExprChecker checker(buffer);
    return checker.CheckNode(0, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool nxEvaluateFilterExpression(const TnxCANExpr& expression, InxFieldsSource* fieldsSource,
                                const void* record) {
  TExprBuffer buffer;
  // An empty expression does not open and raises too, so callers must deal with it first, as the
  // engine's Evaluate does.
  if (!buffer.Open(expression.data(), expression.size())) Malformed();
  return TEvaluator(buffer, fieldsSource, record).Evaluate(0, nullptr, 0);
}

// ------------------------------------------------------------ descriptors

namespace {

using EDescriptor = EnxSimpleExpressionFilterDescriptorException;

constexpr uint8_t kBlockVersionWithoutText = 1;
constexpr uint8_t kBlockVersionWithText = 2;

// The expression's bytes: the first total-size bytes of a checked buffer,
// nothing for the empty expression.
TnxCANExpr CheckedExpression(const uint8_t* data, size_t size) {
  if (!nxIsValidFilterExpression(data, size)) throw EDescriptor::CreateByCode(nxeIncompatibleStream);
  // The check has passed by now, so a size below the header can only mean a total of 0.
  if (!data || size < nxCANHeaderSize) return {};
  // Bytes beyond the total are dropped: 60 bytes with a total of 52 leave 52. The result therefore
  // always fits the 16-bit size written to the stream.
  const uint16_t total = nxLoadUnaligned<uint16_t>(data + 2);
  return TnxCANExpr(data, data + total);
}

}  // namespace

// The check runs before anything is stored, so every way of creating a descriptor, streams
// included, ends with a well-formed or empty expression.
TnxSimpleExpressionFilterDescriptor::TnxSimpleExpressionFilterDescriptor(TnxCANExpr expression,
                                                                         std::string text)
    : FExpression(CheckedExpression(expression.data(), expression.size())),
      FText(std::move(text)) {}

std::unique_ptr<TnxSimpleExpressionFilterDescriptor>
TnxSimpleExpressionFilterDescriptor::CreateFromExpression(const void* buffer, size_t bufferSize) {
  const auto* data = static_cast<const uint8_t*>(buffer);
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(
      CheckedExpression(data, data ? bufferSize : 0));
}

std::unique_ptr<TnxBaseRegisterableDescriptor>
TnxSimpleExpressionFilterDescriptor::CreateInstanceFromStream(TStream& stream) {
  // The values must be read in the order WriteToStream writes them, and the version comes first
  // because it decides whether a text follows.
  const uint8_t version =
      nxReadFilterBlockVersion<EDescriptor>(stream, kBlockVersionWithoutText, kBlockVersionWithText);
  const auto size = nxReadFilterValue<EDescriptor, uint16_t>(stream);
  TnxCANExpr expression(size);
  nxReadFilterBlock<EDescriptor>(stream, expression.data(), size);
  std::string text;
  if (version == kBlockVersionWithText) {
    const auto length = nxReadFilterValue<EDescriptor, uint16_t>(stream);
    text.resize(length);
    nxReadFilterBlock<EDescriptor>(stream, text.data(), length);
  }
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(std::move(expression),
                                                               std::move(text));
}

TnxErrorCode TnxSimpleExpressionFilterDescriptor::WriteToStream(TStream& stream) const {
  // Tested before the first write, so a failure leaves the stream as it was.
  if (FText.size() > 0xFFFF) return DBIERR_INVALIDPARAM;
  // A descriptor without text is written in the shorter version 1 block. With a 52-byte expression
  // and a 5-byte text, version 2 takes 1 + 2 + 52 + 2 + 5 = 62 bytes.
  const uint8_t version = FText.empty() ? kBlockVersionWithoutText : kBlockVersionWithText;
  const auto size = static_cast<uint16_t>(FExpression.size());
  stream.WriteBuffer(&version, 1);
  stream.WriteBuffer(&size, sizeof size);
  if (size > 0) stream.WriteBuffer(FExpression.data(), size);
  if (version == kBlockVersionWithText) {
    const auto length = static_cast<uint16_t>(FText.size());
    stream.WriteBuffer(&length, sizeof length);
    stream.WriteBuffer(FText.data(), length);
  }
  return 0;
}

// ----------------------------------------------------------------- engine

TnxSimpleExpressionFilterEngine::TnxSimpleExpressionFilterEngine(
    const TnxBaseFilterDescriptor* descriptor, InxFieldsSource* fieldsSource)
    : TnxBaseSimpleExpressionFilterEngine(descriptor, fieldsSource) {
  // The cast gives null for a null descriptor as well as for another kind. The expression then
  // stays empty and Evaluate accepts every record.
  if (const auto* simple = dynamic_cast<const TnxSimpleExpressionFilterDescriptor*>(descriptor)) {
    // Copied, so later changes to the descriptor or its destruction do not affect this engine.
    FExpression = simple->Expression();
    FText = simple->Text();
  }
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxSimpleExpressionFilterEngine::GetDescriptor() const {
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(FExpression, FText);
}

bool TnxSimpleExpressionFilterEngine::Evaluate(const void* record) {
  // Besides accepting the record, the empty test keeps nxEvaluateFilterExpression from raising on
  // an expression without a header.
  if (!GetActive() || FExpression.empty()) return true;
  return nxEvaluateFilterExpression(FExpression, FieldsSource(), record);
}

}  // namespace nx
