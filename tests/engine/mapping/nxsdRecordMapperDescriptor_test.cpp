/*
 * Checks the stream form of whole table mapper trees, and how such trees are cloned, searched by
 * name and filled from two dictionaries. Tree builds a sample through the public methods while
 * Golden spells out the same tree byte by byte with TBytesBuilder, so that writer and reader are
 * each held to a fixed format. The damage tests alter or cut those golden bytes and look at the
 * code ReadCode returns.
 */
#include "nxsdRecordMapperDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "MappingTestSupport.h"
#include "nxsdDataDictionary.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// As a namespace-scope initialiser this runs before the first test, early enough to request the
// engine start the tests depend on.
const auto* const kRecordMapperDescriptorEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Bytes of the value encoding, assembled by hand.
struct TBytesBuilder {
  TBytes Bytes;
  TBytesBuilder& Raw(std::initializer_list<uint8_t> bytes) {
    Bytes.insert(Bytes.end(), bytes);
    return *this;
  }
  TBytesBuilder& Int(int8_t v) { return Raw({vaInt8, uint8_t(v)}); }
  // The length takes a single byte, so a text may have at most 255 characters.
  TBytesBuilder& Tagged(uint8_t tag, std::string_view s) {
    Raw({tag, uint8_t(s.size())});
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  TBytesBuilder& Str(std::string_view s) { return Tagged(vaString, s); }
  TBytesBuilder& Ident(std::string_view s) { return Tagged(vaIdent, s); }
  TBytesBuilder& Bool(bool b) { return Raw({b ? uint8_t(vaTrue) : uint8_t(vaFalse)}); }
};

TBytes WriteRecordMapper(const TnxBaseTableMapperDescriptor& d) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    d.WriteToWriter(writer, nxDictionaryTargetCurrent);
    writer.FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return TBytes(p, p + stream.Size());
}

std::unique_ptr<TnxBaseTableMapperDescriptor> ReadRecordMapper(const TBytes& bytes) {
  TnxMemoryStream stream;
  stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  // Writing leaves the position at the end, where the reader would find nothing.
  stream.SetPosition(0);
  TnxReader reader(stream);
  return TnxBaseTableMapperDescriptor::CreateFromReader(reader);
}

// Returns 0 when the bytes are accepted. The message is assigned only when an exception is caught,
// so after a successful read it keeps its earlier text.
TnxErrorCode ReadCode(const TBytes& bytes, std::string* message = nullptr) {
  try {
    ReadRecordMapper(bytes);
  } catch (const EnxBaseException& e) {
    if (message) *message = e.RawMessage();
    return e.ErrorCode();
  }
  return 0;
}

// Root "." with two mappings; a nested table "Sub" of the base class
// without record mapper.
std::unique_ptr<TnxTableMapperDescriptor> Tree() {
  auto root = std::make_unique<TnxTableMapperDescriptor>();
  auto& records = static_cast<TnxRecordMapperDescriptor&>(root->CreateRecordMapper());
  // Added as b then a on purpose: the golden bytes list a first, which shows that mappings are
  // kept in name order and not in order of insertion.
  records.AddFieldMapping("b", "B", dlaNull).SetApplyDefaults(true);
  records.AddFieldMapping("a", "A", dlaFail);
  records.SetApplyDefaultsToUnmapped(false);
  root->AddTable("Sub").SetMapTo("Other");
  return root;
}

TBytesBuilder Mapping(std::string_view s, std::string_view t, std::string_view action, bool apply) {
  TBytesBuilder b;
  b.Ident("TnxFieldMapperDescriptor").Str(s).Str(t).Str(action).Int(1).Bool(apply);
  return b;
}

