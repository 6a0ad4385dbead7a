/*
 * Runs a parsed ALTER TABLE statement against a table database and carries the statement through
 * copying, comparison, streaming and SQL text. Execution resolves the database, opens the table
 * exclusively and hands that opening to one action; renaming the table works by name and skips the
 * opening. Actions that change the structure in two steps replace the opening in between, so it
 * travels by reference. Before a column or table is dropped, renamed or recast, the dependency
 * checks may refuse by throwing. Removing a foreign key touches both tables: the master's side
 * goes first and is remembered, so that a later failure can put it back.
 */
#include "nxsqlAlterTable.h"

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlCondExp.h"
#include "nxsqlCreateTable.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlForeignKeyConstraint.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

namespace {

std::u16string AtWide(std::string_view text) { return nxStringToWideString(text, 0); }
std::string AtNarrow(std::u16string_view text) {
  return nxWideStringBufferToString(text.data(), text.size(), 0);
}

// The stored objects asked about dependants, in the order they are asked.
struct TAtDependantKind {
  // The order of the rows decides which dependant is reported when several exist: a trigger is
  // named before a view. Text goes straight into the error message.
  TnxSqlPSMKind Kind;
  const char* Text;
};
constexpr TAtDependantKind kAtDependantKinds[] = {
    {TnxSqlPSMKind::Trigger, "trigger"},
    {TnxSqlPSMKind::Function, "user-defined function"},
    {TnxSqlPSMKind::Procedure, "stored procedure"},
    {TnxSqlPSMKind::View, "view"}};

// Flags all off are the same as none.
uint32_t AtFlagBits(const TnxSqlCompareFlags* flags) {
  return flags ? flags->GetCompareFlags() : 0;
}

// One index as read at a single moment. The strings and segments are the struct's own, so a caller
// can go on using them while it changes or reopens the table.
struct TAtIndexInfo {
  std::string Name;
  std::string Constraint;
  uint8_t Mode = 0;
  TnxSqlIndexSegmentInfoArray Segments;
};

// Every index of the table with its key segments.
std::vector<TAtIndexInfo> AtIndexes(TnxSqlTableProxy& table) {
  std::vector<TAtIndexInfo> indexes(size_t(table.GetIndexCount()));
  for (size_t i = 0; i < indexes.size(); ++i) {
    TAtIndexInfo& index = indexes[i];
    table.GetIndexName(int32_t(i), index.Name);
    // Both values are outputs the call insists on; nothing here uses them, and the number of
    // segments is taken from the array instead.
    int32_t segmentCount = 0;
    bool filtered = false;
    table.GetIndexInfo(index.Name, index.Mode, index.Constraint, index.Segments, segmentCount,
                       filtered);
  }
  return indexes;
}

// Bridges the two error styles: proxy calls that return a code go through here, so a non-zero
// result stops the statement as an exception.
void AtRaiseIfFailed(TnxResult code) {
  if (code != 0) throw EnxSqlException::CreateByCode(code);
}

}  // namespace

// Throws at the first stored object found to refer to the table or, when columnName is not empty,
// to that column. The verb, such as "dropped", is spliced into the format string itself, so it
// must not contain a percent sign; table and column names are passed as arguments and may contain
// one.
void nxSqlCheckStoredDependants(TnxSqlDatabaseProxy& database, std::string_view tableName,
                                std::string_view columnName, std::string_view verb) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  // A database without a dictionary has no stored objects to ask, so the check passes.
  if (!dictionary) return;
  // Held across all the queries and released by scope, also when one of them ends in a throw.
  TnxSqlPSMLock lock(dictionary);
  const std::string table(tableName), column(columnName);
  for (const auto& kind : kAtDependantKinds) {
    std::string found;
    // An empty column name selects the table-wide question; RenameTableAction relies on this.
    if (column.empty()) {
      if (dictionary->FindReferencingTable(kind.Kind, table, "", found))
        throw Exception(Format("The table \"%s\" cannot be " + std::string(verb) +
                                   ". It is referred to from the " + kind.Text + " \"%s\"",
                               table, found));
    } else if (dictionary->FindReferencingColumn(kind.Kind, table, column, "", found)) {
      throw Exception(Format("The column \"%s.%s\" cannot be " + std::string(verb) +
                                 ". It is referred to from the " + kind.Text + " \"%s\"",
                             table, column, found));
    }
  }
}

// Recovers the master table's name from the name of a detail index. The name reads as prefix, some
// text, a dollar sign, then the master: with P for the prefix, "P3$Orders" gives Master "Orders".
// The first dollar after the prefix splits, so "P3$A$B" gives "A$B". Without the prefix or the
// dollar, Master stays as a new link has it.
TnxSqlForeignKeyLink nxSqlForeignKeyLinkOf(const std::string& detailIndex) {
  TnxSqlForeignKeyLink link;
  link.DetailIndex = detailIndex;
  const size_t prefix = detailIndex.find(nxSqlForeignKeyDetailIndexPrefix);
  if (prefix == std::string::npos) return link;
  // The search starts behind the prefix, so a dollar sign inside the prefix itself cannot be taken
  // for the separator.
  const size_t dollar =
      detailIndex.find('$', prefix + nxSqlForeignKeyDetailIndexPrefix.size());
  if (dollar != std::string::npos) link.Master = detailIndex.substr(dollar + 1);
  return link;
}

