/*
 * Pins down two things: a temp storage that refuses every operation, and the one process-wide slot
 * that holds the factory for making storages. The slot is shared state, so each test that fills it
 * must leave it empty again, and the first of them begins by asserting just that. The last test
 * goes through the real start-up and shutdown and watches what they do to the slot.
 */
#include <gtest/gtest.h>

#include <functional>

#include "nxEngineStartup.h"
#include "nxsrStorageRegistration.h"
#include "nxsrTempStorage.h"
#include "nxseTempStorageChunked.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

TEST(NullTempStorage, HoldsNothingAndRefusesEveryImage) {
  TnxNullTempStorage storage;
  EXPECT_EQ(storage.GetSize(), 0u);
  EXPECT_EQ(storage.GetInUse(), 0u);
  for (uint8_t code = 0; code <= 4; ++code) EXPECT_FALSE(storage.CanSwapOut(code));
  uint8_t buffer[4096] = {};
  const std::function<void()> calls[] = {
      [&] { storage.ReadAndFree(0, 0, buffer); },
      [&] { storage.ReadCopy(0, 0, buffer); },
      [&] { storage.Free(0, 0); },
      [&] { storage.Write(buffer, 0); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // Reached only when a call returns without throwing. ADD_FAILURE does not end the test, so
      // the remaining calls are still tried.
      ADD_FAILURE() << "not refused";
    } catch (const EnxServerException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
      EXPECT_NE(e.Message.find("Capability not supported."), std::string::npos);
    }
  }
}

std::unique_ptr<TnxBaseTempStorage> MakeNull(const std::string&, InxFileSystem&) {
  return std::make_unique<TnxNullTempStorage>();
}

// The slot tells owners apart by function address, so a second factory is needed although it
// builds the same storage.
std::unique_ptr<TnxBaseTempStorage> MakeOtherNull(const std::string&, InxFileSystem&) {
  return std::make_unique<TnxNullTempStorage>();
}

TEST(TempStorageClass, IsSetOnlyWhenEmptyAndClearedOnlyByItsOwner) {
  ASSERT_EQ(nxTempStorageClass(), nullptr);
  EXPECT_TRUE(nxInstallTempStorageClass(&MakeNull));
  EXPECT_TRUE(nxInstallTempStorageClass(&MakeNull)) << "already there";
  EXPECT_FALSE(nxInstallTempStorageClass(&MakeOtherNull));
  nxUninstallTempStorageClass(&MakeOtherNull);
  EXPECT_EQ(nxTempStorageClass(), &MakeNull);
  nxUninstallTempStorageClass(&MakeNull);
  EXPECT_EQ(nxTempStorageClass(), nullptr);
}

TEST(TempStorageClass, TheStorageStartUpRegistersTheChunkedStorage) {
  nxAddStorageStartupSteps();
  nxEngineStartup();
  ASSERT_EQ(nxTempStorageClass(), &TnxChunkedTempStorage::CreateInstance);
  {
    // Leaving this scope destroys the storage first and the folder after it, both before the
    // shutdown.
    nxtest::TTempFolder folder("nxtempstorage");
    const auto storage = nxTempStorageClass()(folder.Path, nxFileSystem());
    ASSERT_TRUE(storage->CanSwapOut(0));
    uint8_t image[4096] = {1, 2, 3};
    EXPECT_EQ(storage->Write(image, 0), 0);
  }
  nxEngineShutdown();
  EXPECT_EQ(nxTempStorageClass(), nullptr);

  // A class registered before the start-up stays, also after the shutdown.
  ASSERT_TRUE(nxInstallTempStorageClass(&MakeNull));
  nxEngineStartup();
  EXPECT_EQ(nxTempStorageClass(), &MakeNull);
  nxEngineShutdown();
  EXPECT_EQ(nxTempStorageClass(), &MakeNull);
  nxUninstallTempStorageClass(&MakeNull);
}

}  // namespace
}  // namespace nx
