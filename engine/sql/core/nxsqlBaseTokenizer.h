// The character cursor of a scanner, and the ternary search tree that maps
// keyword texts to token kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "SysUtils.h"
#include "nxsqlTokenList.h"

namespace nx {

NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlScannerStateError, Exception)

class TBaseTokenizer {
public:
  virtual ~TBaseTokenizer() = default;

  // Fills a new list, handed out at once: the caller owns it whether or
  // not the scan succeeds. False when the text could not be scanned.
  virtual bool Tokenize(const char16_t* text, size_t length,
                        std::unique_ptr<TTokenList>& tokenList, bool keepWhiteSpace,
                        bool unused = false) = 0;

protected:
  static constexpr int kStateDepth = 5;

  // Starts the cursor on text [0, length) at line 1, column 1.
  void Reset(const char16_t* text, size_t length) noexcept {
    FText = text;
    FPos = 0;
    FEnd = length;
    FLine = 1;
    FColumn = 1;
    FTokenStart = 0;
    FTokenLine = 1;
    FTokenColumn = 1;
    FDepth = 0;
  }
  void AdvanceOne() noexcept {
    if (FPos >= FEnd) return;
    if (FText[FPos] == u'\n') {
      ++FLine;
      FColumn = 1;
    } else {
      ++FColumn;
    }
    ++FPos;
  }
  void Advance(size_t count) noexcept {
    while (count-- > 0) AdvanceOne();
  }
  char16_t CurrentChar() const noexcept { return FPos < FEnd ? FText[FPos] : 0; }
  char16_t PeekAt(size_t offset) const noexcept {
    return FPos < FEnd && offset < FEnd - FPos ? FText[FPos + offset] : 0;
  }
  bool AtEnd() const noexcept { return FPos >= FEnd; }
  bool Accept(char16_t ch) noexcept {
    if (FPos < FEnd && FText[FPos] == ch) {
      AdvanceOne();
      return true;
    }
    return false;
  }
  bool AcceptNot(char16_t ch) noexcept {
    if (FPos < FEnd && FText[FPos] != ch) {
      AdvanceOne();
      return true;
    }
    return false;
  }
  // A sixth push raises: the save stack has five slots.
  void PushState();
  // Pops; unless keep, the popped position, line and column come back.
  void PopState(bool keep);
  // Moves the cursor on to pos, counting the line feeds in between in one
  // sweep; a pos behind the cursor is counted again from the text's start.
  void MoveTo(size_t pos) noexcept;
  // Notes the start of the next token.
  void MarkTokenStart() noexcept {
    FTokenStart = FPos;
    FTokenLine = FLine;
    FTokenColumn = FColumn;
  }

  const char16_t* FText = nullptr;
  size_t FPos = 0;
  size_t FEnd = 0;
  uint32_t FLine = 1;
  uint32_t FColumn = 1;
  size_t FTokenStart = 0;
  uint32_t FTokenLine = 1;
  uint32_t FTokenColumn = 1;

private:
  struct TState {
    size_t Pos;
    uint32_t Line;
    uint32_t Column;
  };
  TState FStates[kStateDepth] = {};
  int FDepth = 0;
};

// Keyword texts to values. Texts are inserted as they are (keywords in
// upper case); Lookup folds a-z to upper case. Immutable once built.
class TTernaryTree {
public:
  // A second insertion of a text overwrites its value.
  void Insert(std::u16string_view text, int32_t value);
  // 0 when absent.
  int32_t Lookup(const char16_t* text, size_t length) const noexcept;
  int32_t Lookup(std::u16string_view text) const noexcept {
    return Lookup(text.data(), text.size());
  }

private:
  struct TNode {
    int32_t Lower = -1;
    int32_t Equal = -1;
    int32_t Higher = -1;
    int32_t Value = 0;
    char16_t Split = 0;
  };
  static_assert(sizeof(TNode) == 20);

  std::vector<TNode> FNodes;  // node 0 is the root once there is one
  // The node that matches a 7-bit first character, so a lookup starts one
  // level down; -1 when no text begins with it.
  int32_t FFirst[128];
  size_t FMaxLength = 0;

public:
  TTernaryTree() {
    for (int32_t& node : FFirst) node = -1;
  }
};

}  // namespace nx
