// Queries: table expressions with joins and set operations, SELECT and its
// clauses, FROM items, and the sort and collation options of GROUP BY,
// ORDER BY and index definitions.
#include "nxsqlParser.h"
#include "nxsqlValues.h"

namespace nx {

bool TnxSQLParser::TableExp(TnxSqlNode*, TnxSqlTableRef*, std::unique_ptr<TnxSqlTableExp>&) {
  return Unsupported();
}

bool TnxSQLParser::Select(TnxSqlNode*, std::unique_ptr<TnxSqlSELECT>&) { return Unsupported(); }

bool TnxSQLParser::OrderList(TnxSqlNode*, std::unique_ptr<TnxSqlOrderList>&) {
  return Unsupported();
}

bool TnxSQLParser::GroupColumnList(TnxSqlNode*, std::unique_ptr<TnxSqlGroupColumnList>&) {
  return Unsupported();
}

bool TnxSQLParser::ColumnNameList(TnxSqlNode*, std::unique_ptr<TnxSqlNodeList>&) {
  return Unsupported();
}

// CollationClause = [ ( COLLATE string-literal | LOCALE integer-literal ) CompareFlags ]
// (the caller makes it optional)
bool TnxSQLParser::CollationClause(TnxSqlNode* parent, PTokenEntry& collation, int32_t& locale,
                                   std::unique_ptr<TnxSqlCompareFlags>& flags) {
  return Alt(
             [&] {
               return Tok(tkCOLLATE) && Tok(tkStringLiteral) &&
                      Act([&] { collation = PreviousToken(); });
             },
             [&] { return Tok(tkLOCALE) && Integer32(locale); }) &&
         Act([&] { flags = std::make_unique<TnxSqlCompareFlags>(parent); }) &&
         CompareFlags(flags.get());
}

// CompareFlags = { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ]
bool TnxSQLParser::CompareFlags(TnxSqlCompareFlags* flags) {
  return Rep([&] {
           return Tok(tkIGNORE) &&
                  Alt([&] {
                        return Tok(tkKANA) && Tok(tkTYPE) &&
                               Act([&] { flags->IgnoreKanaType = true; });
                      },
                      [&] {
                        return Tok(tkNONSPACE) && Act([&] { flags->IgnoreNonSpace = true; });
                      },
                      [&] {
                        return Tok(tkSYMBOLS) && Act([&] { flags->IgnoreSymbols = true; });
                      },
                      [&] { return Tok(tkWIDTH) && Act([&] { flags->IgnoreWidth = true; }); });
         }) &&
         Opt([&] {
           return Tok(tkUSE) && Tok(tkSTRING) && Tok(tkSORT) &&
                  Act([&] { flags->UseStringSort = true; });
         });
}

}  // namespace nx
