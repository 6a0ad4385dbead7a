/*
 * Turns a CREATE TABLE statement node into a real table, and lets that node be copied, compared,
 * stored and printed. Execute prepares the query if there is one, finds the target database,
 * refuses a name held by a view and then takes one of two paths: CreateFromQuery builds the table
 * from the query's result, CreateFromColumns from column definitions, LIKE sources and
 * constraints. The second path collects everything in one list of field definitions, whose
 * positions serve as field numbers for keys and foreign keys, so that list must be complete before
 * any constraint is looked up. Locale and code page names are resolved on demand and cached in the
 * node, and the stream carries the resolved numbers with the names.
 */
#include "nxsqlCreateTable.h"

#include <algorithm>

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlAlterTable.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlForeignKeyConstraint.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

std::u16string CtWide(std::string_view text) { return nxStringToWideString(text, 0); }
std::string CtNarrow(std::u16string_view text) {
  return nxWideStringBufferToString(text.data(), text.size(), 0);
}

// Writes the count first and then the nodes in order; CtReadList relies on exactly this layout.
template <class T>
void CtWriteList(TnxSqlPSMWriter& writer, const std::vector<std::unique_ptr<T>>& list) {
  writer.WriteInteger(int32_t(list.size()));
  for (const auto& node : list) writer.WriteNode(*node);
}

template <class T>
void CtReadList(TnxSqlPSMReader& reader, TnxSqlNode* parent,
                std::vector<std::unique_ptr<T>>& list) {
  list.clear();
  // A node takes at least its marker, version and name length.
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i) list.push_back(reader.ReadNodeOf<T>(parent));
}

// Gives every clone the new parent, so the copied list belongs wholly to the node that takes it.
// The target is emptied before the source is read, so the two must be different lists.
template <class T>
void CtCloneList(const std::vector<std::unique_ptr<T>>& from, TnxSqlNode* parent,
                 std::vector<std::unique_ptr<T>>& to) {
  to.clear();
  for (const auto& node : from) to.push_back(nxSqlCloneNode(node.get(), parent));
}

// Order counts: the lists (a, b) and (b, a) are not equal, even though they hold the same nodes.
template <class T>
bool CtListsEqual(const std::vector<std::unique_ptr<T>>& a,
                  const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TnxSqlNode::NodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

std::u16string CtColumnsText(const std::vector<std::unique_ptr<TnxSqlColumn>>& columns) {
  std::u16string text;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) text += u", ";
    text += columns[i]->GetSqlText();
  }
  return text;
}

// The default of a LIKE source column as a default kind.
int32_t CtLikeDefaultKind(TnxFieldDescriptor& field, Variant& value) {
  TnxDictionaryItem* descriptor = field.DefaultValueDescriptor();
  if (!descriptor) return nxSqlDefaultNone;
  if (auto* constant = dynamic_cast<TnxConstDefaultValueDescriptor*>(descriptor)) {
    constant->GetValueAsVariant(value);
    return nxSqlDefaultConstant;
  }
  if (dynamic_cast<TnxEmptyDefaultValueDescriptor*>(descriptor)) return nxSqlDefaultEmpty;
  if (dynamic_cast<TnxAutoGuidDefaultValueDescriptor*>(descriptor)) return nxSqlDefaultAutoGuid;
  if (dynamic_cast<TnxCurrentUserDefaultValueDescriptor*>(descriptor))
    return nxSqlDefaultCurrentUser;
  if (dynamic_cast<TnxCurrentDateTimeDefaultValueDescriptor*>(descriptor)) {
    // One descriptor class serves dates, times and timestamps, so the field's type decides which
    // kind it becomes. On a field of another type it is dropped and the new column gets no
    // default.
    switch (field.FieldType()) {
      case nxtDate: return nxSqlDefaultCurrentDate;
      case nxtTime: return nxSqlDefaultCurrentTime;
      case nxtDateTime: return nxSqlDefaultCurrentTimestamp;
      default: return nxSqlDefaultNone;
    }
  }
  return nxSqlDefaultNone;
}

// Gives the position of the first definition with that name, or -1. CreateFromColumns uses the
// position as the field number in index and foreign key definitions, so a result is valid only
// while nothing is inserted before it.
int32_t CtFindDef(const std::vector<TnxSqlFieldDef>& defs, std::string_view name) {
  for (size_t i = 0; i < defs.size(); ++i)
    if (SameFieldName(defs[i].Name, name)) return int32_t(i);
  return -1;
}

}  // namespace

// ------------------------------------------------------ table constraint

TnxSqlTableConstraint::TnxSqlTableConstraint(TnxSqlNode* parent) : TnxSqlNode(parent) {}

TnxSqlTableConstraint::~TnxSqlTableConstraint() = default;

TnxSqlCondExp* TnxSqlTableConstraint::SetCheckCondition(std::unique_ptr<TnxSqlCondExp> condition) {
  return nxSqlAdoptNode(FCheck, std::move(condition), this);
}

