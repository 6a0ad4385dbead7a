// The class library's exception family, as the rest of the system expects
// it: every exception has a Message; a few kinds are told apart by class.
#ifndef NX_PLATFORM_SYS_UTILS_H
#define NX_PLATFORM_SYS_UTILS_H

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace nx {

// Base of all class-library style exceptions. Message holds 8-bit
// code-page text.
class Exception : public std::exception {
public:
  explicit Exception(std::string msg = {}) : Message(std::move(msg)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return Message.c_str(); }
  // The class name as the engine spells it, for messages that name it.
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
NX_DECLARE_PLATFORM_EXCEPTION(EStringListError, EListError)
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

// Arithmetic failures, in the class library's family: integer errors and
// floating-point errors. Raised without a message they carry the library's
// text.
inline constexpr const char* SDivByZero = "Division by zero";
inline constexpr const char* SRangeError = "Range check error";
inline constexpr const char* SIntOverflow = "Integer overflow";
inline constexpr const char* SInvalidOp = "Invalid floating point operation";
inline constexpr const char* SZeroDivide = "Floating point division by zero";
inline constexpr const char* SOverflow = "Floating point overflow";
inline constexpr const char* SUnderflow = "Floating point underflow";

NX_DECLARE_PLATFORM_EXCEPTION(EExternal, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EIntError, EExternal)
NX_DECLARE_PLATFORM_EXCEPTION(EMathError, EExternal)

#define NX_DECLARE_ARITHMETIC_EXCEPTION(Name, Base, Text)                  \
  class Name : public Base {                                               \
  public:                                                                  \
    explicit Name(std::string msg = Text) : Base(std::move(msg)) {}        \
    const char* ClassName() const noexcept override { return #Name; }      \
  };

NX_DECLARE_ARITHMETIC_EXCEPTION(EDivByZero, EIntError, SDivByZero)
NX_DECLARE_ARITHMETIC_EXCEPTION(ERangeError, EIntError, SRangeError)
// Also raised when an exact integer or currency result does not fit its
// type.
NX_DECLARE_ARITHMETIC_EXCEPTION(EIntOverflow, EIntError, SIntOverflow)
NX_DECLARE_ARITHMETIC_EXCEPTION(EInvalidOp, EMathError, SInvalidOp)
NX_DECLARE_ARITHMETIC_EXCEPTION(EZeroDivide, EMathError, SZeroDivide)
NX_DECLARE_ARITHMETIC_EXCEPTION(EOverflow, EMathError, SOverflow)
NX_DECLARE_ARITHMETIC_EXCEPTION(EUnderflow, EMathError, SUnderflow)
#undef NX_DECLARE_ARITHMETIC_EXCEPTION

// The floating-point result of an operation, or its failure raised as the
// class library raises it: NaN EInvalidOp, an infinity EOverflow.
double CheckFloatResult(double value);

// The system's text for an errno value (strerror_r, thread-safe).
std::string SysErrorMessage(int errorCode);

// Without leading and trailing blanks and control characters (bytes up to
// the space).
std::string_view Trim(std::string_view s) noexcept;

// One argument of Format: an integer, an 8-bit string or a character.
// Strings are held by view, so an argument lives only as long as the call.
class TFormatArg {
public:
  enum class TKind : uint8_t { Integer, String, Char };

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TFormatArg(T value) noexcept
      : Kind(TKind::Integer), Is64(sizeof(T) > 4),
        Int(static_cast<int64_t>(value)) {}
  TFormatArg(char value) noexcept : Kind(TKind::Char), Ch(value) {}
  TFormatArg(std::string_view value) noexcept
      : Kind(TKind::String), Str(value) {}
  TFormatArg(const std::string& value) noexcept
      : Kind(TKind::String), Str(value) {}
  TFormatArg(const char* value) noexcept
      : Kind(TKind::String), Str(value ? std::string_view(value) : std::string_view()) {}

  TKind Kind;
  // A 64-bit argument: %x and %u then work on 64 bits instead of 32.
  bool Is64 = false;
  char Ch = 0;
  int64_t Int = 0;
  std::string_view Str;
};

// The class library's Format: "%" [index ":"] ["-"] [width] ["." prec] type,
// with index, width and precision also given as "*" (taken from the
// arguments), types d, u, x (upper-case hexadecimal), s, and "%%".
// A missing argument or one of the wrong kind raises EConvertError; the
// arguments are never read past their end.
std::string FormatArgs(std::string_view fmt, std::span<const TFormatArg> args);

template <class... TArgs>
std::string Format(std::string_view fmt, const TArgs&... args) {
  const std::array<TFormatArg, sizeof...(TArgs)> list{TFormatArg(args)...};
  return FormatArgs(fmt, list);
}

}  // namespace nx

#endif  // NX_PLATFORM_SYS_UTILS_H
