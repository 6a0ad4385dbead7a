// The SQL parser: recognises a token list with the grammar's start rule,
// then replays the recorded decisions to build the tree. The grammar
// itself (the start rule and every rule below it, with their builders) is
// supplied by a descendant, written once with the construct helpers of
// TBaseParser.
#pragma once

#include <cstdint>
#include <string>

#include "nxsqlBaseParser.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace nx {

class TnxSQLParser : public TBaseParser {
public:
  // The list must be made without white space and comments, and must
  // outlive the tree: nodes keep pointers to its entries.
  explicit TnxSQLParser(const TTokenList* tokenList) : TBaseParser(tokenList) {}

  // True when the whole token list is a script. "Parse stack overflow"
  // (a text nested too deeply) gives false; the furthest failure and the
  // expected kinds recorded so far stay for the message.
  bool Recognize() override;
  // Only after Recognize answered true. Raises when the replay does not end
  // exactly at the end of the decisions and of the tokens.
  void BuildTree() override;
  std::u16string GetTokenName(int32_t kind) const override;

  // Rule pieces every SQL grammar uses.
  bool Ident() { return TBaseParser::Ident(tkIdentifier, nxSqlFirstDirectiveKind, nxSqlLastKind); }

protected:
  // The start rule; it ends with the end token.
  virtual bool SqlScript() = 0;
};

// "Invalid token: error at line %d pos %d": where a failed scan stopped.
std::string nxSqlInvalidTokenText(const TTokenList& tokenList);
// "Syntax error at line %d pos %d: %s expected": the furthest failure of a
// failed recognition and the kinds expected there.
std::string nxSqlSyntaxErrorText(const TBaseParser& parser);

}  // namespace nx
