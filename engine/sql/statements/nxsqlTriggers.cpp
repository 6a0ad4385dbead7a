/*
 * Creates, stores, drops and cleans up triggers, and resolves the OLD and NEW columns that a
 * trigger refers to. Creating one takes the target table exclusively and hands the whole statement
 * node to the trigger resolver of the database's PSM dictionary; the stream methods write that
 * node and read it back. Dropping looks the trigger up in the same dictionary, holds its table if
 * that still exists, and deletes it through the same resolver. The cleanup function at the end
 * deletes the triggers that the dictionary lists for one table.
 */
#include "nxsqlTriggers.h"

#include <string>
#include <vector>

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// For callers that cannot go on without a dictionary: its absence becomes DBIERR_NOTSUPPORTED.
// Dropping and cleanup ask for the dictionary directly, because they have their own answer to a
// missing one.
TnxSqlPSMDictionary& TrDictionary(TnxSqlDatabaseProxy& database) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  if (!dictionary) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
  return *dictionary;
}

// Carries the question and the answer through a node walk. Name is only a view, so the caller's
// string must outlive the walk.
struct TTrTableSearch {
  std::string_view Name;
  bool Found = false;
};

// Node callback; userData must point to a TTrTableSearch. Nodes of other classes fail the cast and
// are passed over, as are table references that are not plain named tables. Found is set but never
// cleared, so one match anywhere in the walk is enough.
void TrFindTableRef(void* userData, TnxSqlNode* node, void*) {
  auto& search = *static_cast<TTrTableSearch*>(userData);
  auto* ref = dynamic_cast<TnxSqlTableRef*>(node);
  if (ref && ref->IsNamedTable() && nxSqlSameName(ref->GetTableName(), search.Name))
    search.Found = true;
}

// Accepts the declared alias as well as the standard word. With OLD aliased to o, both o.Price and
// OLD.Price qualify. An empty qualifier is turned down first, so a bare column name never reaches
// a pseudo-table, and an empty alias is not compared at all.
bool TrQualifies(std::string_view qualifier, const TnxSqlName& alias, std::string_view word) {
  if (qualifier.empty()) return false;
  const std::string name = alias.Get();
  return (!name.empty() && nxSqlSameName(qualifier, name)) || nxSqlSameName(qualifier, word);
}

}  // namespace

// --------------------------------------------------------- CREATE TRIGGER