// Finds the foreign keys in which this table is the detail, judged by index name alone. The result
// holds copies of the names, not index numbers, so it stays usable while indexes are being dropped
// and the remaining ones are renumbered.
std::vector<TnxSqlForeignKeyLink> nxSqlForeignKeyLinksOf(TnxSqlTableProxy& table) {
  std::vector<TnxSqlForeignKeyLink> links;
  for (int32_t i = 0; i < table.GetIndexCount(); ++i) {
    std::string indexName;
    table.GetIndexName(i, indexName);
    if (indexName.find(nxSqlForeignKeyDetailIndexPrefix) != std::string::npos)
      links.push_back(nxSqlForeignKeyLinkOf(indexName));
  }
  return links;
}

TnxSqlUnlinkedMasters::TnxSqlUnlinkedMasters(TnxSqlDatabaseProxy& database,
                                             std::string tableName)
    : FDatabase(database), FTableName(std::move(tableName)) {}

// Acts as a rollback guard. It restores the taken references only while an exception is unwinding
// the scope: with FUncaught at 0, a normal exit counts 0 and returns, while a failure counts 1 and
// goes on. The guard must therefore be declared before the work it protects.
TnxSqlUnlinkedMasters::~TnxSqlUnlinkedMasters() {
  if (std::uncaught_exceptions() <= FUncaught || FTaken.empty()) return;
  try {
    // If the detail table no longer exists, restored references would name a table that is not
    // there, so the masters are left without them.
    if (!FDatabase.TableExists(FTableName, "")) return;
    for (const auto& [master, references] : FTaken) {
      TnxSqlOpenedTable table = nxSqlOpenExclusive(FDatabase, master);
      // A master that cannot be opened now is passed over, so the others still get their
      // references back.
      if (table) table->RestoreReferences(references);
    }
  } catch (...) {
    // The failure that unwinds is the one to report.
  }
}

// Masters that gave up nothing are not recorded, which lets the destructor take an empty list to
// mean there is nothing to restore.
void TnxSqlUnlinkedMasters::Add(const std::string& master,
                                std::vector<TnxSqlTableProxy::TReferenceCopy> references) {
  if (!references.empty()) FTaken.emplace_back(master, std::move(references));
}

// Takes the given foreign keys apart on the masters' side and, if tableStays is true, on the
// detail's side as well. Pass false when the detail table itself is about to go, since its own
// indexes and references need no separate removal then. What the masters lose is handed to the
// caller's guard, which must outlive the steps that can still fail.
void nxSqlUnlinkForeignKeys(TnxSqlDatabaseProxy& database, TnxSqlTableProxy& table,
                            std::span<const TnxSqlForeignKeyLink> links,
                            TnxSqlUnlinkedMasters& taken, bool tableStays) {
  const std::string name = table.TableName();
  // All masters are opened before the first one is changed. If the second of two masters cannot be
  // opened, the error is raised while the first still has its references.
  std::vector<TnxSqlOpenedTable> masters(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    // A self-reference has no other table to open, and this table is already held exclusively by
    // the caller. Its slot stays empty, which makes the next loop pass over it.
    if (SameFieldName(links[i].Master, name)) continue;
    masters[i] = nxSqlOpenExclusive(database, links[i].Master);
    // A master renamed or gone meanwhile has nothing to unlink.
    if (!masters[i] && database.TableExists(links[i].Master, ""))
      TnxSqlNode::RaiseCannotOpenTable(links[i].Master);
  }
  for (size_t i = 0; i < links.size(); ++i) {
    if (!masters[i]) continue;
    // Seen from the master, the reference is known by the detail table's name and the detail
    // index.
    const TnxSqlTableProxy::TReferenceMatch match{name, links[i].DetailIndex, ""};
    std::vector<TnxSqlTableProxy::TReferenceCopy> removed;
    masters[i]->DropForeignKeys({&match, 1}, "", &removed);
    // The exclusive hold is given up before the removal is recorded, so a later restore can open
    // this master again.
    masters[i].reset();
    // Recorded master by master, so if the next one fails, the guard already knows what this one
    // has lost.
    taken.Add(links[i].Master, std::move(removed));
  }
  if (!tableStays) return;
  for (const TnxSqlForeignKeyLink& link : links) {
    // On the detail's side the same link is described the other way round: the master's name, with
    // the index in the last place as this table's own. A self-reference needs both descriptions,
    // because both halves lie in one table.
    std::vector<TnxSqlTableProxy::TReferenceMatch> matches{{link.Master, "", link.DetailIndex}};
    // A reference to the table itself has its master side here too.
    if (SameFieldName(link.Master, name)) matches.push_back({name, link.DetailIndex, ""});
    // The proxy passed in may be without a cursor at this point. The work is then done on a fresh
    // exclusive opening that lasts for this one link.
    if (!table.GetCursor()) {
      TnxSqlOpenedTable reopened = nxSqlOpenExclusive(database, name);
      if (!reopened) TnxSqlNode::RaiseCannotOpenTable(name);
      reopened->DropForeignKeys(matches, link.DetailIndex);
      continue;
    }
    table.DropForeignKeys(matches, link.DetailIndex);
  }
}

