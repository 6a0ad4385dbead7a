/*
 * Checks that the keys of a record enter, leave and move in three unique indexes as one step. The
 * tests build raw records, hand them to the index engines inside a transaction and then read back
 * the reference numbers of each index in key order. A collision on insert or modify is undone by
 * the engines and the transaction can still commit; a failed delete or bulk build marks it, and it
 * has to be rolled back.
 */
#include "nxsrIndexEngineBase.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/storage/IndexTestSupport.h"

namespace nx {
namespace {

using namespace nxtest;

// Id, A, B, C (Int32); unique indexes IA, IB, IC over them (C's nulls are
// filtered out of IC).
std::unique_ptr<TnxServerDataDict> ThreeIndexDictionary() {
  auto d = NewServerDictionary();
  for (const char* f : {"A", "B", "C"}) d->FieldsDescriptor().AddField(f, "", nxtInt32, 0, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  // The index the new dictionary comes with goes first, so that IA, IB and IC become numbers 0, 1
  // and 2, as the tests address them.
  indices.RemoveIndex(0);
  for (int32_t i = 0; i < 3; ++i) {
    auto& key = static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex(std::string("I") + "ABC"[i], 0, 0, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor());
    auto& field = key.AddKeyField(i + 1);
    if (i == 2) field.SetNullBehaviour(nbFilterNull);
  }
  return d;
}

// Each test starts with its own file F and empty indexes. The tests write index entries only, no
// records, so they can choose the reference numbers freely.
class IndicesEngineTest : public ::testing::Test, public TIndexHarness {
public:
  IndicesEngineTest() { CreateIndexed("F", ThreeIndexDictionary()); }

  // A value left out stays as InitRecord set it, which is null; so does Id, since the loop starts
  // at field 1.
  std::vector<uint8_t> Record(std::optional<int32_t> a, std::optional<int32_t> b,
                              std::optional<int32_t> c) {
    auto& fields = Dict->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    int32_t i = 1;
    for (const auto& v : {a, b, c}) {
      if (v) fields.SetFieldValue(record.data(), i, Variant(*v));
      ++i;
    }
    return record;
  }
  // Commits after a collision too: the engine has then taken its partial work back and left the
  // commit error at 0, which is checked first.
  TnxResult InsertRecord(const std::vector<uint8_t>& record, TnxRefNr ref) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const TnxResult r = Indices->InsertRecordKeys(&t, record.data(), nullptr, ref);
    EXPECT_EQ(t.GetCommitError(), 0);
    t.Commit();
    return r;
  }
  std::vector<int64_t> Refs(int32_t index) { return TreeRefs(*this, nullptr, index); }
  static std::string LastError() {
    TnxErrorCode code = 0;
    std::string message;
    EnxBaseException::GetThreadError(code, message);
    return std::to_string(code) + "|" + message;
  }
};

TEST_F(IndicesEngineTest, ACollisionInTheThirdIndexTakesTheFirstTwoKeysOutAgain) {
  ASSERT_EQ(InsertRecord(Record(1, 1, 1), 1), 0);
  // Key 2 fits into IA and IB before key 1 meets record 1 in IC, so two entries have to be undone.
  EXPECT_EQ(InsertRecord(Record(2, 2, 1), 2), DBIERR_KEYVIOL);
  EXPECT_EQ(LastError(), "9729|<[!\xFEOrg\xFE!>\r\nOperation: Insert\r\nFile: \"/db/F.nx1\"\r\n"
                         "Index: \"IC\"\r\nKey: 1\r\nRefNr: 2");
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Refs(i), (std::vector<int64_t>{1})) << i;
}

TEST_F(IndicesEngineTest, AModifyThatCollidesPutsTheOldKeysBack) {
  ASSERT_EQ(InsertRecord(Record(1, 1, 1), 1), 0);
  ASSERT_EQ(InsertRecord(Record(3, 3, 3), 3), 0);
  // Index 0 changes (3 -> 4), index 1 collides (3 -> 1).
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(Indices->UpdateRecordKeys(&t, Record(3, 3, 3).data(), nullptr, Record(4, 1, 3).data(),
                                      3, 3),
            DBIERR_KEYVIOL);
  EXPECT_EQ(t.GetCommitError(), 0);
  t.Commit();
  EXPECT_NE(LastError().find("Operation: Modify/Insert\r\n"), std::string::npos);
  EXPECT_NE(LastError().find("Index: \"IB\"\r\nKey: 1\r\nRefNr: 3"), std::string::npos);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Refs(i), (std::vector<int64_t>{1, 3})) << i;
  // A modify that fits moves the keys.
  TServerLikeTransaction u(*Manager, false, nullptr);
  EXPECT_EQ(Indices->UpdateRecordKeys(&u, Record(3, 3, 3).data(), nullptr, Record(0, 3, 3).data(),
                                      3, 3),
            0);
  u.Commit();
  // Key 0 sorts before key 1, so reference 3 now comes first.
  EXPECT_EQ(Refs(0), (std::vector<int64_t>{3, 1}));
}

