// Scalar-function nodes: one NULL-aware value table over CASE (both
// forms), COALESCE, NULLIF, POSITION, SUBSTRING, TRIM and EXTRACT; result
// types of CASE and COALESCE; the type checks; text and streams.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "SqlTestFuncs.h"
#include "SqlTestConds.h"
#include "SqlTestNodes.h"
#include "SqlTestTrees.h"
#include "SqlTestQueryFixture.h"
#include "SqlTestTreeDump.h"
#include "nxsqlContext.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlsfCast.h"

namespace nx::test {
namespace {

// One table row, which Make turns into a node. The tests of types and texts reuse it and leave
// Expected empty, as they keep their expectations beside it. Make also accepts the kind
// SYSTEM_ROW#, which takes no arguments.
struct TFuncCase {
  std::string Kind;                // CASE, SCASE (searched), COALESCE, NULLIF, POSITION, SUBSTRING, TRIM, EXTRACT
  std::vector<std::string> Args;   // "" for an absent optional argument
  int32_t Option = 0;              // octets flag, TRIM mode, EXTRACT field
  std::string Expected = {};       // value as text, "NULL", or the message raised
};

// Shared ground for the tests that need trees. Make builds a bare function node, Wrapped puts it
// inside an expression so that it can be evaluated, and Text turns the result into something a
// table can hold. Googletest constructs a fresh fixture for each test, so a setting changed on
// Context does not reach the next one.
class nxsqlSimpleFunc : public ::testing::Test {
protected:
  // CASE args: operand, ELSE, then WHEN value and THEN result pairs;
  // SCASE args: ELSE, then WHEN condition and THEN result pairs.
  std::unique_ptr<TnxSqlSimpleFunc> Make(TnxSqlNode* parent, const TFuncCase& c) {
    // Stays empty until one of the plain kinds matches. Kind must be one of the names tested here,
    // because f is dereferenced for its arguments further down. The CASE and COALESCE branches
    // return early, since they fill lists rather than fixed slots.
    std::unique_ptr<TnxSqlSimpleFunc> f;
    if (c.Kind == "SCASE") {
      auto node = std::make_unique<TnxSqlsfCase>(parent);
      // Slot 1 is ELSE in both forms of CASE. The searched form leaves slot 0, the operand, unset.
      node->SetArg(1, E(node.get(), c.Args[0]));
      // Pairs start after ELSE. With {"3", "1 = 2", "1", "2 = 2", "2"} the loop runs for i = 1 and
      // i = 3 and adds two clauses. The test on i + 1 keeps a last condition without a result from
      // reading past the end.
      for (size_t i = 1; i + 1 < c.Args.size(); i += 2) {
        // The clause gets the list as its parent, and its parts get the clause, before the list
        // takes ownership. Moving the unique_ptr does not move the clause itself, so those parent
        // pointers stay valid.
        auto clause = std::make_unique<TnxSqlWhenClause>(&node->EnsureSearchedList());
        clause->SetCond(C(clause.get(), c.Args[i]));
        clause->SetResult(E(clause.get(), c.Args[i + 1]));
        node->EnsureSearchedList().Add(std::move(clause));
      }
      return node;
    }
    if (c.Kind == "CASE") {
      auto node = std::make_unique<TnxSqlsfCase>(parent);
      node->SetArg(0, E(node.get(), c.Args[0]));
      node->SetArg(1, E(node.get(), c.Args[1]));
      // Operand and ELSE fill the first two entries, so the pairs start at 2 here and not at 1.
      for (size_t i = 2; i + 1 < c.Args.size(); i += 2) {
        // The simple form has its own list and clause type, which keeps the WHEN value in slot 0
        // and the THEN result in slot 1. The searched clause has SetCond and SetResult instead.
        auto clause = std::make_unique<TnxSqlSimpleWhenClause>(&node->EnsureSimpleList());
        clause->SetArg(0, E(clause.get(), c.Args[i]));
        clause->SetArg(1, E(clause.get(), c.Args[i + 1]));
        node->EnsureSimpleList().Add(std::move(clause));
      }
      return node;
    }
    if (c.Kind == "COALESCE") {
      auto node = std::make_unique<TnxSqlsfCoalesce>(parent);
      for (const std::string& a : c.Args) node->AddArgument(E(node.get(), a));
      return node;
    }
    if (c.Kind == "NULLIF") f = std::make_unique<TnxSqlsfNullIf>(parent);
    if (c.Kind == "POSITION") f = std::make_unique<TnxSqlsfPosition>(parent);
    if (c.Kind == "SUBSTRING") f = std::make_unique<TnxSqlsfSubString>(parent);
    if (c.Kind == "TRIM") f = std::make_unique<TnxSqlsfTrim>(parent);
    if (c.Kind == "EXTRACT") f = std::make_unique<TnxSqlsfExtract>(parent);
    if (c.Kind == "SYSTEM_ROW#") f = std::make_unique<TnxSqlsfSystemRow>(parent);
    // The position in Args is the slot number. POSITION takes the sought text first and the
    // searched text second. TRIM takes the character in slot 0 and the text in slot 1, but when
    // slot 1 is absent, slot 0 is the text itself, as in {"'  ab  '", ""}.
    for (size_t i = 0; i < c.Args.size(); ++i) f->SetArg(i, E(f.get(), c.Args[i]));
    // Each cast gives null for the other kinds, so Option reaches just the node that has a use for
    // it. NULLIF and SYSTEM_ROW# match none of the four and ignore it.
    if (auto* p = dynamic_cast<TnxSqlsfPosition*>(f.get())) p->SetOctets(c.Option);
    if (auto* s = dynamic_cast<TnxSqlsfSubString*>(f.get())) s->SetOctets(c.Option);
    if (auto* t = dynamic_cast<TnxSqlsfTrim*>(f.get())) t->SetMode(c.Option);
    if (auto* x = dynamic_cast<TnxSqlsfExtract*>(f.get())) x->SetField(c.Option);
    return f;
  }

