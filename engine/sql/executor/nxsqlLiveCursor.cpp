#include "nxsqlLiveCursor.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsqlColumns.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

// A presented field made like the base field: name, description,
// required, decimals, units, type and locale.
TnxFieldDescriptor& LiveCursorCopyField(TnxFieldsDescriptor& to, TnxFieldDescriptor& from) {
  TnxFieldDescriptor& field = to.AddField(from.Name(), from.Description(), from.FieldType(),
                                          from.fdUnits(), from.fdDecPl(), from.fdRequired());
  if (TnxLocaleDescriptor* locale = from.GetLocaleDescriptor())
    field.CreateLocaleDescriptor().Assign(*locale);
  return field;
}

// A field's bytes and null flag between two layouts of the same field.
void LiveCursorCopyBytes(TnxFieldsDescriptor& fromFields, int32_t from, const void* fromRecord,
                         TnxFieldsDescriptor& toFields, int32_t to, void* toRecord) {
  toFields.WriteFieldData(to, toRecord,
                          fromFields.IsFieldNull(from, fromRecord)
                              ? nullptr
                              : fromFields.GetFieldDataAddress(from, fromRecord));
}

}  // namespace

// ------------------------------------------------------------------ handler

class TnxSqlLiveCursorMappingHandler::TBufferScope {
public:
  TBufferScope(TnxSqlLiveCursorMappingHandler& handler, const void* source, const void* presented)
      : FHandler(handler),
        FInternal(handler.FInternalProxy->SetRecordBuffer(
            static_cast<uint8_t*>(const_cast<void*>(source)))),
        FExternal(handler.FExternalProxy->SetRecordBuffer(
            static_cast<uint8_t*>(const_cast<void*>(presented)))) {}
  ~TBufferScope() {
    FHandler.FInternalProxy->SetRecordBuffer(FInternal);
    FHandler.FExternalProxy->SetRecordBuffer(FExternal);
  }
  TBufferScope(const TBufferScope&) = delete;
  TBufferScope& operator=(const TBufferScope&) = delete;

private:
  TnxSqlLiveCursorMappingHandler& FHandler;
  uint8_t* FInternal;
  uint8_t* FExternal;
};

TnxSqlLiveCursorMappingHandler::TnxSqlLiveCursorMappingHandler(TnxFieldsDescriptor& internalFields)
    : TnxBaseMappingHandler(TnxDataDictionary::Create()), FInternalFields(internalFields) {
  // The mapping cursor presents the source's active index itself.
  DataDictionary()->RemoveIndicesDescriptor();
}

TnxSqlLiveCursorMappingHandler::~TnxSqlLiveCursorMappingHandler() {
  // The calculators and proxies read the dictionaries: they go first.
  FCalculated.clear();
  FExternalProxy.reset();
  FInternalProxy.reset();
}

TnxFieldsDescriptor& TnxSqlLiveCursorMappingHandler::PresentedFields() const noexcept {
  return DataDictionary()->FieldsDescriptor();
}

int32_t TnxSqlLiveCursorMappingHandler::ExternalToInternal(int32_t fieldNo) {
  return fieldNo >= 0 && fieldNo < int32_t(FExternalToInternal.size())
             ? FExternalToInternal[size_t(fieldNo)]
             : -1;
}

int32_t TnxSqlLiveCursorMappingHandler::InternalToExternal(int32_t fieldNo) {
  return fieldNo >= 0 && fieldNo < int32_t(FInternalToExternal.size())
             ? FInternalToExternal[size_t(fieldNo)]
             : -1;
}

TnxResult TnxSqlLiveCursorMappingHandler::CopyToInternal(const void* presented, void* source) {
  TBufferScope scope(*this, source, presented);
  Variant value;
  // A calculated column named like a base column is written back only
  // when an edit changed it: else an edit of another column would store
  // the calculated value into the base column. Judged on the record as it
  // was, before any column is overlaid.
  std::vector<int32_t> unchanged;
  for (const TCalculated& calculated : FCalculated) {
    if (ExternalToInternal(calculated.PresentedField) < 0) continue;
    Variant current;
    calculated.Calculator->Evaluate(source, current);
    FExternalProxy->GetFieldNoCheck(calculated.PresentedField).GetValue(nullptr, value);
    bool same = false;
    try {
      same = VarCompareValue(current, value) == TVariantRelationship::vrEqual;
    } catch (const std::exception&) {
      same = false;
    }
    if (same) unchanged.push_back(calculated.PresentedField);
  }
  for (int32_t e = 0; e < int32_t(FExternalToInternal.size()); ++e) {
    const int32_t i = FExternalToInternal[size_t(e)];
    if (i < 0 || std::find(unchanged.begin(), unchanged.end(), e) != unchanged.end()) continue;
    if (!IsCalculated(e)) {
      // A plain column is the base field's copy: its bytes (a BLOB's
      // number among them) go back as they are.
      LiveCursorCopyBytes(PresentedFields(), e, presented, FInternalFields, i, source);
      continue;
    }
    FExternalProxy->GetFieldNoCheck(e).GetValue(nullptr, value);
    if (value.IsNullOrEmpty()) {
      FInternalFields.WriteFieldData(i, source, nullptr);
    } else {
      FInternalFields.Field(i).SetValueToBuffer(
          static_cast<uint8_t*>(source) + FInternalFields.Field(i).fdOffset(), value);
      FInternalFields.SetFieldNull(i, source, false);
    }
  }
  return 0;
}