TnxSqlCREATETRIGGER::TnxSqlCREATETRIGGER(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

TnxSqlCREATETRIGGER::~TnxSqlCREATETRIGGER() = default;

// The statement takes over the body and becomes its parent; the returned pointer does not own it.
TnxSqlStatementBlock* TnxSqlCREATETRIGGER::SetBody(std::unique_ptr<TnxSqlStatementBlock> body) {
  return nxSqlAdoptNode(FBody, std::move(body), this);
}

TnxSqlNodeList* TnxSqlCREATETRIGGER::SetUpdateColumns(std::unique_ptr<TnxSqlNodeList> list) {
  return nxSqlAdoptNode(FUpdateColumns, std::move(list), this);
}

TnxSqlCondExp* TnxSqlCREATETRIGGER::SetWhenCondition(std::unique_ptr<TnxSqlCondExp> condition) {
  return nxSqlAdoptNode(FWhen, std::move(condition), this);
}

// Zero stands for no locale and drops the descriptor. SaveToStream writes zero when there is none,
// so the absence survives a save and a load.
void TnxSqlCREATETRIGGER::SetLocaleId(uint32_t locale) {
  if (locale == 0) {
    FLocale.reset();
    return;
  }
  FLocale = TnxLocaleDescriptor::Create();
  FLocale->SetLocale(locale);
}

void TnxSqlCREATETRIGGER::Assign(const TnxSqlNode&) { RaiseNotImplemented(""); }

bool TnxSqlCREATETRIGGER::Equals(const TnxSqlNode*) const { RaiseNotImplemented(""); }

// Reads the fields in exactly the order SaveToStream writes them; a change to one needs the same
// change in the other. The locale exists only from stream version 2 on, so for version 1 nothing
// is read in its place and the locale is cleared.
void TnxSqlCREATETRIGGER::LoadFromStream(TnxSqlPSMReader& reader) {
  StoredEngineVersion = reader.ReadInteger();
  SetLocaleId(reader.StreamVersion() > 1 ? uint32_t(reader.ReadInteger()) : 0);
  TriggerName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TargetName.Set(reader.ReadString());
  Description.Set(reader.ReadWideString());
  Events = uint8_t(reader.ReadInteger());
  Timing = uint8_t(reader.ReadInteger());
  FBody = reader.ReadNodeOf<TnxSqlStatementBlock>(this);
  SourceText = reader.ReadWideString();
  FUpdateColumns = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  OldName.Set(reader.ReadString());
  NewName.Set(reader.ReadString());
  FWhen = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
}

void TnxSqlCREATETRIGGER::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The body is mandatory in the stream, and the test precedes the first write so that a node
  // without one leaves no partial record behind.
  if (!FBody) TnxSqlPSMReader::RaiseIncompatible();
  // Stores the version of the running engine, not the StoredEngineVersion that an earlier load may
  // have set.
  writer.WriteInteger(nxVersionNumber);
  writer.WriteInteger(FLocale ? int32_t(FLocale->GetLocale()) : 0);
  writer.WriteString(TriggerName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(TargetName.Get());
  writer.WriteWideString(Description.Get());
  writer.WriteInteger(Events);
  writer.WriteInteger(Timing);
  writer.WriteNode(*FBody);
  writer.WriteWideString(SourceText);
  // The update columns and the WHEN condition may be null, hence the optional form here and in the
  // matching reads.
  writer.WriteOptionalNode(FUpdateColumns.get());
  writer.WriteString(OldName.Get());
  writer.WriteString(NewName.Get());
  writer.WriteOptionalNode(FWhen.get());
}

std::u16string TnxSqlCREATETRIGGER::GetSqlText() const {
  std::u16string text = u"CREATE TRIGGER ";
  if (!DatabaseName.Get().empty()) text += Wide(DatabaseName.Get()) + u".";
  text += Wide(TriggerName.Get());
  text += Timing == nxSqlTriggerAfter ? u" AFTER " : u" BEFORE";
  // Events is a bit set, so one trigger can name several events: with the insert and delete bits
  // set, both words are appended.
  if (Events & nxSqlTriggerInsert) text += u" INSERT ";
  if (Events & nxSqlTriggerUpdate) text += u" UPDATE ";
  if (Events & nxSqlTriggerDelete) text += u" DELETE ";
  text += u" ON " + Wide(TargetName.Get()) + u" ";
  if (FWhen) text += u" WHEN (" + FWhen->GetSqlText() + u") ";
  if (FBody) text += FBody->GetSqlText();
  return text;
}

// Tries OLD, then NEW, by alias or by word. The matching table must have been supplied beforehand:
// a null OldTable or NewTable makes the prefix itself an error, whatever raiseIfMissing says. That
// flag matters only for names carrying neither prefix, where a false value returns null instead of
// throwing.
TnxSqlFieldProxy* TnxSqlCREATETRIGGER::ResolveColumn(TnxSqlContext*, bool,
                                                     std::string_view tableName,
                                                     std::string_view columnName,
                                                     std::string_view positionText,
                                                     TnxSqlFieldRef*, uint8_t, bool&,
                                                     bool raiseIfMissing) {
  if (TrQualifies(tableName, OldName, "OLD")) {
    if (!OldTable)
      throw EnxSqlPSMException::CreateNoCodeMsg("Invalid use of OLD. pseudo-table prefix.");
    return OldTable->FindField(columnName);
  }
  if (TrQualifies(tableName, NewName, "NEW")) {
    if (!NewTable)
      throw EnxSqlPSMException::CreateNoCodeMsg("Invalid use of trigger pseudo-table prefix.");
    return NewTable->FindField(columnName);
  }
  if (!raiseIfMissing) return nullptr;
  if (tableName.empty())
    throw EnxSqlPSMException::CreateNoCodeMsg("Unknown column " + std::string(columnName) +
                                             std::string(positionText));
  throw EnxSqlPSMException::CreateNoCodeMsg(
      Format("No node could resolve the column %s.%s %s", tableName, columnName, positionText));
}

void TnxSqlCREATETRIGGER::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                    bool enterQueries) {
  callback(userData, this, data);
  if (FBody) FBody->EnumNodes(callback, userData, data, enterQueries);
}

TnxResult TnxSqlCREATETRIGGER::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*&,
                                       int32_t&, int32_t&) {
  live = false;
  TnxSqlDatabaseProxy& database = nxSqlTargetDatabase(*this, DatabaseName);
  const std::string target = TargetName.Get();
  {
    // A shared open comes first, so a table that cannot be opened at all is reported differently
    // from one that is merely in use. The inner block ends this handle before the exclusive open,
    // which it would otherwise obstruct.
    TnxSqlOpenedTable shared(database.OpenTable(nullptr, "", "", false, 1, "", target));
    if (!shared) RaiseCannotOpenTable(target);
  }
  // Held until the trigger is stored: no cursor may hold the table meanwhile.
  TnxSqlOpenedTable table = nxSqlOpenExclusive(database, target);
  if (!table)
    RaiseStatementError("Unable to obtain exclusive access to table: \"" + target + "\"" +
                        TokenPositionText(TargetName.Token()));
  // Tested on the open table because the temporary state is asked of it; the # prefix is refused
  // as well. Throwing here also releases the exclusive handle.
  if (table->IsTemporaryTable() || target.starts_with("#"))
    throw Exception("Triggers on temporary tables are not supported");
  const TnxLocaleDescriptor* locale = context ? context->DefaultLocale() : nullptr;
  // Set before the node is handed to the resolver, since the locale is part of what SaveToStream
  // writes. Without a context or a default locale it becomes zero.
  SetLocaleId(locale ? locale->GetLocale() : 0);
  TrDictionary(database).TriggerResolver().StoreTrigger(database, TriggerName.Get(), *this,
                                                        SourceText, Description.Get(), target);
  return 0;
}

