// A started engine with the SQL engine, a database through the dataset
// components (so a TnxTable can use it) and the Items table: K (unique),
// N, S, D and two memos. SQL runs through the engine's statements; cursors
// are scanned for their keys.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyTestSupport.h"
#include "engine/dataset/DatasetComponentSupport.h"
#include "nxllStreams.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlEngine.h"

namespace nx::test {

struct TSqlFilterRun {
  TnxResult Code = 0;
  std::string Message;
};

// The unique index "ByK" on the first field.
inline void AddIndexByK(TnxServerDataDict& d) {
  static_cast<TnxCompKeyDescriptor&>(
      d.EnsureIndicesDescriptor()
          .AddIndex("ByK", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
}

// K Int32 (unique index ByK), N Int32, S NullString(20), D Date, M
// BlobMemo, W BlobWideMemo.
inline std::unique_ptr<TnxServerDataDict> SqlItemsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("K", "", nxtInt32, 0, 0, false);
  f.AddField("N", "", nxtInt32, 0, 0, false);
  f.AddField("S", "", nxtNullString, 20, 0, false);
  f.AddField("D", "", nxtDate, 0, 0, false);
  f.AddField("M", "", nxtBlobMemo, 0, 0, false);
  f.AddField("W", "", nxtBlobWideMemo, 0, 0, false);
  d->CreateBlobDescriptor();
  AddIndexByK(*d);
  return d;
}

class TSqlFilterWorld : public ::testing::Test {
protected:
  TSqlFilterWorld() {
    M.Engine->SetSqlEngine(Sql.get());
    M.Database->SetExclusive(false);
    M.Database->Open();
    Db = dynamic_cast<TnxServerDatabase*>(M.Database->EngineDatabase());
  }
  ~TSqlFilterWorld() override {
    M.Database->Close();
    M.Engine->ChangeState(nxssInactive);
    M.Engine->SetSqlEngine(nullptr);
  }

  void CreateTable(const std::string& name, TnxServerDataDict& dictionary) {
    dictionary.CheckValid(true);
    ASSERT_EQ(Db->TableCreate(false, name, "", dictionary, 0, false), 0);
  }

  // Prepares and runs Text on a new statement of the database.
  TSqlFilterRun Run(std::u16string_view text, TnxServerDatabase* database = nullptr) {
    TSqlFilterRun run;
    TnxAbstractStatement* statement = nullptr;
    if ((run.Code = (database ? database : Db)->StatementAlloc(statement, 0)) != 0) return run;
    TnxMemoryStream messages, reply;
    TnxAbstractCursor* cursor = nullptr;
    run.Code = statement->Prepare(0, text, &messages);
    if (run.Code == 0) run.Code = statement->Execute(cursor, 0, &reply);
    TnxMemoryStream& stream = run.Code != 0 && reply.Size() == 0 ? messages : reply;
    if (run.Code != 0 && stream.Size() > 4)
      run.Message.assign(reinterpret_cast<const char*>(stream.Memory()) + 4,
                         size_t(stream.Size()) - 4);
    // A statement that answers a code leaves its text as the thread's.
    if (run.Code != 0 && run.Message.empty()) run.Message = LastMessage();
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return run;
  }

  TnxServerObjectPtr<TnxAbstractCursor> Open(const std::string& name,
                                             TnxServerDatabase* database = nullptr,
                                             int32_t timeout = 0) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ((database ? database : Db)
                  ->TableOpen(cursor, name, "", nxomReadWrite, nxsmShared, timeout, false),
              0);
    return TnxServerObjectPtr<TnxAbstractCursor>(cursor);
  }

  // The first field (an Int32) of every record the cursor shows from its
  // start; EndCode receives the code that ended the scan.
  static std::vector<int32_t> Keys(TnxAbstractCursor& cursor, TnxResult* endCode = nullptr) {
    std::vector<uint8_t> record(
        size_t(cursor.GetDataDictionary()->FieldsDescriptor().GetRecordLength()));
    std::vector<int32_t> keys;
    EXPECT_EQ(cursor.SetToBegin(), 0);
    TnxResult code = 0;
    while ((code = cursor.RecordGetNext(nxltNoLock, record.data())) == 0) {
      Variant value;
      cursor.GetFieldValue(record.data(), 0, value);
      keys.push_back(value.IsNull() ? -1 : value.AsInteger());
    }
    if (endCode) *endCode = code;
    return keys;
  }

  // The message the calling thread's last failure left.
  static std::string LastMessage() {
    TnxErrorCode code = 0;
    std::string message;
    EnxBaseException::GetThreadError(code, message);
    return message;
  }

  TSqlStartupScope Startup;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TDataModule M;
  TnxServerDatabase* Db = nullptr;
};

}  // namespace nx::test