  // The function as the lone factor of an expression.
  std::unique_ptr<TnxSqlSimpleExpression> Wrapped(const TFuncCase& c) {
    // Built from the top down, because each node wants its parent at construction: expression,
    // term, factor, then the function. The expression owns the whole chain, and term and factor
    // are plain pointers into it.
    auto expression = std::make_unique<TnxSqlSimpleExpression>(nullptr);
    auto* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
    auto* factor =
        static_cast<TnxSqlFacFunc*>(term->AddFactor(std::make_unique<TnxSqlFacFunc>(term)));
    factor->SetFunc(Make(factor, c));
    return expression;
  }

  // Null is tested first so that AsString is not asked for the text of a null value. A string
  // value spelt NULL would give the same text, so a row should not use one.
  static std::string Text(const Variant& v) { return v.IsNull() ? "NULL" : v.AsString(); }

  TSqlTreeClassesScope Classes;
  TnxSqlContext Context{nullptr, 0.0};
  TExpressionMaker E;
  TConditionMaker C;
};

TEST_F(nxsqlSimpleFunc, ValueTable) {
  // Some rows worth tracing: SUBSTRING from 0 for 2 gives 'ab', so a start below 1 moves to the
  // first character without shortening the length. In octets on a wide string, start 4 and length
  // 4 become 2 and 2, giving 'bc', while POSITION goes the other way and turns character 3 into
  // octet 6. Numbers compare by value across types, so NULLIF(2, 2.0) is NULL, whereas 'a' and 'A'
  // stay different.
  const std::vector<TFuncCase> cases = {
      {"CASE", {"1", "", "1.0", "'y'"}, 0, "y"},
      {"CASE", {"2", "", "1", "'a'"}, 0, "NULL"},
      {"CASE", {"'b'", "3", "'a'", "1", "'b'", "2"}, 0, "2"},
      {"CASE", {"'B'", "3", "'b'", "2"}, 0, "3"},  // exact string comparison
      {"CASE", {"NULL", "2", "NULL", "1"}, 0, "2"},  // NULL equals nothing
      {"CASE", {"1", "'e'", "1", ""}, 0, "NULL"},    // THEN without result
      {"SCASE", {"", "1 = 1", "'y'"}, 0, "y"},
      {"SCASE", {"", "1 = 2", "'y'"}, 0, "NULL"},     // no ELSE
      {"SCASE", {"3", "1 = 2", "1", "2 = 2", "2"}, 0, "2"},
      {"SCASE", {"3", "1 < 1 OR 2 > 1", "1"}, 0, "1"},
      {"SCASE", {"'e'", "1 = 1", ""}, 0, "NULL"},     // THEN without result
      {"SCASE", {"2", "NOT (1 = 1 AND 'a' IS NULL)", "1"}, 0, "1"},
      {"COALESCE", {"NULL", "NULL", "3", "4"}, 0, "3"},
      {"COALESCE", {"NULL"}, 0, "NULL"},
      {"COALESCE", {"'a'", "NULL"}, 0, "a"},
      {"NULLIF", {"1", "1"}, 0, "NULL"},
      {"NULLIF", {"1", "2"}, 0, "1"},
      {"NULLIF", {"NULL", "1"}, 0, "NULL"},
      {"NULLIF", {"NULL", "NULL"}, 0, "NULL"},
      {"NULLIF", {"2", "2.0"}, 0, "NULL"},
      {"NULLIF", {"'a'", "'A'"}, 0, "a"},
      {"POSITION", {"''", "'abc'"}, 0, "1"},
      {"POSITION", {"'x'", "'abc'"}, 0, "0"},
      {"POSITION", {"'b'", "NULL"}, 0, "0"},
      {"POSITION", {"NULL", "'b'"}, 0, "0"},
      {"POSITION", {"'bc'", "'abc'"}, 0, "2"},
      {"POSITION", {"'abcd'", "'abc'"}, 0, "0"},
      {"POSITION", {"'c'", "N'abc'"}, 1, "6"},  // USING OCTETS on a wide string
      {"POSITION", {"'c'", "'abc'"}, 1, "3"},
      {"SUBSTRING", {"'abcdef'", "0", "2"}, 0, "ab"},
      {"SUBSTRING", {"'abcdef'", "3", ""}, 0, "cdef"},
      {"SUBSTRING", {"'abcdef'", "7", ""}, 0, ""},
      {"SUBSTRING", {"'abcdef'", "2", "-1"}, 0, ""},
      {"SUBSTRING", {"'abcdef'", "NULL", ""}, 0, "NULL"},
      {"SUBSTRING", {"'abcdef'", "2", "NULL"}, 0, "NULL"},
      {"SUBSTRING", {"NULL", "2", "1"}, 0, "NULL"},
      {"SUBSTRING", {"'abcdef'", "2", "9999999999"}, 0, "bcdef"},
      {"SUBSTRING", {"'abcdef'", "-9999999999", "3"}, 0, "abc"},
      {"SUBSTRING", {"'abcdef'", "2147483647", "2147483647"}, 0, ""},
      {"SUBSTRING", {"N'abcdef'", "4", "4"}, 1, "bc"},  // octets halve both
      {"TRIM", {"'  ab  '", ""}, nxSqlTrimBoth, "ab"},
      {"TRIM", {"'x'", "'xxaxx'"}, nxSqlTrimLeading, "axx"},
      {"TRIM", {"'x'", "'xxaxx'"}, nxSqlTrimTrailing, "xxa"},
      {"TRIM", {"", "'a  '"}, nxSqlTrimTrailing, "a"},
      {"TRIM", {"'x'", "NULL"}, nxSqlTrimBoth, "NULL"},
      {"TRIM", {"NULL", "'xa'"}, nxSqlTrimBoth, "NULL"},
      {"TRIM", {"'xy'", "'xa'"}, nxSqlTrimBoth, "a"},  // the character is checked when typed
      {"EXTRACT", {"TIMESTAMP '2020-01-01 10:11:12.345'"}, 6, "12.345"},
      {"EXTRACT", {"DATE '2020-03-04'"}, 2, "3"},
      {"EXTRACT", {"DATE '2020-03-04'"}, 1, "2020"},
      {"EXTRACT", {"TIMESTAMP '2020-01-01 10:11:12'"}, 5, "11"},
      {"EXTRACT", {"NULL"}, 3, "NULL"},
      {"SYSTEM_ROW#", {}, 0, "NULL"},
  };
  for (const TFuncCase& c : cases) {
    std::string trace = c.Kind;
    // The brackets keep an absent argument visible in the failure message, for instance CASE [1]
    // [] [1.0] ['y'].
    for (const auto& a : c.Args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    std::string got;
    // Building and evaluating both happen inside the try, so an exception from either becomes the
    // row's result. The row then fails with the message as its text, and the loop goes on with the
    // next one.
    try {
      auto expression = Wrapped(c);
      Variant value;
      expression->GetValue(&Context, value);
      // The text is taken before the second evaluation writes into the same Variant.
      got = Text(value);
      // Folded or not, the same value.
      expression->GetValue(&Context, value);
      EXPECT_EQ(Text(value), got);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.Expected);
  }
}

TEST_F(nxsqlSimpleFunc, AnUnknownWhenConditionGoesOn) {
  // Where a context admits the NULL literal: CASE WHEN NULL THEN 1 ELSE 2.
  Context.SetNullLiteralAllowed(true);
  // All three conditions come out unknown: NOT leaves unknown as it is, and unknown OR false is
  // still unknown. Only a true condition selects its THEN, so each case falls through to ELSE and
  // gives 2. Taking unknown for true would give 1.
  for (const char* cond : {"NULL", "NOT NULL", "NULL OR 1 = 2"}) {
    auto expression = Wrapped({"SCASE", {"2", cond, "1"}});
    Variant value;
    expression->GetValue(&Context, value);
    EXPECT_EQ(Text(value), "2") << cond;
  }
}

// Works on the type rule alone, without nodes or a context. Current is the type reached by the
// results so far and Next is the type of the following one, so the rule is not symmetric: Byte
// then Int8 gives Int16, but Int8 then Byte gives Int32.
TEST(nxsqlSimpleFuncTypes, CaseResultTypesAsWritten) {
  struct TCase {
    TnxFieldType Current, Next;
    bool Ok;
    // Read only when Ok is true. The nxtInt32 in the refused rows is a filler.
    TnxFieldType Result;
  };
  const std::vector<TCase> cases = {
      {nxtByte, nxtInt8, true, nxtInt16},      {nxtInt8, nxtByte, true, nxtInt32},
      {nxtInt8, nxtWord16, true, nxtInt32},    {nxtInt64, nxtSingle, true, nxtDouble},
      {nxtBCD, nxtCurrency, true, nxtBCD},     {nxtCurrency, nxtBCD, true, nxtBCD},
      {nxtAutoInc, nxtAutoInc, true, nxtWord32}, {nxtInt32, nxtRecRev, true, nxtRecRev},
      {nxtInt32, nxtWideString, false, nxtInt32}, {nxtChar, nxtWideString, true, nxtWideString},
      {nxtWideChar, nxtChar, false, nxtInt32}, {nxtShortString, nxtNullString, true, nxtNullString},
      {nxtNullString, nxtShortString, true, nxtNullString},
      {nxtWideString, nxtBlobMemo, true, nxtBlobWideMemo},
      {nxtBlobMemo, nxtNullString, true, nxtBlobMemo},
      {nxtDate, nxtDateTime, false, nxtInt32}, {nxtInterval, nxtDateTime, true, nxtInterval},
      {nxtBlob, nxtBlobGraphic, true, nxtBlobGraphic}, {nxtBlob, nxtBlob, true, nxtBlob},
      {nxtBlob, nxtByteArray, false, nxtInt32}, {nxtGuid, nxtGuid, true, nxtGuid},
      {nxtBoolean, nxtInt32, false, nxtInt32}, {nxtBoolean, nxtBoolean, true, nxtBoolean},
  };
  for (const TCase& c : cases) {
    TnxFieldType result = nxtInt32;
    EXPECT_EQ(nxSqlCaseResultType(c.Current, c.Next, result), c.Ok)
        << int(c.Current) << " " << int(c.Next);
    // After a refusal the output type carries no promise, so it is left unchecked.
    if (c.Ok) {
      EXPECT_EQ(result, c.Result) << int(c.Current) << " " << int(c.Next);
    }
  }
}

TEST_F(nxsqlSimpleFunc, TypesAndChecks) {
  const std::string mismatch = "Error in statement: Type mismatch";
  // Type is what GetFieldType must return, and Expected is the type then asked of CheckResultType,
  // with Ok telling whether that is accepted.
  struct TCase {
    TFuncCase Func;
    TnxFieldType Type;
    TnxFieldType Expected;  // for CheckResultType
    bool Ok;
  };
  // Being accepted does not mean having the same type. COALESCE(1, 2.5) is a Double yet passes for
  // Int32, while a CASE of type Double is refused for Int32. SYSTEM_ROW# is stricter: it accepts
  // Word32 and refuses Int32.
  const std::vector<TCase> cases = {
      {{"COALESCE", {"1", "'a'"}}, nxtNullString, nxtNullString, true},
      {{"COALESCE", {"1", "2.5"}}, nxtDouble, nxtInt32, true},
      {{"COALESCE", {"1", "2"}}, nxtInt32, nxtNullString, false},
      {{"NULLIF", {"'a'", "'b'"}}, nxtNullString, nxtBlob, true},
      {{"NULLIF", {"1", "2"}}, nxtInt32, nxtInt64, false},
      {{"POSITION", {"'a'", "'b'"}}, nxtInt32, nxtInt32, true},
      {{"POSITION", {"'a'", "'b'"}}, nxtInt32, nxtInt64, false},
      {{"SUBSTRING", {"N'a'", "1", ""}}, nxtWideString, nxtNullString, true},
      {{"SUBSTRING", {"'a'", "1", ""}}, nxtNullString, nxtInt32, false},
      {{"EXTRACT", {"DATE '2020-01-01'"}, 6}, nxtDouble, nxtInt16, true},
      {{"EXTRACT", {"DATE '2020-01-01'"}, 1}, nxtInt32, nxtDate, false},
      {{"SYSTEM_ROW#", {}}, nxtWord32, nxtWord32, true},
      {{"SYSTEM_ROW#", {}}, nxtWord32, nxtInt32, false},
      {{"CASE", {"1", "", "1", "2"}}, nxtInt32, nxtInt16, true},
      {{"CASE", {"1", "", "1", "2.5"}}, nxtDouble, nxtInt32, false},
      {{"CASE", {"1", "", "1", "DATE '2020-01-01'"}}, nxtDate, nxtDateTime, true},
      {{"SCASE", {"", "1 = 1", "2"}}, nxtInt32, nxtInt16, true},
      {{"SCASE", {"2.5", "1 = 1", "2"}}, nxtDouble, nxtInt32, false},
  };
  const std::string trimMismatch =
      mismatch + " in Trim. First parameter character must be of type CHAR or a string of "
                 "length 1!";
  // The first three rows fail because the character is two long, empty, or a number. The last
  // passes although 'xy' has two characters: with the second slot absent it is the text to trim,
  // not the character. An empty error means that nothing may be thrown.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"'xy'", "'xa'"}, trimMismatch},
           {{"''", "'xa'"}, trimMismatch},
           {{"1", "'xa'"}, trimMismatch},
           {{"'x'", "'xa'"}, ""},
           {{"N'x'", "'xa'"}, ""},
           {{"'xy'", ""}, ""}}) {
    auto trim = Make(nullptr, {"TRIM", args, nxSqlTrimBoth, ""});
    EXPECT_EQ(ErrorText([&] { trim->GetFieldType(&Context); }), error) << args[0];
  }
  // Results of CASE meet in order; an Int32 with a wide string does not.
  for (const auto& args : std::vector<std::vector<std::string>>{{"1", "N'a'", "1", "1"},
                                                               {"1", "", "1", "1", "2", "N'a'"},
                                                               {"1", "'e'", "1", ""}}) {
    // The lists put the clash in different places: between THEN and ELSE, between two THEN
    // results, and between a THEN without result and the text in ELSE. That last CASE still
    // evaluates to NULL in the value table, so the clash belongs to typing and not to evaluation.
    auto f = Make(nullptr, {"CASE", args, 0, ""});
    EXPECT_EQ(ErrorText([&] { f->GetFieldType(&Context); }),
              "Error: Type mismatch between cases in CASE statement");
  }
  // The searched form keeps its results in other clauses, so the same clash of ELSE and THEN is
  // tried there too.
  auto searched = Make(nullptr, {"SCASE", {"N'a'", "1 = 1", "1"}, 0, ""});
  EXPECT_EQ(ErrorText([&] { searched->GetFieldType(&Context); }),
            "Error: Type mismatch between cases in CASE statement");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Func.Kind + " " + std::to_string(c.Expected));
    auto f = Make(nullptr, c.Func);
    EXPECT_EQ(f->GetFieldType(&Context), c.Type);
    // The accepted rows expect an empty text, the refused ones the plain mismatch without the
    // addition that TRIM makes.
    EXPECT_EQ(ErrorText([&] { f->CheckResultType(&Context, c.Expected); }), c.Ok ? "" : mismatch);
  }
}

