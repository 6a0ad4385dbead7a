/*
 * Checks the validation descriptors that a field or a whole record can own: the lists that hold
 * them, and the CHECK, no-change and min/max kinds. A test usually makes a dictionary, puts a
 * TChangingField on its fields descriptor, and adds validations through the field's list. The
 * results are then compared with IsEqual, or written with WriteBlock, matched against bytes built
 * by hand and read into a second list. The dictionary is declared before the fields that refer to
 * it, so it outlives them. Where a test makes it read-only, that comes last, because later edits
 * are refused.
 */
#include "nxsdDataDictionaryValidation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChangingField.h"
#include "TableTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kDataDictionaryValidationEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// Asks the field to create its list, so tests call this once for a field and keep the reference.
// The cast is unchecked and relies on a field's list being of this class.
TnxFieldValidationsDescriptor& ListOf(TnxFieldDescriptor& field) {
  return static_cast<TnxFieldValidationsDescriptor&>(field.CreateValidationsDescriptor());
}

// The wide string tag and its characters.
void WideStr(TBytesBuilder& b, std::u16string_view s) {
  // The length counts UTF-16 units, not bytes, and goes out as four bytes, low byte first. For NEW
  // > 0 that is 7, 0, 0, 0 followed by 14 bytes of characters.
  const auto n = static_cast<uint32_t>(s.size());
  b.Raw({vaWString, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
  for (char16_t c : s) b.Raw({static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
}

// A key field standing for its owning field, with every setting at its
// default, at the current target.
void DefaultKeyField(TBytesBuilder& b, uint32_t id) {
  // The id must come from the very descriptor being written, because the result is compared byte
  // for byte.
  b.Str("TnxKeyFieldDescriptor").Item(nxDictionaryTargetCurrent, id);
  // Block version 2, where the older layout's key field has version 1. The two empty strings and
  // the flag are the same in both; the locale block and the values after it come on top.
  b.Int(2).Str("").Str("").Bool(true);
  b.Int(1).Bool(false);  // locale block: no own locale
  b.Int(0).Int(0).Str("nbTop");
}

// ------------------------------------------------------------------ lists

TEST(ValidationList, AddValidationChecksNameDuplicatesAndClass) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);

  EXPECT_EQ(CaughtError([&] {
              list.AddValidation("", &TnxMinMaxValidationDescriptor::ClassInfo());
            }).first,
            DBIERR_INVALIDNAME);
  // The exception carries what the name check found.
  const auto [badCode, badText] = CaughtError(
      [&] { list.AddValidation("Range ", &TnxMinMaxValidationDescriptor::ClassInfo()); });
  EXPECT_EQ(badCode, DBIERR_INVALIDNAME);
  EXPECT_NE(badText.find("Leading/trailing spaces are not allowed."), std::string::npos) << badText;
  // Neither refused name may leave a half-made entry behind.
  EXPECT_EQ(list.ValidationCount(), 0);

  // A leading dollar sign is accepted, unlike the trailing space above.
  auto& range = list.AddValidation<TnxMinMaxValidationDescriptor>("$Range");
  EXPECT_EQ(range.Name(), "$Range");
  EXPECT_EQ(range.GetApplyAt(), nxApplyAtServer);
  EXPECT_EQ(range.GetField(), &field);

  // Names are compared without regard to case, so $RANGE clashes with $Range, and being of another
  // class does not help.
  const auto [code, text] = CaughtError(
      [&] { list.AddValidation("$RANGE", &TnxNoChangeValidationDescriptor::ClassInfo()); });
  EXPECT_EQ(code, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(text, "Duplicated validation descriptor name: $RANGE");

  // A field's list takes field-level CHECK constraints too.
  EXPECT_NO_THROW(list.AddValidation<TnxSqlCheckValidationDescriptor>("Positive"));
  // The base class itself cannot be made.
  EXPECT_THROW(list.AddValidation("Plain"), EnxBaseException);
  // The two are $Range and Positive. The duplicate and the base-class attempt added nothing.
  EXPECT_EQ(list.ValidationCount(), 2);

  dict->ReadOnly = true;
  EXPECT_EQ(
      CaughtError([&] { list.AddValidation<TnxNoChangeValidationDescriptor>("Fixed"); }).first,
      nxeDictionaryReadOnly);
}

TEST(ValidationList, RecordLevelListTakesOnlyRecordLevelValidations) {
  auto dict = TTableDictionary::Make();
  auto& list =
      static_cast<TnxFieldsValidationsDescriptor&>(dict->Fields->CreateValidationsDescriptor());
  // This is the class that members must descend from; the refusal below names it as the required
  // type.
  EXPECT_EQ(&list.GetValidationClass(), &TnxBaseFieldsValidationDescriptor::ClassInfo());

  const auto [code, text] = CaughtError(
      [&] { list.AddValidation("Range", &TnxMinMaxValidationDescriptor::ClassInfo()); });
  // The wrong class gets a code of its own, distinct from the name errors, although the name Range
  // itself is acceptable.
  EXPECT_EQ(code, DBIERR_INVALIDPARAM);
  EXPECT_EQ(text,
            "TnxFieldsValidationsDescriptor.AddValidation: aClass must be of type "
            "TnxBaseFieldsValidationDescriptor but is of type TnxMinMaxValidationDescriptor");
  EXPECT_EQ(list.ValidationCount(), 0);

  auto& check = list.AddValidation<TnxSqlCheckValidationDescriptor>("Balanced");
  // A record-level CHECK belongs to no single field, so there is none to return.
  EXPECT_EQ(check.GetField(), nullptr);
  EXPECT_THROW(list.AddValidation("Plain"), EnxBaseException);
}

TEST(ValidationList, RemoveAndLookUpKeepTheOrder) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  for (const char* name : {"First", "Second", "Third"})
    list.AddValidation<TnxSqlCheckValidationDescriptor>(name);
  // The lookup ignores case, as the duplicate check does, and returns -1 when nothing matches.
  EXPECT_EQ(list.IndexOfValidation("second"), 1);
  EXPECT_EQ(list.IndexOfValidation("Fourth"), -1);

  // Indexes outside the list are ignored. With three members, 3 is one past the end, and -1 is
  // what a failed lookup returns, so removing the result of such a lookup does nothing.
  list.RemoveValidation(3);
  list.RemoveValidation(-1);
  EXPECT_EQ(list.ValidationCount(), 3);
  // Taking out Second moves Third from position 2 to 1 and leaves the others in order.
  list.RemoveValidation(1);
  ASSERT_EQ(list.ValidationCount(), 2);
  EXPECT_EQ(list.Validation(0).Name(), "First");
  EXPECT_EQ(list.Validation(1).Name(), "Third");
  EXPECT_EQ(list.IndexOfValidation("THIRD"), 1);

  list.ClearValidations();
  EXPECT_EQ(list.ValidationCount(), 0);
}

TEST(ValidationList, MembersAreValidatedInOrderAndTheFirstFaultWins) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  list.AddValidation<TnxSqlCheckValidationDescriptor>("Check");
  list.AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  list.AddValidation<TnxMinMaxValidationDescriptor>("Range");
  EXPECT_NO_THROW(list.Validate());
  // Validation gave each key-field validation its key field.
  EXPECT_NE(static_cast<TnxNoChangeValidationDescriptor&>(list.Validation(1)).KeyField(), nullptr);
  EXPECT_NE(static_cast<TnxMinMaxValidationDescriptor&>(list.Validation(2)).KeyField(), nullptr);

  // On a BLOB field the CHECK still passes; the no-change refuses first.
  field.Change(nxtBlob);
  const auto [code, text] = CaughtError([&] { list.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDFLDDESC);
  // The min/max validation would refuse a BLOB field too, but it stands third and is not reached,
  // so the message names the no-change class.
  EXPECT_EQ(text,
            "\"TnxNoChangeValidationDescriptor\" is not supported for field type \"nxtBlob\"");
  // The call is repeated to check the exception's type, which CaughtError does not report. A
  // failed validation can thus be run again and fails the same way.
  EXPECT_THROW(list.Validate(), EnxNoChangeValidationDescriptorException);
}

// A record-level validation that notes when it is validated.
class TOrderProbe : public TnxBaseFieldsValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TOrderProbe, EnxBaseFieldsValidationDescriptorException)

public:
  explicit TOrderProbe(TnxDictionaryItem* owner) : TnxBaseFieldsValidationDescriptor(owner) {}
  void Validate() override {
    // The base check runs first, so a probe that fails it leaves no entry in the log.
    TnxBaseFieldsValidationDescriptor::Validate();
    if (Log) Log->push_back(Name());
  }
  // Borrowed, not owned. While it is null the probe validates without logging, and once set the
  // vector must outlive the last call of Validate.
  std::vector<std::string>* Log = nullptr;
};
NX_DEFINE_ITEM_CLASS(TOrderProbe, TnxBaseFieldsValidationDescriptor, "TOrderProbe", nullptr)

