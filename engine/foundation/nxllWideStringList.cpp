/*
 * Keeps a list of UTF-16 strings, with an object pointer beside each, and supplies the comparers
 * and transformers that plug into it. Text is transformed on its way in and again when it is
 * sought, so both sides meet the comparer in the same form. The base class builds loading, saving,
 * copying and moving on primitives such as Get, Insert and Delete, which the concrete list
 * provides over a vector. Item edits are bracketed by a changing and a changed event, and nested
 * updates fold these into one pair. Sorted lists are searched by halving, which relies on the
 * comparer's order.
 */
#include "nxllWideStringList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxllUtils.h"
#include "nxllWideString.h"

namespace nx {

static_assert(std::endian::native == std::endian::little,
              "UTF-16LE text is copied straight from memory");

namespace {

constexpr char16_t kCR = 13;
constexpr char16_t kLF = 10;

bool IsLineBreak(char16_t c) noexcept {
  // The range covers LF, vertical tab, form feed and CR. A NUL also ends a line, so no item read
  // from text contains one.
  return c == 0 || (c >= kLF && c <= kCR) || c == nxWideLineSeparator ||
         c == nxWideParagraphSeparator;
}

bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }

// -1 (and any other negative number) stands for the default code page,
// which the conversions call 0.
uint32_t ConversionCodePage(int32_t codePage) noexcept {
  return codePage < 0 ? 0 : static_cast<uint32_t>(codePage);
}

// Everything from the stream's position to its end, as far as the stream
// actually delivers it (a size it reports is not trusted).
std::string ReadRest(TStream& stream) {
  std::string bytes;
  constexpr int64_t kChunk = 64 * 1024;
  for (;;) {
    const size_t had = bytes.size();
    bytes.resize(had + kChunk);
    // The buffer grows by a whole chunk and is then cut back to what arrived. A short read does
    // not end the loop; only a read of 0 bytes does.
    const int64_t got = stream.Read(bytes.data() + had, kChunk);
    if (got < 0) throw EReadError(SReadError);
    bytes.resize(had + static_cast<size_t>(got));
    if (got == 0) return bytes;
  }
}

// UTF-16 units from Bytes at From; a trailing odd byte belongs to no unit.
TnxWideString Utf16FromBytes(std::string_view bytes, size_t from, bool bigEndian) {
  // From must not exceed the size, or the subtraction would wrap. Callers pass 0 or the length of
  // a mark they have just matched. Five bytes from offset 2 give one unit.
  const size_t units = (bytes.size() - from) / 2;
  TnxWideString text(units, u'\0');
  if (units > 0) std::memcpy(text.data(), bytes.data() + from, units * 2);
  if (bigEndian) nxSwapWordBytes(text.data(), units);
  return text;
}

bool StartsWith(std::string_view bytes, std::string_view mark) noexcept {
  // substr stops at the end of the text, so input shorter than the mark compares unequal.
  return bytes.substr(0, mark.size()) == mark;
}

constexpr std::string_view kBomUtf16LE = "\xFF\xFE";
constexpr std::string_view kBomUtf16BE = "\xFE\xFF";
constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";

}  // namespace

// --------------------------------------------------------------- comparers

int8_t TnxWideStringByteComparer::Compare(std::u16string_view s1,
                                          std::u16string_view s2) const {
  const size_t common = std::min(s1.size(), s2.size());
  // The bytes are compared as they lie in memory, low byte first, so this is a fixed order but not
  // that of the code units: U+0100 (00 01) comes before U+0001 (01 00). When the common part is
  // equal, the shorter string comes first.
  if (const int32_t r = nxCompareBytes(s1.data(), s2.data(), common * 2); r != 0)
    return static_cast<int8_t>(r);
  return static_cast<int8_t>(nxCompareValues(s1.size(), s2.size()));
}

int8_t TnxWideStringCompareStringWComparer::Compare(std::u16string_view s1,
                                                    std::u16string_view s2) const {
  // An empty string sorts before a non-empty one and equals another empty one, without asking the
  // platform.
  if (s1.empty() || s2.empty())
    return static_cast<int8_t>(nxCompareValues(s1.size(), s2.size()));
  return static_cast<int8_t>(CompareStringWide(Locale(), Flags(), s1, s2));
}

