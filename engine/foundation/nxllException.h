// The engine's exceptions: a result code, the raiser's message, named
// details travelling inside message texts, and the per-thread last error.
//
// Exceptions are built by static factories (CreateByCode, ...), never by
// public constructors: the message is made from the virtual
// GetErrorCodeText, which a constructor could not dispatch. Declare a
// descendant with one line:
//
//   NX_DECLARE_ENGINE_EXCEPTION(EnxFooException, EnxBaseException)
//   throw EnxFooException::CreateByCode(DBIERR_NOSUCHTABLE);
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllTypes.h"

namespace nx {

// The markers inside message texts; the byte $FE is part of each.
inline constexpr std::string_view nxOriginMarker = "<[!\xFE" "Org\xFE!>";
inline constexpr std::string_view nxKeyValueStart = "<[--!\xFE";
inline constexpr std::string_view nxKeyValueEnd = "\xFE!--]>";

// The marker text that carries Key=Value inside a message.
std::string nxErrorKeyValue(std::string_view key, std::string_view value);

// What the API boundary reads from an exception. Not reference counted:
// the exception object belongs to the handler that caught it.
class InxExceptionInfo {
public:
  virtual TnxErrorCode GetErrorCode() const = 0;
  virtual std::string GetRawMessage() const = 0;
  virtual std::string GetDisplayMessage() const = 0;
  virtual bool HasRawMessage() const = 0;
  virtual int32_t GetOSError() const = 0;
  // Key=Value lines in the order the keys were first added.
  virtual std::vector<std::string> GetKeyValues() const = 0;

protected:
  ~InxExceptionInfo() = default;
};

// Named details of an exception: ordered, a repeated key (compared without
// regard to ASCII case) replaces the earlier value in place, and an empty
// value removes the key.
class TnxExceptionKeyValues {
public:
  void Set(std::string_view key, std::string_view value);
  // The value of key, empty when it is missing.
  std::string Get(std::string_view key) const;
  bool Contains(std::string_view key) const;
  std::vector<std::string> Lines() const;
  const std::vector<std::pair<std::string, std::string>>& Items() const noexcept {
    return FItems;
  }
  bool Empty() const noexcept { return FItems.empty(); }

private:
  std::vector<std::pair<std::string, std::string>> FItems;
};

// Moves the key/value markers of Msg into KeyValues (a marker without an
// end runs to the end of the text; pairs with an empty name or value are
// dropped) and answers the text without them.
std::string nxExtractErrorKeyValues(std::string_view msg, TnxExceptionKeyValues& keyValues);
// The display rule of raw engine messages: Raw without surrounding blanks;
// when that is blank or holds the origin marker, CodeText takes the
// marker's place (a "." after it unless it has one or is a single
// character), or stands alone.
std::string nxBuildErrorDisplayMessage(std::string_view raw, std::string_view codeText);

// Static factories of an engine exception class Name; each returns a Name.
#define NX_ENGINE_EXCEPTION_FACTORIES(Name)                                   \
  static Name CreateByCode(::nx::TnxErrorCode code) {                         \
    Name e;                                                                   \
    e.InitByCode(code);                                                       \
    return e;                                                                 \
  }                                                                           \
  static Name CreateByCodeMsg(::nx::TnxErrorCode code, std::string_view msg) { \
    Name e;                                                                   \
    e.InitByCodeMsg(code, msg);                                               \
    return e;                                                                 \
  }                                                                           \
  template <class... TArgs>                                                   \
  static Name CreateByCodeFmt(::nx::TnxErrorCode code, std::string_view fmt,  \
                              const TArgs&... args) {                         \
    return CreateByCodeMsg(code, ::nx::Format(fmt, args...));                 \
  }                                                                           \
  static Name CreateNoCodeMsg(std::string_view msg) {                         \
    Name e;                                                                   \
    e.InitNoCodeMsg(msg);                                                     \
    return e;                                                                 \
  }                                                                           \
  template <class... TArgs>                                                   \
  static Name CreateNoCodeFmt(std::string_view fmt, const TArgs&... args) {   \
    return CreateNoCodeMsg(::nx::Format(fmt, args...));                       \
  }                                                                           \
  /* osError is an errno value; the default takes the current one. */         \
  static Name CreateForOSError(::nx::TnxErrorCode code,                       \
                               std::string_view action = {},                  \
                               int osError = errno) {                         \
    Name e;                                                                   \
    e.InitForOSError(code, action, osError);                                  \
    return e;                                                                 \
  }                                                                           \
  template <class... TArgs>                                                   \
  static Name CreateForOSErrorFmt(::nx::TnxErrorCode code,                    \
                                  std::string_view fmt,                       \
                                  const TArgs&... args) {                     \
    const int osError = errno; /* before formatting can change it */          \
    return CreateForOSError(code, ::nx::Format(fmt, args...), osError);       \
  }

class EnxBaseException : public Exception, public InxExceptionInfo {
public:
  const char* ClassName() const noexcept override { return "EnxBaseException"; }
  NX_ENGINE_EXCEPTION_FACTORIES(EnxBaseException)