TEST(ValidationList, MembersAreNotifiedInListOrder) {
  auto dict = TTableDictionary::Make();
  auto& list =
      static_cast<TnxFieldsValidationsDescriptor&>(dict->Fields->CreateValidationsDescriptor());
  std::vector<std::string> log;
  // The names are in neither rising nor falling order, so a list that sorted its members would be
  // noticed.
  for (const char* name : {"Zeta", "Alpha", "Mid", "Beta"})
    list.AddValidation<TOrderProbe>(name).Log = &log;
  list.Validate();
  EXPECT_EQ(log, (std::vector<std::string>{"Zeta", "Alpha", "Mid", "Beta"}));

  log.clear();
  // Position 1 is Alpha. When added again it goes to the end and does not return to its old place,
  // so the order of notification follows the list and not the names.
  list.RemoveValidation(1);
  list.AddValidation<TOrderProbe>("Alpha").Log = &log;
  list.Validate();
  EXPECT_EQ(log, (std::vector<std::string>{"Zeta", "Mid", "Beta", "Alpha"}));
}

TEST(ValidationList, EqualityIsMemberByMemberAndIgnoresNames) {
  auto dict = TTableDictionary::Make();
  TChangingField a(dict->Fields.get(), nxtInt32);
  TChangingField b(dict->Fields.get(), nxtInt32);
  auto& la = ListOf(a);
  auto& lb = ListOf(b);
  // Both lists hold the same constraint under different names, so they count as equal.
  la.AddValidation<TnxSqlCheckValidationDescriptor>("One").SetConstraint(u"NEW > 0");
  lb.AddValidation<TnxSqlCheckValidationDescriptor>("Other").SetConstraint(u"NEW > 0");
  EXPECT_TRUE(la.IsEqual(lb));
  la.AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  EXPECT_FALSE(la.IsEqual(lb));
  // Both lists now have two members, the second with the same name, and differ just in its class.
  // That alone makes them unequal.
  lb.AddValidation<TnxMinMaxValidationDescriptor>("Fixed");
  EXPECT_FALSE(la.IsEqual(lb));
}

