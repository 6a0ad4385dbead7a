// Data manipulation: INSERT, UPDATE and DELETE, and SET PASSWORDS. A
// script's consecutive inserts of constant rows into one table become one
// statement.
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlInsert.h"
#include "nxsqlOrderItems.h"
#include "nxsqlParser.h"
#include "nxsqlSetPasswords.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlUpdateDelete.h"

namespace nx {

// InsertStatement = INSERT INTO ObjectName [ '.' ObjectName ]
//   ( DEFAULT VALUES | [ '(' ColumnNameList ')' ] ( ValuesClause | TableExp ) )
bool TnxSQLParser::InsertStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  // The insert is built in a local pointer because it may never become a statement of its own: the
  // last step either moves it out or lets an earlier insert take its rows.
  std::unique_ptr<TnxSqlINSERT> insert;
  PTokenEntry database = nullptr, table = nullptr;
  return Tok(tkINSERT) && Tok(tkINTO) && QualifiedName(database, table) && Act([&] {
           insert = std::make_unique<TnxSqlINSERT>(parent);
           insert->SetTableToken(table);
           if (database) insert->SetDatabaseToken(database);
         }) &&
         Alt(
             [&] {
               return Tok(tkDEFAULT) && Tok(tkVALUES) &&
                      Act([&] { insert->SetDefaultValues(true); });
             },
             [&] {
               // The column list is optional and belongs to both sources, so it is read once
               // before VALUES or a query is tried.
               return Opt([&] {
                        std::unique_ptr<TnxSqlNodeList> columns;
                        return Tok(tkLParen) && ColumnNameList(insert.get(), columns) &&
                               Tok(tkRParen) &&
                               Act([&] { insert->SetColumnNames(std::move(columns)); });
                      }) &&
                      Alt(
                          [&] {
                            std::unique_ptr<TnxSqlValueListList> rows;
                            return ValuesClause(insert.get(), rows) &&
                                   Act([&] { insert->SetValueRows(std::move(rows)); });
                          },
                          [&] {
                            std::unique_ptr<TnxSqlTableExp> query;
                            return TableExp(insert.get(), nullptr, query) &&
                                   Act([&] { insert->SetQuery(std::move(query)); });
                          });
             }) &&
         Act([&] {
           // MergeInsert reads the rows of the new insert without a null test, so the check for
           // rows must come first; a query or DEFAULT VALUES has none. After a merge the method
           // still succeeds but leaves statement unset, and the emptied insert is freed on return.
           // A caller has to accept success without a new statement.
           if (insert->ValueRows() && MergeInsert(parent, *insert)) return;
           statement = std::move(insert);
         });
}

// Moves the rows of insert into the script's last statement when both inserts could have been
// written as one, and returns true if it did. "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"
// ends as one insert with two rows. Only the last statement is looked at, so anything in between
// ends the run and the order of execution is kept. All tests come before the move, so a false
// result leaves both inserts unchanged.
bool TnxSQLParser::MergeInsert(TnxSqlNode* parent, TnxSqlINSERT& insert) {
  // Only at the top of the script: a block's statements stay as written.
  const auto* script = dynamic_cast<const TnxSqlBlock*>(parent);
  if (!script) return false;
  // The cast also gives null when the script has no statement yet or when the last one is not an
  // insert.
  auto* previous = dynamic_cast<TnxSqlINSERT*>(script->GetLastStatement());
  if (!previous) return false;
  // The same target as written: names that differ in case may differ.
  if (!TokensSameText(previous->TableToken(), insert.TableToken())) return false;
  const PTokenEntry db1 = previous->DatabaseToken(), db2 = insert.DatabaseToken();
  // An insert into db.t is not joined with one into t, even if both would reach the same table.
  // The first test also ensures that the text comparison gets two real tokens.
  if ((db1 == nullptr) != (db2 == nullptr) || (db1 && !TokensSameText(db1, db2))) return false;
  if (previous->DefaultValues() || !previous->ValueRows()) return false;
  // One row that is not constant, on either side, is enough to keep the statements apart.
  if (!previous->ValueRows()->AllConstant() || !insert.ValueRows()->AllConstant()) return false;
  // If neither insert names its columns there is nothing to compare; as soon as one does, the
  // lists must be equal, because the rows would otherwise be read against the wrong columns.
  if ((previous->ColumnNames() || insert.ColumnNames()) &&
      !TnxSqlNodeList::ListsEqual(previous->ColumnNames(), insert.ColumnNames()))
    return false;
  TnxSqlValueListList::MoveRows(*previous->ValueRows(), *insert.ValueRows());
  return true;
}

