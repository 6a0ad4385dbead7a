// Settings files in INI format, read and written the way the class library
// does: section and key names match without regard to (ASCII) case, values
// are trimmed, a missing file or key reads as the default. A write changes
// only the line concerned; comments, order, spacing, line ends and other
// sections stay as they were. The file is replaced atomically (temporary
// file, fsync, rename).
#ifndef NX_PLATFORM_INI_FILES_H
#define NX_PLATFORM_INI_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace nx {

class TCustomIniFile {
public:
  // Loads the file; a missing file is an empty one. Other read failures
  // raise EOSError.
  explicit TCustomIniFile(std::string fileName);
  virtual ~TCustomIniFile() = default;

  const std::string& FileName() const { return Name; }

  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& defaultValue) const;
  // Decimal, or hexadecimal after "$" or "0x"; anything else, or a value out
  // of the 32-bit range, gives the default.
  int32_t ReadInteger(const std::string& section, const std::string& ident,
                      int32_t defaultValue) const;
  // As an integer: 0 is False, any other integer True; no integer there
  // gives the default.
  bool ReadBool(const std::string& section, const std::string& ident, bool defaultValue) const;

  // A value is kept on one line: it ends at its first line break.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& ident) const;
  // Names as spelled in the file, in file order, without duplicates.
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(const std::string& section) const;
  void DeleteKey(const std::string& section, const std::string& ident);
  void EraseSection(const std::string& section);

  // Writes the contents to the file (raises EOSError on failure).
  void UpdateFile();

protected:
  // Called after every change; TIniFile writes at once.
  virtual void Changed() {}

private:
  struct TLine {
    std::string Text;  // without its line end
    std::string Eol;   // "\n", "\r\n" or "" for a last line without one
  };
  struct TParsed;

  TParsed Parse(size_t index) const;
  // Index of the section's header line, or npos.
  size_t FindSection(const std::string& section) const;
  // Index of the key's line inside the section starting at header, or npos.
  size_t FindKey(size_t header, const std::string& ident) const;
  size_t SectionEnd(size_t header) const;
  // Section or key names (by parsed kind) of lines [from, to), first
  // spelling of each.
  std::vector<std::string> NamesOf(int kind, size_t from, size_t to) const;
  const std::string& DefaultEol() const;

  std::string Name;
  std::vector<TLine> Lines;
};

// Changes stay in memory until UpdateFile.
class TMemIniFile : public TCustomIniFile {
public:
  using TCustomIniFile::TCustomIniFile;
};

// Every change is written to the file at once.
class TIniFile : public TCustomIniFile {
public:
  using TCustomIniFile::TCustomIniFile;

protected:
  void Changed() override { UpdateFile(); }
};

// Writes data to path through a temporary file in the same folder that is
// flushed and then renamed over path; the folder is synced afterwards. An
// existing file's permissions are kept. Raises EOSError on failure, leaving
// path untouched.
void WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace nx

#endif  // NX_PLATFORM_INI_FILES_H