// A modify moves the entries of the keys it changes and leaves the others;
// a record moved to another reference has every entry moved, its keys
// the same.
TEST_F(IndicesEngineTest, AModifyMovesTheEntriesOfChangedKeysAndOfAMovedRecord) {
  ASSERT_EQ(InsertRecord(Record(1, 1, 1), 1), 0);
  ASSERT_EQ(InsertRecord(Record(5, 5, 5), 5), 0);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Old, New;
    TnxRefNr OldRef, NewRef;
    std::vector<std::vector<int64_t>> Refs;  // per index, in key order
  };
  // The cases build on each other, so their order matters: each old record and reference is what
  // the case before left. In "B changed" the key drops from 5 to 0, which puts reference 7 before
  // 1 in IB alone. In the last case C becomes null, so IC loses its entry while IA and IB move
  // theirs from 7 to 5.
  const std::vector<TCase> cases = {
      {"moved", Record(5, 5, 5), Record(5, 5, 5), 5, 7, {{1, 7}, {1, 7}, {1, 7}}},
      {"B changed", Record(5, 5, 5), Record(5, 0, 5), 7, 7, {{1, 7}, {7, 1}, {1, 7}}},
      {"nothing changed", Record(5, 0, 5), Record(5, 0, 5), 7, 7, {{1, 7}, {7, 1}, {1, 7}}},
      {"C nulled and moved back", Record(5, 0, 5), Record(5, 0, std::nullopt), 7, 5,
       {{1, 5}, {5, 1}, {1}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(Indices->UpdateRecordKeys(&t, c.Old.data(), nullptr, c.New.data(), c.NewRef,
                                        c.OldRef),
              0);
    t.Commit();
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Refs(i), c.Refs[size_t(i)]) << i;
  }
}

TEST_F(IndicesEngineTest, FilteredRecordsStayOutOfTheirIndex) {
  ASSERT_EQ(InsertRecord(Record(1, 1, std::nullopt), 1), 0);
  ASSERT_EQ(InsertRecord(Record(2, 2, std::nullopt), 2), 0);
  EXPECT_EQ(Refs(2), std::vector<int64_t>{});
  TServerLikeTransaction t(*Manager, false, nullptr);
  // The old record has no entry in IC, so there this is a plain insert. The delete below must
  // likewise skip IC, where a key that is not found would be a violation.
  EXPECT_EQ(Indices->UpdateRecordKeys(&t, Record(2, 2, std::nullopt).data(), nullptr,
                                      Record(2, 2, 5).data(), 2, 2),
            0);
  EXPECT_EQ(Indices->DeleteRecordKeys(&t, Record(1, 1, std::nullopt).data(), nullptr, 1), 0);
  t.Commit();
  EXPECT_EQ(Refs(0), (std::vector<int64_t>{2}));
  EXPECT_EQ(Refs(2), (std::vector<int64_t>{2}));
}

