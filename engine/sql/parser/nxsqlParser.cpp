/*
 * Turns SQL text into a statement tree in two passes over one token list. Recognition runs the
 * start rule and records its decisions; building runs the same rule again, reads them back and
 * fills the block that TakeBlock hands over. A failed recognition leaves its furthest failure
 * behind, from which the syntax error is worded. The same parser also serves stored conditions,
 * through an adapter that is installed and removed at the end.
 */
#include "nxsqlParser.h"

#include <algorithm>

#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlTableExp.h"
#include "nxsqlValues.h"

namespace nx {

// Defaulted here because the header only forward-declares TnxSqlCompareFlags, and its unique_ptr
// needs the complete type to destroy it.
TnxSqlDataType::TnxSqlDataType() = default;
TnxSqlDataType::~TnxSqlDataType() = default;
TnxSqlDataType::TnxSqlDataType(TnxSqlDataType&&) noexcept = default;
TnxSqlDataType& TnxSqlDataType::operator=(TnxSqlDataType&&) noexcept = default;

TnxSQLParser::TnxSQLParser(const TTokenList* tokenList) : TBaseParser(tokenList) {}

TnxSQLParser::~TnxSQLParser() = default;

bool TnxSQLParser::Recognize() {
  // The expected tokens serve only a failure's message: the first pass
  // goes without them, and a text that fails is recognised again with them.
  for (const bool expectedKinds : {false, true}) {
    ResetForRecognize(expectedKinds);
    try {
      if (SqlScript()) return true;
    } catch (const EnxSqlParseStackOverflow&) {
      // Nesting past the frame limit counts as a failed pass: after the first the loop goes on to
      // the pass that notes kinds, after the second the answer is false.
      AbandonRecognize();
    }
  }
  return false;
}

void TnxSQLParser::BuildTree() {
  ResetForBuild();
  try {
    SqlScript();
    // Both cursors must end exactly at their ends: a decision or token left over means the replay
    // took another path than the recognition.
    if (DecisionCursor() != RecordedDecisionCount() || TokenCursor() != TokenList()->Count())
      throw EnxSqlParserError("Tree builder out of step with the recognised text");
  } catch (...) {
    FBlock.reset();
    throw;
  }
}

std::u16string TnxSQLParser::GetTokenName(int32_t kind) const {
  return std::u16string(nxSqlTokenText(kind));
}

std::unique_ptr<TnxSqlBlock> TnxSQLParser::TakeBlock() noexcept { return std::move(FBlock); }

bool TnxSQLParser::ObjectName(PTokenEntry& token) {
  return Alt([&] { return Ident(); }, [&] { return Tok(tkQuotedName); },
             [&] { return Tok(tkQuotedTempName); }) &&
         Act([&] { token = PreviousToken(); });
}

// For a.b, name first receives a; after the dot a moves to qualifier and b overwrites name. With a
// single name qualifier is never assigned, so the caller must have set it to nil.
bool TnxSQLParser::QualifiedName(PTokenEntry& qualifier, PTokenEntry& name) {
  return ObjectName(name) && Opt([&] {
           return Tok(tkDot) && Act([&] { qualifier = name; }) && ObjectName(name);
         });
}

std::string nxSqlInvalidTokenText(const TTokenList& tokenList) {
  return Format("Invalid token: error at line %d pos %d",
                int64_t(tokenList.ScanFailureLine()), int64_t(tokenList.ScanFailureColumn()));
}

std::string nxSqlSyntaxErrorText(const TBaseParser& parser) {
  const TTokenList& list = *parser.TokenList();
  // With no failure recorded the index is -1, and the error is placed at the first token.
  const int32_t at = std::max(parser.FurthestFailure(), 0);
  const std::string expected = parser.GetExpectedTokensText();
  const int64_t line = list.GetTokenLine(at);
  const int64_t column = list.GetTokenColumn(at);
  if (expected.empty()) return Format("Syntax error at line %d pos %d", line, column);
  return Format("Syntax error at line %d pos %d: %s expected", line, column, expected);
}

std::unique_ptr<TnxSqlBlock> nxSqlParseScript(std::u16string_view text,
                                              std::unique_ptr<TTokenList>& tokenList) {
  std::unique_ptr<TTokenList> list;
  TnxSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false))
    throw Exception(list ? nxSqlInvalidTokenText(*list)
                         : std::string("Invalid token: error at line 1 pos 1"));
  TnxSQLParser parser(list.get());
  if (!parser.Recognize()) throw Exception(nxSqlSyntaxErrorText(parser));
  parser.BuildTree();
  // The list changes hands only once the tree is built, so a throw leaves the caller's pointer as
  // it was. Moving the unique_ptr does not move the list, so the nodes' token pointers stay valid.
  tokenList = std::move(list);
  return parser.TakeBlock();
}

namespace {

// Stored conditions read through the full grammar.
class TnxSqlFullConditionGrammar : public TnxSqlConditionGrammar {
public:
  // Must come before the other calls that use FParser, which is null until then.
  bool Recognize(const TTokenList& tokenList) override {
    FParser = std::make_unique<TnxSQLParser>(&tokenList);
    return FParser->Recognize();
  }
  std::string SyntaxErrorText() const override { return nxSqlSyntaxErrorText(*FParser); }
  std::unique_ptr<TnxSqlNode> BuildScript() override {
    FParser->BuildTree();
    return FParser->TakeBlock();
  }
  const TnxSqlNode* SingleCondition(const TnxSqlNode& script) const override {
    const auto* block = dynamic_cast<const TnxSqlBlock*>(&script);
    // The result points into the script and lives no longer than it. Nil means the text is not
    // exactly one simple SELECT, or that it brought clauses of its own.
    if (!block || block->StatementCount() != 1) return nullptr;
    const auto* query = dynamic_cast<const TnxSqlTableExp*>(block->GetStatement(0));
    const TnxSqlSELECT* select = query ? query->SimpleSelect() : nullptr;
    // Only the WHERE clause may come from the condition's text.
    if (!select || select->GetGroupBy() || select->GetHaving() || select->GetOrderBy())
      return nullptr;
    return select->GetWhere();
  }

  static std::unique_ptr<TnxSqlConditionGrammar> Make() {
    return std::make_unique<TnxSqlFullConditionGrammar>();
  }

private:
  std::unique_ptr<TnxSQLParser> FParser;
};

}  // namespace

bool nxSqlInstallSqlConditionGrammar() {
  return nxSqlInstallConditionGrammar(&TnxSqlFullConditionGrammar::Make);
}

void nxSqlRemoveSqlConditionGrammar() {
  nxSqlRemoveConditionGrammar(&TnxSqlFullConditionGrammar::Make);
}

}  // namespace nx
