/*
 * Checks the query dataset from its SQL text to the reply of an SQL engine double. Text is parsed
 * into markers and named parameters, the values are sent in the engine's binary format, and the
 * double records each call and answers as its Script says. The tests then look at the resulting
 * cursor, counts, log or error. The QueryTest fixture attaches the double before the database is
 * set up and fills Orders with three records. Tests change the Script before running a query, and
 * several count the live cursors and statements afterwards to prove that nothing is left in the
 * engine.
 */
#include "nxdbQuery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "engine/dataset/SqlEngineDouble.h"
#include "engine/dataset/TableDataset.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Nothing reads this pointer; its initializer registers the environment before the tests start.
const auto* const kQueryEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

// Turns bytes into text such as "C3 A9 00", so that a failed comparison can be read. The buffer
// holds two digits, a blank and the terminator; the last blank is removed, and empty input gives
// an empty string.
std::string Hex(const TnxDynByteArray& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Gives the four bytes of a number in the machine's own order, which is how the raw replies and
// messages below are put together. The explicit length keeps zero bytes in the string.
std::string Int32Bytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct QueryTest : ::testing::Test {
  QueryTest() {
    // The double is attached before OpenWithOrders, so the engine already has it when the tables
    // are set up. The QueryNoEngine test does without this fixture for the opposite case.
    Sql = nxCreateComponent<TTestSqlEngine>();
    M.Engine->SetSqlEngine(Sql.get());
    OpenWithOrders(M);
    TTestTable table(M.Database.get());
    table.Open();
    // Stores Ids 1 to 3 with Names "N1" to "N3"; the tests that read records back or follow a
    // master rely on these values and their order.
    for (int32_t id = 1; id <= 3; ++id) {
      table.Append();
      table.FieldByName("Id").SetAsInteger(id);
      table.FieldByName("Name").SetAsString("N" + std::to_string(id));
      table.Post();
    }
  }

  // Makes an unprepared, closed query on the module's database. Setting the text also parses it,
  // so its parameters can be reached right after this call. The component name is set because the
  // error tests look for it in messages.
  std::unique_ptr<TnxQuery> NewQuery(std::string_view sql = "SELECT * FROM Orders") {
    auto q = std::make_unique<TnxQuery>();
    q->SetName("nxQuery1");
    q->SetDatabase(M.Database.get());
    q->SetSQLText(sql);
    return q;
  }

  // These two counts are the leak check: a test that has closed or destroyed its query expects
  // them to be 0.
  int32_t LiveCursors() const { return M.Live(nxokCursor); }
  int32_t LiveStatements() const { return M.Live(nxokStatement); }

  // Declared first: the engine goes before its SQL engine.
  TnxComponentPtr<TTestSqlEngine> Sql;
  TDataModule M;
};

// ---------------------------------------------------------------- parsing

TEST(QueryParse, ReferencesBecomeMarkers) {
  struct TCase {
    const char* Text;
    const char* Processed;
    std::vector<std::string> Names;
  };
  // A name ends at blanks, tabs, line breaks, brackets, operators, commas and semicolons. A quoted
  // name loses its quotes and may hold blanks, and without a closing quote it runs to the end of
  // the text. A double colon, literals and comments are copied unchanged; block comments nest, so
  // the first closing mark in that case does not end the comment. In the last case the third quote
  // opens yet another level, so :p still lies inside a literal.
  const TCase cases[] = {
      {"SELECT * FROM T WHERE A = :a AND B=:b", "SELECT * FROM T WHERE A = ? AND B=?", {"a", "b"}},
      {"x::y :p", "x::y ?", {"p"}},
      {"'a :x' \":y\" :z", "'a :x' \":y\" ?", {"z"}},
      {"-- :x\n:y", "-- :x\n?", {"y"}},
      {"// :x\r:y", "// :x\r?", {"y"}},
      {"/* :x /* :y */ :z */ :w", "/* :x /* :y */ :z */ ?", {"w"}},
      {"WHERE n = :\"a b\" + 1", "WHERE n = ? + 1", {"a b"}},
      {"WHERE n = :\"open", "WHERE n = ?", {"open"}},
      {"WHERE d = :lookupdate", "WHERE d = ?", {"lookupdate"}},
      {":a\t:b\n:c\r:d :e(:f):g*:h+:i,:j-:k/:l;:m<:n=:o>", "?\t?\n?\r? ?(?)?*?+?,?-?/?;?<?=?>",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}},
      // A quote of the other kind opens a nested literal, the same kind
      // closes the innermost: five levels, the sixth quote is text, and
      // five closing quotes end the literal.
      {"'\"'\"'\"'\"'\"' :p", "'\"'\"'\"'\"'\"' ?", {"p"}},
      {"'a''b' :p", "'a''b' ?", {"p"}},
      {"'it\"s' :p", "'it\"s' :p", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TParams params;
    std::u16string processed;
    TnxQuery::ParseParams(AnsiToWide(c.Text), true, &params, processed);
    EXPECT_EQ(WideToAnsi(processed), c.Processed);
    std::vector<std::string> names;
    for (int32_t i = 0; i < params.Count(); ++i) {
      names.push_back(params.Items(i).Name);
      // The text tells nothing about types, so a parsed parameter stays unknown until the program,
      // a master or stored data gives it one.
      EXPECT_EQ(params.Items(i).DataType, ftUnknown);
      EXPECT_EQ(params.Items(i).ParamType, ptUnknown);
    }
    EXPECT_EQ(names, c.Names);
  }
}

TEST(QueryParse, MarkersAreNumberedOutsideLiteralsOnly) {
  // Only markers outside literals, quoted names and comments count. The text has five question
  // marks, of which the second becomes :P1 and the fifth :P2.
  EXPECT_EQ(WideToAnsi(nxNumberSqlMarkers(
                u"UPDATE T SET Note = 'why?' WHERE Id = ? -- ?\n AND \"a?\" = ?")),
            "UPDATE T SET Note = 'why?' WHERE Id = :P1 -- ?\n AND \"a?\" = :P2");
  EXPECT_EQ(WideToAnsi(nxNumberSqlMarkers(u"UPDATE T SET A = ? WHERE B = ?")),
            "UPDATE T SET A = :P1 WHERE B = :P2");
}

// ---------------------------------------------------- without SQL engine

TEST(QueryNoEngine, OpenAndExecRaise12289NamingTheQuery) {
  // Uses a module of its own, because the QueryTest fixture would attach an SQL engine.
  TDataModule m;
  m.Database->Open();
  TnxQuery q;
  q.SetName("nxQuery1");
  q.SetDatabase(m.Database.get());
  q.SetSQLText("SELECT * FROM Orders");
  // The plus sign turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  for (auto run : {+[](TnxQuery& x) { x.Open(); }, +[](TnxQuery& x) { x.ExecSQL(); },
                   +[](TnxQuery& x) { x.Prepare(); }}) {
    const EnxDatabaseError e = CatchDatabaseError([&] { run(q); });
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_NE(e.Message.find("nxQuery1"), std::string::npos) << e.Message;
    EXPECT_NE(e.Message.find("An SQL Engine is required"), std::string::npos) << e.Message;
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(q.Prepared());
  }
  // None of the three attempts may leave a statement behind in the engine.
  EXPECT_EQ(m.Live(nxokStatement), 0);
}

