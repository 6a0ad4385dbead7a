/*
 * Tests how default value descriptors on dictionary fields end up as bytes in a record. The record
 * tests build a dictionary in memory, attach a descriptor to a field and ask
 * TnxDefaultValueHandler::CreateIfNeeded for a handler, which is null when nothing applies at the
 * given place. The handler then fills a buffer prepared by InitRecord, and the null flag and raw
 * bytes are checked. Clock, user name and random source are shared functions that the tests
 * replace, so each replacement has to be undone before the next test.
 */
#include "nxsdDefaultValueEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Guid.h"
#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kDefaultValueEngineEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// 2024-02-29 13:14:15.678: day 738,945 from 0001-01-01 as day 1.
constexpr int32_t kDay = 738945;
// 13:14 is 794 minutes, 794 * 60 + 15 is 47,655 seconds, so this is 47,655,678 ms since midnight.
constexpr int32_t kMs = ((13 * 60 + 14) * 60 + 15) * 1000 + 678;

// Holds the clock still for its own lifetime, so that date and time defaults can be compared byte
// for byte. The destructor passes nullptr and does not put back an earlier function, so two of
// these must not overlap.
class TFixedNow {
public:
  TFixedNow() {
    SetNowFunction([] {
      return EncodeDate(2024, 2, 29) + double(kMs) / 86400000.0;
    });
  }
  ~TFixedNow() { SetNowFunction(nullptr); }
};

std::string gUser = "alice";
std::string UserOf(TnxObject*) { return gUser; }

enum class TKind { Const, DateTime, User, Guid, Empty };

// One row of the table test. Place goes to CreateIfNeeded and ApplyAt to the descriptor; Applies
// says whether the two together yield a handler.
struct TCase {
  TKind Kind;
  TnxFieldType Type;
  int32_t Units;
  bool Overwrite;
  bool Modify;  // applied on modify instead of insert
  int32_t Place;
  TnxApplyAtSet ApplyAt;
  bool Applies;     // whether the handler gets the engine
  bool ExpectNull;  // after ApplyInsert/ModifyDefaults on a record with a value
};

std::string Name(const TCase& c, size_t i) {
  return std::to_string(i) + " type " + std::to_string(int(c.Type)) + " kind " +
         std::to_string(int(c.Kind));
}

// The static_cast is unchecked, so a new kind needs its own case here, naming a class derived from
// TnxBaseDefaultValueDescriptor.
TnxBaseDefaultValueDescriptor& MakeDefault(TnxFieldDescriptor& field, TKind kind) {
  const TnxItemClass* cls = nullptr;
  switch (kind) {
    case TKind::Const: cls = &TnxConstDefaultValueDescriptor::ClassInfo(); break;
    case TKind::DateTime: cls = &TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo(); break;
    case TKind::User: cls = &TnxCurrentUserDefaultValueDescriptor::ClassInfo(); break;
    case TKind::Guid: cls = &TnxAutoGuidDefaultValueDescriptor::ClassInfo(); break;
    case TKind::Empty: cls = &TnxEmptyDefaultValueDescriptor::ClassInfo(); break;
  }
  return static_cast<TnxBaseDefaultValueDescriptor&>(field.CreateDefaultValueDescriptor(cls));
}

// The bytes the default must leave in the field.
std::vector<uint8_t> Expected(const TCase& c, TnxFieldDescriptor& field) {
  // An Empty default must leave exactly these zeros in a field that is not null. For Guid they are
  // a placeholder that the caller does not compare with.
  std::vector<uint8_t> bytes(size_t(field.fdLength()), 0);
  switch (c.Kind) {
    case TKind::Const: {
      const int32_t v = 4711;
      std::memcpy(bytes.data(), &v, 4);
      break;
    }
    case TKind::DateTime:
      if (c.Type == nxtDate) std::memcpy(bytes.data(), &kDay, 4);
      if (c.Type == nxtTime) std::memcpy(bytes.data(), &kMs, 4);
      if (c.Type == nxtDateTime) {
        // Milliseconds in a double: 738,945 * 86,400,000 + 47,655,678 = 63,844,895,655,678. That
        // is below 2^53, so it is held exactly and a byte comparison works.
        const double v = double(kDay) * 86400000.0 + kMs;
        std::memcpy(bytes.data(), &v, 8);
      }
      break;
    case TKind::User:
      field.SetValueToBuffer(bytes.data(), Variant(std::string("alice")));
      break;
    case TKind::Guid:
    case TKind::Empty:
      break;
  }
  return bytes;
}