// The column may have been built under another node, so its parent is corrected before this
// constraint takes ownership. The column must not be null.
void TnxSqlTableConstraint::AddColumn(std::unique_ptr<TnxSqlColumn> column) {
  if (column->Parent() != this) column->Reparent(this);
  FColumns.push_back(std::move(column));
}

void TnxSqlTableConstraint::AddReferencedColumn(std::unique_ptr<TnxSqlColumn> column) {
  if (column->Parent() != this) column->Reparent(this);
  FReferenced.push_back(std::move(column));
}

// Nodes are cloned with this constraint as their parent, never shared, so source and copy can be
// changed or destroyed independently.
void TnxSqlTableConstraint::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTableConstraint>(source);
  ReferencedTable.Set(other.ReferencedTable.Get());
  ConstraintName.Set(other.ConstraintName.Get());
  PrimaryKey = other.PrimaryKey;
  Unique = other.Unique;
  OnUpdate = other.OnUpdate;
  OnDelete = other.OnDelete;
  FCheck = nxSqlCloneNode(other.FCheck.get(), this);
  CtCloneList(other.FColumns, this, FColumns);
  CtCloneList(other.FReferenced, this, FReferenced);
}

bool TnxSqlTableConstraint::Equals(const TnxSqlNode* other) const {
  const auto* c = OtherAs<TnxSqlTableConstraint>(other);
  return c && c->PrimaryKey == PrimaryKey && c->Unique == Unique && c->OnUpdate == OnUpdate &&
         c->OnDelete == OnDelete && c->ReferencedTable.Get() == ReferencedTable.Get() &&
         NodesEqual(FCheck.get(), c->FCheck.get()) && CtListsEqual(FColumns, c->FColumns) &&
         CtListsEqual(FReferenced, c->FReferenced);
}

// Reads the fields in the order SaveToStream writes them; a change to one needs the same change in
// the other.
void TnxSqlTableConstraint::LoadFromStream(TnxSqlPSMReader& reader) {
  FCheck = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  ConstraintName.Set(reader.ReadString());
  CtReadList(reader, this, FColumns);
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  // These values are set before the version test because the node may already hold others. A
  // version 1 stream ends after ReferencedTable, so it leaves an empty referenced column list and
  // the restrict action for both update and delete.
  FReferenced.clear();
  OnDelete = nxSqlActionRestrict;
  OnUpdate = nxSqlActionRestrict;
  if (reader.StreamVersion() < 2) return;
  CtReadList(reader, this, FReferenced);
  OnDelete = reader.ReadInteger();
  OnUpdate = reader.ReadInteger();
}

void TnxSqlTableConstraint::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(FCheck.get());
  writer.WriteString(ConstraintName.Get());
  CtWriteList(writer, FColumns);
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteString(ReferencedTable.Get());
  CtWriteList(writer, FReferenced);
  writer.WriteInteger(OnDelete);
  writer.WriteInteger(OnUpdate);
}

std::u16string TnxSqlTableConstraint::GetSqlText() const {
  // A CHECK condition is tested first and decides the text alone. Otherwise PrimaryKey wins over
  // Unique, and a constraint with none of the three counts as a foreign key, the same rule as in
  // IsForeignKey.
  if (FCheck) return u"CHECK(" + FCheck->GetSqlText() + u")";
  std::u16string head = PrimaryKey ? u"PRIMARY KEY (" : Unique ? u"UNIQUE (" : u"FOREIGN KEY (";
  std::u16string text = head + CtColumnsText(FColumns) + u") ";
  if (IsForeignKey()) text += u" REFERENCES " + CtWide(ReferencedTable.Get());
  return text;
}

void TnxSqlTableConstraint::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                      void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FCheck) FCheck->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------ statement

TnxSqlCREATETABLE::TnxSqlCREATETABLE(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

// The query is unprepared and released here, while the statement that is its parent still has all
// its members.
TnxSqlCREATETABLE::~TnxSqlCREATETABLE() {
  if (FQueryPrepared) Unprepare();
  FQuery.reset();
}

TnxSqlCompareFlags* TnxSqlCREATETABLE::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  return nxSqlAdoptNode(FCompareFlags, std::move(flags), this);
}

void TnxSqlCREATETABLE::AddColumn(std::unique_ptr<TnxSqlTableElement> element) {
  if (element->Parent() != this) element->Reparent(this);
  FColumns.push_back(std::move(element));
}

void TnxSqlCREATETABLE::AddConstraint(std::unique_ptr<TnxSqlTableConstraint> constraint) {
  if (constraint->Parent() != this) constraint->Reparent(this);
  FConstraints.push_back(std::move(constraint));
}

// Records how many column definitions came before the item. In "(a, LIKE t, b)" the item gets
// position 1, and CreateFromColumns later puts the columns of t between a and b. Items must
// therefore be added in the order they are written, mixed with the AddColumn calls.
void TnxSqlCREATETABLE::AddLikeTable(std::unique_ptr<TnxSqlCloneName> item) {
  if (item->Parent() != this) item->Reparent(this);
  item->Position = ColumnCount();
  FLikes.push_back(std::move(item));
}