TEST(ValidationList, BlockGoldenBytesAndRoundTrip) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  auto& check = list.AddValidation<TnxSqlCheckValidationDescriptor>("Positive");
  check.SetConstraint(u"NEW > 0");
  check.SetErrorMessage("Must be positive");
  auto& fixed = list.AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  fixed.SetApplyAt(nxApplyAtBoth);

  TBytesBuilder golden;
  // The list's own block: its item block, version 1 and the number of members.
  golden.Item(nxDictionaryTargetCurrent, list.ItemID()).Int(1).Int(2);
  // The list writes the class and name in front of each member's block, since the reader needs the
  // class to create the member before it can read it.
  golden.Str("TnxSqlCheckValidationDescriptor").Str("Positive");
  // The two flags after the version say whether the validation applies at the server and at the
  // client. This CHECK is for the server alone, while the no-change one below has both set.
  golden.Item(nxDictionaryTargetCurrent, check.ItemID()).Int(1).Bool(true).Bool(false).Int(1);
  WideStr(golden, u"NEW > 0");
  golden.Str("Must be positive");
  golden.Str("TnxNoChangeValidationDescriptor").Str("Fixed");
  golden.Item(nxDictionaryTargetCurrent, fixed.ItemID()).Int(1).Bool(true).Bool(true);
  // Nothing has validated the list, so the no-change validation has no key field, and its flag is
  // false with nothing after it.
  golden.Int(1).Bool(false);  // no key field yet
  const TBytes bytes = WriteBlock(list, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, golden.Bytes);

  TChangingField other(dict->Fields.get(), nxtInt32);
  auto& copy = ListOf(other);
  // A member that the stream does not hold. Reading must replace the list's content, so it has to
  // be gone afterwards.
  copy.AddValidation<TnxMinMaxValidationDescriptor>("Stale");
  ReadBlock(copy, bytes);
  ASSERT_EQ(copy.ValidationCount(), 2);
  EXPECT_EQ(copy.Validation(0).Name(), "Positive");
  EXPECT_EQ(copy.Validation(1).Name(), "Fixed");
  EXPECT_TRUE(copy.IsEqual(list));
  const auto& checkCopy = static_cast<const TnxSqlCheckValidationDescriptor&>(copy.Validation(0));
  EXPECT_EQ(checkCopy.ErrorMessage(), "Must be positive");
  // The id is taken from the stream, even though the copy lives in the same dictionary as the
  // original.
  EXPECT_EQ(checkCopy.ItemID(), check.ItemID());

  EXPECT_EQ(CaughtError([&] { WriteBlock(list, nxDictionaryTargetCurrentLayout - 1); }).first,
            DBIERR_SERVERVERSION);
}

