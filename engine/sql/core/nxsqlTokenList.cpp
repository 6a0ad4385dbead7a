/*
 * Stores tokens as packed entries in aligned 64 KB pages and derives what an entry leaves out from
 * the page it lies in. Masking an entry's address yields the page header, which leads to the text
 * and to the position where counting lines and columns starts. A list takes its pages from a small
 * cache of the thread and gives them up when destroyed, so entry pointers die with the list. Its
 * indexed getters check the index, then pass the entry to the free functions.
 */
#include "nxsqlTokenList.h"

#include <sys/mman.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <new>

namespace nx {

// mmap aligns only to the system's page size, while PageOf needs 64 KB; a range of twice the size
// holds an aligned page wherever it starts.
void* nxSqlAllocPage64K() {
  // Twice the size, then the unaligned ends go back.
  void* raw = mmap(nullptr, 2 * nxTokenPageSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to 64 KB: with start at 0x7000, page is 0x10000, so 0x9000 bytes go back in front
  // and 0x7000 behind.
  const uintptr_t page = (start + nxTokenPageSize - 1) & ~uintptr_t(nxTokenPageSize - 1);
  if (page > start) munmap(raw, page - start);
  const uintptr_t end = start + 2 * nxTokenPageSize;
  if (end > page + nxTokenPageSize)
    munmap(reinterpret_cast<void*>(page + nxTokenPageSize), end - page - nxTokenPageSize);
  return reinterpret_cast<void*>(page);
}

void nxSqlFreePage64K(void* page) noexcept {
  if (page) munmap(page, nxTokenPageSize);
}

namespace {

// Pages of lists that went, kept for the next list of the thread: a
// statement prepared after another costs no system call.
class TSparePages {
public:
  ~TSparePages() {
    while (FCount > 0) nxSqlFreePage64K(FPages[--FCount]);
  }
  // A kept page still holds its last list's header and entries. AddPage rewrites the header, and a
  // list's FCount keeps old entries out of reach until they are overwritten.
  void* Take() { return FCount > 0 ? FPages[--FCount] : nxSqlAllocPage64K(); }
  void Give(void* page) noexcept {
    if (FCount < kKept) FPages[FCount++] = page;
    else nxSqlFreePage64K(page);
  }

private:
  static constexpr int kKept = 4;
  void* FPages[kKept] = {};
  int FCount = 0;
};

thread_local TSparePages tlSparePages;

// The address decides which header is read, so token must point into a page; a copy of an entry
// elsewhere would lead to foreign memory.
const TTokenPageHeader* PageOf(PTokenEntry token) noexcept {
  return reinterpret_cast<const TTokenPageHeader*>(
      reinterpret_cast<uintptr_t>(token) & ~uintptr_t(nxTokenPageSize - 1));
}

PTokenEntry FirstEntryOf(const TTokenPageHeader* page) noexcept {
  return reinterpret_cast<PTokenEntry>(page + 1);
}

// Line feeds in [from, to).
uint32_t CountLineFeeds(const char16_t* from, const char16_t* to) noexcept {
  uint32_t n = 0;
  for (; from < to; ++from)
    if (*from == u'\n') ++n;
  return n;
}

// Made for every column a statement binds: written directly, not through
// Format.
std::string_view PositionText(uint32_t line, uint32_t column, TTokenPositionBuffer& text) {
  // The lengths leave out the closing zero. With two numbers of at most ten digits the text takes
  // 35 of the 48 characters, so to_chars has room.
  std::memcpy(text, " at line ", 9);
  char* end = std::to_chars(text + 9, text + sizeof text, line).ptr;
  std::memcpy(end, ", pos ", 6);
  end = std::to_chars(end + 6, text + sizeof text, column).ptr;
  return {text, size_t(end - text)};
}

[[noreturn]] void RaiseIntegerRange(PTokenEntry token) {
  throw EnxSqlIntegerRangeError("Integer literal out of range" + TokenPositionText(token));
}

// The token's digits in at most max.
uint64_t DigitValue(PTokenEntry token, uint64_t max) {
  // The characters must be decimal digits, as none is checked here; a nil token has length 0 and
  // gives 0.
  uint64_t value = 0;
  const char16_t* p = TokenStart(token);
  for (uint32_t i = 0, n = TokenLength(token); i < n; ++i) {
    const uint64_t digit = uint64_t(p[i] - u'0');
    // Tested before multiplying, so value cannot overflow. With max 2147483647, 214748364 may take
    // a 7 (bound 214748364) but not an 8 (bound 214748363).
    if (value > (max - digit) / 10) RaiseIntegerRange(token);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

uint32_t TokenLength(PTokenEntry token) noexcept {
  if (!token) return 0;
  // A length of 70000 is kept as 1 in the upper bits and 4464 in LengthLow: 65536 + 4464.
  return (uint32_t(token->KindWord >> 10) << 16) | token->LengthLow;
}

int32_t TokenKind(PTokenEntry token) noexcept {
  return token ? token->KindWord & 0x3FF : 0;
}

const char16_t* TokenStart(PTokenEntry token) noexcept {
  return token ? PageOf(token)->Text + token->TextStart : nullptr;
}

std::u16string TokenTextW(PTokenEntry token) {
  if (!token) return {};
  return std::u16string(TokenStart(token), TokenLength(token));
}

std::string TokenTextA(PTokenEntry token) {
  std::string out;
  if (!token) return out;
  const char16_t* p = TokenStart(token);
  const uint32_t n = TokenLength(token);
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = char(uint8_t(p[i]));
  return out;
}

// FirstLine covers the text before the page's first token, so only line feeds from there on are
// counted. This relies on tokens being added in text order.
uint32_t TokenLine(PTokenEntry token) noexcept {
  if (!token) return 0;
  const TTokenPageHeader* page = PageOf(token);
  return page->FirstLine +
         CountLineFeeds(TokenStart(FirstEntryOf(page)), TokenStart(token));
}

uint32_t TokenColumn(PTokenEntry token) noexcept {
  if (!token) return 0;
  const TTokenPageHeader* page = PageOf(token);
  const char16_t* first = TokenStart(FirstEntryOf(page));
  const char16_t* start = TokenStart(token);
  // Walks back to the nearest line feed, the character after it being column 1: in "\nab", b has
  // column 2. When none follows the page's first token, both share a line and the distance is
  // added to FirstColumn.
  for (const char16_t* p = start; p > first;) {
    if (*--p == u'\n') return uint32_t(start - p);
  }
  return page->FirstColumn + uint32_t(start - first);
}

uint32_t TokenEndLine(PTokenEntry token) noexcept {
  if (!token) return 0;
  const TTokenPageHeader* page = PageOf(token);
  return page->FirstLine + CountLineFeeds(TokenStart(FirstEntryOf(page)),
                                          TokenStart(token) + TokenLength(token));
}

uint32_t TokenEndColumn(PTokenEntry token) noexcept {
  if (!token) return 0;
  uint32_t column = TokenColumn(token);
  const char16_t* p = TokenStart(token);
  for (uint32_t i = 0, n = TokenLength(token); i < n; ++i)
    column = p[i] == u'\n' ? 2 : column + 1;
  return column + 1;
}

std::string TokenPositionText(PTokenEntry token) {
  TTokenPositionBuffer text;
  return std::string(TokenPositionText(token, text));
}

std::string_view TokenPositionText(PTokenEntry token, TTokenPositionBuffer& text) {
  if (!token) return {};
  return PositionText(TokenLine(token), TokenColumn(token), text);
}

int32_t TokenIntValue(PTokenEntry token) {
  return int32_t(DigitValue(token, uint64_t(std::numeric_limits<int32_t>::max())));
}

int64_t TokenInt64Value(PTokenEntry token) {
  return int64_t(DigitValue(token, uint64_t(std::numeric_limits<int64_t>::max())));
}

// Compares exactly, case included; nil matches nothing, not even another nil.
bool TokensSameText(PTokenEntry a, PTokenEntry b) noexcept {
  if (!a || !b) return false;
  if (a == b) return true;
  const uint32_t n = TokenLength(a);
  if (n != TokenLength(b)) return false;
  return std::u16string_view(TokenStart(a), n) == std::u16string_view(TokenStart(b), n);
}

std::u16string TokenUnquotedTextW(PTokenEntry token) {
  std::u16string text = TokenTextW(token);
  // A lone quote is its own front and back; without the size test it would come out empty.
  if (text.size() >= 2 && (text.front() == u'\'' || text.front() == u'"') &&
      text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

std::string TokenUnquotedTextA(PTokenEntry token) {
  std::string text = TokenTextA(token);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

TTokenList::TTokenList(std::u16string_view text) : FText(text) {}

TTokenList::~TTokenList() {
  for (TTokenPageHeader* page : FPages) tlSparePages.Give(page);
}

// Runs when FNext meets FPageEnd. Both are nil in a new list, so the first token opens the first
// page.
TTokenPageHeader* TTokenList::AddPage(uint32_t line, uint32_t column) {
  FPages.reserve(FPages.size() + 1);  // so a failure below leaks no page
  auto* page = static_cast<TTokenPageHeader*>(tlSparePages.Take());
  page->Text = FText.data();
  page->FirstLine = line;
  page->FirstColumn = column;
  FPages.push_back(page);
  FNext = reinterpret_cast<TTokenEntry*>(page + 1);
  FPageEnd = FNext + nxTokensPerPage;
  return page;
}

void TTokenList::RaiseTokenTooLong() { throw EnxSqlTokenTooLong("Token too long"); }

PTokenEntry TTokenList::GetToken(int32_t index) const {
  if (index < 0 || index >= FCount) RaiseTokenIndex();
  // Pages are filled in turn, so division finds the place: index 10000 is entry 1810 of page 1.
  return FirstEntryOf(FPages[size_t(index / nxTokensPerPage)]) + index % nxTokensPerPage;
}

const char16_t* TTokenList::GetTokenStart(int32_t index) const {
  return TokenStart(GetToken(index));
}

const char16_t* TTokenList::GetTokenEnd(int32_t index) const {
  PTokenEntry token = GetToken(index);
  return TokenStart(token) + TokenLength(token);
}

void TTokenList::RaiseTokenIndex() { throw EnxSqlTokenIndexError("Invalid token index"); }

uint32_t TTokenList::GetTokenLine(int32_t index) const { return TokenLine(GetToken(index)); }
uint32_t TTokenList::GetTokenColumn(int32_t index) const {
  return TokenColumn(GetToken(index));
}
uint32_t TTokenList::GetTokenEndLine(int32_t index) const {
  return TokenEndLine(GetToken(index));
}
uint32_t TTokenList::GetTokenEndColumn(int32_t index) const {
  return TokenEndColumn(GetToken(index));
}
int32_t TTokenList::GetTokenInteger(int32_t index) const {
  return TokenIntValue(GetToken(index));
}
int64_t TTokenList::GetTokenInt64(int32_t index) const {
  return TokenInt64Value(GetToken(index));
}

// Copies the source between the tokens too, with blanks and comments the list may not hold. Both
// indexes are checked even when the result is empty.
std::u16string TTokenList::GetTextRange(int32_t first, int32_t last) const {
  const char16_t* from = GetTokenStart(first);
  const char16_t* to = GetTokenEnd(last);
  return to > from ? std::u16string(from, to) : std::u16string();
}

}  // namespace nx
