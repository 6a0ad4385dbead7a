// Journaled commits in a real process killed in the middle: the child
// commits in a loop on two real table files ("a.nx1", "b.nx1"), each commit
// setting value i at offset 100 of blocks 2 and 3 of both, and stops at a
// chosen mutating file call; the parent kills it there and, once the
// journals are recovered, checks that the tables hold whole commits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/ChildProcess.h"
#include "engine/storage/StorageTestSupport.h"
#include "nxseJournalEngine.h"
#include "platform/TempFolder.h"

namespace nxtest {

// A table file of 8 blocks in TStorageFixture's layout, on the real disk.
inline void WriteRealTable(const std::string& path, uint32_t id) {
  TStorageFixture helper;  // only for the block layout
  helper.WriteTable("x.nx1", 8, id);
  const std::string data = *helper.Disk.Contents("/db/x.nx1");
  nx::InxFileSystem& fs = nx::nxFileSystem();
  const int fd = fs.Open(path, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
  fs.PWrite(fd, data.data(), data.size(), 0);
  fs.FDataSync(fd);
  fs.Close(fd);
}

// The child's side. Spec is "folder|stopAt"; prints "committed i" for each
// commit that returned and "at stopAt" where it waits to be killed.
[[noreturn]] inline void RunCommitsUntilKilled(const std::string& spec,
                                               const nx::TnxJournalEngineClass& cls) {
  using namespace nx;
  const std::string folder = spec.substr(0, spec.find('|'));
  const int64_t stopAt = std::stoll(spec.substr(spec.find('|') + 1));
  TnxFaultFileSystem fs(nxFileSystem());
  fs.OnMutation = [&](int64_t number, const TnxFsLogEntry&) {
    if (number != stopAt) return;
    std::printf("at %lld\n", static_cast<long long>(number));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (;;) pause();
  };
  nxRegisterHeaderAccessFactory<TTestHeaderFactory>("TST!");
  TnxBufferManager manager(folder);
  std::vector<std::unique_ptr<TnxDualWin32File>> files;
  for (const char* name : {"a.nx1", "b.nx1"}) {
    files.push_back(std::make_unique<TnxDualWin32File>(fs));
    files.back()->FileName = folder + "/" + name;
    files.back()->BufferManager = &manager;
    files.back()->Open(nxamReadWrite, nxsmExclusive, false, false);
    TnxReleaseRecord release;
    uint8_t* header = manager.GetFileHeaderBlock(*files.back(), nullptr, release, false, nullptr);
    release.Release(header);
  }
  for (uint32_t i = 1;; ++i) {
    TServerLikeTransaction t(manager, false, nullptr);
    t.Journal = cls.Create(folder + "/" + std::to_string(t.TransactionNumber) + ".n$2", fs);
    for (auto& file : files)
      for (uint32_t n : {2u, 3u}) {
        TnxBlockGuard guard;
        guard.Image = manager.GetBlock(*file, &t, guard.Record, true, n);
        Put32(guard.Image + 100, i);
      }
    t.Commit();
    std::printf("committed %u\n", i);
    std::fflush(stdout);
  }
}

// The parent's side: fresh tables in Folder, the child (the test Filter,
// told by the variable EnvName) killed at call StopAt. The commits it saw
// return; -1 when it never reached the call.
inline int KillCommitsAt(const std::string& filter, const std::string& envName,
                         const std::string& folder, int64_t stopAt) {
  WriteRealTable(folder + "/a.nx1", 1);
  WriteRealTable(folder + "/b.nx1", 2);
  TChildProcess child(filter, envName + "=" + folder + "|" + std::to_string(stopAt));
  if (!child.Started() || !child.ReadUntil("at " + std::to_string(stopAt) + "\n")) {
    ADD_FAILURE() << child.Output;
    return -1;
  }
  child.Kill();
  int committed = 0;
  for (size_t pos = 0; (pos = child.Output.find("committed ", pos)) != std::string::npos; ++pos)
    ++committed;
  return committed;
}

// Blocks 2 and 3 of both tables hold one value: the last commit that
// returned, or the one the kill interrupted.
inline void ExpectWholeCommits(const std::string& folder, int committed) {
  uint32_t seen = 0xFFFFFFFF;
  for (const char* table : {"a.nx1", "b.nx1"}) {
    const std::string data = ReadFile(folder + "/" + table);
    for (uint32_t n : {2u, 3u}) {
      ASSERT_GE(data.size(), (n + 1) * 4096u);
      const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + n * 4096;
      EXPECT_EQ(Get32(p + 4), n) << table;
      const uint32_t v = Get32(p + 100);
      if (seen == 0xFFFFFFFF) seen = v;
      EXPECT_EQ(v, seen) << table << " block " << n;
    }
  }
  EXPECT_TRUE(seen == uint32_t(committed) || seen == uint32_t(committed + 1))
      << seen << " after " << committed << " commits";
}

// The bytes of a complete journal that call retires, read just before it:
// an unlink, or the incomplete header written over it when the folder
// keeps the file for its next commit. Read gives a file's bytes.
inline std::optional<std::string> RetiredJournal(
    const nx::TnxFsLogEntry& call,
    const std::function<std::string(const std::string&)>& read = ReadFile) {
  if (!call.Path.ends_with(".n$2")) return std::nullopt;
  if (call.Call != nx::TnxFsCall::Unlink &&
      !(call.Call == nx::TnxFsCall::Write && call.Offset == 0 && call.Length == 12))
    return std::nullopt;
  std::string bytes = read(call.Path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "NXJH") != 0 ||
      bytes.compare(4, 4, std::string(4, '\xFF')) != 0)
    return std::nullopt;
  return bytes;
}

}  // namespace nxtest
