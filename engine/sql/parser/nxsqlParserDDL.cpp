// Data definition: CREATE TABLE with its storage options, column
// definitions, default values and constraints.
#include "nxsqlCondExp.h"
#include "IcuCodePages.h"
#include "nxsqlBlock.h"
#include "nxsqlCreateTable.h"
#include "nxsqlLiterals.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTriggers.h"
#include "nxsqlValues.h"
#include "nxsqlViews.h"

namespace nx {

// CreateStatement = CREATE ( CreateFunction | CreateIndex | CreateProcedure
//   | CreateTable | CreateTrigger | CreateView | CreateAssembly )
bool TnxSQLParser::CreateStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  // CREATE is consumed here, so each alternative starts with the cursor on the word behind it.
  // CreateView and CreateTrigger count on that when they step back one token to find where their
  // definition text begins. Unsupported has to stay last, because it stands for a word that none
  // of the methods before it took.
  return Tok(tkCREATE) && Alt([&] { return CreateFunction(parent, statement); },
                              [&] { return CreateIndex(parent, statement); },
                              [&] { return CreateProcedure(parent, statement); },
                              [&] { return CreateTable(parent, statement); },
                              [&] { return CreateTrigger(parent, statement); },
                              [&] { return CreateView(parent, statement); },
                              [&] { return Unsupported(); });  // ASSEMBLY
}

