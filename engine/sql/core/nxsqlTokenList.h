// The tokens of one SQL text: 8-byte entries in 64 KB pages that never
// move, so syntax nodes can keep pointers to their tokens for as long as
// the list lives. Lines and columns are not stored per token; they are
// recomputed from the page's first token by scanning the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"

namespace nx {

// Plain failures of the scanner and the token list.
NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlTokenTooLong, Exception)      // "Token too long"
NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlTokenIndexError, Exception)   // "Invalid token index"
NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlIntegerRangeError, Exception) // "Integer literal out of range..."

// One token. The text start is an offset into the list's copy of the
// source (an address would not fit in 4 bytes); the page header reaches
// the text itself.
struct TTokenEntry {
  uint32_t TextStart;
  uint16_t KindWord;   // bits 0-9 kind, bits 10-15 bits 16-21 of the length
  uint16_t LengthLow;  // bits 0-15 of the length
};
static_assert(sizeof(TTokenEntry) == 8);
using PTokenEntry = const TTokenEntry*;

inline constexpr uint32_t nxTokenMaxLength = (1u << 22) - 1;
inline constexpr size_t nxTokenPageSize = 0x10000;
inline constexpr int32_t nxTokensPerPage = 8190;

// The 16 bytes before a page's entries. The page of an entry is found by
// clearing the low 16 bits of the entry's address.
struct TTokenPageHeader {
  const char16_t* Text;  // the list's copy of the source
  uint32_t FirstLine;    // line and column of the page's first token
  uint32_t FirstColumn;
};
static_assert(sizeof(TTokenPageHeader) == 16);
static_assert(sizeof(TTokenPageHeader) + nxTokensPerPage * sizeof(TTokenEntry) ==
              nxTokenPageSize);

// 64 KB of zeroed read-write memory aligned to 64 KB, straight from the
// system; std::bad_alloc when there is none. Shared with other pools that
// want whole aligned pages.
void* nxSqlAllocPage64K();
void nxSqlFreePage64K(void* page) noexcept;

// Reading an entry. A nil entry gives empty texts and 0.
uint32_t TokenLength(PTokenEntry token) noexcept;
int32_t TokenKind(PTokenEntry token) noexcept;
const char16_t* TokenStart(PTokenEntry token) noexcept;
std::u16string TokenTextW(PTokenEntry token);
// The low byte of each character.
std::string TokenTextA(PTokenEntry token);
uint32_t TokenLine(PTokenEntry token) noexcept;
uint32_t TokenColumn(PTokenEntry token) noexcept;
uint32_t TokenEndLine(PTokenEntry token) noexcept;
uint32_t TokenEndColumn(PTokenEntry token) noexcept;
// " at line %d, pos %d"; empty for a nil entry.
std::string TokenPositionText(PTokenEntry token);
// The same written into Text, which the answer views: no heap block for a
// text only passed on (and dropped unless something fails).
using TTokenPositionBuffer = char[48];
std::string_view TokenPositionText(PTokenEntry token, TTokenPositionBuffer& text);
// The decimal value of the token's digits; "Integer literal out of range"
// with the position text when it does not fit in 32 bits.
int32_t TokenIntValue(PTokenEntry token);
// The same in 64 bits.
int64_t TokenInt64Value(PTokenEntry token);
bool TokensSameText(PTokenEntry a, PTokenEntry b) noexcept;
// Without the surrounding ' or " when the text begins and ends with it;
// doubled quotes inside stay as they are.
std::u16string TokenUnquotedTextW(PTokenEntry token);
std::string TokenUnquotedTextA(PTokenEntry token);

struct TTokenPosition {
  uint32_t Line;
  uint32_t Column;
};

class TTokenList {
public:
  // Keeps its own immutable copy of the text.
  explicit TTokenList(std::u16string_view text);
  ~TTokenList();
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  // Start and end are offsets into the text; line and column are the
  // token's start. "Token too long" beyond 22 bits of length.
  void AddToken(uint32_t start, uint32_t end, int32_t kind, uint32_t line,
                uint32_t column) {
    AddToken(start, end, kind, [line, column] { return TTokenPosition{line, column}; });
  }
  // The same with the start's line and column asked of position() only
  // when the token opens a page, so a scanner need not count lines.
  template <class TPositionOf>
  void AddToken(uint32_t start, uint32_t end, int32_t kind, TPositionOf&& position) {
    const uint32_t length = end - start;
    if (length > nxTokenMaxLength) RaiseTokenTooLong();
    if (FNext == FPageEnd) {
      const TTokenPosition at = position();
      AddPage(at.Line, at.Column);
    }
    // One 8-byte store.
    *FNext++ = TTokenEntry{start, uint16_t((kind & 0x3FF) | ((length >> 16) << 10)),
                           uint16_t(length)};
    ++FCount;
  }

  int32_t Count() const noexcept { return FCount; }
  const std::u16string& Text() const noexcept { return FText; }

  // "Invalid token index" outside 0 .. Count - 1.
  PTokenEntry GetToken(int32_t index) const;
  const char16_t* GetTokenStart(int32_t index) const;
  const char16_t* GetTokenEnd(int32_t index) const;
  int32_t GetTokenKind(int32_t index) const {
    // Unsigned, the page and place are a multiply and a shift.
    const uint32_t at = uint32_t(index);
    if (at >= uint32_t(FCount)) RaiseTokenIndex();
    const auto* entries = reinterpret_cast<const TTokenEntry*>(FPages[at / nxTokensPerPage] + 1);
    return entries[at % nxTokensPerPage].KindWord & 0x3FF;
  }
  uint32_t GetTokenLine(int32_t index) const;
  uint32_t GetTokenColumn(int32_t index) const;
  uint32_t GetTokenEndLine(int32_t index) const;
  uint32_t GetTokenEndColumn(int32_t index) const;
  int32_t GetTokenInteger(int32_t index) const;
  int64_t GetTokenInt64(int32_t index) const;
  // From the start of token first to the end of token last; empty when
  // last ends before first starts.
  std::u16string GetTextRange(int32_t first, int32_t last) const;

  // Where a failed scan stopped: the line and column of the character
  // that starts no token. Line 0 while the scan has not failed.
  void SetScanFailure(uint32_t line, uint32_t column) noexcept {
    FFailLine = line;
    FFailColumn = column;
  }
  uint32_t ScanFailureLine() const noexcept { return FFailLine; }
  uint32_t ScanFailureColumn() const noexcept { return FFailColumn; }

private:
  [[noreturn]] static void RaiseTokenTooLong();
  [[noreturn]] static void RaiseTokenIndex();
  TTokenPageHeader* AddPage(uint32_t line, uint32_t column);

  const std::u16string FText;
  std::vector<TTokenPageHeader*> FPages;
  TTokenEntry* FNext = nullptr;  // the next free entry of the last page
  TTokenEntry* FPageEnd = nullptr;
  int32_t FCount = 0;
  uint32_t FFailLine = 0;
  uint32_t FFailColumn = 0;
};

}  // namespace nx
