/*
 * Evaluates SQL query expressions built from UNION, EXCEPT and INTERSECT, and implements the
 * syntax tree nodes that hold them. A table expression holds a first operand (nested expression,
 * join or non-join term) plus a list of UNION/EXCEPT terms; a term holds a primary plus INTERSECT
 * operands; a primary holds a SELECT, a parenthesised expression or a routine call. Evaluation
 * opens the operands, unifies their column definitions, fills a temporary table inside a build
 * transaction and compares rows through byte-string keys. Execute hands the caller a cursor of its
 * own, while OpenResult lends out a table cached in FResult for the current run of the context.
 * The tree methods (copy, compare, stream, text, search) walk the same children, and the stream
 * readers depend on the exact order in which the writers put them.
 */
#include "nxsqlTableExp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllTypes.h"
#include "nxllWideString.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Moves Node into Slot, which owns it from then on; a node held there before is destroyed by the
// assignment. The raw pointer returned is borrowed and lasts as long as the slot keeps the node.
template <class T>
T* Adopt(TnxSqlNode* parent, std::unique_ptr<T>& slot, std::unique_ptr<T> node) {
  // A null node is allowed and simply empties the slot. The parent is corrected before the move,
  // so the tree's upward links match its ownership.
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

// Compares pairwise by position, so the same nodes in another order are unequal.
template <class T>
bool ListsEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TnxSqlNode::NodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

}  // namespace

