// The locale descriptor (a Windows locale id, the string-compare options
// and the code page in which 8-bit strings are stored) and the localized
// dictionary item, which may carry one of its own and otherwise inherits
// the locale of the items above it.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsdDataDictionaryItem.h"

namespace nx {

// The locale's default ANSI code page: the ICU layer's table first, then
// the code page of the locale's primary language (0 for the languages
// that have none). False for a locale that neither knows.
bool nxLocaleAnsiCodePage(uint32_t locale, uint32_t& codePage) noexcept;
// True for every locale a table may carry: the engine's locale list, the
// ICU layer's table, and the regional forms of the languages whose code
// page is known.
bool nxIsDictionaryLocale(uint32_t locale) noexcept;

class TnxLocaleDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxLocaleDescriptor, EnxLocaleDescriptorException)

public:
  // Starts at the system default locale.
  explicit TnxLocaleDescriptor(TnxDictionaryItem* owner);
  // Without Cls a TnxLocaleDescriptor.
  static std::unique_ptr<TnxLocaleDescriptor> Create(TnxDictionaryItem* owner = nullptr,
                                                     const TnxItemClass* cls = nullptr);

  uint32_t GetLocale() const noexcept { return FLocale; }
  // 0 stays 0; any other id is stored as the system's default-locale
  // conversion gives it.
  void SetLocale(uint32_t locale);
  bool IgnoreKanaType() const noexcept { return FIgnoreKanaType; }
  bool IgnoreNonSpace() const noexcept { return FIgnoreNonSpace; }
  bool IgnoreSymbols() const noexcept { return FIgnoreSymbols; }
  bool IgnoreWidth() const noexcept { return FIgnoreWidth; }
  bool StringSort() const noexcept { return FStringSort; }
  void SetIgnoreKanaType(bool value);
  void SetIgnoreNonSpace(bool value);
  void SetIgnoreSymbols(bool value);
  void SetIgnoreWidth(bool value);
  void SetStringSort(bool value);
  uint16_t OverrideStorageCodePage() const noexcept { return FOverrideStorageCodePage; }
  void SetOverrideStorageCodePage(uint16_t codePage);
  // The mark of a session's locale for SQL string literals: such a locale
  // gives way to a column's in comparisons. Not streamed, not compared.
  bool IsDefaultStringLiteralLocale() const noexcept { return FDefaultStringLiteral; }
  void SetDefaultStringLiteralLocale(bool value) noexcept { FDefaultStringLiteral = value; }

  // 0 without a locale; the locale's ANSI code page, else the
  // operating-system error of an unknown locale.
  uint32_t GetLocaleCodePage() const;
  // The override when set, else GetLocaleCodePage.
  uint32_t GetStorageCodePage() const;
  // The platform's string-compare flags of the five options.
  uint32_t GetCompareFlags() const noexcept;
  // The five options from the same bits; other bits are ignored.
  void SetCompareFlags(uint32_t flags);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void SetOption(bool& option, bool value);

  uint32_t FLocale = 0;
  bool FIgnoreKanaType = false;
  bool FIgnoreNonSpace = false;
  bool FIgnoreSymbols = false;
  bool FIgnoreWidth = false;
  bool FStringSort = false;
  uint16_t FOverrideStorageCodePage = 0;
  bool FDefaultStringLiteral = false;
};

// Base of the table, field and key-field descriptors; belongs to no family.
class TnxLocalizedDictionaryItem : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxLocalizedDictionaryItem, EnxLocaleizedDictionaryItemException)

public:
  explicit TnxLocalizedDictionaryItem(TnxDictionaryItem* owner);
  ~TnxLocalizedDictionaryItem() override;

  // The cached one while the cache is active; otherwise the own one, or
  // the inherited one when there is none.
  virtual TnxLocaleDescriptor* GetLocaleDescriptor();
  // What the parents answer for TnxLocaleDescriptor; nothing when none.
  virtual TnxLocaleDescriptor* GetInheritedLocaleDescriptor();
  // Refused for older targets (12039).
  virtual void WriteLocaleBlock(TnxWriter& writer, int32_t targetVersion) const;
  virtual void ReadLocaleBlock(TnxReader& reader);

  TnxLocaleDescriptor* OwnLocaleDescriptor() const noexcept { return FLocaleDescriptor.get(); }
  // Replaces the own locale descriptor with a new one of the class
  // (TnxLocaleDescriptor when none is given).
  TnxLocaleDescriptor& CreateLocaleDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveLocaleDescriptor();
  // The storage code page of the effective locale; 0 without one. Inline
  // while cached: a reader asks it of every text of every row.
  uint32_t GetStorageCodePage() {
    return CacheActive() ? FCachedCodePage : UncachedStorageCodePage();
  }

  void BeginCache() override;
  void EndCache() override;
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  uint32_t UncachedStorageCodePage();

  std::unique_ptr<TnxLocaleDescriptor> FLocaleDescriptor;
  TnxLocaleDescriptor* FCachedLocale = nullptr;
  uint32_t FCachedCodePage = 0;
};

}  // namespace nx
