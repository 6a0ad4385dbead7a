/*
 * Compares two tables for a script test and throws on the first difference it meets. Execute works
 * from cheap checks to costly ones: column count, then name, type and size by position, then the
 * rows. With IGNORE ORDER both tables are first replaced by sort copies, so the same lockstep walk
 * serves both modes. The row walk reports a differing value before a differing row count. The rest
 * copies, compares, streams and prints the statement, reading the table names through their
 * getters.
 */
#include "nxsqlAssertion.h"

#include <utility>

#include "SysUtils.h"
#include "nxsdServerEngine.h"
#include "nxllWideString.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

// Quotes a name that is a reserved word or needs quoting, so that the printed statement still
// reads as a name there: a table called select comes out as "select".
std::u16string AssertionNameText(const std::string& name) {
  const std::u16string wide = nxStringToWideString(name, 0);
  if (nxSqlNeedsQuotes(name) || nxSqlIsReservedWord(name)) return u"\"" + wide + u"\"";
  return wide;
}

[[noreturn]] void FailAssertion(const std::string& message) {
  throw EnxSqlTestException::CreateNoCodeMsg(message);
}

// A value as the failure message shows it.
std::string AssertionValueText(const Variant& value) {
  // This runs while a failure message is being built. A value that cannot become a string gives a
  // placeholder, so the conversion error does not replace the difference being reported.
  if (value.IsNull()) return "<null>";
  try {
    return value.AsString();
  } catch (const std::exception&) {
    return "<cannot convert to string>";
  }
}

// Gives the per-side flag that Execute hands to nxSqlCompareValues: true for a wide or
// null-terminated string field whose decimals are not zero.
bool AssertionTrimsText(const TnxSqlFieldProxy& field) {
  return field.GetDecimals() != 0 &&
         (field.FieldType() == nxtWideString || field.FieldType() == nxtNullString);
}

}  // namespace

TnxSqlAssertion::~TnxSqlAssertion() = default;

// Copies the names as text through the getters, so the copy does not depend on the source's
// tokens.
void TnxSqlAssertion::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlAssertion>(source);
  FFirst.Set(other.GetFirstTableName());
  FSecond.Set(other.GetSecondTableName());
  IgnoreOrder = other.IgnoreOrder;
}

bool TnxSqlAssertion::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlAssertion>(other);
  return o && nxSqlSameName(GetFirstTableName(), o->GetFirstTableName()) &&
         nxSqlSameName(GetSecondTableName(), o->GetSecondTableName()) &&
         IgnoreOrder == o->IgnoreOrder;
}

// Reads in the order SaveToStream writes: first name, second name, flag byte. A change to one
// needs the same change in the other.
void TnxSqlAssertion::LoadFromStream(TnxSqlPSMReader& reader) {
  FFirst.Set(reader.ReadString());
  FSecond.Set(reader.ReadString());
  IgnoreOrder = reader.ReadByte() != 0;
}

void TnxSqlAssertion::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetFirstTableName());
  writer.WriteString(GetSecondTableName());
  writer.WriteByte(IgnoreOrder ? 1 : 0);
}

std::u16string TnxSqlAssertion::GetSqlText() const {
  return u"ASSERT TABLE " + AssertionNameText(GetFirstTableName()) + u" = TABLE " +
         AssertionNameText(GetSecondTableName()) + (IgnoreOrder ? u" IGNORE ORDER" : u"");
}

void TnxSqlAssertion::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool) {
  callback(userData, this, data);
}

bool TnxSqlAssertion::ReferencesTable(std::string_view tableName) {
  return nxSqlSameName(GetFirstTableName(), tableName) ||
         nxSqlSameName(GetSecondTableName(), tableName);
}

TnxResult TnxSqlAssertion::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*& cursor,
                                   int32_t&, int32_t&) {
  live = false;
  // The result of the statement before is this one's to free.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  const std::string firstName = GetFirstTableName();
  const std::string secondName = GetSecondTableName();
  // A missing database proxy and a failed open both end in the same cannot-open error, so the code
  // below can use the tables without a null test.
  const auto open = [&](const std::string& name) {
    std::unique_ptr<TnxSqlTableProxy> table(
        proxy ? proxy->OpenTable(this, "", "", false, 0, "", name) : nullptr);
    if (!table) RaiseCannotOpenTable(name);
    return table;
  };
  std::unique_ptr<TnxSqlTableProxy> first = open(firstName);
  std::unique_ptr<TnxSqlTableProxy> second = open(secondName);

  const int32_t columns = first->GetFieldCount();
  if (columns != second->GetFieldCount()) FailAssertion("Column counts differ");
  // Columns are matched by position, and names must agree in case too. The number in these
  // messages counts from 0, so the second column is reported as #1.
  for (int32_t c = 0; c < columns; ++c) {
    const TnxSqlFieldProxy& a = first->GetField(c);
    const TnxSqlFieldProxy& b = second->GetField(c);
    const std::string name = a.GetName();
    if (name != b.GetName())
      FailAssertion(Format("The names of column #%d differs (%s <> %s)", int64_t(c), name,
                           b.GetName()));
    if (a.FieldType() != b.FieldType())
      FailAssertion(Format("The type of column #%d (%s) differs", int64_t(c), name));
    if (a.GetUnits() != b.GetUnits())
      FailAssertion(Format("The size of column #%d (%s) differs", int64_t(c), name));
  }
  if (IgnoreOrder) {
    // The copy is made from the open table before reset releases that table, and the pointer then
    // owns the copy. The column checks come first, so tables of different shape are not copied.
    first.reset(first->CopyToSortTable(this));
    second.reset(second->CopyToSortTable(this));
  }

  int64_t firstRows = 0, secondRows = 0;
  bool firstHas = first->First();
  bool secondHas = second->First();
  Variant a, b;
  // Runs until both tables are exhausted, so the longer one is counted to its end. With 3 and 5
  // rows, rows 1 to 3 are compared, rows 4 and 5 are just counted, and the count check after the
  // loop fails with 3 against 5.
  while (firstHas || secondHas) {
    if (firstHas) ++firstRows;
    if (secondHas) ++secondRows;
    if (firstHas && secondHas) {
      for (int32_t c = 0; c < columns; ++c) {
        const TnxSqlFieldProxy& fa = first->GetField(c);
        const TnxSqlFieldProxy& fb = second->GetField(c);
        fa.GetValue(nullptr, a);
        fb.GetValue(nullptr, b);
        // Two NULLs count as equal here, unlike in SQL comparison. A NULL against a value skips
        // the comparison below and falls through to the failure.
        if (a.IsNull() && b.IsNull()) continue;
        if (!a.IsNull() && !b.IsNull() &&
            nxSqlCompareValues(nxSqlRelEqual, a, b, fa.GetLocaleDescriptor(),
                               fb.GetLocaleDescriptor(), AssertionTrimsText(fa),
                               AssertionTrimsText(fb), false))
          continue;
        // The row number is already incremented, so it counts from 1. Both counters are equal at
        // this point, since both tables still had a row.
        FailAssertion(Format("Value of field %d (%s) differs in row %d (%s vs %s)", int64_t(c),
                             fa.GetName(), firstRows, AssertionValueText(a),
                             AssertionValueText(b)));
      }
    }
    // A table that has ended is not advanced again while the other is being counted.
    if (firstHas) firstHas = first->Next();
    if (secondHas) secondHas = second->Next();
  }
  if (firstRows != secondRows)
    FailAssertion(Format("Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
                         firstName, firstRows, secondName, secondRows));
  return 0;
}

}  // namespace nx
