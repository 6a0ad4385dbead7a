// The dataset components' exception: an engine result code, the engine's
// raw message with its named details, and the component (or field) that
// met the failure, in the message the program shows.
//
// Built by static factories, never by public constructors: the message is
// made from the virtual ErrorCodeToText and GetComponentName, which a
// constructor could not dispatch. Every factory leaves the calling
// thread's last error empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DB.h"
#include "nxllException.h"

namespace nx {

class EnxDatabaseError : public EDatabaseError, public InxExceptionInfo {
public:
  const char* ClassName() const noexcept override { return "EnxDatabaseError"; }

  // With a component: "RozizAZ: <component>: <text> [$<hex>/<code>]" or
  // "... [no error code]". Component may be nullptr.
  //
  // The thread's last error when it has Code and a message (as
  // CreateWithMessageCode), else the code's own text.
  static EnxDatabaseError CreateWithCode(const InxNamedComponent* component,
                                         TnxErrorCode code);
  static EnxDatabaseError CreateWithMessageCode(const InxNamedComponent* component,
                                                TnxErrorCode code, std::string_view msg);
  template <class... TArgs>
  static EnxDatabaseError CreateFmtWithCode(const InxNamedComponent* component,
                                            TnxErrorCode code, std::string_view fmt,
                                            const TArgs&... args) {
    return CreateWithMessageCode(component, code, Format(fmt, args...));
  }
  static EnxDatabaseError CreateWithMessage(const InxNamedComponent* component,
                                            std::string_view msg);
  template <class... TArgs>
  static EnxDatabaseError CreateFmt(const InxNamedComponent* component, std::string_view fmt,
                                    const TArgs&... args) {
    return CreateWithMessage(component, Format(fmt, args...));
  }
  static EnxDatabaseError CreateRes(const InxNamedComponent* component, const char* res) {
    return CreateWithMessage(component, res);
  }
  template <class... TArgs>
  static EnxDatabaseError CreateResFmt(const InxNamedComponent* component, const char* res,
                                       const TArgs&... args) {
    return CreateFmt(component, res, args...);
  }

  // Without a component: "<text> [$<hex>/<code>]" or "<text> [no error code]".
  static EnxDatabaseError CreateByCode(TnxErrorCode code);
  static EnxDatabaseError CreateMessageCode(TnxErrorCode code, std::string_view msg);
  static EnxDatabaseError CreateMessage(std::string_view msg);

  // The class operations: a code's text and a component's name in messages.
  virtual std::string ErrorCodeToText(TnxErrorCode code) const;
  // "<nil pointer>", the display name, or "<unnamed <class> instance>".
  virtual std::string GetComponentName(const InxNamedComponent* component) const;

  TnxErrorCode ErrorCode() const noexcept { return FErrorCode; }
  const std::string& RawMessage() const noexcept { return FRawMessage; }
  int64_t OSError() const noexcept { return FOSError; }
  const TnxExceptionKeyValues& KeyValues() const noexcept { return FKeyValues; }

  // InxExceptionInfo
  TnxErrorCode GetErrorCode() const override { return FErrorCode; }
  std::string GetRawMessage() const override { return FRawMessage; }
  std::string GetDisplayMessage() const override;
  bool HasRawMessage() const override { return FHasRawMessage; }
  // The low 32 bits.
  int32_t GetOSError() const override { return static_cast<int32_t>(FOSError); }
  std::vector<std::string> GetKeyValues() const override { return FKeyValues.Lines(); }

protected:
  EnxDatabaseError() = default;

  void SetRawMessage(std::string_view msg);
  // The message of the component forms; without Code "[no error code]".
  void BuildComponentMessage(const InxNamedComponent* component, bool hasCode);
  void BuildCodeMessage();

private:
  TnxErrorCode FErrorCode = 0;
  std::string FRawMessage;
  bool FHasRawMessage = false;
  TnxExceptionKeyValues FKeyValues;
  int64_t FOSError = 0;
};

}  // namespace nx
