// CHECK conditions of fields and records evaluated by the SQL engine:
// through a cursor's posts and through SQL INSERT and UPDATE, with NEW,
// OLD and OLD$name, BLOB values read through the cursor, and the day of
// CURRENT_DATE taken at each check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "SqlFilterTestSupport.h"
#include "SqlTestSupport.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsqlCheckStatement.h"
#include "nxsqlFilterStatement.h"

namespace nx::test {
namespace {

constexpr int32_t kStockW = 3;
constexpr int32_t kStockD = 4;

// K Int32 (unique), Q Int32 with the field check "Rising", S
// NullString(20), W BlobWideMemo with "NoX", D Date with "NotFuture"; the
// record check "BigIsNamed".
std::unique_ptr<TnxServerDataDict> StockDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("K", "", nxtInt32, 0, 0, false);
  auto& q = f.AddField("Q", "", nxtInt32, 0, 0, false);
  f.AddField("S", "", nxtNullString, 20, 0, false);
  auto& w = f.AddField("W", "", nxtBlobWideMemo, 0, 0, false);
  auto& day = f.AddField("D", "", nxtDate, 0, 0, false);
  d->CreateBlobDescriptor();
  auto& rising = static_cast<TnxFieldValidationsDescriptor&>(q.CreateValidationsDescriptor())
                     .AddValidation<TnxSqlCheckValidationDescriptor>("Rising");
  rising.SetConstraint(u"NEW >= 0 AND (OLD IS NULL OR NEW >= OLD)");
  rising.SetErrorMessage("Q may only rise");
  static_cast<TnxFieldValidationsDescriptor&>(w.CreateValidationsDescriptor())
      .AddValidation<TnxSqlCheckValidationDescriptor>("NoX")
      .SetConstraint(u"NEW <> 'x'");
  static_cast<TnxFieldValidationsDescriptor&>(day.CreateValidationsDescriptor())
      .AddValidation<TnxSqlCheckValidationDescriptor>("NotFuture")
      .SetConstraint(u"NEW <= CURRENT_DATE");
  auto& named =
      static_cast<TnxFieldsValidationsDescriptor&>(f.CreateValidationsDescriptor())
          .AddValidation<TnxSqlCheckValidationDescriptor>("BigIsNamed");
  named.SetConstraint(u"Q < 100 OR COALESCE(S, '') = 'big' OR COALESCE(OLD$S, '') = 'big'");
  named.SetErrorMessage("big stock must be named big");
  AddIndexByK(*d);
  return d;
}

class nxsqlCheckStatementTest : public TSqlFilterWorld {
protected:
  nxsqlCheckStatementTest() {
    auto d = StockDictionary();
    CreateTable("Stock", *d);
    Cursor = Open("Stock");
  }

  TnxFieldsDescriptor& Fields() { return Cursor->GetDataDictionary()->FieldsDescriptor(); }

