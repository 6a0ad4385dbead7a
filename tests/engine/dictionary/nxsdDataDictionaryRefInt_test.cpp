/*
 * Exercises the referential-integrity descriptor of a data dictionary: which target names it
 * takes, its stream format, equality, validation, and how it reacts to field changes, dependency
 * questions and a read-only dictionary. TRefIntTable supplies a fresh dictionary with three fields
 * and an empty descriptor, to which a test adds references. Stream tests turn the descriptor into
 * bytes with WriteBlock, compare them with bytes spelled out in a TBytesBuilder, and use ReadInto
 * to load them into a second fresh table. Refusals are checked through CaughtError, which yields
 * the error code and the message as a pair.
 */
#include "nxsdDataDictionaryRefInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionary.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The environment is registered as a side effect of initializing this constant, so the declaration
// has to stay even though the tests do not read the pointer.
const auto* const kDataDictionaryRefIntEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// A table with fields A, B and C and an empty "RefIntegrity" descriptor.
struct TRefIntTable {
  TRefIntTable() : Dictionary(TnxDataDictionary::Create()) {
    // Fields are numbered in the order they are added, so A is 0, B is 1 and C is 2. The field
    // numbers used in the tests below depend on this order.
    for (const char* name : {"A", "B", "C"})
      Dictionary->FieldsDescriptor().AddField(name, "", nxtInt32, 0, 0, false);
    RefInt = &nxEnsureRefIntegrityDescriptor(*Dictionary);
  }
  TnxFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }

  std::unique_ptr<TnxDataDictionary> Dictionary;
  // Points to a descriptor that belongs to Dictionary, so it must not be used after the table is
  // gone.
  TnxRefIntegrityDescriptor* RefInt;
};

// Reads Bytes into the "RefIntegrity" descriptor of a fresh table.
std::unique_ptr<TRefIntTable> ReadInto(const TBytes& bytes) {
  // The whole table is returned rather than the descriptor alone, because the descriptor lives
  // inside the table's dictionary. If the read throws, the partly filled table is destroyed with
  // the unique_ptr.
  auto table = std::make_unique<TRefIntTable>();
  ReadBlock(*table->RefInt, bytes);
  return table;
}

// A reference of every target kind, sources with and without skip-on-null,
// and all nine actions in a mixed order.
void FillReferences(TRefIntTable& t) {
  // Called without a class, AddReference creates a table target and AddSource a field source,
  // which is what makes the static_casts here valid. A changed default class would turn them into
  // undefined behaviour.
  TnxReferenceDescriptor& toTable = t.RefInt->AddReference();
  auto& target = static_cast<TnxTableTargetCursorDescriptor&>(toTable.TargetCursor());
  target.SetTableName("Customers");
  target.SetPassword("s3cret");
  toTable.SetTargetIndex("ByNumber");
  static_cast<TnxFieldSourceDescriptor&>(toTable.AddSource()).SetFieldNumber(2);
  auto& second = static_cast<TnxFieldSourceDescriptor&>(toTable.AddSource());
  // The sources name field 2 first and field 0 second, so a stream that sorted or swapped them
  // would not compare equal. Only the second one skips on null, which lets the round trip tell the
  // two flags apart.
  second.SetFieldNumber(0);
  second.SetSkipOnNull(true);
  for (const TnxItemClass* cls :
       {&TnxTargetRequiredActionDescriptor::ClassInfo(), &TnxCascadeDeleteActionDescriptor::ClassInfo(),
        &TnxSetDefaultModifyActionDescriptor::ClassInfo(), &TnxClearDeleteActionDescriptor::ClassInfo(),
        &TnxBlockModifyActionDescriptor::ClassInfo(), &TnxSetDefaultDeleteActionDescriptor::ClassInfo(),
        &TnxCascadeModifyActionDescriptor::ClassInfo(), &TnxBlockDeleteActionDescriptor::ClassInfo(),
        &TnxClearModifyActionDescriptor::ClassInfo()})
    toTable.AddAction(cls);
  // Counting from 0, index 3 is TnxClearDeleteActionDescriptor. It is the only action with the
  // flag set, and the round-trip test looks for it at the same index, so reordering the list above
  // affects both places.
  toTable.Action(3).SetSkipOnNull(true);

  TnxReferenceDescriptor& toSelf =
      t.RefInt->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo());
  toSelf.SetTargetIndex("Sequential Access Index");
  static_cast<TnxFieldSourceDescriptor&>(toSelf.AddSource()).SetFieldNumber(1);

  // This reference gets no target index, source or action, so empty lists take part in the stream
  // tests too.
  TnxReferenceDescriptor& relative =
      t.RefInt->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  static_cast<TnxRelativeTargetCursorDescriptor&>(relative.TargetCursor()).SetTablePath(".");
}