TEST_F(nxsqlSimpleFunc, TextStreamsAndDamage) {
  // Spacing is part of the expected text: an absent THEN result prints as two spaces and NULL, an
  // absent ELSE as one. The octets flag of POSITION does not show in its text. Names such as x and
  // y need no column behind them, because these trees are printed and stored but not evaluated.
  const std::vector<std::pair<TFuncCase, std::u16string>> cases = {
      {{"CASE", {"1", "'z'", "1", "'a'", "2", ""}},
       u" CASE  1   WHEN  1 THEN 'a' WHEN  2 THEN  NULL ELSE 'z' END"},
      {{"CASE", {"1", "", "1", "'a'"}}, u" CASE  1  WHEN  1 THEN 'a' ELSE NULL END"},
      {{"SCASE", {"'z'", "x = 1", "'a'", "y IS NULL", ""}},
       u" CASE    WHEN  x = 1 THEN 'a' WHEN  y IS NULL THEN  NULL ELSE 'z' END"},
      {{"COALESCE", {"NULL", "1"}}, u" COALESCE(NULL,  1)"},
      {{"NULLIF", {"1", "2"}}, u" NULLIF( 1 ,  2)"},
      {{"POSITION", {"'a'", "'b'"}, 1}, u" POSITION('a' IN 'b')"},
      {{"SUBSTRING", {"'a'", "1", "2"}}, u" SUBSTRING('a' FROM  1 FOR  2)"},
      {{"SUBSTRING", {"'a'", "1", ""}}, u" SUBSTRING('a' FROM  1)"},
      {{"TRIM", {"'x'", "'a'"}, nxSqlTrimLeading}, u" TRIM(LEADING 'x' FROM 'a')"},
      {{"TRIM", {"", "'a'"}, nxSqlTrimTrailing}, u" TRIM(TRAILING  FROM 'a')"},
      {{"EXTRACT", {"DATE '2020-01-01'"}, 3}, u" EXTRACT(DAY FROM  DATE '2020-01-01')"},
      {{"SYSTEM_ROW#", {}}, u" SYSTEM_ROW#"},
  };
  for (const auto& [c, text] : cases) {
    SCOPED_TRACE(c.Kind);
    auto f = Make(nullptr, c);
    EXPECT_EQ(f->GetSqlText(), text);
    // Each row goes through a round trip: the tree read back must equal the first one and print
    // the same text, and a clone must equal it as well.
    const TBytes bytes = WriteTree(*f);
    const auto read = ReadTree(bytes);
    EXPECT_TRUE(read->Equals(f.get()));
    EXPECT_EQ(read->GetSqlText(), text);
    const auto copy = f->Clone(nullptr);
    EXPECT_TRUE(copy->Equals(f.get()));
    // Every proper prefix of the stream, from no bytes to all but the last, must raise an error
    // and not give a partial tree. The full length is left out because it has just been read with
    // success.
    for (size_t n = 0; n < bytes.size(); ++n)
      EXPECT_NE(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }), "")
          << n;
  }
  // The enumerations are checked on reading: TRIM mode 0..2, EXTRACT
  // field 0..6 (the last four bytes of their streams).
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  // The bad values lie just outside what is accepted: 3 for the TRIM mode, 7 and -1 on either side
  // of the EXTRACT fields, and 2 for the octets flag, which is stored as a number but allows only
  // 0 and 1.
  for (const auto& [c, bad] : std::vector<std::pair<TFuncCase, int32_t>>{
           {{"TRIM", {"", "'a'"}}, 3}, {{"EXTRACT", {"NULL"}, 1}, 7},
           {{"EXTRACT", {"NULL"}, 1}, -1}, {{"POSITION", {"'a'", "'b'"}}, 2}}) {
    TBytes bytes = WriteTree(*Make(nullptr, c));
    // Overwriting in place keeps the stream at its full length, so the refusal comes from the
    // value and not from a stream that ends too early.
    std::memcpy(bytes.data() + bytes.size() - 4, &bad, 4);
    EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible) << c.Kind << " " << bad;
  }
  // A COALESCE without arguments does not read back.
  TBytes empty = WriteTree(*Make(nullptr, {"COALESCE", {"1"}}));
  // Keeps the first 22 bytes of a valid one-argument stream, up to the argument count, and then
  // puts a count of zero in place of the rest. The sum has to follow the stream layout: if what
  // precedes the count changes in size, the zeros land elsewhere and the test no longer tries an
  // empty list.
  empty.resize(1 + 4 + 1 + 16);
  const TBytes zero = {0, 0, 0, 0};
  empty.insert(empty.end(), zero.begin(), zero.end());
  EXPECT_EQ(ErrorText([&] { ReadTree(empty); }), incompatible);
}

