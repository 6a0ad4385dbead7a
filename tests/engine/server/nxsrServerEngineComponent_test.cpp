/*
 * Checks the server engine component: how cache and temporary storage are sized from memory and
 * disk limits, which properties may change in which state, how folders are pinned and freed, and
 * how settings go out to a key-value store or a stream and come back. The sizing tests feed a fake
 * system to a plain function, and the activation test hooks the same fake in globally. The buffer
 * manager appears once the engine leaves the inactive state and is gone when it returns there, and
 * folders must be freed before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "../../platform/TempFolder.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxseJournalEngine.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineComponentEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Answers with fixed values in place of the machine's, so expected megabytes can be written as
// constants. An empty Free makes FreeSpace fail and leave bytes untouched, and AskedPath keeps the
// last folder whose free space was asked for.
class TFakeSystemInfo : public InxSystemInfo {
public:
  uint64_t PhysicalMemory() override { return Physical; }
  bool FreeSpace(const std::string& path, uint64_t& bytes) override {
    AskedPath = path;
    if (!Free) return false;
    bytes = *Free;
    return true;
  }
  int64_t MaxFileSize(const std::string&) override { return MaxFile; }
  std::string TempPath() override { return "/fake/tmp"; }

  uint64_t Physical = uint64_t(4) << 30;
  std::optional<uint64_t> Free = uint64_t(1) << 30;
  int64_t MaxFile = INT64_MAX;
  std::string AskedPath;
};

// One row of input and expected result. MaxRAM, CacheMB and both TempStore sizes count megabytes,
// while Free and MaxFile count bytes; a negative TempStoreSize asks the engine to choose.
struct TSizingCase {
  const char* Name;
  int32_t MaxRAM;
  const char* TempStorePath;
  int32_t TempStoreSize;
  std::optional<uint64_t> Free;
  int64_t MaxFile;
  const char* Folder;
  int32_t CacheMB;
  int64_t TempStoreMB;
};

TEST(ServerEngineSizing, CasesOfCacheAndTemporaryStorage) {
  constexpr uint64_t GB = uint64_t(1) << 30;
  // The rows with size -1 fit the smallest of three limits: 1 GB free gives 1024 / 3 = 341, a
  // largest file of 30 MB gives 30 / 3 = 10, and a 10 MB cache gives 10 * 10 = 100. With a 100 MB
  // cache that last limit is 1000, so the free space wins. Sizes of 0 or more are taken as they
  // are, and unknown free space gives 0.
  const TSizingCase cases[] = {
      {"MaxRAM -1 on 4 GB", -1, "", 0, GB, INT64_MAX, "/fake/tmp", 2048, 0},
      {"MaxRAM 0 on 4 GB", 0, "", 0, GB, INT64_MAX, "/fake/tmp", 2048, 0},
      {"MaxRAM given", 100, "", 7, GB, INT64_MAX, "/fake/tmp", 100, 7},
      {"free space decides", 100, "", -1, GB, INT64_MAX, "/fake/tmp", 100, 341},
      {"ten times the cache decides", 10, "", -1, GB, INT64_MAX, "/fake/tmp", 10, 100},
      {"largest file decides", 100, "", -1, GB, 30 << 20, "/fake/tmp", 100, 10},
      {"free space unknown", 100, "", -1, std::nullopt, INT64_MAX, "/fake/tmp", 100, 0},
      {"blanks only use the system's", 100, "   ", 1, GB, INT64_MAX, "/fake/tmp", 100, 1},
      {"path trimmed", 100, "  /data/tmp ", -1, GB, INT64_MAX, "/data/tmp", 100, 341},
  };
  for (const TSizingCase& c : cases) {
    TFakeSystemInfo info;
    info.Free = c.Free;
    info.MaxFile = c.MaxFile;
    const TnxServerEngineSizing s =
        nxServerEngineSizing(c.MaxRAM, c.TempStorePath, c.TempStoreSize, info);
    EXPECT_EQ(s.TempFolder, c.Folder) << c.Name;
    EXPECT_EQ(s.CacheMB, c.CacheMB) << c.Name;
    EXPECT_EQ(s.TempStoreMB, c.TempStoreMB) << c.Name;
    // An automatic size must come from the folder that was chosen after trimming, not from the raw
    // TempStorePath.
    if (c.TempStoreSize < 0) {
      EXPECT_EQ(info.AskedPath, c.Folder) << c.Name;
    }
  }
}

// Runs against the machine itself, so it sets loose lower bounds only. The file size bound of 2 GB
// lies just past the signed 32-bit range.
TEST(ServerEngineSizing, TheSystemAnswersPlausibly) {
  TnxPosixSystemInfo info;
  EXPECT_GT(info.PhysicalMemory(), uint64_t(16) << 20);
  uint64_t free = 0;
  EXPECT_TRUE(info.FreeSpace("/", free));
  EXPECT_GT(info.MaxFileSize("/"), int64_t(1) << 31);
  EXPECT_FALSE(info.TempPath().empty());
}

using TEnginePtr = TnxComponentPtr<TnxServerEngine>;

// A value must be shaped like an identifier: empty text, blanks and dots are refused by an
// exception, while a leading $ passes.
TEST(ServerEngineComponent, TableExtensionIsAnIdentifier) {
  TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
  EXPECT_EQ(engine->TableExtension(), "nx1");
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"a b", false}, {" nx1", false}, {"x.y", false},
      {"nx2", true}, {"$tmp", true}, {"nx1", true},
  };
  for (const auto& [value, ok] : cases) {
    // Stays 0 when the setter does not throw, so one comparison covers accepted and refused
    // values.
    TnxErrorCode code = 0;
    try {
      engine->SetTableExtension(value);
    } catch (const EnxBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, ok ? 0 : DBIERR_INVALIDFILEEXTN) << '"' << value << '"';
    if (ok) {
      EXPECT_EQ(engine->TableExtension(), value);
    }
  }
}

// Going from inactive to stopped is enough to fix the sizes and create the buffer manager. Ten
// times the 64 MB cache is 640 MB, so a third of the fake's 1 GB, 341 MB, decides. While the
// engine is active a setter throws if the value would change.
TEST(ServerEngineComponent, ActivationSizesTheCacheAndPropertiesWaitForInactive) {
  TFakeSystemInfo info;
  // Must come before ChangeState, which sizes the engine from the system's figures.
  nxSetSystemInfo(&info);
  nxtest::TTempFolder temp;
  TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
  engine->SetMaxRAM(64);
  engine->SetTempStoreSize(-1);
  engine->SetTempStorePath(temp.Path);
  engine->ChangeState(nxssStopped);
  ASSERT_NE(engine->BufferManager(), nullptr);
  EXPECT_EQ(engine->Sizing().CacheMB, 64);
  EXPECT_EQ(engine->Sizing().TempStoreMB, 341);
  EXPECT_EQ(engine->Sizing().TempFolder, temp.Path);
  EXPECT_THROW(engine->SetMaxRAM(10), EnxBaseException);
  EXPECT_THROW(engine->SetTableExtension("nx2"), EnxBaseException);
  engine->SetMaxRAM(64);  // unchanged: allowed
  engine->ChangeState(nxssInactive);
  EXPECT_EQ(engine->BufferManager(), nullptr);
  // Takes the hook off the local fake before info goes out of scope.
  nxSetSystemInfo(nullptr);
}

// The value is settled once per engine, so asking twice gives the same bytes. The high half of
// byte 6 holds the UUID version, and the top two bits of byte 8 hold the variant, binary 10, which
// masks to 0x80.
TEST(ServerEngineComponent, GuidIsRandomVersion4AndStable) {
  TEnginePtr a = nxCreateComponent<TnxServerEngine>();
  TEnginePtr b = nxCreateComponent<TnxServerEngine>();
  TnxGuid ga, ga2, gb;
  ASSERT_EQ(a->GetServerGUID(ga), 0);
  ASSERT_EQ(a->GetServerGUID(ga2), 0);
  ASSERT_EQ(b->GetServerGUID(gb), 0);
  EXPECT_EQ(ga, ga2);
  EXPECT_NE(ga, gb);
  EXPECT_EQ(ga[6] >> 4, 4);
  EXPECT_EQ(ga[8] & 0xC0, 0x80);
}

// Walks the options by number, so they must stay contiguous from seoReadOnly to seoIsSecure.
// Settings and streams store names, so the lookup has to invert the naming exactly.
TEST(ServerEngineComponent, OptionNamesRoundTrip) {
  for (int i = seoReadOnly; i <= seoIsSecure; ++i) {
    const auto o = TnxServerEngineOption(i);
    EXPECT_EQ(nxServerEngineOptionFromName(nxServerEngineOptionName(o)), i);
    EXPECT_EQ(nxSeo(o), 1 << i);
  }
  // The lookup ignores case but wants the seo prefix; an unknown name gives -1 instead of an
  // option number.
  EXPECT_EQ(nxServerEngineOptionFromName("SEOINMEMONLY"), int(seoInMemOnly));
  EXPECT_EQ(nxServerEngineOptionFromName("ReadOnly"), -1);
}

// Sessions of the test kind, never authenticated.
class TSessionEngine : public TnxServerEngine {
protected:
  // Builds a session whatever the credentials, so a refusal seen by the test comes from
  // SessionOpen around it.
  TnxResult DoSessionOpen(TnxAbstractSession*& session, std::string_view userName,
                          std::string_view password, std::string_view clientName,
                          int32_t timeout, int32_t) override {
    session = nxCreateServerObject<TTestSession>(this, timeout, userName, password, clientName);
    return 0;
  }
};

// With seoIsSecure set, the session that DoSessionOpen has already built must be freed again
// because it was never authenticated; the live count of 0 shows that none is left.
TEST(ServerEngineComponent, SecureEngineRefusesUnauthenticatedSessions) {
  TnxComponentPtr<TSessionEngine> engine = nxCreateComponent<TSessionEngine>();
  // A non-null start value that must not be followed: a refusal that left the caller's pointer
  // alone would show in the null check.
  TnxAbstractSession* session = reinterpret_cast<TnxAbstractSession*>(1);
  // Not started: the state machine's refusal, as a code.
  EXPECT_NE(engine->SessionOpen(session, "u", "p", "c", 1000), 0);
  EXPECT_EQ(session, nullptr);
  engine->ChangeState(nxssStarted);
  ASSERT_EQ(engine->SessionOpen(session, "u", "p", "c", 1000), 0);
  ASSERT_NE(session, nullptr);
  nxFreeServerObject(session);
  engine->Options = nxSeo(seoIsSecure);
  EXPECT_EQ(engine->SessionOpen(session, "u", "p", "c", 1000), DBIERR_INVALIDUSRPASS);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(engine->LiveCount(nxokSession), 0);
}

// A small started engine.
TEnginePtr StartedComponentEngine() {
  TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
  engine->SetMaxRAM(16);
  // Zero is taken as given, so the disk's free space plays no part in these tests.
  engine->SetTempStoreSize(0);
  engine->ChangeState(nxssStarted);
  return engine;
}

// Three threads acquire and release one folder 200 times each while a fourth keeps closing
// whatever is unpinned. An acquire may find the folder listed or have to build it again.
TEST(ServerEngineComponent, ThreadsAcquireAndCloseFoldersOfOnePath) {
  nxtest::TTempFolder temp;
  TEnginePtr engine = StartedComponentEngine();
  const std::string path = temp.Path + "/";
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread closer([&] {
    while (!stop) engine->CloseInactiveFolders();
  });
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t)
    openers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          TnxFolderPin pin = engine->AcquireFolder(path);
          // Pinned: no close pass may free it under us.
          if (pin->Path() != path || pin->TransactionMgr().Counter() == 0) ++failures;
        } catch (...) {
          // Counted here because an exception that leaves a thread's function ends the process.
          ++failures;
        }
      }
    });
  for (auto& t : openers) t.join();
  // Set after the openers have joined, so the closer competes with them for their whole run.
  stop = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  // With no pins left, one more pass must empty the list.
  EXPECT_EQ(engine->CloseInactiveFolders(), 0);
  EXPECT_EQ(engine->FolderListCount(), 0);
  EXPECT_EQ(engine->FolderCount.load(), 0);
}

// Resetting a pin leaves the folder listed, so the disk folder and #mem both still count until the
// stop frees them. The disk folder's counter file then has its 8 bytes.
TEST(ServerEngineComponent, StopFreesTheFolders) {
  nxtest::TTempFolder temp;
  TEnginePtr engine = StartedComponentEngine();
  const std::string path = temp.Path + "/";
  engine->AcquireFolder(path).Reset();
  engine->AcquireFolder("#mem").Reset();
  EXPECT_EQ(engine->FolderCount.load(), 2);
  engine->ChangeState(nxssStopped);
  EXPECT_EQ(engine->FolderListCount(), 0);
  EXPECT_EQ(engine->FolderCount.load(), 0);
  EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg").size(), 8u);
}

// A folder acquired while stopped (never started) writes its counter file
// through the buffer manager: every way out must free it first (ASan catches
// the other order).
TEST(ServerEngineComponent, EveryWayOutFreesFoldersBeforeTheBufferManager) {
  // kDestroy lets the component handle go while the engine is still stopped; the other two pass
  // through inactive first, one of them after a start.
  enum TWay { kDeactivate, kDestroy, kStartThenDeactivate };
  for (TWay way : {kDeactivate, kDestroy, kStartThenDeactivate}) {
    SCOPED_TRACE(int(way));
    nxtest::TTempFolder temp;
    const std::string path = temp.Path + "/";
    {
      TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
      engine->SetMaxRAM(16);
      engine->SetTempStoreSize(0);
      engine->ChangeState(nxssStopped);
      engine->AcquireFolder(path).Reset();
      engine->AcquireFolder("#mem").Reset();
      ASSERT_EQ(engine->FolderListCount(), 2);
      if (way == kStartThenDeactivate) engine->ChangeState(nxssStarted);
      if (way != kDestroy) {
        engine->ChangeState(nxssInactive);
        EXPECT_EQ(engine->FolderListCount(), 0);
        EXPECT_EQ(engine->BufferManager(), nullptr);
      }
    }
    // Read after the engine is gone: 8 bytes show that the counter was written on this way out
    // too.
    EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg").size(), 8u);
  }
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// Keeps settings as text in a map, so a test can plant keys and read back what was written. A key
// that is not there gives the caller's default.
class TMapSettings : public InxSettings {
public:
  std::string ReadString(const std::string& name, const std::string& def) const override {
    auto it = Values.find(name);
    return it == Values.end() ? def : it->second;
  }
  int32_t ReadInteger(const std::string& name, int32_t def) const override {
    auto it = Values.find(name);
    return it == Values.end() ? def : std::stoi(it->second);
  }
  // Booleans are not stored: reading gives the default and WriteBool drops the value.
  bool ReadBool(const std::string&, bool def) const override { return def; }
  void WriteString(const std::string& name, const std::string& value) override {
    Values[name] = value;
  }
  void WriteInteger(const std::string& name, int32_t value) override {
    Values[name] = std::to_string(value);
  }
  void WriteBool(const std::string&, bool) override {}

  std::map<std::string, std::string> Values;
};

// Options are saved as a count and numbered keys. Saving two over an earlier three must blank
// Options3, or the old name would stay behind. Names the engine does not know are skipped on
// loading.
TEST(ServerEngineSettings, OptionsRoundTripAndStaleKeysAreEmptied) {
  TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
  engine->Options = nxSeo(seoReadOnly) | nxSeo(seoInMemOnly);
  engine->ServerName = "Box";
  engine->SetMaxRAM(100);
  TMapSettings settings;
  settings.Values = {{"OptionsCount", "3"}, {"Options3", "seoIsSecure"}};
  engine->SaveSettings(settings);
  EXPECT_EQ(settings.Values["Options1"], "seoReadOnly");
  EXPECT_EQ(settings.Values["Options2"], "seoInMemOnly");
  EXPECT_EQ(settings.Values["Options3"], "");
  EXPECT_EQ(settings.Values["OptionsCount"], "2");
  EXPECT_EQ(settings.Values["ServerName"], "Box");
  EXPECT_EQ(settings.Values["MaxRAM"], "100");

  TEnginePtr loaded = nxCreateComponent<TnxServerEngine>();
  // Proves below that loading replaces the options instead of adding to them.
  loaded->Options = nxSeo(seoIsSecure);
  settings.Values["Options3"] = "seoNoSuchOption";
  settings.Values["OptionsCount"] = "3";
  // An unknown class name must not stop the load; the values checked below still arrive.
  settings.Values["JournalEngineClass"] = "TNoSuchClass";
  loaded->LoadSettings(settings);
  EXPECT_EQ(loaded->Options, nxSeo(seoReadOnly) | nxSeo(seoInMemOnly));
  EXPECT_EQ(loaded->ServerName, "Box");
  EXPECT_EQ(loaded->MaxRAM(), 100);

  TnxSettingsList defined;
  engine->DefineSettings(defined);
  ASSERT_GE(defined.size(), 6u);
  // The last six settings are the engine's own, from ServerName to Options.
  const TnxBaseSetting& name = defined[defined.size() - 6];
  EXPECT_EQ(name.Name, "ServerName");
  EXPECT_EQ(name.DefaultValue.AsString(), "RozizAZ");
  EXPECT_EQ(defined.back().Name, "Options");
}

// The engine's block is the tail of the stream, so only the last 48 bytes are compared and what
// precedes them may vary.
TEST(ServerEngineSettings, StreamBlockIsByteExact) {
  const TnxJournalEngineClass* journal = nxJournalEngineClass();
  // The class name is part of the block, so the global class is cleared to get known bytes and put
  // back at the end.
  nxSetJournalEngineClass(nullptr);
  TEnginePtr engine = nxCreateComponent<TnxServerEngine>();
  engine->ServerName = "S";
  engine->SetMaxRAM(64);
  engine->SetTempStorePath("/t");
  engine->Options = nxSeo(seoForceFailSafe) | nxSeo(seoIsSecure);
  TMemoryStream stream;
  {
    TnxWriter writer(stream);
    engine->WriteToStream(writer);
  }
  // 0x02 leads a one-byte signed integer and 0x06 a string with a length byte: 0x10 stands before
  // the 16 letters of seoForceFailSafe, 0x0B before the 11 of seoIsSecure. TempStoreSize was not
  // set, so its -1 is the default.
  const std::vector<uint8_t> own = {
      0x02, 0x01,                // version 1
      0x06, 0x01, 'S',           // ServerName
      0x02, 0x40,                // MaxRAM 64
      0x02, 0xFF,                // TempStoreSize -1
      0x06, 0x02, '/', 't',      // TempStorePath
      0x06, 0x00,                // no journal engine class
      0x01,                      // list begin
      0x06, 0x10, 's', 'e', 'o', 'F', 'o', 'r', 'c', 'e', 'F', 'a', 'i', 'l', 'S', 'a', 'f', 'e',
      0x06, 0x0B, 's', 'e', 'o', 'I', 's', 'S', 'e', 'c', 'u', 'r', 'e',
      0x00};  // list end
  const std::vector<uint8_t> all(stream.Memory(), stream.Memory() + stream.Size());
  ASSERT_GT(all.size(), own.size());
  EXPECT_EQ(std::vector<uint8_t>(all.end() - own.size(), all.end()), own);

  TEnginePtr read = nxCreateComponent<TnxServerEngine>();
  stream.SetPosition(0);
  {
    TnxReader reader(stream);
    read->ReadFromStream(reader);
  }
  EXPECT_EQ(read->ServerName, "S");
  EXPECT_EQ(read->MaxRAM(), 64);
  EXPECT_EQ(read->TempStorePath(), "/t");
  EXPECT_EQ(read->Options, engine->Options);

  std::vector<uint8_t> wrong = all;
  // The block starts at all.size() - own.size() with the marker 0x02, so the next byte is the
  // version number; 2 in place of 1 must be refused.
  wrong[all.size() - own.size() + 1] = 0x02;
  TnxStaticMemoryStream bad(wrong.data(), static_cast<int64_t>(wrong.size()));
  TnxReader reader(bad);
  TnxErrorCode code = 0;
  try {
    read->ReadFromStream(reader);
  } catch (const EnxBaseException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, nxeIncompatibleStream);
  nxSetJournalEngineClass(journal);
}

}  // namespace
}  // namespace nx::test