// ------------------------------------------------------------ table names

TEST(ValidateTableName, AcceptsNamesAndChildPathsRefusesTheRest) {
  struct TCase {
    const char* Name;
    // Decides what an empty name means: with true the code is DBIERR_NOSUCHTABLE, with false it is
    // DBIERR_INVALIDTABLENAME.
    bool EmptyIsMissing;
    // Lets the name itself begin with a dollar sign. Parts after a colon may do so even when this
    // is false.
    bool AllowDollar;
    TnxErrorCode Code;
  };
  // A colon separates the parts of a name and no part may be empty, which is why a leading, a
  // trailing and a doubled colon are all refused. The parts "." and ".." are accepted after the
  // first name, and a name may stand in angle brackets as long as there is something between them.
  const TCase cases[] = {
      {"Orders", true, false, 0},
      {"Orders:Lines", true, false, 0},
      {"Orders:..:Lines:.", true, false, 0},
      {"Orders:$Lines", true, false, 0},  // child parts may start with $
      {"<Orders>", true, false, 0},
      {"", true, false, DBIERR_NOSUCHTABLE},
      {"", false, false, DBIERR_INVALIDTABLENAME},
      {"$Orders", true, false, DBIERR_INVALIDTABLENAME},
      {"$Orders", true, true, 0},
      {"Orders:", true, false, DBIERR_INVALIDTABLENAME},
      {":Lines", true, false, DBIERR_INVALIDTABLENAME},
      {"Orders::Lines", true, false, DBIERR_INVALIDTABLENAME},
      {"Ord*ers", true, false, DBIERR_INVALIDTABLENAME},
      {"Orders:Li/nes", true, false, DBIERR_INVALIDTABLENAME},
      {" Orders", true, false, DBIERR_INVALIDTABLENAME},
      {"<>", true, false, DBIERR_INVALIDTABLENAME},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(nxValidateTableName(c.Name, c.EmptyIsMissing, c.AllowDollar), c.Code)
        << '"' << c.Name << '"';
}

TEST(ValidateTableName, SimpleNamesRefuseChildPartsAndLeaveTheReason) {
  EXPECT_EQ(nxValidateSimpleTableName("Orders", true, false), 0);
  EXPECT_EQ(nxValidateSimpleTableName("Orders:Lines", true, false), DBIERR_INVALIDTABLENAME);
  // The validator returns just a code, and the explanation is fetched from the error kept for the
  // thread. It is read here, before the next validations, because a later failure could replace
  // it.
  TnxErrorCode code = 0;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  EXPECT_EQ(code, DBIERR_INVALIDTABLENAME);
  EXPECT_NE(msg.find("Child name separators \":\" are not allowed."), std::string::npos) << msg;

  // A child path may begin with "..", and it may end with "." but not with a colon, since that
  // would leave an empty last part.
  EXPECT_EQ(nxValidateChildPath("..:Orders:."), 0);
  EXPECT_EQ(nxValidateChildPath("Orders:"), DBIERR_INVALIDTABLENAME);
}

// -------------------------------------------------------------- streams

TEST(RefIntegrityStream, RoundTripAtTheCurrentVersionKeepsEverything) {
  TRefIntTable t;
  FillReferences(t);
  const TBytes bytes = WriteBlock(*t.RefInt, nxDictionaryTargetCurrent);

  auto copy = ReadInto(bytes);
  ASSERT_EQ(copy->RefInt->ReferenceCount(), 3);
  EXPECT_TRUE(copy->RefInt->IsEqual(*t.RefInt));
  // Writing the copy again catches differences that IsEqual lets pass, above all the password,
  // which takes no part in equality. The bytes also contain the item IDs, so those have to survive
  // the round trip as well.
  EXPECT_EQ(WriteBlock(*copy->RefInt, nxDictionaryTargetCurrent), bytes);

  const TnxReferenceDescriptor& first = copy->RefInt->Reference(0);
  const auto& target = static_cast<const TnxTableTargetCursorDescriptor&>(first.TargetCursor());
  EXPECT_EQ(target.TableName(), "Customers");
  EXPECT_EQ(target.Password(), "s3cret");
  EXPECT_EQ(first.TargetIndex(), "ByNumber");
  ASSERT_EQ(first.SourceCount(), 2);
  EXPECT_FALSE(first.Source(0).SkipOnNull());
  EXPECT_TRUE(first.Source(1).SkipOnNull());
  ASSERT_EQ(first.ActionCount(), 9);
  // Classes are compared by the address of their class information, so each action must come back
  // as exactly the same class and in the same position, not merely as a related one.
  for (int32_t i = 0; i < 9; ++i)
    EXPECT_EQ(&first.Action(i).ClassType(), &t.RefInt->Reference(0).Action(i).ClassType()) << i;
  EXPECT_TRUE(first.Action(3).SkipOnNull());
  EXPECT_EQ(&copy->RefInt->Reference(1).TargetCursor().ClassType(),
            &TnxCloneTargetCursorDescriptor::ClassInfo());
  EXPECT_EQ(static_cast<const TnxRelativeTargetCursorDescriptor&>(
                copy->RefInt->Reference(2).TargetCursor())
                .TablePath(),
            ".");
}

TEST(RefIntegrityStream, ReferenceBlockByteForByte) {
  TRefIntTable t;
  TnxReferenceDescriptor& reference = t.RefInt->AddReference();
  static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName("Cust");
  static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor()).SetPassword("pw");
  reference.SetTargetIndex("Idx");
  auto& source = static_cast<TnxFieldSourceDescriptor&>(reference.AddSource());
  source.SetFieldNumber(1);
  source.SetSkipOnNull(true);
  reference.AddAction();
  // The item IDs are handed out when the descriptors are created and are part of the current item
  // blocks. Taking them from the live objects keeps the expected bytes independent of how many
  // items the dictionary made before.
  const uint32_t ri = t.RefInt->ItemID();
  const uint32_t ref = reference.ItemID();
  const uint32_t cursor = reference.TargetCursor().ItemID();
  const uint32_t src = source.ItemID();
  const uint32_t act = reference.Action(0).ItemID();

  TBytesBuilder b;
  b.Item(nxDictionaryTargetCurrent, ri).Int(1).ListBegin();
  // The class names of the reference and of its target cursor both come before the first of their
  // blocks. Sources and actions instead have their class name directly in front of their own
  // block.
  b.Str("TnxReferenceDescriptor").Str("TnxTableTargetCursorDescriptor");
  b.Item(nxDictionaryTargetCurrent, ref).Int(1);
  // After the item block come 1 and then 2, the table target's own version, followed by the name
  // and the password.
  b.Item(nxDictionaryTargetCurrent, cursor).Int(1).Int(2).Str("Cust").Str("pw");
  b.Str("Idx");
  b.ListBegin().Str("TnxFieldSourceDescriptor");
  // The 2 is the version that carries the skip-on-null flag, here true. The next 1 is a further
  // version number and the last 1 is the field number set above.
  b.Item(nxDictionaryTargetCurrent, src).Int(2).Bool(true).Int(1).Int(1).ListEnd();
  // AddAction was called without a class, so this name also pins down the default action.
  b.ListBegin().Str("TnxBlockDeleteActionDescriptor");
  b.Item(nxDictionaryTargetCurrent, act).Int(2).Bool(false).Int(1).ListEnd();
  b.ListEnd();
  EXPECT_EQ(WriteBlock(*t.RefInt, nxDictionaryTargetCurrent), b.Bytes);
}