TEST_F(nxsqlSimpleFunc, GoldenStreamOfASearchedCase) {
  // A round trip cannot notice a format change made to writer and reader alike. Comparing with
  // stored bytes does, and so guards streams that were written earlier.
  auto f = Make(nullptr, {"SCASE", {"'z'", "1 = 1", "'a'"}});
  const TBytes bytes = WriteTree(*f);
  EXPECT_EQ(bytes,
            nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "case_searched.hex")));
  EXPECT_TRUE(ReadTree(bytes)->Equals(f.get()));
}

TEST_F(nxsqlSimpleFunc, GoldenStreamOfASimpleCase) {
  // The operand and the slot-based clauses of the simple form are written by other node types, so
  // this form has a stored stream of its own. The arguments stand for CASE 1 WHEN 1 THEN 'a' ELSE
  // 'z' END.
  auto f = Make(nullptr, {"CASE", {"1", "'z'", "1", "'a'"}});
  const TBytes bytes = WriteTree(*f);
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "case_simple.hex")));
  EXPECT_TRUE(ReadTree(bytes)->Equals(f.get()));
}

// ------------------------------------------------------ differential (SQLite)

// A statement of one function factor over parameters, built top-down so
// that each marker is numbered under the script.
struct TParamTree {
  // Owns the whole tree. Statement and Factor are plain pointers into it and must not be used once
  // the TParamTree is gone.
  std::unique_ptr<TnxSqlBlock> Script;
  TnxTestExprStatement* Statement = nullptr;
  TnxSqlFacFunc* Factor = nullptr;