TnxSqlALTERTABLE::TnxSqlALTERTABLE(TnxSqlNode* parent) : TnxSqlALTER(parent) {}

TnxSqlALTERTABLE::~TnxSqlALTERTABLE() = default;

// Each of these setters moves the node into the statement, which owns it from then on. The
// returned pointer is borrowed and lasts as long as the slot keeps that node.
TnxSqlColumn* TnxSqlALTERTABLE::SetColumn(std::unique_ptr<TnxSqlColumn> column) {
  return nxSqlAdoptNode(FColumn, std::move(column), this);
}
TnxSqlLiteral* TnxSqlALTERTABLE::SetDefaultLiteral(std::unique_ptr<TnxSqlLiteral> literal) {
  return nxSqlAdoptNode(FDefaultLiteral, std::move(literal), this);
}
TnxSqlTableElement* TnxSqlALTERTABLE::SetColumnDefinition(
    std::unique_ptr<TnxSqlTableElement> element) {
  return nxSqlAdoptNode(FColumnDefinition, std::move(element), this);
}
TnxSqlTableConstraint* TnxSqlALTERTABLE::SetConstraint(
    std::unique_ptr<TnxSqlTableConstraint> constraint) {
  return nxSqlAdoptNode(FConstraint, std::move(constraint), this);
}
TnxSqlCompareFlags* TnxSqlALTERTABLE::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  return nxSqlAdoptNode(FCompareFlags, std::move(flags), this);
}

// The locale can come from a number or from a collation name. Code that needs the effective value
// goes through here instead of reading LocaleNumber; GetCodePage does the same for the character
// set.
int32_t TnxSqlALTERTABLE::GetLocale() const {
  return nxSqlResolveLocale(LocaleNumber, Collation, FResolvedLocale);
}

int32_t TnxSqlALTERTABLE::GetCodePage() const {
  return nxSqlResolveCodePage(CodePageNumber, CharacterSet, FResolvedCodePage);
}

void TnxSqlALTERTABLE::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlALTERTABLE>(source);
  AddNotNull = other.AddNotNull;
  DropNotNull = other.DropNotNull;
  Action = other.Action;
  IfExists = other.IfExists;
  ColumnDescription.Set(other.ColumnDescription.Get());
  ConstraintName.Set(other.ConstraintName.Get());
  DefaultKind = other.DefaultKind;
  DropDefault = other.DropDefault;
  TableDescription.Set(other.TableDescription.Get());
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  SpareName.Set(other.SpareName.Get());
  Cast = other.Cast;
  RenameColumn = other.RenameColumn;
  // The copy receives the resolved code page, and further down the resolved locale, next to the
  // names they may have come from.
  CodePageNumber = other.GetCodePage();
  Collation.Set(other.Collation.Get());
  CharacterSet.Set(other.CharacterSet.Get());
  LocaleNumber = other.GetLocale();
  NewType = other.NewType;
  NewDecimals = other.NewDecimals;
  NewSize = other.NewSize;
  NewName.Set(other.NewName.Get());
  DependencyMode = other.DependencyMode;
  // Child nodes are cloned with this statement as parent, never shared, so either statement can be
  // destroyed first.
  FColumn = nxSqlCloneNode(other.FColumn.get(), this);
  FDefaultLiteral = nxSqlCloneNode(other.FDefaultLiteral.get(), this);
  FColumnDefinition = nxSqlCloneNode(other.FColumnDefinition.get(), this);
  FConstraint = nxSqlCloneNode(other.FConstraint.get(), this);
  FCompareFlags = nxSqlCloneNode(other.FCompareFlags.get(), this);
}

