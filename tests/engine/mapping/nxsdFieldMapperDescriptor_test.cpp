/*
 * Checks how a field mapper descriptor travels through a byte stream: Write serialises one, Read
 * rebuilds it, and ReadError reports the code and message of a refused stream. One hand-assembled
 * byte block, kGolden, fixes the format. The tests either compare against it or damage a copy at a
 * known place and check which error or fallback results. The suite starts the engine once before
 * its first test, with the mapping steps added ahead of the start.
 */
#include "nxsdFieldMapperDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllStreams.h"
#include "nxsrMappingRegistration.h"

namespace nx {
namespace {

using TBytes = std::vector<uint8_t>;

class FieldMapperDescriptor : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    nxAddMappingStartupSteps();
    nxEngineStartup();
  }
  static void TearDownTestSuite() { nxEngineShutdown(); }
};

// The inner block ends the writer before the stream's memory is looked at; nothing here flushes
// explicitly, so bytes the writer still held would be missing from the result.
TBytes Write(const TnxFieldMapperDescriptor& d) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    d.WriteToWriter(writer, 3);
  }
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return TBytes(p, p + stream.Size());
}

std::unique_ptr<TnxFieldMapperDescriptor> Read(const TBytes& bytes) {
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                               static_cast<int64_t>(bytes.size()));
  TnxReader reader(stream);
  return TnxFieldMapperDescriptor::CreateFromReader(reader);
}

// The code and message Read raises.
std::pair<TnxErrorCode, std::string> ReadError(const TBytes& bytes) {
  // Only the descriptor's own exception type is caught. Another type escapes and fails the test,
  // and a read that succeeds is recorded as a failure too.
  try {
    Read(bytes);
  } catch (const EnxFieldMapperDescriptorException& e) {
    return {e.ErrorCode(), e.GetDisplayMessage()};
  }
  ADD_FAILURE() << "no field mapper descriptor exception";
  return {};
}

TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes r;
  for (const TBytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Each text follows a tag and its length: 0x07 marks the class identifier, 0x18 being its 24
// characters, and 0x06 marks a string. The tail is the block version (0x02 0x01) and the
// apply-defaults flag, 0x09 for true.
const TBytes kGolden = Concat({{0x07, 0x18},
                               Text("TnxFieldMapperDescriptor"),
                               {0x06, 0x04},
                               Text("Name"),
                               {0x06, 0x08},
                               Text("FullName"),
                               {0x06, 0x0A},
                               Text("dlaBestFit"),
                               {0x02, 0x01, 0x09}});

TEST_F(FieldMapperDescriptor, WritesTheGoldenBytes) {
  TnxFieldMapperDescriptor d("Name", "FullName", dlaBestFit);
  EXPECT_FALSE(d.ApplyDefaults());
  d.SetApplyDefaults(true);
  EXPECT_EQ(Write(d), kGolden);
}

TEST_F(FieldMapperDescriptor, RoundTripsEveryAction) {
  for (TnxDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
    for (bool applyDefaults : {false, true}) {
      // The empty source name covers a zero-length string, and \xE9 a byte outside ASCII that must
      // come back unchanged.
      TnxFieldMapperDescriptor d("", "Target\xE9", action);
      d.SetApplyDefaults(applyDefaults);
      const auto back = Read(Write(d));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->ClassName(), "TnxFieldMapperDescriptor");
      EXPECT_EQ(back->SourceFieldName(), "");
      EXPECT_EQ(back->TargetFieldName(), "Target\xE9");
      EXPECT_EQ(back->DataLossAction(), action);
      EXPECT_EQ(back->ApplyDefaults(), applyDefaults);
    }
  }
}

TEST_F(FieldMapperDescriptor, AnUnknownActionNameActsLikeFail) {
  TBytes bytes = kGolden;
  const TBytes best = Text("dlaBestFit");
  // The swapped letter keeps the text at ten characters, so its length byte still fits and only
  // the name is unknown. Reading then succeeds with dlaInvalid instead of raising.
  const auto at = std::search(bytes.begin(), bytes.end(), best.begin(), best.end());
  ASSERT_NE(at, bytes.end());
  *(at + 3) = 'W';  // "dlaWestFit"
  const auto d = Read(bytes);
  EXPECT_EQ(d->DataLossAction(), dlaInvalid);
  EXPECT_FALSE(d->IsBestFit());
}

TEST_F(FieldMapperDescriptor, AnotherBlockVersionIsIncompatible) {
  TBytes bytes = kGolden;
  // The last byte is the flag, so the one before it is the version number.
  bytes[bytes.size() - 2] = 0x02;
  EXPECT_EQ(ReadError(bytes).first, nxeIncompatibleStream);
}

TEST_F(FieldMapperDescriptor, AnUnknownClassIsNamed) {
  // The stream stops right after the class name, so the class has to be refused before more is
  // read; otherwise the error would be the one for a truncated stream.
  const auto [code, message] = ReadError(Concat({{0x07, 0x08}, Text("TnxOther")}));
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  EXPECT_NE(message.find("FieldMapperDescriptor class is not supported: TnxOther"),
            std::string::npos)
      << message;
}

TEST_F(FieldMapperDescriptor, EveryTruncationIsIncompatible) {
  // Starts at zero bytes, so the empty stream counts as a truncation as well.
  for (size_t n = 0; n < kGolden.size(); ++n) {
    const TBytes cut(kGolden.begin(), kGolden.begin() + n);
    EXPECT_EQ(ReadError(cut).first, nxeIncompatibleStream) << n << " bytes";
  }
}

TEST_F(FieldMapperDescriptor, TheClassNameMustBeAnIdentifier) {
  TBytes bytes = kGolden;
  bytes[0] = 0x06;  // a string where the identifier belongs
  EXPECT_EQ(ReadError(bytes).first, nxeIncompatibleStream);
}

TEST_F(FieldMapperDescriptor, ActionNames) {
  EXPECT_EQ(nxDataLossActionName(dlaFail), "dlaFail");
  EXPECT_EQ(nxDataLossActionName(dlaNull), "dlaNull");
  EXPECT_EQ(nxDataLossActionName(dlaBestFit), "dlaBestFit");
  EXPECT_EQ(nxDataLossActionName(dlaInvalid), "");
  EXPECT_EQ(nxDataLossActionFromName("dlaNull"), dlaNull);
  // The lookup is case-sensitive.
  EXPECT_EQ(nxDataLossActionFromName("DLANULL"), dlaInvalid);
}

}  // namespace
}  // namespace nx
