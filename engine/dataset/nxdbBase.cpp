/*
 * Builds the database exception: a factory stores the code, splits the raw message into text and
 * key/value details, then formats the shown message from both. That order matters, because the
 * formatting step reads what the earlier steps stored. The two factories that get a code but no
 * text first look for a matching message in the calling thread's last error.
 */
#include "nxdbBase.h"

#include "NumberFormat.h"
#include "nxllBdeStrings.h"

namespace nx {

namespace {

// Every factory ends with the thread's last error empty, also when
// building the exception failed.
class TClearThreadError {
public:
  TClearThreadError() = default;
  TClearThreadError(const TClearThreadError&) = delete;
  TClearThreadError& operator=(const TClearThreadError&) = delete;
  // Runs after the return value is built, so the factory can still read the thread's error in its
  // body.
  ~TClearThreadError() { EnxBaseException::SetThreadError(0, {}); }
};

// The thread's last message when it belongs to Code.
bool LastMessageFor(TnxErrorCode code, std::string& msg) {
  // A stale error of another code must not lend its text to this one; msg may be filled even when
  // the result is false.
  TnxErrorCode lastCode = 0;
  EnxBaseException::GetThreadError(lastCode, msg);
  return lastCode == code && !msg.empty();
}

}  // namespace

std::string TnxFieldNamedComponent::GetDisplayName() const {
  // The cast gives null for a dataset that is no InxNamedComponent, and the name then reads as
  // that of a nil component.
  const auto* dataset = dynamic_cast<const InxNamedComponent*>(FField.DataSet());
  return nxComponentDisplayName(dataset) + " (FieldName: " + FField.FieldName() + ")";
}

std::string EnxDatabaseError::ErrorCodeToText(TnxErrorCode code) const {
  return nxErrorCodeToText(code);
}

std::string EnxDatabaseError::GetComponentName(const InxNamedComponent* component) const {
  return nxComponentDisplayName(component);
}

std::string EnxDatabaseError::GetDisplayMessage() const {
  return nxBuildErrorDisplayMessage(FRawMessage, ErrorCodeToText(FErrorCode));
}

void EnxDatabaseError::SetRawMessage(std::string_view msg) {
  // Fills FKeyValues as a side effect, so the OSError lookup below has to come after it.
  FRawMessage = nxExtractErrorKeyValues(msg, FKeyValues);
  // Set for an empty message too, so callers can tell "given but empty" from "never given".
  FHasRawMessage = true;
  if (FKeyValues.Contains("OSError")) {
    int64_t value = 0;
    // Text that is no number counts as 0. The full 64 bits are kept here: 4294967301 stays whole,
    // while GetOSError returns 5.
    FOSError = TryStrToInt64(FKeyValues.Get("OSError"), value) ? value : 0;
  }
}

void EnxDatabaseError::BuildComponentMessage(const InxNamedComponent* component,
                                             bool hasCode) {
  // The format and the argument list must switch together on hasCode: the code form takes the code
  // twice, for hex and decimal (8455 is hex 2107).
  const std::string format = std::string(rsnxExceptionPrefix) + "%s: " +
                             (hasCode ? rsnxExceptionCodeFmt : rsnxExceptionNoCodeFmt);
  if (hasCode)
    Message = Format(format, GetComponentName(component), GetDisplayMessage(), FErrorCode,
                     FErrorCode);
  else
    Message = Format(format, GetComponentName(component), GetDisplayMessage());
}

// The raw markers never reach the shown text: their details live on in
// the key/value list.
void EnxDatabaseError::BuildCodeMessage() {
  Message = Format(rsnxExceptionCodeFmt, GetDisplayMessage(), FErrorCode, FErrorCode);
}

EnxDatabaseError EnxDatabaseError::CreateWithCode(const InxNamedComponent* component,
                                                  TnxErrorCode code) {
  TClearThreadError clear;
  std::string last;
  // last is a copy, so it outlives the clearing done by the inner factory's own guard.
  if (LastMessageFor(code, last)) return CreateWithMessageCode(component, code, last);
  EnxDatabaseError e;
  e.FErrorCode = code;
  e.BuildComponentMessage(component, true);
  return e;
}

EnxDatabaseError EnxDatabaseError::CreateWithMessageCode(const InxNamedComponent* component,
                                                         TnxErrorCode code,
                                                         std::string_view msg) {
  TClearThreadError clear;
  EnxDatabaseError e;
  e.FErrorCode = code;
  e.SetRawMessage(msg);
  e.BuildComponentMessage(component, true);
  return e;
}

EnxDatabaseError EnxDatabaseError::CreateWithMessage(const InxNamedComponent* component,
                                                     std::string_view msg) {
  TClearThreadError clear;
  EnxDatabaseError e;
  e.SetRawMessage(msg);
  e.BuildComponentMessage(component, false);
  return e;
}

EnxDatabaseError EnxDatabaseError::CreateByCode(TnxErrorCode code) {
  TClearThreadError clear;
  std::string last;
  if (LastMessageFor(code, last)) return CreateMessageCode(code, last);
  EnxDatabaseError e;
  e.FErrorCode = code;
  e.BuildCodeMessage();
  return e;
}

EnxDatabaseError EnxDatabaseError::CreateMessageCode(TnxErrorCode code, std::string_view msg) {
  TClearThreadError clear;
  EnxDatabaseError e;
  e.FErrorCode = code;
  e.SetRawMessage(msg);
  e.BuildCodeMessage();
  return e;
}

EnxDatabaseError EnxDatabaseError::CreateMessage(std::string_view msg) {
  TClearThreadError clear;
  EnxDatabaseError e;
  e.SetRawMessage(msg);
  // FErrorCode is still 0 here, so the display text is built with the text of code 0.
  e.Message = Format(rsnxExceptionNoCodeFmt, e.GetDisplayMessage());
  return e;
}

}  // namespace nx