// ------------------------------------------------------------ SQL changes

TEST_F(QueryTest, SameTextKeepsTheQueryOpenAndPrepared) {
  auto q = NewQuery();
  q->Prepare();
  q->Open();
  ASSERT_TRUE(q->Active());
  // Setting equal text counts as no change; only different text closes the query and gives up its
  // statement.
  q->SetSQLText("SELECT * FROM Orders");
  EXPECT_TRUE(q->Active());
  EXPECT_TRUE(q->Prepared());
  q->SetSQLText("SELECT * FROM Orders WHERE Id = :id");
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  // The text is kept as lines, so the processed form ends with a line break even though none was
  // given.
  EXPECT_EQ(WideToAnsi(q->ProcessedText()), "SELECT * FROM Orders WHERE Id = ?\r\n");
  // A change of the lines themselves runs the handler once.
  q->SQL().Add("AND Name = :name");
  EXPECT_EQ(q->Params().Count(), 2);
}

TEST_F(QueryTest, ParamsKeepValuesByNameAndParamCheckOffLeavesThem) {
  auto q = NewQuery("SELECT * FROM Orders WHERE Id = :id AND Name = :name");
  q->Params().ParamByName("name").SetValue(Variant("N1"));
  // Values follow names regardless of case: "N1" moves from the second place to the first, because
  // :NAME matches the old name, while the new qty starts out null.
  q->SetSQLText("SELECT * FROM Orders WHERE Name = :NAME OR Qty = :qty");
  ASSERT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(q->Params().Items(0).Value().AsString(), "N1");
  EXPECT_TRUE(q->Params().Items(1).IsNull());

  // With the check off, a new text leaves both the parameter list and the reference itself
  // untouched, so :other is not turned into a marker.
  q->SetParamCheck(false);
  q->SetSQLText("SELECT * FROM Orders WHERE Id = :other");
  EXPECT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(WideToAnsi(q->ProcessedText()), "SELECT * FROM Orders WHERE Id = :other\r\n");
}

TEST_F(QueryTest, ProcessedTextEndsAtItsFirstZero) {
  // The length of 12 takes in the zero and the " :x" behind it; without it the string would
  // already end at the zero and the test would prove nothing.
  auto q = NewQuery(std::string("SELECT 1\0 :x", 12));
  EXPECT_EQ(WideToAnsi(q->ProcessedText()), "SELECT 1");
}

// ------------------------------------------------------------- parameters