TEST(RefIntegrityStream, OlderTargetsWriteVersionOneAndReadBackEqual) {
  TRefIntTable t;
  TnxReferenceDescriptor& reference = t.RefInt->AddReference();
  static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName("Cust");
  static_cast<TnxFieldSourceDescriptor&>(reference.AddSource()).SetFieldNumber(1);
  reference.AddAction(&TnxCascadeDeleteActionDescriptor::ClassInfo());
  // One below the current layout is the newest target that still gets the older blocks, so this
  // tests the edge of the version switch.
  const int32_t older = nxDictionaryTargetCurrentLayout - 1;

  TBytesBuilder b;
  // Unlike in the test for the current version, the expected item blocks are built without the IDs
  // of the descriptors.
  b.Item(older).Int(1).ListBegin();
  b.Str("TnxReferenceDescriptor").Str("TnxTableTargetCursorDescriptor");
  b.Item(older).Int(1).Item(older).Int(1).Int(1).Str("Cust").Str("");
  // The source block starts with version 1 and has no flag after it, so the field number follows
  // two version numbers: 1, 1 and then field 1. The action block shrinks in the same way.
  b.ListBegin().Str("TnxFieldSourceDescriptor").Item(older).Int(1).Int(1).Int(1).ListEnd();
  b.ListBegin().Str("TnxCascadeDeleteActionDescriptor").Item(older).Int(1).Int(1).ListEnd();
  b.ListEnd();
  const TBytes bytes = WriteBlock(*t.RefInt, older);
  EXPECT_EQ(bytes, b.Bytes);
  // The table returned by ReadInto is a temporary that lives until the end of this full
  // expression, which is long enough for the comparison.
  EXPECT_TRUE(ReadInto(bytes)->RefInt->IsEqual(*t.RefInt));
}