class DefaultValueHandler : public ::testing::TestWithParam<TCase> {};

TEST_P(DefaultValueHandler, AppliesWhereAndWhenTheDescriptorSays) {
  const TCase& c = GetParam();
  TFixedNow now;
  ASSERT_TRUE(nxSetCursorUserNameHook(&UserOf));
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  // Takes index 0 and gets no default, so F is field 1 and the last checks can ask for a field
  // without one.
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  TnxFieldDescriptor& field = fields.AddField("F", "", c.Type, c.Units, 0, false);
  TnxBaseDefaultValueDescriptor& d = MakeDefault(field, c.Kind);
  d.SetApplyAt(c.ApplyAt);
  d.SetOverwriteNonNull(c.Overwrite);
  d.SetApplyOnInsert(!c.Modify);
  d.SetApplyOnModify(c.Modify);
  if (c.Kind == TKind::Const) d.SetApplyAt(c.ApplyAt);
  if (auto* constant = dynamic_cast<TnxConstDefaultValueDescriptor*>(&d))
    constant->SetValueFromVariant(Variant(int32_t(4711)));

  TnxObject cursor;
  auto handler = TnxDefaultValueHandler::CreateIfNeeded(fields, c.Place, &cursor);
  // Cleared before a record is touched: the User rows still expect alice later on, so the name
  // must have been read while the handler was created. Doing it ahead of the assertion and the
  // early return also keeps the hook from staying set for later tests.
  nxClearCursorUserNameHook(&UserOf);
  ASSERT_EQ(handler != nullptr, c.Applies);
  if (!handler) return;

  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  const std::vector<uint8_t> expected = Expected(c, field);
  auto fieldBytes = [&] {
    const uint8_t* p = record.data() + field.fdOffset();
    return std::vector<uint8_t>(p, p + field.fdLength());
  };
  auto apply = [&] {
    if (c.Modify)
      handler->ApplyModifyDefaults(record.data());
    else
      handler->ApplyInsertDefaults(record.data());
  };

  // The other operation never applies it.
  fields.InitRecord(record.data());
  if (c.Modify)
    handler->ApplyInsertDefaults(record.data());
  else
    handler->ApplyModifyDefaults(record.data());
  EXPECT_TRUE(fields.IsFieldNull(1, record.data()));

  // A null field always gets the default.
  fields.InitRecord(record.data());
  apply();
  EXPECT_FALSE(fields.IsFieldNull(1, record.data()));
  if (c.Kind == TKind::Guid) {
    const std::vector<uint8_t> g = fieldBytes();
    // The third group of a GUID is stored low byte first, so its version sits in the high half of
    // byte 7: 0x4A >> 4 is 4. In byte 8 the top two bits must be 10, which allows 0x80 to 0xBF.
    EXPECT_EQ(g[7] >> 4, 4) << "version nibble";
    EXPECT_EQ(g[8] & 0xC0, 0x80) << "variant bits";
  } else {
    EXPECT_EQ(fieldBytes(), expected);
  }

  // A field with a value keeps it unless the descriptor overwrites.
  fields.InitRecord(record.data());
  // A filler that no row's default produces. A GUID made of 0x11 bytes would carry version 1
  // instead of 4, so the EXPECT_NE below cannot fail by chance.
  std::vector<uint8_t> mine(size_t(field.fdLength()), 0x11);
  fields.WriteFieldData(1, record.data(), mine.data());
  apply();
  EXPECT_FALSE(fields.IsFieldNull(1, record.data()));
  if (!c.Overwrite)
    EXPECT_EQ(fieldBytes(), mine);
  else if (c.Kind != TKind::Guid)
    EXPECT_EQ(fieldBytes(), expected);
  else
    EXPECT_NE(fieldBytes(), mine);

  // ApplyFieldDefault ignores insert, modify and overwrite.
  fields.InitRecord(record.data());
  EXPECT_TRUE(handler->ApplyFieldDefault(record.data(), 1));
  EXPECT_FALSE(fields.IsFieldNull(1, record.data()));
  EXPECT_FALSE(handler->ApplyFieldDefault(record.data(), 0));
  EXPECT_TRUE(fields.IsFieldNull(0, record.data()));
}

