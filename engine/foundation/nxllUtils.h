// The engine's small shared routines: three-way comparisons, minimum and
// maximum, bit arrays, byte and string helpers, the ELF hash, name checks,
// operating-system error wrappers, handle closing, the live-object table
// and the process-wide locale, code-page and format-settings lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Classes.h"
#include "DateTime.h"
#include "FormatSettings.h"
#include "nxllTypes.h"

namespace nx {

// --- three-way comparisons: -1, 0 or 1 ------------------------------------

// The one three-way rule behind the typed comparisons below.
template <class T>
constexpr int32_t nxCompareValues(T a, T b) noexcept {
  return a < b ? -1 : a > b ? 1 : 0;
}

inline int32_t nxCompareByte(uint8_t a, uint8_t b) noexcept { return nxCompareValues(a, b); }
inline int32_t nxCompareWord16(uint16_t a, uint16_t b) noexcept { return nxCompareValues(a, b); }
inline int32_t nxCompareWord32(uint32_t a, uint32_t b) noexcept { return nxCompareValues(a, b); }
// By address, as unsigned numbers.
inline int32_t nxComparePointers(const void* a, const void* b) noexcept {
  return nxCompareValues(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
inline int32_t nxCompareInt8(int8_t a, int8_t b) noexcept { return nxCompareValues(a, b); }
inline int32_t nxCompareInt16(int16_t a, int16_t b) noexcept { return nxCompareValues(a, b); }
inline int32_t nxCompareInt32(int32_t a, int32_t b) noexcept { return nxCompareValues(a, b); }
inline int32_t nxCompareInt64(int64_t a, int64_t b) noexcept { return nxCompareValues(a, b); }
// Two 64-bit values read from (possibly unaligned) memory.
int8_t nxCompareInt64Ref(const void* a, const void* b) noexcept;

// Floating point. NaN has one fixed place, after every number (+Inf
// included), and all NaNs are equal, so sorting with these is total.
int32_t nxCompareSingle(float a, float b) noexcept;
int32_t nxCompareDouble(double a, double b) noexcept;

// Len bytes as unsigned values from the first; 0 for Len 0.
int32_t nxCompareBytes(const void* a, const void* b, size_t len) noexcept;

// Two length-prefixed strings (a length byte, then the characters): the
// first min(Len1, Len2, MaxLen) bytes as unsigned values, then
// min(Len1, MaxLen) against min(Len2, MaxLen).
int32_t nxCompareShortStrings(const void* s1, const void* s2, uint32_t maxLen) noexcept;
// The same with only the ASCII letters a..z folded to A..Z.
int32_t nxCompareShortStringsNoCase(const void* s1, const void* s2,
                                    uint32_t maxLen) noexcept;

// The default locale's collation without flags, the text read in the
// default code page.
int32_t nxCompareStringsSystemLocale(std::string_view s1, std::string_view s2);

// --- minimum and maximum ---------------------------------------------------

inline uint16_t nxMaxWord16(uint16_t a, uint16_t b) noexcept { return a > b ? a : b; }
inline uint32_t nxMinWord32(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }
inline uint32_t nxMaxWord32(uint32_t a, uint32_t b) noexcept { return a > b ? a : b; }
inline int32_t nxMinInt32(int32_t a, int32_t b) noexcept { return a < b ? a : b; }
inline int32_t nxMaxInt32(int32_t a, int32_t b) noexcept { return a > b ? a : b; }
inline int64_t nxMinInt64(int64_t a, int64_t b) noexcept { return a < b ? a : b; }
inline int64_t nxMaxInt64(int64_t a, int64_t b) noexcept { return a > b ? a : b; }

// --- bit arrays --------------------------------------------------------------
// Bit I is bit (I and 7) of byte (I shr 3), which on a little-endian machine
// is bit (I and 31) of 32-bit word (I shr 5). An array of N bits takes
// (N + 7) shr 3 bytes, and no routine touches a byte beyond that.

inline size_t nxBitArrayBytes(int32_t bitCount) noexcept {
  return bitCount > 0 ? (static_cast<size_t>(bitCount) + 7) >> 3 : 0;
}
void nxBitArrayClearAll(void* bits, int32_t bitCount) noexcept;
void nxBitArraySetAll(void* bits, int32_t bitCount) noexcept;
void nxBitArrayClearBit(void* bits, int32_t index) noexcept;
void nxBitArraySetBit(void* bits, int32_t index) noexcept;
// 0 or 1.
int32_t nxBitArrayTestBit(const void* bits, int32_t index) noexcept;
// The first clear bit below BitCount; -1 when there is none.
int32_t nxBitArrayFindFirstClear(const void* bits, int32_t bitCount) noexcept;
void nxBitArrayOr(void* target, const void* source, int32_t bitCount) noexcept;

// --- byte and string helpers ------------------------------------------------

bool nxDynByteArraysEqual(const TnxDynByteArray& a, const TnxDynByteArray& b) noexcept;
// 0 when Sub occurs in S (an empty Sub always does), -1 otherwise.
int32_t nxCompareContains(std::string_view s, std::string_view sub) noexcept;
// Splits S at its first byte that is one of CharSet's bytes; the separator
// is dropped. Without one, Left = S and Right is empty.
void nxSplitAtCharSet(std::string_view s, std::string_view charSet,
                      std::string& left, std::string& right);
// Count bytes into Count 16-bit units, zero-extended.
void nxWidenBytes(const void* source, char16_t* dest, size_t count) noexcept;
// Exchanges the two bytes of each of Count 16-bit units in place.
void nxSwapWordBytes(void* words, size_t count) noexcept;
// The ELF (PJW) hash, starting at 0.
uint32_t nxElfHash(const void* data, size_t len) noexcept;
void nxMakeTimeStamp(int32_t date, int32_t time, TTimeStamp& timeStamp) noexcept;
// Overwrites the characters of S (a password) before emptying it, so that
// they do not linger in freed memory.
void nxWipeString(std::string& s) noexcept;

// --- names -------------------------------------------------------------------

// Not empty, none of " * . / : < > ? \ | and no control byte (NUL included).
bool nxIsValidFileName(std::string_view s) noexcept;
// 0 when Name is a valid identifier; otherwise ErrorCode, with the code and
// a message left as the calling thread's last error. Never raises.
TnxErrorCode nxCheckIdentifier(std::string_view name, TnxErrorCode errorCode,
                               bool allowEmpty, bool allowDollarPrefix);
// Name cut to 128 characters; leading and trailing blanks and characters
// outside the identifier set replaced by '_'.
std::string nxMakeIdentifier(std::string_view s);
inline constexpr size_t nxMaxIdentifierLength = 128;
// Table names: 0 when valid, otherwise the error code, with a message left
// as the calling thread's last error. With EmptyIsMissing an empty name
// answers 10024 ("Table does not exist.") instead of 10039.
// A name of one part (no ":" child separator); "<name>" checks the name.
TnxErrorCode nxValidateSimpleTableName(std::string_view name, bool emptyIsMissing,
                                       bool allowDollarPrefix);
// ":"-separated parts, each ".", ".." or an identifier ($ allowed).
TnxErrorCode nxValidateChildPath(std::string_view path);
// A table name with an optional child path after its first ":".
TnxErrorCode nxValidateTableName(std::string_view name, bool emptyIsMissing,
                                 bool allowDollarPrefix);

// --- operating-system errors ---------------------------------------------------
// Raise the engine's operating-system exception for the current errno,
// naming the action that failed.

[[noreturn]] void nxRaiseLastOSError(std::string_view action, TnxErrorCode code = 0);
[[noreturn]] void nxRaiseLastOSErrorRes(const char* actionRes, TnxErrorCode code = 0);
[[noreturn]] void nxRaiseLastOSErrorUnknown();
// Answers Success; raises (code 0) when it is False.
bool nxWin32Check(bool success, std::string_view action);
bool nxWin32CheckRes(bool success, const char* actionRes);

// -1 means "no descriptor" (0 is a valid one). Atomically empties the
// variable, then closes what it held, so that two threads never close the
// same descriptor twice. A failing close raises.
inline constexpr int nxInvalidHandle = -1;
void nxCloseHandleVar(int& handle);

// --- live objects --------------------------------------------------------------
// Objects whose addresses travel as handles register while they live, so
// that a handle is checked by looking it up, never by reading the memory it
// points to.

void nxRegisterLiveObject(const void* object, const std::type_info& cls);
void nxUnregisterLiveObject(const void* object) noexcept;
// True with the registered class when P is a live object; else False and
// nil.
bool nxTryGetObjectClass(const void* p, const std::type_info*& cls);

// Registers its owner for as long as it exists.
class TnxLiveObjectEntry {
public:
  TnxLiveObjectEntry(const void* object, const std::type_info& cls) : FObject(object) {
    nxRegisterLiveObject(object, cls);
  }
  ~TnxLiveObjectEntry() { nxUnregisterLiveObject(FObject); }
  TnxLiveObjectEntry(const TnxLiveObjectEntry&) = delete;
  TnxLiveObjectEntry& operator=(const TnxLiveObjectEntry&) = delete;

private:
  const void* FObject;
};

// --- locales, code pages and format settings -----------------------------------

// The code page that conversions use for code page 0 (a process setting,
// 1252 unless changed).
uint32_t nxDefaultCodePage() noexcept;

// The process-wide sorted lists (case-insensitive, duplicates ignored) of
// locale names and code-page names; each item's object holds its number
// (read it with nxListItemNumber). Built once; read without a lock.
const TStringList& nxGetLocaleList();
const TStringList& nxGetCodePageList();
inline uint32_t nxListItemNumber(const TStringList& list, int32_t index) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list.Objects(index)));
}

// -1 when the name is not listed.
int32_t nxLocaleFromName(std::string_view name);
// "<Unknown>" when the locale is not listed.
TnxWideString nxLocaleToName(uint32_t locale);
bool nxIsKnownLocale(uint32_t locale);
int32_t nxCodePageFromName(std::string_view name);
TnxWideString nxCodePageToName(uint32_t codePage);
bool nxIsKnownCodePage(uint32_t codePage);

// The format settings of a locale, built on first use and kept (the
// reference stays valid until the program ends). A locale the platform
// does not know gets the default settings.
const TFormatSettings& nxGetFormatSettings(uint32_t locale);

}  // namespace nx