TnxSqlNodeList* TnxSqlCREATETABLE::SetAsColumnNames(std::unique_ptr<TnxSqlNodeList> list) {
  return nxSqlAdoptNode(FAsColumns, std::move(list), this);
}

TnxSqlSELECT* TnxSqlCREATETABLE::SetQuery(std::unique_ptr<TnxSqlSELECT> query) {
  return nxSqlAdoptNode(FQuery, std::move(query), this);
}

// An explicit number wins, then the cached result of an earlier lookup, then the collation name; 0
// means that neither was given. The cache is not tied to the name, so Collation has to be final
// before the first successful lookup. An unknown name throws, with its position in the statement
// when the token is still known.
int32_t TnxSqlCREATETABLE::GetLocale() const {
  if (LocaleNumber != 0) return LocaleNumber;
  if (FResolvedLocale != 0) return FResolvedLocale;
  const std::string name = Collation.Get();
  if (name.empty()) return 0;
  const int32_t locale = nxLocaleFromName(name);
  if (locale < 0) {
    if (Collation.Token())
      throw Exception(Format("Invalid collation name:%s %s", name,
                             TokenPositionText(Collation.Token())));
    throw Exception("Invalid collation name:" + name);
  }
  FResolvedLocale = locale;
  return locale;
}

int32_t TnxSqlCREATETABLE::GetCodePage() const {
  if (CodePageNumber != 0) return CodePageNumber;
  if (FResolvedCodePage != 0) return FResolvedCodePage;
  const std::string name = CharacterSet.Get();
  if (name.empty()) return 0;
  const int32_t codePage = nxCodePageFromName(name);
  // Unlike a locale, where only a negative result is refused, a code page of 0 also counts as
  // unknown here.
  if (codePage <= 0) throw Exception("Invalid character set:" + name);
  FResolvedCodePage = codePage;
  return codePage;
}

void TnxSqlCREATETABLE::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCREATETABLE>(source);
  LocaleNumber = other.LocaleNumber;
  CodePageNumber = other.CodePageNumber;
  // The cached numbers travel with the names they came from; otherwise values cached earlier in
  // this node would be used for the new names.
  FResolvedLocale = other.FResolvedLocale;
  FResolvedCodePage = other.FResolvedCodePage;
  Collation.Set(other.Collation.Get());
  CharacterSet.Set(other.CharacterSet.Get());
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  BlockSize = other.BlockSize;
  WithNoData = other.WithNoData;
  InitialSize = other.InitialSize;
  GrowSize = other.GrowSize;
  Description.Set(other.Description.Get());
  EncryptionEngine.Set(other.EncryptionEngine.Get());
  EncryptionPassword.Set(other.EncryptionPassword.Get());
  StorageEngine.Set(other.StorageEngine.Get());
  FCompareFlags = nxSqlCloneNode(other.FCompareFlags.get(), this);
  CtCloneList(other.FColumns, this, FColumns);
  CtCloneList(other.FConstraints, this, FConstraints);
  CtCloneList(other.FLikes, this, FLikes);
  FAsColumns = nxSqlCloneNode(other.FAsColumns.get(), this);
  // The old query must be unprepared before it is replaced. This also clears FQueryPrepared, so
  // the clone, which has not been prepared by this statement, goes through Prepare again.
  if (FQueryPrepared) Unprepare();
  FQuery = nxSqlCloneNode(other.FQuery.get(), this);
}

// The cached locale and code page are left out, because they depend only on the names compared
// here and on whether a lookup has happened yet. Two equal statements may differ in them.
bool TnxSqlCREATETABLE::Equals(const TnxSqlNode* other) const {
  const auto* t = OtherAs<TnxSqlCREATETABLE>(other);
  return t && t->TableName.Get() == TableName.Get() && t->BlockSize == BlockSize &&
         t->InitialSize == InitialSize && t->GrowSize == GrowSize &&
         t->CharacterSet.Get() == CharacterSet.Get() && t->CodePageNumber == CodePageNumber &&
         t->Collation.Get() == Collation.Get() && t->LocaleNumber == LocaleNumber &&
         NodesEqual(FCompareFlags.get(), t->FCompareFlags.get()) &&
         t->EncryptionEngine.Get() == EncryptionEngine.Get() &&
         t->EncryptionPassword.Get() == EncryptionPassword.Get() &&
         t->StorageEngine.Get() == StorageEngine.Get() && t->WithNoData == WithNoData &&
         NodesEqual(FQuery.get(), t->FQuery.get()) &&
         NodesEqual(FAsColumns.get(), t->FAsColumns.get()) &&
         t->Description.Get() == Description.Get() && CtListsEqual(FColumns, t->FColumns) &&
         CtListsEqual(FConstraints, t->FConstraints) && CtListsEqual(FLikes, t->FLikes);
}