TEST(ValidationList, DamagedBlocksAreRefused) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  // Gives a new builder on each call, so the damaged cases do not add to one another's bytes.
  const auto item = [] { return TBytesBuilder().Item(nxDictionaryTargetCurrent); };

  // The item block is fine here, but the list's own version 2 is not known.
  EXPECT_EQ(CaughtError([&] { ReadBlock(list, item().Int(2).Int(0).Bytes); }).first,
            nxeIncompatibleStream);
  // A count that the bytes left cannot hold.
  EXPECT_EQ(CaughtError([&] { ReadBlock(list, item().Int(1).Int(1000000).Bytes); }).first,
            nxeIncompatibleStream);
  // A negative count is refused as well; it must not be taken for an empty list.
  EXPECT_EQ(CaughtError([&] { ReadBlock(list, item().Int(1).Int(-1).Bytes); }).first,
            nxeIncompatibleStream);

  // The bytes end after the member's name, but the unknown class is reported first, with its name
  // in the text.
  const auto [code, text] = CaughtError(
      [&] { ReadBlock(list, item().Int(1).Int(1).Str("TnxUnknownValidation").Str("X").Bytes); });
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  EXPECT_EQ(text, "ValidationDescriptor class is not supported: TnxUnknownValidation");

  // The same name twice is refused as adding it twice is.
  TBytesBuilder twice = item();
  twice.Int(1).Int(2);
  for (int i = 0; i < 2; ++i) {
    twice.Str("TnxNoChangeValidationDescriptor").Str("Fixed");
    // A complete and valid member block, so the repeated name is the one thing wrong with this
    // stream.
    twice.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(false).Int(1).Bool(false);
  }
  EXPECT_EQ(CaughtError([&] { ReadBlock(list, twice.Bytes); }).first, DBIERR_NAMENOTUNIQUE);
}