TBytes Golden() {
  TBytesBuilder b;
  // After the version come the table's name, the name it maps to, and a flag telling that a record
  // mapper follows.
  b.Ident("TnxTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(true);
  b.Ident("TnxRecordMapperDescriptor").Int(1).Raw({vaList});
  const TBytes a = Mapping("a", "A", "dlaFail", false).Bytes;
  const TBytes bb = Mapping("b", "B", "dlaNull", true).Bytes;
  b.Bytes.insert(b.Bytes.end(), a.begin(), a.end());
  b.Bytes.insert(b.Bytes.end(), bb.begin(), bb.end());
  // vaNull closes the list of mappings, which carries no count; the flag after it is
  // ApplyDefaultsToUnmapped.
  b.Raw({vaNull}).Bool(false);
  b.Int(1);  // one nested table
  // False means no record mapper follows, and the final 0 means no nested tables. Being of the
  // base class, this entry has no trailing version of its own.
  b.Ident("TnxBaseTableMapperDescriptor").Int(1).Str("Sub").Str("Other").Bool(false).Int(0);
  b.Int(1);  // the derived class's own version
  return b.Bytes;
}

TEST(TableMapperDescriptor, GoldenBytesOfATreeBuiltByHand) {
  EXPECT_EQ(WriteRecordMapper(*Tree()), Golden());
}

TEST(TableMapperDescriptor, CloneAndReadGiveAnEqualTree) {
  auto tree = Tree();
  auto clone = tree->Clone();
  EXPECT_EQ(clone->ClassName(), "TnxTableMapperDescriptor");
  EXPECT_EQ(WriteRecordMapper(*clone), Golden());
  ASSERT_EQ(clone->TableCount(), 1);
  // The bytes carry no parent links, so this is checked apart: the nested table must point to the
  // clone, not to the tree it was copied from.
  EXPECT_EQ(clone->Table(0).Parent(), clone.get());
  EXPECT_EQ(clone->Table(0).MapTo(), "Other");
  EXPECT_EQ(clone->Table(0).RecordMapper(), nullptr);
  auto* records = dynamic_cast<TnxRecordMapperDescriptor*>(clone->RecordMapper());
  ASSERT_TRUE(records);
  EXPECT_FALSE(records->ApplyDefaultsToUnmapped());
  ASSERT_EQ(records->GetFieldMappingCount(), 2);
  EXPECT_EQ(records->GetFieldMapping(1).DataLossAction(), dlaNull);
  EXPECT_TRUE(records->GetFieldMapping(1).ApplyDefaults());
  EXPECT_EQ(WriteRecordMapper(*ReadRecordMapper(Golden())), Golden());
}

TEST(TableMapperDescriptor, AddTableRefusesADuplicateName) {
  TnxBaseTableMapperDescriptor d;
  d.AddTable("Sub");
  try {
    // Names are compared without regard to case, yet the message quotes the spelling of the
    // refused call.
    d.AddTable("SUB");
    ADD_FAILURE();
  } catch (const EnxBaseTableMapperDescriptorException& e) {
    EXPECT_EQ(e.ErrorCode(), 10009);
    EXPECT_EQ(e.RawMessage(), "Duplicated table name: SUB");
  }
  EXPECT_EQ(d.IndexOfTable("sub"), 0);
  EXPECT_EQ(d.IndexOfTable("x"), -1);
}

TEST(TableMapperDescriptor, DamagedStreamsGive15498Or15499) {
  const TBytes golden = Golden();
  // Changes the first occurrence only. The text sought must be present, since a failed find would
  // make replace throw, and both texts need the same length to keep the length byte in front of
  // them valid.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s(golden.begin(), golden.end());
    const size_t at = s.find(from);
    s.replace(at, from.size(), to);
    return TBytes(s.begin(), s.end());
  };
  std::string message;
  // Version 2 of the table block.
  TBytes v2 = golden;
  // Skips the tag and length bytes, the 24 characters of the class name and the integer's tag,
  // which leads to offset 27, the version value.
  v2[2 + 24 + 1] = 2;
  EXPECT_EQ(ReadCode(v2), 15498);
  // Unknown classes, one per family.
  EXPECT_EQ(ReadCode(replaced("TnxTableMapperDescriptor", "TnxTableMapperDescriptoX"), &message),
            15499);
  EXPECT_EQ(message, "TableMapperDescriptor class is not supported: TnxTableMapperDescriptoX");
  EXPECT_EQ(ReadCode(replaced("TnxRecordMapperDescriptor", "TnxRecordMapperDescriptoX"), &message),
            15499);
  EXPECT_EQ(message, "RecordMapperDescriptor class is not supported: TnxRecordMapperDescriptoX");
  EXPECT_EQ(ReadCode(replaced("TnxFieldMapperDescriptor", "TnxFieldMapperDescriptoX")), 15499);
  // Every truncation.
  for (size_t n = 0; n < golden.size(); ++n)
    EXPECT_EQ(ReadCode(TBytes(golden.begin(), golden.begin() + n)), 15498) << n;
  // A nested count far beyond the bytes there.
  TBytesBuilder huge;
  huge.Ident("TnxBaseTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(false);
  // The count reads as 2147483647 with no bytes behind it; the reader must end with the ordinary
  // stream error.
  huge.Raw({vaInt32, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(ReadCode(huge.Bytes), 15498);
  // Nesting deeper than allowed, and just within.
  auto nested = [](int depth) {
    TBytesBuilder b;
    // Writes depth + 1 tables, each holding the next: for depth 2 the nested counts are 1, 1, 0.
    // The limit therefore counts the levels below the root.
    for (int i = 0; i <= depth; ++i)
      b.Ident("TnxBaseTableMapperDescriptor").Int(1).Str("t").Str(".").Bool(false).Int(i < depth);
    return b.Bytes;
  };
  EXPECT_EQ(ReadCode(nested(nxMaxMapperNesting)), 0);
  EXPECT_EQ(ReadCode(nested(nxMaxMapperNesting + 1)), 15498);
  // Two mappings of one target field.
  EXPECT_EQ(ReadCode(replaced("\x06\x01" "B", "\x06\x01" "A")), 15498);
}

TEST(TableMapperDescriptor, MapMatchingNamesWalksNestedTables) {
  auto source = TnxDataDictionary::Create();
  auto target = TnxDataDictionary::Create();
  source->FieldsDescriptor().AddField("Code", "", nxtInt32, 0, 0, false);
  target->FieldsDescriptor().AddField("CODE", "", nxtInt64, 0, 0, false);
  source->TablesDescriptor().AddTable("Lines").FieldsDescriptor().AddField("Qty", "", nxtInt16, 0, 0,
                                                                           false);
  target->TablesDescriptor().AddTable("LINES").FieldsDescriptor().AddField("qty", "", nxtInt32, 0,
                                                                           0, false);
  // Has no counterpart in the target, so it must not appear in the mapper; that is why one table
  // is expected below.
  source->TablesDescriptor().AddTable("Gone");
  TnxTableMapperDescriptor d;
  d.MapMatchingNames(*source, *target, dlaBestFit);
  ASSERT_EQ(d.TableCount(), 1);
  // The nested table takes the source's spelling, while the field mapping below keeps the target's
  // "qty". The action given for the root reaches the nested fields too.
  EXPECT_EQ(d.Table(0).Name(), "Lines");
  auto& nested = static_cast<TnxRecordMapperDescriptor&>(*d.Table(0).RecordMapper());
  ASSERT_EQ(nested.GetFieldMappingCount(), 1);
  EXPECT_EQ(nested.GetFieldMapping(0).TargetFieldName(), "qty");
  EXPECT_EQ(nested.GetFieldMapping(0).DataLossAction(), dlaBestFit);
}

}  // namespace
}  // namespace nx::test