bool TnxSqlLiveCursorMappingHandler::IsCalculated(int32_t presentedField) const noexcept {
  for (const TCalculated& calculated : FCalculated)
    if (calculated.PresentedField == presentedField) return true;
  return false;
}

TnxResult TnxSqlLiveCursorMappingHandler::CopyToExternal(const void* source, void* presented) {
  try {
    TnxFieldsDescriptor& presentedFields = PresentedFields();
    presentedFields.InitRecord(presented);
    // Each row of the live result comes here: a base column's bytes and
    // flag are copied directly. InitRecord left every field null and
    // zeroed, which is what a null base column gives.
    if (source && presented) {
      const auto* from = static_cast<const uint8_t*>(source);
      auto* to = static_cast<uint8_t*>(presented);
      for (const TPlainCopy& copy : FPlainCopies) {
        if (FInternalFields.TestNullFlag(copy.Internal, source)) continue;
        presentedFields.ClearNullFlag(copy.External, presented);
        nxCopyShort(to + copy.ExternalOffset, from + copy.InternalOffset, size_t(copy.Length));
      }
    }
    // The proxies are pointed at the records only for a value that goes
    // through them.
    std::optional<TBufferScope> scope;
    Variant value;
    for (const TCalculated& calculated : FCalculated) {
      if (StoreNumber(calculated, presentedFields, source, presented)) continue;
      if (!scope) scope.emplace(*this, source, presented);
      calculated.Calculator->Evaluate(source, value);
      FExternalProxy->GetFieldNoCheck(calculated.PresentedField).SetValue(value, 0, true);
    }
    return 0;
  } catch (...) {
    return MappingCursor() ? MappingCursor()->HandleException() : TnxResult(DBIERR_NOTSUPPORTED);
  }
}

bool TnxSqlLiveCursorMappingHandler::StoreNumber(const TCalculated& calculated,
                                                 TnxFieldsDescriptor& fields, const void* source,
                                                 void* presented) {
  const int32_t e = calculated.PresentedField;
  const TnxFieldDescriptor& field = fields.Field(e);
  const TnxFieldType type = field.FieldType();
  // A read-only proxy refuses the value on the Variant path.
  if ((type != nxtInt32 && type != nxtInt64 && type != nxtDouble) ||
      FExternalProxy->ValuesReadOnly())
    return false;
  TnxSqlNumber number;
  bool isNull = false;
  if (!calculated.Calculator->EvaluateNumber(source, number, isNull)) return false;
  if (isNull) {
    fields.SetFieldNull(e, presented, true);
    return true;
  }
  uint8_t* at = static_cast<uint8_t*>(presented) + field.fdOffset();
  if (type == nxtDouble) {
    if (!number.IsFloat) return false;
    nxStoreUnaligned(at, number.D);
  } else if (number.IsFloat) {
    return false;
  } else if (type == nxtInt64) {
    nxStoreUnaligned(at, number.I);
  } else if (number.I >= INT32_MIN && number.I <= INT32_MAX) {
    nxStoreUnaligned(at, int32_t(number.I));
  } else {
    // Out of the field's range: the Variant path raises its error.
    return false;
  }
  fields.ClearNullFlag(e, presented);  // Field has checked E
  return true;
}

// ------------------------------------------------------------ the cursor

TnxSqlDatabaseProxy& nxGetSqlDatabaseProxyOfCursor(TnxServerBaseCursor& cursor, uint32_t localeId,
                                                   TnxSqlPSMDictionaryMode mode) {
  return nxGetSqlDatabaseProxy(cursor.ServerDatabase(), localeId, mode);
}