// Descriptions must match character for character, while identifiers go through SameFieldName.
// Compare flags are compared as bits, so a missing flags node equals one with everything off,
// which is also how LoadFromStream treats them.
bool TnxSqlALTERTABLE::Equals(const TnxSqlNode* other) const {
  const auto* a = OtherAs<TnxSqlALTERTABLE>(other);
  return a && a->AddNotNull == AddNotNull && a->DropNotNull == DropNotNull &&
         a->Action == Action && a->IfExists == IfExists &&
         a->ColumnDescription.Get() == ColumnDescription.Get() &&
         SameFieldName(a->ConstraintName.Get(), ConstraintName.Get()) &&
         a->DefaultKind == DefaultKind && a->DropDefault == DropDefault &&
         a->TableDescription.Get() == TableDescription.Get() &&
         SameFieldName(a->TableName.Get(), TableName.Get()) &&
         SameFieldName(a->DatabaseName.Get(), DatabaseName.Get()) &&
         SameFieldName(a->SpareName.Get(), SpareName.Get()) && a->Cast == Cast &&
         a->RenameColumn == RenameColumn && a->NewType == NewType &&
         a->NewDecimals == NewDecimals && a->NewSize == NewSize &&
         SameFieldName(a->NewName.Get(), NewName.Get()) && a->DependencyMode == DependencyMode &&
         a->LocaleNumber == LocaleNumber && a->CodePageNumber == CodePageNumber &&
         SameFieldName(a->Collation.Get(), Collation.Get()) &&
         SameFieldName(a->CharacterSet.Get(), CharacterSet.Get()) &&
         NodesEqual(FColumn.get(), a->FColumn.get()) &&
         NodesEqual(FDefaultLiteral.get(), a->FDefaultLiteral.get()) &&
         NodesEqual(FColumnDefinition.get(), a->FColumnDefinition.get()) &&
         NodesEqual(FConstraint.get(), a->FConstraint.get()) &&
         AtFlagBits(FCompareFlags.get()) == AtFlagBits(a->FCompareFlags.get());
}

// Reads the values in exactly the order SaveToStream writes them. There are no field tags, so a
// value added, removed or moved on one side alone shifts everything behind it.
void TnxSqlALTERTABLE::LoadFromStream(TnxSqlPSMReader& reader) {
  Action = reader.ReadInteger();
  IfExists = reader.ReadBoolean();
  FColumn = reader.ReadOptionalNodeOf<TnxSqlColumn>(this);
  DefaultKind = reader.ReadInteger();
  FDefaultLiteral = reader.ReadOptionalNodeOf<TnxSqlLiteral>(this);
  DropDefault = reader.ReadBoolean();
  AddNotNull = reader.ReadBoolean();
  DropNotNull = reader.ReadBoolean();
  FColumnDefinition = reader.ReadOptionalNodeOf<TnxSqlTableElement>(this);
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TableDescription.Set(reader.ReadWideString());
  ColumnDescription.Set(reader.ReadWideString());
  FConstraint = reader.ReadOptionalNodeOf<TnxSqlTableConstraint>(this);
  ConstraintName.Set(reader.ReadString());
  SpareName.Set(reader.ReadString());
  // Streams before version 2 end here. These defaults are set first so that an object loaded from
  // such a stream does not keep values from an earlier use.
  DependencyMode = nxSqlDependencyNotGiven;
  Cast = false;
  RenameColumn = false;
  NewName.Set("");
  FCompareFlags.reset();
  if (reader.StreamVersion() < 2) return;
  DependencyMode = reader.ReadInteger();
  Cast = reader.ReadBoolean();
  RenameColumn = reader.ReadBoolean();
  NewName.Set(reader.ReadString());
  // The type details are in the stream only for a cast. Reading them without one would consume
  // data that belongs to whatever follows this statement.
  if (!Cast) return;
  NewType = TnxFieldType(reader.ReadInteger());
  NewDecimals = reader.ReadInteger();
  NewSize = reader.ReadInteger();
  CharacterSet.Set(reader.ReadString());
  CodePageNumber = reader.ReadInteger();
  Collation.Set(reader.ReadString());
  LocaleNumber = reader.ReadInteger();
  // The names are checked together with their numbers, so this has to wait until all four have
  // been read.
  nxSqlCheckStoredNames(Collation, LocaleNumber, CharacterSet, CodePageNumber);
  FCompareFlags = reader.ReadNodeOf<TnxSqlCompareFlags>(this);
  // The form always carries flags; all five off is the same as none.
  if (!FCompareFlags->IgnoreKanaType && !FCompareFlags->IgnoreNonSpace &&
      !FCompareFlags->IgnoreSymbols && !FCompareFlags->IgnoreWidth &&
      !FCompareFlags->UseStringSort)
    FCompareFlags.reset();
}

// Always writes the version 2 layout, including the fields an older stream lacks. Any change here
// needs its counterpart in LoadFromStream.
void TnxSqlALTERTABLE::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Action);
  writer.WriteBoolean(IfExists);
  writer.WriteOptionalNode(FColumn.get());
  writer.WriteInteger(DefaultKind);
  writer.WriteOptionalNode(FDefaultLiteral.get());
  writer.WriteBoolean(DropDefault);
  writer.WriteBoolean(AddNotNull);
  writer.WriteBoolean(DropNotNull);
  writer.WriteOptionalNode(FColumnDefinition.get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteWideString(TableDescription.Get());
  writer.WriteWideString(ColumnDescription.Get());
  writer.WriteOptionalNode(FConstraint.get());
  writer.WriteString(ConstraintName.Get());
  writer.WriteString(SpareName.Get());
  writer.WriteInteger(DependencyMode);
  writer.WriteBoolean(Cast);
  writer.WriteBoolean(RenameColumn);
  writer.WriteString(NewName.Get());
  if (!Cast) return;
  writer.WriteInteger(int32_t(NewType));
  writer.WriteInteger(NewDecimals);
  writer.WriteInteger(NewSize);
  writer.WriteString(CharacterSet.Get());
  // The resolved numbers are written, not the raw members, so that the name and its number arrive
  // together.
  writer.WriteInteger(GetCodePage());
  writer.WriteString(Collation.Get());
  writer.WriteInteger(GetLocale());
  if (FCompareFlags) {
    writer.WriteNode(*FCompareFlags);
  } else {
    // The reader expects a flags node after every cast and has no marker for a missing one, so an
    // empty node stands in for it.
    TnxSqlCompareFlags none(nullptr);
    writer.WriteNode(none);
  }
}

