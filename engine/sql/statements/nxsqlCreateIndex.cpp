/*
 * Builds the index a CREATE INDEX statement asks for, and lets the statement be copied, compared,
 * streamed and printed. The statement node owns an ordered list of elements, one per key column,
 * each with its column, direction, null placement and compare flags. Execute opens the table
 * exclusively, turns the elements into key segments and adds the index in one call. For a primary
 * index it then makes the key columns required, and drops the index again if that fails. Collation
 * names become locale numbers when an element is executed, compared or saved.
 */
#include "nxsqlCreateIndex.h"

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

std::u16string CiWide(std::string_view text) { return nxStringToWideString(text, 0); }

}  // namespace

// ---------------------------------------------------------- index element

TnxSqlIndexElement::TnxSqlIndexElement(TnxSqlNode* parent) : TnxSqlNode(parent) {}

TnxSqlIndexElement::~TnxSqlIndexElement() = default;

TnxSqlColumn* TnxSqlIndexElement::SetColumn(std::unique_ptr<TnxSqlColumn> column) {
  return nxSqlAdoptNode(FColumn, std::move(column), this);
}

TnxSqlCompareFlags* TnxSqlIndexElement::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  return nxSqlAdoptNode(FCompareFlags, std::move(flags), this);
}

// An explicit locale number wins over a collation name, and 0 means neither was given. A negative
// lookup result marks an unknown name and raises. Nothing is cached here, so the const methods
// Equals and SaveToStream can call it.
int32_t TnxSqlIndexElement::ResolvedLocale() const {
  if (LocaleNumber != 0) return LocaleNumber;
  const std::string name = Collation.Get();
  if (name.empty()) return 0;
  const int32_t locale = nxLocaleFromName(name);
  if (locale < 0) throw Exception("Unknown collation:" + name);
  return locale;
}

// Stores the resolved number, so later calls return it without looking the name up again. From
// then on the number takes precedence over Collation.
int32_t TnxSqlIndexElement::GetLocale() {
  LocaleNumber = ResolvedLocale();
  return LocaleNumber;
}

void TnxSqlIndexElement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlIndexElement>(source);
  IgnoreCase = other.IgnoreCase;
  NullBehaviour = other.NullBehaviour;
  Collation.Set(other.Collation.Get());
  Descending = other.Descending;
  LocaleNumber = other.LocaleNumber;
  // The column and flags are cloned with this element as parent, so source and copy own separate
  // nodes.
  FColumn = nxSqlCloneNode(other.FColumn.get(), this);
  FCompareFlags = nxSqlCloneNode(other.FCompareFlags.get(), this);
}

bool TnxSqlIndexElement::Equals(const TnxSqlNode* other) const {
  const auto* e = OtherAs<TnxSqlIndexElement>(other);
  // Locales are compared after resolving, so an element written with a collation name equals one
  // written with that collation's number. An unknown collation name on either side raises here
  // instead of giving false, provided the earlier comparisons all matched.
  return e && NodesEqual(FColumn.get(), e->FColumn.get()) && e->Descending == Descending &&
         e->IgnoreCase == IgnoreCase && NodesEqual(FCompareFlags.get(), e->FCompareFlags.get()) &&
         e->ResolvedLocale() == ResolvedLocale();
}

// Field order must match SaveToStream. The column is read as a mandatory node, the compare flags
// as an optional one.
void TnxSqlIndexElement::LoadFromStream(TnxSqlPSMReader& reader) {
  FColumn = reader.ReadNodeOf<TnxSqlColumn>(this);
  Descending = reader.ReadBoolean();
  IgnoreCase = reader.ReadBoolean();
  FCompareFlags = reader.ReadOptionalNodeOf<TnxSqlCompareFlags>(this);
  LocaleNumber = reader.ReadInteger();
  // The stream holds a resolved locale and no name. A name left over from earlier use would be
  // picked up by ResolvedLocale whenever the stored number is 0, so it is cleared.
  Collation.Set("");
  NullBehaviour = reader.ReadInteger();
}

void TnxSqlIndexElement::SaveToStream(TnxSqlPSMWriter& writer) const {
  // LoadFromStream expects a column in every element, so an element without one is refused before
  // anything of it is written.
  if (!FColumn) throw EnxSqlException::CreateByCode(DBIERR_INVALIDPARAM);
  writer.WriteNode(*FColumn);
  writer.WriteBoolean(Descending);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(FCompareFlags.get());
  // Resolved here: a stored routine keeps the locale, never the name.
  writer.WriteInteger(ResolvedLocale());
  writer.WriteInteger(NullBehaviour);
}

std::u16string TnxSqlIndexElement::GetSqlText() const {
  std::u16string text = FColumn ? FColumn->GetSqlText() : std::u16string();
  if (Descending) text += u" DESC";
  if (LocaleNumber != 0) text += u" LOCALE:" + CiWide(std::to_string(LocaleNumber));
  if (FCompareFlags) text += FCompareFlags->GetSqlText();
  // Other values, including the default when no NULLS clause sets one, add no text.
  switch (NullBehaviour) {
    case nbTop: text += u" NULLS AT TOP"; break;
    case nbBottom: text += u" NULLS AT BOTTOM"; break;
    case nbAsAscend: text += u" NULLS AS ASCEND"; break;
    case nbFilterNull: text += u" NO NULLS"; break;
    case nbFilterNonNull: text += u" NULLS ONLY"; break;
    default: break;
  }
  return text;
}

// ------------------------------------------------------------- statement