TEST_F(QueryTest, ParametersTravelInTheEngineFormat) {
  struct TCase {
    const char* Name;
    TFieldType Type;
    Variant Value;
    uint8_t FieldType;
    std::string Data;
  };
  std::vector<uint8_t> blob = {1, 2, 3};
  // The date 2.0 travels as the day number 693596, which is 693594 more, and the currency as its
  // raw 12345, or hex 3039, low byte first. The ANSI text becomes UTF-8 with one closing zero, and
  // wide text ends with two zero bytes. A null carries no data but still needs a field type, which
  // is nxtBoolean for ftFMTBcd.
  const TCase cases[] = {
      {"date", ftDate, Variant::FromDateTime(2.0), nxtDate, "5C 95 0A 00"},
      {"text", ftString, Variant("\xE9"), nxtNullString, "C3 A9 00"},
      {"wide", ftWideString, Variant(u"\u00E9z"), nxtWideString, "E9 00 7A 00 00 00"},
      {"big", ftLargeint, Variant(int64_t{0x0102030405}), nxtInt64, "05 04 03 02 01 00 00 00"},
      {"money", ftBCD, Variant(Currency::FromRaw(12345)), nxtBCD, "39 30 00 00 00 00 00 00"},
      {"bytes", ftBlob, Variant::FromBytes(blob), nxtBlob, "01 02 03"},
      {"none", ftInteger, Variant::Null(), nxtInt32, ""},
      {"nullfmt", ftFMTBcd, Variant::Null(), nxtBoolean, ""},
  };
  auto q = NewQuery("UPDATE Orders SET Name = :x");
  // Parsing has already added x, which would make the sent list one longer than the cases.
  q->Params().Clear();
  for (const TCase& c : cases) {
    TParam& p = q->Params().CreateParam(c.Type, c.Name, ptInput);
    // A null case is left unassigned, which is the state a parameter has before it gets a value.
    if (!c.Value.IsNull()) p.SetValue(c.Value);
  }
  // A script without a table answers without a result cursor, as an UPDATE does.
  Sql->Script.Table.clear();
  q->ExecSQL();
  ASSERT_EQ(Sql->Calls.size(), 1u);
  const TnxSqlParamList& sent = Sql->Calls[0].Params;
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(sent[i].Name, cases[i].Name);
    EXPECT_EQ(sent[i].Kind, 1);
    EXPECT_EQ(sent[i].FieldType, cases[i].FieldType);
    EXPECT_EQ(Hex(sent[i].Data), cases[i].Data);
  }
}

TEST_F(QueryTest, ATypeWithoutConverterIsRefusedNamingTheQuery) {
  // A null ftFMTBcd can be sent, as the format test shows, but a value of that type cannot.
  // Conversion fails before the SQL engine is asked, which is why no call is recorded at the end.
  for (TFieldType type : {ftFMTBcd, ftVarBytes}) {
    auto q = NewQuery("UPDATE Orders SET Name = :x");
    q->Params().Items(0).DataType = type;
    q->Params().Items(0).SetValue(type == ftFMTBcd ? Variant(int32_t{5})
                                                   : Variant::FromBytes({1, 2}));
    Sql->Script.Table.clear();
    const EnxDatabaseError e = CatchDatabaseError([&] { q->ExecSQL(); });
    EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDPARAM);
    EXPECT_NE(e.Message.find("nxQuery1"), std::string::npos);
  }
  EXPECT_TRUE(Sql->Calls.empty());
}

TEST_F(QueryTest, OutputParametersComeBackOrAreRefused) {
  auto q = NewQuery("UPDATE Orders SET Qty = :q WHERE Id = :id");
  q->Params().Items(0).DataType = ftInteger;
  q->Params().Items(0).ParamType = ptInputOutput;
  q->Params().Items(0).SetValue(Variant(int32_t{1}));
  q->Params().Items(1).DataType = ftString;
  q->Params().Items(1).ParamType = ptOutput;
  Sql->Script.Table.clear();

  // One entry stands for each parameter, in the same order. Kind 3 answers ptInputOutput and kind
  // 2 ptOutput; the data are the number 42, hex 2A, and a UTF-8 letter with its closing zero.
  TnxSqlParamList outputs(2);
  outputs[0].Kind = 3;
  outputs[0].FieldType = nxtInt32;
  outputs[0].Data = {0x2A, 0, 0, 0};
  outputs[1].Kind = 2;
  outputs[1].FieldType = nxtNullString;
  outputs[1].Data = {0xC3, 0xA9, 0};
  Sql->Script.Outputs = outputs;
  // Runs once through direct execution and once through a prepared statement, since both have to
  // fetch the outputs.
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    // Clears the text left by the first round, so the second round has to bring it back itself.
    q->Params().Items(1).Clear();
    if (prepared) q->Prepare();
    q->ExecSQL();
    EXPECT_EQ(q->Params().Items(0).Value().AsInteger(), 42);
    EXPECT_EQ(q->Params().Items(1).Value().AsWideString(), u"\u00E9");
  }

  struct TBad {
    const char* Why;
    size_t Count;
    uint8_t FirstKind;
  };
  // The first reply holds one entry for two parameters. The second has the right count, but its
  // first entry is of kind 1, an input, where 3 is expected.
  for (const TBad& bad : {TBad{"count", 1, 3}, TBad{"kind", 2, 1}}) {
    SCOPED_TRACE(bad.Why);
    TnxSqlParamList wrong = outputs;
    wrong.resize(bad.Count);
    wrong[0].Kind = bad.FirstKind;
    Sql->Script.Outputs = wrong;
    const EnxDatabaseError e = CatchDatabaseError([&] { q->ExecSQL(); });
    EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDPARAM);
  }
}

