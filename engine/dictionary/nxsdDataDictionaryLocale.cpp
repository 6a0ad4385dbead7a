/*
 * Works out which code page and compare flags a dictionary item's text uses, and decides which
 * locale ids a dictionary may hold. A descriptor keeps the locale, five compare options and an
 * optional code page override, and its storage code page is the override or else one looked up
 * from the locale. An item without a descriptor of its own asks its parents through
 * FindRelatedDescriptor, so a lookup climbs until some level answers. BeginCache freezes the
 * answer for the time the cache is active. Streamed values are stored unchecked and are judged by
 * Validate.
 */
#include "nxsdDataDictionaryLocale.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "IcuCollation.h"
#include "IcuLocales.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

namespace {

struct TnxLanguageCodePage {
  // Compared with the low ten bits of a locale id.
  uint16_t PrimaryLanguage;
  uint16_t CodePage;  // 0: the language has no ANSI code page
};

// Default ANSI code pages by primary language, for the regional forms the
// ICU layer's table does not list. Sorted by language.
constexpr TnxLanguageCodePage kLanguageCodePages[] = {
    {0x01, 1256}, {0x02, 1251}, {0x03, 1252}, {0x04, 936}, {0x05, 1250}, {0x06, 1252},
    {0x07, 1252}, {0x08, 1253}, {0x09, 1252}, {0x0A, 1252}, {0x0B, 1252}, {0x0C, 1252},
    {0x0D, 1255}, {0x0E, 1250}, {0x0F, 1252}, {0x10, 1252}, {0x11, 932}, {0x12, 949},
    {0x13, 1252}, {0x14, 1252}, {0x15, 1250}, {0x16, 1252}, {0x17, 1252}, {0x18, 1250},
    {0x19, 1251}, {0x1A, 1250}, {0x1B, 1250}, {0x1C, 1250}, {0x1D, 1252}, {0x1E, 874},
    {0x1F, 1254}, {0x20, 1256}, {0x21, 1252}, {0x22, 1251}, {0x23, 1251}, {0x24, 1250},
    {0x25, 1257}, {0x26, 1257}, {0x27, 1257}, {0x28, 1251}, {0x29, 1256}, {0x2A, 1258},
    {0x2B, 0}, {0x2C, 1254}, {0x2D, 1252}, {0x2E, 1252}, {0x2F, 1251}, {0x32, 1252},
    {0x34, 1252}, {0x35, 1252}, {0x36, 1252}, {0x37, 0}, {0x38, 1252}, {0x39, 0},
    {0x3A, 0}, {0x3B, 1252}, {0x3C, 1252}, {0x3E, 1252}, {0x3F, 1251}, {0x40, 1251},
    {0x41, 1252}, {0x42, 1250}, {0x43, 1254}, {0x44, 1251}, {0x45, 0}, {0x46, 0},
    {0x47, 0}, {0x48, 0}, {0x49, 0}, {0x4A, 0}, {0x4B, 0}, {0x4C, 0},
    {0x4D, 0}, {0x4E, 0}, {0x4F, 0}, {0x50, 1251}, {0x51, 0}, {0x52, 1252},
    {0x53, 0}, {0x54, 0}, {0x56, 1252}, {0x57, 0}, {0x5A, 0}, {0x5B, 0},
    {0x5D, 1252}, {0x5E, 0}, {0x5F, 1252}, {0x61, 0}, {0x62, 1252}, {0x63, 0},
    {0x64, 1252}, {0x65, 0}, {0x68, 1252}, {0x6A, 1252}, {0x6B, 1252}, {0x6C, 1252},
    {0x6E, 1252}, {0x70, 1252}, {0x78, 0}, {0x7A, 1252}, {0x7C, 1252}, {0x7E, 1252},
    {0x80, 1256}, {0x81, 0}, {0x82, 1252}, {0x83, 1252}, {0x84, 1252}, {0x85, 1251},
    {0x86, 1252}, {0x87, 1252}, {0x88, 1252}, {0x8C, 1256}, {0x91, 1252},
};

// Binary search by primary language, so a new row must go in at its sorted place or lookups start
// to miss. 0x0409 & 0x3FF gives 0x09 and code page 1252. For the unlisted 0x30 the search stops at
// the row of 0x32, and the equality test turns that into null.
const TnxLanguageCodePage* FindLanguage(uint32_t locale) noexcept {
  const uint32_t primary = locale & 0x3FF;
  const auto* end = std::end(kLanguageCodePages);
  const auto* it = std::lower_bound(
      std::begin(kLanguageCodePages), end, primary,
      [](const TnxLanguageCodePage& e, uint32_t p) { return e.PrimaryLanguage < p; });
  return it != end && it->PrimaryLanguage == primary ? it : nullptr;
}

// A regional form: no sort id, a sublanguage, a listed primary language.
bool IsRegionalForm(uint32_t locale) noexcept {
  // 0x0C0A passes: nothing above bit 15, sublanguage 3, and language 0x0A is listed. 0x0009 fails
  // because its sublanguage is 0, and 0x10407 fails because it carries a sort id.
  return (locale & 0xFFFF0000) == 0 && (locale >> 10) != 0 && FindLanguage(locale) != nullptr;
}

}  // namespace

