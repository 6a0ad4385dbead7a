// Data definition that changes what exists: ALTER TABLE and DROP.
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlAlterTable.h"
#include "nxsqlCreateIndex.h"
#include "nxsqlCreateTable.h"
#include "nxsqlDropStatements.h"
#include "nxsqlTriggers.h"
#include "nxsqlViews.h"
#include "nxsqlLiterals.h"
#include "nxsqlParser.h"
#include "nxsqlValues.h"

namespace nx {

// IgnoreOrRestrict = IGNORE | RESTRICT
bool TnxSQLParser::IgnoreOrRestrict(int32_t& mode) {
  // Exactly one of the two words has to follow. When neither does, the rule fails and mode keeps
  // what the caller put there, so callers start it at a "not given" value. The assignment sits in
  // Act, which runs while the tree is built and not while the text is merely recognised.
  return Alt([&] { return Tok(tkIGNORE) && Act([&] { mode = nxSqlDependencyIgnore; }); },
             [&] { return Tok(tkRESTRICT) && Act([&] { mode = nxSqlDependencyRestrict; }); });
}

// IfExists = [ IF EXISTS ]
bool TnxSQLParser::IfExists(bool& ifExists) {
  // The clause is optional as a whole, so its absence is no failure. The flag is only ever set to
  // true here and is not cleared, so the caller must pass it in as false.
  return Opt([&] { return Tok(tkIF) && Tok(tkEXISTS) && Act([&] { ifExists = true; }); });
}

// AlterStatement = ALTER AlterTable
// AlterTable = TABLE ObjectName [ '.' ObjectName ]
//   ( ADD ( [ COLUMN ] ColumnDefinition | TableConstraint )
//   | ALTER [ COLUMN ] Column ( SET DEFAULT DefaultValue | DROP ( DEFAULT | CONSTRAINT NOT NULL )
//     | ADD CONSTRAINT NOT NULL | SET DESCRIPTION string-literal
//     | CAST [ AS ] DataTypeSpec IgnoreOrRestrict | RENAME [ TO ] ObjectName IgnoreOrRestrict )
//   | DROP ( [ COLUMN IfExists ] Column [ RESTRICT ] | CONSTRAINT IfExists ObjectName [ RESTRICT ] )
//   | SET DESCRIPTION string-literal | RENAME [ TO ] ObjectName IgnoreOrRestrict )
bool TnxSQLParser::AlterStatement(TnxSqlNode* parent,
                                  std::unique_ptr<TnxSqlRootNode>& statement) {
  // Empty during the recognising pass and until the table name has been read. The lambdas below
  // capture it by reference, so they can be defined before it is created, and each node.get() is
  // evaluated when a branch is tried.
  std::unique_ptr<TnxSqlALTERTABLE> node;
  // With a single name, as in ALTER TABLE t, only table is set and database stays null. That null
  // is what later leaves DatabaseName unset.
  PTokenEntry database = nullptr, table = nullptr;
  // Filled while the node may not exist yet (the recognising pass).
  int32_t dependencyMode = nxSqlDependencyNotGiven;
  // Shared by both forms of the DROP branch and copied to the node at the end. It stays false in
  // the ADD, ALTER, SET and RENAME branches, which do not accept IF EXISTS.
  bool ifExists = false;
  // Records which form of ALTER TABLE was matched. A later call in the same branch overwrites an
  // earlier one, and the column description form depends on that.
  const auto action = [&](int32_t value) { return Act([&, value] { node->Action = value; }); };
  // Reads the column that ALTER or DROP works on and hands its ownership to the node. The column
  // is parsed with the node as its parent, so the node must already exist while building.
  const auto column = [&] {
    std::unique_ptr<TnxSqlColumn> name;
    return ColumnName(node.get(), name) && Act([&] { node->SetColumn(std::move(name)); });
  };
  // The node exists only while building: the target is named, not bound.
  const auto description = [&](bool ofTable) {
    // SET has been consumed by the caller. PreviousToken is the string literal only because the
    // Act follows that Tok directly; a token matched in between would be stored as the description
    // instead.
    return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) && Act([&, ofTable] {
             (ofTable ? node->TableDescription : node->ColumnDescription)
                 .SetToken(PreviousToken());
           });
  };
  // Serves both column and table renames, so it stores only the new name and the mode, and the
  // caller marks which kind it was. IGNORE or RESTRICT is mandatory here: RENAME TO b alone does
  // not match, RENAME TO b RESTRICT does.
  const auto newName = [&] {
    PTokenEntry name = nullptr;
    return Tok(tkRENAME) && Opt([&] { return Tok(tkTO); }) && ObjectName(name) &&
           Act([&] { node->NewName.SetToken(name); }) && IgnoreOrRestrict(dependencyMode);
  };
  // A column definition is tried first and a table constraint second. Each alternative keeps its
  // parsed part in its own local and moves it to the node last, once the part is complete.
  const auto addBranch = [&] {
    return Tok(tkADD) &&
           Alt(
               [&] {
                 // COLUMN adds nothing to the tree: ADD COLUMN x and ADD x with the same
                 // definition give the same node.
                 std::unique_ptr<TnxSqlTableElement> element;
                 return Opt([&] { return Tok(tkCOLUMN); }) &&
                        ColumnDefinition(node.get(), element) && action(nxSqlAlterAddColumn) &&
                        Act([&] { node->SetColumnDefinition(std::move(element)); });
               },
               [&] {
                 std::unique_ptr<TnxSqlTableConstraint> constraint;
                 return TableConstraint(node.get(), constraint) &&
                        action(nxSqlAlterAddConstraint) &&
                        Act([&] { node->SetConstraint(std::move(constraint)); });
               });
  };
  // All forms here start with the action nxSqlAlterColumn. What is to change is then told by
  // separate members: DefaultKind, DropDefault, DropNotNull, AddNotNull, Cast or RenameColumn.
  // Code that reads the node has to look at these as well as at Action.
  const auto alterBranch = [&] {
    return Tok(tkALTER) && Opt([&] { return Tok(tkCOLUMN); }) && column() &&
           action(nxSqlAlterColumn) &&
           Alt(
               [&] {
                 // DefaultValue reports a kind along with the literal, and both go to the node,
                 // since the kind is kept apart from the literal's own value.
                 int32_t kind = 0;
                 std::unique_ptr<TnxSqlLiteral> literal;
                 return Tok(tkSET) && Tok(tkDEFAULT) && DefaultValue(node.get(), kind, literal) &&
                        Act([&] {
                          node->DefaultKind = kind;
                          node->SetDefaultLiteral(std::move(literal));
                        });
               },
               [&] {
                 // DROP here follows a column name and removes a property of that column; dropping
                 // the column itself belongs to dropBranch, where DROP comes straight after the
                 // table name.
                 return Tok(tkDROP) &&
                        Alt([&] { return Tok(tkDEFAULT) && Act([&] { node->DropDefault = true; }); },
                            [&] {
                              return Tok(tkCONSTRAINT) && Tok(tkNOT) && Tok(tkNULL) &&
                                     Act([&] { node->DropNotNull = true; });
                            });
               },
               [&] {
                 // This ADD comes after the column name and sets a flag only. No constraint object
                 // is made, unlike ADD with a table constraint in addBranch.
                 return Tok(tkADD) && Tok(tkCONSTRAINT) && Tok(tkNOT) && Tok(tkNULL) &&
                        Act([&] { node->AddNotNull = true; });
               },
               [&] {
                 // SET also opens the SET DEFAULT alternative, so this one is reached when DEFAULT
                 // did not follow. The action replaces the nxSqlAlterColumn stored before the
                 // alternatives; for ALTER TABLE t ALTER c SET DESCRIPTION 'x' the node ends with
                 // nxSqlAlterColumnDescription.
                 return Tok(tkSET) && action(nxSqlAlterColumnDescription) &&
                        description(false);
               },
               [&] {
                 // The type is read into a local value and then spread over the node's own
                 // members. Adding a property to TnxSqlDataType that CAST should honour means
                 // copying it here too.
                 TnxSqlDataType type;
                 return Tok(tkCAST) && Opt([&] { return Tok(tkAS); }) &&
                        DataTypeSpec(node.get(), type) && Act([&] {
                          // Cast marks the new type members as meaningful. The character set and
                          // collation are optional, so their tokens are tested before being
                          // stored, while the compare flags are moved because they have a single
                          // owner.
                          node->Cast = true;
                          node->NewType = type.FieldType;
                          node->NewSize = type.Size;
                          node->NewDecimals = type.Decimals;
                          node->CodePageNumber = type.CodePage;
                          if (type.CharacterSet) node->CharacterSet.SetToken(type.CharacterSet);
                          if (type.Collation) node->Collation.SetToken(type.Collation);
                          node->LocaleNumber = type.Locale;
                          node->SetCompareFlags(std::move(type.CompareFlags));
                        }) &&
                        IgnoreOrRestrict(dependencyMode);
               },
               [&] { return newName() && Act([&] { node->RenameColumn = true; }); });
  };
  // The constraint form is tried before the column form, because COLUMN may be omitted and the
  // column alternative would then start directly with a name.
  const auto dropBranch = [&] {
    return Tok(tkDROP) &&
           Alt(
               [&] {
                 // RESTRICT is accepted but leaves no trace in the node: DependencyMode stays
                 // nxSqlDependencyNotGiven whether or not the word was written. The same holds for
                 // dropping a column.
                 PTokenEntry name = nullptr;
                 return Tok(tkCONSTRAINT) && IfExists(ifExists) && ObjectName(name) &&
                        Opt([&] { return Tok(tkRESTRICT); }) &&
                        action(nxSqlAlterDropConstraint) &&
                        Act([&] { node->ConstraintName.SetToken(name); });
               },
               [&] {
                 // IF EXISTS is tied to the word COLUMN. DROP COLUMN IF EXISTS c matches, while
                 // without COLUMN the name has to follow DROP at once.
                 return Opt([&] { return Tok(tkCOLUMN) && IfExists(ifExists); }) &&
                        column() && Opt([&] { return Tok(tkRESTRICT); }) &&
                        action(nxSqlAlterDropColumn);
               });
  };
  // The node is made after the table name and before the branches, since each branch writes into
  // it or uses it as the parent of what it parses.
  return Tok(tkALTER) && Tok(tkTABLE) && QualifiedName(database, table) && Act([&] {
           node = std::make_unique<TnxSqlALTERTABLE>(parent);
           node->TableName.SetToken(table);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Alt(addBranch, alterBranch, dropBranch,
             [&] {
               // The argument true sends the literal to TableDescription; the column form passes
               // false to the same lambda.
               return Tok(tkSET) && action(nxSqlAlterTableDescription) &&
                      description(true);
             },
             [&] { return newName() && action(nxSqlAlterRenameTable); }) &&
         Act([&] {
           // Both values were gathered in locals by whichever branch matched and are copied once
           // here. The statement is handed over last, so the caller's pointer is not touched by a
           // text that fails earlier.
           node->DependencyMode = dependencyMode;
           node->IfExists = ifExists;
           statement = std::move(node);
         });
}

// CreateIndex = [ UNIQUE | PRIMARY ] INDEX ObjectName ON ObjectName [ '.' ObjectName ]
//   '(' IndexElement { ',' IndexElement } ')'
// IndexElement = Column SortOptions
// SortOptions = CollationClause { IGNORE CASE } [ ASC | DESC ]
//   [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
bool TnxSQLParser::CreateIndex(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlCREATEINDEX> node;
  // These words come before the names, at a point where no node exists, so they wait in locals.
  // They are alternatives, so at most one of the two becomes true.
  bool unique = false, primary = false;
  PTokenEntry index = nullptr, database = nullptr, table = nullptr;
  const auto element = [&] {
    // Declared inside the lambda so that every index element starts afresh; a collation or locale
    // given for one column cannot carry over to the next.
    std::unique_ptr<TnxSqlIndexElement> item;
    std::unique_ptr<TnxSqlColumn> column;
    PTokenEntry collation = nullptr;
    int32_t locale = 0;
    std::unique_ptr<TnxSqlCompareFlags> flags;
    // The item comes first because the column and the compare flags are parsed with it as their
    // parent.
    return Act([&] { item = std::make_unique<TnxSqlIndexElement>(node.get()); }) &&
           ColumnName(item.get(), column) &&
           Opt([&] { return CollationClause(item.get(), collation, locale, flags); }) &&
           Rep([&] {
             // The clause may be repeated without further effect, as the flag is simply set to
             // true again.
             return Tok(tkIGNORE) && Tok(tkCASE) && Act([&] { item->IgnoreCase = true; });
           }) &&
           Opt([&] {
             // ASC is accepted as the written form of the default and changes nothing. For (a
             // DESC, b ASC) only the first item gets Descending.
             return Alt([&] { return Tok(tkASC); },
                        [&] { return Tok(tkDESC) && Act([&] { item->Descending = true; }); });
           }) &&
           Opt([&] {
             return Alt(
                 [&] {
                   // NULLS FIRST leaves NullBehaviour as the item was created, so it equals
                   // writing no clause at all.
                   return Tok(tkNULLS) &&
                          Alt([&] { return Tok(tkFIRST); },
                              [&] {
                                return Tok(tkLAST) && Act([&] { item->NullBehaviour = nbBottom; });
                              },
                              [&] {
                                // The filter values name what is left out: NULLS ONLY stores
                                // nbFilterNonNull, and NO NULLS below stores nbFilterNull.
                                return Tok(tkONLY) &&
                                       Act([&] { item->NullBehaviour = nbFilterNonNull; });
                              });
                 },
                 [&] {
                   return Tok(tkNO) && Tok(tkNULLS) &&
                          Act([&] { item->NullBehaviour = nbFilterNull; });
                 });
           }) &&
           Act([&] {
             // AddElement must stay last, because it moves the item away and item is empty
             // afterwards. Without a collation clause the locale stored is 0 and Collation stays
             // unset.
             item->SetColumn(std::move(column));
             item->LocaleNumber = locale;
             if (collation) item->Collation.SetToken(collation);
             item->SetCompareFlags(std::move(flags));
             node->AddElement(std::move(item));
           });
  };
  return Opt([&] {
           return Alt([&] { return Tok(tkUNIQUE) && Act([&] { unique = true; }); },
                      [&] { return Tok(tkPRIMARY) && Act([&] { primary = true; }); });
         }) &&
         Tok(tkINDEX) && ObjectName(index) && Tok(tkON) && QualifiedName(database, table) &&
         Act([&] {
           // Created before the opening parenthesis because each element is made with this node as
           // its parent.
           node = std::make_unique<TnxSqlCREATEINDEX>(parent);
           node->Unique = unique;
           node->Primary = primary;
           node->IndexName.SetToken(index);
           node->TableName.SetToken(table);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Tok(tkLParen) && List(tkComma, element) && Tok(tkRParen) &&
         Act([&] { statement = std::move(node); });
}

// DropStatement = DROP ( TABLE IfExists ObjectName [ '.' ObjectName ] [ RESTRICT ]
//   | INDEX IfExists ObjectName '.' ObjectName [ '.' ObjectName ]
//   | TRIGGER IfExists ObjectName [ '.' ObjectName ]
//   | VIEW IfExists ObjectName [ '.' ObjectName ] [ RESTRICT ] | DropRoutine )
// The assembly forms are not built here.
bool TnxSQLParser::DropStatement(TnxSqlNode* parent,
                                 std::unique_ptr<TnxSqlRootNode>& statement) {
  // DROP is consumed once for all alternatives, DropRoutine included, which therefore starts at
  // the word after it. The locals live inside each alternative, so nothing read by one that fails
  // reaches the next.
  return Tok(tkDROP) &&
         Alt(
             [&] {
               bool ifExists = false;
               PTokenEntry database = nullptr, table = nullptr;
               return Tok(tkTABLE) && IfExists(ifExists) && QualifiedName(database, table) &&
                      Opt([&] { return Tok(tkRESTRICT); }) && Act([&] {
                        // RESTRICT was matched but is not stored, so the node is the same with or
                        // without it. The view form below behaves alike.
                        auto node = std::make_unique<TnxSqlDROPTABLE>(parent);
                        node->IfExists = ifExists;
                        node->TableName.SetToken(table);
                        if (database) node->DatabaseName.SetToken(database);
                        statement = std::move(node);
                      });
             },
             [&] {
               bool ifExists = false;
               // The names are collected by position, as their meaning depends on how many there
               // are. At least one dot is required, so an index cannot be dropped by its own name
               // alone.
               PTokenEntry first = nullptr, second = nullptr, third = nullptr;
               return Tok(tkINDEX) && IfExists(ifExists) && ObjectName(first) && Tok(tkDot) &&
                      ObjectName(second) &&
                      Opt([&] { return Tok(tkDot) && ObjectName(third); }) && Act([&] {
                        auto node = std::make_unique<TnxSqlDROPINDEX>(parent);
                        node->IfExists = ifExists;
                        // A third name shifts the meaning of the first two. DROP INDEX t.i gives
                        // table t and index i; DROP INDEX d.t.i gives database d, table t and
                        // index i.
                        if (third) {
                          node->DatabaseName.SetToken(first);
                          node->TableName.SetToken(second);
                          node->IndexName.SetToken(third);
                        } else {
                          node->TableName.SetToken(first);
                          node->IndexName.SetToken(second);
                        }
                        statement = std::move(node);
                      });
             },
             [&] {
               bool ifExists = false;
               PTokenEntry database = nullptr, trigger = nullptr;
               // Unlike tables and views, a trigger takes no RESTRICT after its name.
               return Tok(tkTRIGGER) && IfExists(ifExists) && QualifiedName(database, trigger) &&
                      Act([&] {
                        auto node = std::make_unique<TnxSqlDROPTRIGGER>(parent);
                        node->IfExists = ifExists;
                        node->TriggerName.SetToken(trigger);
                        if (database) node->DatabaseName.SetToken(database);
                        statement = std::move(node);
                      });
             },
             [&] {
               bool ifExists = false;
               PTokenEntry database = nullptr, view = nullptr;
               return Tok(tkVIEW) && IfExists(ifExists) && QualifiedName(database, view) &&
                      Opt([&] { return Tok(tkRESTRICT); }) && Act([&] {
                        auto node = std::make_unique<TnxSqlDROPVIEW>(parent);
                        node->IfExists = ifExists;
                        node->ViewName.SetToken(view);
                        if (database) node->DatabaseName.SetToken(database);
                        statement = std::move(node);
                      });
             },
             [&] { return DropRoutine(parent, statement); });
}

}  // namespace nx