// ----------------------------------------------------------------- stages

TEST_F(QueryTest, StageFailuresShowTheEngineMessageOrThePlainCode) {
  struct TCase {
    TSqlStage Stage;
    const char* Prefix;
  };
  const TCase cases[] = {
      {TSqlStage::Prepare, "Query preparation failed: "},
      {TSqlStage::SetParams, "Query set parameters failed: "},
      {TSqlStage::Execute, "Query execution failed: "},
      {TSqlStage::GetParams, "Query get parameters failed: "},
  };
  for (const TCase& c : cases) {
    // Each stage is tried with and without an earlier Prepare, and each of those with three
    // message forms, which makes 24 runs.
    for (bool prepared : {false, true}) {
      for (int form = 0; form < 3; ++form) {  // message, none, damaged length
        SCOPED_TRACE(::testing::Message() << c.Prefix << " prepared " << prepared << " form "
                                          << form);
        auto q = NewQuery("SELECT * FROM Orders WHERE Id = :id");
        q->Params().Items(0).DataType = ftInteger;
        // An input and output parameter makes both parameter stages take part in the run; without
        // it, setting or fetching parameters would have nothing to do.
        q->Params().Items(0).ParamType = ptInputOutput;
        q->Params().Items(0).SetValue(Variant(int32_t{1}));
        // Starts from a default script, so that a message or failure stage from the run before
        // does not carry over.
        Sql->Script = {};
        Sql->Script.FailAt = c.Stage;
        if (form == 0) Sql->Script.FailMessage = "bad thing";
        // The length claims 50 bytes but only five follow, so the message cannot be used and the
        // error must look as if there were none.
        if (form == 2) Sql->Script.RawMessage = Int32Bytes(50) + "short";
        // Without an earlier Prepare, the open itself meets the preparation failure, and then
        // there is no prepared state to lose.
        const bool prepareFails = prepared && c.Stage == TSqlStage::Prepare;
        const EnxDatabaseError e = CatchDatabaseError([&] {
          // When this throws, Open is not reached; the caught error is then that of Prepare.
          if (prepared) q->Prepare();
          q->Open();
        });
        EXPECT_EQ(e.ErrorCode(), 10241);
        const size_t at = e.Message.find(c.Prefix);
        if (form == 0) {
          ASSERT_NE(at, std::string::npos) << e.Message;
          EXPECT_NE(e.Message.find(std::string(c.Prefix) + "\r\nbad thing [$"),
                    std::string::npos)
              << e.Message;
        } else {
          // Without a usable message the stage text is left out as well, and only the plain code
          // is reported.
          EXPECT_EQ(at, std::string::npos) << e.Message;
        }
        EXPECT_FALSE(q->Active());
        // A failure in a later stage keeps the statement that the program prepared itself; it can
        // be run again.
        EXPECT_EQ(q->Prepared(), prepared && !prepareFails);
        // The query goes first, because one that is still prepared rightly holds a live statement.
        q.reset();
        EXPECT_EQ(LiveCursors(), 0);
        EXPECT_EQ(LiveStatements(), 0);
      }
    }
  }
}

TEST_F(QueryTest, AFailedExecutionTakesItsLogFromTheException) {
  auto q = NewQuery();
  Sql->Script.FailAt = TSqlStage::Execute;
  // The log travels inside the message as a key and value between two marks. Its value is split at
  // the comma, which gives two log lines.
  Sql->Script.FailMessage = "broken " + std::string(nxKeyValueStart) + "SqlLog=first,second" +
                            std::string(nxKeyValueEnd);
  CatchDatabaseError([&] { q->Open(); });
  ASSERT_EQ(q->StatementLog().Count(), 2);
  EXPECT_EQ(q->StatementLog()[0], "first");
  EXPECT_EQ(q->StatementLog()[1], "second");
}

// ------------------------------------------------------------------ reply