bool nxLocaleAnsiCodePage(uint32_t locale, uint32_t& codePage) noexcept {
  if (GetLocaleAnsiCodePage(locale, codePage)) return true;
  // Default and neutral ids are converted first, because IsRegionalForm turns down an id without a
  // sublanguage.
  const uint32_t converted = ConvertDefaultLocale(locale);
  if (!IsRegionalForm(converted)) return false;
  // FindLanguage cannot give null here, since IsRegionalForm has just found the same id. The page
  // may still be 0, so a caller has to tell a true result with page 0 from a false one.
  codePage = FindLanguage(converted)->CodePage;
  return true;
}

bool nxIsDictionaryLocale(uint32_t locale) noexcept {
  if (IsValidLocale(locale) || IsRegionalForm(locale)) return true;
  try {
    // This lookup may throw, and the function is noexcept: without the handler an exception would
    // end the program. A failed lookup counts as an unknown locale.
    return nxIsKnownLocale(locale);
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------- locale descriptor

NX_DEFINE_ITEM_CLASS(TnxLocaleDescriptor, TnxDictionaryItem, "TnxLocaleDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfLocale))

TnxLocaleDescriptor::TnxLocaleDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner), FLocale(ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT)) {}

std::unique_ptr<TnxLocaleDescriptor> TnxLocaleDescriptor::Create(TnxDictionaryItem* owner,
                                                                 const TnxItemClass* cls) {
  return nxNewItemOf<TnxLocaleDescriptor>(cls, owner);
}

void TnxLocaleDescriptor::SetLocale(uint32_t locale) {
  CheckWritable();
  // 0 stands for no locale: GetLocaleCodePage answers 0 for it and Validate accepts it. It
  // therefore bypasses the conversion, which could turn it into a real locale.
  FLocale = locale == 0 ? 0 : ConvertDefaultLocale(locale);
}

// Shared by the five option setters, so that none of them can change a flag without the writable
// check. The option passed in is a field of this same object.
void TnxLocaleDescriptor::SetOption(bool& option, bool value) {
  CheckWritable();
  option = value;
}

void TnxLocaleDescriptor::SetIgnoreKanaType(bool value) { SetOption(FIgnoreKanaType, value); }
void TnxLocaleDescriptor::SetIgnoreNonSpace(bool value) { SetOption(FIgnoreNonSpace, value); }
void TnxLocaleDescriptor::SetIgnoreSymbols(bool value) { SetOption(FIgnoreSymbols, value); }
void TnxLocaleDescriptor::SetIgnoreWidth(bool value) { SetOption(FIgnoreWidth, value); }
void TnxLocaleDescriptor::SetStringSort(bool value) { SetOption(FStringSort, value); }

void TnxLocaleDescriptor::SetOverrideStorageCodePage(uint16_t codePage) {
  CheckWritable();
  FOverrideStorageCodePage = codePage;
}

uint32_t TnxLocaleDescriptor::GetLocaleCodePage() const {
  if (FLocale == 0) return 0;
  uint32_t codePage = 0;
  if (!nxLocaleAnsiCodePage(FLocale, codePage)) {
    // The lookup reports failure by its result alone, so the error code is put in place before the
    // operating-system error is raised.
    errno = EINVAL;
    nxRaiseLastOSError("TnxLocaleDescriptor.GetLocaleCodePage/GetLocaleInfo");
  }
  return codePage;
}

uint32_t TnxLocaleDescriptor::GetStorageCodePage() const {
  // An override of 0 means none is set. With an override the locale is not looked up at all, so
  // even an unknown locale raises nothing here.
  return FOverrideStorageCodePage != 0 ? FOverrideStorageCodePage : GetLocaleCodePage();
}

// Exact inverse of SetCompareFlags; a new option has to be added to both, and to the stream and
// IsEqual as well.
uint32_t TnxLocaleDescriptor::GetCompareFlags() const noexcept {
  uint32_t flags = 0;
  if (FIgnoreKanaType) flags |= NORM_IGNOREKANATYPE;
  if (FIgnoreNonSpace) flags |= NORM_IGNORENONSPACE;
  if (FIgnoreSymbols) flags |= NORM_IGNORESYMBOLS;
  if (FIgnoreWidth) flags |= NORM_IGNOREWIDTH;
  if (FStringSort) flags |= SORT_STRINGSORT;
  return flags;
}

// Replaces all five options at once: a bit that is absent switches its option off, so passing 0
// clears them all.
void TnxLocaleDescriptor::SetCompareFlags(uint32_t flags) {
  CheckWritable();
  FIgnoreKanaType = (flags & NORM_IGNOREKANATYPE) != 0;
  FIgnoreNonSpace = (flags & NORM_IGNORENONSPACE) != 0;
  FIgnoreSymbols = (flags & NORM_IGNORESYMBOLS) != 0;
  FIgnoreWidth = (flags & NORM_IGNOREWIDTH) != 0;
  FStringSort = (flags & SORT_STRINGSORT) != 0;
}

void TnxLocaleDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  // Checked before the first write, so a refused target leaves no half-written block behind.
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  // Version of this block. The values after it carry no names, so ReadFromReader must take them in
  // exactly this order.
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(FLocale));
  writer.WriteBoolean(FIgnoreKanaType);
  writer.WriteBoolean(FIgnoreNonSpace);
  writer.WriteBoolean(FIgnoreSymbols);
  writer.WriteBoolean(FIgnoreWidth);
  writer.WriteBoolean(FStringSort);
  writer.WriteInteger(static_cast<int32_t>(FOverrideStorageCodePage));
}

void TnxLocaleDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // Taken as stored, without the conversion SetLocale makes, so that reading does not change the
  // id that was written.
  FLocale = static_cast<uint32_t>(reader.ReadInteger());
  FIgnoreKanaType = reader.ReadBoolean();
  FIgnoreNonSpace = reader.ReadBoolean();
  FIgnoreSymbols = reader.ReadBoolean();
  FIgnoreWidth = reader.ReadBoolean();
  FStringSort = reader.ReadBoolean();
  FOverrideStorageCodePage = static_cast<uint16_t>(reader.ReadInteger());
}

// 0 is valid for both values: no locale, and no override. Other values must be known here, which
// matters most after a read, as reading checks neither.
void TnxLocaleDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (FLocale != 0 && !nxIsDictionaryLocale(FLocale))
    RaiseFmt(DBIERR_INVALIDLANGDRV, "Locale not supported/installed: %d", FLocale);
  if (FOverrideStorageCodePage != 0 && !nxIsKnownCodePage(FOverrideStorageCodePage))
    RaiseFmt(DBIERR_INVALIDLANGDRV, "Invalid codepage: %d", FOverrideStorageCodePage);
}

bool TnxLocaleDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxLocaleDescriptor&>(other);
  return FLocale == o.FLocale && FIgnoreKanaType == o.FIgnoreKanaType &&
         FIgnoreNonSpace == o.FIgnoreNonSpace && FIgnoreSymbols == o.FIgnoreSymbols &&
         FIgnoreWidth == o.FIgnoreWidth && FStringSort == o.FStringSort &&
         FOverrideStorageCodePage == o.FOverrideStorageCodePage;
}

// ----------------------------------------------------------- localized item

NX_DEFINE_ITEM_CLASS(TnxLocalizedDictionaryItem, TnxDictionaryItem,
                     "TnxLocalizedDictionaryItem", nullptr)