// Appends one column's value to a row key. Each kind starts with its own tag byte, and text
// carries its length, so the keys of neighbouring columns cannot run together: ("a", "bc") and
// ("ab", "c") give different row keys. Rows count as equal in EXCEPT and INTERSECT exactly when
// their keys are equal.
void nxSqlAppendValueKey(std::string& key, const Variant& value) {
  // A null gets a one-byte key of its own, so two nulls match each other here, unlike in an SQL
  // comparison with =.
  if (value.IsNullOrEmpty()) {
    key += '\x01';
    return;
  }
  if (value.IsString()) {
    nxSqlAppendTextKey(key, value.AsString());
    return;
  }
  if (value.IsOrdinal()) {
    nxSqlAppendWholeNumberKey(key, value.AsInt64());
    return;
  }
  // Dates are compared through their floating-point value, together with the real number types.
  if (value.IsNumeric() || value.IsFloat() || value.VarType() == varDate) {
    const double number = value.AsDouble();
    // A whole value takes the integer form, so that 3.0 in one operand matches 3 in an integer
    // column of the other. The bound lies just below 2^63 (about 9.223e18), which keeps the cast
    // to int64_t from overflowing; infinities and NaN fail the isfinite test.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18) {
      nxSqlAppendWholeNumberKey(key, int64_t(number));
    } else {
      // A fraction is keyed by its exact bit pattern: two values match only when they are the same
      // double, without any tolerance.
      const uint64_t bits = std::bit_cast<uint64_t>(number == 0 ? 0.0 : number);
      key += 'D';
      key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    return;
  }
  // Any other type is compared by its text form. The length in front keeps the text from blending
  // into the next column's key.
  key += 'O';
  const std::string text = value.AsString();
  const uint32_t size = uint32_t(text.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key += text;
}

namespace {

// Whether an 8-bit text column's value, read into a Variant and back to
// 8-bit text as nxSqlAppendValueKey does, gives back its bytes whenever
// they are ASCII: each ASCII byte must read as itself and write back as
// itself through the column's and the process's code pages. A text padded
// to a width, or a computed column, reads otherwise.
bool SetOpAsciiReadsBack(const TnxSqlFieldProxy& field) {
  // Both cases make the value read through the field differ from the bytes stored in the record,
  // so the shortcut cannot be used for them.
  if (field.GetDecimals() > 0 || field.IsCalculated()) return false;
  // Holds the bytes 1 to 127. Zero is left out because it ends a null-terminated text.
  std::string ascii(127, '\0');
  for (size_t i = 0; i < ascii.size(); ++i) ascii[i] = char(i + 1);
  Variant value;
  // The size passed includes the terminating zero that c_str() guarantees, since the value is read
  // as a null-terminated string.
  nxNativeToVariant(nxtNullString, uint16_t(field.CodePage()), int32_t(ascii.size()), 0,
                    ascii.c_str(), ascii.size() + 1, value);
  if (!value.IsString()) return false;
  const std::u16string wide = value.AsWideString();
  // The four-iterator form of std::equal compares lengths too, so a conversion that drops or adds
  // a character fails as well as one that changes it.
  return std::equal(wide.begin(), wide.end(), ascii.begin(), ascii.end(),
                    [](char16_t unit, char byte) { return unit == char16_t(byte); }) &&
         value.AsString() == ascii;
}

// The key nxSqlAppendValueKey gives each of a row's first columns: whole
// numbers, and ASCII texts of columns that read them back unchanged, are
// taken from the record without a Variant.
class TSetOpRowKeys {
public:
  // Caches each column's type, null-flag index, offset and size, so that Key can read the record
  // directly. The table must outlive this object and keep its record layout. Columns is the number
  // of leading fields that take part.
  TSetOpRowKeys(TnxSqlTableProxy& table, int32_t columns) : FTable(table) {
    size_t longest = 0;
    bool bytesOnly = true;
    for (int32_t i = 0; i < columns; ++i) {
      TnxSqlFieldProxy& field = table.GetField(i);
      const TnxFieldType type = field.FieldType();
      TColumn& column = FColumns.emplace_back();
      column.Field = &field;
      column.Type = type;
      column.Index = field.FieldIndex();
      column.Offset = size_t(field.Offset());
      column.Size = size_t(std::max(field.GetDataLength(), 0));
      if (nxSqlIsWholeNumberField(type))
        column.Kind = kWhole;
      else if ((type == nxtShortString || type == nxtNullString) && SetOpAsciiReadsBack(field))
        column.Kind = kAscii;
      // Adds up the worst case per column: 9 bytes for a whole number (tag and 8 bytes), 5 plus
      // the column size for a text (tag, 4-byte length, bytes). An integer and a text of size 20
      // need 9 + 25 = 34. A null takes one byte and fits in either.
      longest += column.Kind == kWhole ? 1 + sizeof(int64_t) : 1 + sizeof(uint32_t) + column.Size;
      bytesOnly = bytesOnly && column.Kind != kOther;
    }
    // The buffer's being non-empty is also the flag for the fast path: one column that needs a
    // Variant leaves it empty and Key takes the general way for every row.
    if (bytesOnly) FBytes.resize(longest);
  }

  // The current row's key, valid until the next call.
  std::string_view Key() {
    // Fetched anew on each call, because the key must describe the row that stands in the buffer
    // now.
    const uint8_t* const record = FTable.RecordBuffer();
    const TnxFieldsDescriptor& fields = FTable.FieldsDescriptor();
    // When a text turns out not to be ASCII, the bytes written so far are abandoned and the whole
    // key is built again below, starting from the first column.
    if (!FBytes.empty())
      if (const std::optional<std::string_view> key = BytesKey(record, fields)) return *key;
    FKey.clear();
    for (const TColumn& column : FColumns) {
      // The null flag is tested here just for the columns read straight from the record, whose
      // bytes mean nothing when null. For the others GetValue delivers the null and
      // nxSqlAppendValueKey gives it the same one-byte key.
      if (column.Kind != kOther && fields.TestNullFlag(column.Index, record)) {
        FKey += '\x01';
        continue;
      }
      const uint8_t* const data = record + column.Offset;
      std::string_view text;
      if (column.Kind == kWhole) {
        nxSqlAppendWholeNumberKey(FKey, nxSqlWholeNumberAt(column.Type, data));
      } else if (column.Kind == kAscii && AsciiText(column, data, text)) {
        nxSqlAppendTextKey(FKey, text);
      } else {
        // The fallback for other types and for texts with bytes outside ASCII, where the code page
        // decides what the bytes mean. FScratch is a member so that one Variant serves every row.
        column.Field->GetValue(nullptr, FScratch);
        nxSqlAppendValueKey(FKey, FScratch);
      }
    }
    return FKey;
  }

private:
  // kOther is the default and goes through a Variant; the other two kinds are read from the record
  // bytes.
  enum TKind : uint8_t { kOther, kWhole, kAscii };
  struct TColumn {
    TnxSqlFieldProxy* Field = nullptr;
    TnxFieldType Type = nxtInt32;
    int32_t Index = 0;
    size_t Offset = 0;
    size_t Size = 0;
    TKind Kind = kOther;
  };

  // Where every column is a whole number or such a text, the key is
  // written into a buffer of the longest key, byte for byte as
  // nxSqlAppendWholeNumberKey and nxSqlAppendTextKey write it; nothing for
  // a text outside ASCII, which the Variant's way takes.
  std::optional<std::string_view> BytesKey(const uint8_t* record,
                                           const TnxFieldsDescriptor& fields) {
    char* const start = FBytes.data();
    // Out advances without bounds checks: the constructor sized the buffer for the longest key
    // these columns can have.
    char* out = start;
    for (const TColumn& column : FColumns) {
      if (fields.TestNullFlag(column.Index, record)) {
        *out++ = '\x01';
        continue;
      }
      const uint8_t* const data = record + column.Offset;
      if (column.Kind == kWhole) {
        const int64_t number = nxSqlWholeNumberAt(column.Type, data);
        *out = 'I';
        // Copied with memcpy because the position after a tag byte or a text has no particular
        // alignment.
        std::memcpy(out + 1, &number, sizeof number);
        out += 1 + sizeof number;
        continue;
      }
      std::string_view text;
      // Gives up on the whole row, not just this column; the caller then ignores what has been
      // written.
      if (!AsciiText(column, data, text)) return std::nullopt;
      const uint32_t length = uint32_t(text.size());
      *out = 'S';
      std::memcpy(out + 1, &length, sizeof length);
      std::memcpy(out + 1 + sizeof length, text.data(), text.size());
      out += 1 + sizeof length + text.size();
    }
    // The view points into FBytes, so the next key overwrites it.
    return std::string_view(start, size_t(out - start));
  }

  // The stored text at P, false for a text with a byte outside the ASCII
  // that SetOpAsciiReadsBack tried (zero is not among them).
  static bool AsciiText(const TColumn& column, const uint8_t* p, std::string_view& text) {
    // Null-terminated text is scanned for its end and for non-ASCII bytes in one pass. The other
    // type gets its stored extent first and has its bytes checked afterwards.
    if (column.Type == nxtNullString) {
      size_t length = 0;
      if (!AsciiToZero(p, column.Size, length)) return false;
      text = std::string_view(reinterpret_cast<const char*>(p), length);
      return true;
    }
    text = nxSqlStoredNarrowText(column.Type, p, column.Size);
    // A zero inside the text is refused too, since the round trip was tried for bytes 1 to 127
    // alone; such a value takes the Variant's way.
    return std::all_of(text.begin(), text.end(), [](char c) { return c != 0 && uint8_t(c) < 0x80; });
  }

  // Whether the bytes at P up to the first zero among N (all N without
  // one) are ASCII, and their Length. Eight bytes at a time: the lowest
  // byte of a word that is zero (the subtraction borrows into its high
  // bit) or has its high bit set decides; borrows reach only bytes above
  // it.
  static bool AsciiToZero(const uint8_t* p, size_t n, size_t& length) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    // Fewer than eight bytes cannot be loaded as one word without reading past the column, so they
    // are checked singly.
    if (n < 8) {
      for (length = 0; length < n && p[length] != 0; ++length)
        if (p[length] >= 0x80) return false;
      return true;
    }
    // The position of the last full word. With n = 20 it is 12, and the words are read at 0, 8 and
    // 12, the last one overlapping four bytes already checked.
    const size_t last = n - 8;
    for (size_t at = 0;; at += 8) {
      // The last word overlaps bytes passed already: none of them stops.
      at = std::min(at, last);
      const uint64_t w = nxLoadUnaligned<uint64_t>(p + at);
      // Both conditions leave their mark in the high bit of a byte: W itself for a byte of 0x80 or
      // more, the subtraction term for a zero. Ordinary ASCII bytes below the first such byte
      // leave no mark.
      if (const uint64_t stop = (w | ((w - kOnes) & ~w)) & (kOnes * 0x80); stop != 0) {
        // The mark of byte k is bit 8k + 7, so for the bytes 'a', 'b', 0 the lowest set bit is 23
        // and 23 / 8 gives 2. This relies on the first byte in memory being the lowest of the
        // word.
        length = at + size_t(std::countr_zero(stop) / 8);
        // The byte that stopped the scan is either the terminator, which ends an ASCII text, or a
        // non-ASCII byte, which makes the text unfit.
        return p[length] == 0;
      }
      if (at == last) {
        length = n;
        return true;
      }
    }
  }

  TnxSqlTableProxy& FTable;
  std::vector<TColumn> FColumns;
  Variant FScratch;
  std::string FKey;
  // Room for the longest key where every column's key is written in place;
  // empty otherwise.
  std::vector<char> FBytes;
};

// An operand's rows: a table filled already, or a plain SELECT that makes
// each row in the empty table of its columns as the row is taken, so that
// no table of the operand is filled and read back.
struct TSetOpOperand {
  // Rows is borrowed: it points to a table owned elsewhere or to Layout. Moving the operand, as a
  // growing vector does, leaves the pointer valid because the table itself stays where it is.
  TnxSqlTableProxy* Rows = nullptr;
  TnxSqlSELECT* Stream = nullptr;
  std::unique_ptr<TnxSqlTableProxy> Layout;
};

// Wraps a table whose rows are already there; Stream stays null, which makes SetOpEachRow scan the
// table.
TSetOpOperand SetOpFilled(TnxSqlTableProxy& rows) {
  TSetOpOperand operand;
  operand.Rows = &rows;
  return operand;
}

// Chooses between streaming and a filled table. Streaming needs a bare SELECT without INTERSECT
// operands, and nxSqlStreamableResultTable must return a table for it. Otherwise the term is
// opened normally and Rows may come back null, which the callers test.
TSetOpOperand SetOpOpen(TnxSqlNonJoinTableTerm& term, TnxSqlContext* context) {
  TSetOpOperand operand;
  TnxSqlNonJoinTablePrimary* const primary = term.Primary();
  if (term.OperandCount() == 0 && primary && primary->Select()) {
    operand.Layout = nxSqlStreamableResultTable(*primary->Select(), context);
    if (operand.Layout) {
      // Layout supplies the columns and the record buffer for the stream, so callers can ask Rows
      // for its fields before any row has been made.
      operand.Stream = primary->Select();
      operand.Rows = operand.Layout.get();
      return operand;
    }
  }
  operand.Rows = term.OpenResult(context);
  return operand;
}

template <class TEach>
class TSetOpSink final : public TnxSqlRowSink {
public:
  // Holds a reference only: the callable must live until the stream has ended, which SetOpEachRow
  // ensures by keeping both in the same scope.
  explicit TSetOpSink(TEach& each) : FEach(each) {}
  void TakeRow(TnxSqlTableProxy& table) override { FEach(table); }

private:
  TEach& FEach;
};

// Each of the operand's rows in turn, in the record buffer of its table.
template <class TEach>
void SetOpEachRow(const TSetOpOperand& operand, TnxSqlContext* context, TEach each) {
  // Each pass over a streamed operand runs its SELECT, so the evaluation is arranged to read every
  // operand just once. A filled table is scanned from its first row.
  if (operand.Stream) {
    TSetOpSink<TEach> sink(each);
    nxSqlStreamRows(*operand.Stream, context, *operand.Rows, sink);
    return;
  }
  for (bool more = operand.Rows->First(); more; more = operand.Rows->Next()) each(*operand.Rows);
}

// Row keys and the number of rows that have each.
class TSetOpKeyCounts {
public:
  // The key's count, a new key's 0.
  int64_t& operator[](std::string_view key) {
    // Insert gives each distinct key a number, and FCounts is indexed by that number, so a new key
    // must add its counter at once to keep the two in step. The reference returned holds until
    // another new key makes the vector grow.
    const auto [number, added] = FKeys.Insert(key);
    if (added) FCounts.push_back(0);
    return FCounts[number];
  }
  // Nil for a key never counted.
  int64_t* Find(std::string_view key) {
    const uint32_t number = FKeys.Find(key);
    return number == TnxSqlByteStrings::npos ? nullptr : &FCounts[number];
  }

private:
  TnxSqlByteStrings FKeys;
  std::vector<int64_t> FCounts;
};

// Each row of the operand counted by its values (once per value when
// Distinct).
TSetOpKeyCounts SetOpCountRows(const TSetOpOperand& operand, TnxSqlContext* context,
                               int32_t columns, bool distinct) {
  // For the rows x, x, y the counts are x = 2 and y = 1; with Distinct both are 1, because a key
  // counted once is not raised again.
  TSetOpKeyCounts counts;
  TSetOpRowKeys keys(*operand.Rows, columns);
  SetOpEachRow(operand, context, [&](TnxSqlTableProxy&) {
    // The view from Key is used up by the lookup before the next row overwrites it.
    int64_t& count = counts[keys.Key()];
    if (!distinct || count == 0) ++count;
  });
  return counts;
}

// Deletes the rows of Result that Keep refuses; Keep sees each row once,
// in table order.
template <class TKeep>
void SetOpDeleteRows(TnxSqlTableProxy& result, TKeep keep) {
  // The references are gathered first and the rows deleted after the scan, so that deleting cannot
  // disturb the position First and Next work from. The cost is eight bytes for each refused row.
  std::vector<uint64_t> doomed;
  for (bool more = result.First(); more; more = result.Next())
    if (!keep(result)) doomed.push_back(result.GetRecordRef());
  for (uint64_t ref : doomed) {
    // DeleteRecord works on the current record, so each row is made current, under a write lock,
    // before it is deleted.
    if (const TnxResult code = result.GetRecordByID(nxltWriteLock, ref))
      throw EnxBaseException::CreateByCode(code);
    if (const TnxResult code = result.DeleteRecord()) throw EnxBaseException::CreateByCode(code);
  }
}

// Appends the operand's rows to Result, column by column, each one that
// Keep accepts as it stands in Result's record buffer; a failed insert
// fails the evaluation. The rows go in by batches. A Keep that takes the
// record's bytes sees them where they stand in the operand's buffer when
// the copy is a move of the whole record (the same bytes): a row it refuses
// is then never copied.
template <class TKeep>
void SetOpAppendRows(TnxSqlTableProxy& result, const TSetOpOperand& source,
                     TnxSqlContext* context, uint8_t blobMode, TKeep keep) {
  // The type of Keep's parameter decides at compile time which form it gets: the raw record bytes
  // or the table proxy.
  constexpr bool kBytes = std::is_invocable_r_v<bool, TKeep, const uint8_t*>;
  // One copier serves all rows. The columns are paired by position, not by name, so the source
  // needs at least as many fields as the result.
  TnxSqlRecordCopier copier(true, blobMode);
  for (int32_t i = 0; i < result.GetFieldCount(); ++i)
    copier.AddField(source.Rows->GetField(i), result.GetFieldNoCheck(i));
  TnxSqlBatchInsertGuard batch(result);
  const auto kept = [&](TnxSqlTableProxy& rows) {
    // Testing the source bytes is possible only while they equal what the result would hold. With
    // any conversion in the copy, the row must first be built in the result's layout and tested
    // there.
    if constexpr (kBytes) {
      if (copier.UsesBlockMove()) {
        if (!keep(static_cast<const uint8_t*>(rows.RecordBuffer()))) return false;
        copier.CopyRecord();
        return true;
      }
    }
    // A move of the whole record leaves nothing of the last one behind.
    if (!copier.UsesBlockMove()) result.InitRecordBuffer();
    copier.CopyRecord();
    if constexpr (kBytes)
      return keep(static_cast<const uint8_t*>(result.RecordBuffer()));
    else
      return keep(result);
  };
  SetOpEachRow(source, context, [&](TnxSqlTableProxy& rows) {
    if (!kept(rows)) return;
    // Inserts the record just built in the result's buffer; a row refused by Keep was merely left
    // there and is overwritten by the next one.
    if (const TnxResult code = result.InsertRecord(false))
      throw EnxBaseException::CreateByCode(code);
  });
}

// Copies a filled table whole. The context may be null here because only a streamed operand uses
// it.
void SetOpAppendRows(TnxSqlTableProxy& result, TnxSqlTableProxy& source, uint8_t blobMode) {
  SetOpAppendRows(result, SetOpFilled(source), nullptr, blobMode,
                  [](TnxSqlTableProxy&) { return true; });
}

// Swaps the cursor inside the same proxy, so references to Result held by the caller go on working
// with the distinct rows.
void SetOpMakeDistinct(TnxSqlTableProxy& result, TnxSqlNode* owner, uint8_t blobMode) {
  result.ReplaceCursorFrom(result.CopyDistinct(owner, false, blobMode, false, true, true));
}

// Quotes the statement in the error, stripped of the blanks that the text builders put around
// keywords and parentheses.
[[noreturn]] void SetOpColumnMismatch(const TnxSqlNode& node) {
  std::string text = WideToAnsi(node.GetSqlText());
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  throw Exception(Format("Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"", text));
}

// Walks up from the node itself through its parents. The answer chooses the blob mode with which
// rows are copied into results.
bool SetOpInsideCreateView(const TnxSqlNode* node) {
  for (const TnxSqlNode* at = node; at; at = at->Parent())
    if (at->ClassName() == "TnxSqlCREATEVIEW") return true;
  return false;
}

// Any of the parts answers true.
template <class TFirst, class... TRest>
bool AnyOf(TFirst first, TRest... rest) {
  // The arguments are computed before the call, so a part that is true does not spare the later
  // ones their work. What guards a missing child is the && inside each argument.
  return first || (... || rest);
}

}  // namespace

// ---------------------------------------------------------------- primary

TnxSqlNonJoinTablePrimary::~TnxSqlNonJoinTablePrimary() = default;

// The three setters fill separate slots and leave the other two as they are.
TnxSqlRootNode* TnxSqlNonJoinTablePrimary::SetRoutineCall(std::unique_ptr<TnxSqlRootNode> call) {
  return Adopt(this, FRoutineCall, std::move(call));
}

TnxSqlSELECT* TnxSqlNonJoinTablePrimary::SetSelect(std::unique_ptr<TnxSqlSELECT> select) {
  return Adopt(this, FSelect, std::move(select));
}

TnxSqlNonJoinTableExp* TnxSqlNonJoinTablePrimary::SetNested(
    std::unique_ptr<TnxSqlNonJoinTableExp> nested) {
  return Adopt(this, FNested, std::move(nested));
}

// Makes a deep copy: the clones get this node as their parent and share nothing with the source's
// tree.
void TnxSqlNonJoinTablePrimary::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlNonJoinTablePrimary>(source);
  FRoutineCall = CloneUnder(other.FRoutineCall, this);
  FSelect = CloneUnder(other.FSelect, this);
  FNested = CloneUnder(other.FNested, this);
  All = other.All;
}

// The ALL flag counts as well as the children: it belongs to the INTERSECT that joins this primary
// to its term.
bool TnxSqlNonJoinTablePrimary::Equals(const TnxSqlNode* other) const {
  const auto* primary = OtherAs<TnxSqlNonJoinTablePrimary>(other);
  return primary && primary->All == All &&
         NodesEqual(FRoutineCall.get(), primary->FRoutineCall.get()) &&
         NodesEqual(FSelect.get(), primary->FSelect.get()) &&
         NodesEqual(FNested.get(), primary->FNested.get());
}

// Must read in the order SaveToStream writes: nested, SELECT, routine call, flag. The stream is
// positional, so a change in one method needs the same change in the other.
void TnxSqlNonJoinTablePrimary::LoadFromStream(TnxSqlPSMReader& reader) {
  FNested = reader.ReadOptionalNodeOf<TnxSqlNonJoinTableExp>(this);
  FSelect = reader.ReadOptionalNodeOf<TnxSqlSELECT>(this);
  FRoutineCall = reader.ReadOptionalNodeOf<TnxSqlRootNode>(this);
  All = reader.ReadBoolean();
}

void TnxSqlNonJoinTablePrimary::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(FNested.get());
  writer.WriteOptionalNode(FSelect.get());
  writer.WriteOptionalNode(FRoutineCall.get());
  writer.WriteBoolean(All);
}