TEST_F(QueryTest, AResultCursorGivesFieldsAndRecords) {
  auto q = NewQuery();
  Sql->Script.RowsRead = 3;
  // The empty line is dropped, so the log has two entries and "three" is at index 1.
  Sql->Script.Log = {"one", "", "three"};
  q->Open();
  ASSERT_TRUE(q->Active());
  EXPECT_EQ(q->FieldByName("Name").DataType(), ftString);
  std::vector<std::string> names;
  for (q->First(); !q->Eof(); q->Next()) names.push_back(q->FieldByName("Name").AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"N1", "N2", "N3"}));
  // A statement with a result cursor has no count of affected rows and reports -1; the rows read
  // come from the reply.
  EXPECT_EQ(q->RowsAffected(), -1);
  EXPECT_EQ(q->RowsRead(), 3);
  ASSERT_EQ(q->StatementLog().Count(), 2);
  EXPECT_EQ(q->StatementLog()[1], "three");
  EXPECT_FALSE(q->CanModify());
  ASSERT_EQ(Sql->Calls.size(), 1u);
  EXPECT_EQ(WideToAnsi(Sql->Calls[0].Text), "SELECT * FROM Orders\r\n");
  EXPECT_EQ(Sql->Calls[0].Kind, 0);
  EXPECT_EQ(Sql->Calls[0].CursorKind, 0);
  // Not prepared before the open: closing leaves nothing behind.
  q->Close();
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(LiveCursors(), 0);
  EXPECT_EQ(LiveStatements(), 0);
}

TEST_F(QueryTest, LiveOnlyWhenAskedAndGiven) {
  struct TCase {
    bool RequestLive;
    bool CanBeLive;
    bool ReadOnly;
    bool Modifiable;
  };
  // Editing needs all three: the program asks for a live result, the engine can give one, and the
  // query is not read-only. The third case still sends cursor kind 2, so read-only is applied by
  // the dataset and does not change what is asked of the engine.
  for (const TCase& c : {TCase{false, true, false, false}, TCase{true, false, false, false},
                         TCase{true, true, true, false}, TCase{true, true, false, true}}) {
    auto q = NewQuery();
    q->SetRequestLive(c.RequestLive);
    q->SetReadOnly(c.ReadOnly);
    Sql->Script.CanBeLive = c.CanBeLive;
    q->Open();
    EXPECT_EQ(q->CanModify(), c.Modifiable);
    EXPECT_EQ(Sql->Calls.back().CursorKind, c.RequestLive ? 2 : 0);
    if (c.Modifiable) {
      q->Edit();
      q->FieldByName("Name").SetAsString("Changed");
      q->Post();
    }
    // The setting decides which cursor is requested, so it cannot change while the query is open.
    EXPECT_THROW(q->SetRequestLive(!c.RequestLive), EDatabaseError);
  }
}

TEST_F(QueryTest, AStatementWithoutResultCountsRowsAffected) {
  auto q = NewQuery("UPDATE Orders SET Qty = 1");
  Sql->Script.Table.clear();
  // With no cursor in the answer, the count of 3 comes through RowsAffected instead of the -1 that
  // a result set gives.
  Sql->Script.RowsAffected = 3;
  Sql->Script.Log = {"3 rows"};
  q->ExecSQL();
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->RowsAffected(), 3);
  ASSERT_EQ(q->StatementLog().Count(), 1);
  EXPECT_EQ(LiveCursors(), 0);
  // Open of such a statement leaves the dataset closed.
  q->Open();
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->RowsAffected(), 3);
}