// ------------------------------------------------------------ transformers

TnxWideString TnxWideStringNullTransformer::Transform(std::u16string_view s) const {
  return TnxWideString(s);
}

TnxWideString TnxWideStringFoldStringTransformer::Transform(std::u16string_view s) const {
  TnxWideString result;
  if (s.empty()) return result;
  if (!FoldStringWide(FFlags, s, result))
    nxRaiseLastOSError("TnxWideStringFoldStringTransformer.Transform/FoldStringW/1");
  return result;
}

TnxWideStringPreComposeTransformer::TnxWideStringPreComposeTransformer()
    : TnxWideStringFoldStringTransformer(MAP_PRECOMPOSED) {}

TnxWideStringLocaleMappingTransformer::TnxWideStringLocaleMappingTransformer(
    LCID locale, uint32_t flags)
    : TnxWideStringLocaleSettings(locale, flags) {
  // A sort key is a run of bytes, not text, so it could not be returned as a wide string. Refusing
  // the flag here means Transform need not check for it.
  if (flags & LCMAP_SORTKEY)
    throw EnxWideStringLocaleMappingTransformerException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED,
        "LCMAP_SORTKEY is not supported by TnxWideStringLocaleMappingTransformer");
}

TnxWideString TnxWideStringLocaleMappingTransformer::Transform(
    std::u16string_view s) const {
  if (s.empty()) return {};
  return nxWideLCMapString(s, Locale(), Flags());
}

TnxWideStringLowerCaseTransformer::TnxWideStringLowerCaseTransformer(LCID locale)
    : TnxWideStringLocaleMappingTransformer(locale, LCMAP_LOWERCASE) {}

TnxWideStringUpperCaseTransformer::TnxWideStringUpperCaseTransformer(LCID locale)
    : TnxWideStringLocaleMappingTransformer(locale, LCMAP_UPPERCASE) {}

TnxWideString TnxWideStringTruncateTransformer::Transform(std::u16string_view s) const {
  size_t keep = s.size();
  if (keep > static_cast<size_t>(FMaxLength)) {
    keep = static_cast<size_t>(FMaxLength);
    // A cut between the halves of a surrogate pair would leave a lone high surrogate, so that half
    // is dropped too. With a maximum of 3, "ab" followed by a pair (4 units) keeps 2 units.
    if (keep > 0 && IsHighSurrogate(s[keep - 1])) --keep;
  }
  return TnxWideString(s.substr(0, keep));
}

TnxWideStringTransformerHub::TnxWideStringTransformerHub(
    const TnxWideStringTransformers& transformers) {
  for (const TnxWideStringTransformerRef& t : transformers)
    if (t) FTransformers.push_back(t);
}

TnxWideString TnxWideStringTransformerHub::Transform(std::u16string_view s) const {
  TnxWideString result(s);
  // Each result feeds the next transformer, so their order matters: truncating before a mapping
  // that lengthens text can give more units than truncating after it. With no transformers the
  // text comes back unchanged.
  for (const TnxWideStringTransformerRef& t : FTransformers) result = t->Transform(result);
  return result;
}

// ---------------------------------------------------------- TnxWideStrings

TnxWideStrings::TnxWideStrings(TnxWideStringComparerRef comparer,
                               TnxWideStringTransformerRef transformer)
    : FComparer(comparer ? std::move(comparer)
                         : TnxWideStringComparerRef(new TnxWideStringByteComparer)),
      FTransformer(transformer
                       ? std::move(transformer)
                       : TnxWideStringTransformerRef(new TnxWideStringNullTransformer)) {}

void TnxWideStrings::Error(const char* msg, int32_t data) {
  // This throws and so does not return; index checks and the duplicate check rely on that to stop
  // the operation.
  throw EStringListError(Format(msg, data));
}

void TnxWideStrings::BeginUpdate() {
  // Called while the count is still 0, because Changing stays silent during an update. Raising the
  // count first would lose the event.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TnxWideStrings::EndUpdate() {
  // A surplus call is ignored, so the count cannot become negative.
  if (FUpdateCount == 0) return;
  // The count drops before the call for the same reason: Changed fires only at 0.
  if (--FUpdateCount == 0) SetUpdateState(false);
}