// CreateTable = [ ( GLOBAL | LOCAL ) TEMPORARY ] TABLE ObjectName [ '.' ObjectName ]
//   ( TableOptions '(' TableElement { ',' TableElement } ')'
//   | [ '(' ColumnNameList ')' ] AS '(' Select ')' WITH [ NO ] DATA )
bool TnxSQLParser::CreateTable(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  // The steps below are separate lambdas that share these variables by reference: one step creates
  // node, both table forms fill it, and the last one moves it into statement. A CREATE TABLE that
  // stops part way therefore leaves statement as it was, and the unfinished node is freed on
  // return. temporary only steers the name check and is not stored on the node.
  enum { kPlain, kLocal, kGlobal } temporary = kPlain;
  std::unique_ptr<TnxSqlCREATETABLE> node;
  PTokenEntry database = nullptr, table = nullptr;
  return Opt([&] {
           return Alt([&] { return Tok(tkGLOBAL) && Act([&] { temporary = kGlobal; }); },
                      [&] { return Tok(tkLOCAL) && Act([&] { temporary = kLocal; }); }) &&
                  Tok(tkTEMPORARY);
         }) &&
         Tok(tkTABLE) && QualifiedName(database, table) && Act([&] {
           // The prefix is tested on the unquoted text, because a quoted name would otherwise
           // begin with its quote character. LOCAL with #t passes and with t throws; GLOBAL with
           // ##t throws and with ###t passes. Without either word temporary is still kPlain and
           // neither test applies. A wrong prefix leaves by exception with its own message, not as
           // a false result that looks like a syntax mismatch.
           const std::string name = TokenUnquotedTextA(table);
           if (temporary == kLocal && !name.starts_with("#"))
             throw Exception(
                 "The name of a local temporary table must start with either a # or a ## "
                 "prefix");
           if (temporary == kGlobal && !name.starts_with("###"))
             throw Exception("The name of a global temporary table must start with a ### prefix");
           // The node has to exist before the Alt that follows, since options, table elements,
           // column names and the query all take it as their parent or target.
           node = std::make_unique<TnxSqlCREATETABLE>(parent);
           node->TableName.SetToken(table);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Alt(
             [&] {
               // Both table forms can open with a parenthesis. In "t (a, b) AS (...)" this form
               // gives up at a, which has no data type behind it, and Alt has to start again at
               // the parenthesis for the second form.
               return TableOptions(node.get()) && Tok(tkLParen) &&
                      List(tkComma, [&] { return TableElement(node.get()); }) && Tok(tkRParen);
             },
             [&] {
               return Opt([&] {
                        std::unique_ptr<TnxSqlNodeList> columns;
                        return Tok(tkLParen) && ColumnNameList(node.get(), columns) &&
                               Tok(tkRParen) &&
                               Act([&] { node->SetAsColumnNames(std::move(columns)); });
                      }) &&
                      Tok(tkAS) && Tok(tkLParen) && [&] {
                        // This lambda is called on the spot by the parentheses after its closing
                        // brace, which makes the query a required step with a variable of its own.
                        // The column list above is handed to Opt uncalled and may be missing.
                        std::unique_ptr<TnxSqlSELECT> query;
                        return Select(node.get(), query) &&
                               Act([&] { node->SetQuery(std::move(query)); });
                      }() && Tok(tkRParen) && Tok(tkWITH) &&
                      Opt([&] { return Tok(tkNO) && Act([&] { node->WithNoData = true; }); }) &&
                      Tok(tkDATA);
             }) &&
         Act([&] { statement = std::move(node); });
}

// TableOptions = [ DESCRIPTION string-literal ] [ ( BLOCKSIZE | BLOCK [ SIZE ] ) n ]
//   [ ( INITIALSIZE | INITIAL [ SIZE ] ) n ] [ ( GROWSIZE | GROW [ SIZE ] ) n ]
//   [ STORAGE [ ENGINE ] string-literal ]
//   [ ENCRYPTION [ ENGINE ] string-literal [ ENCRYPT WITH string-literal ] ]
//   [ DEFAULT ( CHARACTER SET string-literal | CODEPAGE n ) ]
//   [ DEFAULT ( COLLATION string-literal | LOCALE n ) CompareFlags ]
bool TnxSQLParser::TableOptions(TnxSqlCREATETABLE* node) {
  // Reads one optional size in any of three spellings: BLOCKSIZE 8, BLOCK SIZE 8 and BLOCK 8 all
  // put 8 into value. When the option is missing, value keeps what the caller put there, which is
  // how the defaults below work.
  const auto sized = [&](int32_t single, int32_t word, int32_t& value) {
    return Opt([&] {
      return Alt([&] { return Tok(single); },
                 [&] { return Tok(word) && Opt([&] { return Tok(tkSIZE); }); }) &&
             Integer32(value);
    });
  };
  // These starting values are the defaults and reach the node even when no size is given: BLOCK 8
  // GROWSIZE 2 ends as block size 8, initial size 4 and grow size 2. The options are joined in a
  // fixed order, so a size written out of turn is not picked up by a later step.
  int32_t blockSize = 4, initialSize = 4, growSize = 1;
  return Opt([&] {
           // PreviousToken is the literal only directly after Tok has matched it, so no other
           // token may be read between the two calls. The same holds for the other string options
           // in this method.
           return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) &&
                  Act([&] { node->Description.SetToken(PreviousToken()); });
         }) &&
         sized(tkBLOCKSIZE, tkBLOCK, blockSize) && sized(tkINITIALSIZE, tkINITIAL, initialSize) &&
         sized(tkGROWSIZE, tkGROW, growSize) && Act([&] {
           node->BlockSize = blockSize;
           node->InitialSize = initialSize;
           node->GrowSize = growSize;
         }) &&
         Opt([&] {
           return Tok(tkSTORAGE) && Opt([&] { return Tok(tkENGINE); }) && Tok(tkStringLiteral) &&
                  Act([&] { node->StorageEngine.SetToken(PreviousToken()); });
         }) &&
         Opt([&] {
           return Tok(tkENCRYPTION) && Opt([&] { return Tok(tkENGINE); }) &&
                  Tok(tkStringLiteral) &&
                  Act([&] { node->EncryptionEngine.SetToken(PreviousToken()); }) && Opt([&] {
                    // The password clause is nested in the encryption option, so it is looked for
                    // only after the engine's literal has been read.
                    return Tok(tkENCRYPT) && Tok(tkWITH) && Tok(tkStringLiteral) &&
                           Act([&] { node->EncryptionPassword.SetToken(PreviousToken()); });
                  });
         }) &&
         Opt([&] {
           // Two options in a row begin with DEFAULT. For "DEFAULT COLLATION ..." this one matches
           // the first word and then fails, so Opt must hand DEFAULT back for the next option to
           // read it again.
           return Tok(tkDEFAULT) &&
                  Alt(
                      [&] {
                        return Tok(tkCHARACTER) && Tok(tkSET) && Tok(tkStringLiteral) &&
                               Act([&] { node->CharacterSet.SetToken(PreviousToken()); });
                      },
                      [&] {
                        int32_t codePage = 0;
                        return Tok(tkCODEPAGE) && Integer32(codePage) &&
                               Act([&] { node->CodePageNumber = codePage; });
                      });
         }) &&
         Opt([&] {
           int32_t locale = 0;
           return Tok(tkDEFAULT) &&
                  Alt(
                      [&] {
                        return Tok(tkCOLLATION) && Tok(tkStringLiteral) &&
                               Act([&] { node->Collation.SetToken(PreviousToken()); });
                      },
                      [&] {
                        return Tok(tkLOCALE) && Integer32(locale) &&
                               Act([&] { node->LocaleNumber = locale; });
                      }) &&
                  Act([&] {
                    // The flags object is created only when a collation or locale was given, and
                    // it must be on the node before CompareFlags runs, because the argument of
                    // that call is fetched from the node.
                    node->SetCompareFlags(std::make_unique<TnxSqlCompareFlags>(node));
                  }) &&
                  CompareFlags(node ? node->CompareFlags() : nullptr);
         });
}

// TableElement = ColumnDefinition | TableConstraint | LIKE ObjectName [ '.' ObjectName ]
bool TnxSQLParser::TableElement(TnxSqlCREATETABLE* node) {
  // Each alternative keeps its half-built object in a local unique_ptr and gives it to the node
  // only after the whole element has matched. An attempt that fails, such as ColumnDefinition on a
  // CHECK constraint, frees its object when its lambda returns and adds nothing to the table.
  return Alt(
      [&] {
        std::unique_ptr<TnxSqlTableElement> element;
        return ColumnDefinition(node, element) && Act([&] { node->AddColumn(std::move(element)); });
      },
      [&] {
        std::unique_ptr<TnxSqlTableConstraint> constraint;
        return TableConstraint(node, constraint) &&
               Act([&] { node->AddConstraint(std::move(constraint)); });
      },
      [&] {
        PTokenEntry database = nullptr, table = nullptr;
        // Only the name of the other table is recorded here; its columns are not looked up while
        // parsing.
        return Tok(tkLIKE) && QualifiedName(database, table) && Act([&] {
                 auto item = std::make_unique<TnxSqlCloneName>(node);
                 item->TableName.SetToken(table);
                 if (database) item->DatabaseName.SetToken(database);
                 node->AddLikeTable(std::move(item));
               });
      });
}

// Reads a single unqualified name and builds a column node for it under parent, which should be
// the node that will own the column. The node is made after the name has matched, so on a mismatch
// column stays as the caller passed it. Column definitions, the key lists of table constraints and
// the column of a REFERENCES clause all go through here.
bool TnxSQLParser::ColumnName(TnxSqlNode* parent, std::unique_ptr<TnxSqlColumn>& column) {
  PTokenEntry name = nullptr;
  return ObjectName(name) && Act([&] {
           column = std::make_unique<TnxSqlColumn>(parent);
           column->SetColumnToken(name);
         });
}

// ReferentialAction = CASCADE | RESTRICT | SET NULL | SET DEFAULT
bool TnxSQLParser::ReferentialAction(int32_t& action) {
  // The last two alternatives both start with SET, so for SET DEFAULT the third one fails after
  // its first word and Alt has to go back to SET for the fourth. action is written only when a
  // full action has matched.
  return Alt([&] { return Tok(tkCASCADE) && Act([&] { action = nxSqlActionCascade; }); },
             [&] { return Tok(tkRESTRICT) && Act([&] { action = nxSqlActionRestrict; }); },
             [&] {
               return Tok(tkSET) && Tok(tkNULL) && Act([&] { action = nxSqlActionSetNull; });
             },
             [&] {
               return Tok(tkSET) && Tok(tkDEFAULT) &&
                      Act([&] { action = nxSqlActionSetDefault; });
             });
}

// { ON ( UPDATE ReferentialAction | DELETE ReferentialAction ) }
bool TnxSQLParser::ReferentialActions(int32_t& onUpdate, int32_t& onDelete) {
  // The clauses may come in either order and may be missing, in which case the caller's value
  // stands; both callers start with nxSqlActionRestrict. A repeated clause overwrites the earlier
  // one: ON DELETE CASCADE ON DELETE SET NULL ends as nxSqlActionSetNull.
  return Rep([&] {
    return Tok(tkON) && Alt([&] { return Tok(tkUPDATE) && ReferentialAction(onUpdate); },
                            [&] { return Tok(tkDELETE) && ReferentialAction(onDelete); });
  });
}

// DefaultValue = NULL | DefaultLiteral | EMPTY | CURRENT_DATE | CURRENT_TIME | LOCALTIME
//   | CURRENT_TIMESTAMP | LOCALTIMESTAMP | NEWGUID | CURRENT_USER | USER | SESSION_USER
bool TnxSQLParser::DefaultValue(TnxSqlNode* parent, int32_t& kind,
                                std::unique_ptr<TnxSqlLiteral>& literal) {
  // Builds an alternative that matches one keyword and sets kind. token and value are captured by
  // copy because they are parameters of word and are gone by the time Alt runs the returned
  // lambda; kind belongs to the caller and can stay a reference.
  const auto word = [&](int32_t token, int32_t value) {
    return [&, token, value] { return Tok(token) && Act([&, value] { kind = value; }); };
  };
  // ColumnDefinition stores these numbers in DefaultKind, so they must agree with whatever reads
  // that field. Synonyms share a number, as CURRENT_TIME and LOCALTIME do with 4. Only kind 1
  // comes with a literal; for the others literal stays empty.
  return Alt(word(tkNULL, 0),
             [&] {
               return Alt([&] { return SignedIntegerLiteral(parent, literal); },
                          [&] { return Literal(parent, literal); }) &&
                      Act([&] { kind = 1; });
             },
             word(tkEMPTY, 2), word(tkCURRENT_DATE, 3), word(tkCURRENT_TIME, 4),
             word(tkLOCALTIME, 4), word(tkCURRENT_TIMESTAMP, 5), word(tkLOCALTIMESTAMP, 5),
             word(tkNEWGUID, 6), word(tkCURRENT_USER, 7), word(tkUSER, 7),
             word(tkSESSION_USER, 7));
}

// ColumnDefinition = Column DataTypeSpec [ DEFAULT DefaultValue ] [ NOT NULL ]
//   { [ CONSTRAINT ObjectName ] ( PRIMARY KEY | UNIQUE | CHECK '(' CondExp ')' ) }
//   [ [ CONSTRAINT ObjectName ] REFERENCES ObjectName [ '(' Column ')' ]
//     { ON ( UPDATE ReferentialAction | DELETE ReferentialAction ) } ]
//   [ DESCRIPTION string-literal ]
bool TnxSQLParser::ColumnDefinition(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlTableElement>& element) {
  // constraintName is declared out here because the constraint loop reads it in one step and uses
  // it in another. type collects what DataTypeSpec finds until it is copied to the element.
  std::unique_ptr<TnxSqlColumn> column;
  TnxSqlDataType type;
  PTokenEntry constraintName = nullptr;
  // The element is created before anything is read, since the column and the type are parsed with
  // it as their parent.
  return Act([&] { element = std::make_unique<TnxSqlTableElement>(parent); }) &&
         ColumnName(element.get(), column) && DataTypeSpec(element.get(), type) && Act([&] {
           element->SetColumn(std::move(column));
           element->FieldType = type.FieldType;
           element->Size = type.Size;
           element->Decimals = type.Decimals;
           element->AutoIncStart = type.AutoIncStart;
           element->AutoIncStep = type.AutoIncStep;
           element->CodePageNumber = type.CodePage;
           if (type.CharacterSet) element->CharacterSet.SetToken(type.CharacterSet);
           if (type.Collation) element->Collation.SetToken(type.Collation);
           element->LocaleNumber = type.Locale;
           // The compare flags are moved out of type, so type must not be used for them after this
           // step.
           element->SetCompareFlags(std::move(type.CompareFlags));
         }) &&
         Opt([&] {
           // Without a DEFAULT clause neither setter runs, which keeps a column with no default
           // apart from DEFAULT NULL, where kind 0 is stored explicitly along with an empty
           // literal.
           int32_t kind = 0;
           std::unique_ptr<TnxSqlLiteral> literal;
           return Tok(tkDEFAULT) && DefaultValue(element.get(), kind, literal) && Act([&] {
                    element->DefaultKind = kind;
                    element->SetDefaultLiteral(std::move(literal));
                  });
         }) &&
         Opt([&] {
           return Tok(tkNOT) && Tok(tkNULL) && Act([&] { element->NotNull = true; });
         }) &&
         Rep([&] {
           // "CONSTRAINT fk REFERENCES t" opens like another round of this loop but is not one.
           // The round has to be undone as a whole, name included, because the REFERENCES step
           // below reads CONSTRAINT and the name again.
           return Seq([&] {
             // Clearing the name first keeps it from carrying over between rounds: in "CONSTRAINT
             // pk PRIMARY KEY UNIQUE" the name pk belongs to the primary key, and the UNIQUE round
             // starts with none.
             return Act([&] { constraintName = nullptr; }) && Opt([&] {
                      return Tok(tkCONSTRAINT) && ObjectName(constraintName);
                    }) &&
                    Alt(
                        [&] {
                          return Tok(tkPRIMARY) && Tok(tkKEY) && Act([&] {
                                   // A primary key column is marked NOT NULL too, whether or not
                                   // the words were written. The table-level form in
                                   // TableConstraint sets no such flag on its columns.
                                   element->PrimaryKey = true;
                                   element->NotNull = true;
                                   element->PrimaryKeyName.SetToken(constraintName);
                                 });
                        },
                        [&] {
                          return Tok(tkUNIQUE) && Act([&] {
                                   element->Unique = true;
                                   element->UniqueName.SetToken(constraintName);
                                 });
                        },
                        [&] {
                          std::unique_ptr<TnxSqlCondExp> condition;
                          return Tok(tkCHECK) && Tok(tkLParen) &&
                                 CondExp(element.get(), condition) && Tok(tkRParen) &&
                                 Act([&] {
                                   element->CheckName.SetToken(constraintName);
                                   element->SetCheckCondition(std::move(condition));
                                 });
                        });
           });
         }) &&
         Opt([&] {
           // The foreign key has its own name variable, separate from that of the loop above. Both
           // actions start as nxSqlActionRestrict, so a REFERENCES clause without ON UPDATE or ON
           // DELETE stores that value for each.
           PTokenEntry name = nullptr, table = nullptr;
           int32_t onUpdate = nxSqlActionRestrict, onDelete = nxSqlActionRestrict;
           return Opt([&] { return Tok(tkCONSTRAINT) && ObjectName(name); }) &&
                  Tok(tkREFERENCES) && ObjectName(table) && Act([&] {
                    element->HasReferences = true;
                    element->ForeignKeyName.SetToken(name);
                    element->ReferencedTable.SetToken(table);
                  }) &&
                  Opt([&] {
                    std::unique_ptr<TnxSqlColumn> referenced;
                    return Tok(tkLParen) && ColumnName(element.get(), referenced) &&
                           Tok(tkRParen) &&
                           Act([&] { element->SetReferencedColumn(std::move(referenced)); });
                  }) &&
                  ReferentialActions(onUpdate, onDelete) && Act([&] {
                    element->OnUpdate = onUpdate;
                    element->OnDelete = onDelete;
                  });
         }) &&
         Opt([&] {
           return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) &&
                  Act([&] { element->Description.SetToken(PreviousToken()); });
         });
}