bool TnxSqlCREATETRIGGER::ReferencesTable(std::string_view tableName) {
  if (!FBody) return false;
  TTrTableSearch search{tableName};
  // The last argument lets the walk enter queries, so tables named in subqueries of the body are
  // found too.
  FBody->EnumNodes(&TrFindTableRef, &search, nullptr, true);
  return search.Found;
}

bool TnxSqlCREATETRIGGER::ReferencesColumn(std::string_view tableName,
                                           std::string_view columnName) {
  if (FBody && FBody->ReferencesColumn(tableName, columnName)) return true;
  // The update column list belongs to the target table, so it counts only when that table is asked
  // about. For a trigger on Orders that lists Price, Orders.Price matches here but Items.Price
  // does not.
  if (!FUpdateColumns || !nxSqlSameName(tableName, TargetName.Get())) return false;
  for (int32_t i = 0; i < FUpdateColumns->GetCount(); ++i)
    if (const auto* item = dynamic_cast<const TnxSqlInsertItem*>(FUpdateColumns->GetItem(i)))
      if (nxSqlSameName(item->GetColumnName(), columnName)) return true;
  return false;
}

bool TnxSqlCREATETRIGGER::Simplify() { return FBody && FBody->Simplify(); }

void TnxSqlCREATETRIGGER::Unprepare() {
  if (FBody) FBody->Unprepare();
}

// ----------------------------------------------------------- DROP TRIGGER

void TnxSqlDROPTRIGGER::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDROPTRIGGER>(source);
  TriggerName.Set(other.TriggerName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  IfExists = other.IfExists;
}

bool TnxSqlDROPTRIGGER::Equals(const TnxSqlNode* other) const {
  const auto* d = OtherAs<TnxSqlDROPTRIGGER>(other);
  return d && d->IfExists == IfExists && SameFieldName(d->TriggerName.Get(), TriggerName.Get()) &&
         SameFieldName(d->DatabaseName.Get(), DatabaseName.Get());
}

void TnxSqlDROPTRIGGER::LoadFromStream(TnxSqlPSMReader& reader) {
  TriggerName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TnxSqlDROPTRIGGER::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(TriggerName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteBoolean(IfExists);
}

std::u16string TnxSqlDROPTRIGGER::GetSqlText() const {
  return u"DROP TRIGGER " + Wide(TriggerName.Get());
}

// Under the dictionary lock, looks up the trigger, takes its table exclusively and deletes it. The
// lock is declared before the table, so the table is released first on every way out.
TnxResult TnxSqlDROPTRIGGER::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                     int32_t&) {
  live = false;
  TnxSqlDatabaseProxy& database = nxSqlTargetDatabase(*this, DatabaseName);
  const std::string name = TriggerName.Get();
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  TnxSqlPSMLock lock(dictionary);
  std::u16string description, source;
  std::string target;
  // The null test must stay first, as it guards the call. A missing dictionary therefore counts as
  // an unknown trigger: an error normally, but success with IfExists. On success GetInfo has
  // supplied the target table's name, which the steps below rely on.
  if (!dictionary || !dictionary->GetInfo(TnxSqlPSMKind::Trigger, name, description, source,
                                          &target)) {
    if (!IfExists) throw EnxSqlPSMException::CreateNoCodeMsg("Unknown trigger:" + name);
    return 0;
  }
  // A table deleted by other means leaves nothing to hold.
  TnxSqlOpenedTable table;
  if (database.TableExists(target, "")) {
    // Assigned to the outer variable so that the hold lasts through DeleteTrigger instead of
    // ending with this block.
    table = nxSqlOpenExclusive(database, target);
    if (!table) RaiseCannotOpenTable(target);
  }
  dictionary->TriggerResolver().DeleteTrigger(database, name);
  return 0;
}

// -------------------------------------------------------------- cleanup

void nxSqlDeleteTriggersOf(TnxSqlDatabaseProxy& database, std::string_view tableName) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  // Without a dictionary there are no stored triggers to remove, so this is no error here.
  if (!dictionary) return;
  // Taken before the names are listed and kept until the last deletion, so listing and deleting
  // happen under one lock. Unlike DROP TRIGGER, this function does not open the table itself.
  TnxSqlPSMLock lock(dictionary);
  for (const std::string& name : dictionary->GetTriggersForTable(tableName))
    dictionary->TriggerResolver().DeleteTrigger(database, name);
}

}  // namespace nx
