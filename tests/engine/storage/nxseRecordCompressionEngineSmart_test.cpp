/*
 * Checks that a record image is packed to a null bitmap followed by the used bytes of each
 * non-null field, and that unpacking restores it byte for byte. The fixture owns a four-field
 * dictionary, an engine reading those fields and one shared record image; a test fills fields,
 * compresses and compares with exact bytes. A compressed size of 0 means the image is to be stored
 * raw, while damaged input raises an error code. The last test obtains its engine from a nested
 * table's descriptor instead.
 */
#include "nxseRecordCompressionEngineSmart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/storage/SubEngineTestSupport.h"

namespace {

using namespace nx;
using nxtest::CodeOf;

class SmartCompression : public ::testing::Test {
protected:
  SmartCompression() {
    nxRegisterDictionary();
    Dictionary = nxtest::NewServerDictionary();  // "Id", Int32
    Fields().AddField("S", "", nxtShortString, 21, 0, false);
    Fields().AddField("N", "", nxtNullString, 6, 0, false);
    Fields().AddField("W", "", nxtWideString, 4, 0, false);
    Engine = std::make_unique<TnxSmartRecordCompressionEngine>(nullptr, Fields());
    // The fields must all be added before this, because the buffer takes its size from the
    // finished layout.
    Record.assign(size_t(Fields().GetRecordLength()), 0);
    Fields().InitRecord(Record.data());
  }
  ~SmartCompression() override {
    // The engine was built on the dictionary's field descriptor, so it goes first, and the
    // dictionary goes before its registration is undone.
    Engine.reset();
    Dictionary.reset();
    nxUnregisterDictionary();
  }
  TnxFieldsDescriptor& Fields() { return Dictionary->FieldsDescriptor(); }
  uint8_t* Field(int32_t i) { return Record.data() + Fields().Field(i).fdOffset(); }
  // Copies without a bounds check, so the bytes must fit the field; clearing the null flag is what
  // makes the compressor store the value.
  void Set(int32_t i, const std::vector<uint8_t>& bytes) {
    std::memcpy(Field(i), bytes.data(), bytes.size());
    Fields().SetFieldNull(i, Record.data(), false);
  }
  std::vector<uint8_t> Compress() {
    std::vector<uint8_t> out(Record.size(), 0xEE);
    const uint16_t size = Engine->CompressRecord(Record.data(), out.data());
    out.resize(size);
    return out;
  }
  std::vector<uint8_t> Decompress(const std::vector<uint8_t>& bytes) {
    // The filler makes any byte that decompression fails to write show up as a difference from the
    // record.
    std::vector<uint8_t> image(Record.size(), 0xAA);
    Engine->DecompressRecord(bytes.data(), uint32_t(bytes.size()), image.data());
    return image;
  }

  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxSmartRecordCompressionEngine> Engine;
  std::vector<uint8_t> Record;
};

TEST_F(SmartCompression, AnAllNullRecordIsItsBitmapBytes) {
  EXPECT_EQ(Compress(), std::vector<uint8_t>{0xFF});
  EXPECT_EQ(Decompress({0xFF}), Record);
}

TEST_F(SmartCompression, EachFieldIsCutToItsValue) {
  Set(0, {5, 0, 0, 0});
  Set(1, {3, 'a', 'b', 'c'});  // length 21 holding 3: 4 bytes
  Set(2, {'x', 'y', 0});
  Set(3, {'q', 0, 0, 0});
  // Bit i of the bitmap is set when field i is null, and unused high bits are set too: four values
  // give 0xF0, then 4 + 4 + 3 + 4 bytes.
  const std::vector<uint8_t> golden = {0xF0, 5, 0, 0, 0, 3, 'a', 'b', 'c', 'x', 'y', 0, 'q', 0, 0, 0};
  EXPECT_EQ(Compress(), golden);
  EXPECT_EQ(Decompress(golden), Record);
}

TEST_F(SmartCompression, ImagesItCannotRepresentAreStoredRaw) {
  Set(1, {30, 'a'});  // length byte past the field
  EXPECT_TRUE(Compress().empty());
  // Makes every field null again, so only the field set next can cause the empty result.
  Fields().InitRecord(Record.data());
  Set(2, {'a', 'b', 'c', 'd', 'e', 'f', 'g'});  // no terminator inside
  EXPECT_TRUE(Compress().empty());
  Fields().InitRecord(Record.data());
  Set(3, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
  EXPECT_TRUE(Compress().empty());
}

TEST_F(SmartCompression, DamagedBytesRaiseFileCorrupt) {
  // The clear bit picks the field under test: 0xFE is Id, 0xFD is S, 0xFB is N and 0xF7 is W.
  const std::vector<std::vector<uint8_t>> cases = {
      {},                                  // no bitmap
      {0xFD, 30, 'a'},                     // length byte past its field
      {0xFD, 5, 'a', 'b'},                 // length past the bytes
      {0xFB, 'a', 'b', 'c'},               // no terminator in the payload
      {0xFE, 1, 2},                        // Int32 cut short
      {0xF7, 'a', 0, 'b'},                 // wide string without its zero unit
  };
  for (const auto& bytes : cases) EXPECT_EQ(CodeOf([&] { Decompress(bytes); }), "8962");
}

TEST(NullCompression, StoresRawAndRefusesToDecompress) {
  TnxNullRecordCompressionEngine engine(nullptr);
  uint8_t record[4] = {1, 2, 3, 4}, out[4];
  EXPECT_EQ(engine.CompressRecord(record, out), 0);
  EXPECT_EQ(CodeOf([&] { engine.DecompressRecord(out, 4, record); }), "12289");
}

}  // namespace

namespace {

using namespace nx;

// The engine named in a nested table's record descriptor works on that
// table's fields.
TEST(SmartCompressionDescriptor, UsesTheFieldsOfTheTableHoldingIt) {
  nxRegisterDictionary();
  nxRegisterRecordCompressionEngines();
  {
    auto d = nxtest::NewServerDictionary();
    auto& lines = d->TablesDescriptor().AddTable("Lines");
    // Nine fields need a second bitmap byte, whereas the outer dictionary's single field would
    // need one, so the size shows whose fields the engine uses.
    for (int i = 0; i < 9; ++i)
      lines.FieldsDescriptor().AddField("F" + std::to_string(i), "", nxtInt16, 0, 0, false);
    auto& record = static_cast<TnxHeapRecordDescriptor&>(
        lines.CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    auto engine =
        TnxBaseRecordCompressionEngine::CreateForDescriptor(&record.CreateRecordCompressionDescriptor());
    ASSERT_NE(dynamic_cast<TnxSmartRecordCompressionEngine*>(engine.get()), nullptr);
    std::vector<uint8_t> image(size_t(lines.FieldsDescriptor().GetRecordLength()));
    lines.FieldsDescriptor().InitRecord(image.data());
    std::vector<uint8_t> out(image.size());
    // Nine fields: two bitmap bytes.
    EXPECT_EQ(engine->CompressRecord(image.data(), out.data()), 2);
    EXPECT_NE(dynamic_cast<TnxNullRecordCompressionEngine*>(
                  TnxBaseRecordCompressionEngine::CreateForDescriptor(nullptr).get()),
              nullptr);
    // Setting an unknown name is accepted; the error comes only when an engine is created from it.
    record.CreateRecordCompressionDescriptor().SetRecordCompressionEngine("Nope");
    EXPECT_EQ(nxtest::CodeOf([&] {
                TnxBaseRecordCompressionEngine::CreateForDescriptor(
                    record.RecordCompressionDescriptor());
              }),
              "15503");
  }
  // The inner block has ended, so the engine and dictionary are destroyed before the registrations
  // go.
  nxUnregisterRecordCompressionEngines();
  nxUnregisterDictionary();
}

}  // namespace