TEST(RefIntegrityStream, WhatVersionOneCannotHoldIsRefusedForOlderTargets) {
  const int32_t older = nxDictionaryTargetCurrentLayout - 1;
  // Each entry adds one single thing that the older blocks have no room for: a password, a source
  // that skips on null, or an action that does. Dropping it silently would lose data, so the write
  // has to fail.
  const std::vector<std::function<void(TnxReferenceDescriptor&)>> additions = {
      [](TnxReferenceDescriptor& r) {
        static_cast<TnxTableTargetCursorDescriptor&>(r.TargetCursor()).SetPassword("pw");
      },
      [](TnxReferenceDescriptor& r) { r.AddSource().SetSkipOnNull(true); },
      [](TnxReferenceDescriptor& r) { r.AddAction().SetSkipOnNull(true); },
  };
  for (size_t i = 0; i < additions.size(); ++i) {
    // A new table for each addition makes sure that a refusal comes from that addition and not
    // from one made in an earlier pass.
    TRefIntTable t;
    TnxReferenceDescriptor& reference = t.RefInt->AddReference();
    static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName("Cust");
    additions[i](reference);
    EXPECT_EQ(CaughtError([&] { WriteBlock(*t.RefInt, older); }).first, DBIERR_SERVERVERSION)
        << i;
    // The same descriptor goes through at the current layout, which shows that the target version
    // alone caused the refusal.
    EXPECT_NO_THROW(WriteBlock(*t.RefInt, nxDictionaryTargetCurrentLayout)) << i;
  }
}

TEST(RefIntegrityStream, UnknownVersionsAndClassesAreRefused) {
  TRefIntTable t;
  TnxReferenceDescriptor& reference = t.RefInt->AddReference();
  static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName("Cust");
  reference.AddSource();
  TBytes bytes = WriteBlock(*t.RefInt, nxDictionaryTargetCurrent);

  // The table target's version 2 (after its item block) turned into 3.
  TBytes badVersion = bytes;
  const std::string cursorClass = "TnxTableTargetCursorDescriptor";
  // The search finds the class name first and looks for the block only from there on, so an equal
  // run of bytes earlier in the stream cannot be changed by mistake.
  auto at = std::search(badVersion.begin(), badVersion.end(), cursorClass.begin(),
                        cursorClass.end());
  ASSERT_NE(at, badVersion.end());
  // The pattern ends with the version number, so its last byte is the one to overwrite. Including
  // the item ID ties it to this very cursor.
  const TBytes cursorPart = TBytesBuilder()
                                .Item(nxDictionaryTargetCurrent, reference.TargetCursor().ItemID())
                                .Int(1)
                                .Int(2)
                                .Bytes;
  auto part = std::search(at, badVersion.end(), cursorPart.begin(), cursorPart.end());
  ASSERT_NE(part, badVersion.end());
  *(part + static_cast<std::ptrdiff_t>(cursorPart.size()) - 1) = 3;
  EXPECT_EQ(CaughtError([&] { ReadInto(badVersion); }).first, nxeIncompatibleStream);

  TBytes badClass = bytes;
  const std::string source = "TnxFieldSourceDescriptor";
  // Replacing one letter keeps the length of the name, so the rest of the stream still lines up
  // and the unknown class is the only thing wrong. Index 3 is the F after "Tnx".
  auto name = std::search(badClass.begin(), badClass.end(), source.begin(), source.end());
  ASSERT_NE(name, badClass.end());
  *(name + 3) = 'X';  // "TnxXieldSourceDescriptor"
  const auto [code, msg] = CaughtError([&] { ReadInto(badClass); });
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  EXPECT_EQ(msg, "SourceDescriptor class is not supported: TnxXieldSourceDescriptor");
}