  // The text of a code; a descendant can answer texts of its own.
  virtual std::string GetErrorCodeText(TnxErrorCode code) const;

  TnxErrorCode ErrorCode() const noexcept { return FErrorCode; }
  const std::string& RawMessage() const noexcept { return FRawMessage; }
  bool HasRawMessage() const override { return FHasRawMessage; }
  int32_t OSError() const noexcept { return FOSError; }
  const TnxExceptionKeyValues& KeyValues() const noexcept { return FKeyValues; }
  // The value of one named detail, empty when it is missing.
  std::string KeyValue(std::string_view key) const { return FKeyValues.Get(key); }
  void SetKeyValue(std::string_view key, std::string_view value) {
    FKeyValues.Set(key, value);
  }

  // InxExceptionInfo
  TnxErrorCode GetErrorCode() const override { return FErrorCode; }
  std::string GetRawMessage() const override { return FRawMessage; }
  std::string GetDisplayMessage() const override;
  int32_t GetOSError() const override { return FOSError; }
  std::vector<std::string> GetKeyValues() const override { return FKeyValues.Lines(); }

  // The raw text with the origin marker replaced by the code's own text;
  // the code's text alone when raw is blank.
  std::string BuildDisplayMessage(std::string_view raw) const;
  // Moves the key/value markers of msg into KeyValues and answers the rest.
  std::string ExtractKeyValues(std::string_view msg);

  // The calling thread's last error.
  static void SetThreadError(TnxErrorCode code, std::string_view msg);
  static TnxErrorCode ReturnThreadError(TnxErrorCode code, std::string_view msg);
  static void GetThreadError(TnxErrorCode& code, std::string& msg);

protected:
  EnxBaseException() = default;

