// Triggers: CREATE TRIGGER stores its node tree in the routine
// dictionary's trigger table; DROP TRIGGER deletes it. Nothing in this
// engine fires a trigger: the OLD and NEW tables stay unattached and the
// WHEN condition is never evaluated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlDDLBase.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlCondExp;
class TnxSqlNodeList;
class TnxSqlStatementBlock;
class TnxSqlTableProxy;

// The event bits and timing codes.
enum : uint8_t {
  nxSqlTriggerInsert = 1,
  nxSqlTriggerUpdate = 2,
  nxSqlTriggerDelete = 4,
};
enum : uint8_t {
  nxSqlTriggerBefore = 0,
  nxSqlTriggerAfter = 1,
};

class TnxSqlCREATETRIGGER : public TnxSqlCREATE {
  NX_SQL_NODE_CLASS(TnxSqlCREATETRIGGER, "TnxSqlCREATETRIGGER")
  explicit TnxSqlCREATETRIGGER(TnxSqlNode* parent);
  ~TnxSqlCREATETRIGGER() override;

  TnxSqlWideName Description;
  TnxSqlName TriggerName;
  TnxSqlName DatabaseName;
  TnxSqlName TargetName;
  uint8_t Events = 0;
  uint8_t Timing = nxSqlTriggerBefore;
  // The engine version the stored form names; read back only.
  int32_t StoredEngineVersion = 0;
  // Nothing attaches them in this engine.
  TnxSqlTableProxy* NewTable = nullptr;
  TnxSqlTableProxy* OldTable = nullptr;
  // The whole statement as written, through the token after the body.
  std::u16string SourceText;
  TnxSqlName OldName;
  TnxSqlName NewName;

  TnxSqlStatementBlock* Body() const noexcept { return FBody.get(); }
  TnxSqlStatementBlock* SetBody(std::unique_ptr<TnxSqlStatementBlock> body);
  // UPDATE OF columns (TnxSqlInsertItem names), or nil.
  TnxSqlNodeList* UpdateColumns() const noexcept { return FUpdateColumns.get(); }
  TnxSqlNodeList* SetUpdateColumns(std::unique_ptr<TnxSqlNodeList> list);
  TnxSqlCondExp* WhenCondition() const noexcept { return FWhen.get(); }
  TnxSqlCondExp* SetWhenCondition(std::unique_ptr<TnxSqlCondExp> condition);
  // The creating context's default locale, or nil.
  TnxLocaleDescriptor* Locale() const noexcept { return FLocale.get(); }
  void SetLocaleId(uint32_t locale);

  int32_t GetStreamVersion() const override { return 2; }
  // "Method not implemented:" (a trigger is never copied or compared).
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Engine version, locale (above version 1), names, description, events,
  // timing, body, source text, UPDATE OF list, OLD and NEW names, WHEN.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // OLD and NEW (or their REFERENCING names) qualify the pseudo-tables.
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override;
  // The node, then the body.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  // A FROM item of the body names the table; the target does not count.
  bool ReferencesTable(std::string_view tableName) override;
  // The body's answer, or a column of UPDATE OF on the target.
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;

private:
  std::unique_ptr<TnxSqlStatementBlock> FBody;
  std::unique_ptr<TnxSqlNodeList> FUpdateColumns;
  std::unique_ptr<TnxSqlCondExp> FWhen;
  std::unique_ptr<TnxLocaleDescriptor> FLocale;
};

class TnxSqlDROPTRIGGER : public TnxSqlDROP {
  NX_SQL_NODE_CLASS(TnxSqlDROPTRIGGER, "TnxSqlDROPTRIGGER")
  using TnxSqlDROP::TnxSqlDROP;

  TnxSqlName TriggerName;
  TnxSqlName DatabaseName;
  bool IfExists = false;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Trigger name, database name, IF EXISTS.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DROP TRIGGER " name.
  std::u16string GetSqlText() const override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override {}
};

// Deletes the triggers whose target is the table, under the dictionary's
// lock; nothing without a dictionary.
void nxSqlDeleteTriggersOf(TnxSqlDatabaseProxy& database, std::string_view tableName);

}  // namespace nx