TEST(RefIntegrityStream, TruncatedBlocksFailWithoutReadingPastTheEnd) {
  TRefIntTable t;
  FillReferences(t);
  const TBytes bytes = WriteBlock(*t.RefInt, nxDictionaryTargetCurrent);
  // Tries each proper prefix, from no bytes at all up to one byte short of the full block. The
  // full length is left out because it reads back successfully. The exception type is left open;
  // what matters is that no prefix is taken for a complete block.
  for (size_t size = 0; size < bytes.size(); ++size) {
    const TBytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_ANY_THROW(ReadInto(cut)) << size;
  }
}

TEST(RefIntegrityStream, WholeDictionaryKeepsItsReferences) {
  TRefIntTable t;
  FillReferences(t);
  TnxMemoryStream stream;
  t.Dictionary->SaveToStream(stream);
  // Saving leaves the stream positioned behind the written data, so it has to be rewound before
  // loading.
  stream.Seek(0, soFromBeginning);
  auto copy = TnxDataDictionary::Create();
  copy->LoadFromStream(stream, "Inv");
  TnxRefIntegrityDescriptor* found = nxFindRefIntegrityDescriptor(*copy);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->IsEqual(*t.RefInt));
}

// --------------------------------------------------------------- equality

TEST(RefIntegrityEquality, PasswordTakesNoPartNamesCompareWithoutCase) {
  TRefIntTable a;
  TRefIntTable b;
  for (auto* t : {&a, &b}) {
    TnxReferenceDescriptor& r = t->RefInt->AddReference();
    r.SetTargetIndex(t == &a ? "ByNumber" : "BYNUMBER");
    auto& target = static_cast<TnxTableTargetCursorDescriptor&>(r.TargetCursor());
    target.SetTableName(t == &a ? "Cust" : "CUST");
    target.SetPassword(t == &a ? "one" : "two");
  }
  EXPECT_TRUE(a.RefInt->IsEqual(*b.RefInt));
  // Only the table name is changed here, so the result can turn to false for no other reason.
  // Before this, the two sides differed in letter case and password alone.
  static_cast<TnxTableTargetCursorDescriptor&>(b.RefInt->Reference(0).TargetCursor())
      .SetTableName("Other");
  EXPECT_FALSE(a.RefInt->IsEqual(*b.RefInt));
}

// ------------------------------------------------------------- validation