TnxWideString TnxWideStrings::GetTextStr() const {
  return GetTextWithSeparator(std::u16string_view(&nxWideLineSeparator, 1));
}

TnxWideString TnxWideStrings::GetTextWithSeparator(std::u16string_view separator) const {
  TnxWideString text;
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    // Separators go between items, with none after the last one.
    if (i > 0) text += separator;
    text += Get(i);
  }
  return text;
}

void TnxWideStrings::SetTextStr(std::u16string_view text) {
  TnxWideStringsUpdate update(*this);
  // The text must not be a view of this list's own strings, as they are released here before it is
  // read.
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && !IsLineBreak(text[i])) ++i;
    // Adjacent breaks yield an empty item, but a break at the very end does not: "a", CR LF, CR
    // LF, "b" gives three items, while "a", CR LF gives one.
    Add(text.substr(start, i - start));
    if (i < text.size()) {
      // CR followed by LF is one break. LF followed by CR is two, with an empty item between them.
      if (text[i] == kCR && i + 1 < text.size() && text[i + 1] == kLF) ++i;
      ++i;
    }
  }
}

int8_t TnxWideStrings::CompareStrings(std::u16string_view s1, std::u16string_view s2) const {
  return FComparer->Compare(s1, s2);
}

TnxWideString TnxWideStrings::TransformString(std::u16string_view s) const {
  return FTransformer->Transform(s);
}

int32_t TnxWideStrings::Add(std::u16string_view s) {
  const int32_t index = GetCount();
  Insert(index, s);
  return index;
}

int32_t TnxWideStrings::AddObject(std::u16string_view s, void* object) {
  const int32_t index = Add(s);
  // The object goes to the index that Add answered. If Add answers an item that was already there,
  // that item's object is replaced.
  PutObject(index, object);
  return index;
}

void TnxWideStrings::AddStrings(const TStringList& strings, int32_t codePage) {
  TnxWideStringsUpdate update(*this);
  const uint32_t cp = ConversionCodePage(codePage);
  for (int32_t i = 0; i < strings.Count(); ++i)
    AddObject(nxStringToWideString(strings[i], cp), strings.Objects(i));
}

void TnxWideStrings::AddWideStrings(const TnxWideStrings& strings) {
  TnxWideStringsUpdate update(*this);
  // Counted once, so that a list added to itself doubles instead of
  // running on forever.
  const int32_t count = strings.GetCount();
  for (int32_t i = 0; i < count; ++i) AddObject(strings.Get(i), strings.GetObject(i));
}

void TnxWideStrings::Exchange(int32_t index1, int32_t index2) {
  TnxWideStringsUpdate update(*this);
  // The first item's text and object are saved here because the writes to Index1 below overwrite
  // them.
  const TnxWideString s1 = Get(index1);
  void* const o1 = GetObject(index1);
  Put(index1, Get(index2));
  PutObject(index1, GetObject(index2));
  Put(index2, s1);
  PutObject(index2, o1);
}

void TnxWideStrings::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  // Both checked first: the item is deleted before it is inserted again,
  // and a refused insert would lose it.
  const TnxWideString s = Get(curIndex);
  if (newIndex < 0 || newIndex >= GetCount()) Error(SListIndexError, newIndex);
  TnxWideStringsUpdate update(*this);
  void* const object = GetObject(curIndex);
  Delete(curIndex);
  // NewIndex is the position after the deletion. Moving item 0 of A, B, C to 2 first leaves B, C
  // and then inserts A at the end, giving B, C, A.
  Insert(newIndex, s);
  PutObject(newIndex, object);
}

int32_t TnxWideStrings::IndexOf(std::u16string_view s) const {
  // Stored items were transformed when they were added, so the sought text must be too; a list
  // that stores upper case then finds "abc" as "ABC".
  const TnxWideString sought = TransformString(s);
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(Get(i), sought) == 0) return i;
  return -1;
}

void TnxWideStrings::LoadFromFile(const std::string& fileName, bool asUnicode,
                                  int32_t codePage) {
  TFileStream stream(fileName, fmOpenRead);
  LoadFromStream(stream, asUnicode, codePage);
}

