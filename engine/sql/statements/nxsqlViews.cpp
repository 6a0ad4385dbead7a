/*
 * Creates, drops and opens SQL views. A view is kept in the database's dictionary as a serialized
 * CREATE VIEW node plus its source text: executing CREATE runs its checks and hands the node to
 * nxSqlStoreView, and nxSqlOpenView later reads the node back, simplifies its query and opens it
 * as a table. DROP first searches for dependants and deletes only when none is found. Lookups,
 * stores and deletes in the dictionary run under a TnxSqlPSMLock. Stored views depend on the field
 * order in the node's LoadFromStream and SaveToStream, so the two must change together.
 */
#include "nxsqlViews.h"

#include <string>
#include <vector>

#include "DB.h"
#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxsqlBlock.h"
#include "nxsqlColumns.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlNesting.h"
#include "nxllUtils.h"
#include "nxsqlNodeStream.h"
#include "nxsqlOrderItems.h"
#include "nxsqlsfCast.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// A named FROM item anywhere in the query (derived tables, joins, set
// operands and sub-queries entered) that reads a connection's "#" table.
void VwFindTemporary(void* userData, TnxSqlNode* node, void*) {
  // The flag is only ever set here, so one hit anywhere survives the rest of the walk; the caller
  // has to start it at false.
  auto* ref = dynamic_cast<TnxSqlTableRef*>(node);
  if (ref && ref->IsNamedTable() && ref->UsesTemporaryTable()) *static_cast<bool*>(userData) = true;
}

// Collation and character-set names of the query that name nothing. The
// stored tree keeps such names unresolved: refused here, a view would
// store and then fail at every opening.
void VwCheckNames(void*, TnxSqlNode* node, void*) {
  // A name is looked up only while its id is still 0; an empty name means no collation was given
  // and passes.
  const auto collation = [](const TnxSqlName& name, int32_t given) {
    const std::string text = name.Get();
    if (given == 0 && !text.empty() && nxLocaleFromName(text) < 0)
      throw Exception("Invalid collation name:" + text);
  };
  if (const auto* item = dynamic_cast<const TnxSqlOrderItem*>(node)) {
    collation(item->Collation, item->Locale);
  } else if (const auto* group = dynamic_cast<const TnxSqlGroupColumn*>(node)) {
    collation(group->Collation, group->Locale);
  } else if (const auto* cast = dynamic_cast<const TnxSqlsfCast*>(node)) {
    // A cast can carry a collation and a character set at once, so both are checked.
    collation(cast->LocaleName, cast->LocaleId);
    const std::string set = cast->CodePageName.Get();
    if (cast->CodePage == 0 && !set.empty() && nxCodePageFromName(set) < 0)
      throw Exception("Invalid character set:" + set);
  }
}

// A missing list gives no names. Items of another type are skipped, which makes the result shorter
// than the list; the count check in nxSqlOpenView then refuses the view.
std::vector<std::string> VwColumnNames(const TnxSqlNodeList* list) {
  std::vector<std::string> names;
  if (!list) return names;
  for (int32_t i = 0; i < list->GetCount(); ++i)
    if (const auto* item = dynamic_cast<const TnxSqlInsertItem*>(list->GetItem(i)))
      names.push_back(item->GetColumnName());
  return names;
}

}  // namespace

// ------------------------------------------------------------ CREATE VIEW

TnxSqlCREATEVIEW::TnxSqlCREATEVIEW(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

TnxSqlCREATEVIEW::~TnxSqlCREATEVIEW() = default;

// The column list is optional: without one the view keeps the column names of its query.
TnxSqlNodeList* TnxSqlCREATEVIEW::SetColumnNames(std::unique_ptr<TnxSqlNodeList> list) {
  return nxSqlAdoptNode(FColumnNames, std::move(list), this);
}

TnxSqlTableExp* TnxSqlCREATEVIEW::SetQuery(std::unique_ptr<TnxSqlTableExp> query) {
  return nxSqlAdoptNode(FQuery, std::move(query), this);
}

void TnxSqlCREATEVIEW::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCREATEVIEW>(source);
  ViewName.Set(other.ViewName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  // The subtrees are cloned with this node as parent, so the copy shares no nodes with its source.
  FColumnNames = nxSqlCloneNode(other.FColumnNames.get(), this);
  FQuery = nxSqlCloneNode(other.FQuery.get(), this);
}

bool TnxSqlCREATEVIEW::Equals(const TnxSqlNode* other) const {
  const auto* v = OtherAs<TnxSqlCREATEVIEW>(other);
  return v && SameFieldName(v->ViewName.Get(), ViewName.Get()) &&
         SameFieldName(v->DatabaseName.Get(), DatabaseName.Get()) &&
         NodesEqual(FColumnNames.get(), v->FColumnNames.get()) &&
         NodesEqual(FQuery.get(), v->FQuery.get());
}

// Reads in exactly the order SaveToStream writes. The column list may be absent, the query may
// not.
void TnxSqlCREATEVIEW::LoadFromStream(TnxSqlPSMReader& reader) {
  ViewName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  FColumnNames = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  FQuery = reader.ReadNodeOf<TnxSqlTableExp>(this);
  Description.Set(reader.ReadWideString());
}

void TnxSqlCREATEVIEW::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(ViewName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteOptionalNode(FColumnNames.get());
  // The format has no mark for an absent query, so a tree without one is refused instead of
  // written in a form that LoadFromStream would misread.
  if (!FQuery) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FQuery);
  writer.WriteWideString(Description.Get());
}