  // A record of K and Q (Q null when negative and Null is set); S when
  // given.
  std::vector<uint8_t> Record(int32_t k, int32_t q, const char* s = nullptr, bool qNull = false) {
    std::vector<uint8_t> r(size_t(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    Fields().WriteFieldData(0, r.data(), &k);
    if (!qNull) Fields().WriteFieldData(1, r.data(), &q);
    if (s) {
      char text[21] = {};
      std::strncpy(text, s, 20);
      Fields().WriteFieldData(2, r.data(), text);
    }
    return r;
  }
  // A new BLOB of the W field holding Bytes, put into R.
  void SetWide(std::vector<uint8_t>& r, const std::string& bytes) {
    TnxBlobNr nr = 0;
    ASSERT_EQ(Cursor->BlobCreate(kStockW, nr), 0);
    ASSERT_EQ(Cursor->BlobWrite(kStockW, nr, 0, uint32_t(bytes.size()), bytes.data()), 0);
    Fields().WriteFieldData(kStockW, r.data(), &nr);
  }
  void SetDay(std::vector<uint8_t>& r, TDateTime day) {
    const int32_t days = DateTimeToTimeStamp(day).Date;
    Fields().WriteFieldData(kStockD, r.data(), &days);
  }
  TnxResult Insert(std::vector<uint8_t> r) { return Cursor->RecordInsert(nxltNoLock, r.data()); }
  // Positions on K's record and posts R over it.
  TnxResult Modify(int32_t k, std::vector<uint8_t> r) {
    std::vector<uint8_t> current(r.size());
    EXPECT_EQ(Cursor->SetToBegin(), 0);
    while (Cursor->RecordGetNext(nxltNoLock, current.data()) == 0) {
      int32_t key = 0;
      std::memcpy(&key, Fields().GetFieldDataAddress(0, current.data()), 4);
      if (key == k) return Cursor->RecordModify(r.data(), true);
    }
    return -1;
  }

  TnxServerObjectPtr<TnxAbstractCursor> Cursor;
};

TEST_F(nxsqlCheckStatementTest, FieldAndRecordChecksOnCursorPosts) {
  EXPECT_EQ(Insert(Record(1, 5)), 0);
  // NULL passes a check: unknown is not false.
  EXPECT_EQ(Insert(Record(2, 0, nullptr, true)), 0);
  EXPECT_EQ(Insert(Record(3, -1)), DBIERR_EXPRVALERR);
  EXPECT_NE(LastMessage().find("Q may only rise"), std::string::npos) << LastMessage();
  // OLD is the stored value on a modify, nothing on an insert.
  EXPECT_EQ(Modify(1, Record(1, 7)), 0);
  EXPECT_EQ(Modify(1, Record(1, 6)), DBIERR_EXPRVALERR);
  // The record level: the new record's fields and OLD$ of the stored one.
  EXPECT_EQ(Insert(Record(4, 100)), DBIERR_EXPRVALERR);
  EXPECT_NE(LastMessage().find("big stock must be named big"), std::string::npos)
      << LastMessage();
  EXPECT_EQ(Insert(Record(4, 100, "big")), 0);
  EXPECT_EQ(Modify(4, Record(4, 120, "renamed")), 0);
  EXPECT_EQ(Modify(4, Record(4, 130, "again")), DBIERR_EXPRVALERR);
  EXPECT_EQ(Keys(*Cursor), (std::vector<int32_t>{1, 2, 4}));
}

TEST_F(nxsqlCheckStatementTest, ChecksHoldForSqlInsertAndUpdate) {
  const struct {
    const char* Text;
    TnxResult Code;
    const char* Message;
  } steps[] = {
      {"INSERT INTO Stock (K, Q) VALUES (1, 5)", 0, ""},
      {"INSERT INTO Stock (K, Q) VALUES (2, -3)", DBIERR_EXPRVALERR, "Q may only rise"},
      {"UPDATE Stock SET Q = 9 WHERE K = 1", 0, ""},
      {"UPDATE Stock SET Q = Q - 1 WHERE K = 1", DBIERR_EXPRVALERR, "Q may only rise"},
      {"INSERT INTO Stock (K, Q, S) VALUES (3, 500, 'small')", DBIERR_EXPRVALERR,
       "big stock must be named big"},
      {"INSERT INTO Stock (K, Q, S) VALUES (3, 500, 'big')", 0, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Text);
    const TSqlFilterRun run = Run(U16(step.Text));
    EXPECT_EQ(run.Code, step.Code) << run.Message;
    EXPECT_NE(run.Message.find(step.Message), std::string::npos) << "[" << run.Message << "]";
  }
  EXPECT_EQ(Keys(*Cursor), (std::vector<int32_t>{1, 3}));
}

// A wide memo of odd length gives its whole characters; the last byte
// alone is no character.
TEST_F(nxsqlCheckStatementTest, AWideMemoGivesTheWholeCharactersRead) {
  const struct {
    std::string Bytes;
    TnxResult Code;
  } cases[] = {
      {std::string("x\0", 2), DBIERR_EXPRVALERR},
      {std::string("x\0y", 3), DBIERR_EXPRVALERR},
      {std::string("x\0y\0", 4), 0},
      {std::string("y", 1), 0},  // no whole character: an empty text
  };
  int32_t k = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes.size());
    std::vector<uint8_t> r = Record(++k, 1);
    SetWide(r, c.Bytes);
    EXPECT_EQ(Insert(r), c.Code) << LastMessage();
  }
}

// A memo is text in its field's code page: in 1251 the byte C4 is the
// letter De, in the default 1252 an A with diaeresis.
TEST_F(nxsqlCheckStatementTest, AMemoIsReadInItsFieldsCodePage) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("K", "", nxtInt32, 0, 0, false);
  auto& memo = f.AddField("M", "", nxtBlobMemo, 0, 0, false);
  memo.CreateLocaleDescriptor().SetOverrideStorageCodePage(1251);
  d->CreateBlobDescriptor();
  static_cast<TnxFieldValidationsDescriptor&>(memo.CreateValidationsDescriptor())
      .AddValidation<TnxSqlCheckValidationDescriptor>("NoDe")
      .SetConstraint(u"NEW <> '\u0414'");
  CreateTable("Memos", *d);
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Memos");
  TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
  const struct {
    const char* Bytes;
    TnxResult Code;
  } cases[] = {{"\xC4", DBIERR_EXPRVALERR}, {"\xC5", 0}, {"D", 0}};
  int32_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    std::vector<uint8_t> r(size_t(fields.GetRecordLength()));
    fields.InitRecord(r.data());
    ++k;
    fields.WriteFieldData(0, r.data(), &k);
    TnxBlobNr nr = 0;
    ASSERT_EQ(cursor->BlobCreate(1, nr), 0);
    ASSERT_EQ(cursor->BlobWrite(1, nr, 0, uint32_t(std::strlen(c.Bytes)), c.Bytes), 0);
    fields.WriteFieldData(1, r.data(), &nr);
    EXPECT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), c.Code) << LastMessage();
  }
}