void TnxWideStrings::LoadFromStream(TStream& stream, bool asUnicode, int32_t codePage) {
  TnxWideStringsUpdate update(*this);
  const std::string bytes = ReadRest(stream);
  TnxWideString text;
  // A byte order mark outranks the caller's arguments: a UTF-8 mark is obeyed even with AsUnicode
  // set. Those arguments decide only when no mark is found. The items are not replaced until the
  // text is fully converted, so a failed read or conversion leaves them as they were.
  if (StartsWith(bytes, kBomUtf16LE))
    text = Utf16FromBytes(bytes, kBomUtf16LE.size(), false);
  else if (StartsWith(bytes, kBomUtf16BE))
    text = Utf16FromBytes(bytes, kBomUtf16BE.size(), true);
  else if (StartsWith(bytes, kBomUtf8))
    text = nxBytesToWideString(bytes.data() + kBomUtf8.size(),
                               bytes.size() - kBomUtf8.size(), CP_UTF8);
  else if (asUnicode)
    text = Utf16FromBytes(bytes, 0, false);
  else
    text = nxStringToWideString(bytes, ConversionCodePage(codePage));
  SetTextStr(text);
}

void TnxWideStrings::SaveToFile(const std::string& fileName, bool asUnicode,
                                int32_t codePage, bool writeBOM) const {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream, asUnicode, codePage, writeBOM);
}

void TnxWideStrings::SaveToStream(TStream& stream, bool asUnicode, int32_t codePage,
                                  bool writeBOM) const {
  if (asUnicode) {
    const TnxWideString text = GetTextStr();
    if (writeBOM) stream.WriteBuffer(kBomUtf16LE.data(), kBomUtf16LE.size());
    // The stream counts bytes, and each unit takes two.
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size() * 2));
    return;
  }
  // U+2028 has no place in most code pages and would come out as '?',
  // running all lines into one: 8-bit text gets CR LF between lines.
  const uint32_t cp = ConversionCodePage(codePage);
  // The mark depends on the resolved code page, so a default that resolves to UTF-8 gets one as
  // well. For other code pages WriteBOM has no effect.
  if (writeBOM && ResolveCodePage(cp) == CP_UTF8)
    stream.WriteBuffer(kBomUtf8.data(), kBomUtf8.size());
  const std::string bytes = nxWideStringToString(GetTextWithSeparator(u"\r\n"), cp);
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

bool TnxWideStrings::Equals(const TnxWideStrings& other) const {
  const int32_t count = GetCount();
  if (count != other.GetCount()) return false;
  // This list's comparer decides, so two lists with different comparers may disagree about being
  // equal. Objects are not compared.
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(Get(i), other.Get(i)) != 0) return false;
  return true;
}

void TnxWideStrings::Assign(const TnxPersistent* source) {
  // Without this check, Clear would empty the source before it was copied.
  if (source == this) return;
  if (const auto* strings = dynamic_cast<const TnxWideStrings*>(source)) {
    TnxWideStringsUpdate update(*this);
    Clear();
    AddWideStrings(*strings);
    return;
  }
  TnxPersistent::Assign(source);
}

void TnxWideStrings::Assign(const TStringList& source) {
  TnxWideStringsUpdate update(*this);
  Clear();
  AddStrings(source, nxWideStringsDefaultCodePage);
}

void TnxWideStrings::AssignTo(TStringList& dest) const {
  dest.Clear();
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    dest.AddObject(nxWideStringToString(Get(i), 0), GetObject(i));
}

void TnxWideStrings::AssignTo(TnxPersistent* dest) const {
  if (auto* strings = dynamic_cast<TnxWideStrings*>(dest)) {
    // As in Assign, clearing the target would otherwise destroy the source.
    if (strings == this) return;
    strings->Clear();
    strings->AddWideStrings(*this);
    return;
  }
  TnxPersistent::AssignTo(dest);
}

bool TnxWideStrings::WideStringsStored(const TnxPersistent* ancestor) const {
  // Without an ancestor, a list is stored when it has items. Against an ancestor list it is stored
  // when it differs, so a list emptied since then is stored too.
  if (ancestor == nullptr) return GetCount() > 0;
  if (const auto* strings = dynamic_cast<const TnxWideStrings*>(ancestor))
    return !Equals(*strings);
  return true;
}

void TnxWideStrings::WriteWideStrings(TnxWriter& writer) const {
  // The items travel as one joined string, without their objects; ReadWideStrings splits it again.
  writer.WriteWideString(GetTextStr());
}

