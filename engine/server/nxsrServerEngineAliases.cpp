// The alias handlers.
#include <algorithm>

#include "nxsrServerEngine.h"

namespace nx {

// ------------------------------------------------------------------ base

TnxBaseAliasHandler::TnxBaseAliasHandler() = default;

TnxBaseAliasHandler::~TnxBaseAliasHandler() = default;

// The list is stored as "name=path;" entries, so a ';' or a line break inside a text would split
// one entry in two. '=' is barred in names only, because LoadSettings cuts at the first '=':
// "A=x=y" gives name "A" and path "x=y". An empty text passes.
TnxErrorCode TnxBaseAliasHandler::CheckStorable(std::string_view text, bool isName) noexcept {
  const std::string_view forbidden = isName ? std::string_view(";\r\n=") : ";\r\n";
  return text.find_first_of(forbidden) == std::string_view::npos ? 0 : DBIERR_INVALIDPARAM;
}

void TnxBaseAliasHandler::DefineSettings(TnxSettingsList& settings) const {
  TnxComponent::DefineSettings(settings);
  settings.push_back({Variant(""), nxAliasesSetting, nxAliasesSetting, nxskText});
}

// Alias A with path x and alias B with path y give "A=x;B=y;", the form LoadSettings takes apart
// again.
std::string TnxBaseAliasHandler::SettingsValue() const {
  TnxAliasDescriptorList aliases;
  GetAliasNames(aliases);
  // The lines of a name=value list, each line break written as ";".
  std::string value;
  for (const TnxAliasDescriptor& alias : aliases) {
    value += alias.Alias;
    value += '=';
    value += alias.Path;
    value += ';';
  }
  return value;
}

void TnxBaseAliasHandler::SaveSettings(InxSettings& target) const {
  TnxComponent::SaveSettings(target);
  target.WriteString(nxAliasesSetting, SettingsValue());
}

void TnxBaseAliasHandler::LoadSettings(const InxSettings& source) {
  TnxComponent::LoadSettings(source);
  std::string text = source.ReadString(nxAliasesSetting, SettingsValue());
  std::replace(text.begin(), text.end(), ';', '\r');
  TStringList lines;
  lines.SetText(text);
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines.Strings(i);
    const size_t eq = line.find('=');
    const std::string_view whole(line);
    // A line without '=' is added with an empty path. The result of Add is ignored, so one refused
    // entry does not stop the rest.
    Add(whole.substr(0, eq), eq == std::string::npos ? std::string_view() : whole.substr(eq + 1));
  }
}

void TnxBaseAliasHandler::WriteToStream(TnxWriter& writer) const {
  TnxComponent::WriteToStream(writer);
  // ReadFromStream checks for this number before it reads the name and path pairs, so both sides
  // must change together.
  writer.WriteInteger(int32_t{1});
  TnxAliasDescriptorList aliases;
  GetAliasNames(aliases);
  writer.WriteListBegin();
  for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
    writer.WriteString(it->Alias);
    writer.WriteString(it->Path);
  }
  writer.WriteListEnd();
}

void TnxBaseAliasHandler::ReadFromStream(TnxReader& reader) {
  TnxComponent::ReadFromStream(reader);
  // The stream replaces the aliases held so far, whereas LoadSettings adds to them.
  Clear();
  CheckStreamVersion(reader, 1);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const std::string name = reader.ReadString();
    const std::string path = reader.ReadString();
    Add(name, path);
  }
  reader.ReadListEnd();
}

// ---------------------------------------------------------------- simple

TnxSimpleAliasHandler::TnxSimpleAliasHandler() {
  FList.SetSorted(true);
  FList.SetDuplicates(dupError);
}

TnxSimpleAliasHandler::~TnxSimpleAliasHandler() { FreeItems(); }

// The list keeps the items as plain object pointers, so they are deleted here before the pointers
// are dropped. No lock is taken: Clear already holds it.
void TnxSimpleAliasHandler::FreeItems() noexcept {
  for (int32_t i = 0; i < FList.Count(); ++i) delete static_cast<TnxAliasItem*>(FList.Objects(i));
  FList.Clear();
}

