/*
 * Carries out DROP TABLE and DROP INDEX, and gives both statements their copying, comparison,
 * stored form and SQL text. Each Execute first checks that DDL is allowed, then finds the database
 * through the root node's own proxy and goes through its refusals before anything is removed. DROP
 * TABLE works in a fixed order: dependants are checked, the table is opened and its foreign keys
 * are unlinked, the handle is closed, the table is dropped, and its triggers go last. DROP INDEX
 * keeps its table open throughout and repairs the default index afterwards.
 */
#include "nxsqlDropStatements.h"

#include <memory>
#include <vector>

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxsqlAlterTable.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTriggers.h"

namespace nx {

namespace {

std::u16string DsWide(std::string_view text) { return nxStringToWideString(text, 0); }

// The node's own proxy is only the starting point: the database that the statement names is looked
// up through it. A node without a proxy raises DBIERR_INVALIDHNDL, so callers can use the
// reference unchecked.
TnxSqlDatabaseProxy& DsDatabase(TnxSqlRootNode& node, const TnxSqlName& databaseName) {
  TnxSqlDatabaseProxy* own = node.DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  return *own->GetDatabaseProxy(databaseName.Get());
}

// The masters of the table's foreign keys stop acting on it.
void DsUnlinkMasters(TnxSqlDatabaseProxy& database, TnxSqlTableProxy& table,
                     TnxSqlUnlinkedMasters& taken) {
  // The links are read from the open table, so this has to run while the exclusive handle is held.
  // What is unlinked is recorded in taken, which outlives that handle.
  const std::vector<TnxSqlForeignKeyLink> links = nxSqlForeignKeyLinksOf(table);
  if (!links.empty()) nxSqlUnlinkForeignKeys(database, table, links, taken, false);
}

}  // namespace

// ------------------------------------------------------------ DROP TABLE

void TnxSqlDROPTABLE::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDROPTABLE>(source);
  IfExists = other.IfExists;
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
}

bool TnxSqlDROPTABLE::Equals(const TnxSqlNode* other) const {
  const auto* d = OtherAs<TnxSqlDROPTABLE>(other);
  return d && d->IfExists == IfExists && SameFieldName(d->TableName.Get(), TableName.Get()) &&
         SameFieldName(d->DatabaseName.Get(), DatabaseName.Get());
}

void TnxSqlDROPTABLE::LoadFromStream(TnxSqlPSMReader& reader) {
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
  // The stream carries no database name, so any name the node held before is cleared rather than
  // left to mix with the loaded table name.
  DatabaseName.Set("");
}

void TnxSqlDROPTABLE::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

std::u16string TnxSqlDROPTABLE::GetSqlText() const {
  return u"DROP TABLE " + std::u16string(IfExists ? u"IF EXISTS " : u"") +
         DsWide(TableName.Get());
}

TnxResult TnxSqlDROPTABLE::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                   int32_t&) {
  live = false;
  CheckDDLAllowedHere();
  TnxSqlDatabaseProxy& database = DsDatabase(*this, DatabaseName);
  const std::string name = TableName.Get();
  // IF EXISTS ends quietly here, before any dependant is looked for. Without it a missing table
  // goes on and is reported at the failed open below.
  if (IfExists && !database.TableExists(name, "")) return 0;
  // A connection's own "#" table has no stored dependants, but another
  // "#" table's foreign key may point at it.
  const bool stored = !name.starts_with("#");
  // A name such as "orders" passes both this check and the search for referencing tables. For
  // "#orders" the stored check is skipped, and the search runs only if nxIsLocalTempTableName
  // accepts the name.
  if (stored) nxSqlCheckStoredDependants(database, name, "", "dropped");
  if (std::string other;
      (stored || nxIsLocalTempTableName(name)) && database.FindTableReferencingTable(name, other))
    throw Exception(Format(
        "The table \"%s\" cannot be dropped. It is referred to from the table \"%s\"", name,
        other));
  // Put back should the table stay after all.
  TnxSqlUnlinkedMasters unlinked(database, name);
  {
    // The inner scope ends the exclusive handle before DropTableOrRaise runs; otherwise the
    // statement's own handle would still be open on the table being dropped.
    TnxSqlOpenedTable table = nxSqlOpenExclusive(database, name);
    if (!table) {
      const std::string position = TokenPositionText(TableName.Token());
      const std::string databaseName = DatabaseName.Get();
      // Asked only to choose the message: a table that exists but did not open is in use elsewhere
      // or otherwise unavailable, while one that does not exist gets the plainer text.
      const bool exists = database.TableExists(name, "");
      const std::string head = exists ? "Can't DROP table. Unable to open table for exclusive use:"
                                      : "Can't DROP table. No such table:";
      if (databaseName.empty())
        throw Exception(Format(head + "\"%s\" %s", name, position));
      throw Exception(Format(head + "\"%s\".\"%s\" %s", databaseName, name, position));
    }
    DsUnlinkMasters(database, *table, unlinked);
  }
  database.DropTableOrRaise(name);
  // Only once the table is gone: a drop that fails keeps its triggers.
  if (!name.starts_with("#")) nxSqlDeleteTriggersOf(database, name);
  return 0;
}