// ValuesClause = VALUES '(' ValueList ')' { ',' '(' ValueList ')' }
bool TnxSQLParser::ValuesClause(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueListList>& rows) {
  // rows is created only after VALUES has matched, so InsertStatement can go on to try a query
  // without a leftover list. "VALUES (1, 2), (3, 4)" gives two rows of two items.
  return Tok(tkVALUES) && Act([&] { rows = std::make_unique<TnxSqlValueListList>(parent); }) &&
         List(tkComma, [&] {
           std::unique_ptr<TnxSqlValueList> row;
           return Tok(tkLParen) && ValueList(rows.get(), row) && Tok(tkRParen) &&
                  Act([&] { rows->Add(std::move(row)); });
         });
}

// ValueList = ValueItem { ',' ValueItem }
bool TnxSQLParser::ValueList(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueList>& row) {
  // The row exists before its items because each item is created with it as parent; an item joins
  // the row only after it has been parsed completely.
  return Act([&] { row = std::make_unique<TnxSqlValueList>(parent); }) &&
         List(tkComma, [&] {
           std::unique_ptr<TnxSqlValueItem> item;
           return ValueItem(row.get(), item) && Act([&] { row->Add(std::move(item)); });
         });
}

// ValueItem = DEFAULT | NULL | SimpleExpression: a leading NULL is the
// whole value.
bool TnxSQLParser::ValueItem(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueItem>& item) {
  return Act([&] { item = std::make_unique<TnxSqlValueItem>(parent); }) &&
         Alt([&] { return Tok(tkDEFAULT) && Act([&] { item->Default = true; }); },
             [&] { return Tok(tkNULL); },
             [&] {
               std::unique_ptr<TnxSqlSimpleExpression> expression;
               return SimpleExpression(item.get(), expression) &&
                      Act([&] { item->SetExpression(std::move(expression)); });
             });
}

// UpdateStatement = UPDATE TableRef SET UpdateList [ WHERE CondExp ]
bool TnxSQLParser::UpdateStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  // Table reference, assignment list and condition are all parsed with update as their parent, so
  // it is created right after the keyword. The first two are lambdas called on the spot and
  // therefore required, while WHERE goes through Opt; without it SetCondition is not called and
  // the update has no row filter.
  std::unique_ptr<TnxSqlUPDATE> update;
  return Tok(tkUPDATE) && Act([&] { update = std::make_unique<TnxSqlUPDATE>(parent); }) && [&] {
    std::unique_ptr<TnxSqlTableRef> tableRef;
    return TableRef(update.get(), tableRef) &&
           Act([&] { update->SetTableRef(std::move(tableRef)); });
  }() && Tok(tkSET) && [&] {
    std::unique_ptr<TnxSqlUpdateList> list;
    return UpdateList(update.get(), list) && Act([&] { update->SetUpdateList(std::move(list)); });
  }() && Opt([&] {
    std::unique_ptr<TnxSqlCondExp> condition;
    return Tok(tkWHERE) && CondExp(update.get(), condition) &&
           Act([&] { update->SetCondition(std::move(condition)); });
  }) && Act([&] { statement = std::move(update); });
}