std::u16string TnxSqlALTERTABLE::GetSqlText() const {
  std::u16string text = u"ALTER TABLE ";
  if (!DatabaseName.Get().empty()) text += AtWide(DatabaseName.Get()) + u".";
  text += AtWide(TableName.Get());
  switch (Action) {
    case nxSqlAlterAddColumn:
      if (FColumnDefinition) text += u" ADD " + FColumnDefinition->GetSqlText();
      break;
    case nxSqlAlterColumn:
      text += u" ALTER " + (FColumn ? FColumn->GetSqlText() : std::u16string());
      if (DropDefault)
        text += u" DROP DEFAULT";
      else
        text += u" SET DEFAULT " + (FDefaultLiteral ? FDefaultLiteral->GetSqlText() : u"NULL");
      break;
    case nxSqlAlterDropColumn:
      text += u" DROP " + (FColumn ? FColumn->GetSqlText() : std::u16string());
      break;
    case nxSqlAlterAddConstraint: text += u" ADD CONSTRAINT"; break;
    case nxSqlAlterDropConstraint: text += u" DROP CONSTRAINT"; break;
    default: break;
  }
  return text;
}

// Visits this statement before its children, passing the same callback and data down to each child
// that is present.
void TnxSqlALTERTABLE::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (FColumn) FColumn->EnumNodes(callback, userData, data, enterQueries);
  if (FDefaultLiteral) FDefaultLiteral->EnumNodes(callback, userData, data, enterQueries);
  if (FColumnDefinition) FColumnDefinition->EnumNodes(callback, userData, data, enterQueries);
  if (FConstraint) FConstraint->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------- execution

TnxResult TnxSqlALTERTABLE::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*&,
                                    int32_t&, int32_t&) {
  live = false;
  CheckDDLAllowedHere();
  TnxSqlDatabaseProxy* own = DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  TnxSqlDatabaseProxy& database = *own->GetDatabaseProxy(DatabaseName.Get());
  // Must stay ahead of the exclusive opening: the rename is asked for by name, and the statement
  // should not be holding the table at that moment.
  if (Action == nxSqlAlterRenameTable) return RenameTableAction(database);
  TnxSqlOpenedTable table = nxSqlOpenExclusive(database, TableName.Get());
  if (!table) nxSqlRaiseCannotOpen(TableName);
  switch (Action) {
    case nxSqlAlterAddColumn: AddColumnAction(context, database, table); break;
    case nxSqlAlterColumn: AlterColumnAction(context, database, table); break;
    case nxSqlAlterDropColumn: DropColumnAction(database, table); break;
    case nxSqlAlterAddConstraint: AddConstraintAction(database, table); break;
    case nxSqlAlterDropConstraint: DropConstraintAction(database, table); break;
    case nxSqlAlterColumnDescription:
      AtRaiseIfFailed(table->SetColumnDescription(FColumn ? FColumn->GetColumnName() : "",
                                                  AtNarrow(ColumnDescription.Get())));
      break;
    case nxSqlAlterTableDescription:
      AtRaiseIfFailed(table->SetTableDescription(AtNarrow(TableDescription.Get())));
      break;
    default:
      throw EnxSqlException::CreateByCodeMsg(DBIERR_NOTSUPPORTED,
                                             "This ALTER TABLE action is not supported");
  }
  return 0;
}

// Swaps the statement's exclusive opening for a new one. The old one is released first, as it
// would otherwise stand in the way of the second exclusive opening. Field pointers taken from the
// old proxy must not be used afterwards, and if the opening fails the holder is left empty.
void TnxSqlALTERTABLE::ReopenTable(TnxSqlDatabaseProxy& database,
                                   TnxSqlOpenedTable& table) {
  table.reset();
  table = nxSqlOpenExclusive(database, TableName.Get());
  if (!table) nxSqlRaiseCannotOpen(TableName);
}

