// The class library's exception family, as the rest of the system expects
// it: every exception has a Message; a few kinds are told apart by class.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace nx {

// Base of all class-library style exceptions. Message holds 8-bit
// code-page text.
class Exception : public std::exception {
public:
  explicit Exception(std::string msg = {}) : Message(std::move(msg)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return Message.c_str(); }
  // The class name as the design spells it, for messages that name it.
  virtual const char* ClassName() const noexcept { return "Exception"; }

  std::string Message;
  int32_t HelpContext = 0;
};

#define NX_DECLARE_PLATFORM_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                               \
  public:                                                                  \
    using Base::Base;                                                      \
    const char* ClassName() const noexcept override { return #Name; }      \
  };

// A failed operating-system call; ErrorCode is the errno value.
class EOSError : public Exception {
public:
  EOSError(std::string msg, int32_t errorCode)
      : Exception(std::move(msg)), ErrorCode(errorCode) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  int32_t ErrorCode;
};

NX_DECLARE_PLATFORM_EXCEPTION(EListError, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EInvalidPointer, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EConvertError, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EStreamError, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EReadError, EStreamError)
NX_DECLARE_PLATFORM_EXCEPTION(EWriteError, EStreamError)
NX_DECLARE_PLATFORM_EXCEPTION(EFCreateError, EStreamError)
NX_DECLARE_PLATFORM_EXCEPTION(EFOpenError, EStreamError)
NX_DECLARE_PLATFORM_EXCEPTION(EOutOfMemory, Exception)
// Silent abort: handlers let it pass without showing anything.
NX_DECLARE_PLATFORM_EXCEPTION(EAbort, Exception)

// The system's text for an errno value (strerror_r, thread-safe).
std::string SysErrorMessage(int errorCode);

}  // namespace nx
