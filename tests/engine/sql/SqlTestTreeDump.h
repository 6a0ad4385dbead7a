// A compact text of a parsed tree for the grammar tests: every node class
// the parser builds, with the fields its rule stores, so a table of
// "text -> dump" rows shows shape and values at once.
//
//   expression   one term alone, else [t1 +t2 -t3 ||t4]
//   term         one factor alone, else {f1 *f2 /f3}
//   factor       '-' before a negated one; lit:, col:, fn:, ? for a marker
//   statements   joined by "; ", each with its non-default directives
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SqlTestSupport.h"
#include "nxllWideString.h"
#include "nxsqlAggregate.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlCPContains.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlCondExp.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlOrderItems.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlParser.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlTransaction.h"
#include "nxsqlValues.h"
#include "nxsqlsfCast.h"

namespace nx::test {

// Turns a parsed SQL tree into one line of text by testing each node's dynamic type and recursing
// into its children. DumpNode is the entry point: it handles conditions, table expressions, value
// expressions and blocks itself and passes literals, factors, predicates and selects to helpers.
// Those helpers call back into DumpNode for their children, so it is declared ahead of them. A
// node of a class no branch knows gives a text marked with "?" instead of failing. DumpExpression
// and DumpScript run text through scanning and parsing and answer either the dump or the error
// message, so one expected string covers both outcomes.
inline std::string DumpNode(const TnxSqlNode* node);

// Strips the spaces at both ends, since a node's SQL text may begin with a space, as the test
// factors' texts do. Spaces inside the text stay.
inline std::string DumpText(const std::u16string& text) {
  std::string out = nxWideStringToString(text, 0);
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A missing token shows as "-", the same mark DumpNode gives a missing node.
inline std::string DumpToken(PTokenEntry token) {
  return token ? nxWideStringToString(TokenTextW(token), 0) : std::string("-");
}

// No flags node gives an empty string, while a node with every flag off gives "<>", so the dump
// tells the two apart. Kana type and width together give "<kw>". The capital S is string sort,
// because the small s is taken by symbols.
inline std::string DumpFlags(const TnxSqlCompareFlags* flags) {
  if (!flags) return "";
  std::string out = "<";
  if (flags->IgnoreKanaType) out += "k";
  if (flags->IgnoreNonSpace) out += "n";
  if (flags->IgnoreSymbols) out += "s";
  if (flags->IgnoreWidth) out += "w";
  if (flags->UseStringSort) out += "S";
  return out + ">";
}

// The casts run in order and the first that fits decides, so a class derived from another must be
// tested before its base. The literals with fields of their own come first, and the ones that hold
// only a text share the tail. A null pointer fails every cast and ends as "lit:?".
inline std::string DumpLiteral(const TnxSqlLiteral* literal) {
  if (const auto* i = dynamic_cast<const TnxSqlIntegerLiteral*>(literal))
    return "int:" + std::to_string(i->Value);
  if (const auto* b = dynamic_cast<const TnxSqlBooleanLiteral*>(literal))
    return "bool:" + DumpText(b->GetSqlText());
  if (dynamic_cast<const TnxSqlNullLiteral*>(literal)) return "null";
  if (const auto* u = dynamic_cast<const TnxSqlUnicodeLiteral*>(literal))
    return "uni:" + nxWideStringToString(u->Text.Raw(), 0) +
           (u->EscapeText.empty() ? "" : " esc " + nxWideStringToString(u->EscapeText, 0));
  if (const auto* s = dynamic_cast<const TnxSqlStringLiteral*>(literal))
    return std::string(s->National ? "nstr:" : "str:") + nxWideStringToString(s->Text.Raw(), 0);
  // The sign comes from the Negative field and not from the text. The two qualifiers follow as
  // plain numbers, so start 3 and end 4 end the dump with " 3-4".
  if (const auto* v = dynamic_cast<const TnxSqlIntervalLiteral*>(literal))
    return std::string("interval:") + (v->Negative ? "-" : "") +
           nxWideStringToString(v->Text.Raw(), 0) + " " + std::to_string(v->StartQualifier) +
           "-" + std::to_string(v->EndQualifier);
  // Null when the literal is not a text literal; the value then shows as "?".
  const auto* t = dynamic_cast<const TnxSqlTextLiteral*>(literal);
  std::string kind = "lit";
  if (dynamic_cast<const TnxSqlFloatLiteral*>(literal)) kind = "float";
  else if (dynamic_cast<const TnxSqlTimestampLiteral*>(literal)) kind = "timestamp";
  else if (dynamic_cast<const TnxSqlDateLiteral*>(literal)) kind = "date";
  else if (dynamic_cast<const TnxSqlTimeLiteral*>(literal)) kind = "time";
  else if (dynamic_cast<const TnxSqlGuidLiteral*>(literal)) kind = "guid";
  else if (dynamic_cast<const TnxSqlBlobLiteral*>(literal)) kind = "blob";
  return kind + ":" + (t ? nxWideStringToString(t->Text.Raw(), 0) : "?");
}

// Each qualifier is written only when it is set, so table t with AllColumns gives "t.*". A
// reference with neither table nor field name also gives "*". A table name with an empty field
// name and AllColumns off gives "t.", which keeps that state visible in a failing row.
inline std::string DumpFieldRef(const TnxSqlFieldRef* ref) {
  std::string out;
  if (!ref->GetDatabaseName().empty()) out += ref->GetDatabaseName() + ".";
  if (!ref->GetTableName().empty()) out += ref->GetTableName() + ".";
  out += ref->AllColumns || (ref->GetFieldName().empty() && ref->GetTableName().empty())
             ? "*"
             : ref->GetFieldName();
  // An empty argument list still writes its parentheses, so "f()" and "f" remain different dumps.
  if (ref->HasArgumentList()) {
    out += "(";
    for (int32_t i = 0; i < ref->GetArgCount(); ++i)
      out += (i ? ", " : "") + DumpNode(ref->GetArgument(i));
    out += ")";
  }
  return out;
}

// An empty argument slot is written as "-" so the later arguments keep their positions: three
// slots with the middle one unset give "a, -, b".
inline std::string DumpArgs(const TnxSqlSimpleFunc* function) {
  std::string out;
  for (size_t i = 0; i < function->ArgCount(); ++i)
    out += (i ? ", " : "") + (function->Arg(i) ? DumpNode(function->Arg(i)) : std::string("-"));
  return out;
}

// Tries the function classes one after another; the first cast that fits decides the form. Numeric
// fields such as the EXTRACT field and the TRIM mode are printed as stored, so expected rows have
// to change if those values do.
inline std::string DumpFunction(const TnxSqlSimpleFunc* function) {
  // Argument 0 is the operand after CASE and argument 1 the ELSE value. Either may be missing, so
  // a CASE without operand and ELSE gives "CASE(- WHEN ... THEN ... ELSE -)".
  if (const auto* c = dynamic_cast<const TnxSqlsfCase*>(function)) {
    std::string out = "CASE(" + (c->Arg(0) ? DumpNode(c->Arg(0)) : std::string("-"));
    // The searched and the simple list are tested independently of each other, so the dump shows
    // whichever the parser filled.
    if (c->SearchedList)
      for (int32_t i = 0; i < c->SearchedList->GetCount(); ++i) {
        const TnxSqlWhenClause* clause = c->SearchedList->Clause(i);
        out += " WHEN " + DumpNode(clause->Cond.get()) + " THEN " +
               (clause->Result ? DumpNode(clause->Result.get()) : std::string("-"));
      }
    if (c->SimpleList)
      for (int32_t i = 0; i < c->SimpleList->GetCount(); ++i) {
        const TnxSqlSimpleWhenClause* clause = c->SimpleList->Clause(i);
        out += " WHEN " + DumpNode(clause->Value()) + " THEN " +
               (clause->Result() ? DumpNode(clause->Result()) : std::string("-"));
      }
    return out + " ELSE " + (c->Arg(1) ? DumpNode(c->Arg(1)) : std::string("-")) + ")";
  }
  // Type, size and decimals are always written, so type 3, size 10 and decimals 2 give "3/10/2".
  // Code page, character set, locale, collation and flags appear only when they are set, which
  // keeps plain casts short. The text of CastToken closes the dump, or "-" when there is no token.
  if (const auto* c = dynamic_cast<const TnxSqlsfCast*>(function))
    return "CAST(" + DumpArgs(c) + " AS " + std::to_string(int(c->TargetType)) + "/" +
           std::to_string(c->Size) + "/" + std::to_string(c->Decimals) +
           (c->CodePage ? " cp" + std::to_string(c->CodePage) : "") +
           (c->CodePageName.Get().empty() ? "" : " cs " + c->CodePageName.Get()) +
           (c->LocaleId ? " loc" + std::to_string(c->LocaleId) : "") +
           (c->LocaleName.Get().empty() ? "" : " coll " + c->LocaleName.Get()) +
           DumpFlags(c->CompareOptions.get()) + " at " + DumpToken(c->CastToken) + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfCharLen*>(function))
    return std::string("CHAR_LENGTH(") + DumpArgs(f) + (f->Octets() ? " octets" : "") + ")";
  if (dynamic_cast<const TnxSqlsfOctetLen*>(function)) return "OCTET_LENGTH(" + DumpArgs(function) + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfCoalesce*>(function))
    return "COALESCE(" + DumpArgs(f) + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfExtract*>(function))
    return "EXTRACT(" + std::to_string(f->Field()) + ", " + DumpArgs(f) + ")";
  if (dynamic_cast<const TnxSqlsfNullIf*>(function)) return "NULLIF(" + DumpArgs(function) + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfPosition*>(function))
    return std::string("POSITION(") + DumpArgs(f) + (f->Octets() ? " octets" : "") + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfSubString*>(function))
    return std::string("SUBSTRING(") + DumpArgs(f) + (f->Octets() ? " octets" : "") + ")";
  if (const auto* f = dynamic_cast<const TnxSqlsfTrim*>(function))
    return "TRIM(" + std::to_string(f->Mode()) + ", " + DumpArgs(f) + ")";
  if (dynamic_cast<const TnxSqlsfSystemRow*>(function)) return "SYSTEM_ROW#";
  // A function class without a branch above falls back to its own SQL text, marked with "fn?".
  return "fn?" + DumpText(function->GetSqlText());
}