void TnxSqlCREATETABLE::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Both lookups can throw on an unknown name, so they run before the first write and a failure
  // leaves nothing of this statement's fields in the stream.
  const int32_t codePage = GetCodePage();
  const int32_t locale = GetLocale();
  writer.WriteString(TableName.Get());
  writer.WriteInteger(BlockSize);
  writer.WriteInteger(GrowSize);
  writer.WriteInteger(InitialSize);
  writer.WriteWideString(Description.Get());
  writer.WriteString(StorageEngine.Get());
  writer.WriteString(EncryptionEngine.Get());
  writer.WriteString(EncryptionPassword.Get());
  writer.WriteString(CharacterSet.Get());
  writer.WriteInteger(codePage);
  writer.WriteString(Collation.Get());
  writer.WriteInteger(locale);
  writer.WriteOptionalNode(FQuery.get());
  writer.WriteOptionalNode(FAsColumns.get());
  writer.WriteBoolean(WithNoData);
  CtWriteList(writer, FColumns);
  CtWriteList(writer, FConstraints);
  CtWriteList(writer, FLikes);
}

void TnxSqlCREATETABLE::LoadFromStream(TnxSqlPSMReader& reader) {
  if (FQueryPrepared) Unprepare();
  TableName.Set(reader.ReadString());
  // The stream holds no database name, so one left from an earlier use of this node is cleared.
  DatabaseName.Set("");
  BlockSize = reader.ReadInteger();
  GrowSize = reader.ReadInteger();
  InitialSize = reader.ReadInteger();
  Description.Set(reader.ReadWideString());
  StorageEngine.Set(reader.ReadString());
  EncryptionEngine.Set(reader.ReadString());
  EncryptionPassword.Set(reader.ReadString());
  CharacterSet.Set(reader.ReadString());
  const int32_t codePage = reader.ReadInteger();
  Collation.Set(reader.ReadString());
  const int32_t locale = reader.ReadInteger();
  // The stream has one number for each setting, whether it was given directly or found by name.
  // With a name present it goes into the cache, without one into the explicit field: a stored code
  // page of 1252 lands in CodePageNumber if CharacterSet is empty, and in FResolvedCodePage if it
  // is not. The names must be read before this choice can be made.
  const bool setNamed = !CharacterSet.Get().empty(), named = !Collation.Get().empty();
  CodePageNumber = setNamed ? 0 : codePage;
  FResolvedCodePage = setNamed ? codePage : 0;
  LocaleNumber = named ? 0 : locale;
  FResolvedLocale = named ? locale : 0;
  nxSqlCheckStoredNames(Collation, FResolvedLocale, CharacterSet, FResolvedCodePage);
  FQuery = reader.ReadOptionalNodeOf<TnxSqlSELECT>(this);
  FAsColumns = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  WithNoData = reader.ReadBoolean();
  CtReadList(reader, this, FColumns);
  CtReadList(reader, this, FConstraints);
  CtReadList(reader, this, FLikes);
}

std::u16string TnxSqlCREATETABLE::GetSqlText() const {
  const PTokenEntry token = TableName.Token();
  // Prefers the token from the original statement, so the name appears as it was written there; a
  // node without a token falls back to the stored name.
  std::u16string text = u"CREATE TABLE " + (token ? TokenTextW(token) : CtWide(TableName.Get()));
  text += u" ";
  // The size is written only when it differs from the default of 4; a BlockSize of 8 gives
  // "BLOCKSIZE: 8 K ".
  if (BlockSize != 4) text += u"BLOCKSIZE: " + CtWide(std::to_string(BlockSize)) + u" K ";
  if (!FColumns.empty()) {
    text += u"(";
    for (size_t i = 0; i < FColumns.size(); ++i) {
      if (i) text += u", ";
      text += FColumns[i]->GetSqlText();
    }
    text += u") ";
  }
  for (const auto& constraint : FConstraints) text += constraint->GetSqlText();
  return text;
}

void TnxSqlCREATETABLE::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool enterQueries) {
  callback(userData, this, data);
  if (FQuery) FQuery->EnumNodes(callback, userData, data, enterQueries);
}

// Does nothing without a query or when the query is already prepared, so Execute can call it every
// time. After a failure that is not rethrown FQueryPrepared stays false, and the next call tries
// again.
void TnxSqlCREATETABLE::Prepare(bool initial, TnxSqlContext* context) {
  if (!FQuery || FQueryPrepared) return;
  try {
    FQuery->Prepare(initial, context);
    FQueryPrepared = true;
  } catch (const std::exception& e) {
    // Releases whatever the failed attempt had already bound, before the error is either passed on
    // or dropped. The test below depends on the message containing the word "Ambiguous" with that
    // capital letter, so rewording such a message changes which errors stop preparation.
    FQuery->Unprepare();
    // Only an ambiguity is final; anything else may bind at execution.
    if (std::string_view(e.what()).find("Ambiguous") != std::string_view::npos) throw;
  }
}

void TnxSqlCREATETABLE::Unprepare() {
  if (FQuery) FQuery->Unprepare();
  FQueryPrepared = false;
}

