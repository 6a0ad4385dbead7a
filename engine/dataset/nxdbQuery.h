// Datasets over the result of an SQL statement: the statement dataset runs
// a statement of the engine's SQL engine (prepared once, or directly) with
// its parameters, and opens on the cursor it returns; the query supplies
// the statement as SQL text with named parameters.
//
// Reply of an execution (little-endian): with a result cursor the live
// flag (1 byte) and a record count (4), without one the rows affected (4);
// then rows read (4), a line count (4) and that many log lines, each a
// 4-byte length and its bytes. A failed stage leaves a 4-byte length and
// the message in its message stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nxdbDataset.h"
#include "nxllClasses.h"

namespace nx {

class TnxReader;
class TnxWriter;

inline constexpr char rsnxNoSQLStatement[] = "No SQL statement specified";
inline constexpr char rsnxQueryPrepareFailed[] = "Query preparation failed: %s%s";
inline constexpr char rsnxQuerySetParamsFailed[] = "Query set parameters failed: %s%s";
inline constexpr char rsnxQueryExecFailed[] = "Query execution failed: %s%s";
inline constexpr char rsnxQueryGetParamsFailed[] = "Query get parameters failed: %s%s";
inline constexpr char rsnxCircularDataLinkWith[] = "Circular data link with data source [%s]";

// Datasets made by class name (a form's reader, a provider).
using TnxDatasetClass = TnxFactoryClass<TDataSet>;

class TnxStatementDataSet;

// Follows the master whose fields fill unbound parameters: a change of its
// state or record runs the statement again.
class TnxStatementDataSetDataLink final : public TDetailDataLink {
public:
  explicit TnxStatementDataSetDataLink(TnxStatementDataSet& dataset) : FDataSet(dataset) {}

protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;
  TDataSet* GetDetailDataSet() const override;

private:
  TnxStatementDataSet& FDataSet;
};

class TnxStatementDataSet : public TnxDataset {
public:
  TnxStatementDataSet();
  ~TnxStatementDataSet() override;
  std::string ClassName() const override { return "TnxStatementDataSet"; }

  // The master: its fields of the parameters' names fill the parameters
  // not bound. "Circular data link with data source [%s]" when the master
  // follows this dataset.
  TDataSource* DataSource() const { return FDataLink->DataSource(); }
  void SetDataSource(TDataSource* value);
  TDataSource* GetDataSource() const override { return DataSource(); }
  TParams& Params() noexcept { return FParams; }
  const TParams& Params() const noexcept { return FParams; }
  // Copies the values of parameters of the same names.
  void SetParams(const TParams& value) { FParams.AssignValues(value); }
  bool RequestLive() const noexcept { return FRequestLive; }
  void SetRequestLive(bool value);
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }

  // Of the last execution: -1 before and when a cursor came back.
  int32_t RowsAffected() const noexcept { return FRowsAffected; }
  int32_t RowsRead() const noexcept { return FRowsRead; }
  bool Live() const noexcept { return FLive; }
  const TStringList& StatementLog() const noexcept { return FStatementLog; }
  bool Prepared() const noexcept { return FStatement != nullptr; }

  // Prepares the statement once; the engine statement is kept until
  // Unprepare.
  virtual void Prepare();
  void Unprepare();
  // Runs the statement; a cursor it returns is freed at once.
  void ExecSQL();

  // ---- the stored parameters ("ParamData")
  // Whether "ParamData" is written: Params differ from the ancestor's, or
  // without ancestor there is at least one.
  bool ParamDataStored(const TnxStatementDataSet* ancestor) const;
  // Params as the class library writes a collection; reading replaces them.
  void WriteParamData(TnxWriter& writer) const;
  void ReadParamData(TnxReader& reader);

  // ---- provider
  void PSExecute() override { ExecSQL(); }
  TParams* PSGetParams() override { return &FParams; }
  void PSSetParams(const TParams& params) override;