TEST(RefIntegrityValidation, TargetsAndSources) {
  struct TCase {
    const char* What;
    std::function<void(TRefIntTable&, TnxReferenceDescriptor*&)> Build;
    TnxErrorCode Code;
    // A null message means that only the code is compared.
    const char* Message;
  };
  // The returned function keeps a copy of the pointer, not of the text. That works because the
  // callers pass string literals, which outlive the functions.
  auto tableTarget = [](const char* name) {
    return [name](TRefIntTable& t, TnxReferenceDescriptor*& r) {
      r = &t.RefInt->AddReference();
      // Set the name as a stream would, past the setter's check.
      TBytesBuilder b;
      b.Item(nxDictionaryTargetCurrent).Int(1).Int(2).Str(name).Str("");
      ReadBlock(r->TargetCursor(), b.Bytes);
    };
  };
  auto relative = [](const char* path) {
    return [path](TRefIntTable& t, TnxReferenceDescriptor*& r) {
      r = &t.RefInt->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
      // The path setter has to accept bad paths too: Build runs outside CaughtError, so an
      // exception here would end the test. The refusal is expected from Validate.
      static_cast<TnxRelativeTargetCursorDescriptor&>(r->TargetCursor()).SetTablePath(path);
    };
  };
  auto source = [](int32_t field) {
    return [field](TRefIntTable& t, TnxReferenceDescriptor*& r) {
      // A clone target needs no table name, so the source is the only thing in this reference that
      // can fail.
      r = &t.RefInt->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo());
      static_cast<TnxFieldSourceDescriptor&>(r->AddSource()).SetFieldNumber(field);
    };
  };
  // The path ".:Orders:..:Orders" stays at the dictionary, goes down to Orders, back up and down
  // again, so it ends at an existing table. A lone ".." would leave the top and finds nothing.
  // With three fields the valid numbers are 0 to 2, so 3 is the first one too high.
  const TCase cases[] = {
      {"table", tableTarget("Customers"), 0, ""},
      {"table with child", tableTarget("Customers:Lines"), 0, ""},
      {"empty table", tableTarget(""), DBIERR_NOSUCHTABLE, "Table does not exist."},
      {"bad table", tableTarget("Cu*st"), DBIERR_INVALIDTABLENAME, nullptr},
      {"self", relative("."), 0, ""},
      {"nested", relative("Orders"), 0, ""},
      {"nested from self", relative(".:Orders:..:Orders"), 0, ""},
      {"above the dictionary", relative(".."), DBIERR_NOSUCHTABLE, nullptr},
      {"missing nested", relative("Nope"), DBIERR_NOSUCHTABLE, nullptr},
      {"bad part", relative("Orders:a/b"), DBIERR_INVALIDTABLENAME, nullptr},
      {"empty path", relative(""), DBIERR_INVALIDTABLENAME, nullptr},
      {"last field", source(2), 0, ""},
      {"past the fields", source(3), DBIERR_INVALIDDESC, "Invalid field number: 3"},
      {"unset field", source(-1), DBIERR_INVALIDDESC, "Invalid field number: -1"},
  };
  for (const TCase& c : cases) {
    TRefIntTable t;
    // The nested table must exist before validation, since the relative paths in the cases are
    // resolved against it.
    t.Dictionary->TablesDescriptor().AddTable("Orders");
    TnxReferenceDescriptor* reference = nullptr;
    c.Build(t, reference);
    if (c.Code == 0) {
      EXPECT_NO_THROW(t.RefInt->Validate()) << c.What;
      continue;
    }
    const auto [code, msg] = CaughtError([&] { t.RefInt->Validate(); });
    EXPECT_EQ(code, c.Code) << c.What;
    if (c.Message) {
      EXPECT_EQ(msg, c.Message) << c.What;
    }
  }
}

TEST(RefIntegrityValidation, SetTableNameRaisesTheCheckCodeAndKeepsTheOldName) {
  TRefIntTable t;
  auto& target =
      static_cast<TnxTableTargetCursorDescriptor&>(t.RefInt->AddReference().TargetCursor());
  target.SetTableName("Cust");
  EXPECT_EQ(CaughtError([&] { target.SetTableName(""); }).first, DBIERR_NOSUCHTABLE);
  EXPECT_EQ(CaughtError([&] { target.SetTableName("a|b"); }).first, DBIERR_INVALIDTABLENAME);
  // Both refused names left the value alone, so the setter checks before it stores.
  EXPECT_EQ(target.TableName(), "Cust");
}

TEST(RefIntegrityValidation, ThePasswordNeverShowsInAMessage) {
  const std::string password = "Hunter2-Secret";
  TRefIntTable t;
  TnxReferenceDescriptor& reference = t.RefInt->AddReference();
  auto& target = static_cast<TnxTableTargetCursorDescriptor&>(reference.TargetCursor());
  target.SetPassword(password);
  // Collects the messages of four different failures while the password is set. The order matters:
  // the table name must still be empty for Validate to fail.
  std::vector<std::string> messages;
  messages.push_back(CaughtError([&] { t.RefInt->Validate(); }).second);  // empty name
  messages.push_back(
      CaughtError([&] { WriteBlock(*t.RefInt, nxDictionaryTargetCurrentLayout - 1); }).second);
  messages.push_back(CaughtError([&] { target.SetTableName("bad name?"); }).second);
  // Comes after the name check above, because in a read-only dictionary a change is refused for
  // that reason and the message about the bad name would not be produced.
  t.Dictionary->MakeReadOnly();
  messages.push_back(CaughtError([&] { target.SetPassword("x"); }).second);
  for (const std::string& msg : messages) {
    // An empty message would pass the search for the password without proving anything.
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find(password), std::string::npos) << msg;
  }
  EXPECT_EQ(target.Password(), password);
}