// Only a nested expression gets parentheses, which keep its grouping when the text is parsed
// again; a SELECT or routine call stands bare.
std::u16string TnxSqlNonJoinTablePrimary::GetSqlText() const {
  if (FRoutineCall) return FRoutineCall->GetSqlText();
  if (FSelect) return FSelect->GetSqlText();
  return u" (" + (FNested ? FNested->GetSqlText() : u"") + u")";
}

// Visits the node before its children. EnterQueries is passed down unchanged for the nodes below
// to interpret.
void TnxSqlNonJoinTablePrimary::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                          void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FSelect) FSelect->EnumNodes(callback, userData, data, enterQueries);
  if (FNested) FNested->EnumNodes(callback, userData, data, enterQueries);
  if (FRoutineCall) FRoutineCall->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlNonJoinTablePrimary::ReferencesTable(std::string_view tableName) {
  return AnyOf(FRoutineCall && FRoutineCall->ReferencesTable(tableName),
               FSelect && FSelect->ReferencesTable(tableName),
               FNested && FNested->Term()->ReferencesTable(tableName));
}

bool TnxSqlNonJoinTablePrimary::ReferencesColumn(std::string_view tableName,
                                                 std::string_view columnName) {
  return AnyOf(FRoutineCall && FRoutineCall->ReferencesColumn(tableName, columnName),
               FSelect && FSelect->ReferencesColumn(tableName, columnName),
               FNested && FNested->Term()->ReferencesColumn(tableName, columnName));
}