TEST_F(IndicesEngineTest, DeletingAMissingKeyIsAViolationAndMarksTheTransaction) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(Indices->DeleteRecordKeys(&t, Record(7, 7, 7).data(), nullptr, 9), DBIERR_KEYVIOL);
  EXPECT_NE(LastError().find("Operation: Delete\r\n"), std::string::npos);
  EXPECT_NE(t.GetCommitError(), 0);
  t.Rollback();
}

TEST_F(IndicesEngineTest, IndexesAreAddedAndDroppedInStepWithTheDescriptor) {
  ASSERT_EQ(InsertRecord(Record(1, 2, 3), 1), 0);
  auto& indices = *Dict->IndicesDescriptor();
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(FailureOf([&] { Indices->AddIndex(&t, 3); }),
            "15425 Index number passed to routine is out of range [3]");
  Dict->MakeWritable();
  // The descriptor changes first and the engines follow: AddIndex refuses 2, which has an engine
  // already, and takes 3, which has only a descriptor. Dropping keeps the same order, so DropIndex
  // is refused until RemoveIndex has run.
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ID", 0, 2, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
      .AddKeyField(1);
  EXPECT_EQ(CodeOf([&] { Indices->AddIndex(&t, 2); }), "15425");
  Indices->AddIndex(&t, 3);
  ASSERT_EQ(Indices->IndexEngineCount(), 4);
  EXPECT_EQ(Indices->InsertRecordKeys(&t, Record(5, 5, 5).data(), nullptr, 5), 0);
  EXPECT_EQ(CodeOf([&] { Indices->DropIndex(&t, 1); }), "15425");
  indices.RemoveIndex(1);
  Indices->DropIndex(&t, 1);
  t.Commit();
  ASSERT_EQ(Indices->IndexEngineCount(), 3);
  // The engines behind the dropped one move down and are renumbered: IC from 2 to 1, ID from 3 to
  // 2. ID holds only reference 5, since AddIndex did not enter a key for record 1.
  EXPECT_EQ(Indices->GetIndexEngine(1).IndexName, "IC");
  EXPECT_EQ(Indices->GetIndexEngine(2).IndexNumber, 2);
  EXPECT_EQ(Refs(1), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(Refs(2), (std::vector<int64_t>{5}));
  Dict->CheckValid(true);
  CloseIndexed();
}

TEST_F(IndicesEngineTest, ABulkBuilderAddsEveryIndexAndStopsAtARefusal) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  auto builder = Indices->CreateBulkBuilder(&t);
  ASSERT_NE(builder, nullptr);
  // A rises, B falls from 100 to 51 and C is null for even i, so the builder gets keys in order,
  // in reverse and filtered ones.
  for (int32_t i = 0; i < 50; ++i)
    ASSERT_EQ(builder->AddRecord(TnxRefNr(i + 1), Record(i, 100 - i, i % 2 ? i : std::optional<int32_t>()).data(), &t), 0);
  EXPECT_EQ(builder->Finish(&t), 0);
  EXPECT_EQ(t.GetCommitError(), 0);
  // A sorting builder refuses when it sorts, at the latest at Finish.
  TnxResult result = builder->AddRecord(99, Record(7, 1000, 1000).data(), &t);
  // A = 7 was already added with reference 8, while 1000 is new to IB and IC, so the refusal comes
  // from IA.
  if (result == 0) result = builder->Finish(&t);
  EXPECT_EQ(result, DBIERR_KEYVIOL);
  // Unlike a collision in InsertRecordKeys, this one leaves the commit error set, so the build is
  // rolled back as a whole.
  EXPECT_NE(t.GetCommitError(), 0);
  t.Rollback();
}

}  // namespace
}  // namespace nx