TEST(ValidationList, FieldBlockCarriesItsValidations) {
  auto dict = TTableDictionary::Make();
  TChangingField source(dict->Fields.get(), nxtInt32);
  auto& range = ListOf(source).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t{1}));
  range.CreateKeyField();

  TChangingField target(dict->Fields.get(), nxtInt32);
  target.Assign(source);
  // The target had no list of its own, so the one found here came with Assign. The checked cast
  // also proves that its class survived.
  auto* list = dynamic_cast<TnxFieldValidationsDescriptor*>(target.ValidationsDescriptor());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsEqual(*source.ValidationsDescriptor()));
  Variant minimum;
  static_cast<TnxMinMaxValidationDescriptor&>(list->Validation(0)).GetMinimumValue(minimum);
  EXPECT_EQ(minimum.AsInteger(), 1);
}

TEST(ValidationList, RecordLevelListTravelsWithTheFieldsDescriptor) {
  auto dict = TTableDictionary::Make();
  dict->Fields->AddField("Debit", "", nxtCurrency, 0, 0, false);
  dict->Fields->AddField("Credit", "", nxtCurrency, 0, 0, false);
  auto& list =
      static_cast<TnxFieldsValidationsDescriptor&>(dict->Fields->CreateValidationsDescriptor());
  auto& check = list.AddValidation<TnxSqlCheckValidationDescriptor>("Balanced");
  check.SetConstraint(u"Debit = Credit");
  check.SetErrorMessage("Debit and credit differ");
  // The list hangs on the fields descriptor, so this call is made with the record-level CHECK in
  // place before anything is copied.
  dict->Fields->Validate();

  // The copy goes into a separate dictionary, so nothing can be shared with the source by
  // accident.
  auto copy = TTableDictionary::Make();
  copy->Fields->Assign(*dict->Fields);
  auto* copied =
      dynamic_cast<TnxFieldsValidationsDescriptor*>(copy->Fields->ValidationsDescriptor());
  ASSERT_NE(copied, nullptr);
  ASSERT_EQ(copied->ValidationCount(), 1);
  EXPECT_EQ(copied->Validation(0).Name(), "Balanced");
  EXPECT_EQ(static_cast<TnxSqlCheckValidationDescriptor&>(copied->Validation(0)).Constraint(),
            u"Debit = Credit");
  EXPECT_TRUE(copy->Fields->IsEqual(*dict->Fields));
}

// ---------------------------------------------------------- one validation

TEST(FieldValidation, ApplyPlacesAndTheServerOnlyCheck) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  auto& fixed = list.AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  fixed.SetApplyAt(nxApplyAtClient);
  EXPECT_TRUE(fixed.AppliesAt(nxApplyPlaceClient));
  EXPECT_FALSE(fixed.AppliesAt(nxApplyPlaceServer));

  auto& check = list.AddValidation<TnxSqlCheckValidationDescriptor>("Check");
  check.SetApplyAt(nxApplyAtBoth);
  // A CHECK keeps just the server part of what it is given. Both becomes server, and client alone
  // becomes 0, so it then applies nowhere.
  EXPECT_EQ(check.GetApplyAt(), nxApplyAtServer);
  check.SetApplyAt(nxApplyAtClient);
  EXPECT_EQ(check.GetApplyAt(), 0);

  // A stream that claims the client for a CHECK does not make it so.
  TBytesBuilder bytes;
  // Both place flags are true, then come version 1 of the CHECK block, an empty constraint and an
  // empty message. The client flag must be dropped on reading as it is in SetApplyAt.
  bytes.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(true).Int(1);
  WideStr(bytes, u"");
  bytes.Str("");
  ReadBlock(check, bytes.Bytes);
  EXPECT_EQ(check.GetApplyAt(), nxApplyAtServer);

  dict->ReadOnly = true;
  EXPECT_EQ(CaughtError([&] { check.SetConstraint(u"x"); }).first, nxeDictionaryReadOnly);
  EXPECT_EQ(CaughtError([&] { check.SetErrorMessage("x"); }).first, nxeDictionaryReadOnly);
  EXPECT_EQ(CaughtError([&] { fixed.SetApplyAt(nxApplyAtBoth); }).first, nxeDictionaryReadOnly);
  EXPECT_EQ(CaughtError([&] { fixed.CreateKeyField(); }).first, nxeDictionaryReadOnly);
}