void TnxSqlALTERTABLE::AddColumnAction(TnxSqlContext* context, TnxSqlDatabaseProxy& database,
                                       TnxSqlOpenedTable& table) {
  if (!FColumnDefinition) throw EnxSqlException::CreateByCode(DBIERR_INVALIDPARAM);
  const TnxSqlTableElement& element = *FColumnDefinition;
  TnxSqlTableProxy::TColumnSpec spec;
  spec.Name = element.GetColumnName();
  spec.FieldType = element.FieldType;
  spec.Required = element.NotNull;
  spec.Decimals = element.Decimals;
  spec.Size = element.Size;
  spec.Description = AtNarrow(element.Description.Get());
  // The column spec holds a bare pointer to this descriptor, so the descriptor has to live until
  // AddColumn has returned.
  const std::unique_ptr<TnxLocaleDescriptor> localeDescriptor = nxSqlMakeLocaleDescriptor(
      element.GetLocale(), element.GetCodePage(), element.CompareFlags());
  spec.Locale = localeDescriptor.get();
  spec.DefaultKind = element.DefaultKind;
  element.GetDefaultValue(context, spec.DefaultValue);
  spec.AutoIncStart = element.AutoIncStart;
  spec.AutoIncStep = element.AutoIncStep;
  AtRaiseIfFailed(table->AddColumn(spec));
  if (!element.PrimaryKey && !element.Unique) return;
  // The index needs the column just added, which the opening made before AddColumn did not have.
  ReopenTable(database, table);
  std::string indexName = "$SQL$PRIMARYKEY$INDEX#";
  // PRIMARY KEY takes precedence if UNIQUE is given as well: one index with the fixed name is
  // built, not two.
  if (!element.PrimaryKey)
    for (int32_t n = 0;; ++n) {
      // Takes the lowest free number. With #0 and #1 present, n reaches 2, GetIndexNumber returns
      // a negative value and the new index ends in #2.
      indexName = "$SQL$UNIQUE$INDEX#" + std::to_string(n);
      if (table->GetIndexNumber(indexName) < 0) break;
    }
  const std::string columns[] = {spec.Name};
  table->AddIndex(indexName, columns, nxIndexUniqueUnlessNull, element.PrimaryKey, false);
}

// The branches are tried in order and exactly one runs: a rename hides a cast, and a cast hides
// NOT NULL and default changes. Each branch leaves its result in code, which is checked once at
// the end.
void TnxSqlALTERTABLE::AlterColumnAction(TnxSqlContext* context, TnxSqlDatabaseProxy& database,
                                         TnxSqlOpenedTable& table) {
  const std::string column = FColumn ? FColumn->GetColumnName() : std::string();
  TnxResult code = 0;
  if (RenameColumn) {
    // Dependants block a rename or recast only when RESTRICT was asked for. DropColumnAction, in
    // contrast, checks whatever the mode.
    if (DependencyMode == nxSqlDependencyRestrict)
      CheckColumnDependants(database, *table, column, "renamed");
    code = table->RenameColumn(column, NewName.Get());
  } else if (Cast) {
    if (DependencyMode == nxSqlDependencyRestrict)
      CheckColumnDependants(database, *table, column, "recast");
    const std::unique_ptr<TnxLocaleDescriptor> descriptor =
        nxSqlMakeLocaleDescriptor(GetLocale(), GetCodePage(), FCompareFlags.get());
    code = table->AlterColumnType(column, NewType, descriptor.get(), NewSize, NewDecimals);
  } else if (AddNotNull || DropNotNull) {
    // The one flag serves both directions: with DropNotNull alone, AddNotNull is false and the
    // column stops being required.
    code = table->SetColumnRequired(column, AddNotNull);
  } else if (DropDefault) {
    code = table->DropColumnDefault(column);
  } else if (DefaultKind == 0) {
    // Kind 0 means no default, so it ends in the same call as DROP DEFAULT.
    code = table->DropColumnDefault(column);
  } else if (DefaultKind == 1) {
    // Kind 1 is a literal default. Without a literal the value stays an empty Variant and is
    // passed on like that.
    Variant value;
    if (FDefaultLiteral) FDefaultLiteral->GetValue(context, value);
    code = table->SetColumnDefaultValue(column, value);
  } else {
    code = table->SetColumnDefaultKind(column, DefaultKind);
  }
  AtRaiseIfFailed(code);
}

void TnxSqlALTERTABLE::DropColumnAction(TnxSqlDatabaseProxy& database,
                                        TnxSqlOpenedTable& table) {
  const std::string column = FColumn ? FColumn->GetColumnName() : std::string();
  if (!table->FindField(column)) {
    // With IF EXISTS a missing column counts as success, and nothing is checked or changed.
    if (IfExists) return;
    throw Exception(Format("Column \"%s\".\"%s\" not found", TableName.Get(), column));
  }
  CheckColumnDependants(database, *table, column, "dropped");
  const TnxResult code = table->DropColumn(column);
  // This code is singled out to give a message the user can act on, as when the column to drop is
  // the table's last one.
  if (code == DBIERR_INVALIDRECSTRUCT)
    throw EnxSqlException::CreateByCodeMsg(
        code, "The table descriptor requires a minimum of one column definition");
  AtRaiseIfFailed(code);
}

