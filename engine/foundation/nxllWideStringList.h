// String lists of UTF-16 text whose order and stored form are pluggable: a
// comparer decides how two strings compare, a transformer rewrites every
// string before it is stored or searched (case mapping, Unicode folding,
// truncation, or a chain of these). The full-text engine builds its token
// lists and filters from these pieces; LOWER and UPPER use the case
// transformers.
//
// Comparers and transformers hold only constant settings, so one instance
// may be shared by any number of lists and threads. Lists are not
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "IcuLocales.h"
#include "SysUtils.h"
#include "nxllComponent.h"
#include "nxllException.h"
#include "nxllMemoryManager.h"
#include "nxllStreams.h"
#include "nxllTypes.h"

namespace nx {

// ------------------------------------------------------------- interfaces

class InxWideStringComparer : public virtual IInterface {
public:
  // -1, 0 or 1.
  virtual int8_t Compare(std::u16string_view s1, std::u16string_view s2) const = 0;
};

class InxWideStringTransformer : public virtual IInterface {
public:
  virtual TnxWideString Transform(std::u16string_view s) const = 0;
};

using TnxWideStringComparerRef = RefPtr<InxWideStringComparer>;
using TnxWideStringTransformerRef = RefPtr<InxWideStringTransformer>;
using TnxWideStringTransformers = std::vector<TnxWideStringTransformerRef>;

// -------------------------------------------------------------- exceptions

NX_DECLARE_ENGINE_EXCEPTION(EnxWideStringLocaleMappingTransformerException,
                            EnxBaseException)

// --------------------------------------------------------------- comparers

// Raw bytes in memory order (the low byte of each unit first), then the
// shorter string first: U+0100 sorts before U+00FF.
class TnxWideStringByteComparer : public TnxInterfacedObject,
                                  public InxWideStringComparer {
public:
  int8_t Compare(std::u16string_view s1, std::u16string_view s2) const override;
};

// The constant settings of the locale-driven comparers and transformers.
class TnxWideStringLocaleSettings {
public:
  TnxWideStringLocaleSettings(LCID locale, uint32_t flags)
      : FLocale(locale), FFlags(flags) {}
  LCID Locale() const noexcept { return FLocale; }
  uint32_t Flags() const noexcept { return FFlags; }

private:
  const LCID FLocale;
  const uint32_t FFlags;
};

// Flags: NORM_* and SORT_STRINGSORT (platform/IcuCollation.h).
class TnxBaseWideStringCompareStringComparer : public TnxInterfacedObject,
                                               public InxWideStringComparer,
                                               public TnxWideStringLocaleSettings {
public:
  using TnxWideStringLocaleSettings::TnxWideStringLocaleSettings;
};

// The locale's collation with the compare flags. An empty string compares
// by length alone, so it sorts before every other string.
class TnxWideStringCompareStringWComparer
    : public TnxBaseWideStringCompareStringComparer {
public:
  using TnxBaseWideStringCompareStringComparer::TnxBaseWideStringCompareStringComparer;
  int8_t Compare(std::u16string_view s1, std::u16string_view s2) const override;
};

// ------------------------------------------------------------ transformers

class TnxWideStringNullTransformer : public TnxInterfacedObject,
                                     public InxWideStringTransformer {
public:
  TnxWideString Transform(std::u16string_view s) const override;
};

// Unicode folding by MAP_* flags (platform/IcuCollation.h). Invalid flags
// raise the engine's operating-system error when a non-empty string is
// transformed.
class TnxWideStringFoldStringTransformer : public TnxInterfacedObject,
                                           public InxWideStringTransformer {
public:
  explicit TnxWideStringFoldStringTransformer(uint32_t flags) : FFlags(flags) {}
  TnxWideString Transform(std::u16string_view s) const override;
  uint32_t Flags() const noexcept { return FFlags; }

private:
  const uint32_t FFlags;
};

// Composes base letters and combining marks (NFC).
class TnxWideStringPreComposeTransformer
    : public TnxWideStringFoldStringTransformer {
public:
  TnxWideStringPreComposeTransformer();
};

// The locale's string mapping by LCMAP_* flags. LCMAP_SORTKEY gives no
// text and is refused at construction (12289); other invalid flags raise
// the engine's operating-system error when a string is transformed.
class TnxWideStringLocaleMappingTransformer : public TnxInterfacedObject,
                                              public InxWideStringTransformer,
                                              public TnxWideStringLocaleSettings {
public:
  TnxWideStringLocaleMappingTransformer(LCID locale, uint32_t flags);
  TnxWideString Transform(std::u16string_view s) const override;
};

// Simple case mapping, one code point to one.
class TnxWideStringLowerCaseTransformer
    : public TnxWideStringLocaleMappingTransformer {
public:
  explicit TnxWideStringLowerCaseTransformer(LCID locale);
};

class TnxWideStringUpperCaseTransformer
    : public TnxWideStringLocaleMappingTransformer {
public:
  explicit TnxWideStringUpperCaseTransformer(LCID locale);
};

// Cuts strings to MaxLength UTF-16 units, one fewer when the cut would
// split a surrogate pair. A negative MaxLength counts as 0.
class TnxWideStringTruncateTransformer : public TnxInterfacedObject,
                                         public InxWideStringTransformer {
public:
  explicit TnxWideStringTruncateTransformer(int32_t maxLength)
      : FMaxLength(maxLength < 0 ? 0 : maxLength) {}
  TnxWideString Transform(std::u16string_view s) const override;
  int32_t MaxLength() const noexcept { return FMaxLength; }

private:
  const int32_t FMaxLength;
};

// Runs the transformers in the given order, each on the result of the one
// before. Nil entries are left out.
class TnxWideStringTransformerHub : public TnxInterfacedObject,
                                    public InxWideStringTransformer {
public:
  explicit TnxWideStringTransformerHub(const TnxWideStringTransformers& transformers);
  TnxWideStringTransformerHub(std::initializer_list<TnxWideStringTransformerRef> transformers)
      : TnxWideStringTransformerHub(TnxWideStringTransformers(transformers)) {}
  TnxWideString Transform(std::u16string_view s) const override;
  const TnxWideStringTransformers& Transformers() const noexcept { return FTransformers; }

private:
  TnxWideStringTransformers FTransformers;
};

// ------------------------------------------------------------------- lists

// Line breaks that SetTextStr splits at, and the one GetTextStr joins with.
inline constexpr char16_t nxWideLineSeparator = u'\u2028';
inline constexpr char16_t nxWideParagraphSeparator = u'\u2029';

// The component property under which a list streams its text.
inline constexpr std::string_view nxWideStringsPropertyName = "WideStrings";

// Code page argument of the 8-bit forms: -1 stands for nxDefaultCodePage.
inline constexpr int32_t nxWideStringsDefaultCodePage = -1;

// Abstract list of UTF-16 strings, each with an untyped object reference
// that the list does not own. Every string is stored transformed, and a
// sought string is transformed the same way before it is compared.
class TnxWideStrings : public TnxPersistent {
public:
  // A nil comparer becomes a byte comparer, a nil transformer a null one.
  explicit TnxWideStrings(TnxWideStringComparerRef comparer = nullptr,
                          TnxWideStringTransformerRef transformer = nullptr);
  ~TnxWideStrings() override = default;

