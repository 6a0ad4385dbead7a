// Block reads and writes through the table file object against raw
// pread/pwrite on the same file, and the sync costs a durable commit pays.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nxsrFileImplWin32.h"

namespace {

using namespace nx;

// Makes a file of 1 MB with 4096-byte blocks and 16 MB with 65536-byte ones.
constexpr int kBlocks = 256;

// A temporary folder removed with all its content at the end of the scope. Declare it before the
// file that lives in it, so that the file object is destroyed first.
struct TBenchFolder {
  TBenchFolder() {
    // mkdtemp replaces the X characters in place, so it needs this writable string and not a
    // constant.
    std::string templ = (std::filesystem::temp_directory_path() / "nxbench.XXXXXX").string();
    if (mkdtemp(templ.data())) Path = templ;
  }
  ~TBenchFolder() {
    // With an error code, remove_all reports a file system error there and does not throw it out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

// A file of kBlocks blocks of the given size.
std::unique_ptr<TnxDualWin32File> MakeTable(const std::string& path, uint32_t blockSize) {
  // The file is returned still open, and the callers close it. Writing every block up front means
  // that later reads find data and later writes replace blocks without growing the file.
  auto file = std::make_unique<TnxDualWin32File>();
  file->FileName = path;
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  std::vector<uint8_t> block(blockSize, 1);
  for (int n = 0; n < kBlocks; ++n) file->WriteExactAt(blockSize, block.data(), uint64_t(n) * blockSize);
  return file;
}

void BM_BlockRead_File(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TBenchFolder folder;
  auto file = MakeTable(folder.Path + "/t.nx1", size);
  std::vector<uint8_t> buffer(size);
  int n = 0;
  for (auto _ : state) {
    // The block number wraps around: after block 255 comes block 0, and call 257, counted from 0,
    // reads block 1.
    file->ReadBlockAt(size, buffer.data(), uint64_t(n++ % kBlocks) * size);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  file->Close();
}

void BM_BlockRead_Raw(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TBenchFolder folder;
  // The table object is closed before the raw descriptor opens the same file, because MakeTable
  // opens it in exclusive mode.
  MakeTable(folder.Path + "/t.nx1", size)->Close();
  const int fd = open((folder.Path + "/t.nx1").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer(size);
  int n = 0;
  for (auto _ : state) {
    // Passing the result on keeps the call's value in use; the offset is multiplied as off_t, not
    // as int.
    benchmark::DoNotOptimize(pread(fd, buffer.data(), size, off_t(n++ % kBlocks) * size));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  close(fd);
}

void BM_BlockWrite_File(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TBenchFolder folder;
  auto file = MakeTable(folder.Path + "/t.nx1", size);
  std::vector<uint8_t> buffer(size, 2);
  int n = 0;
  for (auto _ : state) file->WriteBlockAt(size, buffer.data(), uint64_t(n++ % kBlocks) * size);
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  file->Close();
}

void BM_BlockWrite_Raw(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  TBenchFolder folder;
  MakeTable(folder.Path + "/t.nx1", size)->Close();
  // No O_CREAT is needed, since MakeTable has already written the file.
  const int fd = open((folder.Path + "/t.nx1").c_str(), O_RDWR | O_CLOEXEC);
  std::vector<uint8_t> buffer(size, 2);
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pwrite(fd, buffer.data(), size, off_t(n++ % kBlocks) * size));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  close(fd);
}

// One changed block made durable: the floor under every durable commit.
void BM_FDataSync(benchmark::State& state) {
  TBenchFolder folder;
  auto file = MakeTable(folder.Path + "/t.nx1", 4096);
  std::vector<uint8_t> buffer(4096, 3);
  for (auto _ : state) {
    // The same block, the second in the file, is rewritten each time, so there is always a change
    // to flush and the file size stays the same.
    file->WriteBlockAt(4096, buffer.data(), 4096);
    file->Flush();
  }
  state.SetItemsProcessed(state.iterations());
  file->Close();
}

// A journal's create and delete each make the folder durable.
void BM_FolderSync(benchmark::State& state) {
  TBenchFolder folder;
  InxFileSystem& fs = nxFileSystem();
  // Nothing is created or deleted in the loop, so the time is that of the sync call alone.
  for (auto _ : state) benchmark::DoNotOptimize(fs.SyncFolder(folder.Path));
  state.SetItemsProcessed(state.iterations());
}

// File and raw variants take the same two block sizes, so their rates can be compared line by
// line.
BENCHMARK(BM_BlockRead_File)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BlockRead_Raw)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BlockWrite_File)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BlockWrite_Raw)->Arg(4096)->Arg(65536);
BENCHMARK(BM_FDataSync);
BENCHMARK(BM_FolderSync);

}  // namespace