// The sign is written first for every kind of factor, because it is stored on the factor and not
// in its child. A negated literal 5 therefore gives "-int:5", while a literal whose own value is
// -5 gives "int:-5".
inline std::string DumpFactor(const TnxSqlFac* factor) {
  std::string out = factor->Signed ? "-" : "";
  if (const auto* l = dynamic_cast<const TnxSqlFacLit*>(factor)) return out + DumpLiteral(l->Literal.get());
  if (const auto* c = dynamic_cast<const TnxSqlFacColumn*>(factor))
    return out + "col:" + DumpFieldRef(c->FieldRef());
  if (const auto* f = dynamic_cast<const TnxSqlFacFunc*>(factor))
    return out + DumpFunction(f->Func.get());
  if (const auto* p = dynamic_cast<const TnxSqlFacParm*>(factor))
    return out + "?" + std::to_string(p->Index());
  if (const auto* c = dynamic_cast<const TnxSqlFacCond*>(factor))
    return out + "(" + DumpNode(c->Cond.get()) + ")";
  // An aggregate without an argument shows "*", and DISTINCT is written inside the parentheses
  // before the argument.
  if (const auto* a = dynamic_cast<const TnxSqlFacAgg*>(factor)) {
    const TnxSqlAggregate* aggregate = a->Aggregate.get();
    return out + std::string(nxSqlAggKindName(aggregate->Kind)) + "(" +
           (aggregate->Distinct ? "DISTINCT " : "") +
           (aggregate->Argument() ? DumpNode(aggregate->Argument()) : std::string("*")) + ")";
  }
  return out + "fac?" + DumpText(factor->GetSqlText());
}

