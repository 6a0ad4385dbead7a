// A scratch folder for one test, removed with everything in it afterwards,
// and small file helpers for tests that work on real files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace nxtest {

class TTempFolder {
public:
  // mkdtemp creates the folder and replaces the X characters in place, so it needs a writable
  // buffer and Path is taken only afterwards. The name is unique, so tests running side by side do
  // not share a folder.
  explicit TTempFolder(const std::string& prefix = "nxtest") {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    Path = templ;
  }
  ~TTempFolder() {
    // With an error_code, a failed removal is ignored instead of thrown from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  // A copy would remove the same folder while the other object still uses it.
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  std::string operator/(const std::string& name) const { return Path + "/" + name; }

  std::string Path;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // Set after the stream is closed, and by chmod so that the umask does not reduce the mode.
  chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so test for existence with FileExists.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace nxtest