// ------------------------------------------------------------ DROP INDEX

void TnxSqlDROPINDEX::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDROPINDEX>(source);
  IfExists = other.IfExists;
  IndexName.Set(other.IndexName.Get());
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
}

bool TnxSqlDROPINDEX::Equals(const TnxSqlNode* other) const {
  const auto* d = OtherAs<TnxSqlDROPINDEX>(other);
  return d && d->IfExists == IfExists && SameFieldName(d->IndexName.Get(), IndexName.Get()) &&
         SameFieldName(d->TableName.Get(), TableName.Get()) &&
         SameFieldName(d->DatabaseName.Get(), DatabaseName.Get());
}

void TnxSqlDROPINDEX::LoadFromStream(TnxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TnxSqlDROPINDEX::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

// Builds the dotted form: index i of table t in database d with IF EXISTS gives "DROP INDEX IF
// EXISTS d.t.i", and without a database "DROP INDEX t.i".
std::u16string TnxSqlDROPINDEX::GetSqlText() const {
  std::u16string text = u"DROP INDEX ";
  if (IfExists) text += u"IF EXISTS ";
  if (!DatabaseName.Get().empty()) text += DsWide(DatabaseName.Get()) + u".";
  return text + DsWide(TableName.Get()) + u"." + DsWide(IndexName.Get());
}

TnxResult TnxSqlDROPINDEX::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                   int32_t&) {
  live = false;
  CheckDDLAllowedHere();
  TnxSqlDatabaseProxy& database = DsDatabase(*this, DatabaseName);
  const std::string indexName = IndexName.Get();
  // The marker is looked for anywhere in the name, not just at its start, and before the table is
  // opened.
  if (indexName.find("$SQL$FOREIGNKEY$DETAIL$INDEX#") != std::string::npos)
    throw Exception(
        "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP "
        "CONSTRAINT instead");
  TnxSqlOpenedTable table = nxSqlOpenExclusive(database, TableName.Get());
  if (!table) nxSqlRaiseCannotOpen(TableName);
  // IF EXISTS covers the index alone: a table that cannot be opened has already raised. Without IF
  // EXISTS, a missing index skips the reference check below and is left to DropIndex.
  if (IfExists && table->GetIndexNumber(indexName) < 0) return 0;
  std::string other;
  if (table->GetIndexNumber(indexName) >= 0 && table->FindTableReferencingIndex(indexName, other))
    throw Exception(Format(
        "Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
        TableName.Get(), indexName, other));
  // Read before the drop, while the index still exists and the table can still name it as its
  // default.
  const bool wasDefault = SameFieldName(table->GetPrimaryKeyIndexName(), indexName);
  table->DropIndex(indexName);
  // The table keeps a default index: the sequential one.
  if (wasDefault) table->SetPrimaryKeyIndex(nxSqlSequentialAccessIndexName);
  return 0;
}

}  // namespace nx