  TParamTree() {
    Script = std::make_unique<TnxSqlBlock>(nullptr);
    auto statement = std::make_unique<TnxTestExprStatement>(Script.get());
    // Saved before the move below leaves the local pointer empty. Statement is attached to the
    // script before anything is built beneath it, so a marker created later finds a complete chain
    // of parents.
    Statement = statement.get();
    Script->AddStatement(std::move(statement));
    Statement->Expr = std::make_unique<TnxSqlSimpleExpression>(Statement);
    auto* term = Statement->Expr->AddTerm(std::make_unique<TnxSqlTerm>(Statement->Expr.get()));
    // The factor is left without a function. The test gives it one with SetFunc before it binds or
    // evaluates anything.
    Factor = static_cast<TnxSqlFacFunc*>(term->AddFactor(std::make_unique<TnxSqlFacFunc>(term)));
  }
};

TEST_F(nxsqlSimpleFunc, BoundValuesAgreeWithSqlite) {
  // Left out as dialect differences: texts that are not clean numbers cast
  // to numbers (SQLite reads their leading digits, this engine refuses
  // them) and doubles beyond 64 bits cast to integers (SQLite clamps).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // One function in two shapes: the SQL that SQLite runs and a factory for the matching node.
  // Params says how many values to bind on both sides. The factory must create its "?" markers in
  // the order ?1, ?2, or the two sides would receive their values swapped.
  struct TForm {
    const char* Sql;
    int Params;
    std::function<std::unique_ptr<TnxSqlSimpleFunc>(TnxSqlNode*, TExpressionMaker&)> Make;
  };
  // Declared ahead of forms because one of the factories keeps a reference to it.
  TConditionMaker conditions;
  // Makes a factory for one target type. The inner lambda captures type by value, since it runs
  // long after this call has returned.
  const auto cast = [](TnxFieldType type) {
    return [type](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
      auto f = std::make_unique<TnxSqlsfCast>(p);
      f->TargetType = type;
      f->SetArg(0, e(f.get(), "?"));
      return f;
    };
  };
  const std::vector<TForm> forms = {
      {"SELECT COALESCE(?1, ?2)", 2,
       [](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
         auto f = std::make_unique<TnxSqlsfCoalesce>(p);
         f->AddArgument(e(f.get(), "?"));
         f->AddArgument(e(f.get(), "?"));
         return f;
       }},
      {"SELECT NULLIF(?1, ?2)", 2,
       [](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
         auto f = std::make_unique<TnxSqlsfNullIf>(p);
         f->SetArg(0, e(f.get(), "?"));
         f->SetArg(1, e(f.get(), "?"));
         return f;
       }},
      {"SELECT CASE ?1 WHEN ?2 THEN 'then' ELSE 'else' END", 2,
       [](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
         auto f = std::make_unique<TnxSqlsfCase>(p);
         // The operand's marker comes into being before the WHEN value's, which makes it parameter
         // 0, the counterpart of ?1. The ELSE text holds no marker, so it can be set last.
         f->SetArg(0, e(f.get(), "?"));
         auto clause = std::make_unique<TnxSqlSimpleWhenClause>(&f->EnsureSimpleList());
         clause->SetArg(0, e(clause.get(), "?"));
         clause->SetArg(1, e(clause.get(), "'then'"));
         f->EnsureSimpleList().Add(std::move(clause));
         f->SetArg(1, e(f.get(), "'else'"));
         return f;
       }},
      {"SELECT CASE WHEN ?1 IS NULL THEN 'then' ELSE 'else' END", 1,
       [&conditions](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
         auto f = std::make_unique<TnxSqlsfCase>(p);
         auto clause = std::make_unique<TnxSqlWhenClause>(&f->EnsureSearchedList());
         clause->SetCond(conditions(clause.get(), "? IS NULL"));
         clause->SetResult(e(clause.get(), "'then'"));
         f->EnsureSearchedList().Add(std::move(clause));
         f->SetArg(1, e(f.get(), "'else'"));
         return f;
       }},
      {"SELECT CAST(?1 AS INTEGER)", 1, cast(nxtInt64)},
      {"SELECT CAST(?1 AS REAL)", 1, cast(nxtDouble)},
      {"SELECT TRIM(?1)", 1,
       [](TnxSqlNode* p, TExpressionMaker& e) -> std::unique_ptr<TnxSqlSimpleFunc> {
         // With slot 1 left empty, the parameter is the text to trim. SetMode is not called, so
         // the node's initial mode has to agree with SQLite's TRIM, which strips spaces from both
         // ends.
         auto f = std::make_unique<TnxSqlsfTrim>(p);
         f->SetArg(0, e(f.get(), "?"));
         return f;
       }},
  };
  // 7, 7.0 and '7' are all present to test equality across types: for bound parameters SQLite
  // takes the first two as equal and the text as different, so NULLIF(7, 7.0) is NULL and
  // NULLIF(7, '7') is 7. INT64_MAX and 1e300 try the edges of the casts.
  const std::vector<Variant> values = {
      Variant(int64_t(0)), Variant(int64_t(7)), Variant(int64_t(-3)), Variant(INT64_MAX),
      Variant(2.5), Variant(-0.125), Variant(7.0), Variant(1e300),
      Variant("ab"), Variant(" ab  "), Variant(""), Variant("12"), Variant("-3.5"), Variant("7"),
      Variant::Null()};
  // The field type declared along with each bound value. Null has no type of its own and goes in
  // as a string.
  const auto typeOf = [](const Variant& v) {
    return v.VarType() == varDouble ? nxtDouble : v.VarType() == varInt64 ? nxtInt64 : nxtNullString;
  };
  int compared = 0;
  for (const TForm& form : forms) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, form.Sql, -1, &statement, nullptr), SQLITE_OK);
    for (const Variant& a : values)
      for (const Variant& b : values) {
        // A form with one parameter needs a single pass over b. The addresses are compared, not
        // the values, so exactly the first element counts, whatever it holds.
        if (form.Params == 1 && &b != &values[0]) continue;
        const bool isTrim = std::string(form.Sql).find("TRIM") != std::string::npos;
        if (isTrim && !a.IsString() && !a.IsNull()) continue;  // TRIM takes texts
        SCOPED_TRACE(std::string(form.Sql) + " with " + VarToStr(a) + ", " + VarToStr(b));
        // SQLite refuses new bindings on a statement that has been stepped and not reset. Old
        // bindings survive the reset, but all parameters are bound again below.
        sqlite3_reset(statement);
        const Variant* args[] = {&a, &b};
        for (int i = 0; i < form.Params; ++i) {
          const Variant& v = *args[i];
          // Null comes first because the last branch takes whatever is neither integer nor double
          // as text. Text is bound with SQLITE_TRANSIENT, so SQLite makes its own copy and does
          // not depend on the buffer behind c_str(). SQLite counts parameters from 1, the script
          // from 0.
          if (v.IsNull())
            sqlite3_bind_null(statement, i + 1);
          else if (v.VarType() == varInt64)
            sqlite3_bind_int64(statement, i + 1, v.AsInt64());
          else if (v.VarType() == varDouble)
            sqlite3_bind_double(statement, i + 1, v.AsDouble());
          else
            sqlite3_bind_text(statement, i + 1, v.AsString().c_str(), -1, SQLITE_TRANSIENT);
        }
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // A new tree for each pair, so nothing kept from an earlier evaluation can affect this
        // one. The function has to be in place before SetParam, as its markers are what the values
        // are bound to.
        TParamTree tree;
        tree.Factor->SetFunc(form.Make(tree.Factor, E));
        for (int i = 0; i < form.Params; ++i)
          tree.Script->SetParam(i, *args[i], 0, nullptr, typeOf(*args[i]));
        Variant value;
        // A refused conversion or an overflow, as when 'ab' or 1e300 is cast to INTEGER, drops the
        // pair without counting it. Any other exception leaves the test and fails it.
        try {
          tree.Statement->Expr->GetValue(&Context, value);
        } catch (const EConvertError&) {
          continue;
        } catch (const EIntOverflow&) {
          continue;
        }
        ++compared;
        // SQLite's result type decides how to compare, so the kind of value must agree as well as
        // the value: an integer there has to be ordinal here, and a float has to be a float.
        // Doubles are compared exactly, without a tolerance.
        switch (sqlite3_column_type(statement, 0)) {
          case SQLITE_NULL: EXPECT_TRUE(value.IsNull()) << VarToStr(value); break;
          case SQLITE_INTEGER:
            EXPECT_TRUE(value.IsOrdinal()) << VarToStr(value);
            EXPECT_EQ(value.AsInt64(), sqlite3_column_int64(statement, 0));
            break;
          case SQLITE_FLOAT:
            EXPECT_TRUE(value.IsFloat()) << VarToStr(value);
            EXPECT_EQ(value.AsDouble(), sqlite3_column_double(statement, 0));
            break;
          default:
            EXPECT_EQ(value.AsString(),
                      reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            break;
        }
      }
    // Must come before the close below, since sqlite3_close does not close a connection that still
    // has unfinalized statements.
    sqlite3_finalize(statement);
  }
  // Guards against the catch blocks swallowing too much. Three forms with 15 x 15 pairs give 675,
  // three with one parameter give 45, and TRIM adds 7 for the six texts and null, so 727
  // comparisons are possible before any are dropped.
  EXPECT_GT(compared, 500);
  sqlite3_close(db);
}