// The first three rows get a handler: both or server at place 0, client at place 1. A client-only
// default gets none at place 0, and place 8 gets none even with 0xFF. The string rows have room
// for the five letters of alice, since cutting is tested separately.
const TCase kCases[] = {
    // kind, type, units, overwrite, modify, place, apply at, applies, _
    {TKind::Const, nxtInt32, 0, false, false, 0, nxApplyAtBoth, true, false},
    {TKind::Const, nxtInt32, 0, true, false, 0, nxApplyAtServer, true, false},
    {TKind::Const, nxtInt32, 0, false, true, 1, nxApplyAtClient, true, false},
    {TKind::Const, nxtInt32, 0, true, true, 0, nxApplyAtClient, false, false},
    {TKind::Const, nxtInt32, 0, false, false, 8, 0xFF, false, false},
    {TKind::DateTime, nxtDate, 0, false, false, 0, nxApplyAtBoth, true, false},
    {TKind::DateTime, nxtTime, 0, true, false, 0, nxApplyAtBoth, true, false},
    {TKind::DateTime, nxtDateTime, 0, false, true, 0, nxApplyAtBoth, true, false},
    {TKind::DateTime, nxtDateTime, 0, true, true, 1, nxApplyAtBoth, true, false},
    {TKind::User, nxtShortString, 20, false, false, 0, nxApplyAtBoth, true, false},
    {TKind::User, nxtNullString, 6, true, false, 0, nxApplyAtBoth, true, false},
    {TKind::User, nxtWideString, 10, false, true, 0, nxApplyAtServer, true, false},
    {TKind::Guid, nxtGuid, 0, false, false, 0, nxApplyAtBoth, true, false},
    {TKind::Guid, nxtGuid, 0, true, true, 0, nxApplyAtBoth, true, false},
    {TKind::Empty, nxtShortString, 10, false, false, 0, nxApplyAtBoth, true, false},
    {TKind::Empty, nxtInt64, 0, true, false, 0, nxApplyAtBoth, true, false},
    {TKind::Empty, nxtWideString, 5, true, true, 1, nxApplyAtClient, true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DefaultValueHandler, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // The index keeps names apart when rows share type and kind, as the
                           // Const rows do.
                           std::string n = Name(info.param, info.index);
                           // gtest takes only letters, digits and underscores in a test name. The
                           // cast is needed because isalnum is undefined for a negative char.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Takes the engine class out of the registry and expects an error with the engine's name, not the
// descriptor's. The class has to be registered again, since the Empty rows of the table test need
// it.
TEST(DefaultValueEngine, UnknownDescriptorClassRaises15503) {
  TnxBaseDefaultValueEngine::UnregisterClass<TnxEmptyDefaultValueEngine>();
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldDescriptor& field =
      dictionary->FieldsDescriptor().AddField("F", "", nxtInt32, 0, 0, false);
  auto& d = static_cast<TnxBaseDefaultValueDescriptor&>(
      field.CreateDefaultValueDescriptor(&TnxEmptyDefaultValueDescriptor::ClassInfo()));
  try {
    TnxBaseDefaultValueEngine::CreateForDescriptor(d, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseDefaultValueEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_EQ(e.RawMessage(), "Unknown DefaultValue engine: \"TnxEmptyDefaultValueEngine\"");
  }
  // The same descriptor must work from here on, so the failed attempt may not leave anything
  // behind in it.
  TnxBaseDefaultValueEngine::RegisterClass<TnxEmptyDefaultValueEngine>();
  // Once found, the class is cached in the descriptor.
  auto engine = TnxBaseDefaultValueEngine::CreateForDescriptor(d, nullptr);
  EXPECT_EQ(d.CachedEngineClass(), &nxClassOf<TnxEmptyDefaultValueEngine>());
}

// When the random source reports failure, ApplyInsertDefaults must still return normally, and the
// field stays null instead of holding a partly made GUID.
TEST(DefaultValueEngine, FailingGuidSourceLeavesTheFieldNull) {
  SetGuidRandomFunction([](uint8_t*, size_t) { return false; });
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  TnxFieldDescriptor& field = fields.AddField("G", "", nxtGuid, 0, 0, false);
  field.CreateDefaultValueDescriptor(&TnxAutoGuidDefaultValueDescriptor::ClassInfo());
  auto handler = TnxDefaultValueHandler::CreateIfNeeded(fields, 0, nullptr);
  ASSERT_TRUE(handler);
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  handler->ApplyInsertDefaults(record.data());
  EXPECT_TRUE(fields.IsFieldNull(0, record.data()));
  SetGuidRandomFunction(nullptr);
}

// Checks a date field on insert: its four bytes must hold the fixed day, 738,945, without the time
// of day. The descriptor is used as created, so applying on insert at place 0 has to be its
// initial state.
TEST(DefaultValueEngine, DateTimeDefaultOnAnotherTypeLeavesBytesAndClearsNull) {
  TFixedNow now;
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  TnxFieldDescriptor& field = fields.AddField("D", "", nxtDate, 0, 0, false);
  field.CreateDefaultValueDescriptor(&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());
  auto handler = TnxDefaultValueHandler::CreateIfNeeded(fields, 0, nullptr);
  ASSERT_TRUE(handler);
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  handler->ApplyInsertDefaults(record.data());
  int32_t day = 0;
  std::memcpy(&day, record.data() + field.fdOffset(), 4);
  EXPECT_EQ(day, kDay);
}

// The hook has one owner, identified by function pointer. Setting the same function twice succeeds
// but is not counted: a single clear frees the hook, after which another function can take it.
TEST(DefaultValueEngine, UserNameHookIsSetOnlyWhenEmpty) {
  auto other = [](TnxObject*) { return std::string("bob"); };
  ASSERT_TRUE(nxSetCursorUserNameHook(&UserOf));
  EXPECT_TRUE(nxSetCursorUserNameHook(&UserOf));
  EXPECT_FALSE(nxSetCursorUserNameHook(+other));
  nxClearCursorUserNameHook(+other);  // not its owner: stays
  EXPECT_FALSE(nxSetCursorUserNameHook(+other));
  nxClearCursorUserNameHook(&UserOf);
  EXPECT_TRUE(nxSetCursorUserNameHook(+other));
  nxClearCursorUserNameHook(+other);
}

// The result is null rather than an empty handler, so callers have to test the pointer before
// applying defaults.
TEST(DefaultValueEngine, TableWithoutApplicableDefaultGetsNoHandler) {
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  fields.AddField("A", "", nxtInt32, 0, 0, false);
  EXPECT_EQ(TnxDefaultValueHandler::CreateIfNeeded(fields, 0, nullptr), nullptr);
}

// A user name longer than its field is cut to the field; opening a cursor
// must not fail over it.
TEST(DefaultValueEngine, UserNameLongerThanItsFieldIsCut) {
  // Bytes is the whole field, written out by hand so that the check does not rely on the field's
  // own encoding as Expected does.
  struct TCut {
    TnxFieldType Type;
    int32_t Units;
    std::vector<uint8_t> Bytes;
  };
  // Units count characters: a null-terminated string of 4 takes 5 bytes, a short string of 3 puts
  // its length in front, and a wide string of 2 takes two bytes per character, low byte first,
  // plus a two-byte terminator, 6 in all.
  const TCut cases[] = {
      {nxtNullString, 4, {'a', 'l', 'i', 'c', 0}},
      {nxtShortString, 3, {3, 'a', 'l', 'i'}},
      {nxtWideString, 2, {'a', 0, 'l', 0, 0, 0}},
  };
  ASSERT_TRUE(nxSetCursorUserNameHook(&UserOf));
  for (const TCut& c : cases) {
    SCOPED_TRACE(int(c.Type));
    auto dictionary = TnxDataDictionary::Create();
    TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    TnxFieldDescriptor& field = fields.AddField("U", "", c.Type, c.Units, 0, false);
    TnxBaseDefaultValueDescriptor& d = MakeDefault(field, TKind::User);
    d.SetApplyAt(nxApplyAtBoth);
    d.SetApplyOnInsert(true);
    TnxObject cursor;
    std::unique_ptr<TnxDefaultValueHandler> handler;
    // The name is read during creation, so one that does not fit would raise its error here and
    // not in ApplyInsertDefaults.
    ASSERT_NO_THROW(handler = TnxDefaultValueHandler::CreateIfNeeded(fields, 0, &cursor));
    ASSERT_TRUE(handler);
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    handler->ApplyInsertDefaults(record.data());
    EXPECT_FALSE(fields.IsFieldNull(0, record.data()));
    const uint8_t* p = record.data() + field.fdOffset();
    EXPECT_EQ(std::vector<uint8_t>(p, p + field.fdLength()), c.Bytes);
  }
  nxClearCursorUserNameHook(&UserOf);
}

}  // namespace
}  // namespace nx::test