// UpdateList = UpdateItem { ',' UpdateItem }
bool TnxSQLParser::UpdateList(TnxSqlNode* parent, std::unique_ptr<TnxSqlUpdateList>& list) {
  return Act([&] { list = std::make_unique<TnxSqlUpdateList>(parent); }) &&
         List(tkComma, [&] {
           std::unique_ptr<TnxSqlUpdateItem> item;
           return UpdateItem(list.get(), item) && Act([&] { list->Add(std::move(item)); });
         });
}

// UpdateItem = ObjectName [ '.' ObjectName ] '=' ( NULL | SimpleExpression | DEFAULT ):
// the target is always the statement's table, so a qualifier is read and
// dropped.
bool TnxSQLParser::UpdateItem(TnxSqlNode* parent, std::unique_ptr<TnxSqlUpdateItem>& item) {
  // Only column reaches the item; qualifier exists so that QualifiedName can read both forms. As
  // in ValueItem, an assignment of NULL is an item with neither an expression nor the default
  // mark.
  PTokenEntry qualifier = nullptr, column = nullptr;
  return QualifiedName(qualifier, column) && Tok(tkEqual) && Act([&] {
           item = std::make_unique<TnxSqlUpdateItem>(parent);
           item->SetColumnToken(column);
         }) &&
         Alt([&] { return Tok(tkNULL); },
             [&] {
               std::unique_ptr<TnxSqlSimpleExpression> expression;
               return SimpleExpression(item.get(), expression) &&
                      Act([&] { item->SetExpression(std::move(expression)); });
             },
             [&] { return Tok(tkDEFAULT) && Act([&] { item->SetDefault(true); }); });
}

// DeleteStatement = DELETE FROM TableRef [ WHERE CondExp ]
bool TnxSQLParser::DeleteStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlDELETE> node;
  return Tok(tkDELETE) && Tok(tkFROM) &&
         Act([&] { node = std::make_unique<TnxSqlDELETE>(parent); }) && [&] {
           std::unique_ptr<TnxSqlTableRef> tableRef;
           return TableRef(node.get(), tableRef) &&
                  Act([&] { node->SetTableRef(std::move(tableRef)); });
         }() && Opt([&] {
           // As in UpdateStatement, a missing WHERE means that SetCondition is not called.
           std::unique_ptr<TnxSqlCondExp> condition;
           return Tok(tkWHERE) && CondExp(node.get(), condition) &&
                  Act([&] { node->SetCondition(std::move(condition)); });
         }) && Act([&] { statement = std::move(node); });
}

// SetPasswords = SET PASSWORDS [ [ ADD | REMOVE ] PasswordList ]
// PasswordList = string-literal { ',' string-literal }
bool TnxSQLParser::SetPasswords(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlSetPasswords> node;
  // nxpmRemoveAll is only this starting value; the optional part below overwrites it with one of
  // the other three modes.
  TnxSqlPasswordMode mode = nxpmRemoveAll;
  return Tok(tkSET) && Tok(tkPASSWORDS) &&
         Act([&] { node = std::make_unique<TnxSqlSetPasswords>(parent); }) && Opt([&] {
           // The order matters: nxpmReplace is written first, and ADD or REMOVE then overrides it.
           // A list of 'a', 'b' ends as nxpmReplace with two tokens, and ADD 'a' as nxpmAdd with
           // one.
           return Act([&] { mode = nxpmReplace; }) && Opt([&] {
                    return Alt([&] { return Tok(tkADD) && Act([&] { mode = nxpmAdd; }); },
                               [&] { return Tok(tkREMOVE) && Act([&] { mode = nxpmRemove; }); });
                  }) &&
                  List(tkComma, [&] {
                    return Tok(tkStringLiteral) &&
                           Act([&] { node->AddPasswordToken(PreviousToken()); });
                  });
         }) && Act([&] {
           // The mode is stored last because it is settled only once the optional part has been
           // read.
           node->SetMode(mode);
           statement = std::move(node);
         });
}

}  // namespace nx