TEST(FieldValidation, EqualityOfEachKind) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& list = ListOf(field);
  auto& c1 = list.AddValidation<TnxSqlCheckValidationDescriptor>("C1");
  auto& c2 = list.AddValidation<TnxSqlCheckValidationDescriptor>("C2");
  c1.SetConstraint(u"NEW > 0");
  c2.SetConstraint(u"NEW > 0");
  // The error message is set on one side alone and the two still compare equal, so IsEqual leaves
  // the message out, and the names C1 and C2 as well. The constraint text does count.
  c1.SetErrorMessage("one text");
  EXPECT_TRUE(c1.IsEqual(c2));
  c2.SetConstraint(u"NEW >= 0");
  EXPECT_FALSE(c1.IsEqual(c2));

  auto& m1 = list.AddValidation<TnxMinMaxValidationDescriptor>("M1");
  auto& m2 = list.AddValidation<TnxMinMaxValidationDescriptor>("M2");
  EXPECT_TRUE(m1.IsEqual(m2));
  m1.SetMinimumValue(Variant(int32_t{0}));
  EXPECT_FALSE(m1.IsEqual(m2));  // a bound of zero is not an absent bound
  m2.SetMinimumValue(Variant(int32_t{0}));
  EXPECT_TRUE(m1.IsEqual(m2));
  // Having a key field counts too, so the two differ until both have one.
  m1.CreateKeyField();
  EXPECT_FALSE(m1.IsEqual(m2));
  m2.CreateKeyField();
  EXPECT_TRUE(m1.IsEqual(m2));
  m2.SetApplyAt(nxApplyAtBoth);
  EXPECT_FALSE(m1.IsEqual(m2));
}

TEST(FieldValidation, OlderTargetsAreRefused) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& fixed = ListOf(field).AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  EXPECT_EQ(CaughtError([&] { WriteBlock(fixed, nxDictionaryTargetCurrentLayout - 1); }).first,
            DBIERR_SERVERVERSION);
  TBytesBuilder bytes;
  // The refused part is the block shared by the validations, the one with the place flags, given
  // version 2 here. The reader stops there, so nothing needs to follow.
  bytes.Item(nxDictionaryTargetCurrent).Int(2).Bool(true).Bool(false);
  EXPECT_EQ(CaughtError([&] { ReadBlock(fixed, bytes.Bytes); }).first, nxeIncompatibleStream);
}

// ---------------------------------------------------------------- min/max

TEST(MinMaxValidation, GoldenBytesAndRoundTrip) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt32);
  auto& range = ListOf(field).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t{5}));
  // The value 0x0100 shows the byte order: it must come out as 0, 1, 0, 0.
  range.SetMaximumValue(Variant(int32_t{0x0100}));
  TnxKeyFieldDescriptor& key = range.CreateKeyField();
  // The key field holds a special number instead of a position, and resolves it to the field that
  // owns the validation.
  EXPECT_EQ(key.FieldNumber(), nxOwningFieldNumber);
  EXPECT_EQ(key.GetFieldDescriptor(), &field);

  TBytesBuilder golden;
  golden.Item(nxDictionaryTargetCurrent, range.ItemID()).Int(1).Bool(true).Bool(false);
  // A bound is a presence flag followed by its raw bytes, without a length. The reader takes the
  // width from the field, four bytes for nxtInt32, so writer and reader must agree on the field's
  // type.
  golden.Int(1).Bool(true).Raw({5, 0, 0, 0}).Bool(true).Raw({0, 1, 0, 0});
  golden.Bool(true);
  DefaultKeyField(golden, key.ItemID());
  const TBytes bytes = WriteBlock(range, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, golden.Bytes);

  TChangingField other(dict->Fields.get(), nxtInt32);
  auto& copy = ListOf(other).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  ReadBlock(copy, bytes);
  EXPECT_TRUE(copy.IsEqual(range));
  ASSERT_NE(copy.KeyField(), nullptr);
  // The key field that was read points at the copy's own field and not at the one the bytes came
  // from.
  EXPECT_EQ(copy.KeyField()->GetFieldDescriptor(), &other);
  Variant maximum;
  copy.GetMaximumValue(maximum);
  EXPECT_EQ(maximum.AsInteger(), 256);

  // Without bounds and key field.
  copy.ClearMinimum();
  copy.ClearMaximum();
  TBytesBuilder bare;
  bare.Item(nxDictionaryTargetCurrent, copy.ItemID()).Int(1).Bool(true).Bool(false);
  // Clearing the bounds leaves the key field alone, so two false flags are followed by a true one
  // and the key field's block.
  bare.Int(1).Bool(false).Bool(false).Bool(true);
  DefaultKeyField(bare, copy.KeyField()->ItemID());
  EXPECT_EQ(WriteBlock(copy, nxDictionaryTargetCurrent), bare.Bytes);
}