// Handles a CHECK first, then a foreign key, and treats what is left as UNIQUE or PRIMARY KEY,
// both of which become a unique index. For a key the columns are made required afterwards, in a
// second step that can fail and is then undone by removing the index.
void TnxSqlALTERTABLE::AddConstraintAction(TnxSqlDatabaseProxy& database,
                                           TnxSqlOpenedTable& table) {
  if (!FConstraint) throw EnxSqlException::CreateByCode(DBIERR_INVALIDPARAM);
  TnxSqlTableConstraint& constraint = *FConstraint;
  const std::string tableName = TableName.Get();
  if (TnxSqlCondExp* condition = constraint.CheckCondition()) {
    // The table keeps the condition as text generated from the parsed tree. It is made before the
    // validity test because the error message quotes it.
    const std::string text = AtNarrow(condition->GetSqlText());
    if (!condition->IsValidCheckCondition())
      throw Exception(Format("The check condition \"%s\" is invalid", text));
    table->AddCheckConstraint(constraint.ConstraintName.Get(), text);
    return;
  }
  if (constraint.IsForeignKey()) return AddForeignKeyAction(database, *table);
  std::vector<std::string> columns;
  std::vector<int32_t> fieldNumbers;
  std::vector<TnxIndexFieldDef> segments;
  for (int32_t c = 0; c < constraint.ColumnCount(); ++c) {
    const std::string column = constraint.GetColumn(c).GetColumnName();
    TnxSqlFieldProxy* field = table->FindField(column);
    if (!field)
      throw Exception(Format("Column %s referenced in table constraint not found in table %s",
                             column, tableName));
    // The index segment follows the column's own locale and compare flags. A column without a
    // descriptor gets the default locale and no flags.
    const TnxLocaleDescriptor* locale = field->GetLocaleDescriptor();
    columns.push_back(column);
    fieldNumbers.push_back(field->FieldIndex());
    segments.push_back(TnxIndexFieldDef::CreateFromFlags(
        field->FieldIndex(), nbTop, locale ? locale->GetLocale() : nxSqlDefaultLocale, false, true,
        locale ? locale->GetCompareFlags() : 0));
  }
  // A unique index over the same columns in the same order is there.
  for (const TAtIndexInfo& index : AtIndexes(*table)) {
    const TnxSqlIndexSegmentInfoArray& info = index.Segments;
    // Field numbers are compared by position. With a unique index on fields 2 and 5, a new
    // constraint on (2, 5) is refused, while (5, 2) and (2, 5, 7) are accepted.
    if (index.Mode == nxIndexDuplicates || info.size() != fieldNumbers.size()) continue;
    bool same = true;
    for (size_t k = 0; k < info.size() && same; ++k) same = info[k].FieldNumber == fieldNumbers[k];
    if (same)
      throw Exception(Format("Table %s already has a unique constraint with this set of columns",
                             tableName));
  }
  std::string indexName = "$SQL$PRIMARYKEY$INDEX#";
  if (!constraint.PrimaryKey)
    for (int32_t n = 0;; ++n) {
      indexName = "$SQL$UNIQUE$INDEX#" + std::to_string(n);
      if (table->GetIndexNumber(indexName) < 0) break;
    }
  std::string constraintName = constraint.ConstraintName.Get();
  // An unnamed constraint takes the name of its index, so DROP CONSTRAINT still has a name to find
  // it by.
  if (constraintName.empty()) constraintName = indexName;
  table->AddConstraintIndex(indexName, nxIndexUniqueUnlessNull, constraint.PrimaryKey, segments,
                            constraintName);
  // UNIQUE is finished here, since its index admits NULL. A primary key must also have its columns
  // made required.
  if (!constraint.PrimaryKey) return;
  ReopenTable(database, table);
  // A key column holding NULL refuses the constraint: its index goes again.
  if (const TnxResult code = table->SetColumnsRequired(columns)) {
    // The failed attempt's opening is replaced before the index is removed. The code from
    // SetColumnsRequired is raised last, so the user sees the original cause.
    ReopenTable(database, table);
    table->DropIndex(indexName);
    throw EnxSqlException::CreateByCode(code);
  }
}

// Builds the description of the key, lets the database complete it with the master's matching
// index, then adds it to the table. The columns are collected in the order written, since each
// pairs with the referenced column at the same position.
void TnxSqlALTERTABLE::AddForeignKeyAction(TnxSqlDatabaseProxy& database,
                                           TnxSqlTableProxy& table) {
  const TnxSqlTableConstraint& constraint = *FConstraint;
  const std::string tableName = TableName.Get();
  TnxSqlForeignKeyConstraint foreignKey;
  foreignKey.Name = constraint.ConstraintName.Get();
  foreignKey.ReferencedTable = constraint.ReferencedTable.Get();
  foreignKey.UpdateAction = constraint.OnUpdate;
  foreignKey.DeleteAction = constraint.OnDelete;
  std::vector<std::string> columns;
  for (int32_t c = 0; c < constraint.ColumnCount(); ++c) {
    const std::string column = constraint.GetColumn(c).GetColumnName();
    TnxSqlFieldProxy* field = table.FindField(column);
    if (!field)
      throw Exception(Format("Column %s referenced in table constraint not found in table %s",
                             column, tableName));
    foreignKey.AddColumn(field->FieldIndex(), field->FieldType());
    columns.push_back(column);
  }
  // The list of referenced columns may be empty; the lookup below then receives no names to go by.
  for (int32_t c = 0; c < constraint.ReferencedColumnCount(); ++c)
    foreignKey.AddReferencedColumn(constraint.GetReferencedColumn(c).GetColumnName());
  // Has to come before AddForeignKey, as it completes foreignKey. The open table is passed along
  // so the lookup has the opening this statement already holds, which matters when a table
  // references itself.
  database.FindForeignKeyTargetIndex(foreignKey.ReferencedTable, tableName, columns, foreignKey,
                                     &table);
  table.AddForeignKey(foreignKey);
}

