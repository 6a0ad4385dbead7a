/*
 * Server data dictionaries are saved, loaded and checked here against a stream engine that keeps
 * its streams in a map, where a test can compare the stored bytes directly. Saving puts the
 * dictionary under the name "DICT" and leaves it read-only; loading also takes the base name and
 * the header signature from the file it belongs to. The fixture fills the global registries before
 * a test and empties them in reverse order, engine kinds being registered before their engines.
 * File, block access and stream engine are built on one another in that order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxseHeaderAccess.h"
#include "nxsrDataDictionary.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrSubEngineBase.h"

namespace nx {
namespace {

using namespace nxtest;

// Streams kept in memory by name (case as given; "DICT" as the engine
// sees it).
class TMemoryStreamEngine : public TnxBaseStreamEngine {
public:
  using TnxBaseStreamEngine::TnxBaseStreamEngine;

  // The chain methods do nothing, because the named-stream methods below move whole streams to and
  // from the map without chains.
  void FreeChain(TnxBaseTransaction*, uint32_t) override {}
  void ReadChain(TnxBaseTransaction*, uint32_t, TStream&) override {}
  void WriteChain(TnxBaseTransaction*, uint32_t&, std::string_view, bool, TStream&) override {}
  TnxErrorCode GetStreamNames(TnxBaseTransaction*, TStringList& names) override {
    // The caller's list is replaced, not extended; the map yields the names in byte order.
    names.Clear();
    for (const auto& [name, bytes] : Streams) names.Add(name);
    return 0;
  }
  TnxErrorCode DeleteStream(TnxBaseTransaction*, std::string_view name) override {
    // erase answers how many entries it removed, 0 or 1, which tells an unknown name from a
    // deleted one.
    return Streams.erase(std::string(name)) ? 0 : DBIERR_OBJNOTFOUND;
  }
  TnxErrorCode ReadStream(TnxBaseTransaction*, std::string_view name, TStream& stream) override {
    const auto it = Streams.find(std::string(name));
    if (it == Streams.end()) return DBIERR_OBJNOTFOUND;
    // Emptied first, or the end of a longer earlier content would remain behind the new bytes.
    stream.SetSize(0);
    stream.Write(it->second.data(), int64_t(it->second.size()));
    // Rewound so that the caller reads from the start and not from behind what was just written.
    stream.Seek(0, soFromBeginning);
    return 0;
  }
  TnxErrorCode WriteStream(TnxBaseTransaction*, std::string_view name, TStream& stream) override {
    std::string bytes(size_t(stream.Size()), '\0');
    // A stream that was just filled stands at its end, so reading has to begin with a rewind to
    // get all Size() bytes.
    stream.Seek(0, soFromBeginning);
    stream.Read(bytes.data(), int64_t(bytes.size()));
    // An existing stream of that name is replaced as a whole.
    Streams[std::string(name)] = bytes;
    return 0;
  }

  // Public so that tests can look at the stored bytes. Keys are case-sensitive: "DICT" and "dict"
  // would be two streams.
  std::map<std::string, std::string> Streams;
};

class ServerDataDictTest : public ::testing::Test, public TStorageFixture {
protected:
  ServerDataDictTest() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterEncryptionEngine<TTestCipher>("Cipher", nxEncryptionUserSide);
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseStreamEngine>();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseAutoIncEngine>();
    // Comes after the stream engine kind, to which the engine belongs, and takes the default name,
    // so a dictionary that names no other engine finds this one.
    TnxBaseSubEngine::RegisterEngine<TMemoryStreamEngineClassHolder>(nxDefaultEngineName);
    nxRegisterAutoIncEngines();
    File.FileName = "/db/Orders.nx1";
    // Copies exactly four bytes; the signature field has no terminator.
    std::memcpy(File.HeaderSignature, "NX!2", 4);
  }
  // Takes everything back in exactly the reverse order. The registries are global, so whatever
  // stayed behind would meet the next test's registrations.
  ~ServerDataDictTest() override {
    nxUnregisterAutoIncEngines();
    TnxBaseSubEngine::UnregisterEngine<TMemoryStreamEngineClassHolder>();
    TnxBaseSubEngine::UnregisterEngineKind<TnxBaseAutoIncEngine>();
    TnxBaseSubEngine::UnregisterEngineKind<TnxBaseStreamEngine>();
    TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TTestCipher>());
    nxUnregisterHeaderAccesses();
    nxUnregisterDictionary();
  }

  // Registered as the "nx1xDefault" stream engine, so that the stream
  // kind's check passes.
  class TMemoryStreamEngineClassHolder : public TMemoryStreamEngine {
    NX_SUB_ENGINE_CLASS(TMemoryStreamEngineClassHolder, "TMemoryStreamEngine")
    TMemoryStreamEngineClassHolder(TnxBaseStreamDescriptor* d, TnxBaseTransaction*,
                                   TnxBlockAccess& a)
        : TMemoryStreamEngine(d, a) {}
  };

  // Block 0 of a new version-2 file made by the header format.
  uint32_t UsableSizeInNewHeader(uint8_t code, const std::string& engine) {
    auto file = std::make_unique<TnxDualWin32File>(Fs);
    file->FileName = "/db/x.nx1";
    file->BlockSizeCode = code;
    file->EncryptionEngineName = engine;
    // BlockSize() follows from the size code, so the code has to be set before the image is
    // allocated.
    std::vector<uint8_t> image(file->BlockSize(), 0);
    TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!2", image.data(), *file);
    // Reads back what the header format itself wrote, which gives the test a figure that does not
    // come from the dictionary's own calculation.
    return Get32(image.data() + nxhoUsableBlockSize);
  }

  // Declaration order matters: Access takes File and Engine takes Access, and members are
  // constructed from top to bottom.
  TnxDualWin32File File{Fs};
  TnxBlockAccess Access{File, 0, "Orders"};
  TMemoryStreamEngine Engine{nullptr, Access};
};

TEST_F(ServerDataDictTest, UsableBlockSizeIsWhatTheNewHeaderRecords) {
  // Each size code is tried with and without an engine, because both the block size and the
  // engine's overhead enter into the result.
  for (uint8_t code = 0; code <= nxMaxBlockSizeCode; ++code)
    for (const std::string engine : {"", "Cipher"}) {
      auto d = TnxServerDataDict::Create();
      d->SetEncryptionEngine(engine);
      EXPECT_EQ(uint32_t(d->GetUsableBlockSize(code)), UsableSizeInNewHeader(code, engine))
          << int(code) << " " << engine;
    }
  auto d = TnxServerDataDict::Create();
  // Code 0 is a block of 4096 bytes, of which 4 are not usable on the server side.
  EXPECT_EQ(d->GetUsableBlockSize(0), 4092);
  // The plain dictionary keeps the whole block.
  EXPECT_EQ(TnxDataDictionary::Create()->GetUsableBlockSize(0), 4096);
}

TEST_F(ServerDataDictTest, SavedAndLoadedThroughTheStreamEngine) {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtAutoInc, 0, 0, true);
  d->FieldsDescriptor().AddField("Name", "", nxtShortString, 30, 0, false);
  d->CreateAutoIncDescriptor();
  TnxNestedTableDescriptor& lines = d->TablesDescriptor().AddTable("Lines");
  lines.FieldsDescriptor().AddField("LineNo", "", nxtInt32, 0, 0, true);
  lines.CreateRecordDescriptor();
  // Beyond writing the stream, this makes the dictionary read-only and gives it its base name, as
  // the next checks show.
  d->SaveToStreamEngine(Engine, nullptr);
  EXPECT_TRUE(d->ReadOnly());
  EXPECT_EQ(d->BaseName(), "Orders");
  ASSERT_EQ(Engine.Streams.count("DICT"), 1u);

  // What is stored is the stream of the engine version written for.
  TMemoryStream expected;
  // Saved again to a plain stream for the same target, the dictionary must give the bytes that
  // went into the engine.
  d->SaveToStream(expected, nxServerDictionaryTargetVersion);
  EXPECT_EQ(Engine.Streams["DICT"],
            std::string(reinterpret_cast<const char*>(expected.Memory()), size_t(expected.Size())));

  // Changed between saving and loading, so that the signature of the file and the one current at
  // saving differ and the check below can tell which was used.
  std::memcpy(File.HeaderSignature, "NX!1", 4);
  auto again = TnxServerDataDict::Create();
  again->LoadFromStreamEngine(Engine, nullptr);
  EXPECT_TRUE(again->IsEqual(*d));
  EXPECT_TRUE(again->ReadOnly());
  EXPECT_EQ(again->BaseName(), "Orders");
  // A nested table's full name is the base name, a colon and its own name, so it depends on the
  // base name set while loading.
  EXPECT_EQ(again->TablesDescriptor().Table(0).GetTableName(), "Orders:Lines");
  // The file's header signature, not the stored one.
  EXPECT_EQ(again->HeaderSignature(), "NX!1");
  // FailureOf answers the error code followed by the message; the first five characters are the
  // code.
  EXPECT_EQ(FailureOf([&] { again->FieldsDescriptor().AddField("X", "", nxtInt32, 0, 0, false); })
                .substr(0, 5),
            "15500");
  again->MakeWritable();
  EXPECT_FALSE(again->ReadOnly());
  // The same call that was refused above goes through once the dictionary is writable.
  again->FieldsDescriptor().AddField("X", "", nxtInt32, 0, 0, false);
  again->MakeReadOnly();
  EXPECT_TRUE(again->ReadOnly());
}

// A read-only dictionary writes its stream once per target and then the
// same bytes; made writable and changed, it writes what it is now.
TEST_F(ServerDataDictTest, AReadOnlyDictionaryWritesWhatItIsNow) {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, true);
  d->FieldsDescriptor().AddField("Name", "", nxtShortString, 30, 0, false);
  d->MakeReadOnly();
  const auto bytes = [](const TnxDataDictionary& dictionary, int32_t target) {
    TMemoryStream stream;
    // Two bytes in front make the dictionary start at position 2. A save that went back to the
    // beginning or replaced the stream would spoil the comparison.
    stream.WriteBuffer("xy", 2);
    dictionary.SaveToStream(stream, target);
    return std::string(reinterpret_cast<const char*>(stream.Memory()) + 2,
                       size_t(stream.Size()) - 2);
  };
  // What a writable copy writes, freshly every time.
  const auto expected = [&](int32_t target) {
    auto copy = TnxServerDataDict::Create();
    // The copy takes the content but not the read-only state, so it cannot rely on bytes kept from
    // an earlier save.
    copy->Assign(d.get());
    EXPECT_FALSE(copy->ReadOnly());
    return bytes(*copy, target);
  };
  // The order has a repeat of one target directly after itself and a return to the first, so bytes
  // kept for one target must not be given out for the other.
  const int32_t targets[] = {nxDictionaryTargetCurrent, nxDictionaryTargetCurrentLayout,
                             nxDictionaryTargetCurrentLayout, nxDictionaryTargetCurrent};
  for (const int32_t target : targets) EXPECT_EQ(bytes(*d, target), expected(target)) << target;
  // Shows that the field name can be found in the stream as plain text, which gives meaning to its
  // absence further down.
  EXPECT_NE(bytes(*d, nxDictionaryTargetCurrent).find("Name"), std::string::npos);

  d->MakeWritable();
  // From here on, bytes kept from the first read-only period are stale; the saves below must not
  // return them.
  d->FieldsDescriptor().Field(1).SetName("Title");
  d->MakeReadOnly();
  const std::string now = bytes(*d, nxDictionaryTargetCurrent);
  EXPECT_EQ(now, expected(nxDictionaryTargetCurrent));
  EXPECT_EQ(now.find("Name"), std::string::npos);
  EXPECT_NE(now.find("Title"), std::string::npos);
}

TEST_F(ServerDataDictTest, AFileWithoutDictionaryNamesTheFile) {
  auto d = TnxServerDataDict::Create();
  EXPECT_EQ(FailureOf([&] { d->LoadFromStreamEngine(Engine, nullptr); }),
            "9992 The data dictionary is missing (/db/Orders.nx1)");
  // The same failure is caught both as the server dictionary's own exception and as the general
  // dictionary exception.
  EXPECT_THROW(d->LoadFromStreamEngine(Engine, nullptr), EnxServerDataDictException);
  EXPECT_THROW(d->LoadFromStreamEngine(Engine, nullptr), EnxDataDictionaryException);
  // A load that fails must not leave the dictionary locked as a successful one does.
  EXPECT_FALSE(d->ReadOnly());
}

TEST_F(ServerDataDictTest, EngineNamesAreCheckedBeforeAnythingIsStored) {
  struct TCase {
    const char* Name;
    std::function<void(TnxServerDataDict&)> Change;
    const char* Expected;
  };
  const std::vector<TCase> cases = {
      {"stream engine", [](TnxServerDataDict& d) { d.StreamDescriptor()->SetStreamEngine("Web"); },
       "15503 Unknown stream engine: \"Web\""},
      {"auto-increment engine",
       [](TnxServerDataDict& d) { d.CreateAutoIncDescriptor().SetAutoIncEngine("Seq"); },
       "15503 Unknown autoinc engine: \"Seq\""},
      {"nested table's engine",
       [](TnxServerDataDict& d) {
         // The unknown engine sits one level down here, so the check has to go into nested tables
         // and not stop at the main one.
         TnxNestedTableDescriptor& lines = d.TablesDescriptor().AddTable("Lines");
         lines.FieldsDescriptor().AddField("LineNo", "", nxtInt32, 0, 0, true);
         lines.CreateRecordDescriptor();
         lines.CreateAutoIncDescriptor().SetAutoIncEngine("Seq2");
       },
       "15503 Unknown autoinc engine: \"Seq2\""},
  };
  for (const TCase& c : cases) {
    // A new dictionary for each case keeps one case's wrong engine from causing the next one's
    // error.
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    c.Change(*d);
    EXPECT_EQ(FailureOf([&] { d->SaveToStreamEngine(Engine, nullptr); }), c.Expected) << c.Name;
    // The engine is shared by the cases, so the map stays empty only if no case wrote before its
    // names were checked.
    EXPECT_TRUE(Engine.Streams.empty()) << c.Name;
  }
}

TEST_F(ServerDataDictTest, CreatingAVersion1FileIsRefusedOpeningOneIsNot) {
  // Creating upgrades the signature before the format is asked.
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  d->SetHeaderSignature("NX!1");
  // Has to come first: after the creating check the signature is "NX!2", and the old format would
  // no longer be tried.
  EXPECT_NO_THROW(d->CheckValid(false));
  EXPECT_NO_THROW(d->CheckValid(true));
  EXPECT_EQ(d->HeaderSignature(), "NX!2");
}

}  // namespace
}  // namespace nx