TEST(MinMaxValidation, BoundsAreConformedToTheFieldBeforeWriting) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt16);
  auto& range = ListOf(field).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t{7}));
  range.SetMaximumValue(Variant(int32_t{9}));
  // The bounds are stored in the field's own format when they are set, which for nxtInt16 is two
  // bytes.
  ASSERT_EQ(range.Minimum()->size(), 2u);

  // Wider: each bound is padded, so the maximum and the key-field flag stay
  // where the reader looks for them.
  field.Change(nxtInt32);
  TBytesBuilder wide;
  wide.Item(nxDictionaryTargetCurrent, range.ItemID()).Int(1).Bool(true).Bool(false);
  wide.Int(1).Bool(true).Raw({7, 0, 0, 0}).Bool(true).Raw({9, 0, 0, 0}).Bool(false);
  const TBytes bytes = WriteBlock(range, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, wide.Bytes);
  // Writing also changes the stored bound, which has grown from two bytes to four to match the
  // field.
  EXPECT_EQ(range.Minimum()->size(), 4u);

  TChangingField other(dict->Fields.get(), nxtInt32);
  auto& copy = ListOf(other).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  ReadBlock(copy, bytes);
  EXPECT_TRUE(copy.IsEqual(range));
  Variant value;
  copy.GetMaximumValue(value);
  EXPECT_EQ(value.AsInteger(), 9);

  // Narrower: each bound is cut.
  field.Change(nxtByte);
  TBytesBuilder narrow;
  narrow.Item(nxDictionaryTargetCurrent, range.ItemID()).Int(1).Bool(true).Bool(false);
  // The low byte comes first, so cutting keeps it, and 7 and 9 survive in one byte. A bound above
  // 255 would not keep its value.
  narrow.Int(1).Bool(true).Raw({7}).Bool(true).Raw({9}).Bool(false);
  EXPECT_EQ(WriteBlock(range, nxDictionaryTargetCurrent), narrow.Bytes);

  // Raw bounds take the field's length when set.
  range.SetMinimum(TnxDynByteArray{1, 2, 3});
  // The field is still nxtByte, so the first of the three bytes is kept.
  EXPECT_EQ(*range.Minimum(), TnxDynByteArray{1});
}

TEST(MinMaxValidation, ReadingNeedsTheFieldAndTheBoundsBytes) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtInt64);
  auto& range = ListOf(field).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  TBytesBuilder shortBound;
  shortBound.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(false);
  // The flag announces a minimum, and an nxtInt64 field needs eight bytes for it, but four are
  // left.
  shortBound.Int(1).Bool(true).Raw({1, 2, 3, 4});
  EXPECT_EQ(CaughtError([&] { ReadBlock(range, shortBound.Bytes); }).first, nxeIncompatibleStream);

  TBytesBuilder badVersion;
  badVersion.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(false).Int(3);
  EXPECT_EQ(CaughtError([&] { ReadBlock(range, badVersion.Bytes); }).first, nxeIncompatibleStream);

  TBytesBuilder unknownKey;
  unknownKey.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(false);
  // Both bounds are absent and the key-field flag is true, so the reader goes straight on to a
  // class name it does not know.
  unknownKey.Int(1).Bool(false).Bool(false).Bool(true).Str("TnxOddKeyField");
  const auto [code, text] = CaughtError([&] { ReadBlock(range, unknownKey.Bytes); });
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  EXPECT_EQ(text, "KeyFieldDescriptor class is not supported: TnxOddKeyField");

  // Detached from any field, the bounds' length is unknown.
  TnxMinMaxValidationDescriptor detached(nullptr);
  TBytesBuilder bare;
  bare.Item(nxDictionaryTargetCurrent).Int(1).Bool(true).Bool(false);
  // No bound is present and the reading is still refused, so a min/max validation needs an owning
  // field even when its bounds are empty.
  bare.Int(1).Bool(false).Bool(false).Bool(false);
  EXPECT_EQ(CaughtError([&] { ReadBlock(detached, bare.Bytes); }).first, DBIERR_OBJNOTFOUND);
}

