/*
 * Evaluates a check expression against the record of a cursor. The constructor compiles the
 * expression and hands over two static callbacks with this object as their user data: one resolves
 * field names, the other reads field values. Evaluate prepares the context before running the
 * condition, and GetBlobValue turns blob contents into a variant suited to the field type.
 */
#include "nxsqlCheckStatement.h"

#include <cstring>

#include "nxllStreams.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"
#include "nxsqlNode.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

TnxSqlCheckStatement::TnxSqlCheckStatement(TnxFieldsDescriptor& fields,
                                           const TnxWideString& expression,
                                           InxFieldsSource* cursor, TnxFieldDescriptor* field)
    : TnxBaseSqlCheckStatement(fields, expression, cursor, field) {
  TnxObject* object = cursor ? cursor->GetCursor() : nullptr;
  // Stays null when there is no cursor or it is of another class; GetBlobValue then falls back to
  // the TnxAbstractCursor interface.
  FServerCursor = dynamic_cast<TnxServerBaseCursor*>(object);
  // The condition receives this object's address for its callbacks, so the statement must stay at
  // that address while the condition is in use.
  FCondition = std::make_unique<TnxSqlCompiledCondition>(expression, object, &ResolveHostField,
                                                         &ReadHostField, this);
}

TnxSqlCheckStatement::~TnxSqlCheckStatement() = default;

void TnxSqlCheckStatement::GetBlobValue(const TnxFieldDescriptor& field, bool old,
                                        Variant& value, uint64_t blobNr) {
  value = Variant::Null();
  TnxObject* object = Cursor() ? Cursor()->GetCursor() : nullptr;
  auto* cursor = dynamic_cast<TnxAbstractCursor*>(object);
  if (!FServerCursor && !cursor) return;
  const int32_t fieldNo = field.FieldNumber();
  uint32_t length = 0;
  TnxResult code = FServerCursor ? FServerCursor->DoBlobGetLength(fieldNo, blobNr, length, old)
                                 : cursor->BlobGetLength(fieldNo, blobNr, length, old);
  if (code != 0) throw EnxSqlCheckStatementException::CreateByCode(code);
  // A blob of length zero leaves the value Null, so SQL sees it as NULL and not as an empty
  // string.
  if (length == 0) return;
  TnxMemoryStream stream;
  code = FServerCursor ? FServerCursor->DoBlobRead(fieldNo, blobNr, 0, length, stream, old)
                       : cursor->BlobRead(fieldNo, blobNr, 0, length, stream, old);
  if (code != 0) throw EnxSqlCheckStatementException::CreateByCode(code);
  // Only the bytes read count; a wide memo of odd length loses its last.
  const size_t size = size_t(stream.Size());
  const uint8_t* data = stream.Memory();
  switch (field.FieldType()) {
    case nxtBlobWideMemo: {
      // Two bytes make one UTF-16 unit: 7 bytes give 3 units, and the copy takes 6 bytes.
      std::u16string text(size / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
      value = Variant(std::move(text));
      break;
    }
    case nxtBlobMemo:
      value = Variant(nxStringToWideString(
          std::string_view(reinterpret_cast<const char*>(data), size),
          const_cast<TnxFieldDescriptor&>(field).GetStorageCodePage()));
      break;
    default:
      value = Variant::FromBytes(data, size, 1);
      break;
  }
}

bool TnxSqlCheckStatement::Evaluate() {
  TnxSqlContext& context = FCondition->Context();
  // The presence of an old record is what marks the check as an update; without one it runs as an
  // insert.
  context.RowState = OldRecord() ? nxSqlRowStateUpdate : nxSqlRowStateInsert;
  // A check made when its cursor opened would keep that day's date.
  context.StampTime();
  // Unknown passes, as SQL requires of a check: with x NULL, x > 0 is neither true nor false, and
  // the row is accepted.
  return FCondition->Evaluate() != nxSqlTruthFalse;
}

int32_t TnxSqlCheckStatement::ResolveHostField(void* userData, std::string_view name,
                                               TnxFieldType& fieldType,
                                               const TnxLocaleDescriptor*& locale, int32_t& size,
                                               int32_t& decimals) {
  TnxLocaleDescriptor* fieldLocale = nullptr;
  const int32_t identifier = static_cast<TnxSqlCheckStatement*>(userData)->ResolveFieldName(
      name, fieldType, decimals, size, fieldLocale);
  // The caller's locale is replaced only when the name resolves; a negative identifier goes back
  // with it untouched.
  if (identifier >= 0) locale = fieldLocale;
  return identifier;
}

void TnxSqlCheckStatement::ReadHostField(void* userData, int32_t index, Variant& value) {
  static_cast<TnxSqlCheckStatement*>(userData)->GetFieldValue(index, value);
  // A value the records do not have (OLD on an insert) is NULL to SQL.
  if (value.IsEmpty()) value = Variant::Null();
}

}  // namespace nx