TEST_F(QueryTest, ADamagedReplyRaises15498AndFreesTheCursor) {
  const std::string tail = Int32Bytes(0) + Int32Bytes(0);
  struct TCase {
    const char* Why;
    bool Cursor;
    std::string Reply;
  };
  // A reply with a cursor starts with a zero byte, followed by the record count, the rows read and
  // the number of log lines, four bytes each. Each line is then a length and its characters. The
  // cases break off in front of one of these parts, promise two lines but hold one, or claim nine
  // characters where one follows. Without a cursor, two bytes are too few for the affected rows.
  const TCase cases[] = {
      {"empty", true, ""},
      {"no record count", true, std::string(1, '\0') + "ab"},
      {"no rows read", true, std::string(1, '\0') + Int32Bytes(0)},
      {"more lines than there", true,
       std::string(1, '\0') + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(2) + Int32Bytes(1) + "x"},
      {"line past the end", true,
       std::string(1, '\0') + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(1) + Int32Bytes(9) + "x"},
      {"no rows affected", false, "ab"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    auto q = NewQuery();
    Sql->Script = {};
    if (!c.Cursor) Sql->Script.Table.clear();
    Sql->Script.RawReply = c.Reply;
    const EnxDatabaseError e = CatchDatabaseError([&] { q->Open(); });
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
    EXPECT_FALSE(q->Active());
    // The cursor was already open when the reply turned out to be damaged, so the failed open has
    // to free it.
    EXPECT_EQ(LiveCursors(), 0);
  }
  // A well-formed reply with a negative line length skips the line.
  auto q = NewQuery();
  Sql->Script = {};
  // Two lines are announced: the first has length -4 and no characters, so reading goes straight
  // on to the second, of length 2.
  Sql->Script.RawReply =
      std::string(1, '\0') + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(2) + Int32Bytes(-4) +
      Int32Bytes(2) + "ok";
  q->Open();
  ASSERT_EQ(q->StatementLog().Count(), 1);
  EXPECT_EQ(q->StatementLog()[0], "ok");
}

// ------------------------------------------------------- preparing state

TEST_F(QueryTest, PreparedStatementIsReusedAndGoesWithTheDatabase) {
  auto q = NewQuery("SELECT * FROM Orders WHERE Id = :id");
  q->Params().Items(0).DataType = ftInteger;
  q->Params().Items(0).SetValue(Variant(int32_t{2}));
  q->Prepare();
  EXPECT_TRUE(q->Prepared());
  q->Open();
  q->Close();
  // A new value does not touch the prepared statement; it is sent with the next execution, as the
  // bytes 03 00 00 00 of the second call show.
  q->Params().Items(0).SetValue(Variant(int32_t{3}));
  q->Open();
  // Two opens share one allocated statement that was prepared once, and closing the query in
  // between does not free it.
  EXPECT_EQ(Sql->Prepares, 1);
  EXPECT_EQ(Sql->Allocated, 1);
  ASSERT_EQ(Sql->Calls.size(), 2u);
  EXPECT_EQ(Hex(Sql->Calls[1].Params[0].Data), "03 00 00 00");
  EXPECT_EQ(LiveStatements(), 1);
  // The database stopping closes the query and frees the statement.
  M.Database->Close();
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(M.Live(nxokStatement), 0);
}

TEST_F(QueryTest, EmptyTextIsRefused) {
  auto q = NewQuery("");
  // Both ways in have to refuse the text themselves, with a message that says the statement is
  // missing.
  for (auto run : {+[](TnxQuery& x) { x.Open(); }, +[](TnxQuery& x) { x.Prepare(); }}) {
    const EnxDatabaseError e = CatchDatabaseError([&] { run(*q); });
    EXPECT_NE(e.Message.find(rsnxNoSQLStatement), std::string::npos);
  }
}

// ------------------------------------------------------------------ master

TEST_F(QueryTest, AMasterFillsUnboundParametersAndRerunsTheQuery) {
  TTestTable master(M.Database.get());
  master.SetName("Master");
  master.Open();
  TDataSource source;
  source.SetName("MasterSource");
  source.SetDataSet(&master);
  // The master's current record fills Id by field name, while "bound" keeps the value assigned
  // below.
  auto q = NewQuery("SELECT * FROM Orders WHERE Id = :Id AND Name = :bound");
  q->Params().ParamByName("bound").DataType = ftString;
  q->Params().ParamByName("bound").SetValue(Variant("kept"));
  q->SetDataSource(&source);
  q->Open();
  ASSERT_EQ(Sql->Calls.size(), 1u);
  // The first master record has Id 1, and the parameter also takes its type from that field, which
  // is why four bytes are sent though no type was set.
  EXPECT_EQ(Hex(Sql->Calls[0].Params[0].Data), "01 00 00 00");
  EXPECT_EQ(Hex(Sql->Calls[0].Params[1].Data), "6B 65 70 74 00");
  // The filled parameter stays unbound; if it became bound, the next master record could no longer
  // replace its value.
  EXPECT_FALSE(q->Params().ParamByName("Id").Bound);
  // Moving the master to Id 2 runs the open query again without any call on the query itself.
  master.Next();
  ASSERT_EQ(Sql->Calls.size(), 2u);
  EXPECT_EQ(Hex(Sql->Calls[1].Params[0].Data), "02 00 00 00");
  EXPECT_TRUE(q->Active());

  TDataSource own;
  own.SetName("QuerySource");
  // This source shows the query's own records, so using it as the master would make the query
  // depend on itself. The refusal comes before the old link is given up.
  own.SetDataSet(q.get());
  const EnxDatabaseError e = CatchDatabaseError([&] { q->SetDataSource(&own); });
  EXPECT_NE(e.Message.find("Circular data link with data source [QuerySource]"),
            std::string::npos)
      << e.Message;
  EXPECT_EQ(q->DataSource(), &source);
  q->SetDataSource(nullptr);
}

// --------------------------------------------------------- stored params

TEST_F(QueryTest, ParamDataRoundTripsThroughTheValueStreams) {
  auto q = NewQuery("SELECT * FROM Orders WHERE DATE > :lookupdate AND Name = :n AND Qty = :q");
  // Compared with nothing, parameters count as stored as soon as there are some; the query without
  // parameters further down gives false.
  EXPECT_TRUE(q->ParamDataStored(nullptr));
  q->Params().Items(0).DataType = ftDate;
  q->Params().Items(0).ParamType = ptInput;
  q->Params().Items(0).SetValue(Variant::FromDateTime(45000.0));
  q->Params().Items(1).DataType = ftWideString;
  q->Params().Items(1).SetValue(Variant(u"\u00E9t\u00E9"));
  q->Params().Items(2).DataType = ftFloat;
  q->Params().Items(2).Size = 8;
  q->Params().Items(2).SetValue(Variant(2.5));

  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    q->WriteParamData(writer);
  }
  // The reader starts at the current position, which after writing is the end of the data.
  stream.Seek(0, soFromBeginning);
  TnxQuery copy;
  {
    TnxReader reader(stream);
    copy.ReadParamData(reader);
  }
  EXPECT_TRUE(copy.Params().IsEqual(q->Params()));
  EXPECT_EQ(copy.Params().Items(0).Value().AsDouble(), 45000.0);
  // Against an equal ancestor nothing needs storing, and a single different value, 3.5 in place of
  // 2.5, is enough to change that.
  EXPECT_FALSE(q->ParamDataStored(&copy));
  copy.Params().Items(2).SetValue(Variant(3.5));
  EXPECT_TRUE(q->ParamDataStored(&copy));

  TnxQuery empty;
  EXPECT_FALSE(empty.ParamDataStored(nullptr));

  // A stream cut short is an error, not a crash.
  const int64_t size = stream.Size();
  for (int64_t cut : {size - 1, size / 2, int64_t{1}}) {  // shrinking only
    stream.SetSize(cut);
    stream.Seek(0, soFromBeginning);
    TnxReader reader(stream);
    EXPECT_THROW(copy.ReadParamData(reader), EReadError) << cut;
  }
}

