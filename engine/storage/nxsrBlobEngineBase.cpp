/*
 * Common ground of the BLOB engines: it finds the engine for a table's descriptor and answers for
 * BLOBs whose bytes lie outside the table's own storage. A file BLOB's name is checked and turned
 * into a path beside the table's file, and the external file is then opened, used and closed
 * within the one call, so no handle is kept between calls. Refused names and file failures come
 * back as result codes, while other engine exceptions pass through to the caller.
 */
#include "nxsrBlobEngineBase.h"

#include <algorithm>
#include <vector>

#include "nxsrFileManagement.h"

namespace nx {

namespace {

constexpr uint32_t kFileChunk = 64 * 1024;

// The file layer's failures as the results of a file BLOB; 0 for others.
TnxErrorCode FileBlobResult(TnxErrorCode code) noexcept {
  // Codes that are already file BLOB results map to themselves; 0 tells OnExternalFile to rethrow.
  switch (code) {
    case DBIERR_READERR:
    case nxeFileBlobRead:
      return nxeFileBlobRead;
    case DBIERR_FILEINUSE:
    case nxeFileBlobOpen:
      return nxeFileBlobOpen;
    case nxeFileCloseFailed:
    case nxeFileBlobClose:
      return nxeFileBlobClose;
    default:
      return 0;
  }
}

[[noreturn]] void RaiseBadFileBlobName(const std::string& name) {
  throw EnxBaseBlobEngineException::CreateByCodeFmt(
      nxeFileBlobOpen, "The file BLOB name leaves the table's folder: %s", name);
}

// Opens the external file read-only, runs f on it and closes it, turning
// the file layer's failures into results.
template <class F>
TnxResult OnExternalFile(const std::string& path, F&& f) {
  std::unique_ptr<TnxBaseFile> file;
  try {
    file = TnxBaseFile::CreateForName(false, path, nullptr);
    file->Open(nxamRead, nxsmShareAll, false, false);
    f(*file);
    // Closed inside the try, so that a failing close also becomes a result.
    file->Close();
  } catch (const EnxBaseException& e) {
    // Still open when the read or the close failed. An engine exception from this second close is
    // swallowed, so the first one decides the result.
    if (file && file->IsOpen()) {
      try {
        file->Close();
      } catch (const EnxBaseException&) {
      }
    }
    const TnxErrorCode result = FileBlobResult(e.ErrorCode());
    if (result == 0) throw;
    return result;
  }
  return 0;
}

}  // namespace

TnxBaseBlobEngine::TnxBaseBlobEngine(TnxBaseBlobDescriptor* descriptor,
                                     const TnxBlockAccessList& accesses)
    : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0),
      BlockAccess(nxSubEngineBlockAccess(accesses, descriptor ? descriptor->FileNumber() : 0)) {}

TnxClassRegistry* TnxBaseBlobEngine::GetClassRegistry() noexcept {
  // Built on the first call, so classes can register during static initialization in any order.
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseBlobEngine::PrepareDictionary(TnxBaseTableDescriptor& table) {
  TnxBaseSubEngine::PrepareDescriptorByName<TnxBaseBlobEngine>(table.BlobDescriptor());
}

std::unique_ptr<TnxBaseBlobEngine> TnxBaseBlobEngine::CreateForDictionary(
    TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction) {
  TnxBaseBlobDescriptor* descriptor = table.BlobDescriptor();
  if (!descriptor) return nullptr;
  return GetEngineClass<TnxBaseBlobEngine>(descriptor->BlobEngine())
      .Create(descriptor, transaction, accesses);
}

void TnxBaseBlobEngine::CheckFileBlobName(const std::string& fileName) {
  std::string name = fileName;
  std::replace(name.begin(), name.end(), '\\', '/');
  // The backslashes are slashes by now, so a UNC name fails the leading slash test. A colon is
  // refused anywhere, which covers "C:x" as well as "C:/x".
  if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos)
    RaiseBadFileBlobName(fileName);
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view part =
        std::string_view(name).substr(start, end == std::string::npos ? end : end - start);
    // Whole components are compared: "a/../b" is refused at its second part, while "a..b" passes.
    if (part == "..") RaiseBadFileBlobName(fileName);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string TnxBaseBlobEngine::ConfinedFileBlobPath(const std::string& fileName) const {
  CheckFileBlobName(fileName);
  // The check converted only its own copy, so the slashes are converted again here.
  std::string name = fileName;
  std::replace(name.begin(), name.end(), '\\', '/');
  return nxBuildFilePath(nxExtractFilePath(BlockAccess.GetFileName()), name);
}

TnxResult TnxBaseBlobEngine::ReadFileBlob(const std::string& fileName, uint64_t offset,
                                          TStream& stream, uint64_t count) const {
  std::string path;
  try {
    path = ConfinedFileBlobPath(fileName);
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return OnExternalFile(path, [&](TnxBaseFile& file) {
    // A count of 150000 is read as 65536, 65536 and 18928 bytes. With a count of 0 nothing is
    // read, but the file is still opened, so a failing open is reported.
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(count, kFileChunk)));
    uint64_t position = offset;
    uint64_t remaining = count;
    while (remaining > 0) {
      const uint32_t want = uint32_t(std::min<uint64_t>(remaining, kFileChunk));
      const uint32_t got = file.ReadAt(want, chunk.data(), position);
      // The end of the file is no error: the result stays 0 and the stream just gets fewer bytes.
      if (got == 0) break;
      stream.WriteBuffer(chunk.data(), got);
      position += got;
      remaining -= got;
    }
  });
}

TnxResult TnxBaseBlobEngine::GetFileBlobSize(const std::string& fileName, uint64_t& size) const {
  // A refused name or a failed open leaves 0; after a failed close the size is set although the
  // result is an error.
  size = 0;
  std::string path;
  try {
    path = ConfinedFileBlobPath(fileName);
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return OnExternalFile(path, [&](TnxBaseFile& file) { size = file.GetSize(); });
}

bool TnxBaseBlobEngine::GetExternalBlobLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                              uint64_t& length,
                                              TnxBlobLinkLengthResolver resolver,
                                              void* resolverData, TnxResult& result) {
  length = 0;
  std::string name;
  TnxBlobNr linked = 0;
  if (GetFileBlobName(transaction, blobNr, name)) {
    result = GetFileBlobSize(name, length);
    return true;
  }
  // Stored data: result is left unset, so the caller must not read it after false.
  if (!GetBlobLinkInfo(transaction, blobNr, name, linked)) return false;
  result = resolver ? resolver(resolverData, name, length, linked) : DBIERR_NOTSUPPORTED;
  return true;
}

}  // namespace nx
