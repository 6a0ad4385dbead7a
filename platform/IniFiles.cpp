/*
 * Keeps a settings file as a list of lines and parses those lines again for each lookup, so there
 * is no second copy of the data to keep in step. A lookup finds the section header first, then
 * searches up to the next header. Edits change the line list and then call Changed, which a
 * derived class can use to save at once. Saving joins the lines and hands them to TStagedFile: its
 * constructor writes a temporary file, Publish renames it over the target, and the destructor
 * removes a file that was not published.
 */
#include "IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "SysUtils.h"

namespace nx {

namespace {

constexpr size_t npos = std::string::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string IniTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Folds only a to z, whatever the process locale. Bytes above 0x7F pass through, so accented
// letters in names must match byte for byte.
char IniFoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (IniFoldAscii(a[i]) != IniFoldAscii(b[i])) return false;
  return true;
}

// Parses a whole trimmed text as a 32-bit integer the way the class
// library's StrToIntDef does (sign, then decimal or "$"/"0x" hexadecimal).
bool ParseInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing is left after the sign or prefix: refuses "", "-", "$" and "0x".
  if (i >= text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    // Checking after each digit keeps value below 2^32, so the next multiplication cannot overflow
    // 64 bits however long the text is.
    if (value > static_cast<int64_t>(UINT32_MAX)) return false;
  }
  if (base == 16 && !negative) {
    // "$FFFFFFFF" is -1, as a 32-bit pattern.
    out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }
  if (negative) value = -value;
  // Tested after the sign is applied, so "-2147483648" passes and "2147483648" does not.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// A line break left in a value would start a new line in the file, to be read back as a key or
// header of its own.
std::string FirstLine(const std::string& value) {
  const size_t cut = value.find_first_of("\r\n");
  return cut == npos ? value : value.substr(0, cut);
}

// "a.ini" gives ".", "/a.ini" gives "/", and "/etc/a.ini" gives "/etc".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void RaiseOS(const std::string& what, int err) {
  throw EOSError(what + ": " + SysErrorMessage(err), err);
}

}  // namespace

// Other stands for blank lines, comments and text without '='; their Name and Value stay empty.
struct TCustomIniFile::TParsed {
  enum TKind { Other, Section, Key } Kind = Other;
  std::string Name;   // section or key name
  std::string Value;  // key value, trimmed and unquoted
};

TCustomIniFile::TCustomIniFile(std::string fileName) : Name(std::move(fileName)) {
  const int fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    RaiseOS("Cannot open " + Name, errno);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      close(fd);
      RaiseOS("Cannot read " + Name, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  // Text plus Eol of all lines gives back the file byte for byte. "a=1\r\nb=2" becomes {"a=1",
  // "\r\n"} and {"b=2", ""}; just the last line can lack an end, and a final line break adds no
  // empty line.
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    TLine line;
    if (nl == npos) {
      line.Text = data.substr(pos);
      pos = data.size();
    } else {
      line.Text = data.substr(pos, nl - pos);
      line.Eol = "\n";
      pos = nl + 1;
      if (!line.Text.empty() && line.Text.back() == '\r') {
        line.Text.pop_back();
        line.Eol = "\r\n";
      }
    }
    Lines.push_back(std::move(line));
  }
}

TCustomIniFile::TParsed TCustomIniFile::Parse(size_t index) const {
  TParsed p;
  std::string text = Lines[index].Text;
  // The byte order mark is dropped from this copy alone. Left in, it would hide a "[" at the start
  // of the first line and the header would read as Other.
  if (index == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  const std::string t = IniTrim(text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return p;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    p.Kind = TParsed::Section;
    // Text after the bracket is ignored, and without a closing bracket the rest of the line is the
    // name: "[ Main ] x" and "[Main" both give "Main".
    p.Name = IniTrim(t.substr(1, close == npos ? npos : close - 1));
    return p;
  }
  // The first '=' splits the line, so "path=a=b" has the value "a=b".
  const size_t eq = t.find('=');
  if (eq == npos) return p;
  p.Kind = TParsed::Key;
  p.Name = IniTrim(t.substr(0, eq));
  p.Value = IniTrim(t.substr(eq + 1));
  // One matching pair of quotes is removed after trimming, so blanks inside the quotes survive.
  // The size test keeps a lone quote character from counting as both ends.
  if (p.Value.size() >= 2 && (p.Value.front() == '"' || p.Value.front() == '\'') &&
      p.Value.back() == p.Value.front())
    p.Value = p.Value.substr(1, p.Value.size() - 2);
  return p;
}

// The first matching header wins; a second section of the same name is not searched.
size_t TCustomIniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < Lines.size(); ++i) {
    const TParsed p = Parse(i);
    if (p.Kind == TParsed::Section && SameText(p.Name, section)) return i;
  }
  return npos;
}

size_t TCustomIniFile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < Lines.size() && Parse(i).Kind != TParsed::Section) ++i;
  return i;
}

size_t TCustomIniFile::FindKey(size_t header, const std::string& ident) const {
  const size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    const TParsed p = Parse(i);
    if (p.Kind == TParsed::Key && SameText(p.Name, ident)) return i;
  }
  return npos;
}

// Returns a reference into Lines when a line has an end, so callers that change Lines must copy it
// first.
const std::string& TCustomIniFile::DefaultEol() const {
  static const std::string lf = "\n";
  for (const TLine& l : Lines)
    if (!l.Eol.empty()) return l.Eol;
  return lf;
}

std::string TCustomIniFile::ReadString(const std::string& section, const std::string& ident,
                                       const std::string& defaultValue) const {
  const size_t header = FindSection(section);
  if (header == npos) return defaultValue;
  const size_t key = FindKey(header, ident);
  if (key == npos) return defaultValue;
  // A key that is present but empty gives an empty string, not the default.
  return Parse(key).Value;
}