// ------------------------------------------------- the sync program's queries

// Built as a form's reader builds them: the text parsed while loading, the
// parameter from the stored "ParamData".
std::unique_ptr<TnxQuery> FormQuery(TnxDatabase* database, const char* name, const char* sql,
                                    bool paramCheck, bool requestLive, const TParams& stored) {
  auto q = std::make_unique<TnxQuery>();
  // Between BeginLoading and EndLoading the properties arrive one after the other, as they do from
  // a form, so the text is set after the parameter check.
  q->BeginLoading();
  q->SetName(name);
  q->SetDatabase(database);
  q->SetParamCheck(paramCheck);
  q->SetRequestLive(requestLive);
  q->SQL().SetText(sql);
  TnxMemoryStream stream;
  {
    TnxStatementDataSet& holder = *q;
    // Lends the stored parameters to the query just to write them out. They are cleared below, so
    // what the query ends up with comes from the stream alone.
    holder.Params() = stored;
    TnxWriter writer(stream);
    holder.WriteParamData(writer);
  }
  q->Params().Clear();
  stream.Seek(0, soFromBeginning);
  {
    TnxReader reader(stream);
    q->ReadParamData(reader);
  }
  q->EndLoading();
  return q;
}

TEST_F(QueryTest, TheDesktopQueriesRunAsTheSyncProgramBuildsThem) {
  TParams lookup;
  lookup.CreateParam(ftDate, "lookupdate", ptInput).SetValue(Variant::FromDateTime(45000.0));
  const TParams none;
  struct TCase {
    const char* Name;
    const char* Sql;
    bool ParamCheck;
    bool Live;
    bool WithDate;
    const char* Processed;
  };
  // The third query has its parameter check off but still gets a marker, because its text is
  // parsed while loading. Changing the text later with the check off, as an earlier test does,
  // leaves the reference alone.
  const TCase cases[] = {
      {"nxQuery2", "SELECT DISTINCT Name FROM Orders WHERE DATE >= :lookupdate", true, false,
       true, "SELECT DISTINCT Name FROM Orders WHERE DATE >= ?"},
      {"nxQuery3", "SELECT * FROM Orders", true, true, false, "SELECT * FROM Orders"},
      {"nxQuery6", "SELECT DISTINCT Name FROM Orders\r\nWHERE DATE >= :lookupdate", false, false,
       true, "SELECT DISTINCT Name FROM Orders\r\nWHERE DATE >= ?\r\n"},
      {"nxQuery7", "SELECT o.Name FROM Orders o INNER JOIN Orders p ON o.Id = p.Id", true, true,
       false, "SELECT o.Name FROM Orders o INNER JOIN Orders p ON o.Id = p.Id"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto q = FormQuery(M.Database.get(), c.Name, c.Sql, c.ParamCheck, c.Live,
                       c.WithDate ? lookup : none);
    // Compares only as many characters as expected, because the processed text may end in a line
    // break that most of the cases do not list.
    EXPECT_EQ(WideToAnsi(q->ProcessedText()).substr(0, std::strlen(c.Processed)), c.Processed);
    ASSERT_EQ(q->Params().Count(), c.WithDate ? 1 : 0);
    // Replaces the stored date before opening; the parameter's type came with the stored data and
    // need not be set again.
    if (c.WithDate) q->Params().ParamByName("lookupdate").SetValue(Variant::FromDateTime(45001.0));
    q->Open();
    int32_t rows = 0;
    for (q->First(); !q->Eof(); q->Next()) {
      // The count doubles as the expected position: the first record must be "N1", the second "N2"
      // and the third "N3".
      EXPECT_EQ(q->FieldByName("Name").AsString(), "N" + std::to_string(rows + 1));
      ++rows;
    }
    EXPECT_EQ(rows, 3);
    const TSqlCall& call = Sql->Calls.back();
    EXPECT_EQ(call.CursorKind, c.Live ? 2 : 0);
    ASSERT_EQ(call.Params.size(), c.WithDate ? 1u : 0u);
    if (c.WithDate) {
      EXPECT_EQ(call.Params[0].FieldType, nxtDate);
    }
  }
}

// --------------------------------------------------------------- provider

TEST_F(QueryTest, ExecuteStatementNumbersMarkersAndBindsInOrder) {
  TTestTable table(M.Database.get());
  Sql->Script.Table.clear();
  Sql->Script.RowsAffected = 1;
  TParams params;
  params.CreateParam(ftString, "a", ptInput).SetValue(Variant("x"));
  params.CreateParam(ftInteger, "b", ptInput).SetValue(Variant(int32_t{7}));
  std::unique_ptr<TDataSet> result;
  // The markers are first numbered to :P1 and :P2, then parsed back to question marks for the
  // engine. Values are matched by position, so the names a and b play no part, and the question
  // mark in the literal is not counted.
  EXPECT_EQ(table.PSExecuteStatement("UPDATE Orders SET Note = 'why?', Name = ? WHERE Id = ?",
                                     params, &result),
            1);
  ASSERT_NE(result, nullptr);
  // The query that ran the statement is handed to the caller as a plain dataset, and the caller
  // owns it.
  auto* query = dynamic_cast<TnxQuery*>(result.get());
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->SQL().Text(), "UPDATE Orders SET Note = 'why?', Name = :P1 WHERE Id = :P2\r\n");
  const TSqlCall& call = Sql->Calls.back();
  EXPECT_EQ(WideToAnsi(call.Text), "UPDATE Orders SET Note = 'why?', Name = ? WHERE Id = ?\r\n");
  ASSERT_EQ(call.Params.size(), 2u);
  EXPECT_EQ(Hex(call.Params[0].Data), "78 00");
  EXPECT_EQ(Hex(call.Params[1].Data), "07 00 00 00");

  // A failing statement is still handed back, and the error passes on.
  Sql->Script.FailAt = TSqlStage::Execute;
  // Emptied first, so that a dataset found afterwards can only come from the failing call.
  result.reset();
  CatchDatabaseError([&] { table.PSExecuteStatement("DELETE FROM Orders", {}, &result); });
  EXPECT_NE(result, nullptr);
}

