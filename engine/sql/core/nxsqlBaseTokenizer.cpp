/*
 * Keeps a text cursor's position, line and column in step, and stores keywords in a ternary tree
 * for case-folded lookup. MoveTo recounts lines over the text it skips, while PushState and
 * PopState let a scanner try a path and go back. Insert links one node per character and fills the
 * first-character table that Lookup uses to skip the root level.
 */
#include "nxsqlBaseTokenizer.h"

#include <algorithm>

namespace nx {

void TBaseTokenizer::PushState() {
  if (FDepth == kStateDepth) throw EnxSqlScannerStateError("Scanner state stack overflow");
  FStates[FDepth++] = {FPos, FLine, FColumn};
}

void TBaseTokenizer::PopState(bool keep) {
  if (FDepth == 0) throw EnxSqlScannerStateError("Scanner state stack underflow");
  const TState& state = FStates[--FDepth];
  if (!keep) {
    FPos = state.Pos;
    FLine = state.Line;
    FColumn = state.Column;
  }
}

void TBaseTokenizer::MoveTo(size_t pos) noexcept {
  if (pos < FPos) {
    FPos = 0;
    FLine = 1;
    FColumn = 1;
  }
  pos = std::min(pos, FEnd);
  // The column depends only on the last line feed passed.
  const char16_t* const from = FText + FPos;
  const char16_t* const to = FText + pos;
  const char16_t* lastLineFeed = nullptr;
  uint32_t lineFeeds = 0;
  for (const char16_t* p = from; p < to; ++p) {
    if (*p == u'\n') {
      ++lineFeeds;
      lastLineFeed = p;
    }
  }
  if (lastLineFeed) {
    FLine += lineFeeds;
    // In "ab\ncd", moving to 4 finds the line feed at 2 and gives column 4 - 2 = 2, the place of
    // "d".
    FColumn = uint32_t(to - lastLineFeed);
  } else {
    FColumn += uint32_t(to - from);
  }
  FPos = pos;
}

void TTernaryTree::Insert(std::u16string_view text, int32_t value) {
  // The terminating 0 is a character of the key, so "AS" and "ASC" part
  // below the "S" node. Links are kept as (node, child) indexes: adding a
  // node may move the others.
  FMaxLength = std::max(FMaxLength, text.size());
  size_t i = 0;
  int32_t parent = -1;
  int32_t TNode::*child = nullptr;
  int32_t node = FNodes.empty() ? -1 : 0;
  for (;;) {
    const char16_t ch = i < text.size() ? text[i] : 0;
    if (node < 0) {
      FNodes.push_back(TNode{.Split = ch});
      node = int32_t(FNodes.size() - 1);
      if (parent >= 0) FNodes[size_t(parent)].*child = node;
    }
    // Taken only after the push_back above, which may reallocate the nodes and would leave an
    // earlier reference dangling.
    const TNode& n = FNodes[size_t(node)];
    if (ch < n.Split) {
      child = &TNode::Lower;
    } else if (ch > n.Split) {
      child = &TNode::Higher;
    } else if (ch == 0) {
      FNodes[size_t(node)].Value = value;
      return;
    } else {
      if (i == 0 && ch < 128) FFirst[ch] = node;
      child = &TNode::Equal;
      ++i;
    }
    parent = node;
    node = n.*child;
  }
}

int32_t TTernaryTree::Lookup(const char16_t* text, size_t length) const noexcept {
  if (FNodes.empty() || length > FMaxLength) return 0;
  size_t i = 0;
  int32_t node = 0;
  if (length > 0 && text[0] < 128) {
    char16_t first = text[0];
    if (first >= u'a' && first <= u'z') first = char16_t(first - (u'a' - u'A'));
    // No stored text begins with this character, so the tree need not be walked.
    if (FFirst[first] < 0) return 0;
    node = FNodes[size_t(FFirst[first])].Equal;
    i = 1;
  }
  while (node >= 0) {
    // Past the end the character reads as 0, so a mere prefix of a keyword finds no terminator
    // node and yields 0.
    char16_t ch = i < length ? text[i] : 0;
    if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - (u'a' - u'A'));
    const TNode& n = FNodes[size_t(node)];
    if (ch < n.Split) {
      node = n.Lower;
    } else if (ch > n.Split) {
      node = n.Higher;
    } else if (ch == 0) {
      return n.Value;
    } else {
      node = n.Equal;
      ++i;
    }
  }
  return 0;
}

}  // namespace nx