std::u16string TnxSqlCREATEVIEW::GetSqlText() const {
  std::u16string text = u"VIEW " + Wide(ViewName.Get());
  if (FColumnNames) {
    text += u"(";
    // The separator goes before each item but the first: items a and b give "(a, b)".
    for (int32_t i = 0; i < FColumnNames->GetCount(); ++i)
      text += (i ? u", " : u"") + FColumnNames->GetItem(i)->GetSqlText();
    text += u")";
  }
  text += u" AS ";
  if (FQuery) text += FQuery->GetSqlText();
  return text;
}

// All checks come before the store, so a refused definition leaves the dictionary as it was. No
// cursor is produced, hence live is false.
TnxResult TnxSqlCREATEVIEW::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                    int32_t&) {
  live = false;
  TnxSqlDatabaseProxy& database = nxSqlTargetDatabase(*this, DatabaseName);
  const std::string name = ViewName.Get();
  if (database.TableExists(name, ""))
    throw Exception(Format("Error%s: A table named \"%s\" already exists in this database",
                           TokenPositionText(ViewName.Token()), name));
  bool temporary = false;
  if (FQuery) FQuery->EnumNodes(&VwFindTemporary, &temporary, nullptr, true);
  if (temporary) throw Exception("Views on temporary tables are not supported");
  if (GetParamCount() > 0) throw Exception("View definition can not have parameters.");
  if (FQuery) FQuery->EnumNodes(&VwCheckNames, nullptr, nullptr, true);
  // The whole statement is stored, not just the query, so that opening the view gets the column
  // list back too.
  nxSqlStoreView(database, name, Description.Get(), *this, Wide(SourceText));
  return 0;
}

// Only the query counts; the view's own name and column list are not references.
bool TnxSqlCREATEVIEW::ReferencesTable(std::string_view tableName) {
  return FQuery && FQuery->ReferencesTable(tableName);
}

bool TnxSqlCREATEVIEW::ReferencesColumn(std::string_view tableName,
                                        std::string_view columnName) {
  return FQuery && FQuery->ReferencesColumn(tableName, columnName);
}

// True asks for another pass, as nxSqlOpenView repeats the call until it answers false.
bool TnxSqlCREATEVIEW::Simplify() { return FQuery && FQuery->Simplify(); }

void TnxSqlCREATEVIEW::Unprepare() {
  if (FQuery) FQuery->Unprepare();
}

// -------------------------------------------------------------- DROP VIEW

void TnxSqlDROPVIEW::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDROPVIEW>(source);
  IfExists = other.IfExists;
  ViewName.Set(other.ViewName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
}

bool TnxSqlDROPVIEW::Equals(const TnxSqlNode* other) const {
  const auto* d = OtherAs<TnxSqlDROPVIEW>(other);
  return d && d->IfExists == IfExists && SameFieldName(d->ViewName.Get(), ViewName.Get()) &&
         SameFieldName(d->DatabaseName.Get(), DatabaseName.Get());
}

// The flag comes last, after both names, as in SaveToStream.
void TnxSqlDROPVIEW::LoadFromStream(TnxSqlPSMReader& reader) {
  ViewName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TnxSqlDROPVIEW::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(ViewName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteBoolean(IfExists);
}

std::u16string TnxSqlDROPVIEW::GetSqlText() const {
  return u"DROP VIEW " + Wide(ViewName.Get()) + (IfExists ? u" IF EXISTS" : u"");
}

TnxResult TnxSqlDROPVIEW::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                  int32_t&) {
  live = false;
  TnxSqlDatabaseProxy& database = nxSqlTargetDatabase(*this, DatabaseName);
  const std::string name = ViewName.Get();
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  // Held until return, so the existence test, the search for dependants and the delete run under
  // one lock.
  TnxSqlPSMLock lock(dictionary);
  // A database without a dictionary is treated like one without the view: an error, or quiet
  // success with IF EXISTS.
  if (!dictionary || !dictionary->ViewExists(name)) {
    if (!IfExists) throw Exception("Unknown view:\"" + name + "\"");
    return 0;
  }
  // The order decides which dependant is reported: a view used by both a trigger and a procedure
  // names the trigger.
  static constexpr struct {
    TnxSqlPSMKind Kind;
    const char* Text;
  } kDependants[] = {{TnxSqlPSMKind::Trigger, "trigger"},
                     {TnxSqlPSMKind::Function, "user-defined function"},
                     {TnxSqlPSMKind::Procedure, "stored procedure"},
                     {TnxSqlPSMKind::View, "view"}};
  for (const auto& kind : kDependants) {
    std::string found;
    // A view that reads itself does not keep itself.
    const std::string_view skip = kind.Kind == TnxSqlPSMKind::View ? std::string_view(name) : "";
    if (dictionary->FindReferencingTable(kind.Kind, name, skip, found))
      throw Exception(Format("The view \"%s\" cannot be dropped. It is referred to from the " +
                                 std::string(kind.Text) + " \"%s\"",
                             name, found));
  }
  // Tables are searched through the database, as the loop above covers only the kinds held in the
  // dictionary.
  std::string table;
  if (database.FindTableReferencingTable(name, table))
    throw Exception(Format(
        "The view \"%s\" cannot be dropped. It is referred to from The table \"%s\"", name,
        table));
  dictionary->DeleteView(name);
  return 0;
}