// TableConstraint = [ CONSTRAINT ObjectName ] ( PRIMARY KEY ColumnList | UNIQUE ColumnList
//   | FOREIGN KEY ColumnList REFERENCES ObjectName [ ReferencedColumns ]
//     { ON ( UPDATE ReferentialAction | DELETE ReferentialAction ) }
//   | CHECK '(' CondExp ')' )
bool TnxSQLParser::TableConstraint(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlTableConstraint>& constraint) {
  PTokenEntry name = nullptr;
  // Reads a parenthesised list of names and files each column under one of two lists. In "FOREIGN
  // KEY (a, b) REFERENCES t (x, y)" the first call, with false, adds a and b as the constraint's
  // own columns, and the second, with true, adds x and y as referenced ones. It uses constraint as
  // parent, so it may run only after the first step below has created it.
  const auto columnList = [&](bool referenced) {
    return Tok(tkLParen) && List(tkComma, [&] {
             std::unique_ptr<TnxSqlColumn> column;
             return ColumnName(constraint.get(), column) && Act([&] {
                      if (referenced)
                        constraint->AddReferencedColumn(std::move(column));
                      else
                        constraint->AddColumn(std::move(column));
                    });
           }) &&
           Tok(tkRParen);
  };
  return Act([&] { constraint = std::make_unique<TnxSqlTableConstraint>(parent); }) &&
         Opt([&] { return Tok(tkCONSTRAINT) && ObjectName(name); }) &&
         Alt(
             [&] {
               return Tok(tkPRIMARY) && Tok(tkKEY) && Act([&] {
                        constraint->PrimaryKey = true;
                        constraint->Unique = false;
                      }) &&
                      columnList(false);
             },
             [&] {
               return Tok(tkUNIQUE) && Act([&] {
                        constraint->Unique = true;
                        constraint->PrimaryKey = false;
                      }) &&
                      columnList(false);
             },
             [&] {
               // The key columns come before REFERENCES and the optional referenced columns after
               // the table name. When those are left out, the referenced list stays empty at this
               // stage.
               PTokenEntry table = nullptr;
               int32_t onUpdate = nxSqlActionRestrict, onDelete = nxSqlActionRestrict;
               return Tok(tkFOREIGN) && Tok(tkKEY) && columnList(false) && Tok(tkREFERENCES) &&
                      ObjectName(table) &&
                      Act([&] { constraint->ReferencedTable.SetToken(table); }) &&
                      Opt([&] { return columnList(true); }) &&
                      ReferentialActions(onUpdate, onDelete) && Act([&] {
                        constraint->PrimaryKey = false;
                        constraint->Unique = false;
                        constraint->OnUpdate = onUpdate;
                        constraint->OnDelete = onDelete;
                      });
             },
             [&] {
               std::unique_ptr<TnxSqlCondExp> condition;
               return Tok(tkCHECK) && Tok(tkLParen) && CondExp(constraint.get(), condition) &&
                      Tok(tkRParen) &&
                      Act([&] { constraint->SetCheckCondition(std::move(condition)); });
             }) &&
         Act([&] {
           // The name is read before the kind of constraint is known and is put on the node only
           // here, once one of the four kinds has matched.
           if (name) constraint->ConstraintName.SetToken(name);
         });
}