// A true answer keeps OpenResult of the enclosing term or expression from reusing a cached result.
bool TnxSqlNonJoinTablePrimary::DependsOnContext() {
  return AnyOf(FRoutineCall && FRoutineCall->DependsOnContext(),
               FSelect && FSelect->DependsOnContext(),
               FNested && FNested->Term()->DependsOnContext());
}

// ------------------------------------------------------------------- term

TnxSqlNonJoinTableTerm::~TnxSqlNonJoinTableTerm() = default;

TnxSqlNonJoinTablePrimary* TnxSqlNonJoinTableTerm::SetPrimary(
    std::unique_ptr<TnxSqlNonJoinTablePrimary> primary) {
  return Adopt(this, FPrimary, std::move(primary));
}

// Takes ownership of Primary, which must not be null. The ALL flag is stored on the operand, so
// each INTERSECT in a chain can have its own.
void TnxSqlNonJoinTableTerm::AddIntersect(std::unique_ptr<TnxSqlNonJoinTablePrimary> primary,
                                          bool all) {
  if (primary->Parent() != this) primary->Reparent(this);
  primary->All = all;
  FOperands.push_back(std::move(primary));
}

// Operands are cloned in order, since INTERSECT and INTERSECT ALL may be mixed and are evaluated
// from left to right.
void TnxSqlNonJoinTableTerm::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlNonJoinTableTerm>(source);
  FPrimary = CloneUnder(other.FPrimary, this);
  All = other.All;
  Except = other.Except;
  FOperands.clear();
  for (const auto& operand : other.FOperands) FOperands.push_back(CloneUnder(operand, this));
}

bool TnxSqlNonJoinTableTerm::Equals(const TnxSqlNode* other) const {
  const auto* term = OtherAs<TnxSqlNonJoinTableTerm>(other);
  return term && term->All == All && term->Except == Except &&
         NodesEqual(FPrimary.get(), term->FPrimary.get()) && ListsEqual(FOperands, term->FOperands);
}

// The primary is mandatory in the stream, unlike the children of a primary, which are optional.
// The order mirrors SaveToStream.
void TnxSqlNonJoinTableTerm::LoadFromStream(TnxSqlPSMReader& reader) {
  FPrimary = reader.ReadNodeOf<TnxSqlNonJoinTablePrimary>(this);
  All = reader.ReadBoolean();
  const int32_t except = reader.ReadInteger();
  // Checked before narrowing: 256 would otherwise wrap to 0 and turn the operation into a UNION.
  if (except < 0 || except > 255) TnxSqlPSMReader::RaiseIncompatible();
  Except = uint8_t(except);
  FOperands.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    FOperands.push_back(reader.ReadNodeOf<TnxSqlNonJoinTablePrimary>(this));
}

void TnxSqlNonJoinTableTerm::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The reader requires a primary, so a term without one is refused before anything of it is
  // written.
  if (!FPrimary) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FPrimary);
  writer.WriteBoolean(All);
  writer.WriteInteger(Except);
  writer.WriteInteger(int32_t(FOperands.size()));
  for (const auto& operand : FOperands) writer.WriteNode(*operand);
}

// The term's own Except and All are not printed here, because the keyword in front of a term is
// written by the table expression that owns it.
std::u16string TnxSqlNonJoinTableTerm::GetSqlText() const {
  std::u16string text = FPrimary ? FPrimary->GetSqlText() : u"";
  for (const auto& operand : FOperands) {
    text += u" INTERSECT ";
    if (operand->All) text += u" ALL ";
    text += operand->GetSqlText();
  }
  return text;
}

void TnxSqlNonJoinTableTerm::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                       void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FPrimary) FPrimary->EnumNodes(callback, userData, data, enterQueries);
  for (const auto& operand : FOperands) operand->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlNonJoinTableTerm::ReferencesTable(std::string_view tableName) {
  if (FPrimary && FPrimary->ReferencesTable(tableName)) return true;
  for (const auto& operand : FOperands)
    if (operand->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlNonJoinTableTerm::ReferencesColumn(std::string_view tableName,
                                              std::string_view columnName) {
  if (FPrimary && FPrimary->ReferencesColumn(tableName, columnName)) return true;
  for (const auto& operand : FOperands)
    if (operand->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// Asks the primary and then each operand, stopping at the first that depends on the context.
bool TnxSqlNonJoinTableTerm::DependsOnContext() {
  if (FPrimary && FPrimary->DependsOnContext()) return true;
  for (const auto& operand : FOperands)
    if (operand->DependsOnContext()) return true;
  return false;
}

// --------------------------------------------------------- non-join exp

TnxSqlNonJoinTableExp::~TnxSqlNonJoinTableExp() = default;

TnxSqlNonJoinTableTerm* TnxSqlNonJoinTableExp::SetTerm(
    std::unique_ptr<TnxSqlNonJoinTableTerm> term) {
  return Adopt(this, FTerm, std::move(term));
}

void TnxSqlNonJoinTableExp::Assign(const TnxSqlNode& source) {
  FTerm = CloneUnder(SourceAs<TnxSqlNonJoinTableExp>(source).FTerm, this);
}

bool TnxSqlNonJoinTableExp::Equals(const TnxSqlNode* other) const {
  const auto* exp = OtherAs<TnxSqlNonJoinTableExp>(other);
  return exp && NodesEqual(FTerm.get(), exp->FTerm.get());
}

// The term is mandatory, which is why SaveToStream refuses an expression without one.
void TnxSqlNonJoinTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  FTerm = reader.ReadNodeOf<TnxSqlNonJoinTableTerm>(this);
}

void TnxSqlNonJoinTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  if (!FTerm) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FTerm);
}

std::u16string TnxSqlNonJoinTableExp::GetSqlText() const {
  return FTerm ? FTerm->GetSqlText() : u"";
}

void TnxSqlNonJoinTableExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                      void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FTerm) FTerm->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------- table expression

TnxSqlTableExp::~TnxSqlTableExp() {
  // Destroys the children in a fixed order, terms first and join last, whatever the order in which
  // the members are declared.
  FTerms.clear();
  FNested.reset();
  FNonJoin.reset();
  FJoin.reset();
}

TnxSqlJoinTableExp* TnxSqlTableExp::SetJoin(std::unique_ptr<TnxSqlJoinTableExp> join) {
  return Adopt(this, FJoin, std::move(join));
}

// Gives the join up to the caller and leaves the slot empty. The join's parent link is not changed
// here, so the new owner has to set it.
std::unique_ptr<TnxSqlJoinTableExp> TnxSqlTableExp::TakeJoin() noexcept {
  return std::move(FJoin);
}

TnxSqlNonJoinTableExp* TnxSqlTableExp::SetNonJoin(std::unique_ptr<TnxSqlNonJoinTableExp> nonJoin) {
  // The non-join expression is operand 0 for Simplify, so a new one must be looked at from the
  // start.
  FSettledOperands = 0;
  return Adopt(this, FNonJoin, std::move(nonJoin));
}

TnxSqlTableExp* TnxSqlTableExp::SetNested(std::unique_ptr<TnxSqlTableExp> nested) {
  return Adopt(this, FNested, std::move(nested));
}

// Appends one UNION or EXCEPT operand, which must not be null. The operator and its ALL flag are
// stored on the right-hand term, and the terms are later applied in the order they were added.
void TnxSqlTableExp::AddSetOperation(std::unique_ptr<TnxSqlNonJoinTableTerm> term, bool except,
                                     bool all) {
  if (term->Parent() != this) term->Reparent(this);
  term->Except = except ? 1 : 0;
  term->All = all;
  FTerms.push_back(std::move(term));
  FSettledOperands = 0;
}

// Finds the single SELECT this expression amounts to, looking through nested table expressions.
// Null when a set operation, a join or an INTERSECT is involved, or when the primary holds
// something other than a SELECT.
TnxSqlSELECT* TnxSqlTableExp::SimpleSelect() const {
  if (!FTerms.empty() || FJoin) return nullptr;
  if (FNested) return FNested->SimpleSelect();
  if (!FNonJoin || !FNonJoin->Term()) return nullptr;
  const TnxSqlNonJoinTableTerm& term = *FNonJoin->Term();
  if (term.OperandCount() > 0 || !term.Primary()) return nullptr;
  return term.Primary()->Select();
}

void TnxSqlTableExp::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTableExp>(source);
  FNested = CloneUnder(other.FNested, this);
  FJoin = CloneUnder(other.FJoin, this);
  FNonJoin = CloneUnder(other.FNonJoin, this);
  FTerms.clear();
  for (const auto& term : other.FTerms) FTerms.push_back(CloneUnder(term, this));
  // The copied operands are new nodes, so none of them counts as simplified yet.
  FSettledOperands = 0;
}

