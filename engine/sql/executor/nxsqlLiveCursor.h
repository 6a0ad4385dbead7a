// Live (updatable) SELECT results: a mapping cursor over a clone of the
// base table's cursor presents the selected, calculated and hidden key
// columns, so that edits of the result reach the base table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsrMappingCursor.h"
#include "nxsqlColumnCalculator.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlTableProxy.h"

namespace nx {

class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlNode;

// One listed column of a live result: a plain column names its base
// column; a calculated one carries its expression.
struct TnxSqlLiveColumn {
  std::string Name;
  TnxSqlNode* Expression = nullptr;
};
using TnxSqlLiveColumnList = std::vector<TnxSqlLiveColumn>;

class TnxSqlLiveCursorMappingHandler : public TnxBaseMappingHandler {
public:
  explicit TnxSqlLiveCursorMappingHandler(TnxFieldsDescriptor& internalFields);
  ~TnxSqlLiveCursorMappingHandler() override;

  int32_t ExternalToInternal(int32_t fieldNo) override;
  int32_t InternalToExternal(int32_t fieldNo) override;
  // Plain columns, and a calculated column named like a base column whose
  // presented value is not what the calculator gives on Source: the value
  // an edit gave it.
  TnxResult CopyToInternal(const void* presented, void* source) override;
  // Base columns by name, then every calculated column; an exception
  // becomes the mapping cursor's code.
  TnxResult CopyToExternal(const void* source, void* presented) override;

  TnxFieldsDescriptor& PresentedFields() const noexcept;

private:
  friend TnxServerMappingCursor* nxSqlOpenLiveCursor(TnxSqlTableProxy&, TnxSqlContext*,
                                                     const std::u16string&,
                                                     const TnxSqlLiveColumnList&);
  struct TCalculated {
    int32_t PresentedField;
    std::unique_ptr<TnxSqlColumnCalculator> Calculator;
  };
  // A plain column's base and presented field numbers, and where its bytes
  // lie in each record (both fields are made alike: one length).
  struct TPlainCopy {
    int32_t Internal;
    int32_t External;
    int32_t InternalOffset;
    int32_t ExternalOffset;
    int32_t Length;
  };
  bool IsCalculated(int32_t presentedField) const noexcept;
  // The calculated number stored straight into its presented field where
  // it is of the field's own kind; false leaves the value to the Variant
  // path, which converts it or raises. Fields: PresentedFields(), looked
  // up once per row by the caller.
  bool StoreNumber(const TCalculated& calculated, TnxFieldsDescriptor& fields, const void* source,
                   void* presented);
  // Points both proxies at the records while it lives.
  class TBufferScope;

  TnxFieldsDescriptor& FInternalFields;
  std::vector<int32_t> FExternalToInternal;
  std::vector<int32_t> FInternalToExternal;
  std::unique_ptr<TnxSqlTableProxy> FInternalProxy;
  std::unique_ptr<TnxSqlTableProxy> FExternalProxy;
  std::vector<TCalculated> FCalculated;
  std::vector<TPlainCopy> FPlainCopies;
};

// The SQL proxy of the cursor's database.
TnxSqlDatabaseProxy& nxGetSqlDatabaseProxyOfCursor(TnxServerBaseCursor& cursor, uint32_t localeId,
                                                   TnxSqlPSMDictionaryMode mode);

// The live result over Base's cursor: a non-empty filter text becomes an
// SQL filter of that cursor (its code raises EnxSqlDatabaseProxyException),
// the columns are presented in order, followed by the active index's key
// columns that are not among them, hidden. The mapping cursor takes Base's
// cursor over; Base no longer owns it.
TnxServerMappingCursor* nxSqlOpenLiveCursor(TnxSqlTableProxy& base, TnxSqlContext* context,
                                            const std::u16string& filterText,
                                            const TnxSqlLiveColumnList& columns);

}  // namespace nx

namespace nx {

class TnxSqlSELECT;

// A live cursor for the SELECT when it can be had: one record of one
// table per row. Otherwise nil, with the reason in the script log; the
// normal result is then the caller's to build.
TnxAbstractCursor* nxSqlTryOpenLive(TnxSqlSELECT& select, TnxSqlContext* context);

}  // namespace nx
