#include <string>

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
  bool Tokenize(const char16_t*, size_t, std::unique_ptr<TTokenList>&, bool, bool) override {
    return false;
  }
  using TBaseTokenizer::Accept;
  using TBaseTokenizer::AcceptNot;
  using TBaseTokenizer::Advance;
  using TBaseTokenizer::CurrentChar;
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
  EXPECT_FALSE(c.AcceptNot(u'x'));
  EXPECT_EQ(c.Line(), 2u);
  EXPECT_EQ(c.Column(), 3u);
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
  c.PopState(true);
  EXPECT_EQ(c.Pos(), 5u);
  for (int i = 0; i < 4; ++i) c.PopState(false);
  EXPECT_EQ(c.Pos(), 0u);
  EXPECT_EQ(ExceptionText<EnxSqlScannerStateError>([&] { c.PopState(false); }),
            "Scanner state stack underflow");
}

}  // namespace
}  // namespace nx
