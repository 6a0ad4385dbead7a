/*
 * Links components so that each end hears when the other is destroyed, and keeps a list of strings
 * with attached object pointers that can hold itself in order. Edits of the list change FList and
 * then go through Changed, which calls OnChange at once or, between BeginUpdate and EndUpdate,
 * leaves one notice for the end. While FSorted is set, Find's binary search relies on the order
 * CompareStrings gives, so inserting at an index, moving and replacing lines are refused. The text
 * and delimited readers clear the list and refill it through Add, so sorting and the duplicates
 * rule apply to what they read.
 */
#include "Classes.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "SysUtils.h"

namespace nx {

TComponent::~TComponent() {
  // Each one may unlink others while it hears: take them one at a time.
  while (!FFreeNotifies.empty()) {
    // Both directions of the link are cut before the other component hears, so neither list still
    // holds a pointer to a component that is going away.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    std::erase(other->FFreeNotifies, this);
    // The parts of descendants are already destroyed at this point, so the receiver may compare
    // the pointer with its own but not use the object as its former type.
    other->Notification(this, opRemove);
  }
}

// The link is stored on both sides, so whichever component dies first tells the other. Linking the
// same pair again adds nothing, which keeps it to one notification.
void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  if (std::ranges::find(FFreeNotifies, component) == FFreeNotifies.end())
    FFreeNotifies.push_back(component);
  if (std::ranges::find(component->FFreeNotifies, this) == component->FFreeNotifies.end())
    component->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  std::erase(FFreeNotifies, component);
  std::erase(component->FFreeNotifies, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

namespace {

// Folds the 26 ASCII letters to upper case and leaves other bytes alone, so bytes of accented or
// multi-byte characters compare exactly. Folding upwards also decides the order: '_' (95) comes
// after 'a', which counts as 65.
unsigned char FoldAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

}  // namespace

// The message is used as a format string, so it has to be a constant with at most one integer in
// it. Text beyond 127 characters is cut.
void TStringList::Error(const char* msg, int32_t data) {
  char buf[128];
  std::snprintf(buf, sizeof buf, msg, static_cast<int>(data));
  throw EListError(buf);
}

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) Error(SListIndexError, index);
}

namespace {
// One change notice for a change made of several steps, also when a step
// raises after others were made.
class TUpdateScope {
public:
  // FUncaught is set before this body runs, so it holds the number of exceptions in flight when
  // the scope began.
  explicit TUpdateScope(TStringList& list) : FList(list) { FList.BeginUpdate(); }
  ~TUpdateScope() noexcept(false) {
    // More exceptions than at the start mean that this scope is being left by one. The notice
    // still goes out, but an exception from OnChange would then end the program and is dropped. On
    // a normal exit it reaches the caller, which is why the destructor is noexcept(false).
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FList.EndUpdate();
      } catch (...) {
      }
    } else {
      FList.EndUpdate();
    }
  }

private:
  TStringList& FList;
  int FUncaught = std::uncaught_exceptions();
};
}  // namespace

void TStringList::Changed() {
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(*this);
}

void TStringList::EndUpdate() {
  // A surplus call is ignored, so the count cannot fall below zero.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount > 0 || !FChangedInUpdate) return;
  // Reset before the call: a handler that opens and closes an update of its own without a change
  // would otherwise set off another notice, and so on without end.
  FChangedInUpdate = false;
  if (OnChange) OnChange(*this);
}

void TStringList::Assign(const TStringList& source) {
  if (&source == this) return;
  TUpdateScope update(*this);
  // The vector is copied without passing through Changed, so the notice is requested by hand.
  FChangedInUpdate = true;
  FList = source.FList;
  FDuplicates = source.FDuplicates;
  FCaseSensitive = source.FCaseSensitive;
  FNameValueSeparator = source.FNameValueSeparator;
  FDelimiter = source.FDelimiter;
  FQuoteChar = source.FQuoteChar;
  FStrictDelimiter = source.FStrictDelimiter;
  FLineBreak = source.FLineBreak;
  // Whether the list is sorted is its own setting and is not taken from the source. The flag has
  // to drop first because SetSorted and Sort both return at once while it is set.
  if (FSorted) {
    FSorted = false;
    SetSorted(true);
  }
}

