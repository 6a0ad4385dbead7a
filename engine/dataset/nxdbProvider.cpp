/*
 * Answers a provider's requests to a dataset: transactions, error translation, running a statement
 * with parameters, and finding a default order, index definitions and key fields. The index
 * questions are answered by free functions that work on index definitions passed to them;
 * TnxIndexDataSet refreshes its own definitions first and then calls them. Parameters become a
 * range through TnxRangeTarget, which separates the order of the steps from the dataset that
 * carries them out.
 */
#include "nxdbProvider.h"

#include "IcuCodePages.h"
#include "nxdbDataset.h"
#include "nxdbIndexDataset.h"
#include "nxdbQuery.h"

namespace nx {

// ------------------------------------------------------- cursor dataset

void TnxDataset::PSStartTransaction() {
  CursorComponent().CheckDatabase();
  Database()->StartTransaction(false);
}

void TnxDataset::PSEndTransaction(bool commit) {
  CursorComponent().CheckDatabase();
  if (commit)
    Database()->Commit();
  else
    Database()->Rollback();
}

bool TnxDataset::PSInTransaction() {
  TnxDatabase* database = Database();
  // The tests run left to right, so a missing or inactive database answers false before its
  // transaction state is asked for.
  return database && database->IsActive() && database->InTransaction();
}

void TnxDataset::PSReset() {
  TDataSet::PSReset();
  if (Active()) First();
}

std::unique_ptr<EUpdateError> TnxDataset::PSGetUpdateException(std::exception_ptr e,
                                                               const EUpdateError* prev) {
  try {
    // An exception_ptr can be examined only by throwing it again. An engine error becomes an
    // EUpdateError with its code and that of the previous error, or 0 without one; the rest fall
    // through to the inherited translation.
    std::rethrow_exception(e);
  } catch (const EnxDatabaseError& error) {
    return std::make_unique<EUpdateError>(error.Message, "", error.ErrorCode(),
                                          prev ? prev->ErrorCode : 0, e);
  } catch (...) {
  }
  return TDataSet::PSGetUpdateException(e, prev);
}

int32_t TnxDataset::PSExecuteStatement(std::string_view sql, const TParams& params,
                                       std::unique_ptr<TDataSet>* resultSet) {
  auto query = std::make_unique<TnxQuery>();
  query->SetDatabase(Database());
  // Only the markers outside literals, quoted names and comments are
  // parameters; values never enter the text.
  query->SetSQLText(WideToAnsi(nxNumberSqlMarkers(AnsiToWide(sql))));
  // The n-th given parameter binds the n-th marker.
  query->Params().Assign(params);
  // Gives the query to the caller if a result set was asked for, after a failed Open too;
  // otherwise the query is destroyed on return.
  auto handBack = [&] {
    if (resultSet) *resultSet = std::move(query);
  };
  try {
    query->Open();
  } catch (...) {
    handBack();
    throw;
  }
  // Read before handBack, which may leave the query pointer empty.
  const int32_t rows = query->RowsAffected();
  handBack();
  return rows;
}

// -------------------------------------------------------- index datasets

bool nxIndexFieldsExist(const TDataSet& dataSet, const TIndexDef& def, bool noFieldsMatchAll) {
  const std::vector<std::string> names = SplitFieldNames(def.Fields);
  // A definition without fields (the sequential access index) orders
  // nothing and keys nothing.
  if (names.empty()) return false;
  // Comes after the test for an empty definition, so an index without fields is refused even for a
  // dataset that has no fields yet.
  if (noFieldsMatchAll && dataSet.FieldCount() == 0) return true;
  for (const std::string& name : names)
    if (!dataSet.FindField(name)) return false;
  return true;
}

std::unique_ptr<TIndexDef> nxPSGetDefaultOrder(const TDataSet& dataSet, const TIndexDefs& defs,
                                               std::string_view indexName,
                                               std::string_view indexFieldNames) {
  const TIndexDef* found = nullptr;
  // An exception from the lookup counts as no match, so a stale index name falls back to the
  // search below instead of failing the request.
  try {
    if (!indexName.empty())
      found = &defs.Find(indexName);
    else if (!indexFieldNames.empty())
      found = &defs.FindIndexForFields(indexFieldNames);
    // A named index is dropped as well if the dataset lacks one of its fields.
    if (found && !nxIndexFieldsExist(dataSet, *found)) found = nullptr;
  } catch (const std::exception&) {
    found = nullptr;
  }
  // The primary pass covers the whole list before the unique pass starts: with a unique index
  // first and a primary one second, the primary one wins. Once something is found, neither pass
  // runs further.
  for (TIndexOption option : {ixPrimary, ixUnique}) {
    for (int32_t i = 0; !found && i < defs.Count(); ++i) {
      const TIndexDef& def = defs.Items(i);
      if (HasIndexOpt(def.Options, option) && nxIndexFieldsExist(dataSet, def)) found = &def;
    }
  }
  return found ? std::make_unique<TIndexDef>(*found) : nullptr;
}

TIndexDefs nxPSGetIndexDefs(const TIndexDefs& defs, TIndexOptions types) {
  TIndexDefs result;
  for (int32_t i = 0; i < defs.Count(); ++i) {
    const TIndexDef& def = defs.Items(i);
    if (SameFieldName(def.Name, nxSequentialAccessIndexName)) continue;
    // A mask of 0 takes every definition; otherwise one shared option is enough.
    if (types != 0 && (def.Options & types) == 0) continue;
    TIndexDef& copy = result.Add(def.Name, def.Fields, def.Options);
    copy.CaseInsFields = def.CaseInsFields;
    copy.DescFields = def.DescFields;
  }
  return result;
}

std::string nxPSGetKeyFieldsFromIndexes(const TDataSet& dataSet, const TIndexDefs& defs,
                                        bool tableExists) {
  if (!tableExists) return "";
  for (int32_t i = 0; i < defs.Count(); ++i) {
    const TIndexDef& def = defs.Items(i);
    if (HasIndexOpt(def.Options, ixUnique) && nxIndexFieldsExist(dataSet, def, true))
      return def.Fields;
  }
  return "";
}

namespace {

void AssignRangeParams(TDataSet& dataSet, TnxRangeTarget& target, const TParams& params) {
  for (int32_t i = 0; i < params.Count(); ++i) {
    const TParam& param = params.Items(i);
    // The position counts all parameters, named ones included: an unnamed parameter at position 2
    // goes to index field 2 whatever came before it.
    TField* field = param.Name.empty() ? target.IndexField(i) : &dataSet.FieldByName(param.Name);
    if (!field) throw EDatabaseError(Format(SFieldNotFound, std::to_string(i)));
    field->SetValue(param.Value());
  }
}

}  // namespace

void nxPSSetRangeParams(TDataSet& dataSet, TnxRangeTarget& target, const TParams& params) {
  if (params.Count() > 0) {
    // The dataset must be open before a key edit can start and its fields can take values.
    target.OpenForRange();
    try {
      target.SetRangeStart();
      AssignRangeParams(dataSet, target, params);
      target.SetRangeEnd();
      // The same values fill both ends, so the range holds the records whose index fields equal
      // the parameters.
      AssignRangeParams(dataSet, target, params);
    } catch (...) {
      // The half-built key must not be posted by the next browse check.
      target.CancelKeyEdit();
      throw;
    }
    target.ApplyRangeFirst();
  } else if (dataSet.Active()) {
    target.CancelRange();
  }
  // Runs on both paths, and an active TnxDataset then moves to its first record.
  dataSet.PSReset();
}

// -------------------------------------------------------- index dataset

namespace {

class TIndexRangeTarget final : public TnxRangeTarget {
public:
  explicit TIndexRangeTarget(TnxIndexDataSet& dataSet) : FDataSet(dataSet) {}
  void OpenForRange() override { FDataSet.Open(); }
  void SetRangeStart() override { FDataSet.SetRangeStart(); }
  void SetRangeEnd() override { FDataSet.SetRangeEnd(); }
  void ApplyRangeFirst() override { FDataSet.ApplyRangeFirst(); }
  void CancelRange() override { FDataSet.CancelRange(); }
  void CancelKeyEdit() override {
    // The state test makes this harmless when the failure came before a key edit began.
    if (FDataSet.State() == dsSetKey) FDataSet.EndKeyEdit(false);
  }
  TField* IndexField(int32_t position) override {
    return position >= 0 && position < FDataSet.IndexFieldCount()
               ? &FDataSet.GetIndexField(position)
               : nullptr;
  }

private:
  TnxIndexDataSet& FDataSet;
};

}  // namespace

std::unique_ptr<TIndexDef> TnxIndexDataSet::PSGetDefaultOrder() {
  UpdateIndexDefs();
  return nxPSGetDefaultOrder(*this, IndexDefs(), IndexName(), IndexFieldNames());
}

TIndexDefs TnxIndexDataSet::PSGetIndexDefs(TIndexOptions types) {
  UpdateIndexDefs();
  return nxPSGetIndexDefs(IndexDefs(), types);
}

std::string TnxIndexDataSet::PSGetKeyFields() {
  std::string fields = TnxDataset::PSGetKeyFields();
  // Keys from the inherited answer win, and a table that does not exist is not asked for its
  // indexes.
  if (!fields.empty() || !Exists()) return fields;
  UpdateIndexDefs();
  return nxPSGetKeyFieldsFromIndexes(*this, IndexDefs(), true);
}

void TnxIndexDataSet::PSSetParams(const TParams& params) {
  TIndexRangeTarget target(*this);
  nxPSSetRangeParams(*this, target, params);
}

}  // namespace nx
