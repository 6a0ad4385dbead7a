// Text in string fields as the string, character and text mappers read
// and write it: bounded readers of the three string formats (a damaged
// length byte or a missing terminator never leads outside the field),
// writers that never pass the target's length, cuts that never split a
// surrogate pair or a double-byte character, and code-page conversions
// into caller buffers that allocate only for long texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "nxllTypes.h"
#include "nxsdTypes.h"

namespace nx {

class TnxFieldDescriptor;

// A buffer of N elements on the stack, or on the heap when more are
// asked for.
template <class T, size_t N = 256>
class TnxTextBuffer {
public:
  explicit TnxTextBuffer(size_t size = 0) { Resize(size); }
  TnxTextBuffer(const TnxTextBuffer&) = delete;
  TnxTextBuffer& operator=(const TnxTextBuffer&) = delete;

  T* Data() noexcept { return FHeap ? FHeap.get() : FLocal; }
  size_t Size() const noexcept { return FSize; }
  // Room for Size elements; the contents are not kept.
  void Resize(size_t size) {
    if (size > N && size > FSize) FHeap.reset(new T[size]);
    FSize = size;
  }

private:
  T FLocal[N];
  std::unique_ptr<T[]> FHeap;
  size_t FSize = 0;
};

using TnxCharBuffer = TnxTextBuffer<char>;
using TnxWideBuffer = TnxTextBuffer<char16_t>;

// ------------------------------------------------------------- reading

// The characters of a short string of Length field bytes: the length byte
// is capped at the bytes there are.
std::string_view nxReadShortString(const void* field, int32_t length) noexcept;
// The characters of a null string up to its zero byte, or up to the end of
// its field when it has none.
std::string_view nxReadNullString(const void* field, int32_t length) noexcept;
// Either of the two 8-bit formats, or a byte array read as text (empty
// when its first byte is zero).
std::string_view nxReadAnsiString(TnxFieldType type, const void* field, int32_t length) noexcept;
// The units of a wide string up to its zero unit or the end of its field
// (an odd last byte is not part of it).
size_t nxWideStringLength(const void* field, int32_t length) noexcept;
// Copies Count units out of the field (which may lie at an odd address).
void nxReadWideUnits(const void* field, size_t count, char16_t* units) noexcept;

// ------------------------------------------------------------- writing

// The room of a string field: characters (8-bit) or units (wide) before
// its terminator; 0 for a field too short for anything but that.
size_t nxStringRoom(TnxFieldType type, int32_t length) noexcept;
// Writes N characters (at most the room) and the length byte or the zero
// byte into an 8-bit string field.
void nxWriteAnsiString(TnxFieldType type, void* field, const char* chars, size_t n) noexcept;
// Writes N units and a zero unit into a wide string field.
void nxWriteWideString(void* field, const char16_t* units, size_t n) noexcept;

// ------------------------------------------------------------- cutting

// At most Max units of Text, one fewer when the last kept one would be the
// first half of a surrogate pair.
size_t nxWideCut(const char16_t* text, size_t count, size_t max) noexcept;
// At most Max bytes of Text, never half a character of the code page. Cut
// code page 0 stands for a single-byte one (no lookup at all).
size_t nxAnsiCut(uint32_t cutCodePage, std::string_view text, size_t max) noexcept;
// The code page to cut in for CodePage: itself when a character may take
// two bytes or more, else 0. CodePage 0 is the process's.
uint32_t nxMultiByteCodePage(uint32_t codePage);

// Count without the trailing blanks (0x20, U+0020).
size_t nxTrimmedLength(const char* text, size_t count) noexcept;
size_t nxTrimmedLength(const char16_t* text, size_t count) noexcept;

// ----------------------------------------------------------- converting

// The code page of a field: the storage code page of its effective locale,
// 0 without one.
uint32_t nxFieldCodePage(const TnxFieldDescriptor& field);
// Whether trailing blanks are dropped between the two fields: the source
// has no fixed width and the target has one.
bool nxTrimsBlanks(const TnxFieldDescriptor& source, const TnxFieldDescriptor& target) noexcept;

// Text decoded from CodePage (0: the process's) into Units, which holds at
// least Text.size() units; answers the units written. An unknown code page
// raises the operating-system error with the action text Action.
size_t nxDecodeText(uint32_t codePage, std::string_view text, char16_t* units,
                    std::string_view action);
// Text encoded into CodePage (0: the process's) into Bytes, which holds
// Capacity bytes. False when they do not suffice; an unknown code page
// raises as above.
bool nxEncodeText(uint32_t codePage, std::u16string_view text, char* bytes, size_t capacity,
                  size_t& count, std::string_view action);
// The bytes the longest character of CodePage (0: the process's) takes.
size_t nxMaxCharSize(uint32_t codePage);

}  // namespace nx