// ------------------------------------------------------------ field numbers

TEST(RefIntegrityFields, SourceFollowsRenumberingAndRefusesTheRemovalOfItsField) {
  TRefIntTable t;
  auto& source = static_cast<TnxFieldSourceDescriptor&>(
      t.RefInt->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo()).AddSource());
  source.SetFieldNumber(1);
  ASSERT_EQ(source.GetFieldDescriptor()->Name(), "B");

  // An insertion before it (the fields descriptor appends only, so the
  // notification stands in for it).
  t.Fields().NotifyFieldListeners(nxPhaseAfterChange, -1, 0);
  // Old number -1 with new number 0 announces an insertion at 0, so the source moves from 1 to 2.
  // The reverse pair, 0 and -1, announces that number 0 is gone and brings it back to 1.
  EXPECT_EQ(source.FieldNumber(), 2);
  t.Fields().NotifyFieldListeners(nxPhaseAfterChange, 0, -1);
  EXPECT_EQ(source.FieldNumber(), 1);

  const auto [code, msg] = CaughtError([&] { t.Fields().RemoveField(1); });
  EXPECT_EQ(code, nxeObjectInUse);
  EXPECT_EQ(msg, "Cannot remove field B because it is still referenced by an index");
  // The refusal comes before anything is taken out, so all three fields are still there.
  EXPECT_EQ(t.Fields().GetFieldCount(), 3);

  // A real removal this time: A goes, B becomes number 0 and C becomes number 1. Removing C
  // afterwards lies behind the source and must not move it.
  t.Fields().RemoveField(0);
  EXPECT_EQ(source.FieldNumber(), 0);
  EXPECT_EQ(source.GetFieldDescriptor()->Name(), "B");
  t.Fields().RemoveField(1);  // C, after it
  EXPECT_EQ(source.FieldNumber(), 0);
}

TEST(RefIntegrityFields, AnUnsetSourceIgnoresFieldChanges) {
  TRefIntTable t;
  TnxBaseSourceDescriptor& source = t.RefInt->AddReference().AddSource();
  // The old number -1 of an insertion equals the number of an unset source. The source must not
  // take this for a change of its own field and move to 0.
  t.Fields().NotifyFieldListeners(nxPhaseAfterChange, -1, 0);
  t.Fields().RemoveField(0);
  EXPECT_EQ(static_cast<TnxFieldSourceDescriptor&>(source).FieldNumber(), -1);
}

// ------------------------------------------------------------ dependencies

TEST(RefIntegrityDependencies, TargetsAndIndexesByName) {
  TRefIntTable t;
  TnxNestedTableDescriptor& orders = t.Dictionary->TablesDescriptor().AddTable("Orders");
  TnxIndexDescriptor& index = orders.EnsureIndicesDescriptor().AddIndex(
      "ByNumber", 0, nxIndexUnique, "", &TnxRefKeyDescriptor::ClassInfo());

  TnxReferenceDescriptor& relative =
      t.RefInt->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  // The path and the index name are written in another letter case than the table and index
  // created above, so the lookups have to ignore case.
  static_cast<TnxRelativeTargetCursorDescriptor&>(relative.TargetCursor()).SetTablePath("orders");
  relative.SetTargetIndex("BYNUMBER");
  EXPECT_TRUE(relative.TargetCursor().DependsOn(orders));
  EXPECT_FALSE(relative.TargetCursor().DependsOn(*t.Dictionary));
  EXPECT_TRUE(relative.DependsOn(index));
  // Index 0 of the main table is a different index from the one in Orders. The reference depends
  // on an index only through the table its target leads to.
  EXPECT_FALSE(relative.DependsOn(t.Dictionary->IndicesDescriptor()->Index(0)));

  TnxReferenceDescriptor& self =
      t.RefInt->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo());
  // A clone target stands for the dictionary's own table, so the name is looked up among the main
  // table's indexes and the index of Orders does not count.
  self.SetTargetIndex("Sequential Access Index");
  EXPECT_TRUE(self.DependsOn(t.Dictionary->IndicesDescriptor()->Index(0)));
  EXPECT_FALSE(self.DependsOn(index));

  // A path that leads nowhere depends on nothing.
  static_cast<TnxRelativeTargetCursorDescriptor&>(relative.TargetCursor()).SetTablePath("Gone");
  EXPECT_FALSE(relative.DependsOn(index));

  std::vector<TnxDictionaryItem*> dependents;
  t.RefInt->ForEachDependentItem(t.Dictionary->IndicesDescriptor()->Index(0), false,
                                 [&](TnxDictionaryItem& item) {
                                   dependents.push_back(&item);
                                   return 0;
                                 });
  // Of the two references, relative now leads nowhere and self uses the index, so exactly one item
  // is reported, and it is the reference itself rather than its cursor.
  EXPECT_EQ(dependents, std::vector<TnxDictionaryItem*>{&self});
}