// Looks the name up in three steps: as a CHECK, as an index name, then as the constraint name
// stored with an index. An index found this way is either the detail side of a foreign key, which
// is unlinked on both tables, or a key, which is dropped unless another table refers to it.
void TnxSqlALTERTABLE::DropConstraintAction(TnxSqlDatabaseProxy& database,
                                            TnxSqlOpenedTable& table) {
  const std::string name = ConstraintName.Get();
  // A blank name would otherwise match the first index that has no constraint name.
  if (name.empty()) throw Exception("Name of constraint to drop cannot be blank");
  if (table->DropCheckConstraint(name)) return;
  ReopenTable(database, table);
  std::string indexName;
  if (table->GetIndexNumber(name) >= 0) {
    indexName = name;
  } else {
    // The empty test keeps the first match and ignores later indexes with the same constraint
    // name.
    for (const TAtIndexInfo& index : AtIndexes(*table))
      if (indexName.empty() && SameFieldName(index.Constraint, name)) indexName = index.Name;
    if (indexName.empty()) {
      if (IfExists) return;
      throw Exception(Format("No such constraint found:\"%s\"", name));
    }
  }
  if (indexName.find(nxSqlForeignKeyDetailIndexPrefix) != std::string::npos) {
    const TnxSqlForeignKeyLink link = nxSqlForeignKeyLinkOf(indexName);
    // Declared before the unlinking starts, so that if the detail's side fails after the master's
    // side is gone, leaving this scope puts the master's references back.
    TnxSqlUnlinkedMasters taken(database, TableName.Get());
    nxSqlUnlinkForeignKeys(database, *table, {&link, 1}, taken, true);
    return;
  }
  // A key another table's foreign key points at stays.
  std::string other;
  // Dropping a referenced key would leave the other table's foreign key without its target index.
  if (table->FindTableReferencingIndex(indexName, other))
    throw Exception(Format(
        "Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
        TableName.Get(), indexName, other));
  table->DropIndex(indexName);
}

// Throws if anything still depends on the column, asking in turn the stored objects, this table's
// indexes, its CHECKs and other tables. The word completes the phrase "cannot be", as in "dropped"
// or "renamed".
void TnxSqlALTERTABLE::CheckColumnDependants(TnxSqlDatabaseProxy& database,
                                             TnxSqlTableProxy& table, const std::string& column,
                                             std::string_view word) {
  const std::string tableName = TableName.Get();
  const std::string verb(word);
  nxSqlCheckStoredDependants(database, tableName, column, verb);
  const TnxSqlFieldProxy* field = table.FindField(column);
  // An unknown column becomes -1, a number that stands for no field, so the index loop finds no
  // match for it.
  const int32_t fieldNumber = field ? field->FieldIndex() : -1;
  for (const TAtIndexInfo& index : AtIndexes(table)) {
    if (index.Segments.empty() || index.Segments[0].FieldNumber != fieldNumber) continue;
    throw Exception(Format("The column \"%s\" cannot be " + verb +
                               ". It is referred to from the index \"%s\"",
                           column, "Index: " + index.Name + " - Constraint: " + index.Constraint));
  }
  // The table's own CHECKs as well: one left naming a dropped column
  // would fail every later write.
  std::string other;
  // A CHECK may write the column bare or qualified with the table name, so both forms are asked
  // for. If one of these matches, other is still empty and the message names this table itself.
  if (table.CheckConstraintsReference("", column) ||
      table.CheckConstraintsReference(tableName, column) ||
      database.FindTableReferencingColumn(tableName, column, other))
    throw Exception(Format("The column \"%s.%s\" cannot be " + verb +
                               ". It is referred to from the table \"%s\"",
                           tableName, column, other.empty() ? tableName : other));
}

// Unlike the column actions, this hands the server's result code back to the caller instead of
// turning it into an exception. Without RESTRICT no dependants are looked for.
TnxResult TnxSqlALTERTABLE::RenameTableAction(TnxSqlDatabaseProxy& database) {
  const std::string tableName = TableName.Get();
  if (DependencyMode == nxSqlDependencyRestrict) {
    nxSqlCheckStoredDependants(database, tableName, "", "renamed");
    std::string other;
    // Either side of a foreign key: the master's actions name the detail
    // as much as the detail names its master.
    if (database.FindTableLinkedToTable(tableName, other))
      throw Exception(Format(
          "The table \"%s\" cannot be renamed. It is referred to from the table \"%s\"",
          tableName, other));
  }
  return database.ServerDatabase().DoTableRename(tableName, NewName.Get(), "");
}

}  // namespace nx