// The old BLOB of a modify is the stored one, also when an earlier post
// of the same transaction changed it.
TEST_F(nxsqlCheckStatementTest, OldOfABlobIsTheStoredValue) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("K", "", nxtInt32, 0, 0, false);
  auto& w = f.AddField("W", "", nxtBlobWideMemo, 0, 0, false);
  d->CreateBlobDescriptor();
  static_cast<TnxFieldValidationsDescriptor&>(w.CreateValidationsDescriptor())
      .AddValidation<TnxSqlCheckValidationDescriptor>("Changes")
      .SetConstraint(u"OLD IS NULL OR NEW <> OLD");
  CreateTable("Notes", *d);
  ASSERT_EQ(Run(u"INSERT INTO Notes (K, W) VALUES (1, 'one')").Code, 0);
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  EXPECT_EQ(Run(u"UPDATE Notes SET W = 'two' WHERE K = 1").Code, 0);
  const TSqlFilterRun same = Run(u"UPDATE Notes SET W = 'two' WHERE K = 1");
  EXPECT_EQ(same.Code, DBIERR_EXPRVALERR) << same.Message;
  EXPECT_EQ(Run(u"UPDATE Notes SET W = 'three' WHERE K = 1").Code, 0);
  EXPECT_EQ(Db->TransactionCommit(), 0);
}

// Made when the cursor opened, a check must still see the day of the
// post: CURRENT_DATE moves on at midnight.
TEST_F(nxsqlCheckStatementTest, CurrentDateIsTheDayOfEachCheck) {
  TDateTime now = EncodeDate(2026, 3, 1) + EncodeTime(23, 59, 0, 0);
  SetNowFunction([&] { return now; });
  struct TRestore {
    ~TRestore() { SetNowFunction(nullptr); }
  } restore;
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Stock");
  Cursor = std::move(cursor);
  std::vector<uint8_t> r = Record(1, 1);
  SetDay(r, EncodeDate(2026, 3, 2));
  EXPECT_EQ(Insert(r), DBIERR_EXPRVALERR);
  now = EncodeDate(2026, 3, 2) + EncodeTime(0, 1, 0, 0);
  EXPECT_EQ(Insert(r), 0) << LastMessage();
}

