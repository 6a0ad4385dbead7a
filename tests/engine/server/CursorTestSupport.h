// A started engine with a table of people on a temporary folder, filled
// and changed straight through the root table's record and indices
// engines, and the table cursors the tests open on it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ServerSessionSupport.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {

// Id (unique index "ById"), Name (20 characters), Born (date): the index
// "ByNameBorn" on (Name, Born) allows duplicates.
inline std::unique_ptr<TnxServerDataDict> PeopleDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("Name", "", nxtNullString, 20, 0, false);
  fields.AddField("Born", "", nxtDate, 0, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  // The cast relies on the class passed to AddIndex; the key field is given by its number, here 0
  // for Id.
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  auto& byNameBorn = static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ByNameBorn", 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  // Name is the leading key field and Born orders people of the same name, so these two calls must
  // keep their order.
  byNameBorn.AddKeyField(1);
  byNameBorn.AddKeyField(2);
  d->CheckValid(true);
  return d;
}

struct TPerson {
  int32_t Id;
  std::string Name;
  int32_t Born;  // days
};

// Insert notes each row and its reference number by Id, and Delete takes both from there to
// rebuild the keys, so a row put in by other means cannot be removed through Delete.
class TPeopleWorld : public TServerWorld {
public:
  explicit TPeopleWorld(TnxServerEngineOptions options = 0) : TServerWorld(options) {
    Db = Database();
    auto dictionary = PeopleDictionary();
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(Db->TableCreate(false, "People", "", *dictionary, 0, false), 0);
  }
  ~TPeopleWorld() {
    // Stops the engine before the members and the base class go; a test may have reset Engine
    // itself, hence the check.
    if (Engine) Engine->ChangeState(nxssInactive);
  }

  // A table cursor of Database (this world's first when nil).
  TnxServerTableCursor* Open(TnxServerDatabase* database = nullptr,
                             uint8_t openMode = nxomReadWrite, uint8_t shareMode = nxsmShared) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ((database ? database : Db)->TableOpen(cursor, "People", "", openMode, shareMode, 0,
                                                    false),
              0);
    // Answers null when the open left no cursor or one of another class.
    return dynamic_cast<TnxServerTableCursor*>(cursor);
  }

  // InitRecord comes first so that the record is in a defined state before the fields are set; the
  // numbers 0 to 2 follow PeopleDictionary.
  std::vector<uint8_t> Record(TnxServerRootTable& root, const TPerson& p) {
    TnxFieldsDescriptor& fields = root.Dictionary().FieldsDescriptor();
    std::vector<uint8_t> record(size_t(root.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetFieldValue(record.data(), 0, Variant(p.Id));
    fields.SetFieldValue(record.data(), 1, Variant(p.Name));
    fields.SetFieldValue(record.data(), 2, Variant::FromDateTime(TDateTime(p.Born)));
    return record;
  }

  // Inside one committed transaction that holds the table exclusively.
  template <class TWork>
  void Change(TnxServerRootTable& root, TWork&& work) {
    TnxServerTransaction transaction(*Engine->BufferManager(), false, nullptr);
    TnxServerTransactionLevelTableLink& link = transaction.AddLink(root, true, nullptr, nullptr);
    // The work starts only once the exclusive link is granted; if the wait fails, ASSERT leaves
    // before work and Commit.
    ASSERT_EQ(link.WaitForGrant(nxInfinite), 0);
    link.Changed = true;
    work(transaction);
    transaction.Commit();
  }

  void Insert(TnxServerRootTable& root, const std::vector<TPerson>& people) {
    Change(root, [&](TnxServerTransaction& transaction) {
      for (const TPerson& p : people) {
        std::vector<uint8_t> record = Record(root, p);
        TnxRefNr refNr = 0;
        // The record goes in before its keys, because this call supplies the reference number that
        // the keys point to.
        root.RecordEngine()->InsertRecord(&transaction, refNr, record.data());
        ASSERT_EQ(root.IndicesEngine()->InsertRecordKeys(&transaction, record.data(), nullptr,
                                                         refNr),
                  0);
        RefNrs[p.Id] = refNr;
        Rows[p.Id] = p;
      }
    });
  }

  void Delete(TnxServerRootTable& root, int32_t id) {
    Change(root, [&](TnxServerTransaction& transaction) {
      // The keys are derived from the row's contents, so the record is built again from Rows. An
      // Id that was not inserted makes at throw. The maps keep their entries after the deletion.
      std::vector<uint8_t> record = Record(root, Rows.at(id));
      ASSERT_EQ(root.IndicesEngine()->DeleteRecordKeys(&transaction, record.data(), nullptr,
                                                       RefNrs.at(id)),
                0);
      root.RecordEngine()->DeleteRecord(&transaction, RefNrs.at(id));
    });
  }

  static int32_t IdOf(TnxServerTableCursor& cursor, const void* record) {
    Variant v;
    cursor.GetTableDescriptor()->FieldsDescriptor().GetFieldValue(record, 0, v);
    // Null is answered as -1, so a test should not use -1 as an Id.
    return v.IsNull() ? -1 : v.AsInteger();
  }

  // The ids GetNext (or GetPrior) yields until it stops, and its last code.
  static std::vector<int32_t> Walk(TnxServerTableCursor& cursor, bool forward,
                                   TnxResult* last = nullptr, int32_t lockType = nxltNoLock) {
    // Starts from wherever the cursor stands and does not position it. The one buffer is reused
    // for each record.
    std::vector<uint8_t> record(size_t(cursor.Table().RecordLength()));
    std::vector<int32_t> ids;
    TnxResult code;
    while ((code = forward ? cursor.RecordGetNext(lockType, record.data())
                           : cursor.RecordGetPrior(lockType, record.data())) == 0)
      ids.push_back(IdOf(cursor, record.data()));
    // The loop ends on whatever code is not 0, a failure as well as the end of the data, so pass
    // last to tell them apart.
    if (last) *last = code;
    return ids;
  }

  TnxServerDatabase* Db = nullptr;
  std::map<int32_t, TnxRefNr> RefNrs;
  std::map<int32_t, TPerson> Rows;
};

}  // namespace nx::test
