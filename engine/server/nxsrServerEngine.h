// The in-process server built on the engine API: the server statement frame
// and the alias handlers (the server engine keeps its aliases in one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nxllComponent.h"
#include "nxllSyncPortal.h"
#include "nxsdServerEngine.h"

namespace nx {

// ------------------------------------------------------------ statements

// Turns the four public statement operations into the SQL engine's
// workers: each starts the deadline from the statement's Timeout and runs
// its worker inside the session lock. A refused entry (8455, 9990) is the
// answer; the workers answer codes themselves.
class TnxServerStatement : public TnxAbstractStatement {
public:
  TnxServerStatement(TnxAbstractDatabase* database, int32_t timeout)
      : TnxAbstractStatement(database, timeout) {}

  TnxResult Prepare(uint8_t kind, std::u16string_view text, TStream* messageStream) override;
  // A failed execution frees the cursor it returned.
  TnxResult Execute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                    TStream* messageStream) override;
  TnxResult SetParams(TnxSqlParamList& paramList, TStream* stream) override;
  TnxResult GetParams(TnxSqlParamList& paramList, TStream* stream) override;

protected:
  virtual TnxResult DoPrepare(uint8_t kind, std::u16string_view text,
                              TStream* messageStream) = 0;
  virtual TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                              TStream* messageStream) = 0;
  virtual TnxResult DoSetParams(TnxSqlParamList& paramList, TStream* stream) = 0;
  virtual TnxResult DoGetParams(TnxSqlParamList& paramList, TStream* stream) = 0;
};

// ---------------------------------------------------------------- aliases

// The setting that holds the aliases: "name=path" entries joined by ";".
inline constexpr char nxAliasesSetting[] = "Aliases";

// Names and paths of aliases; the operations answer result codes. Names
// compare without regard to case. A name or path holding ";", CR or LF (or
// a name holding "=") could not be saved in the setting: 9986.
class TnxBaseAliasHandler : public TnxComponent {
public:
  TnxBaseAliasHandler();
  ~TnxBaseAliasHandler() override;

  // "Aliases", empty by default.
  void DefineSettings(TnxSettingsList& settings) const override;
  // Adds each entry of the setting; refused entries are skipped.
  void LoadSettings(const InxSettings& source) override;
  void SaveSettings(InxSettings& target) const override;
  // After the inherited block: the integer 1, then a list of name and path
  // strings, the last alias in sorted order first. Another version raises
  // 15498.
  void ReadFromStream(TnxReader& reader) override;
  void WriteToStream(TnxWriter& writer) const override;

  virtual TnxResult Clear() = 0;
  // 10009 for a name already there.
  virtual TnxResult Add(std::string_view name, std::string_view path) = 0;
  // 10014 for an unknown name.
  virtual TnxResult Delete(std::string_view name) = 0;
  // The path is NewPath when given, else the current one; a different
  // NewName renames. 10014 for an unknown name, 10009 when NewName is
  // another alias's (which stays as it is).
  virtual TnxResult Modify(std::string_view name, std::optional<std::string_view> newName,
                           std::optional<std::string_view> newPath) = 0;
  // Appends every alias in sorted order.
  virtual TnxResult GetAliasNames(TnxAliasDescriptorList& list) const = 0;
  virtual TnxResult GetPath(std::string_view name, std::string& path) const = 0;

  // The value SaveSettings writes.
  std::string SettingsValue() const;
  // 0, or 9986 when Text could not travel through the setting.
  static TnxErrorCode CheckStorable(std::string_view text, bool isName) noexcept;

protected:
  // Lookups and enumeration read, changes write.
  TnxInternalReadWritePortal& ListGuard() const noexcept { return FListGuard; }

private:
  mutable TnxInternalReadWritePortal FListGuard;
};

// Aliases kept in memory: a sorted, case-insensitive list.
class TnxSimpleAliasHandler : public TnxBaseAliasHandler {
public:
  TnxSimpleAliasHandler();
  ~TnxSimpleAliasHandler() override;

  TnxResult Clear() override;
  TnxResult Add(std::string_view name, std::string_view path) override;
  TnxResult Delete(std::string_view name) override;
  TnxResult Modify(std::string_view name, std::optional<std::string_view> newName,
                   std::optional<std::string_view> newPath) override;
  TnxResult GetAliasNames(TnxAliasDescriptorList& list) const override;
  TnxResult GetPath(std::string_view name, std::string& path) const override;

private:
  struct TnxAliasItem {
    std::string Path;
  };
  TnxResult DoAdd(std::string_view name, std::string_view path);
  TnxResult DoDelete(std::string_view name);
  void FreeItems() noexcept;

  TStringList FList;
};

}  // namespace nx