namespace {

// The definition text of a stored object: from the CREATE token through
// the token after the definition; at the end of the input, through the
// definition's last token.
std::u16string DdlDefinitionText(const TBaseParser& parser, int32_t first) {
  int32_t last = parser.TokenCursor();
  const TTokenList& tokens = *parser.TokenList();
  // The bounds test has to come first, since GetToken must not be asked for an index past the
  // list. In "CREATE VIEW v AS SELECT a FROM t;" the tokens run from 0 to 8 and the cursor stops
  // at 8, the semicolon, which is included. Without the semicolon index 8 is the end token or lies
  // past the list, and the range closes at 7.
  if (last >= tokens.Count() || TokenKind(tokens.GetToken(last)) == tkEof) --last;
  return parser.GetTextRange(first, last);
}

}  // namespace

// CreateView = VIEW ObjectName [ '.' ObjectName ] [ '(' ColumnNameList ')' ]
//   [ DESCRIPTION string-literal ] AS TableExp
bool TnxSQLParser::CreateView(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlCREATEVIEW> node;
  PTokenEntry database = nullptr, view = nullptr;
  int32_t first = 0;
  // The position must be taken before VIEW is read: only then is the token before the cursor
  // CREATE, which CreateStatement has just consumed.
  return Act([&] { first = TokenCursor() - 1; }) && Tok(tkVIEW) &&
         QualifiedName(database, view) && Act([&] {
           node = std::make_unique<TnxSqlCREATEVIEW>(parent);
           node->ViewName.SetToken(view);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Opt([&] {
           std::unique_ptr<TnxSqlNodeList> columns;
           return Tok(tkLParen) && ColumnNameList(node.get(), columns) && Tok(tkRParen) &&
                  Act([&] { node->SetColumnNames(std::move(columns)); });
         }) &&
         Opt([&] {
           return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) &&
                  Act([&] { node->Description.SetToken(PreviousToken()); });
         }) &&
         Tok(tkAS) && [&] {
           std::unique_ptr<TnxSqlTableExp> query;
           return TableExp(node.get(), nullptr, query) &&
                  Act([&] { node->SetQuery(std::move(query)); });
         }() && Act([&] {
           // The text is cut once the query has been parsed, as the cursor then marks the end of
           // the definition. It is converted from UTF-16 for this node, while CreateTrigger stores
           // the wide string as it is.
           node->SourceText = WideToAnsi(DdlDefinitionText(*this, first), 0);
           statement = std::move(node);
         });
}

// CreateTrigger = TRIGGER ObjectName [ '.' ObjectName ] ( BEFORE | AFTER )
//   TriggerEvent { ',' TriggerEvent } ON ObjectName
//   [ REFERENCING OldOrNew { OldOrNew } ] [ DESCRIPTION string-literal ] [ AS ]
//   [ FOR EACH ROW ] [ WHEN '(' CondExp ')' ] ( BeginBlock | SingleStatement )
// TriggerEvent = INSERT | UPDATE [ OF ColumnNameList ] | DELETE
// OldOrNew = ( OLD | NEW ) [ ROW ] [ AS ] ObjectName
bool TnxSQLParser::CreateTrigger(TnxSqlNode* parent,
                                 std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlCREATETRIGGER> node;
  PTokenEntry database = nullptr, name = nullptr, target = nullptr;
  int32_t first = 0;
  // Reads one event and adds its bit to Events, so "INSERT, UPDATE OF a, DELETE" sets three bits
  // and naming an event twice changes nothing. Only UPDATE can carry a column list. The lambda
  // writes to node and may run only after the trigger name has been read.
  const auto event = [&] {
    return Alt([&] { return Tok(tkINSERT) && Act([&] { node->Events |= nxSqlTriggerInsert; }); },
               [&] {
                 return Tok(tkUPDATE) && Act([&] { node->Events |= nxSqlTriggerUpdate; }) &&
                        Opt([&] {
                          std::unique_ptr<TnxSqlNodeList> columns;
                          return Tok(tkOF) && ColumnNameList(node.get(), columns) &&
                                 Act([&] { node->SetUpdateColumns(std::move(columns)); });
                        });
               },
               [&] { return Tok(tkDELETE) && Act([&] { node->Events |= nxSqlTriggerDelete; }); });
  };
  // Reads one OLD or NEW alias; isOld is fresh on each call and picks the name to set. The
  // REFERENCING step calls this once directly, so at least one alias is required, and then repeats
  // it for more, in either order.
  const auto oldOrNew = [&] {
    bool isOld = false;
    PTokenEntry alias = nullptr;
    return Alt([&] { return Tok(tkOLD) && Act([&] { isOld = true; }); },
               [&] { return Tok(tkNEW); }) &&
           Opt([&] { return Tok(tkROW); }) && Opt([&] { return Tok(tkAS); }) &&
           ObjectName(alias) &&
           Act([&] { (isOld ? node->OldName : node->NewName).SetToken(alias); });
  };
  return Act([&] { first = TokenCursor() - 1; }) && Tok(tkTRIGGER) &&
         QualifiedName(database, name) && Act([&] {
           node = std::make_unique<TnxSqlCREATETRIGGER>(parent);
           node->TriggerName.SetToken(name);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Alt([&] { return Tok(tkBEFORE) && Act([&] { node->Timing = nxSqlTriggerBefore; }); },
             [&] { return Tok(tkAFTER) && Act([&] { node->Timing = nxSqlTriggerAfter; }); }) &&
         List(tkComma, event) && Tok(tkON) && ObjectName(target) &&
         Act([&] { node->TargetName.SetToken(target); }) &&
         Opt([&] { return Tok(tkREFERENCING) && oldOrNew() && Rep(oldOrNew); }) &&
         Opt([&] {
           return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) &&
                  Act([&] { node->Description.SetToken(PreviousToken()); });
         }) &&
         Opt([&] { return Tok(tkAS); }) &&
         Opt([&] { return Tok(tkFOR) && Tok(tkEACH) && Tok(tkROW); }) && Opt([&] {
           // The condition is parsed with the trigger node as its parent, and without a WHEN
           // clause SetWhenCondition is not called.
           std::unique_ptr<TnxSqlCondExp> condition;
           return Tok(tkWHEN) && Tok(tkLParen) && CondExp(node.get(), condition) &&
                  Tok(tkRParen) && Act([&] { node->SetWhenCondition(std::move(condition)); });
         }) &&
         Alt(
             [&] {
               std::unique_ptr<TnxSqlRootNode> block;
               return BeginBlock(node.get(), block) && Act([&] {
                        // BeginBlock returns its result as a root node, while the body is held as
                        // a statement block. release hands ownership to the new pointer without
                        // freeing the block, and the static_cast relies on BeginBlock building a
                        // TnxSqlStatementBlock. SingleStatement already returns that type and
                        // needs no cast.
                        node->SetBody(std::unique_ptr<TnxSqlStatementBlock>(
                            static_cast<TnxSqlStatementBlock*>(block.release())));
                      });
             },
             [&] {
               std::unique_ptr<TnxSqlStatementBlock> block;
               return SingleStatement(node.get(), block) &&
                      Act([&] { node->SetBody(std::move(block)); });
             }) &&
         Act([&] {
           // The text must be taken after the body has been parsed and before node is moved away,
           // since node is empty afterwards.
           node->SourceText = DdlDefinitionText(*this, first);
           statement = std::move(node);
         });
}

}  // namespace nx