TEST(MinMaxValidation, BoundValuesGoThroughTheField) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtShortString, 4);
  auto& range = ListOf(field).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  Variant value;
  // A bound that was not set reads as null, not as an empty string.
  range.GetMinimumValue(value);
  EXPECT_TRUE(value.IsNull());

  range.SetMinimumValue(Variant(std::string("abc")));
  // Four characters take five bytes in this field type: the length 3, the three letters and a zero
  // as filling.
  EXPECT_EQ(*range.Minimum(), (TnxDynByteArray{3, 'a', 'b', 'c', 0}));
  // A value the field cannot hold keeps the old bound.
  EXPECT_THROW(range.SetMinimumValue(Variant(std::string("abcdefgh"))), std::exception);
  range.GetMinimumValue(value);
  EXPECT_EQ(value.AsString(), "abc");
  // Setting null takes the bound away, after which the accessor returns a null pointer.
  range.SetMinimumValue(Variant::Null());
  EXPECT_EQ(range.Minimum(), nullptr);
}

TEST(MinMaxValidation, ValidateRefusesBlobFieldsAndMakesTheKeyField) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtDouble);
  auto& range = ListOf(field).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  EXPECT_EQ(range.KeyField(), nullptr);
  // Validate creates the missing key field, which stands for the owning field just as one made by
  // CreateKeyField does.
  range.Validate();
  ASSERT_NE(range.KeyField(), nullptr);
  EXPECT_EQ(range.KeyField()->FieldNumber(), nxOwningFieldNumber);

  for (TnxFieldType blob : {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo}) {
    field.Change(blob);
    // The key field exists by now, so the refusal comes from the field type alone.
    EXPECT_THROW(range.Validate(), EnxMinMaxValidationDescriptorException);
  }
}

// -------------------------------------------------------------- no change

TEST(NoChangeValidation, KeyFieldOfAGivenClassRoundTrips) {
  auto dict = TTableDictionary::Make();
  TChangingField field(dict->Fields.get(), nxtNullString, 20);
  auto& fixed = ListOf(field).AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  // The cast is sound because the same class is passed to CreateKeyField; without an argument the
  // default key field class would be made.
  auto& key = static_cast<TnxTextKeyFieldDescriptor&>(
      fixed.CreateKeyField(&TnxTextKeyFieldDescriptor::ClassInfo()));
  key.SetIgnoreCase(true);

  const TBytes bytes = WriteBlock(fixed, nxDictionaryTargetCurrent);
  TChangingField other(dict->Fields.get(), nxtNullString, 20);
  auto& copy = ListOf(other).AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
  // The class of the key field travels in the stream, so the copy gets a text key field without
  // being told, and its case setting comes back with it.
  ReadBlock(copy, bytes);
  ASSERT_NE(copy.KeyField(), nullptr);
  EXPECT_TRUE(copy.KeyField()->Is<TnxTextKeyFieldDescriptor>());
  EXPECT_TRUE(copy.IsEqual(fixed));
  EXPECT_TRUE(static_cast<TnxTextKeyFieldDescriptor*>(copy.KeyField())->IgnoreCase());
}

}  // namespace
}  // namespace nx::test