void TnxWideStrings::ReadWideStrings(TnxReader& reader) {
  SetTextStr(reader.ReadWideString());
}

// ------------------------------------------------------- TnxWideStringList

TnxWideStringList::~TnxWideStringList() {
  // The handlers go first, so that Clear does not call them with a list that is being destroyed.
  OnChange = nullptr;
  OnChanging = nullptr;
  Clear();
}

void TnxWideStringList::CheckIndex(int32_t index) const {
  // As an unsigned number a negative index becomes huge (-1 is 4294967295), so one test covers
  // both ends.
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(FCount))
    Error(SListIndexError, index);
}

void TnxWideStringList::SetCapacity(int32_t newCapacity) {
  if (newCapacity < 0) Error(SListCapacityError, newCapacity);
  // The vector's size is the capacity, while FCount says how many slots hold items. A capacity
  // below the count drops the items at the end, and no event fires.
  FList.resize(static_cast<size_t>(newCapacity));
  if (FCount > newCapacity) FCount = newCapacity;
}

TnxWideString TnxWideStringList::Get(int32_t index) const { return Strings(index); }

const TnxWideString& TnxWideStringList::Strings(int32_t index) const {
  CheckIndex(index);
  // The reference points into the vector, so it holds only until the list is changed.
  return FList[static_cast<size_t>(index)].FString;
}

void TnxWideStringList::Put(int32_t index, std::u16string_view s) {
  // Replacing text in place could break the order that Find depends on.
  if (FSorted) Error(SSortedListError, 0);
  CheckIndex(index);
  // Transformed before the event and the write, so a transformer that raises leaves the item alone
  // and fires nothing. It also makes a copy, in case S is a view of the item being replaced.
  TnxWideString stored = TransformString(s);
  Changing();
  FList[static_cast<size_t>(index)].FString = std::move(stored);
  Changed();
}

void* TnxWideStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].FObject;
}

void TnxWideStringList::PutObject(int32_t index, void* object) {
  // Sorted lists are accepted here, since objects play no part in the order.
  CheckIndex(index);
  Changing();
  FList[static_cast<size_t>(index)].FObject = object;
  Changed();
}

void TnxWideStringList::Clear() {
  if (FCount <= 0) return;
  Changing();
  FCount = 0;
  // Swapping with an empty vector gives the memory back, which clearing the vector would not
  // promise.
  std::vector<TnxWideStringItem>().swap(FList);
  Changed();
}

int32_t TnxWideStringList::Add(std::u16string_view s) {
  if (!FSorted) {
    const int32_t index = FCount;
    InsertItem(index, s);
    return index;
  }
  int32_t index = 0;
  // Find sets the index in both cases: to the match, or to the place where the string belongs.
  if (Find(s, index)) {
    switch (FDuplicates) {
      case dupIgnore:
        // The caller gets the existing item's index. Nothing is stored and no event fires.
        return index;
      case dupError:
        Error(SDuplicateString, 0);
      case dupAccept:
        // The new item goes in at the match's index, in front of that equal item.
        break;
    }
  }
  InsertItem(index, s);
  return index;
}

void TnxWideStringList::Insert(int32_t index, std::u16string_view s) {
  if (FSorted) Error(SSortedListError, 0);
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > FCount) Error(SListIndexError, index);
  InsertItem(index, s);
}

void TnxWideStringList::Grow() {
  const size_t capacity = FList.size();
  // Small lists grow by fixed steps and larger ones by a quarter: 0, 4, 8, 12, 28, 44, 60, 76, 95.
  const size_t delta = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
  const size_t maxCapacity = static_cast<size_t>(INT32_MAX);
  if (capacity >= maxCapacity)
    Error(SListCapacityError, static_cast<int32_t>(capacity));
  FList.resize(std::min(capacity + delta, maxCapacity));
}

void TnxWideStringList::InsertItem(int32_t index, std::u16string_view s) {
  // The copy must exist before Grow and the shift below, because S may be a view of a string in
  // this list.
  TnxWideString stored = TransformString(s);
  Changing();
  if (static_cast<size_t>(FCount) == FList.size()) Grow();
  const auto at = FList.begin() + index;
  // Items shift right starting from the last, so none is overwritten before it has moved. This
  // needs one free slot past the count, which is why Grow comes first.
  std::move_backward(at, FList.begin() + FCount, FList.begin() + FCount + 1);
  *at = TnxWideStringItem{std::move(stored), nullptr};
  ++FCount;
  Changed();
}