int32_t TCustomIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                    int32_t defaultValue) const {
  int32_t value;
  // A missing key reads as empty text, which ParseInt32 refuses, so missing and malformed values
  // share one path to the default.
  return ParseInt32(ReadString(section, ident, std::string()), value) ? value : defaultValue;
}

bool TCustomIniFile::ReadBool(const std::string& section, const std::string& ident,
                              bool defaultValue) const {
  return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TCustomIniFile::WriteString(const std::string& section, const std::string& ident,
                                 const std::string& value) {
  const std::string v = FirstLine(value);
  const size_t header = FindSection(section);
  if (header == npos) {
    const std::string eol = DefaultEol();
    // Without an end on the old last line, the new header would be joined to it.
    if (!Lines.empty() && Lines.back().Eol.empty()) Lines.back().Eol = eol;
    Lines.push_back({"[" + section + "]", eol});
    Lines.push_back({ident + "=" + v, eol});
  } else if (const size_t key = FindKey(header, ident); key != npos) {
    // The line is rebuilt from name and value: "Color = red" becomes "Color=blue", without the
    // blanks around '='.
    Lines[key].Text = Parse(key).Name + "=" + v;  // keeps the key's own spelling
  } else {
    // After the section's last non-blank line, so a blank line that
    // separates it from the next section stays in place.
    size_t at = SectionEnd(header);
    while (at > header + 1 && IniTrim(Lines[at - 1].Text).empty()) --at;
    const std::string eol = DefaultEol();
    // at is at least header + 1, so at - 1 is a valid line, if need be the header itself. It may
    // be the file's last line and still lack an end.
    if (Lines[at - 1].Eol.empty()) Lines[at - 1].Eol = eol;
    Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(at), TLine{ident + "=" + v, eol});
  }
  Changed();
}

void TCustomIniFile::WriteInteger(const std::string& section, const std::string& ident,
                                  int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TCustomIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

bool TCustomIniFile::SectionExists(const std::string& section) const {
  return FindSection(section) != npos;
}

bool TCustomIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  const size_t header = FindSection(section);
  return header != npos && FindKey(header, ident) != npos;
}

// Compares each name with those already found, which keeps file order and the first spelling. kind
// is a plain int because the header only declares TParsed and cannot name its enum.
std::vector<std::string> TCustomIniFile::NamesOf(int kind, size_t from, size_t to) const {
  std::vector<std::string> names;
  for (size_t i = from; i < to; ++i) {
    const TParsed p = Parse(i);
    if (p.Kind != kind) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameText(n, p.Name);
    if (!seen) names.push_back(p.Name);
  }
  return names;
}

std::vector<std::string> TCustomIniFile::ReadSections() const {
  return NamesOf(TParsed::Section, 0, Lines.size());
}

std::vector<std::string> TCustomIniFile::ReadSection(const std::string& section) const {
  const size_t header = FindSection(section);
  if (header == npos) return {};
  return NamesOf(TParsed::Key, header + 1, SectionEnd(header));
}

// Removes the first match; a later duplicate in the same section is then the one that reads find.
void TCustomIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  const size_t header = FindSection(section);
  if (header == npos) return;
  const size_t key = FindKey(header, ident);
  if (key == npos) return;
  Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(key));
  Changed();
}

// Removes everything up to the next header, comments and blank lines included. An unknown section
// returns before Changed, so nothing is saved.
void TCustomIniFile::EraseSection(const std::string& section) {
  const size_t header = FindSection(section);
  if (header == npos) return;
  Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(header),
              Lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  Changed();
}

void TCustomIniFile::UpdateFile() {
  std::string data;
  for (const TLine& l : Lines) {
    data += l.Text;
    data += l.Eol;
  }
  WriteFileAtomically(Name, data);
}

TStagedFile::TStagedFile(const std::string& path, const std::string& data) : Path(path) {
  struct stat old {};
  const bool existed = stat(path.c_str(), &old) == 0;
  // The rename would put a file in place of a device, pipe or folder.
  if (existed && !S_ISREG(old.st_mode)) RaiseOS("Unable to write to " + path, EINVAL);
  // In the target's own folder, because rename cannot move a file between file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseOS("Unable to write to " + path, errno);

  // mkostemp creates the file for its owner alone, so the mode is set here: the old file's bits,
  // or 0644 for a new file. From here on err holds the first failure and the later steps are
  // skipped, except close.
  int err = fchmod(fd, existed ? (old.st_mode & 07777) : 0644) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is tried again from the same offset; another error ends the loop
    // through err. A short write just advances done.
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // The destructor does not run when a constructor throws, so the temporary file is removed
    // here.
    unlink(temp.c_str());
    RaiseOS("Unable to write to " + path, err);
  }
  Temp = std::move(temp);
}

TStagedFile::~TStagedFile() {
  if (!Temp.empty()) unlink(Temp.c_str());
}

void TStagedFile::Publish() {
  if (Temp.empty()) return;
  const int err = rename(Temp.c_str(), Path.c_str()) == 0 ? 0 : errno;
  if (err != 0) RaiseOS("Unable to write to " + Path, err);
  // Disarms the destructor and makes a second Publish do nothing. When rename fails, Temp stays
  // set and the destructor cleans up.
  Temp.clear();
  // Syncing the folder makes the rename itself durable. Errors are ignored here because the new
  // file is already in place.
  const int dir = open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& data) {
  // The temporary object lives to the end of the statement, so its destructor also removes the
  // staged file when Publish throws.
  TStagedFile(path, data).Publish();
}

}  // namespace nx