void TStringList::SetCapacity(int32_t value) {
  if (value < Count()) Error(SListCapacityError, value);
  // A value between the count and the present capacity is accepted and changes nothing.
  if (value > Capacity()) FList.reserve(static_cast<size_t>(value));
}

int32_t TStringList::Add(std::string_view s) { return AddObject(s, nullptr); }

int32_t TStringList::AddObject(std::string_view s, void* object) {
  // An unsorted list appends and ignores FDuplicates. For a sorted one Find replaces the index
  // with the place that keeps the order, whether or not the line is there.
  int32_t index = Count();
  if (FSorted && Find(s, index)) {
    switch (FDuplicates) {
      case dupIgnore:
        // The line already present keeps its own object; the one passed in is not stored.
        return index;
      case dupError:
        throw EListError(SDuplicateString);
      case dupAccept:
        break;
    }
  }
  InsertItem(index, s, object);
  Changed();
  return index;
}

void TStringList::AddStrings(const TStringList& strings) {
  // Copy first: Strings may be this list.
  std::vector<TStringItem> items = strings.FList;
  // With dupError a duplicate raises halfway: the lines added before it stay, and the scope still
  // reports them.
  TUpdateScope update(*this);
  for (const auto& item : items) AddObject(item.FString, item.FObject);
}

void TStringList::Insert(int32_t index, std::string_view s) {
  InsertObject(index, s, nullptr);
}

void TStringList::InsertObject(int32_t index, std::string_view s,
                               void* object) {
  if (FSorted) throw EListError(SSortedListError);
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > Count()) Error(SListIndexError, index);
  InsertItem(index, s, object);
  Changed();
}

// Neither checks the index or the order nor sends a notice; the callers do both around it.
void TStringList::InsertItem(int32_t index, std::string_view s, void* object) {
  FList.insert(FList.begin() + index, TStringItem{std::string(s), object});
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  FList.erase(FList.begin() + index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list sends no notice.
  if (FList.empty()) return;
  FList.clear();
  Changed();
}

void TStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FList[static_cast<size_t>(index1)],
            FList[static_cast<size_t>(index2)]);
  Changed();
}

void TStringList::Move(int32_t curIndex, int32_t newIndex) {
  // Moving a line to its own place returns before the other checks, so it raises nothing even in a
  // sorted list.
  if (curIndex == newIndex) return;
  if (FSorted) throw EListError(SSortedListError);
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  TStringItem item = std::move(FList[static_cast<size_t>(curIndex)]);
  FList.erase(FList.begin() + curIndex);
  // newIndex is the place in the finished list, since the line is taken out first: moving index 0
  // to 2 in A B C D gives B C A D.
  FList.insert(FList.begin() + newIndex, std::move(item));
  Changed();
}

const std::string& TStringList::Strings(int32_t index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].FString;
}

void TStringList::Put(int32_t index, std::string_view s) {
  if (FSorted) throw EListError(SSortedListError);
  CheckIndex(index);
  // The text is copied before the old line is released, so s may be a view of that very line.
  FList[static_cast<size_t>(index)].FString = std::string(s);
  Changed();
}

void* TStringList::Objects(int32_t index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].FObject;
}

void TStringList::PutObject(int32_t index, void* object) {
  CheckIndex(index);
  // Allowed in a sorted list too, because objects play no part in the order.
  FList[static_cast<size_t>(index)].FObject = object;
  Changed();
}

int32_t TStringList::IndexOf(std::string_view s) const {
  // Both ways answer the first of several equal lines.
  if (FSorted) {
    int32_t index;
    return Find(s, index) ? index : -1;
  }
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareStrings(FList[static_cast<size_t>(i)].FString, s) == 0)
      return i;
  return -1;
}

int32_t TStringList::IndexOfObject(const void* object) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (FList[static_cast<size_t>(i)].FObject == object) return i;
  return -1;
}