TnxLocalizedDictionaryItem::TnxLocalizedDictionaryItem(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// The descriptor was created with this item as its owner, so it is destroyed in the body, while
// the other members are still alive.
TnxLocalizedDictionaryItem::~TnxLocalizedDictionaryItem() { FLocaleDescriptor.reset(); }

TnxLocaleDescriptor* TnxLocalizedDictionaryItem::GetLocaleDescriptor() {
  // A cached null is an answer too: it means no locale applies, and no new search is made.
  if (CacheActive()) return FCachedLocale;
  return FLocaleDescriptor ? FLocaleDescriptor.get() : GetInheritedLocaleDescriptor();
}

// The base version is called by its qualified name on purpose. The override in this class would go
// to GetLocaleDescriptor, which without an own descriptor comes back here, and the two would call
// each other without end. A parent may also answer true with a null item, hence the test of the
// item itself.
TnxLocaleDescriptor* TnxLocalizedDictionaryItem::GetInheritedLocaleDescriptor() {
  TnxDictionaryItem* item = nullptr;
  // The base search: this item is no locale descriptor, so the question
  // goes straight to the parents.
  if (!TnxDictionaryItem::FindRelatedDescriptor(TnxLocaleDescriptor::ClassInfo(), item, this) ||
      !item || !item->Is<TnxLocaleDescriptor>())
    return nullptr;
  return static_cast<TnxLocaleDescriptor*>(item);
}

// Stores the item's own descriptor only. An inherited one is left out and is found again through
// the parents after loading.
void TnxLocalizedDictionaryItem::WriteLocaleBlock(TnxWriter& writer,
                                                  int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  writer.WriteInteger(1);
  WriteOptionalSubDescriptor(writer, FLocaleDescriptor.get(), targetVersion);
}

void TnxLocalizedDictionaryItem::ReadLocaleBlock(TnxReader& reader) {
  ReadBlockVersion(reader, 1, 1);
  const TnxItemClass* cls =
      ReadOptionalClass(reader, nxDescriptorRegistry(TnxDescriptorFamily::dfLocale));
  // The stored class name decides which class is created; the new object then reads its own block.
  // The descriptor has to exist, with this item as owner, before its data can be read.
  if (cls) CreateLocaleDescriptor(cls).ReadFromReader(reader);
}

// Frees the old descriptor before the new one is built, so pointers and references to the old one
// end here, and a failed creation leaves the item without one.
TnxLocaleDescriptor& TnxLocalizedDictionaryItem::CreateLocaleDescriptor(
    const TnxItemClass* cls) {
  CheckWritable();
  FLocaleDescriptor.reset();
  FLocaleDescriptor = TnxLocaleDescriptor::Create(this, cls);
  return *FLocaleDescriptor;
}

void TnxLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  CheckWritable();
  FLocaleDescriptor.reset();
}

uint32_t TnxLocalizedDictionaryItem::UncachedStorageCodePage() {
  TnxLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

void TnxLocalizedDictionaryItem::BeginCache() {
  // The values must be fetched before the base call makes the cache active. After it,
  // GetLocaleDescriptor would return FCachedLocale itself, which has not been filled yet.
  if (!CacheActive()) {
    FCachedLocale = GetLocaleDescriptor();
    FCachedCodePage = FCachedLocale ? FCachedLocale->GetStorageCodePage() : 0;
  }
  TnxDictionaryItem::BeginCache();
}

void TnxLocalizedDictionaryItem::EndCache() {
  TnxDictionaryItem::EndCache();
  FCachedLocale = nullptr;
  FCachedCodePage = 0;
}

// Answers requests for the locale class or a class derived from it with the effective locale, own
// or inherited. The result is true even when item is null, because GetLocaleDescriptor has already
// asked the parents; callers must test item. Requests for other classes go to the base search.
bool TnxLocalizedDictionaryItem::FindRelatedDescriptor(const TnxItemClass& cls,
                                                       TnxDictionaryItem*& item,
                                                       TnxDictionaryItem* origin) {
  if (cls.InheritsFrom(TnxLocaleDescriptor::ClassInfo())) {
    item = GetLocaleDescriptor();
    return true;
  }
  return TnxDictionaryItem::FindRelatedDescriptor(cls, item, origin);
}

void TnxLocalizedDictionaryItem::Validate() {
  TnxDictionaryItem::Validate();
  // Covers the own descriptor only; an inherited one belongs to the item that owns it.
  if (FLocaleDescriptor) FLocaleDescriptor->Validate();
}

bool TnxLocalizedDictionaryItem::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxLocalizedDictionaryItem&>(other);
  // Two items without an own descriptor are equal, and one with and one without are not. Inherited
  // locales play no part, so equal items may still work under different locales.
  if (!FLocaleDescriptor || !o.FLocaleDescriptor)
    return !FLocaleDescriptor && !o.FLocaleDescriptor;
  return FLocaleDescriptor->IsEqual(*o.FLocaleDescriptor);
}

}  // namespace nx