TnxServerMappingCursor* nxSqlOpenLiveCursor(TnxSqlTableProxy& base, TnxSqlContext* context,
                                            const std::u16string& filterText,
                                            const TnxSqlLiveColumnList& columns) {
  TnxServerBaseCursor* baseCursor = base.GetCursor();
  TnxSqlDatabaseProxy* databaseProxy = base.DatabaseProxy();
  const uint32_t localeId = databaseProxy ? databaseProxy->LocaleId() : 0;
  const TnxSqlPSMDictionaryMode mode =
      databaseProxy ? databaseProxy->DictionaryMode() : TnxSqlPSMDictionaryMode(0);
  TnxFieldsDescriptor& baseFields = base.FieldsDescriptor();

  auto handler = std::make_unique<TnxSqlLiveCursorMappingHandler>(baseFields);
  handler->FInternalProxy = std::make_unique<TnxSqlTableProxy>(
      nullptr, "", base.TableName(), baseCursor,
      &nxGetSqlDatabaseProxyOfCursor(*baseCursor, localeId, mode));
  handler->FInternalProxy->SetCursorNotOwned(true);

  TnxFieldsDescriptor& presented = handler->PresentedFields();
  bool hasBlob = false;
  for (const TnxSqlLiveColumn& column : columns) {
    if (column.Expression) {
      TnxSqlNode& expression = *column.Expression;
      const TnxFieldType type = expression.GetFieldType(context);
      TnxFieldDescriptor& field =
          presented.AddField(nxSqlMakeFieldName(column.Name), "", type,
                             expression.GetSize(context), expression.GetDecimals(context), false);
      // Text in its operands' locale, as a copied result's column has it.
      if (auto* simple = nxSqlAsSimpleExpression(&expression))
        if (const TnxLocaleDescriptor* locale = simple->GetLocale(context))
          field.CreateLocaleDescriptor().Assign(*locale);
      handler->FCalculated.push_back(
          {presented.GetFieldCount() - 1,
           std::make_unique<TnxSqlColumnCalculator>(baseFields, expression.GetSqlText(),
                                                    baseCursor)});
      hasBlob = hasBlob || nxSqlIsBlobFieldType(type);
    } else {
      const int32_t index = baseFields.GetFieldIndexByName(column.Name);
      if (index < 0) throw EnxSqlDatabaseProxyException::CreateByCode(DBIERR_INVALIDFIELDNAME);
      LiveCursorCopyField(presented, baseFields.Field(index));
      hasBlob = hasBlob || nxSqlIsBlobFieldType(baseFields.Field(index).FieldType());
    }
  }
  // The key columns of the active index that the list leaves out, hidden:
  // the mapping cursor keeps that index only when it presents every one.
  int32_t activeIndex = -1;
  TnxMainIndicesDescriptor* indices =
      baseCursor->GetTableDescriptor() ? baseCursor->GetTableDescriptor()->IndicesDescriptor()
                                       : nullptr;
  if (indices && baseCursor->DoGetIndexID(activeIndex) == 0 && activeIndex >= 0 &&
      activeIndex < indices->IndexCount()) {
    if (auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&indices->Index(activeIndex).KeyDescriptor()))
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
        TnxFieldDescriptor& field = baseFields.Field(key->GetKeyField(k).FieldNumber());
        if (presented.GetFieldIndexByName(field.Name()) >= 0) continue;
        LiveCursorCopyField(presented, field).SetHidden(true);
      }
  }
  if (hasBlob) handler->DataDictionary()->CreateBlobDescriptor();

  if (!filterText.empty()) {
    const TnxSqlFilterDescriptor filter(filterText);
    TnxFilterHandle handle = nullptr;
    TnxResult code = baseCursor->AddFilter(filter, handle);
    if (code == 0) code = baseCursor->ActivateFilter(handle);
    if (code != 0) throw EnxSqlDatabaseProxyException::CreateByCode(code);
  }

  handler->FInternalToExternal.assign(size_t(baseFields.GetFieldCount()), -1);
  for (int32_t i = 0; i < baseFields.GetFieldCount(); ++i)
    handler->FInternalToExternal[size_t(i)] =
        presented.GetFieldIndexByName(baseFields.Field(i).Name());
  handler->FExternalToInternal.assign(size_t(presented.GetFieldCount()), -1);
  for (int32_t e = 0; e < presented.GetFieldCount(); ++e)
    handler->FExternalToInternal[size_t(e)] =
        baseFields.GetFieldIndexByName(presented.Field(e).Name());

  // A calculated column of a base column's name gets its value from its
  // calculator, not from the base column.
  for (int32_t i = 0; i < baseFields.GetFieldCount(); ++i)
    if (const int32_t e = handler->FInternalToExternal[size_t(i)];
        e >= 0 && !handler->IsCalculated(e))
      handler->FPlainCopies.push_back({i, e, baseFields.Field(i).fdOffset(),
                                       presented.Field(e).fdOffset(),
                                       presented.Field(e).fdLength()});
  // The presented fields are complete: each keeps its locale and code page
  // instead of searching the dictionary for them at every field read.
  presented.BeginCache();

  TnxSqlLiveCursorMappingHandler* kept = handler.get();
  // The mapping cursor owns the base cursor from here, also on failure,
  // when it is already gone.
  base.ForgetCursor();
  TnxServerMappingCursor* cursor = TnxServerMappingCursor::Create(baseCursor, std::move(handler));
  try {
    kept->FExternalProxy = std::make_unique<TnxSqlTableProxy>(
        nullptr, "", base.TableName(), cursor,
        &nxGetSqlDatabaseProxyOfCursor(*cursor, localeId, mode));
    kept->FExternalProxy->SetCursorNotOwned(true);
  } catch (...) {
    nxFreeServerObject(cursor);
    throw;
  }
  return cursor;
}

}  // namespace nx