bool TnxSqlTableExp::Equals(const TnxSqlNode* other) const {
  const auto* exp = OtherAs<TnxSqlTableExp>(other);
  return exp && NodesEqual(FNested.get(), exp->FNested.get()) &&
         NodesEqual(FJoin.get(), exp->FJoin.get()) &&
         NodesEqual(FNonJoin.get(), exp->FNonJoin.get()) && ListsEqual(FTerms, exp->FTerms);
}

// Reads join, non-join, nested, then the counted terms, exactly as SaveToStream writes them.
void TnxSqlTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  FJoin = reader.ReadOptionalNodeOf<TnxSqlJoinTableExp>(this);
  FNonJoin = reader.ReadOptionalNodeOf<TnxSqlNonJoinTableExp>(this);
  FNested = reader.ReadOptionalNodeOf<TnxSqlTableExp>(this);
  FTerms.clear();
  FSettledOperands = 0;
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    FTerms.push_back(reader.ReadNodeOf<TnxSqlNonJoinTableTerm>(this));
}

void TnxSqlTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(FJoin.get());
  writer.WriteOptionalNode(FNonJoin.get());
  writer.WriteOptionalNode(FNested.get());
  writer.WriteInteger(int32_t(FTerms.size()));
  for (const auto& term : FTerms) writer.WriteNode(*term);
}

// At most one of the three first operands is printed, nested before join before non-join.
// OpenResult uses the same precedence.
std::u16string TnxSqlTableExp::GetSqlText() const {
  std::u16string text;
  if (FNested) text = FNested->GetSqlText();
  else if (FJoin) text = FJoin->GetSqlText();
  else if (FNonJoin) text = FNonJoin->GetSqlText();
  for (const auto& term : FTerms) {
    text += term->Except ? u" EXCEPT " : u" UNION ";
    if (term->All) text += u" ALL ";
    text += term->GetSqlText();
  }
  return text;
}

void TnxSqlTableExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (FNested) FNested->EnumNodes(callback, userData, data, enterQueries);
  if (FJoin) FJoin->EnumNodes(callback, userData, data, enterQueries);
  if (FNonJoin) FNonJoin->EnumNodes(callback, userData, data, enterQueries);
  for (const auto& term : FTerms) term->EnumNodes(callback, userData, data, enterQueries);
}

namespace {

// Hands the cursor of a table made for the caller over and frees the
// table's proxy.
void SetOpHandOver(std::unique_ptr<TnxSqlTableProxy> result, TnxAbstractCursor*& cursor) {
  // Ownership is released before the proxy is destroyed; otherwise freeing the proxy would take
  // the cursor with it.
  result->SetCursorNotOwned(true);
  TnxServerBaseCursor* const handed = result->GetCursor();
  result->SetOwnerNode(nullptr);
  result.reset();
  // The caller's previous cursor is freed before the new one takes its place, and the variable is
  // nulled first so that it does not refer to a freed object meanwhile.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  cursor = handed;
}

// Keeps Fresh in Held: the held proxy takes over the new cursor so that
// whoever holds the proxy or its fields stays valid.
TnxSqlTableProxy* SetOpKeep(TnxSqlTableProxyLink& held, std::unique_ptr<TnxSqlTableProxy> fresh) {
  // On a later evaluation the proxy's address stays the same and only its cursor changes; Fresh is
  // given up to it. The first evaluation stores the new proxy itself.
  if (TnxSqlTableProxy* proxy = held.Get()) {
    proxy->ReplaceCursorFrom(fresh.release());
    return proxy;
  }
  held.Set(fresh.release(), true);
  return held.Get();
}

}  // namespace

// Runs the query and leaves in Cursor a cursor the caller owns. Set operations and joins produce
// computed tables, so Live is set to false for them; a lone SELECT or a routine call decides for
// itself. An expression with nothing to run raises an error.
TnxResult TnxSqlTableExp::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                  int32_t& rowsRead, int32_t& rowsAffected) {
  if (!FTerms.empty()) {
    live = false;
    SetOpHandOver(EvaluateSetOperations(context), cursor);
    return 0;
  }
  if (FNested) return FNested->Execute(context, live, cursor, rowsRead, rowsAffected);
  if (FJoin) {
    live = false;
    FJoin->ExecuteToCursor(context, cursor, rowsRead);
    return 0;
  }
  if (!FNonJoin || !FNonJoin->Term()) RaiseStatementError("Empty query");
  TnxSqlNonJoinTableTerm& term = *FNonJoin->Term();
  if (term.OperandCount() > 0) {
    live = false;
    SetOpHandOver(term.EvaluateIntersect(context), cursor);
    return 0;
  }
  TnxSqlNonJoinTablePrimary* const primary = term.Primary();
  if (primary && primary->Select())
    return primary->Select()->Execute(context, live, cursor, rowsRead, rowsAffected);
  if (primary && primary->Nested()) {
    // A parenthesised query without a SELECT of its own: its rows as a
    // copy the caller owns.
    TnxSqlTableProxy* const rows = primary->Nested()->Term()->OpenResult(context);
    // The rows may sit in a table that the nested term keeps for reuse, so its cursor must not be
    // given away; a temporary copy is made and handed over instead.
    TnxSqlDatabaseProxy* const database = DatabaseProxy();
    if (!rows || !database) RaiseStatementError("Empty query");
    std::unique_ptr<TnxSqlFieldDefList> defs = rows->GetFieldDefList();
    std::unique_ptr<TnxSqlTableProxy> copy(database->CreateTemporaryTable(this, *defs));
    SetOpAppendRows(*copy, *rows, SetOpInsideCreateView(this) ? 1 : 0);
    live = false;
    SetOpHandOver(std::move(copy), cursor);
    return 0;
  }
  if (primary && primary->RoutineCall())
    return primary->RoutineCall()->Execute(context, live, cursor, rowsRead, rowsAffected);
  RaiseStatementError("Empty query");
}

// Returns a borrowed table, or null when there is nothing to open. Without set operations the call
// goes to the single operand, which does its own caching. With them the operation is evaluated
// whatever Execute says.
TnxSqlTableProxy* TnxSqlTableExp::OpenResult(TnxSqlContext* context, bool execute) {
  if (FTerms.empty()) {
    if (FNested) return FNested->OpenResult(context, execute);
    if (FJoin) return FJoin->Materialize(execute, context);
    if (FNonJoin && FNonJoin->Term()) {
      TnxSqlNonJoinTableTerm& term = *FNonJoin->Term();
      if (term.OperandCount() > 0) return term.OpenResult(context);
      if (term.Primary()) return term.Primary()->OpenResult(context, execute);
    }
    return nullptr;
  }
  // Identifies the current execution, so that a result kept from an earlier run is not served
  // again.
  const uint64_t run = context ? context->Run() : 0;
  // Reuse within a run also requires that nothing in the expression depends on the context or on
  // an outer query's row, since either can change between two calls of the same run.
  if (FResult.Get() && FResultRun == run && !DependsOnContext() && !IsCorrelated(context))
    return FResult.Get();
  TnxSqlTableProxy* const result = SetOpKeep(FResult, EvaluateSetOperations(context));
  // Recorded after the evaluation, so one that throws does not mark an older table as belonging to
  // this run.
  FResultRun = run;
  return result;
}

