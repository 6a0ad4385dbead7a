/*
 * Runs the two passes of the parser, recognition and then tree building from the recorded
 * decisions, and words the messages for a failed scan or parse.
 */
#include "nxsqlParser.h"

#include <algorithm>

namespace nx {

bool TnxSQLParser::Recognize() {
  ResetForRecognize();
  try {
    return SqlScript();
  } catch (const EnxSqlParseStackOverflow&) {
    // A too deeply nested text becomes an ordinary failed recognition instead of an exception for
    // the caller.
    AbandonRecognize();
    return false;
  }
}

void TnxSQLParser::BuildTree() {
  ResetForBuild();
  SqlScript();
  // Both cursors must stand at their ends, as a replay that diverged can leave decisions or tokens
  // unused.
  if (DecisionCursor() != RecordedDecisionCount() || TokenCursor() != TokenList()->Count())
    throw EnxSqlParserError("Tree builder out of step with the recognised text");
}

std::u16string TnxSQLParser::GetTokenName(int32_t kind) const {
  return std::u16string(nxSqlTokenText(kind));
}

std::string nxSqlInvalidTokenText(const TTokenList& tokenList) {
  return Format("Invalid token: error at line %d pos %d",
                int64_t(tokenList.ScanFailureLine()), int64_t(tokenList.ScanFailureColumn()));
}

std::string nxSqlSyntaxErrorText(const TBaseParser& parser) {
  const TTokenList& list = *parser.TokenList();
  // Clamped so that no negative index reaches the token lookups.
  const int32_t at = std::max(parser.FurthestFailure(), 0);
  const std::string expected = parser.GetExpectedTokensText();
  const int64_t line = list.GetTokenLine(at);
  const int64_t column = list.GetTokenColumn(at);
  if (expected.empty()) return Format("Syntax error at line %d pos %d", line, column);
  return Format("Syntax error at line %d pos %d: %s expected", line, column, expected);
}

}  // namespace nx