void TnxWideStringList::Delete(int32_t index) {
  CheckIndex(index);
  Changing();
  const auto at = FList.begin() + index;
  std::move(at + 1, FList.begin() + FCount, at);
  --FCount;
  // The slot behind the last item is reset, so that it holds neither old text nor an old object
  // pointer.
  FList[static_cast<size_t>(FCount)] = TnxWideStringItem{};
  Changed();
}

void TnxWideStringList::Exchange(int32_t index1, int32_t index2) {
  // Both indexes are checked before Changing, so a bad one fires no event. The swap moves text and
  // object together and does not transform the text again.
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(FList[static_cast<size_t>(index1)], FList[static_cast<size_t>(index2)]);
  Changed();
}

void TnxWideStringList::Move(int32_t curIndex, int32_t newIndex) {
  // Checked before the base deletes the item it could not insert again.
  if (FSorted && curIndex != newIndex) Error(SSortedListError, 0);
  TnxWideStrings::Move(curIndex, newIndex);
}

int32_t TnxWideStringList::IndexOf(std::u16string_view s) const {
  if (!FSorted) return TnxWideStrings::IndexOf(s);
  int32_t index = 0;
  // Among equal items this may be any one of them, not necessarily the first.
  return Find(s, index) ? index : -1;
}

bool TnxWideStringList::Find(std::u16string_view s, int32_t& index) const {
  const TnxWideString sought = TransformString(s);
  int32_t lo = 0;
  int32_t hi = FCount - 1;
  while (lo <= hi) {
    // Written this way, the midpoint cannot overflow as lo + hi could.
    const int32_t mid = lo + (hi - lo) / 2;
    const int8_t c = CompareStrings(FList[static_cast<size_t>(mid)].FString, sought);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  // Here lo is the first position whose item sorts after the sought text. For "d" in "a", "c",
  // "e", the middle "c" is smaller, so lo becomes 2; then "e" is larger, so hi becomes 1 and the
  // index is 2.
  index = lo;
  return false;
}

void TnxWideStringList::Sort() {
  // A list flagged as sorted is taken to be in order already and is left alone.
  if (FSorted || FCount < 2) return;
  Changing();
  QuickSort(0, FCount - 1);
  Changed();
}

void TnxWideStringList::QuickSort(int32_t l, int32_t r) {
  // The smaller part is sorted by recursion and the larger by the loop, so
  // the depth stays logarithmic whatever the input. The scans are bounded
  // as well: a comparer that contradicts itself gives a poor order, never
  // a read outside the list.
  while (l < r) {
    int32_t i = l;
    int32_t j = r;
    // The pivot is a copy, because the swaps below may move the item it came from.
    const TnxWideString pivot = FList[static_cast<size_t>(l + (r - l) / 2)].FString;
    do {
      while (i < r && CompareStrings(FList[static_cast<size_t>(i)].FString, pivot) < 0) ++i;
      while (j > l && CompareStrings(FList[static_cast<size_t>(j)].FString, pivot) > 0) --j;
      // Equal items are swapped as well, and both indexes then step on. That guarantees progress
      // and splits a long run of equal strings near its middle.
      if (i <= j) {
        if (i != j) std::swap(FList[static_cast<size_t>(i)], FList[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j);
      l = i;
    } else {
      if (i < r) QuickSort(i, r);
      r = j;
    }
  }
}

void TnxWideStringList::SetSorted(bool value) {
  if (value == FSorted) return;
  // The flag must still be off here, because Sort returns at once when it is set. Switching the
  // flag off keeps the present order.
  if (value) Sort();
  FSorted = value;
}

void TnxWideStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TnxWideStringList::Changed() {
  // During an update the individual edits stay silent. The single event comes from EndUpdate,
  // through SetUpdateState, once the count is back at 0.
  if (UpdateCount() == 0 && OnChange) OnChange(*this);
}

void TnxWideStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(*this);
}

}  // namespace nx