  // List errors: EStringListError with Msg formatted with Data.
  [[noreturn]] static void Error(const char* msg, int32_t data);

  void BeginUpdate();
  // Unbalanced calls are ignored.
  void EndUpdate();
  int32_t UpdateCount() const noexcept { return FUpdateCount; }

  const TnxWideStringComparerRef& Comparer() const noexcept { return FComparer; }
  const TnxWideStringTransformerRef& Transformer() const noexcept { return FTransformer; }

  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int32_t) {}
  virtual int32_t GetCount() const = 0;
  virtual TnxWideString Get(int32_t index) const = 0;
  virtual void Put(int32_t index, std::u16string_view s) = 0;
  virtual void* GetObject(int32_t) const { return nullptr; }
  virtual void PutObject(int32_t index, void* object) = 0;
  // The strings joined by U+2028, none after the last.
  virtual TnxWideString GetTextStr() const;
  // Clear, then one Add per line. Lines end at U+0000, LF, VT, FF, CR,
  // CR LF, U+2028 and U+2029; a break at the very end adds no empty line.
  virtual void SetTextStr(std::u16string_view text);
  virtual int8_t CompareStrings(std::u16string_view s1, std::u16string_view s2) const;
  virtual TnxWideString TransformString(std::u16string_view s) const;
  virtual void Clear() = 0;
  virtual int32_t Add(std::u16string_view s);
  virtual int32_t AddObject(std::u16string_view s, void* object);
  virtual void Insert(int32_t index, std::u16string_view s) = 0;
  virtual void Delete(int32_t index) = 0;
  // Every string converted from CodePage (-1: nxDefaultCodePage), with its
  // object.
  virtual void AddStrings(const TStringList& strings,
                          int32_t codePage = nxWideStringsDefaultCodePage);
  virtual void AddWideStrings(const TnxWideStrings& strings);
  virtual void Exchange(int32_t index1, int32_t index2);
  // Both indexes are checked before anything changes.
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual TnxWideString GetTextWithSeparator(std::u16string_view separator) const;
  // The first index whose string compares equal with S transformed; -1.
  virtual int32_t IndexOf(std::u16string_view s) const;

