// libFuzzer target for the SQL tokenizer and parser. The bytes are read as
// UTF-16 code units (a trailing odd byte as one more unit), scanned,
// every token's positions and texts read, then recognised and built with
// the SQL grammar. A failure must give one of the parser's messages; a
// syntax error's position lies inside the text; nothing may crash, leak
// or hang. A script that is one filter-shaped query, «SELECT * FROM x
// WHERE c», must give the same condition back from c's own text (or, where
// a literal writes only its value, the same text again).
//
//   nxsqlParserFuzz -timeout=2 -dict=tests/fuzz/nxsqlParserFuzz.dict corpus/
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nxllWideString.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlParser.h"
#include "nxsqlTableExp.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace {

using namespace nx;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Lines and the length of each, as the token list counts them.
std::vector<uint32_t> LineLengths(const std::u16string& text) {
  std::vector<uint32_t> lines{0};
  for (char16_t ch : text) {
    if (ch == u'\n') lines.push_back(0);
    else ++lines.back();
  }
  return lines;
}

// "<prefix> at line L pos C..." with L a line of the text and C at most
// one past its end.
void CheckPosition(const std::string& message, const std::string& prefix,
                   const std::vector<uint32_t>& lines) {
  unsigned line = 0, column = 0;
  if (message.rfind(prefix, 0) != 0 ||
      std::sscanf(message.c_str() + prefix.size(), " at line %u pos %u", &line, &column) != 2)
    Fail("unexpected message: " + message);
  if (line < 1 || line > lines.size() || column < 1 || column > lines[line - 1] + 1)
    Fail("position outside the text: " + message);
}

// The builders' own messages.
bool IsBuilderMessage(const std::string& message) {
  for (const char* prefix :
       {"Integer literal out of range at line ", "Invalid factor",
        "Aggregate functions may not be nested", "Comparing against literal NULL is not allowed (",
        "Invalid class typecast", "Duplicate name in parameter list:",
        "The name of a local temporary table must start",
        "The name of a global temporary table must start"})
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

// The WHERE condition of a script that is one plain SELECT * FROM x WHERE
// c, else nil.
const TnxSqlCondExp* FilterCondition(const TnxSqlBlock& block) {
  if (block.StatementCount() != 1) return nullptr;
  const auto* query = dynamic_cast<const TnxSqlTableExp*>(block.GetStatement(0));
  const TnxSqlSELECT* select = query ? query->SimpleSelect() : nullptr;
  if (!select || select->GetGroupBy() || select->GetHaving() || select->GetOrderBy() ||
      select->GetSelectionList()->GetCount() != 1 ||
      !select->GetSelectionList()->GetSelection(0)->IsStar() ||
      select->GetTableRefList()->GetCount() != 1)
    return nullptr;
  return select->GetWhere();
}

// The condition read back from the text of the query around it; fails
// when the text does not read as such a query.
std::unique_ptr<TnxSqlBlock> ReadBack(const TnxSqlCondExp& condition,
                                      std::unique_ptr<TTokenList>& list,
                                      const TnxSqlCondExp*& again) {
  const std::u16string text = u"SELECT * FROM x WHERE" + condition.GetSqlText() + u";";
  std::unique_ptr<TnxSqlBlock> block;
  try {
    block = nxSqlParseScript(text, list);
  } catch (const std::exception& e) {
    Fail("condition text does not read back: " + nxWideStringToString(text, 0) + ": " + e.what());
  }
  again = FilterCondition(*block);
  if (!again) Fail("condition text reads back as another query: " + nxWideStringToString(text, 0));
  return block;
}

// c's text read back gives c again. Literals that write only their value
// (UNKNOWN as NULL, a Unicode literal as a plain string) read back as
// another class; then the text of what was read must give it again.
void CheckRoundTrip(const TnxSqlCondExp& condition) {
  try {
    (void)condition.GetSqlText();
  } catch (const Exception&) {
    // A literal whose text gives no value («X'0A' 'FF'», «DATE 'x'») has
    // no text to write either; binding refuses it the same way.
    return;
  }
  std::unique_ptr<TTokenList> firstList, secondList;
  const TnxSqlCondExp* second = nullptr;
  const TnxSqlCondExp* third = nullptr;
  std::unique_ptr<TnxSqlBlock> secondBlock = ReadBack(condition, firstList, second);
  if (condition.Equals(second)) return;
  std::unique_ptr<TnxSqlBlock> thirdBlock = ReadBack(*second, secondList, third);
  if (!second->Equals(third))
    Fail("condition text reads back differently: " +
         nxWideStringToString(second->GetSqlText(), 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size; i += 2)
    text.push_back(char16_t(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0)));
  const std::vector<uint32_t> lines = LineLengths(text);

  TnxSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> list;
  const bool keep = size % 3 == 0;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, keep)) {
    CheckPosition(nxSqlInvalidTokenText(*list), "Invalid token: error", lines);
    return 0;
  }
  if (list->Count() == 0 || list->GetTokenKind(list->Count() - 1) != tkEof)
    Fail("no end token");
  for (int32_t i = 0; i < list->Count(); ++i) {
    PTokenEntry t = list->GetToken(i);
    if (list->GetTokenLine(i) > lines.size() || list->GetTokenEndLine(i) > lines.size())
      Fail("token line outside the text");
    (void)list->GetTokenColumn(i);
    (void)list->GetTokenEndColumn(i);
    if (TokenTextW(t).size() != TokenLength(t) || TokenTextA(t).size() != TokenLength(t))
      Fail("token text length");
    (void)TokenUnquotedTextW(t);
    (void)TokenPositionText(t);
  }
  if (keep) return 0;  // the grammar has no place for white space

  TnxSQLParser parser(list.get());
  if (!parser.Recognize()) {
    CheckPosition(nxSqlSyntaxErrorText(parser), "Syntax error", lines);
    return 0;
  }
  try {
    parser.BuildTree();
  } catch (const Exception& e) {
    if (!IsBuilderMessage(e.Message)) Fail("unexpected message: " + e.Message);
    return 0;
  }
  std::unique_ptr<TnxSqlBlock> block = parser.TakeBlock();
  // A name with '`', a control character or a letter beyond ASCII is
  // written in double quotes, which cannot hold them: only printable ASCII
  // texts without '`' come back.
  bool narrow = true;
  for (char16_t ch : text)
    narrow = narrow && ((ch >= 0x20 && ch < 0x7F && ch != u'`') || ch == u'\r' || ch == u'\n' ||
                        ch == u'\t');
  if (const TnxSqlCondExp* condition = FilterCondition(*block); condition && narrow)
    CheckRoundTrip(*condition);
  return 0;
}