TEST_F(QueryTest, ProviderOperationsOfTheQuery) {
  // The 2 in the order clause stands for the second selected column, so the default order names
  // that field as well, while only Name is descending.
  auto q = NewQuery("SELECT Name, Id FROM Orders WHERE Id > :id ORDER BY Name DESC, 2");
  EXPECT_EQ(q->PSGetTableName(), "Orders");
  EXPECT_TRUE(q->PSIsSQLBased());
  EXPECT_EQ(q->PSGetQuoteChar(), "\"");
  q->Params().Items(0).DataType = ftInteger;
  q->Params().Items(0).SetValue(Variant(int32_t{0}));
  q->Open();
  auto order = q->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields, "Name;" + q->Fields(1).FieldName());
  EXPECT_EQ(order->DescFields, "Name");
  // The provider gets the query's own parameter list and not a copy, so changes through it reach
  // the query.
  EXPECT_EQ(q->PSGetParams(), &q->Params());

  TParams given;
  given.CreateParam(ftInteger, "id", ptInput).SetValue(Variant(int32_t{2}));
  // New parameters close the open query, since its records belong to the old value, and 2 takes
  // the place of 0.
  q->PSSetParams(given);
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->Params().Items(0).Value().AsInteger(), 2);

  // An empty command text is ignored and the present statement stays in force.
  q->PSSetCommandText("");
  EXPECT_EQ(q->PSGetTableName(), "Orders");
  q->PSSetCommandText("DELETE FROM Logbook19");
  EXPECT_EQ(q->PSGetTableName(), "Logbook19");
  Sql->Script.Table.clear();
  Sql->Script.RowsAffected = 4;
  q->PSExecute();
  EXPECT_EQ(q->RowsAffected(), 4);
}

TEST(QueryRegistration, TheQueryIsMadeByClassName) {
  // The lookup ignores case. The class found is cast to the dataset class type, which is what
  // provides Create.
  const TnxClass* cls = nxGetClass("tnxquery");
  ASSERT_NE(cls, nullptr);
  auto made = static_cast<const TnxDatasetClass*>(cls)->Create();
  EXPECT_NE(dynamic_cast<TnxQuery*>(made.get()), nullptr);
}

}  // namespace
}  // namespace nx::test