// Needs the lines in CompareStrings order. When nothing matches, index is where the line would
// belong: C in the list B, D gives 1, and a line beyond the last gives the count.
bool TStringList::Find(std::string_view s, int32_t& index) const {
  // Lower bound, so that with duplicates the first equal line is found and
  // an added duplicate goes in front of its equals.
  int32_t lo = 0;
  int32_t hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = CompareStrings(FList[static_cast<size_t>(mid)].FString, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      // An equal line does not end the search. For b in a, b, b, c the first probe hits index 1,
      // the search goes on to the left, and lo ends at 1.
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

void TStringList::SetSorted(bool value) {
  if (value == FSorted) return;
  // Sort does nothing once the flag is set, so it has to run first. Switching sorting off leaves
  // the lines where they are.
  if (value) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  // The new comparison can reverse neighbours: B (66) precedes a (97) when case counts, but
  // follows it when a is folded to 65. Find would miss lines in the old order.
  if (FSorted) {
    FSorted = false;
    Sort();
    FSorted = true;
  }
}

void TStringList::SortBy(
    const std::function<int(const TStringItem&, const TStringItem&)>& compare) {
  // A merge sort never reads outside the list, even when a descendant's
  // comparison is inconsistent.
  std::stable_sort(FList.begin(), FList.end(),
                   [&](const TStringItem& a, const TStringItem& b) {
                     return compare(a, b) < 0;
                   });
}

void TStringList::Sort() {
  if (FSorted || Count() < 2) return;
  SortBy([this](const TStringItem& a, const TStringItem& b) {
    return CompareStrings(a.FString, b.FString);
  });
  Changed();
}

void TStringList::CustomSort(const TStringListSortCompare& compare) {
  // A sorted list keeps its own order, so the call has no effect there.
  if (FSorted || Count() < 2) return;
  // The comparison speaks in indexes: sort a permutation, then apply it.
  std::vector<int32_t> order(FList.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // The list has to stay unchanged while compare looks up lines by index. Lines are moved after
  // the sort has finished, so an exception from compare leaves the list as it was.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return compare(*this, a, b) < 0;
  });
  std::vector<TStringItem> sorted;
  sorted.reserve(FList.size());
  for (int32_t i : order) sorted.push_back(std::move(FList[static_cast<size_t>(i)]));
  FList = std::move(sorted);
  Changed();
}

// The one comparison behind searching, sorting and name lookup, so they agree on which lines are
// equal.
int TStringList::CompareStrings(std::string_view s1,
                                std::string_view s2) const {
  return CompareOrdinal(s1, s2, FCaseSensitive);
}

int TStringList::CompareOrdinal(std::string_view s1, std::string_view s2,
                                bool caseSensitive) {
  size_t n = std::min(s1.size(), s2.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so those above 127 come after ASCII even where char is signed.
    unsigned char a = static_cast<unsigned char>(s1[i]);
    unsigned char b = static_cast<unsigned char>(s2[i]);
    if (!caseSensitive) {
      a = FoldAscii(a);
      b = FoldAscii(b);
    }
    if (a != b) return a < b ? -1 : 1;
  }
  // When one line begins with the other, the shorter comes first: ab before abc.
  if (s1.size() == s2.size()) return 0;
  return s1.size() < s2.size() ? -1 : 1;
}

std::string TStringList::Names(int32_t index) const {
  const std::string& line = Strings(index);
  // The first separator divides the line: with '=' the line a=b=c has the name a and the value
  // b=c. A line without one has neither.
  size_t p = line.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

std::string TStringList::ValueFromIndex(int32_t index) const {
  const std::string& line = Strings(index);
  size_t p = line.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

void TStringList::SetValueFromIndex(int32_t index, std::string_view value) {
  std::string line = Names(index);
  line += FNameValueSeparator;
  line += value;
  // Put refuses a sorted list, so this raises EListError there.
  Put(index, line);
}

int32_t TStringList::IndexOfName(std::string_view name) const {
  // Scans even a sorted list, because the order covers whole lines and not names: a-b=1 sorts
  // before a=1 although the name a is shorter.
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& line = FList[static_cast<size_t>(i)].FString;
    size_t p = line.find(FNameValueSeparator);
    if (p != std::string::npos &&
        CompareStrings(std::string_view(line).substr(0, p), name) == 0)
      return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int32_t i = IndexOfName(name);
  // A missing name and a name with an empty value both answer an empty string; IndexOfName tells
  // them apart.
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  int32_t i = IndexOfName(name);
  // An empty value removes the line, and does nothing when the name is missing.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line(name);
  line += FNameValueSeparator;
  line += value;
  if (i < 0) {
    Add(line);
  } else if (FSorted) {
    // The name keeps its place in the order: only the value changes.
    FList[static_cast<size_t>(i)].FString = std::move(line);
    Changed();
  } else {
    Put(i, line);
  }
}

std::string TStringList::Text() const {
  std::string result;
  for (const auto& item : FList) {
    result += item.FString;
    // The last line gets a break too; SetText reads it back without adding an empty line.
    result += FLineBreak;
  }
  return result;
}

void TStringList::SetText(std::string_view value) {
  TUpdateScope update(*this);
  // The old lines are released before value is read, so value must not be a view of one of them.
  Clear();
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      Add(value.substr(start));
      break;
    }
    Add(value.substr(start, end - start));
    start = end + 1;
    // CR LF counts as one break, and either character alone is one as well.
    if (value[end] == '\r' && start < value.size() && value[start] == '\n')
      ++start;
  }
}

std::string TStringList::Delimited(char delimiter, char quote,
                                   bool strict) const {
  std::string result;
  for (size_t i = 0; i < FList.size(); ++i) {
    if (i > 0) result += delimiter;
    const std::string& s = FList[i].FString;
    // Outside strict mode an empty line is written as a pair of quotes; otherwise a list of one
    // empty line would give empty text and read back as no lines.
    bool needsQuotes = s.empty() && !strict;
    for (char c : s) {
      if (c == delimiter || c == quote || c == '\0' ||
          (!strict && static_cast<unsigned char>(c) <= ' ')) {
        needsQuotes = true;
        break;
      }
    }
    if (!needsQuotes) {
      result += s;
      continue;
    }
    result += quote;
    for (char c : s) {
      // A quote inside is doubled: with '"' the line a"b is written "a""b".
      if (c == quote) result += quote;
      result += c;
    }
    result += quote;
  }
  return result;
}

void TStringList::SetDelimited(std::string_view value, char delimiter,
                               char quote, bool strict) {
  // The delimiter is never a blank, so a tab or space used as delimiter is not skipped.
  auto isBlank = [&](char c) {
    return !strict && static_cast<unsigned char>(c) <= ' ' && c != delimiter;
  };
  TUpdateScope update(*this);
  Clear();
  size_t p = 0;
  const size_t n = value.size();
  while (p < n && isBlank(value[p])) ++p;
  // Each pass reads one item, then skips blanks and at most one delimiter. Outside strict mode
  // blanks alone also separate, so "a b" gives two items, and "a,,b" gives an empty one in the
  // middle.
  while (p < n) {
    std::string item;
    if (value[p] == quote) {
      ++p;
      // A quoted item without a closing quote runs to the end of the text.
      while (p < n) {
        if (value[p] == quote) {
          if (p + 1 < n && value[p + 1] == quote) {
            item += quote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += value[p++];
      }
    } else {
      while (p < n && value[p] != delimiter && !isBlank(value[p]))
        item += value[p++];
    }
    Add(item);
    while (p < n && isBlank(value[p])) ++p;
    if (p < n && value[p] == delimiter) {
      ++p;
      // A delimiter at the very end stands for one more, empty, item.
      if (p == n) Add("");
      while (p < n && isBlank(value[p])) ++p;
    }
  }
}

std::string TStringList::DelimitedText() const {
  return Delimited(FDelimiter, FQuoteChar, FStrictDelimiter);
}

void TStringList::SetDelimitedText(std::string_view value) {
  SetDelimited(value, FDelimiter, FQuoteChar, FStrictDelimiter);
}

// Uses a fixed comma and double quote whatever delimiter settings the list has.
std::string TStringList::CommaText() const { return Delimited(',', '"', false); }

void TStringList::SetCommaText(std::string_view value) {
  SetDelimited(value, ',', '"', false);
}

}  // namespace nx
