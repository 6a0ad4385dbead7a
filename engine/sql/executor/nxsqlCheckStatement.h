// The SQL engine's statement for a CHECK condition of a field or of the
// whole record. Names resolve through the dictionary's base (NEW, OLD,
// OLD$name, fields of the new record); BLOB values are read through the
// cursor the check was made for.
#pragma once

#include <memory>

#include "nxsqlFilterStatement.h"
#include "nxsdValidationEngine.h"

namespace nx {

class TnxServerBaseCursor;

// A failed BLOB read of a check, with the cursor's code.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlCheckStatementException, EnxBaseSqlCheckStatementException)

class TnxSqlCheckStatement : public TnxBaseSqlCheckStatement {
public:
  // Raises the compile messages.
  TnxSqlCheckStatement(TnxFieldsDescriptor& fields, const TnxWideString& expression,
                       InxFieldsSource* cursor, TnxFieldDescriptor* field);
  ~TnxSqlCheckStatement() override;

  bool SupportsBlobFields() override { return HasCursor(); }
  // Null without a cursor and for an empty BLOB. Wide memos give the
  // whole characters read, memos the text in the field's code page, other
  // BLOBs their bytes. A failed read raises EnxSqlCheckStatementException.
  void GetBlobValue(const TnxFieldDescriptor& field, bool old, Variant& value,
                    uint64_t blobNr) override;
  // False only for a condition that is false; unknown passes. The
  // statement time is taken anew for every record.
  bool Evaluate() override;

  // The cursor when it is a server cursor.
  TnxServerBaseCursor* ServerCursor() const noexcept { return FServerCursor; }
  const TnxSqlCompiledCondition& Condition() const noexcept { return *FCondition; }

private:
  static int32_t ResolveHostField(void* userData, std::string_view name, TnxFieldType& fieldType,
                                  const TnxLocaleDescriptor*& locale, int32_t& size,
                                  int32_t& decimals);
  static void ReadHostField(void* userData, int32_t index, Variant& value);

  TnxServerBaseCursor* FServerCursor = nullptr;
  std::unique_ptr<TnxSqlCompiledCondition> FCondition;
};

}  // namespace nx
