// Statement blocks and the script. A TnxSqlStatementBlock is BEGIN
// [ATOMIC] ... END: it runs its statements in a scope of the context, an
// ATOMIC one inside a transaction of its own. The script (TnxSqlBlock) is
// what the parser builds for an SQL text: its directives (#L, #V, #T,
// #OPT), its parameters and log, and the rules for data definition inside
// transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Variant.h"
#include "nxsdServerEngine.h"
#include "nxsqlContext.h"
#include "nxsqlNode.h"
#include "nxsqlVariantList.h"

namespace nx {

class TnxExtendableServerObject;
class TnxServerStatement;

class TnxSqlStatementBlock : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlStatementBlock, "TnxSqlStatementBlock")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlStatementBlock() override;

  bool Atomic = false;

  // True for the procedural block of stored routines.
  virtual bool IsProceduralBlock() const { return false; }

  // Nil is ignored; the statement goes under this block.
  void AddStatement(std::unique_ptr<TnxSqlRootNode> statement);
  void Clear() noexcept;
  int32_t StatementCount() const noexcept { return int32_t(FStatements.size()); }
  TnxSqlRootNode* GetStatement(int32_t index) const { return FStatements.at(size_t(index)).get(); }

  // The source's statements cloned under this block; the ATOMIC flag is
  // not copied.
  void Assign(const TnxSqlNode& source) override;
  // Same class, statements pairwise equal; ATOMIC is not compared.
  bool Equals(const TnxSqlNode* other) const override;
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;
  // Each statement's text followed by "; ".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // Statement count, each statement as a node, then ATOMIC as a Boolean;
  // a statement read back must be a statement root (15498).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The outermost block runs in a routine scope, a nested one in a block
  // scope. An ATOMIC block refuses to run inside an explicit transaction,
  // returns the code of a transaction it could not start (running
  // nothing), commits once when its statements succeed and rolls back
  // (once) when one raises. A nested block must not leave a transaction
  // that one of its statements began. The result is the last statement's.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  // A plain block that is not ATOMIC: a loop may run it as one pass
  // through ExecutePass.
  bool RunsAsPass() const noexcept {
    return !Atomic && typeid(*this) == typeid(TnxSqlStatementBlock);
  }
  // Execute as a loop's body, in one loop scope of its own instead of a
  // loop scope with a block scope inside; Ended tells that BREAK or RETURN
  // ended the loop.
  TnxResult ExecutePass(TnxSqlContext* context, bool& ended, bool& live,
                        TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

protected:
  const std::vector<std::unique_ptr<TnxSqlRootNode>>& Statements() const noexcept {
    return FStatements;
  }
  std::u16string StatementsText(std::u16string_view separator) const;

private:
  TnxResult RunStatements(TnxSqlContext* context, bool stamp, bool& live,
                          TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

  std::vector<std::unique_ptr<TnxSqlRootNode>> FStatements;
};

// One #OPT directive: owner::option or owner::option::value.
class TnxSqlCustomSwitch {
public:
  PTokenEntry Owner = nullptr;
  PTokenEntry Option = nullptr;
  PTokenEntry Value = nullptr;  // nil: the option is removed
};

class TnxSqlBlock : public TnxSqlStatementBlock {
  NX_SQL_NODE_CLASS(TnxSqlBlock, "TnxSqlBlock")
  using TnxSqlStatementBlock::TnxSqlStatementBlock;
  ~TnxSqlBlock() override;
  TnxSqlBlock* AsBlock() noexcept override { return this; }

  // --- binding and running

  // A context of the locale and now; the proxy set on the script and each
  // statement; each statement prepared (initial) in order.
  void Bind(TnxSqlDatabaseProxy* proxy, const TnxLocaleDescriptor* locale);
  // Every DECLARE of the script, wherever it stands, sorted for a context;
  // gathered once, as the script's statements stay those it was parsed with.
  const TnxSqlContext::TLayout& VariableLayout();
  // The counts come in the order rows affected, rows read (as the SQL
  // engine's statement passes them); each statement gets rows read, rows
  // affected. #OPT switches are applied and #T starts the deadline first;
  // data definition inside a transaction is refused before anything runs
  // unless AUTOCOMMITONDDL is on, which commits before it and starts a
  // new transaction after it. An exception drops the connection's local
  // temporary tables and rolls back its explicit transaction.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsAffected, int32_t& rowsRead) override;
  // Each statement whose #S is on, simplified until it stays the same
  // (verbose log lines tell how); true when any changed.
  bool Simplify() override;
  // Each statement's text followed by ";".
  std::u16string GetSqlText() const override;
  // The only statement's answers; "Stand-alone SQL statement expected"
  // unless there is exactly one.
  bool CanBeFilter() const override;
  void PrepareFilter(TnxSqlContext* context) override;
  TnxSqlTruth EvaluateFilter(TnxSqlContext* context) override;
  void GetFilterValue(TnxSqlContext* context, Variant& value) override;

  // --- parameters

  int32_t ParamCount() const noexcept { return FParamCount; }
  void CountParam() noexcept { ++FParamCount; }
  // "Error: Attempt to set parameter on non-parameterized query" without
  // markers; an index outside the markers raises too. A BLOB value in the
  // client's envelope (a short string inside) is unpacked here, each time
  // values are set. Any other value moves into its slot as it came.
  void SetParam(int32_t index, Variant value, uint8_t unused,
                const TnxLocaleDescriptor* locale, TnxFieldType fieldType);
  // The value of a marker read from its bytes straight into a slot set
  // before (nxNativeToVariantInPlace's kinds); false, with nothing
  // changed, where SetParam is the way: no markers, an index outside
  // them, a BLOB, a slot never set, bytes that read otherwise.
  bool SetParamInPlace(int32_t index, uint8_t fieldType, uint16_t codePage, const void* data,
                       size_t size);
  // "Error: Attempt to get parameter on non-parameterized query" without
  // markers or values; a failing read raises its code.
  void GetParam(int32_t index, Variant& value) const;
  // Nil while no values are set.
  const TnxVariantList* ParamValues() const noexcept { return FParamValues.get(); }
  // No value set, as after parsing.
  void ForgetParams() noexcept { FParamValues.reset(); }

  // --- log

  void SetLogging(bool on);
  void SetVerbose(bool on);
  bool Logging() const noexcept { return FLogLines != nullptr; }
  bool Verbose() const noexcept { return FVerbose; }
  // Only while logging; an empty text adds " ", any other text 2 blanks
  // per indentation level first.
  void AddLogLine(std::string_view text);
  void AddVerboseLogLine(std::string_view text);
  void IncLogIndent() noexcept { ++FLogIndent; }
  void DecLogIndent() noexcept {
    if (FLogIndent > 0) --FLogIndent;
  }
  // Empty while the log is off.
  std::vector<std::string> LogLines() const;
  size_t LogLineCount() const noexcept { return FLogLines ? FLogLines->size() : 0; }
  // Moves the lines [From, To) to stand before line At (At <= From): a
  // trace whose parts were written out of their order.
  void MoveLogLines(size_t from, size_t to, size_t at);
  // The lines handed out go; logging stays as it is.
  void ClearLogLines() noexcept {
    if (FLogLines) FLogLines->clear();
  }

  // --- directives and options

  void SetTimeoutToken(PTokenEntry token) noexcept { FTimeoutToken = token; }
  PTokenEntry TimeoutToken() const noexcept { return FTimeoutToken; }
  void AddCustomSwitch(PTokenEntry owner, PTokenEntry option, PTokenEntry value);
  int32_t CustomSwitchCount() const noexcept { return int32_t(FSwitches.size()); }
  const TnxSqlCustomSwitch& CustomSwitch(int32_t index) const { return FSwitches.at(size_t(index)); }
  // Each switch in the order written: set, or removed without a value.
  void ApplyOptions();
  // "statement", "database", "transcontext", "session" (any case) of the
  // owning statement, else nil.
  TnxExtendableServerObject* FindOptionOwner(std::string_view name) const;
  void SetOwningStatement(TnxServerStatement* statement) noexcept {
    FOwningStatement = statement;
    FAutoCommitOnDdl.Forget();
  }
  TnxServerStatement* OwningStatement() const noexcept { return FOwningStatement; }

  // The last statement, or nil.
  TnxSqlRootNode* GetLastStatement() const noexcept {
    return Statements().empty() ? nullptr : Statements().back().get();
  }

private:
  TnxSqlRootNode& OnlyStatement() const;
  bool AutoCommitOnDDL();
  // 1 while the database has a transaction running, else 0.
  int32_t InitialNesting() const;

  int32_t FParamCount = 0;
  std::unique_ptr<TnxTypedVariantList> FParamValues;
  int32_t FLogIndent = 0;
  bool FVerbose = false;
  std::unique_ptr<std::vector<std::string>> FLogLines;
  PTokenEntry FTimeoutToken = nullptr;
  std::vector<TnxSqlCustomSwitch> FSwitches;
  TnxServerStatement* FOwningStatement = nullptr;
  TnxKeptOption FAutoCommitOnDdl;
  bool FAutoCommit = false;
  TnxSqlContext::TLayout FVariableLayout;
};

// The client's wrapping of a short string inside a BLOB parameter: the
// TFiler short string "nxenv", a TFiler integer field type and, for
// nxtShortString, a TFiler integer length and that many bytes. True (with
// the value and type it holds) for bytes that carry it; a length of 0 or
// less gives the unassigned value. A truncated envelope raises EReadError;
// an enclosed type that is no field type raises 15498.
bool nxSqlUnpackParamEnvelope(const Variant& bytes, Variant& value, TnxFieldType& fieldType);

}  // namespace nx