inline std::string DumpStatementDirectives(const TnxSqlRootNode* statement) {
  std::string out;
  if (!statement->DirectiveI()) out += "#I- ";
  if (!statement->DirectiveS()) out += "#S- ";
  if (statement->DirectiveB()) out += "#B+ ";
  return out;
}

// The operator's value is the index into ops, so the table must keep the order of the relation
// constants and an operator has to lie in 0 to 8. The predicate classes are then tried in turn,
// and a class without a branch gives "cp?" and its SQL text.
inline std::string DumpPredicate(const TnxSqlCP* predicate) {
  static const char* const ops[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%"};
  if (const auto* p = dynamic_cast<const TnxSqlCPSimple*>(predicate)) {
    // Without an operator the predicate is just its left expression, so neither Clause nor Right
    // is read.
    if (p->Operator == nxSqlRelNone) return DumpNode(p->Left.get());
    std::string out = DumpNode(p->Left.get()) + " " + ops[p->Operator] + " ";
    // A quantified comparison takes its right side from the clause's subquery, and Right is not
    // used. The result reads like "col:a > ALL(SELECT ...)".
    if (p->Clause)
      return out + (p->Clause->All ? "ALL(" : "ANY(") + DumpNode(p->Clause->Subquery.get()) + ")";
    return out + DumpNode(p->Right.get());
  }
  if (const auto* p = dynamic_cast<const TnxSqlCPBetween*>(predicate))
    return DumpNode(p->Tested.get()) + (p->Negated ? " NOT" : "") + " BETWEEN " +
           DumpNode(p->Low.get()) + " AND " + DumpNode(p->High.get());
  if (const auto* p = dynamic_cast<const TnxSqlCPLike*>(predicate))
    return DumpNode(p->Tested.get()) + (p->Negated ? " NOT" : "") + " LIKE " +
           DumpNode(p->Pattern.get()) +
           (p->Escape ? " ESCAPE " + DumpNode(p->Escape.get()) : std::string()) +
           (p->IgnoreCase ? " IGNORE CASE" : "");
  // Unlike BETWEEN and LIKE, the negation is read from the operand and not from the predicate, so
  // Operand has to be set. A value list and a subquery both go between the same parentheses.
  if (const auto* p = dynamic_cast<const TnxSqlCPIn*>(predicate)) {
    std::string out = DumpNode(p->Tested.get()) + (p->Operand->Negated ? " NOT" : "") + " IN (";
    if (const auto* list = dynamic_cast<const TnxSqlInSimple*>(p->Operand.get()))
      for (int32_t i = 0; i < list->List->GetCount(); ++i)
        out += (i ? ", " : "") + DumpNode(list->List->GetItem(i));
    if (const auto* sub = dynamic_cast<const TnxSqlInSub*>(p->Operand.get()))
      out += DumpNode(sub->Subquery.get());
    return out + ")";
  }
  if (const auto* p = dynamic_cast<const TnxSqlCPMatch*>(predicate))
    return DumpNode(p->Tested.get()) + " MATCH" + (p->Unique ? " UNIQUE" : "") + " " +
           std::to_string(p->Kind) + " (" + DumpNode(p->Subquery.get()) + ")";
  // Kind indexes the table, so it must lie in 0 to 3 and the names must keep that order.
  if (const auto* p = dynamic_cast<const TnxSqlCPIs*>(predicate)) {
    static const char* const kinds[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
    return DumpNode(p->Tested.get()) + " IS " + (p->Negated ? "NOT " : "") + kinds[p->Kind];
  }
  if (const auto* p = dynamic_cast<const TnxSqlCPExists*>(predicate))
    return "EXISTS(" + DumpNode(p->Subquery.get()) + ")";
  if (const auto* p = dynamic_cast<const TnxSqlCPUnique*>(predicate))
    return "UNIQUE(" + DumpNode(p->Subquery.get()) + ")";
  // Terms are joined by OR and the factors within a term by AND. Two terms, the first with two
  // factors, give "CONTAINS(c, x AND y OR z)".
  if (const auto* p = dynamic_cast<const TnxSqlCPContains*>(predicate)) {
    std::string out = "CONTAINS(" + p->GetName();
    for (int32_t i = 0; i < p->GetTermCount(); ++i) {
      // The first term gets a comma, since it follows the column name and not another term.
      out += i ? " OR " : ", ";
      const TnxSqlFullTextSearchTerm* term = p->GetTerm(i);
      for (int32_t j = 0; j < term->GetFactorCount(); ++j) {
        const TnxSqlFullTextSearchFactor* f = term->GetFactor(j);
        out += (j ? " AND " : "") + std::string(f->Negated ? "NOT " : "") +
               DumpNode(f->Expression.get());
      }
    }
    return out + ")";
  }
  return "cp?" + DumpText(predicate->GetSqlText());
}

// The source is chosen in a fixed order: a nested table expression, then a table name, and
// otherwise a table function. The function form is the remaining case, so it is not tested for.
// Alias and column list are added after whichever source was written.
inline std::string DumpTableRef(const TnxSqlTableRef* ref) {
  std::string out;
  if (ref->GetTableExp()) {
    out = "(" + DumpNode(ref->GetTableExp()) + ")";
  } else if (!ref->GetTableName().empty()) {
    out = (ref->GetDatabaseName().empty() ? "" : ref->GetDatabaseName() + ".") +
          ref->GetTableName();
  } else {
    out = "TABLE " + ref->GetFunctionName() + "(";
    for (int32_t i = 0; i < ref->GetArgumentCount(); ++i)
      out += (i ? ", " : "") + DumpNode(ref->GetArgument(i));
    out += ")";
  }
  if (!ref->GetAlias().empty()) out += " " + ref->GetAlias();
  // The column names are trimmed by DumpText, so the separator here brings its own space.
  if (ref->GetColumnList()) {
    out += " (";
    for (int32_t i = 0; i < ref->GetColumnList()->GetCount(); ++i)
      out += (i ? ", " : "") + DumpText(ref->GetColumnList()->GetItem(i)->GetSqlText());
    out += ")";
  }
  return out;
}

inline std::string DumpSelect(const TnxSqlSELECT* select) {
  std::string out = "SELECT ";
  if (select->GetDistinct()) out += "DISTINCT ";
  // A negative count means there is no TOP clause, so TOP 0 is still written. The start follows
  // the same rule. Count 10 with percent and start 5 gives "TOP 10%,5 ".
  if (select->GetTopCount() >= 0)
    out += "TOP " + std::to_string(select->GetTopCount()) + (select->GetPercent() ? "%" : "") +
           (select->GetTopStart() >= 0 ? "," + std::to_string(select->GetTopStart()) : "") + " ";
  const TnxSqlSelectionList* list = select->GetSelectionList();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const TnxSqlSelection* selection = list->GetSelection(i);
    const TnxSqlSimpleExpression* e = selection->GetExpression();
    // A selection whose first factor is a condition is shown by that condition alone, without the
    // parentheses DumpFactor would add. The lookup needs every selection's expression to hold at
    // least one term with one factor.
    const auto* wrapper = dynamic_cast<const TnxSqlFacCond*>(e->GetTerm(0)->GetFactor(0));
    out += (i ? ", " : "") + (wrapper ? DumpNode(wrapper->Cond.get()) : DumpNode(e));
    if (selection->GetColumnAlias())
      out += " AS " + selection->GetColumnAlias()->GetColumnName();
  }
  // The table name decides whether INTO is written; the database name only qualifies it.
  if (!select->GetIntoTableName().empty())
    out += " INTO " +
           (select->GetIntoDatabaseName().empty() ? "" : select->GetIntoDatabaseName() + ".") +
           select->GetIntoTableName();
  out += " FROM ";
  const TnxSqlTableRefList* from = select->GetTableRefList();
  // The cast is unchecked, so the FROM list may hold nothing but table references. The same holds
  // for the casts to group columns and order items below.
  for (int32_t i = 0; i < from->GetCount(); ++i)
    out += (i ? ", " : "") + DumpTableRef(static_cast<const TnxSqlTableRef*>(from->GetItem(i)));
  if (select->GetWhere()) out += " WHERE " + DumpNode(select->GetWhere());
  // The column text is not trimmed here, unlike in DumpText, so any space after BY or after a
  // comma comes from the node's own text. That is why neither literal ends with one.
  if (const TnxSqlNodeList* group = select->GetGroupBy()) {
    out += " GROUP BY";
    for (int32_t i = 0; i < group->GetCount(); ++i) {
      const auto* column = static_cast<const TnxSqlGroupColumn*>(group->GetItem(i));
      out += (i ? "," : "") + nxWideStringToString(column->GetSqlText(), 0);
      // Locale 0 and an empty collation mean that none was given and are left out.
      if (column->Locale) out += " loc" + std::to_string(column->Locale);
      if (!column->Collation.Get().empty()) out += " coll " + column->Collation.Get();
      out += DumpFlags(column->CompareFlags.get());
    }
  }
  if (select->GetHaving()) out += " HAVING " + DumpNode(select->GetHaving());
  // Uses the untrimmed text and the bare comma in the same way as GROUP BY. Direction shows only
  // as far as the item's SQL text carries it.
  if (const TnxSqlNodeList* order = select->GetOrderBy()) {
    out += " ORDER BY";
    for (int32_t i = 0; i < order->GetCount(); ++i) {
      const auto* item = static_cast<const TnxSqlOrderItem*>(order->GetItem(i));
      out += (i ? "," : "") + nxWideStringToString(item->GetSqlText(), 0);
      if (!item->Collation.Get().empty()) out += " coll " + item->Collation.Get();
    }
  }
  return out;
}

// Null gives "-", so callers may pass optional children without a test of their own. The rest is a
// chain of casts in which the first match returns.
inline std::string DumpNode(const TnxSqlNode* node) {
  if (!node) return "-";
  if (const auto* c = dynamic_cast<const TnxSqlCondExp*>(node)) {
    std::string out;
    for (int32_t i = 0; i < c->GetTermCount(); ++i)
      out += (i ? " OR " : "") + DumpNode(c->GetTerm(i));
    // Angle brackets appear only around two or more terms, so the wrapping levels of a lone
    // predicate leave no trace. The AND level below does the same: "a = 1 AND b = 2" is one OR
    // term with two factors and gives "<col:a = int:1 AND col:b = int:2>".
    return c->GetTermCount() > 1 ? "<" + out + ">" : out;
  }
  if (const auto* t = dynamic_cast<const TnxSqlCondTerm*>(node)) {
    std::string out;
    for (int32_t i = 0; i < t->GetFactorCount(); ++i)
      out += (i ? " AND " : "") + DumpNode(t->GetFactor(i));
    return t->GetFactorCount() > 1 ? "<" + out + ">" : out;
  }
  if (const auto* f = dynamic_cast<const TnxSqlCondFactor*>(node))
    return (f->Negated ? "NOT " : "") + DumpPredicate(f->Predicate.get());
  if (const auto* s = dynamic_cast<const TnxSqlSELECT*>(node)) return DumpSelect(s);
  if (const auto* t = dynamic_cast<const TnxSqlTableExp*>(node)) {
    // Exactly one form is written: the nested expression if there is one, else the join, else the
    // non-join. If all three are missing, the null rule above gives "-".
    std::string out = t->Nested()  ? "(" + DumpNode(t->Nested()) + ")"
                      : t->Join()  ? DumpNode(t->Join())
                                   : DumpNode(t->NonJoin());
    // The set operations are written flat in stored order, as in "A UNION ALL B EXCEPT C". The
    // operator and ALL belong to the right-hand term.
    for (int32_t i = 0; i < t->TermCount(); ++i)
      out += std::string(t->Term(i)->Except ? " EXCEPT " : " UNION ") +
             (t->Term(i)->All ? "ALL " : "") + DumpNode(t->Term(i));
    return out;
  }
  // The square brackets show where a join begins and ends when it stands inside another table
  // reference. Kind indexes the table and must lie in 0 to 4. Both table references are read
  // without a null test. A natural left join gives "[a NATURAL LEFT b]".
  if (const auto* j = dynamic_cast<const TnxSqlJoinTableExp*>(node)) {
    static const char* const kinds[] = {"CROSS", "INNER", "LEFT", "RIGHT", "FULL"};
    std::string out = "[" + DumpTableRef(j->LeftTableRef()) + (j->Natural ? " NATURAL " : " ") +
                      kinds[j->Kind] + " " + DumpTableRef(j->RightTableRef());
    if (j->OnCondition()) out += " ON " + DumpNode(j->OnCondition());
    if (const TnxSqlUsingList* using_ = j->UsingList()) {
      out += " USING(";
      for (int32_t i = 0; i < using_->GetCount(); ++i)
        out += (i ? "," : "") + using_->Item(i)->GetName();
      out += ")";
    }
    return out + "]";
  }
  if (const auto* n = dynamic_cast<const TnxSqlNonJoinTableExp*>(node)) return DumpNode(n->Term());
  if (const auto* t = dynamic_cast<const TnxSqlNonJoinTableTerm*>(node)) {
    std::string out = DumpNode(t->Primary());
    for (int32_t i = 0; i < t->OperandCount(); ++i)
      out += std::string(" INTERSECT ") + (t->Operand(i)->All ? "ALL " : "") +
             DumpNode(t->Operand(i));
    return out;
  }
  // Parentheses are written only for a nested table expression; a plain SELECT goes out bare.
  if (const auto* p = dynamic_cast<const TnxSqlNonJoinTablePrimary*>(node)) {
    if (p->Select()) return DumpNode(p->Select());
    return "(" + DumpNode(p->Nested()) + ")";
  }
  // A lone term drops the brackets. With more, each operator stands directly before its term and
  // the first term's operator is not shown: "a - b || c" gives "[col:a -col:b ||col:c]". The
  // operator indexes ops, so the table must follow the order of the add operators.
  if (const auto* e = dynamic_cast<const TnxSqlSimpleExpression*>(node)) {
    if (e->TermCount() == 1) return DumpNode(e->GetTerm(0));
    static const char* const ops[] = {"+", "-", "||"};
    std::string out = "[";
    for (int32_t i = 0; i < e->TermCount(); ++i)
      out += (i ? std::string(" ") + ops[e->GetTerm(i)->Operator] : "") + DumpNode(e->GetTerm(i));
    return out + "]";
  }
  // Works like the expression level with braces: "2 * 3 / 4" gives "{int:2 *int:3 /int:4}". Any
  // operator other than divide is written as "*".
  if (const auto* t = dynamic_cast<const TnxSqlTerm*>(node)) {
    if (t->FactorCount() == 1) return DumpFactor(t->GetFactor(0));
    std::string out = "{";
    for (int32_t i = 0; i < t->FactorCount(); ++i)
      out += (i ? (t->GetFactor(i)->Operator == nxSqlMulOpDivide ? " /" : " *") : "") +
             DumpFactor(t->GetFactor(i));
    return out + "}";
  }
  if (const auto* f = dynamic_cast<const TnxSqlFac*>(node)) return DumpFactor(f);
  // The script-wide switches come first and only when set, then the statements, each after its own
  // directives. With logging on and a timeout token of 100, a start and a commit give "#L+ #T100
  // START; COMMIT".
  if (const auto* b = dynamic_cast<const TnxSqlBlock*>(node)) {
    std::string out;
    if (b->Logging()) out += "#L+ ";
    if (b->Verbose()) out += "#V+ ";
    if (b->TimeoutToken()) out += "#T" + DumpToken(b->TimeoutToken()) + " ";
    for (int32_t i = 0; i < b->CustomSwitchCount(); ++i) {
      // A switch without a value omits the "=" part, which keeps it apart from one whose value is
      // present.
      const TnxSqlCustomSwitch& option = b->CustomSwitch(i);
      out += "#OPT " + DumpToken(option.Owner) + "::" + DumpToken(option.Option) +
             (option.Value ? "=" + DumpToken(option.Value) : "") + " ";
    }
    for (int32_t i = 0; i < b->StatementCount(); ++i)
      out += (i ? "; " : "") + DumpStatementDirectives(b->GetStatement(i)) +
             DumpNode(b->GetStatement(i));
    return out;
  }
  // Uses the same statement form as the script, but in parentheses, so a nested block's end can be
  // seen.
  if (const auto* b = dynamic_cast<const TnxSqlStatementBlock*>(node)) {
    std::string out = b->Atomic ? "BEGIN ATOMIC(" : "BEGIN(";
    for (int32_t i = 0; i < b->StatementCount(); ++i)
      out += (i ? "; " : "") + DumpStatementDirectives(b->GetStatement(i)) +
             DumpNode(b->GetStatement(i));
    return out + ")";
  }
  if (const auto* s = dynamic_cast<const TnxSqlBeginTransaction*>(node))
    return s->Snapshot ? "START SNAPSHOT" : "START";
  if (dynamic_cast<const TnxSqlCommitTransaction*>(node)) return "COMMIT";
  if (dynamic_cast<const TnxSqlRollbackTransaction*>(node)) return "ROLLBACK";
  if (const auto* l = dynamic_cast<const TnxSqlLiteral*>(node)) return DumpLiteral(l);
  // A class without a branch shows its class name and "?", so a row of the table fails with the
  // name of the node that needs a branch.
  return node->ClassName() + "?";
}

// A parser whose script is one value expression, for tests of the
// expression rules before any statement holds one.
class TExpressionParser : public TnxSQLParser {
public:
  using TnxSQLParser::TnxSQLParser;
  // Declared before Expression so that it is destroyed after it: the expression's parent pointer
  // refers to this block.
  std::unique_ptr<TnxSqlBlock> Holder;
  std::unique_ptr<TnxSqlSimpleExpression> Expression;

protected:
  // The && order matters, because Holder.get() is read only after the first action has run. The
  // closing tkEof makes the rule fail on text left after the expression.
  bool SqlScript() override {
    return Act([&] { Holder = std::make_unique<TnxSqlBlock>(nullptr); }) &&
           SimpleExpression(Holder.get(), Expression) && Tok(tkEof);
  }
};

// The dump of an expression's tree, or the message its text gives.
inline std::string DumpExpression(std::u16string_view text) {
  // The scan result stays alive to the end of the function, because the parser gets only a raw
  // pointer to the list and the tree holds pointers to its tokens.
  auto scan = ScanSql(text);
  if (!scan.Ok) return nxSqlInvalidTokenText(*scan.List);
  TExpressionParser parser(scan.List.get());
  // Recognition comes first and reports syntax errors by its return value. Only then is the tree
  // built, and errors found there arrive as exceptions.
  if (!parser.Recognize()) return nxSqlSyntaxErrorText(parser);
  try {
    parser.BuildTree();
  } catch (const Exception& e) {
    return e.Message;
  }
  return DumpNode(parser.Expression.get());
}

// The dump of a script's tree, or the message its text gives.
inline std::string DumpScript(std::u16string_view text) {
  // Declared outside the try block so that it outlives the tree, whose nodes may point at its
  // tokens. The dump is made while both exist.
  std::unique_ptr<TTokenList> list;
  try {
    std::unique_ptr<TnxSqlBlock> block = nxSqlParseScript(text, list);
    return DumpNode(block.get());
  } catch (const Exception& e) {
    return e.Message;
  }
}

}  // namespace nx::test