// -------------------------------------------------------- look-up and state

TEST(RefIntegrityLookup, EnsureCreatesOnceFindAnswersNothingWithout) {
  auto dictionary = TnxDataDictionary::Create();
  EXPECT_EQ(nxFindRefIntegrityDescriptor(*dictionary), nullptr);
  TnxRefIntegrityDescriptor& created = nxEnsureRefIntegrityDescriptor(*dictionary);
  EXPECT_EQ(created.Name(), "RefIntegrity");
  // The second call must hand back the same object. A new one would leave references already added
  // to the first behind, and the count below would be 2.
  EXPECT_EQ(&nxEnsureRefIntegrityDescriptor(*dictionary), &created);
  EXPECT_EQ(nxFindRefIntegrityDescriptor(*dictionary), &created);
  EXPECT_EQ(dictionary->CustomDescsDescriptor().CustomDescriptorCount(), 1);

  auto other = TnxDataDictionary::Create();
  // This descriptor has the same name in lower case but was added without the
  // referential-integrity class. It is matched by name and then fails the conversion, instead of
  // being reported as absent.
  other->CustomDescsDescriptor().AddCustomDescriptor("refintegrity");
  EXPECT_THROW(nxFindRefIntegrityDescriptor(*other), EConvertError);
}

TEST(RefIntegrityLookup, ChangesOfAReadOnlyDictionaryAreRefused) {
  TRefIntTable t;
  TnxReferenceDescriptor& reference = t.RefInt->AddReference();
  TnxBaseSourceDescriptor& source = reference.AddSource();
  t.Dictionary->MakeReadOnly();
  // The objects are captured by reference and were created before the dictionary became read-only.
  // Since each change is refused, even the removal, they stay valid for the whole loop.
  const std::vector<std::function<void()>> changes = {
      [&] { t.RefInt->AddReference(); },
      [&] { t.RefInt->RemoveReference(0); },
      [&] { reference.AddSource(); },
      [&] { reference.AddAction(); },
      [&] { reference.SetTargetIndex("X"); },
      [&] { source.SetSkipOnNull(true); },
      [&] { static_cast<TnxFieldSourceDescriptor&>(source).SetFieldNumber(0); },
  };
  for (size_t i = 0; i < changes.size(); ++i)
    EXPECT_EQ(CaughtError(changes[i]).first, nxeDictionaryReadOnly) << i;
  EXPECT_EQ(t.RefInt->ReferenceCount(), 1);
}

TEST(RefIntegrityLookup, RemoveReferenceClosesTheGapAndIgnoresBadIndexes) {
  TRefIntTable t;
  TnxReferenceDescriptor& first = t.RefInt->AddReference();
  t.RefInt->AddReference();
  TnxReferenceDescriptor& third = t.RefInt->AddReference();
  t.RefInt->RemoveReference(1);
  // Two references are left, at 0 and 1, so 5 and -1 are out of range. Both calls return without
  // an exception and remove nothing.
  t.RefInt->RemoveReference(5);
  t.RefInt->RemoveReference(-1);
  ASSERT_EQ(t.RefInt->ReferenceCount(), 2);
  // Comparing addresses shows that the remaining references are the original objects, moved up but
  // not copied, so references held by callers stay usable.
  EXPECT_EQ(&t.RefInt->Reference(0), &first);
  EXPECT_EQ(&t.RefInt->Reference(1), &third);
}

}  // namespace
}  // namespace nx::test
