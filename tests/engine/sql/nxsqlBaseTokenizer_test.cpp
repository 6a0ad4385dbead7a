/*
 * Checks the keyword tree and the cursor that a scanner builds on. The tree maps words to numbers
 * regardless of ASCII case. The cursor tests open up the tokenizer's protected moves and follow
 * position, line and column through stepping, jumping and saved states, each starting with Reset
 * on a text that must stay alive meanwhile.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "nxsqlBaseTokenizer.h"
#include "platform/ExceptionText.h"

namespace nx {
namespace {

TEST(nxsqlBaseTokenizerTree, InsertAndLookup) {
  TTernaryTree tree;
  EXPECT_EQ(tree.Lookup(u"AS"), 0);
  tree.Insert(u"AS", 1);
  tree.Insert(u"ASC", 2);
  tree.Insert(u"A", 3);
  tree.Insert(u"B#", 4);
  tree.Insert(u"AS", 5);  // overwrites
  struct {
    std::u16string Text;
    int32_t Value;
  } const cases[] = {{u"AS", 5}, {u"as", 5}, {u"aSc", 2}, {u"a", 3}, {u"b#", 4},
                     {u"ASCX", 0}, {u"", 0}, {u"B", 0}, {u"\u00E1s", 0}};
  for (const auto& c : cases) EXPECT_EQ(tree.Lookup(c.Text), c.Value);
  // Lookup reads only the given length.
  const std::u16string text = u"ASCII";
  EXPECT_EQ(tree.Lookup(text.data(), 3), 2);
  EXPECT_EQ(tree.Lookup(text.data(), 2), 5);
}

// The scanner's cursor, driven directly.
class TCursor : public TBaseTokenizer {
public:
  // Plays no part here, as the tests move the cursor themselves.
  bool Tokenize(const char16_t*, size_t, std::unique_ptr<TTokenList>&, bool, bool) override {
    return false;
  }
  using TBaseTokenizer::Accept;
  using TBaseTokenizer::AcceptNot;
  using TBaseTokenizer::Advance;
  using TBaseTokenizer::CurrentChar;
  using TBaseTokenizer::MoveTo;
  using TBaseTokenizer::PeekAt;
  using TBaseTokenizer::PopState;
  using TBaseTokenizer::PushState;
  using TBaseTokenizer::Reset;
  size_t Pos() const { return FPos; }
  uint32_t Line() const { return FLine; }
  uint32_t Column() const { return FColumn; }
};

TEST(nxsqlBaseTokenizerCursor, MovesCountsAndRestores) {
  const std::u16string text = u"ab\ncd";
  TCursor c;
  c.Reset(text.data(), text.size());
  EXPECT_TRUE(c.Accept(u'a'));
  EXPECT_FALSE(c.Accept(u'x'));
  // PeekAt counts from the cursor: it stands at 1, so this reads index 2.
  EXPECT_EQ(c.PeekAt(1), u'\n');
  c.PushState();
  c.Advance(2);
  EXPECT_EQ(c.Line(), 2u);
  EXPECT_EQ(c.Column(), 1u);
  c.PopState(false);
  EXPECT_EQ(c.Pos(), 1u);
  EXPECT_EQ(c.Column(), 2u);
  c.Advance(10);  // stops at the end
  EXPECT_EQ(c.Pos(), text.size());
  EXPECT_EQ(c.CurrentChar(), 0);
  EXPECT_EQ(c.PeekAt(0), 0);
  // The end yields 0, which differs from x, but there is no character left to accept.
  EXPECT_FALSE(c.AcceptNot(u'x'));
  EXPECT_EQ(c.Line(), 2u);
  EXPECT_EQ(c.Column(), 3u);
}

TEST(nxsqlBaseTokenizerCursor, MoveToCountsAsAdvanceDoes) {
  // Line feeds, CR LF, lone CRs, a line feed first and last.
  const std::u16string text = u"\nab\ncd\r\n\r\nef\rg\n\nhij\n";
  const auto stepped = [&](size_t pos) {
    TCursor c;
    c.Reset(text.data(), text.size());
    c.Advance(pos);
    return std::pair(c.Line(), c.Column());
  };
  TCursor forward;
  forward.Reset(text.data(), text.size());
  for (size_t pos = 0; pos <= text.size(); ++pos) {
    SCOPED_TRACE("pos " + std::to_string(pos));
    TCursor jump;
    jump.Reset(text.data(), text.size());
    jump.MoveTo(pos);
    EXPECT_EQ(std::pair(jump.Line(), jump.Column()), stepped(pos));
    // On from an earlier position, and back from the end.
    forward.MoveTo(pos);
    EXPECT_EQ(std::pair(forward.Line(), forward.Column()), stepped(pos));
    TCursor back;
    back.Reset(text.data(), text.size());
    back.MoveTo(text.size());
    back.MoveTo(pos);
    EXPECT_EQ(back.Pos(), pos);
    EXPECT_EQ(std::pair(back.Line(), back.Column()), stepped(pos));
  }
  forward.MoveTo(text.size() + 5);  // stops at the end
  EXPECT_EQ(forward.Pos(), text.size());
  EXPECT_EQ(std::pair(forward.Line(), forward.Column()), stepped(text.size()));
}

TEST(nxsqlBaseTokenizerCursor, FiveSavedStatesAndNoMore) {
  const std::u16string text = u"abcdef";
  TCursor c;
  c.Reset(text.data(), text.size());
  for (int i = 0; i < 5; ++i) {
    c.PushState();
    c.Advance(1);
  }
  EXPECT_EQ(ExceptionText<EnxSqlScannerStateError>([&] { c.PushState(); }),
            "Scanner state stack overflow");
  // True drops the newest saved state and keeps the position at 5. The four pops with false then
  // restore 3, 2, 1 and 0.
  c.PopState(true);
  EXPECT_EQ(c.Pos(), 5u);
  for (int i = 0; i < 4; ++i) c.PopState(false);
  EXPECT_EQ(c.Pos(), 0u);
  EXPECT_EQ(ExceptionText<EnxSqlScannerStateError>([&] { c.PopState(false); }),
            "Scanner state stack underflow");
}

}  // namespace
}  // namespace nx