// ------------------------------------------------------------ store, open

void nxSqlStoreView(TnxSqlDatabaseProxy& database, std::string_view viewName,
                    std::u16string_view description, const TnxSqlNode& node,
                    std::u16string_view sourceText) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  // Storing needs a dictionary and fails without one, whereas nxSqlOpenView just answers that
  // there is no such view.
  if (!dictionary) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
  // One lock spans ViewAddBegin to AddEnd, keeping the two halves of the store together.
  TnxSqlPSMLock lock(dictionary);
  std::unique_ptr<TnxMemoryStream> stream = dictionary->ViewAddBegin(viewName);
  {
    // A tree that fails part-way leaves only this stream, freed unstored.
    TnxSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
  }
  // The stream's ownership passes on here; the block above has already ended the writer that
  // refers to it.
  dictionary->AddEnd(TnxSqlPSMKind::View, viewName, description, sourceText, std::move(stream));
}

// Null means that no view of this name exists, so the caller can tell that from a view that fails
// to open, which throws. The proxy returned is released from its unique_ptr and is no longer freed
// here.
TnxSqlTableProxy* nxSqlOpenView(TnxSqlTableRef& tableRef, TnxSqlBlock* callingBlock,
                                TnxSqlContext* context, std::string_view viewName,
                                TnxSqlDatabaseProxy& database) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  if (!dictionary) return nullptr;
  // Lives until return and so covers OpenResult, where the query may open further views.
  TnxSqlNestingGuard level;
  std::unique_ptr<TnxSqlCREATEVIEW> view;
  {
    // The lock covers only the lookup and the load; it is gone before the query is simplified and
    // opened.
    TnxSqlPSMLock lock(dictionary);
    if (!dictionary->ViewExists(viewName)) return nullptr;
    std::unique_ptr<TnxMemoryStream> stream = dictionary->Load(TnxSqlPSMKind::View, viewName);
    TnxSqlPSMReader reader(*stream);
    // Each opening builds its own tree, without a parent until a calling block adopts it below,
    // and frees it at return.
    view = reader.ReadNodeOf<TnxSqlCREATEVIEW>(nullptr);
    dictionary->FreeStream(TnxSqlPSMKind::View, std::move(stream));
  }
  if (!view->Query()) TnxSqlPSMReader::RaiseIncompatible();
  if (callingBlock) {
    callingBlock->AddVerboseLogLine("View definition:" + WideToAnsi(view->GetSqlText(), 0));
    // Names and parameters the query cannot resolve itself go to the
    // caller.
    view->Reparent(callingBlock);
  }
  // Set before Simplify and OpenResult, so that both work with the database the view was found in.
  view->SetDatabaseProxy(&database);
  // One rewrite can make another possible, so passes repeat until one changes nothing.
  while (view->Simplify()) {
  }
  TnxSqlTableProxy* const result = view->Query()->OpenResult(context, true);
  if (!result) TnxSqlNode::RaiseCannotOpenTable(viewName);
  // The result comes from the view's tree, which is destroyed at return, so the caller gets a
  // clone made for its table reference.
  std::unique_ptr<TnxSqlTableProxy> clone(result->Clone(&tableRef));
  if (view->ColumnNames()) {
    const std::vector<std::string> names = VwColumnNames(view->ColumnNames());
    // CREATE VIEW does not compare these counts, so a view V(a, b) over a query with three columns
    // is stored and fails here, at opening.
    if (int32_t(names.size()) != clone->GetFieldCount())
      throw Exception(
          "Mismatch between the number of column in the view definition and in the source "
          "table expression");
    // The renamed copy is built from the old clone first; only then does reset free that clone.
    clone.reset(clone->CopyWithColumnNames(names, 1));
  }
  return clone.release();
}

}  // namespace nx