  // ---- TnxCursorDataset
  void CheckDatasetInactive() override;
  void ReleaseStatement() override { Unprepare(); }
  bool IsTableDataset() const override { return false; }
  bool IsStatementDataset() const override { return true; }

protected:
  // The statement's text and kind (0: SQL text).
  virtual uint8_t GetStatementText(std::u16string& text) = 0;
  TnxServerObjectPtr<TnxAbstractCursor> OpenEngineCursor() override;
  void CloseFromCursorComponent() override;
  void CloseCursor() override;
  bool GetCanModify() const override;

private:
  friend class TnxStatementDataSetDataLink;
  // Runs the statement; a failure leaves the "SqlLog" of the exception as
  // the statement log when the reply gave none.
  TnxServerObjectPtr<TnxAbstractCursor> Execute();
  TnxServerObjectPtr<TnxAbstractCursor> DoExecute();
  // Close and open again on the master's new record.
  void RefreshParams();
  void BindMasterFields();
  void BuildParamList(TnxSqlParamList& list);
  void ReadOutputParams(const TnxSqlParamList& list);
  // Reads what follows the cursor part of the reply; 15498 for a reply
  // that ends early.
  void ReadReplyTail(TStream& reply);
  // Nothing for Code 0; else the stream's message in Format, or the plain
  // code without one.
  void StageCheck(TnxResult code, const char* format, TStream* messages);
  void ResetExecutionState();

  std::unique_ptr<TnxStatementDataSetDataLink> FDataLink;
  TParams FParams;
  bool FRequestLive = false;
  bool FReadOnly = false;
  TnxServerObjectPtr<TnxAbstractStatement> FStatement;
  int32_t FRowsAffected = -1;
  int32_t FRowsRead = 0;
  bool FLive = false;
  bool FWasPrepared = false;
  TStringList FStatementLog;
};

// A statement given as SQL text with named parameters (":name" or
// ":"quoted name""), sent with every reference replaced by "?".
class TnxQuery : public TnxStatementDataSet {
public:
  using TnxSelf = TnxQuery;
  using TClass = TnxDatasetClass;
  static constexpr std::string_view StaticClassName = "TnxQuery";

  TnxQuery();
  std::string ClassName() const override { return std::string(StaticClassName); }

  // Changing the lines runs SqlChanged (once for a change made between
  // BeginUpdate and EndUpdate).
  TStringList& SQL() noexcept { return FSQL; }
  const TStringList& SQL() const noexcept { return FSQL; }
  // Nothing for the same text; else closes, unprepares and takes the lines.
  void SetSQL(const TStringList& value);
  void SetSQLText(std::string_view text);
  bool ParamCheck() const noexcept { return FParamCheck; }
  void SetParamCheck(bool value) { FParamCheck = value; }
  // The SQL text with each parameter reference replaced by "?" (with
  // ParamCheck off and outside loading: the text unchanged).
  const std::u16string& ProcessedText() const noexcept { return FProcessedText; }

  // The properties are being read (a form): SQL changes only parse the
  // text; EndLoading runs Loaded.
  void BeginLoading() noexcept { FLoading = true; }
  void EndLoading();
  bool IsLoading() const noexcept { return FLoading; }

  // Replaces each parameter reference of Text by "?" into Processed; with
  // CreateParams and Params, adds an ftUnknown parameter per reference.
  static void ParseParams(std::u16string_view text, bool createParams, TParams* params,
                          std::u16string& processed);

  // ---- provider
  std::string PSGetTableName() override;
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  void PSSetCommandText(std::string_view text) override;

protected:
  uint8_t GetStatementText(std::u16string& text) override;
  // The SQL list's change handler.
  void SqlChanged();

private:
  TStringList FSQL;
  bool FParamCheck = true;
  bool FLoading = false;
  std::u16string FProcessedText;
};

// Walks SQL text as the parameter scanner does: comments ("--" and "//" to
// the line end, nested "/* */") and literals (single or double quotes,
// nested at most five deep) are passed over; OnChar sees every other
// character with its position and answers how many characters it took
// (0: just this one).
void nxScanSqlText(std::u16string_view text,
                   const std::function<size_t(size_t position)>& onChar);

// SQL with every "?" outside literals, quoted names and comments turned
// into ":P1", ":P2"... from the left.
std::u16string nxNumberSqlMarkers(std::u16string_view sql);

void nxRegisterDatasetClasses();
void nxUnregisterDatasetClasses() noexcept;

}  // namespace nx