  // Text with a byte-order mark is read as it says: FF FE UTF-16LE, FE FF
  // UTF-16BE, EF BB BF UTF-8. Without one, AsUnicode reads UTF-16LE and
  // otherwise 8-bit text in CodePage (-1: nxDefaultCodePage). An odd last
  // byte of UTF-16 text is ignored.
  virtual void LoadFromFile(const std::string& fileName, bool asUnicode = false,
                            int32_t codePage = nxWideStringsDefaultCodePage);
  virtual void LoadFromStream(TStream& stream, bool asUnicode = false,
                              int32_t codePage = nxWideStringsDefaultCodePage);
  // AsUnicode writes GetTextStr as UTF-16LE, led by FF FE with WriteBOM;
  // otherwise the lines joined by CR LF in CodePage (-1:
  // nxDefaultCodePage), led by EF BB BF with WriteBOM when that code page
  // is UTF-8.
  virtual void SaveToFile(const std::string& fileName, bool asUnicode = false,
                          int32_t codePage = nxWideStringsDefaultCodePage,
                          bool writeBOM = true) const;
  virtual void SaveToStream(TStream& stream, bool asUnicode = false,
                            int32_t codePage = nxWideStringsDefaultCodePage,
                            bool writeBOM = true) const;

  // Equal counts and every pair at the same index compares equal.
  bool Equals(const TnxWideStrings& other) const;

  // From another wide list (cleared first, then its strings and objects);
  // anything else the persistent base refuses. A list assigned to itself
  // stays as it is.
  void Assign(const TnxPersistent* source) override;
  // From a platform string list in the default code page.
  void Assign(const TStringList& source);
  // Into a platform string list (cleared first) in the default code page.
  void AssignTo(TStringList& dest) const;

  // Component streaming of the text under nxWideStringsPropertyName.
  // Whether the property is written against the filer's ancestor (nil
  // when there is none).
  bool WideStringsStored(const TnxPersistent* ancestor) const;
  void WriteWideStrings(TnxWriter& writer) const;
  // 8-bit values in nxDefaultCodePage, UTF-8 and wide values as they are.
  void ReadWideStrings(TnxReader& reader);

protected:
  // Called with True when the outermost BeginUpdate starts, with False
  // when the matching EndUpdate ends it.
  virtual void SetUpdateState(bool) {}
  void AssignTo(TnxPersistent* dest) const override;

private:
  int32_t FUpdateCount = 0;
  TnxWideStringComparerRef FComparer;
  TnxWideStringTransformerRef FTransformer;
};

// Holds a list between BeginUpdate and EndUpdate.
class TnxWideStringsUpdate {
public:
  explicit TnxWideStringsUpdate(TnxWideStrings& strings) : FStrings(strings) {
    FStrings.BeginUpdate();
  }
  ~TnxWideStringsUpdate() { FStrings.EndUpdate(); }
  TnxWideStringsUpdate(const TnxWideStringsUpdate&) = delete;
  TnxWideStringsUpdate& operator=(const TnxWideStringsUpdate&) = delete;

private:
  TnxWideStrings& FStrings;
};

struct TnxWideStringItem {
  TnxWideString FString;
  void* FObject = nullptr;
};

// The wide list itself, optionally kept sorted by the comparer.
class TnxWideStringList : public TnxWideStrings {
public:
  using TNotifyEvent = std::function<void(TnxWideStringList& sender)>;

  using TnxWideStrings::TnxWideStrings;
  ~TnxWideStringList() override;

  int32_t GetCapacity() const override { return static_cast<int32_t>(FList.size()); }
  // Cuts Count to the new capacity. Negative: "List capacity out of
  // bounds (%d)".
  void SetCapacity(int32_t newCapacity) override;
  int32_t GetCount() const override { return FCount; }
  TnxWideString Get(int32_t index) const override;
  // The stored string without a copy.
  const TnxWideString& Strings(int32_t index) const;
  // Not allowed on a sorted list.
  void Put(int32_t index, std::u16string_view s) override;
  void* GetObject(int32_t index) const override;
  void PutObject(int32_t index, void* object) override;
  void Clear() override;
  // Sorted: placed by Find, Duplicates deciding about an equal string.
  int32_t Add(std::u16string_view s) override;
  // Not allowed on a sorted list.
  void Insert(int32_t index, std::u16string_view s) override;
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  // Not allowed on a sorted list (unless the indexes are equal).
  void Move(int32_t curIndex, int32_t newIndex) override;
  int32_t IndexOf(std::u16string_view s) const override;

  // Binary search for S transformed: True with the index of an equal
  // string, else False with the place where S belongs. Meaningful on a
  // sorted list only.
  virtual bool Find(std::u16string_view s, int32_t& index) const;
  virtual void Sort();

  bool Sorted() const noexcept { return FSorted; }
  // Turning it on sorts once.
  void SetSorted(bool value);
  TDuplicates Duplicates() const noexcept { return FDuplicates; }
  void SetDuplicates(TDuplicates value) noexcept { FDuplicates = value; }

  // Fired only outside BeginUpdate/EndUpdate.
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

protected:
  void SetUpdateState(bool updating) override;
  virtual void Changed();
  virtual void Changing();

private:
  void CheckIndex(int32_t index) const;
  void Grow();
  void InsertItem(int32_t index, std::u16string_view s);
  void QuickSort(int32_t l, int32_t r);

  std::vector<TnxWideStringItem> FList;  // its size is the capacity
  int32_t FCount = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
};

}  // namespace nx
