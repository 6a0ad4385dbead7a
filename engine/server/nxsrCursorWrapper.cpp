// The record-editing wrapper over an abstract cursor.
#include "nxsrCursorWrapper.h"

#include "nxllTypes.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryExceptions.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

namespace {

constexpr std::string_view kAlreadyEditing = "Already in Insert or Edit mode";
constexpr std::string_view kNotEditing = "Not in Insert or Edit mode";

}  // namespace

TnxsdCursorWrapper::TnxsdCursorWrapper(TnxAbstractCursor* cursor) : FCursor(cursor) {
  if (!FCursor) throw EnxBaseException::CreateByCode(DBIERR_INVALIDHNDL);
  TnxDataDictionary* dictionary = FCursor->GetDataDictionary();
  if (!dictionary) throw EnxBaseException::CreateByCode(DBIERR_INVALIDHNDL);
  FFields = &dictionary->FieldsDescriptor();
  FBuffer.assign(size_t(FFields->GetRecordLength()), 0);
  First();
}

TnxsdCursorWrapper::~TnxsdCursorWrapper() = default;

void TnxsdCursorWrapper::CheckError(TnxResult code) {
  if (code != 0) throw EnxBaseDictionaryException::CreateByCode(code);
}

void TnxsdCursorWrapper::SetState(TState state) {
  const TState old = FState;
  FState = state;
  // The lock Edit took goes with the edit state, whatever ends it.
  if (old == wsEdit && state != wsEdit) CheckError(FCursor->RecordRelLock(true));
}

void TnxsdCursorWrapper::CheckEditing() const {
  if (FState == wsIdle) throw EnxBaseException::CreateNoCodeMsg(kNotEditing);
}

int32_t TnxsdCursorWrapper::FieldIndex(std::string_view fieldName) const {
  const int32_t index = FFields->IndexOfField(fieldName);
  FFields->Field(index);  // raises for an unknown name
  return index;
}

TnxResult TnxsdCursorWrapper::First() {
  FEnd = false;
  SetState(wsIdle);
  CheckError(FCursor->SetToBegin());
  FFirstDone = true;
  const TnxResult code = FCursor->RecordGetNext(nxltNoLock, FBuffer.data());
  if (code != 0) FEnd = true;
  return code;
}

void TnxsdCursorWrapper::Insert() {
  if (FState != wsIdle) throw EnxBaseException::CreateNoCodeMsg(kAlreadyEditing);
  FFields->InitRecord(FBuffer.data());
  SetState(wsInsert);
}

void TnxsdCursorWrapper::Edit() {
  if (FState != wsIdle) throw EnxBaseException::CreateNoCodeMsg(kAlreadyEditing);
  CheckError(FCursor->RecordGet(nxltWriteLock, FBuffer.data()));
  SetState(wsEdit);
}

void TnxsdCursorWrapper::SetFieldAsVariant(std::string_view fieldName, const Variant& value) {
  CheckEditing();
  FFields->SetFieldValue(FBuffer.data(), FieldIndex(fieldName), value);
}

void TnxsdCursorWrapper::SetBlobFieldAsString(std::string_view fieldName,
                                              std::string_view value) {
  CheckEditing();
  const int32_t field = FieldIndex(fieldName);
  if (value.size() > UINT32_MAX) CheckError(DBIERR_INVALIDPARAM);
  const auto length = uint32_t(value.size());
  // A null field holds no BLOB, whatever bytes it keeps.
  TnxBlobNr blobNr = 0;
  if (!FFields->IsFieldNull(field, FBuffer.data()))
    blobNr = nxLoadUnaligned<TnxBlobNr>(FFields->GetFieldDataAddress(field, FBuffer.data()));
  if (blobNr == 0) {
    if (value.empty()) {
      FFields->SetFieldNull(field, FBuffer.data(), true);
      return;
    }
    CheckError(FCursor->BlobCreate(field, blobNr));
    if (const TnxResult code = FCursor->BlobWrite(field, blobNr, 0, length, value.data())) {
      // Nothing refers to the new BLOB: it goes with the failed write.
      FCursor->BlobDelete(field, blobNr);
      CheckError(code);
    }
    FFields->WriteFieldData(field, FBuffer.data(), &blobNr);
    return;
  }
  uint32_t stored = 0;
  if (const TnxResult code = FCursor->BlobGetLength(field, blobNr, stored, false))
    throw EnxDictionaryItemException::CreateByCode(code);
  if (value.empty()) {
    // The BLOB goes with the reference to it: a BLOB emptied and left behind
    // would stay allocated, and a caching cursor refuses to post a record
    // that dropped a BLOB it changed.
    CheckError(FCursor->BlobDelete(field, blobNr));
    FFields->SetFieldNull(field, FBuffer.data(), true);
    return;
  }
  if (length < stored) CheckError(FCursor->BlobTruncate(field, blobNr, length));
  CheckError(FCursor->BlobWrite(field, blobNr, 0, length, value.data()));
}

void TnxsdCursorWrapper::Post() {
  CheckEditing();
  if (FState == wsInsert)
    CheckError(FCursor->RecordInsert(nxltNoLock, FBuffer.data()));
  else
    CheckError(FCursor->RecordModify(FBuffer.data(), true));
  FCursor->RecordGet(nxltNoLock, FBuffer.data());
  SetState(wsIdle);
}

TnxResult TnxsdCursorWrapper::Cancel() {
  CheckEditing();
  SetState(wsIdle);
  return FCursor->RecordGet(nxltNoLock, FBuffer.data());
}

}  // namespace nx