// The fixture's items go through the real grammar, so the text forms of
// CASE, COALESCE, NULLIF, CAST and TRIM are covered with their values.
TEST_F(nxsqlSimpleFunc, ColumnFixtureAgreesWithSqlite) {
  TnxSqlContext context(nullptr, 0.0);
  // Takes one item from text to value: scan, recognize, build the tree, bind, evaluate. The order
  // is fixed, because the markers that SetParam fills exist only after BuildTree. A failed scan or
  // parse is thrown with its message, since there is no value to return.
  const auto evaluate = [&](const std::string& ours,
                            const std::vector<std::pair<Variant, TnxFieldType>>& params) {
    auto scan = ScanSql(U16(ours));
    if (!scan.Ok) throw std::runtime_error(nxSqlInvalidTokenText(*scan.List));
    TExpressionParser parser(scan.List.get());
    if (!parser.Recognize()) throw std::runtime_error(nxSqlSyntaxErrorText(parser));
    parser.BuildTree();
    for (size_t p = 0; p < params.size(); ++p)
      parser.Holder->SetParam(int32_t(p), params[p].first, 0, nullptr, params[p].second);
    Variant value;
    parser.Expression->GetValue(&context, value);
    return value;
  };
  // The lower bound makes the test fail if the fixture is empty or shrinks to a few items, where
  // agreement alone would prove little.
  EXPECT_GT(CompareQueryFixture("case-cast.sql", evaluate, CheckSqliteValue), 150);
}

}  // namespace
}  // namespace nx::test