// Two sessions, a thread each, insert into the checked table while they
// scan it through an SQL filter: each statement object stays with its
// cursor and thread.
TEST_F(nxsqlCheckStatementTest, TwoThreadsInsertUnderChecksAndScanThroughFilters) {
  const int rounds = std::getenv("NX_LONG") ? 400 : 40;
  std::vector<TnxServerDatabase*> databases;
  for (int t = 0; t < 2; ++t) {
    TnxAbstractSession* session = nullptr;
    ASSERT_EQ(M.Engine->SessionOpen(session, "user", "pw", "client", 0), 0);
    TnxServerDatabase* database = nullptr;
    ASSERT_EQ(TServerWorld::Open(session, database, M.Temp.Path), 0);
    databases.push_back(database);
  }
  std::vector<std::string> failures(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Stock", databases[size_t(t)]);
      TnxFieldsDescriptor& f = cursor->GetDataDictionary()->FieldsDescriptor();
      TnxFilterHandle handle = nullptr;
      const std::u16string condition = t == 0 ? u"K < 1000 AND Q >= 0" : u"K >= 1000";
      if (cursor->AddFilter(TnxSqlFilterDescriptor(condition), handle) != 0) {
        failures[size_t(t)] = "filter refused";
        return;
      }
      cursor->ActivateFilter(handle);
      std::vector<uint8_t> r(size_t(f.GetRecordLength()));
      for (int i = 0; i < rounds; ++i) {
        const int32_t k = t * 1000 + i;
        // Below 100: a bigger Q needs the name "big" (BigIsNamed).
        for (const int32_t q : {i % 100, -1}) {
          f.InitRecord(r.data());
          f.WriteFieldData(0, r.data(), &k);
          f.WriteFieldData(1, r.data(), &q);
          const TnxResult code = cursor->RecordInsert(nxltNoLock, r.data());
          if (code != (q < 0 ? DBIERR_EXPRVALERR : 0))
            failures[size_t(t)] += "insert " + std::to_string(k) + ": " + std::to_string(code) + "\n";
        }
        if (i % 8 == 7 && Keys(*cursor).size() != size_t(i + 1))
          failures[size_t(t)] += "scan after " + std::to_string(k) + "\n";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  EXPECT_EQ(Keys(*Cursor).size(), size_t(2 * rounds));
}

// A check made without a cursor reads every BLOB as NULL.
TEST(nxsqlCheckStatementAlone, WithoutACursorBlobsAreNull) {
  TSqlStartupScope startup;
  auto d = StockDictionary();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  TnxSqlCheckStatement check(f, u"NEW IS NULL", nullptr, &f.Field(kStockW));
  EXPECT_FALSE(check.SupportsBlobFields());
  std::vector<uint8_t> r(size_t(f.GetRecordLength()));
  f.InitRecord(r.data());
  const TnxBlobNr nr = 7;
  f.WriteFieldData(kStockW, r.data(), &nr);
  // Without BLOB support the name is unknown: the check cannot hold.
  EXPECT_FALSE(check.Check(nullptr, nullptr, f.GetFieldDataAddress(kStockW, r.data()), r.data()));
  Variant value(1);
  check.GetBlobValue(f.Field(kStockW), false, value, nr);
  EXPECT_TRUE(value.IsNull());
}

// A CHECK is evaluated only while the SQL step has its class installed:
// before start-up and after shutdown the validation answers 12289.
TEST(nxsqlCheckStatementAlone, ChecksNeedTheStartedSqlStep) {
  std::unique_ptr<TnxServerDataDict> d;
  std::vector<uint8_t> r;
  const auto codeOf = [&] {
    auto handler = TnxValidationsHandler::CreateIfNeeded(d->FieldsDescriptor(), 0, nullptr);
    try {
      handler->ValidateRecord(nullptr, r.data());
      return TnxErrorCode(0);
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
  };
  {
    TSqlStartupScope startup;
    d = StockDictionary();
    d->CheckValid(true);
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    r.resize(size_t(f.GetRecordLength()));
    f.InitRecord(r.data());
    const int32_t k = 1, q = 500;
    f.WriteFieldData(0, r.data(), &k);
    f.WriteFieldData(1, r.data(), &q);
    EXPECT_EQ(codeOf(), DBIERR_EXPRVALERR);
  }
  // The dictionary's engines alone, as before the SQL step or after it.
  nxRegisterValidationEngines();
  EXPECT_EQ(codeOf(), DBIERR_NOTSUPPORTED);
  nxUnregisterValidationEngines();
}

// The SQL step installs both classes into empty slots only, and takes out
// only its own.
TEST(nxsqlCheckStatementAlone, StartupInstallsIntoEmptySlotsOnly) {
  class TOther : public TnxBaseSqlFilterStatement {
  public:
    using TnxBaseSqlFilterStatement::TnxBaseSqlFilterStatement;
    bool Execute() override { return true; }
  };
  const auto& ours = nxSqlFilterStatementClassOf<TnxSqlFilterStatement>();
  const auto& other = nxSqlFilterStatementClassOf<TOther>();
  EXPECT_EQ(nxSqlFilterStatementClass(), nullptr);
  EXPECT_EQ(nxSqlCheckStatementClass(), nullptr);
  {
    TSqlStartupScope startup;
    EXPECT_EQ(nxSqlFilterStatementClass(), &ours);
    EXPECT_EQ(nxSqlCheckStatementClass(), &nxSqlCheckStatementClassOf<TnxSqlCheckStatement>());
  }
  // After shutdown an SQL filter cannot be made again.
  EXPECT_EQ(nxSqlFilterStatementClass(), nullptr);
  EXPECT_EQ(nxSqlCheckStatementClass(), nullptr);
  TnxSqlFilterDescriptor descriptor(u"K > 0");
  try {
    TnxSqlFilterEngine engine(&descriptor, nullptr);
    ADD_FAILURE() << "made";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
  ASSERT_TRUE(nxInstallSqlFilterStatementClass(other));
  {
    TSqlStartupScope startup;
    EXPECT_EQ(nxSqlFilterStatementClass(), &other);
  }
  EXPECT_EQ(nxSqlFilterStatementClass(), &other);
  nxUninstallSqlFilterStatementClass(other);
}

}  // namespace
}  // namespace nx::test