TnxSqlCREATEINDEX::TnxSqlCREATEINDEX(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

TnxSqlCREATEINDEX::~TnxSqlCREATEINDEX() = default;

// Takes ownership and makes this statement the parent if the element was built under another node.
// The order of calls is the order of the key columns.
void TnxSqlCREATEINDEX::AddElement(std::unique_ptr<TnxSqlIndexElement> element) {
  if (element->Parent() != this) element->Reparent(this);
  FElements.push_back(std::move(element));
}

void TnxSqlCREATEINDEX::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCREATEINDEX>(source);
  Primary = other.Primary;
  IndexName.Set(other.IndexName.Get());
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  Unique = other.Unique;
  // Existing elements are dropped first, so the copy ends up with just the source's list, in the
  // same order.
  FElements.clear();
  for (const auto& element : other.FElements)
    FElements.push_back(nxSqlCloneNode(element.get(), this));
}

bool TnxSqlCREATEINDEX::Equals(const TnxSqlNode* other) const {
  const auto* c = OtherAs<TnxSqlCREATEINDEX>(other);
  // The size test comes before the loop, which indexes both lists with the same i. Elements are
  // compared by position, so (a, b) and (b, a) are different statements.
  if (!c || c->Unique != Unique || c->Primary != Primary ||
      !SameFieldName(c->TableName.Get(), TableName.Get()) ||
      !SameFieldName(c->DatabaseName.Get(), DatabaseName.Get()) ||
      c->FElements.size() != FElements.size())
    return false;
  for (size_t i = 0; i < FElements.size(); ++i)
    if (!NodesEqual(FElements[i].get(), c->FElements[i].get())) return false;
  return true;
}

void TnxSqlCREATEINDEX::LoadFromStream(TnxSqlPSMReader& reader) {
  Unique = reader.ReadBoolean();
  Primary = reader.ReadBoolean();
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  FElements.clear();
  // An element takes at least its marker, version and name length.
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    FElements.push_back(reader.ReadNodeOf<TnxSqlIndexElement>(this));
}

// The element count goes out before the elements, since LoadFromStream uses it to know how many
// nodes to read. The order of the fields before it must match there as well.
void TnxSqlCREATEINDEX::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(Primary);
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteInteger(int32_t(FElements.size()));
  for (const auto& element : FElements) writer.WriteNode(*element);
}

std::u16string TnxSqlCREATEINDEX::GetSqlText() const {
  std::u16string text = u"CREATE";
  if (Unique) text += u" UNIQUE";
  text += u" INDEX " + CiWide(IndexName.Get()) + u" ON " + CiWide(TableName.Get()) + u" (";
  for (size_t i = 0; i < FElements.size(); ++i) {
    if (i) text += u", ";
    text += FElements[i]->GetSqlText();
  }
  return text + u")";
}

TnxResult TnxSqlCREATEINDEX::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                     int32_t&) {
  live = false;
  // Checked before the table is touched, so a refused statement does not take the exclusive open.
  CheckDDLAllowedHere();
  TnxSqlDatabaseProxy* own = DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  TnxSqlDatabaseProxy& database = *own->GetDatabaseProxy(DatabaseName.Get());
  const std::string tableName = TableName.Get();
  // Used twice: for the work itself, and again to undo it when a primary key is refused. It either
  // returns an open table or raises.
  const auto open = [&] {
    TnxSqlOpenedTable table = nxSqlOpenExclusive(database, tableName);
    if (!table) nxSqlRaiseCannotOpen(TableName);
    return table;
  };
  TnxSqlOpenedTable table = open();
  // A # table accepts an index just while it is empty. The test comes before any change to the
  // table.
  if (table->IsTemporaryTable() && table->GetRecordCount() > 0)
    throw Exception(
        "You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  std::vector<std::string> columns;
  std::vector<TnxIndexFieldDef> segments;
  // Resolves each element against the open table, in key order. A missing column or an unknown
  // collation raises in this loop, before the index is added, so the table is left as it was.
  for (const auto& element : FElements) {
    const std::string column = element->Column() ? element->Column()->GetColumnName() : "";
    TnxSqlFieldProxy* field = table->FindField(column);
    if (!field)
      throw Exception(Format("Column %s referenced in CREATE INDEX not found in table %s", column,
                             tableName));
    columns.push_back(column);
    const TnxSqlCompareFlags* flags = element->CompareFlags();
    // A segment refers to its column by field index and stores ascending, the reverse of the
    // element's flag: a DESC column passes false. An element without compare flags passes false
    // for each of those options.
    segments.emplace_back(field->FieldIndex(), !element->Descending, element->IgnoreCase,
                          flags && flags->IgnoreKanaType, flags && flags->IgnoreNonSpace,
                          flags && flags->IgnoreSymbols, flags && flags->IgnoreWidth,
                          uint32_t(element->GetLocale()), flags && flags->UseStringSort,
                          TnxNullBehaviour(element->NullBehaviour));
  }
  const std::string indexName = IndexName.Get();
  // UNIQUE and PRIMARY share the same duplicate rule, which makes an exception for NULL. For a
  // primary index that exception is closed below, by making the key columns required.
  table->AddConstraintIndex(indexName,
                            Unique || Primary ? nxIndexUniqueUnlessNull : nxIndexDuplicates,
                            Primary, segments, "");
  if (!Primary) return 0;
  // A NULL in a key column refuses the whole statement: no index stays.
  if (const TnxResult code = table->SetColumnsRequired(columns)) {
    // The index already exists at this point, so undoing means dropping it by name through a newly
    // opened table. The code from SetColumnsRequired is raised after the drop, so the caller
    // learns why the key was refused.
    table = open();
    table->DropIndex(indexName);
    throw EnxSqlException::CreateByCode(code);
  }
  return 0;
}

}  // namespace nx