// Applies the terms from left to right to one growing result table. Operands are opened and
// checked first, then their columns unified, then the rows moved. The caller owns the table
// returned.
std::unique_ptr<TnxSqlTableProxy> TnxSqlTableExp::EvaluateSetOperations(TnxSqlContext* context) {
  // Only a non-join first operand can be streamed; nested expressions and joins come as filled
  // tables.
  TSetOpOperand first;
  if (FNested)
    first.Rows = FNested->OpenResult(context, true);
  else if (FJoin)
    first.Rows = FJoin->GetResultTable(context);
  else if (FNonJoin && FNonJoin->Term())
    first = SetOpOpen(*FNonJoin->Term(), context);
  if (!first.Rows) RaiseStatementError("Empty query");
  const int32_t columns = first.Rows->GetFieldCount();
  std::vector<TSetOpOperand> operands;
  // Opening and checking every operand before the result exists lets a wrong column count fail
  // before any row is copied.
  for (const auto& term : FTerms) {
    TSetOpOperand& operand = operands.emplace_back(SetOpOpen(*term, context));
    if (!operand.Rows) RaiseStatementError("Empty query");
    if (operand.Rows->GetFieldCount() != columns) SetOpColumnMismatch(*this);
  }
  // Starts from the first operand's definitions and adjusts them to each operand in turn, so one
  // layout has to receive the rows of all of them.
  std::unique_ptr<TnxSqlFieldDefList> defs = first.Rows->GetFieldDefList();
  for (const TSetOpOperand& operand : operands) defs->UnifyWith(*operand.Rows->GetFieldDefList());
  TnxSqlDatabaseProxy* const database = DatabaseProxy();
  if (!database) throw Exception("No database for the query");
  std::unique_ptr<TnxSqlTableProxy> result(database->CreateTemporaryTable(this, *defs));
  const uint8_t blobMode = SetOpInsideCreateView(this) ? 1 : 0;
  // The inserts and deletes below run within one build transaction; Commit is reached only when
  // every step has succeeded.
  TnxSqlBuildTransaction transaction(*database);
  // A leading EXCEPT thins the first operand's rows as they are copied
  // rather than deleting them from the copy afterwards.
  const bool exceptFirst = FTerms.front()->Except == 1;
  // While only UNIONs run, a row the same byte for byte as one the result
  // already holds is not copied where a distinct copy follows: it would
  // drop the row again, after sorting it.
  std::unique_ptr<TnxSqlSeenRecords> seen;
  if (FTerms.front()->Except == 0 && !FTerms.front()->All)
    seen = TnxSqlSeenRecords::TryCreate(*result);
  // Set while every row of the result passed the seen set: when the set
  // remembers them all and they are plain, the result is already distinct
  // and needs no distinct copy.
  std::optional<TnxSqlPlainRows> plain;
  if (seen) plain.emplace(*result);
  // While the set remembers every row, the rows it takes stay there, not
  // inserted one by one: those from number Held on go into the result
  // together when it is next read or written otherwise, or when the set
  // is full.
  bool holding = seen != nullptr;
  size_t held = 0;
  // Last: the set is done with, and its rows go in from where they lie.
  const auto insertHeld = [&](bool last = false) {
    // Once rows go in one by one nothing is waiting in the set, so there is nothing to insert.
    if (!holding) return;
    if (last)
      seen->InsertInPlace(*result, held);
    else
      seen->InsertInto(*result, held);
    // Rows up to this count are now in the table; the next call begins after them and inserts no
    // row twice.
    held = seen->Count();
  };
  // Tells whether a row should be inserted right now. False can mean two things: the row is a
  // repeat, or it is new and has been kept in the set to be inserted later with the others.
  // Without a set every row goes in.
  const auto unseen = [&](const uint8_t* record) {
    if (!seen) return true;
    if (!seen->Add(record)) return false;
    if (plain) plain->Check(record);
    if (!holding) return true;
    // The set still remembers everything, this row included, so the insert is left to insertHeld.
    if (seen->Complete()) return false;
    // Full: this row (not in the set) and those after it go in as they come.
    insertHeld();
    // From here on the set still filters repeats of the rows it knows, but rows it could not store
    // are inserted directly, repeats included. The distinct copy removes those.
    holding = false;
    return true;
  };
  const auto every = [](TnxSqlTableProxy&) { return true; };
  // For a leading EXCEPT the first operand is not copied yet; that happens in the loop, once the
  // term's rows have been counted.
  if (!exceptFirst) SetOpAppendRows(*result, first, context, blobMode, unseen);
  for (size_t t = 0; t < FTerms.size(); ++t) {
    const TnxSqlNonJoinTableTerm& term = *FTerms[t];
    const TSetOpOperand& operand = operands[t];
    if (term.Except == 0) {
      if (term.All) {
        // The held rows go in first, so that they precede the UNION ALL rows in the table.
        insertHeld();
        SetOpAppendRows(*result, operand, context, blobMode, every);
        // UNION ALL rows bypass the set and may repeat, so the result can no longer be taken as
        // distinct; a later UNION must make its distinct copy.
        plain.reset();
      } else {
        SetOpAppendRows(*result, operand, context, blobMode, unseen);
        // The costly copy is skipped only if the set has seen and kept every row and all of them
        // are plain. In A UNION ALL B UNION C no set exists at all, so the copy is made at C.
        if (!plain || !plain->Plain() || !seen->Complete()) {
          insertHeld();
          SetOpMakeDistinct(*result, this, blobMode);
        }
      }
    } else if (term.Except == 1) {
      // EXCEPT reads and deletes rows of the table, so those still waiting in the set must be in
      // it first.
      insertHeld();
      holding = false;
      // The set would go on remembering rows that EXCEPT removes. In A UNION B EXCEPT C UNION D, a
      // row cancelled by C but present in D has to come back, and the old set would refuse it.
      seen.reset();
      plain.reset();
      // Blob columns are refused by their unified type, before the term's rows are counted.
      for (int32_t i = 0; i < defs->GetCount(); ++i) {
        const TnxFieldType type = defs->GetFieldDef(i).FieldType;
        if (type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
            type == nxtBlobWideMemo)
          throw EnxSqlException::CreateNoCodeMsg(
              Format("All columns participating in an EXCEPT statement must be sortable (%s)",
                     defs->GetFieldDef(i).Name));
      }
      // The term read once; each of its rows cancels one result row with
      // ALL, every equal result row without.
      TSetOpKeyCounts counts = SetOpCountRows(operand, context, columns, !term.All);
      // Copied into a local so that the lambda captures a plain flag.
      const bool all = term.All;
      // Keys are taken from the result's buffer, in the unified layout. The filter below therefore
      // takes a table proxy and not bytes, which makes SetOpAppendRows build the row in that
      // buffer before asking.
      TSetOpRowKeys keys(*result, columns);
      const auto keep = [&](TnxSqlTableProxy&) {
        int64_t* const found = counts.Find(keys.Key());
        // With the result rows x, x, x and the term rows x, x, EXCEPT ALL uses up the count of 2
        // and keeps the third x. Without ALL the count stays at 1 and all three are refused.
        if (!found || *found == 0) return true;
        if (all) --*found;
        return false;
      };
      // The first operand's rows meet the filter on their way in; for any later EXCEPT the rows
      // are already in the table and are deleted from it.
      if (t == 0 && exceptFirst)
        SetOpAppendRows(*result, first, context, blobMode, keep);
      else
        SetOpDeleteRows(*result, keep);
    }
  }
  // Brings in what the set still holds when the last term was a UNION that needed no distinct
  // copy. The set is not used after this.
  insertHeld(true);
  transaction.Commit();
  return result;
}

// A nested expression is refused here even if it leads to a simple SELECT, in agreement with
// FilterSelect, which raises for it.
bool TnxSqlTableExp::CanBeFilter() const {
  const TnxSqlSELECT* select = SimpleSelect();
  return !FNested && select && select->CanBeFilter();
}

// Raises a separate error for each shape that cannot serve as a filter, so the filter methods
// below can forward to the SELECT without checks of their own.
TnxSqlSELECT& TnxSqlTableExp::FilterSelect() const {
  if (!FTerms.empty()) throw Exception("Set operations are not supported in this context");
  if (FNested || FJoin) throw Exception("Only simple SELECTs are supported in SQL filters");
  TnxSqlNonJoinTablePrimary* primary = FNonJoin ? FNonJoin->Term()->Primary() : nullptr;
  if (!primary || !primary->Select())
    throw Exception("Only SELECT is allowed in SQL filter expressions");
  return *primary->Select();
}

void TnxSqlTableExp::PrepareFilter(TnxSqlContext* context) {
  FilterSelect().PrepareFilter(context);
}

TnxSqlTruth TnxSqlTableExp::EvaluateFilter(TnxSqlContext* context) {
  return FilterSelect().EvaluateFilter(context);
}

void TnxSqlTableExp::GetFilterValue(TnxSqlContext* context, Variant& value) {
  FilterSelect().GetFilterValue(context, value);
}