TnxResult TnxSimpleAliasHandler::Clear() {
  TnxPortalWriteLock guard(ListGuard());
  FreeItems();
  return 0;
}

// The caller must hold the write lock. Keeping the lock out of here lets Modify delete and add
// under a single one.
TnxResult TnxSimpleAliasHandler::DoAdd(std::string_view name, std::string_view path) {
  if (const TnxErrorCode code = CheckStorable(name, true)) return code;
  if (const TnxErrorCode code = CheckStorable(path, false)) return code;
  int32_t index;
  if (FList.Find(name, index)) return DBIERR_NAMENOTUNIQUE;
  auto item = std::make_unique<TnxAliasItem>(TnxAliasItem{std::string(path)});
  // The unique_ptr owns the item until the list has taken it, so an exception from AddObject does
  // not leak it.
  FList.AddObject(name, item.get());
  item.release();
  return 0;
}

TnxResult TnxSimpleAliasHandler::DoDelete(std::string_view name) {
  int32_t index;
  if (!FList.Find(name, index)) return DBIERR_UNKNOWNDB;
  delete static_cast<TnxAliasItem*>(FList.Objects(index));
  FList.Delete(index);
  return 0;
}

TnxResult TnxSimpleAliasHandler::Add(std::string_view name, std::string_view path) {
  TnxPortalWriteLock guard(ListGuard());
  return DoAdd(name, path);
}

TnxResult TnxSimpleAliasHandler::Delete(std::string_view name) {
  TnxPortalWriteLock guard(ListGuard());
  return DoDelete(name);
}

// An absent newName or newPath leaves that part as it is. A rename is a delete followed by an add,
// and the checks come before the delete so that a refused name or path leaves the old alias in
// place.
TnxResult TnxSimpleAliasHandler::Modify(std::string_view name,
                                        std::optional<std::string_view> newName,
                                        std::optional<std::string_view> newPath) {
  TnxPortalWriteLock guard(ListGuard());
  int32_t index;
  const bool found = FList.Find(name, index);
  if (newPath) {
    if (const TnxErrorCode code = CheckStorable(*newPath, false)) return code;
  } else if (!found) {
    return DBIERR_UNKNOWNDB;
  }
  // This must be a copy: DoDelete frees the item that holds the old path before DoAdd needs it.
  const std::string path(newPath ? *newPath
                                 : static_cast<TnxAliasItem*>(FList.Objects(index))->Path);
  if (newName && *newName != name) {
    if (!found) return DBIERR_UNKNOWNDB;
    if (const TnxErrorCode code = CheckStorable(*newName, true)) return code;
    // Renaming onto another alias would lose the renamed one.
    int32_t other;
    // A match at the same index is the alias itself, which happens when the list treats the old
    // and new spelling as equal.
    if (FList.Find(*newName, other) && other != index) return DBIERR_NAMENOTUNIQUE;
    if (const TnxResult code = DoDelete(name)) return code;
    return DoAdd(*newName, path);
  }
  if (!found) return DBIERR_UNKNOWNDB;
  static_cast<TnxAliasItem*>(FList.Objects(index))->Path = path;
  return 0;
}

// Entries are appended; what the caller's list already holds stays.
TnxResult TnxSimpleAliasHandler::GetAliasNames(TnxAliasDescriptorList& list) const {
  TnxPortalReadLock guard(ListGuard());
  for (int32_t i = 0; i < FList.Count(); ++i)
    list.push_back({FList.Strings(i), static_cast<TnxAliasItem*>(FList.Objects(i))->Path});
  return 0;
}

TnxResult TnxSimpleAliasHandler::GetPath(std::string_view name, std::string& path) const {
  path.clear();
  TnxPortalReadLock guard(ListGuard());
  int32_t index;
  if (!FList.Find(name, index)) return DBIERR_UNKNOWNDB;
  path = static_cast<TnxAliasItem*>(FList.Objects(index))->Path;
  return 0;
}

}  // namespace nx
