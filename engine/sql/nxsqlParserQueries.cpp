// Queries: table expressions with joins and set operations, SELECT and its
// clauses, FROM items, and the sort and collation options of GROUP BY,
// ORDER BY and index definitions.
#include "nxsqlParser.h"
#include "nxsqlColumns.h"
#include "nxsqlOrderItems.h"
#include "nxsqlValues.h"

namespace nx {

bool TnxSQLParser::TableExp(TnxSqlNode*, TnxSqlTableRef*, std::unique_ptr<TnxSqlTableExp>&) {
  return Unsupported();
}

bool TnxSQLParser::Select(TnxSqlNode*, std::unique_ptr<TnxSqlSELECT>&) { return Unsupported(); }

// OrderList = OrderItem { ',' OrderItem }
// OrderItem = ( OrderColumn | integer-literal ) SortOptions
// OrderColumn = ObjectName [ '.' ObjectName ]
// SortOptions = CollationClause { IGNORE CASE } [ ASC | DESC ]
//               [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
bool TnxSQLParser::OrderList(TnxSqlNode* parent, std::unique_ptr<TnxSqlOrderList>& list) {
  // The list exists before its items because each takes it as parent. The locals inside the lambda
  // are new for every item, so in ORDER BY a LOCALE 5, b the locale does not carry over to b.
  return Act([&] { list = std::make_unique<TnxSqlOrderList>(parent); }) && List(tkComma, [&] {
           std::unique_ptr<TnxSqlOrderItem> item;
           PTokenEntry qualifier = nullptr, name = nullptr;
           int32_t position = 0, locale = 0;
           PTokenEntry collation = nullptr;
           std::unique_ptr<TnxSqlCompareFlags> flags;
           return Act([&] { item = std::make_unique<TnxSqlOrderItem>(list.get()); }) &&
                  Alt(
                      [&] {
                        // For ORDER BY t.a the qualifier is t and the name is a. Without a
                        // qualifier the table token is not set at all, which keeps the column
                        // unqualified.
                        return QualifiedName(qualifier, name) && Act([&] {
                                 auto column = std::make_unique<TnxSqlOrderColumn>(item.get());
                                 column->SetColumnToken(name);
                                 if (qualifier) column->SetTableToken(qualifier);
                                 item->SetColumn(std::move(column));
                               });
                      },
                      [&] {
                        // ORDER BY 2 stores 2 in ColumnNumber and creates no column node, which is
                        // how the item later tells a position from a name.
                        return Integer32(position) &&
                               Act([&] { item->ColumnNumber = position; });
                      }) &&
                  Opt([&] { return CollationClause(item.get(), collation, locale, flags); }) &&
                  Rep([&] {
                    // CompareFlags also begins its options with IGNORE but has no CASE
                    // alternative, so IGNORE CASE is picked up here. Repeating it merely sets the
                    // same flag again.
                    return Tok(tkIGNORE) && Tok(tkCASE) && Act([&] { item->IgnoreCase = true; });
                  }) &&
                  Opt([&] {
                    // ASC is accepted without an action; only DESC touches the item.
                    return Alt([&] { return Tok(tkASC); },
                               [&] { return Tok(tkDESC) && Act([&] { item->Descending = true; }); });
                  }) &&
                  Opt([&] {
                    // Starts as NULLS FIRST, which is why the FIRST branch has no action of its
                    // own. The value reaches the item only when one of the clauses matched, so an
                    // item without a clause keeps the setting it was constructed with.
                    TnxSqlNullBehaviour nulls = nxnbNullsFirst;
                    return Alt(
                               [&] {
                                 return Tok(tkNULLS) &&
                                        Alt([&] { return Tok(tkFIRST); },
                                            [&] {
                                              return Tok(tkLAST) &&
                                                     Act([&] { nulls = nxnbNullsLast; });
                                            },
                                            [&] {
                                              return Tok(tkONLY) &&
                                                     Act([&] { nulls = nxnbNullsOnly; });
                                            });
                               },
                               [&] {
                                 // Here the words come in the other order than in the NULLS forms,
                                 // so this needs a branch of its own.
                                 return Tok(tkNO) && Tok(tkNULLS) &&
                                        Act([&] { nulls = nxnbNoNulls; });
                               }) &&
                           Act([&] { item->NullBehaviour = nulls; });
                  }) &&
                  Act([&] {
                    // Without a collation clause the locale is 0, the collation token null and the
                    // flags empty, and SetCompareFlags accepts the empty pointer. The item itself
                    // is moved last, as nothing may use it afterwards.
                    item->Locale = locale;
                    if (collation) item->Collation.SetToken(collation);
                    item->SetCompareFlags(std::move(flags));
                    list->Add(std::move(item));
                  });
         });
}

// GroupColumnList = GroupColumn { ',' GroupColumn }
// GroupColumn = ObjectName [ '.' ObjectName ] CollationClause
bool TnxSQLParser::GroupColumnList(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlGroupColumnList>& list) {
  return Act([&] { list = std::make_unique<TnxSqlGroupColumnList>(parent); }) &&
         List(tkComma, [&] {
           std::unique_ptr<TnxSqlGroupColumn> column;
           PTokenEntry qualifier = nullptr, name = nullptr, collation = nullptr;
           int32_t locale = 0;
           std::unique_ptr<TnxSqlCompareFlags> flags;
           // A group column must have a name, with no position form as in ORDER BY, so the node
           // can wait until the name has matched. It must still exist before the collation clause,
           // which takes it as the parent of the flags.
           return QualifiedName(qualifier, name) && Act([&] {
                    column = std::make_unique<TnxSqlGroupColumn>(list.get());
                    column->SetColumnToken(name);
                    if (qualifier) column->SetTableToken(qualifier);
                  }) &&
                  Opt([&] { return CollationClause(column.get(), collation, locale, flags); }) &&
                  Act([&] {
                    // The options were gathered in locals and are applied even when the clause was
                    // absent, which then means locale 0 and no flags.
                    column->Locale = locale;
                    if (collation) column->Collation.SetToken(collation);
                    column->SetCompareFlags(std::move(flags));
                    list->Add(std::move(column));
                  });
         });
}

// ColumnNameList = InsertItem { ',' InsertItem }
bool TnxSQLParser::ColumnNameList(TnxSqlNode* parent, std::unique_ptr<TnxSqlNodeList>& list) {
  // The names are kept as insert items in a plain node list. They are unqualified: ObjectName
  // takes a single name, so the rule has no place for t.a.
  return Act([&] { list = std::make_unique<TnxSqlNodeList>(parent); }) && List(tkComma, [&] {
           PTokenEntry name = nullptr;
           return ObjectName(name) && Act([&] {
                    auto item = std::make_unique<TnxSqlInsertItem>(list.get());
                    item->SetColumnToken(name);
                    list->Add(std::move(item));
                  });
         });
}

// CollationClause = [ ( COLLATE string-literal | LOCALE integer-literal ) CompareFlags ]
// (the caller makes it optional)
bool TnxSQLParser::CollationClause(TnxSqlNode* parent, PTokenEntry& collation, int32_t& locale,
                                   std::unique_ptr<TnxSqlCompareFlags>& flags) {
  // COLLATE and LOCALE exclude each other, so a match fills either the collation token or the
  // locale and leaves the other as the caller set it. The flags node is made in both cases, even
  // if no option follows, so its presence shows that a clause was given.
  return Alt(
             [&] {
               // The token saved is the string literal, the last one consumed, not the COLLATE
               // keyword.
               return Tok(tkCOLLATE) && Tok(tkStringLiteral) &&
                      Act([&] { collation = PreviousToken(); });
             },
             [&] { return Tok(tkLOCALE) && Integer32(locale); }) &&
         Act([&] { flags = std::make_unique<TnxSqlCompareFlags>(parent); }) &&
         CompareFlags(flags.get());
}

// CompareFlags = { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ]
bool TnxSQLParser::CompareFlags(TnxSqlCompareFlags* flags) {
  // The IGNORE options may come in any order and may repeat, and having none is also a match.
  // IGNORE WIDTH IGNORE SYMBOLS USE STRING SORT goes round twice, setting IgnoreWidth and then
  // IgnoreSymbols, before the last option sets UseStringSort.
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
           // Stands outside the repetition, so it is taken at most once and only after the IGNORE
           // options.
           return Tok(tkUSE) && Tok(tkSTRING) && Tok(tkSORT) &&
                  Act([&] { flags->UseStringSort = true; });
         });
}

}  // namespace nx