// LIKE sources count as references too, since the new table's fields are read from them when the
// statement runs.
bool TnxSqlCREATETABLE::ReferencesTable(std::string_view tableName) {
  if (FQuery && FQuery->ReferencesTable(tableName)) return true;
  for (const auto& like : FLikes)
    if (nxSqlSameName(like->TableName.Get(), tableName)) return true;
  return false;
}

bool TnxSqlCREATETABLE::ReferencesColumn(std::string_view tableName,
                                         std::string_view columnName) {
  if (FQuery && FQuery->ReferencesColumn(tableName, columnName)) return true;
  // LIKE takes over all fields of its source, so any column name asked for on that table counts as
  // referenced, without checking that it exists.
  for (const auto& like : FLikes)
    if (nxSqlSameName(like->TableName.Get(), tableName)) return true;
  return false;
}

TnxResult TnxSqlCREATETABLE::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*&,
                                     int32_t&, int32_t&) {
  // The statement yields no cursor, so the cursor and the row counters are left untouched.
  live = false;
  Prepare(false, context);
  CheckDDLAllowedHere();
  TnxSqlDatabaseProxy* own = DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  // An alias in DatabaseName only moves the new table. The query and the LIKE sources are still
  // resolved from the statement's own database proxy, which is why both proxies are needed further
  // on.
  TnxSqlDatabaseProxy& target = *own->GetDatabaseProxy(DatabaseName.Get());
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(target);
  // Taken before the view check and held until the method ends, so the check and the creation of
  // the table run under the same lock. The dictionary may be null, and then the view check is
  // skipped.
  TnxSqlPSMLock lock(dictionary);
  const std::string name = TableName.Get();
  const std::string position = TokenPositionText(TableName.Token());
  if (dictionary && dictionary->ViewExists(name))
    throw Exception(Format(
        "Error %s: A table (view) named \"%s\" already exists in the target database", position,
        name));
  if (FQuery)
    CreateFromQuery(context, target);
  else
    CreateFromColumns(context, target);
  return 0;
}

void TnxSqlCREATETABLE::CreateFromQuery(TnxSqlContext* context, TnxSqlDatabaseProxy& target) {
  const std::string name = TableName.Get();
  // Tested before the query runs, so a taken name costs no query work and is reported with its
  // position in the statement.
  if (target.TableExists(name, ""))
    throw Exception(Format("Error %s: A table named \"%s\" already exists in the target database",
                           TokenPositionText(TableName.Token()), name));
  // The query reads from the statement's own database, not from target, which may be another one.
  FQuery->SetDatabaseProxy(DatabaseProxy());
  // New column names in the order of the AS list. Without such a list it stays empty and is passed
  // on that way.
  std::vector<std::string> names;
  if (FAsColumns)
    for (int32_t i = 0; i < FAsColumns->GetCount(); ++i)
      if (auto* item = dynamic_cast<TnxSqlInsertItem*>(FAsColumns->GetItem(i)))
        names.push_back(item->GetColumnName());
  // A query whose rows would go into its result as they are made makes
  // them straight in the new table's record buffer instead: no result
  // table filled and read back.
  if (!WithNoData)
    if (const std::unique_ptr<TnxSqlTableProxy> columns =
            nxSqlStreamableResultTable(*FQuery, context)) {
      // Receives each finished row as the current record buffer of the new table, so all that is
      // left to do is insert it.
      class TInsert final : public TnxSqlRowSink {
      public:
        void TakeRow(TnxSqlTableProxy& table) override { table.InsertRecord(false); }
      } insert;
      // The callback runs the query against the table that FillNewTable hands it. A true result
      // means the work is done; a false one falls through to opening the query as a table and
      // copying that.
      if (columns->FillNewTable(DatabaseName.Get(), name, names, [&](TnxSqlTableProxy& table) {
            nxSqlStreamRows(*FQuery, context, table, insert);
          }))
        return;
    }
  // WITH NO DATA is passed on twice: the query is opened without asking for its rows, and the copy
  // below is told to leave them out.
  TnxSqlTableProxy* result = FQuery->OpenAsTable(context, !WithNoData);
  // The name was refused above when taken: a table made meanwhile stays.
  result->CopyToNewTable(DatabaseName.Get(), name, !WithNoData, names, true, false);
}