bool TnxSqlTableExp::ReferencesTable(std::string_view tableName) {
  if (AnyOf(FJoin && FJoin->ReferencesTable(tableName),
            FNonJoin && FNonJoin->Term()->ReferencesTable(tableName),
            FNested && FNested->ReferencesTable(tableName)))
    return true;
  for (const auto& term : FTerms)
    if (term->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlTableExp::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (AnyOf(FJoin && FJoin->ReferencesColumn(tableName, columnName),
            FNonJoin && FNonJoin->Term()->ReferencesColumn(tableName, columnName),
            FNested && FNested->ReferencesColumn(tableName, columnName)))
    return true;
  for (const auto& term : FTerms)
    if (term->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlTableExp::DependsOnContext() {
  if (AnyOf(FJoin && FJoin->DependsOnContext(), FNonJoin && FNonJoin->Term()->DependsOnContext(),
            FNested && FNested->DependsOnContext()))
    return true;
  for (const auto& term : FTerms)
    if (term->DependsOnContext()) return true;
  return false;
}

// Makes at most one rewrite and returns true for it; the caller repeats until it gets false.
bool TnxSqlTableExp::Simplify() {
  // Nested expressions and joins are asked on every pass, as FSettledOperands does not cover them.
  if (FNested && FNested->Simplify()) return true;
  if (FJoin && FJoin->Simplify()) return true;
  // Operand 0 is the first operand, then the terms. An operand that had
  // nothing left to rewrite stays so (the operands do not see each
  // other): the next pass starts after it, and a set operation of n
  // operands costs n steps plus its rewrites, not n per rewrite.
  for (; FSettledOperands <= int32_t(FTerms.size()); ++FSettledOperands) {
    const TnxSqlNonJoinTableTerm* term =
        FSettledOperands == 0 ? (FNonJoin ? FNonJoin->Term() : nullptr)
                              : FTerms[size_t(FSettledOperands - 1)].get();
    // Only a term's primary SELECT is rewritten here; its INTERSECT operands are passed over. On
    // success the index stays, so the same operand is tried again in the next pass.
    if (term && term->Primary() && term->Primary()->Select() &&
        term->Primary()->Select()->Simplify())
      return true;
  }
  // The index now lies past the last term, so further calls skip the loop until a setter, Assign
  // or a load resets it.
  return false;
}

void TnxSqlTableExp::Unprepare() {
  if (FNested) FNested->Unprepare();
  if (FJoin) FJoin->Unprepare();
  if (FNonJoin && FNonJoin->Term()) FNonJoin->Term()->Unprepare();
  // Drops the cached result, so that the next OpenResult evaluates the set operation again.
  FResult.Set(nullptr, false);
  for (const auto& term : FTerms) term->Unprepare();
}

// Searches the UNION/EXCEPT terms first, in order, and the first operand last. The field found
// belongs to that operand; FindResultField translates such a field to the combined result.
TnxSqlFieldProxy* TnxSqlTableExp::FindColumn(TnxSqlContext* context, std::string_view qualifier,
                                             std::string_view columnName) {
  for (const auto& term : FTerms)
    if (TnxSqlFieldProxy* field = term->FindColumn(context, qualifier, columnName)) return field;
  if (FNested) return FNested->FindColumn(context, qualifier, columnName);
  if (FJoin) return FJoin->FindColumn(context, qualifier, columnName);
  if (FNonJoin && FNonJoin->Term())
    return FNonJoin->Term()->FindColumn(context, qualifier, columnName);
  return nullptr;
}

TnxSqlTableProxy* TnxSqlTableExp::FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                                 std::string_view name) {
  for (const auto& term : FTerms)
    if (TnxSqlTableProxy* table = term->FindTableProxy(context, owner, name)) return table;
  if (FNested) return FNested->FindTableProxy(context, owner, name);
  if (FJoin) return FJoin->FindTableProxy(context, owner, name);
  if (FNonJoin && FNonJoin->Term())
    return FNonJoin->Term()->FindTableProxy(context, owner, name);
  return nullptr;
}

// A set operation has no single source table to list, so it answers null, as does a non-join
// expression.
TnxSqlTableProxy* TnxSqlTableExp::GetColumnsOfTable(TnxSqlContext* context, std::string_view name,
                                                    std::vector<std::string>& names) {
  if (!FTerms.empty()) return nullptr;
  if (FNested) return FNested->GetColumnsOfTable(context, name, names);
  if (FJoin) return FJoin->GetColumnsOfTable(context, name, names);
  return nullptr;
}

// Join is assigned in either case, null when the answer is false, so callers need not initialise
// it.
bool TnxSqlTableExp::GetFullOuterJoin(TnxSqlJoinTableExp*& join) const noexcept {
  join = FTerms.empty() && FJoin && FJoin->Kind == nxSqlJoinFullOuter ? FJoin.get() : nullptr;
  return join != nullptr;
}

bool TnxSqlTableExp::GetOuterJoin(TnxSqlJoinTableExp*& join) const noexcept {
  join = FTerms.empty() && FJoin &&
                 (FJoin->Kind == nxSqlJoinLeftOuter || FJoin->Kind == nxSqlJoinRightOuter)
             ? FJoin.get()
             : nullptr;
  return join != nullptr;
}

// Looks at the first operand's SELECT alone; later terms and nested expressions are not consulted.
bool TnxSqlTableExp::HasIntoTarget() const {
  if (!FNonJoin || !FNonJoin->Term()) return false;
  const TnxSqlNonJoinTableTerm& term = *FNonJoin->Term();
  if (term.OperandCount() > 0 || !term.Primary() || !term.Primary()->Select()) return false;
  return !term.Primary()->Select()->GetIntoTableName().empty();
}

// Opens the result, which may run the whole query. No result counts as unique.
bool TnxSqlTableExp::IsUnique(TnxSqlContext* context) {
  TnxSqlTableProxy* result = OpenResult(context, true);
  return !result || !result->HasDuplicateRows(true);
}

// Maps a source field to the column of this expression's result. With set operations the field is
// looked up operand by operand, and its position there selects the result column: a match at index
// 2 of the second operand gives field 2 of the combined table.
TnxSqlFieldProxy* TnxSqlTableExp::FindResultField(TnxSqlContext* context,
                                                  const TnxSqlFieldProxy* field) {
  if (!field) return nullptr;
  TnxSqlFieldProxy* found = nullptr;
  if (FNested)
    found = FNested->FindResultField(context, field);
  else if (FJoin)
    found = FJoin->FindResultFieldFor(field, context);
  else if (FNonJoin && FNonJoin->Term())
    found = FNonJoin->Term()->FindResultField(context, field);
  if (FTerms.empty()) return found;
  // The operand's column is the combined result's column at its position.
  for (size_t t = 0; !found && t < FTerms.size(); ++t)
    found = FTerms[t]->FindResultField(context, field);
  // The combined table is opened only after a match, since opening it may evaluate the whole set
  // operation.
  TnxSqlTableProxy* const result = found ? OpenResult(context, true) : nullptr;
  if (!result || found->FieldIndex() >= result->GetFieldCount()) return nullptr;
  return &result->GetField(found->FieldIndex());
}

bool TnxSqlTableExp::IsCorrelated(TnxSqlContext* context) {
  if (FNested && FNested->IsCorrelated(context)) return true;
  if (FJoin && FJoin->IsCorrelated(context)) return true;
  if (FNonJoin && FNonJoin->Term() && FNonJoin->Term()->IsCorrelated(context)) return true;
  for (const auto& term : FTerms)
    if (term->IsCorrelated(context)) return true;
  return false;
}

// Prepares the operands only; the set operation itself is evaluated in Execute or OpenResult.
void TnxSqlTableExp::Materialize(TnxSqlContext* context, bool execute) {
  if (FNested) FNested->Materialize(context, execute);
  if (FJoin) FJoin->Materialize(execute, context);
  if (FNonJoin && FNonJoin->Term()) FNonJoin->Term()->Materialize(context, execute);
  for (const auto& term : FTerms) term->Materialize(context, execute);
}

bool TnxSqlTableExp::UsesTemporaryTable() const {
  if (FNested && FNested->UsesTemporaryTable()) return true;
  return FJoin && FJoin->UsesTemporaryTable();
}

// Covers this expression's cached result and those of the nested expression and the join; tables
// held by the terms are not searched.
bool TnxSqlTableExp::OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept {
  if (!proxy) return false;
  if (proxy == FResult.Get()) return true;
  if (FNested && FNested->OwnsTableProxy(proxy)) return true;
  return FJoin && FJoin->OwnsTableProxy(proxy);
}

// ----------------------------------------------------- term and primary

TnxSqlTableProxy* TnxSqlNonJoinTablePrimary::OpenResult(TnxSqlContext* context, bool execute) {
  // Execute matters to the SELECT alone; a nested term is opened in full either way.
  if (FSelect) return FSelect->OpenAsTable(context, execute);
  if (FNested && FNested->Term()) return FNested->Term()->OpenResult(context);
  // Among routine calls only an EXEC statement can deliver a table here; any other kind gives
  // null.
  if (auto* call = dynamic_cast<TnxSqlExecStatement*>(FRoutineCall.get()))
    return call->OpenResultTable(context);
  return nullptr;
}

TnxSqlFieldProxy* TnxSqlNonJoinTablePrimary::FindColumn(TnxSqlContext* context,
                                                        std::string_view qualifier,
                                                        std::string_view columnName) {
  if (FSelect) {
    // ResolveColumn reports through this flag, but the caller has no use for it, so it is dropped.
    bool outer = false;
    return FSelect->ResolveColumn(context, false, qualifier, columnName, "", nullptr, 1, outer,
                                  false);
  }
  if (FNested && FNested->Term()) return FNested->Term()->FindColumn(context, qualifier, columnName);
  if (FRoutineCall) {
    // A routine's columns are known only from its result, so looking one up opens that result. The
    // qualifier plays no part, as the rows carry no table name here.
    TnxSqlTableProxy* const rows = OpenResult(context, true);
    return rows ? rows->FindField(columnName) : nullptr;
  }
  return nullptr;
}

TnxSqlFieldProxy* TnxSqlNonJoinTablePrimary::FindResultField(TnxSqlContext* context,
                                                             const TnxSqlFieldProxy* field) {
  if (FSelect) return FSelect->GetResultFieldForColumn(context, field);
  if (FNested && FNested->Term()) return FNested->Term()->FindResultField(context, field);
  return nullptr;
}

TnxSqlTableProxy* TnxSqlNonJoinTablePrimary::FindTableProxy(TnxSqlContext* context,
                                                            TnxSqlNode* owner,
                                                            std::string_view name) {
  if (FSelect && FSelect->GetTableRefList()) {
    // The SELECT is bound before its table list is searched, and the bracket stays in force for
    // the duration of the search.
    FSelect->EnsureBound(context);
    TnxSqlUseBracket use(*FSelect);
    if (TnxSqlTableProxy* table = FSelect->GetTableRefList()->FindTableProxy(context, owner, name))
      return table;
  }
  if (FNested && FNested->Term()) return FNested->Term()->FindTableProxy(context, owner, name);
  return nullptr;
}

bool TnxSqlNonJoinTablePrimary::IsCorrelated(TnxSqlContext* context) {
  if (FSelect && FSelect->IsCorrelated(context)) return true;
  return FNested && FNested->Term() && FNested->Term()->IsCorrelated(context);
}

void TnxSqlNonJoinTablePrimary::Materialize(TnxSqlContext* context, bool execute) {
  // Without execution binding is enough: a result built only to be built
  // again by the execution would read every row twice.
  if (FSelect) {
    // A routine call is not touched by this method, with or without execution; it runs when its
    // result is opened.
    if (execute)
      FSelect->EnsureResult(context, true, false);
    else
      FSelect->EnsureBound(context);
  }
  if (FNested && FNested->Term()) FNested->Term()->Materialize(context, execute);
}

void TnxSqlNonJoinTablePrimary::Unprepare() {
  if (FSelect) FSelect->Unprepare();
  if (FNested && FNested->Term()) FNested->Term()->Unprepare();
  if (FRoutineCall) FRoutineCall->Unprepare();
}

// Without INTERSECT operands the primary's table is passed through and nothing is cached here.
// Otherwise the caching rule is that of TnxSqlTableExp::OpenResult: same run, no dependence on the
// context, not correlated.
TnxSqlTableProxy* TnxSqlNonJoinTableTerm::OpenResult(TnxSqlContext* context) {
  if (FOperands.empty()) return FPrimary ? FPrimary->OpenResult(context, true) : nullptr;
  const uint64_t run = context ? context->Run() : 0;
  if (FResult.Get() && FResultRun == run && !DependsOnContext() && !IsCorrelated(context))
    return FResult.Get();
  TnxSqlTableProxy* const result = SetOpKeep(FResult, EvaluateIntersect(context));
  FResultRun = run;
  return result;
}

// Copies the primary's rows and then narrows the copy operand by operand, from left to right.
// Every operand is a filled table here; none is streamed. The caller owns the result.
std::unique_ptr<TnxSqlTableProxy> TnxSqlNonJoinTableTerm::EvaluateIntersect(
    TnxSqlContext* context) {
  TnxSqlTableProxy* const first = FPrimary ? FPrimary->OpenResult(context, true) : nullptr;
  if (!first) RaiseStatementError("Empty query");
  const int32_t columns = first->GetFieldCount();
  std::vector<TnxSqlTableProxy*> operands;
  for (const auto& operand : FOperands) {
    TnxSqlTableProxy* const rows = operand->OpenResult(context, true);
    if (!rows) RaiseStatementError("Empty query");
    // Other column counts would be compared on fewer columns, or fail
    // inside the unification: refused as UNION and EXCEPT refuse them.
    if (rows->GetFieldCount() != columns) SetOpColumnMismatch(*this);
    operands.push_back(rows);
  }
  std::unique_ptr<TnxSqlFieldDefList> defs = first->GetFieldDefList();
  for (TnxSqlTableProxy* rows : operands) defs->UnifyWith(*rows->GetFieldDefList());
  // A term reaches the database through the root of its tree, so it must be attached to one before
  // it can be evaluated.
  TnxSqlRootNode* const root = Root();
  TnxSqlDatabaseProxy* const database = root ? root->DatabaseProxy() : nullptr;
  if (!database) throw Exception("No database for the query");
  std::unique_ptr<TnxSqlTableProxy> result(database->CreateTemporaryTable(this, *defs));
  const uint8_t blobMode = SetOpInsideCreateView(this) ? 1 : 0;
  TnxSqlBuildTransaction transaction(*database);
  SetOpAppendRows(*result, *first, blobMode);
  for (size_t o = 0; o < FOperands.size(); ++o) {
    const bool all = FOperands[o]->All;
    // Without ALL each value may appear once at most. Removing repeats from the result first, and
    // counting each operand value once, makes the pairing below give exactly that.
    if (!all) SetOpMakeDistinct(*result, this, blobMode);
    // Each operand row pairs with one result row at most.
    TSetOpKeyCounts counts = SetOpCountRows(SetOpFilled(*operands[o]), context, columns, !all);
    // Built anew for each operand, after the distinct copy may have exchanged the cursor under the
    // result.
    TSetOpRowKeys keys(*result, columns);
    SetOpDeleteRows(*result, [&](TnxSqlTableProxy&) {
      int64_t* const found = counts.Find(keys.Key());
      // With the result rows x, x, x and the operand rows x, x, INTERSECT ALL keeps two and
      // deletes the third, when the count has reached 0. Without ALL one x is left in the result
      // and its count of 1 keeps it.
      if (!found || *found == 0) return false;
      --*found;
      return true;
    });
  }
  transaction.Commit();
  return result;
}

// Names are resolved in the primary alone; the INTERSECT operands contribute rows but no column
// names.
TnxSqlFieldProxy* TnxSqlNonJoinTableTerm::FindColumn(TnxSqlContext* context,
                                                     std::string_view qualifier,
                                                     std::string_view columnName) {
  return FPrimary ? FPrimary->FindColumn(context, qualifier, columnName) : nullptr;
}

TnxSqlFieldProxy* TnxSqlNonJoinTableTerm::FindResultField(TnxSqlContext* context,
                                                          const TnxSqlFieldProxy* field) {
  TnxSqlFieldProxy* found = FPrimary ? FPrimary->FindResultField(context, field) : nullptr;
  if (FOperands.empty()) return found;
  // The operands are asked in order only until one knows the field; its position there then picks
  // the column of the combined result.
  for (size_t o = 0; !found && o < FOperands.size(); ++o)
    found = FOperands[o]->FindResultField(context, field);
  TnxSqlTableProxy* const result = found ? OpenResult(context) : nullptr;
  if (!result || found->FieldIndex() >= result->GetFieldCount()) return nullptr;
  return &result->GetField(found->FieldIndex());
}

TnxSqlTableProxy* TnxSqlNonJoinTableTerm::FindTableProxy(TnxSqlContext* context,
                                                         TnxSqlNode* owner,
                                                         std::string_view name) {
  return FPrimary ? FPrimary->FindTableProxy(context, owner, name) : nullptr;
}

// One correlated operand is enough to make the whole term correlated, and its result is then
// evaluated again on each opening.
bool TnxSqlNonJoinTableTerm::IsCorrelated(TnxSqlContext* context) {
  if (FPrimary && FPrimary->IsCorrelated(context)) return true;
  for (const auto& operand : FOperands)
    if (operand->IsCorrelated(context)) return true;
  return false;
}

void TnxSqlNonJoinTableTerm::Materialize(TnxSqlContext* context, bool execute) {
  if (FPrimary) FPrimary->Materialize(context, execute);
  // The INTERSECT operands bound too, so that a faulty one fails first.
  for (const auto& operand : FOperands) operand->Materialize(context, execute);
}

void TnxSqlNonJoinTableTerm::Unprepare() {
  if (FPrimary) FPrimary->Unprepare();
  // The cached intersection goes too, because it was built from operands that are being
  // unprepared.
  FResult.Set(nullptr, false);
  for (const auto& operand : FOperands) operand->Unprepare();
}

}  // namespace nx