  // Second phase of the factories: the object is complete here, so the
  // virtual text look-up reaches the descendant.
  void InitByCode(TnxErrorCode code);
  void InitByCodeMsg(TnxErrorCode code, std::string_view msg);
  void InitNoCodeMsg(std::string_view msg);
  void InitForOSError(TnxErrorCode code, std::string_view action, int osError);
  // Building blocks for descendants' own factories; they leave Message and
  // the thread's last error alone.
  void SetErrorCode(TnxErrorCode code) noexcept { FErrorCode = code; }
  void SetRawMessage(std::string_view msg);

private:
  TnxErrorCode FErrorCode = 0;
  std::string FRawMessage;
  bool FHasRawMessage = false;
  TnxExceptionKeyValues FKeyValues;
  int32_t FOSError = 0;
};

// Raises the code's exception when code is not 0; answers 0.
TnxErrorCode nxCheckErrorCode(TnxErrorCode code);

// What an exception needs to name a component. The component framework's
// base class implements it; GetDisplayName answers empty when it has none.
class InxNamedComponent {
public:
  virtual std::string GetDisplayName() const = 0;
  virtual std::string GetClassName() const = 0;

protected:
  ~InxNamedComponent() = default;
};

// "<nil pointer>" for no component; else its display name, or
// "<unnamed <class> instance>" when it has none.
std::string nxComponentDisplayName(const InxNamedComponent* component);

// Factories of a component exception class Name, in addition to the
// engine ones. They leave the thread's last error as it is.
#define NX_COMPONENT_EXCEPTION_FACTORIES(Name)                                \
  NX_ENGINE_EXCEPTION_FACTORIES(Name)                                         \
  static Name CreateForComponentMsg(const ::nx::InxNamedComponent* component, \
                                    std::string_view msg) {                   \
    Name e;                                                                   \
    e.InitForComponent(component, std::nullopt, msg);                         \
    return e;                                                                 \
  }                                                                           \
  template <class... TArgs>                                                   \
  static Name CreateForComponentFmt(const ::nx::InxNamedComponent* component, \
                                    std::string_view fmt,                     \
                                    const TArgs&... args) {                   \
    return CreateForComponentMsg(component, ::nx::Format(fmt, args...));      \
  }                                                                           \
  static Name CreateForComponentCode(const ::nx::InxNamedComponent* component, \
                                     ::nx::TnxErrorCode code) {               \
    Name e;                                                                   \
    e.InitForComponentCode(component, code);                                  \
    return e;                                                                 \
  }                                                                           \
  static Name CreateForComponentCodeMsg(                                      \
      const ::nx::InxNamedComponent* component, std::string_view msg,         \
      ::nx::TnxErrorCode code) {                                              \
    Name e;                                                                   \
    e.InitForComponent(component, code, msg);                                 \
    return e;                                                                 \
  }

// Declares an exception class that adds nothing but its name, with the
// given set of factories.
#define NX_DECLARE_EXCEPTION_CLASS(Name, Base, Factories)                     \
  class Name : public Base {                                                  \
  protected:                                                                  \
    Name() = default;                                                         \
                                                                              \
  public:                                                                     \
    const char* ClassName() const noexcept override { return #Name; }         \
    Factories(Name)                                                           \
  };

// One-line declarations of engine and component exceptions. A descendant
// that answers texts of its own is written out by hand with the same three
// parts: protected default constructor, ClassName and the factories macro.
#define NX_DECLARE_ENGINE_EXCEPTION(Name, Base)                               \
  NX_DECLARE_EXCEPTION_CLASS(Name, Base, NX_ENGINE_EXCEPTION_FACTORIES)
#define NX_DECLARE_COMPONENT_EXCEPTION(Name, Base)                            \
  NX_DECLARE_EXCEPTION_CLASS(Name, Base, NX_COMPONENT_EXCEPTION_FACTORIES)

// An exception that names the component it is about.
class EnxComponentException : public EnxBaseException {
public:
  const char* ClassName() const noexcept override { return "EnxComponentException"; }
  NX_COMPONENT_EXCEPTION_FACTORIES(EnxComponentException)

  // "<nil pointer>" for no component; else its display name, or
  // "<unnamed <class> instance>" when it has none.
  virtual std::string GetComponentName(const InxNamedComponent* component) const;

protected:
  EnxComponentException() = default;

  // Without a code the message says "[no error code]"; without msg the
  // display text is the code's own text.
  void InitForComponent(const InxNamedComponent* component,
                        std::optional<TnxErrorCode> code,
                        std::optional<std::string_view> msg);
  void InitForComponentCode(const InxNamedComponent* component, TnxErrorCode code);
};

NX_DECLARE_COMPONENT_EXCEPTION(EnxRegisterableComponentException, EnxComponentException)
NX_DECLARE_COMPONENT_EXCEPTION(EnxLoggableComponentException, EnxRegisterableComponentException)
NX_DECLARE_COMPONENT_EXCEPTION(EnxStateComponentException, EnxLoggableComponentException)
NX_DECLARE_COMPONENT_EXCEPTION(EnxBaseLogException, EnxRegisterableComponentException)
NX_DECLARE_ENGINE_EXCEPTION(EnxThread, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxInitThread, EnxThread)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRegisterableEngineException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRegisterableDescriptorException, EnxBaseException)

}  // namespace nx