// Works in a fixed order: block size and primary key count, field definitions, LIKE columns, keys
// and checks, foreign keys, then creation. Everything up to CreateTable only fills lists in
// memory, so an error in those steps leaves no new table behind. Steps that look up fields by name
// must come after the LIKE columns are in place, because inserting them shifts the positions.
void TnxSqlCREATETABLE::CreateFromColumns(TnxSqlContext* context, TnxSqlDatabaseProxy& target) {
  TnxSqlCreateTableArgs args;
  args.TableName = TableName.Get();
  // The worker takes an index instead of a size: 4 becomes 0, 8 becomes 1, and so on up to 64,
  // which becomes 4. Any other value is refused.
  switch (BlockSize) {
    case 4: args.BlockSizeIndex = 0; break;
    case 8: args.BlockSizeIndex = 1; break;
    case 16: args.BlockSizeIndex = 2; break;
    case 32: args.BlockSizeIndex = 3; break;
    case 64: args.BlockSizeIndex = 4; break;
    default: throw Exception("Invalid block size specified for CREATE TABLE");
  }
  // Counts column-level and table-level definitions together. Marking two columns as PRIMARY KEY
  // is therefore an error; a key over both has to be one table constraint.
  int32_t primaryKeys = 0;
  for (const auto& element : FColumns) primaryKeys += element->PrimaryKey ? 1 : 0;
  for (const auto& constraint : FConstraints) primaryKeys += constraint->PrimaryKey ? 1 : 0;
  if (primaryKeys > 1) throw Exception("Only one primary key definition may exist per table");

  // The column definitions, then the LIKE columns where each item stood.
  std::vector<std::unique_ptr<TnxLocaleDescriptor>> locales;
  // The definitions hold plain pointers to these descriptors, so locales owns them until the table
  // is made. Each sits in its own allocation, so growth of the vector does not move it. A null
  // result means the column has no locale of its own.
  const auto localeFor = [&](int32_t locale, int32_t codePage,
                             const TnxSqlCompareFlags* flags) -> TnxLocaleDescriptor* {
    std::unique_ptr<TnxLocaleDescriptor> descriptor =
        nxSqlMakeLocaleDescriptor(locale, codePage, flags);
    if (!descriptor) return nullptr;
    locales.push_back(std::move(descriptor));
    return locales.back().get();
  };
  std::vector<TnxSqlFieldDef> defs;
  for (const auto& element : FColumns) {
    TnxSqlFieldDef def;
    def.Name = element->GetColumnName();
    def.Description = CtNarrow(element->Description.Get());
    def.Locale = localeFor(element->GetLocale(), element->GetCodePage(), element->CompareFlags());
    element->GetDefaultValue(context, def.DefaultValue);
    def.DefaultKind = element->DefaultKind;
    // A primary key column is required even when NOT NULL was not written.
    def.Required = element->NotNull || element->PrimaryKey;
    def.AutoIncStep = element->AutoIncStep;
    def.AutoIncStart = element->AutoIncStart;
    def.Decimals = element->Decimals;
    def.Size = element->Size;
    def.FieldType = element->FieldType;
    defs.push_back(std::move(def));
  }
  // Keeps every LIKE source open until the method ends, because the new definitions hold locale
  // descriptor pointers obtained from its fields.
  std::vector<std::unique_ptr<TnxSqlTableProxy>> sources;
  bool autoIncKept = false, recRevKept = false;
  // Items are taken last to first, so an insertion never shifts the place recorded for an item
  // still to come. Two items with the same position also keep their written order, since the
  // earlier one is inserted later and in front.
  for (size_t l = FLikes.size(); l-- > 0;) {
    const TnxSqlCloneName& like = *FLikes[l];
    const std::string sourceName = like.TableName.Get();
    // The source is found from the statement's own database, even when the new table goes
    // elsewhere.
    TnxSqlDatabaseProxy* database = DatabaseProxy()->GetDatabaseProxy(like.DatabaseName.Get());
    std::unique_ptr<TnxSqlTableProxy> source(
        database->OpenTable(nullptr, "", "", false, 0, "", sourceName));
    if (!source) RaiseCannotOpenTable(sourceName);
    // Limits the position to the range from 0 to the current number of definitions, so the
    // insertion point is always valid.
    const size_t at = std::min(size_t(std::max(like.Position, 0)), defs.size());
    // Fields also go last to first, each inserted at the same place. With definitions a, b and a
    // source holding x, y at position 1, the list becomes a, y, b and then a, x, y, b.
    for (int32_t f = source->GetFieldCount(); f-- > 0;) {
      TnxSqlFieldProxy& field = source->GetField(f);
      TnxFieldDescriptor* descriptor = field.FieldDescriptor();
      TnxSqlFieldDef def;
      def.Name = field.GetName();
      def.FieldType = field.RealType();
      // Only one auto-increment and one record revision column survive among the LIKE columns;
      // further ones become plain nxtWord32. Because of the backward walk the last one in table
      // order is kept: if t and u each bring an auto-increment column in "LIKE t, LIKE u", the one
      // from u stays.
      if (def.FieldType == nxtAutoInc) {
        if (autoIncKept) def.FieldType = nxtWord32;
        autoIncKept = true;
      } else if (def.FieldType == nxtRecRev) {
        if (recRevKept) def.FieldType = nxtWord32;
        recRevKept = true;
      }
      def.Size = field.GetUnits();
      def.Decimals = field.GetDecimals();
      // A field without a descriptor counts as not required and gets no default.
      def.Required = descriptor && descriptor->fdRequired();
      def.Locale = field.GetLocaleDescriptor();
      if (descriptor) def.DefaultKind = CtLikeDefaultKind(*descriptor, def.DefaultValue);
      defs.insert(defs.begin() + ptrdiff_t(at), std::move(def));
    }
    sources.push_back(std::move(source));
  }

  // Keys: column-level first, in column order, then the table constraints.
  std::vector<std::vector<int32_t>> keySets;
  // Appends one key to the flat integer list. A first key, primary, over fields 0 and 2 adds the
  // ignore-nulls flag, 1, 0, then 0, 0, 2, 0 and the closing -1. The third number is the index of
  // the key's name, so it must be taken before the name is pushed.
  const auto addKey = [&](bool primary, const std::string& keyName,
                          const std::vector<int32_t>& fields) {
    // Compares field lists including their order, so (a, b) and (b, a) are two different keys,
    // while UNIQUE on a column that is also the whole primary key is refused.
    if (std::find(keySets.begin(), keySets.end(), fields) != keySets.end())
      throw Exception("Multiple unique constraints defined for the same set of columns");
    keySets.push_back(fields);
    args.IndexDefs.push_back(nxSqlIndexDefUniqueIgnoreNulls);
    args.IndexDefs.push_back(primary ? 1 : 0);
    args.IndexDefs.push_back(int32_t(args.ConstraintNames.size()));
    // Names are cut to 255 characters. An unnamed key still adds an empty entry, which keeps the
    // name indexes in step with the keys.
    args.ConstraintNames.push_back(keyName.substr(0, 255));
    for (const int32_t field : fields) {
      args.IndexDefs.push_back(field);
      args.IndexDefs.push_back(0);
    }
    args.IndexDefs.push_back(-1);
  };
  // Stores the check as its name, "@" and the condition text; an unnamed check starts with "@".
  // The text is built before the validity test because the error message quotes it.
  const auto checkEntry = [&](const std::string& checkName, TnxSqlCondExp& condition) {
    const std::string text = CtNarrow(condition.GetSqlText());
    if (!condition.IsValidCheckCondition())
      throw Exception(Format("The check condition \"%s\" is invalid", text));
    args.Checks.push_back(checkName + "@" + text);
  };
  // A column marked both PRIMARY KEY and UNIQUE gets a single key, under the primary key's name.
  for (const auto& element : FColumns) {
    if (!element->PrimaryKey && !element->Unique) continue;
    const int32_t field = CtFindDef(defs, element->GetColumnName());
    const std::string keyName =
        element->PrimaryKey ? element->PrimaryKeyName.Get() : element->UniqueName.Get();
    addKey(element->PrimaryKey, keyName, {field});
  }
  for (const auto& element : FColumns)
    if (TnxSqlCondExp* condition = element->CheckCondition())
      checkEntry(element->CheckName.Get(), *condition);
  for (const auto& constraint : FConstraints) {
    if (!constraint->PrimaryKey && !constraint->Unique) continue;
    std::vector<int32_t> fields;
    for (int32_t c = 0; c < constraint->ColumnCount(); ++c) {
      const std::string column(Trim(constraint->GetColumn(c).GetColumnName()));
      // Compares with the earlier columns of the same constraint: for (a, b, a) the third column
      // meets the first and the statement is refused.
      for (int32_t d = 0; d < c; ++d)
        if (SameFieldName(Trim(constraint->GetColumn(d).GetColumnName()), column))
          throw Exception("Compound constraints may refer to the same column only once");
      // Searches the merged list, so a constraint may also name a column that came from a LIKE
      // source.
      const int32_t field = CtFindDef(defs, column);
      if (field < 0) throw Exception(Format("Unknown constraint column:\"%s\"", column));
      if (constraint->PrimaryKey) {
        // The definition was built before the table constraints were looked at, so it is corrected
        // here. The loop below also sets NotNull on the statement's own column node, so running
        // the statement changes it; a LIKE column has no such node.
        defs[size_t(field)].Required = true;
        for (const auto& element : FColumns)
          if (SameFieldName(element->GetColumnName(), column)) element->NotNull = true;
      }
      fields.push_back(field);
    }
    addKey(constraint->PrimaryKey, constraint->ConstraintName.Get(), fields);
  }
  for (const auto& constraint : FConstraints)
    if (TnxSqlCondExp* condition = constraint->CheckCondition())
      checkEntry(constraint->ConstraintName.Get(), *condition);

  // Foreign keys: of the column definitions, then of the table
  // constraints. One to the new table itself is added once the table is
  // there, as ALTER TABLE ... ADD CONSTRAINT.
  std::vector<std::unique_ptr<TnxSqlForeignKeyConstraint>> foreignKeys;
  std::vector<std::unique_ptr<TnxSqlALTERTABLE>> selfReferences;
  // Handles one foreign key in either of two ways: a key to the new table becomes an ALTER TABLE
  // to run later, any other is resolved now and passed to CreateTable.
  const auto addForeignKey = [&](const std::string& keyName, const std::string& referenced,
                                 int32_t onUpdate, int32_t onDelete,
                                 const std::vector<const TnxSqlColumn*>& columns,
                                 const std::vector<const TnxSqlColumn*>& referencedColumns) {
    if (SameFieldName(referenced, args.TableName)) {
      auto alter = std::make_unique<TnxSqlALTERTABLE>(this);
      alter->TableName.Set(args.TableName);
      alter->Action = nxSqlAlterAddConstraint;
      auto constraint = std::make_unique<TnxSqlTableConstraint>(alter.get());
      constraint->ConstraintName.Set(keyName);
      constraint->ReferencedTable.Set(referenced);
      constraint->OnUpdate = onUpdate;
      constraint->OnDelete = onDelete;
      // The columns still belong to this statement, so the new constraint gets clones. If no
      // referenced columns were given, the key's own columns are used in their place.
      for (const TnxSqlColumn* column : columns)
        constraint->AddColumn(nxSqlCloneNode(column, constraint.get()));
      for (const TnxSqlColumn* column : referencedColumns.empty() ? columns : referencedColumns)
        constraint->AddReferencedColumn(nxSqlCloneNode(column, constraint.get()));
      alter->SetConstraint(std::move(constraint));
      selfReferences.push_back(std::move(alter));
      return;
    }
    auto foreignKey = std::make_unique<TnxSqlForeignKeyConstraint>();
    foreignKey->Name = keyName;
    foreignKey->ReferencedTable = referenced;
    foreignKey->UpdateAction = onUpdate;
    foreignKey->DeleteAction = onDelete;
    std::vector<std::string> names;
    for (const TnxSqlColumn* column : columns) {
      const std::string name(Trim(column->GetColumnName()));
      const int32_t field = CtFindDef(defs, name);
      if (field < 0) throw Exception(Format("Unknown constraint column:\"%s\"", name));
      // Takes the type from the merged definition, so a LIKE column that was turned into nxtWord32
      // above enters the key with its new type.
      foreignKey->AddColumn(field, defs[size_t(field)].FieldType);
      names.push_back(name);
    }
    for (const TnxSqlColumn* column : referencedColumns)
      foreignKey->AddReferencedColumn(column->GetColumnName());
    // The referenced table is looked up in the database that receives the new table, not in the
    // statement's own.
    target.FindForeignKeyTargetIndex(referenced, args.TableName, names, *foreignKey, nullptr);
    foreignKeys.push_back(std::move(foreignKey));
  };
  for (const auto& element : FColumns) {
    if (!element->HasReferences) continue;
    std::vector<const TnxSqlColumn*> referencedColumns;
    // A column-level reference names at most one referenced column; an empty list means none was
    // written.
    if (element->ReferencedColumn()) referencedColumns.push_back(element->ReferencedColumn());
    addForeignKey(element->ForeignKeyName.Get(), element->ReferencedTable.Get(),
                  element->OnUpdate, element->OnDelete, {element->Column()}, referencedColumns);
  }
  for (const auto& constraint : FConstraints) {
    if (!constraint->IsForeignKey()) continue;
    std::vector<const TnxSqlColumn*> columns, referencedColumns;
    for (int32_t c = 0; c < constraint->ColumnCount(); ++c)
      columns.push_back(&constraint->GetColumn(c));
    for (int32_t c = 0; c < constraint->ReferencedColumnCount(); ++c)
      referencedColumns.push_back(&constraint->GetReferencedColumn(c));
    addForeignKey(constraint->ConstraintName.Get(), constraint->ReferencedTable.Get(),
                  constraint->OnUpdate, constraint->OnDelete, columns, referencedColumns);
  }
  // args holds plain pointers, so foreignKeys must live until CreateTable returns.
  for (const auto& foreignKey : foreignKeys) args.ForeignKeys.push_back(foreignKey.get());

  TnxSqlFieldDefList columns;
  // Moves the definitions out, so defs must not be read after this loop; all lookups by name are
  // finished by now.
  for (TnxSqlFieldDef& def : defs) columns.AddField(std::move(def));
  args.Columns = &columns;
  // An unknown collation or character set name throws here at the latest, still before the table
  // exists.
  args.LocaleId = uint32_t(GetLocale());
  args.CodePage = uint32_t(GetCodePage());
  if (FCompareFlags) {
    args.UseStringSort = FCompareFlags->UseStringSort;
    args.IgnoreKanaType = FCompareFlags->IgnoreKanaType;
    args.IgnoreWidth = FCompareFlags->IgnoreWidth;
    args.IgnoreNonSpace = FCompareFlags->IgnoreNonSpace;
    args.IgnoreSymbols = FCompareFlags->IgnoreSymbols;
  }
  args.EncryptionEngine = EncryptionEngine.Get();
  args.Password = EncryptionPassword.Get();
  args.RecordEngine = StorageEngine.Get();
  args.Description = CtNarrow(Description.Get());
  args.GrowSize = GrowSize;
  args.InitialSize = InitialSize;
  target.CreateTable(args);
  // A failure here leaves the table created.
  for (const auto& alter : selfReferences) {
    // The table was made in target, so the ALTER TABLE has to run there as well. Its cursor and
    // row counts go into local variables and are dropped.
    alter->SetDatabaseProxy(&target);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    alter->Execute(context, live, cursor, read, affected);
  }
}

}  // namespace nx
