// The class library's string list: 8-bit lines, each with an untyped
// object pointer, optionally kept sorted. Descendants change the order by
// overriding CompareStrings.
#ifndef NX_PLATFORM_CLASSES_H
#define NX_PLATFORM_CLASSES_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nx {

enum class TOperation : uint8_t { opInsert, opRemove };
using enum TOperation;

// The minimal component base: a name, the class's name, and free
// notification, so that a component linked to another by a raw pointer
// hears when that one goes.
class TComponent {
public:
  TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  // Tells every component that asked for free notification.
  virtual ~TComponent();

  const std::string& Name() const noexcept { return FName; }
  virtual void SetName(std::string_view value) { FName = value; }
  virtual std::string ClassName() const { return "TComponent"; }
  // Called once the component's properties are all set.
  virtual void Loaded() {}

  // Component hears through Notification(this, opRemove) when this one is
  // destroyed; both directions are kept, so either may go first.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

protected:
  virtual void Notification(TComponent* component, TOperation operation);

private:
  std::string FName;
  std::vector<TComponent*> FFreeNotifies;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };
using enum TDuplicates;

class TStringList {
public:
  struct TStringItem {
    std::string FString;
    void* FObject = nullptr;
  };
  // Answers <0, 0 or >0 for the lines at Index1 and Index2.
  using TStringListSortCompare =
      std::function<int(TStringList& list, int32_t index1, int32_t index2)>;

  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  // Copies lines, objects and the list's settings from Source; the lines
  // are kept in Source's order, then sorted when this list is sorted.
  void Assign(const TStringList& source);

  // Runs after every change of the lines or their objects; a change made
  // between BeginUpdate and the matching EndUpdate runs it once, at the
  // end. The handler may read the list but must not change it.
  std::function<void(TStringList& sender)> OnChange;
  void BeginUpdate() noexcept { ++FUpdateCount; }
  void EndUpdate();
  int32_t UpdateCount() const noexcept { return FUpdateCount; }

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  int32_t Capacity() const { return static_cast<int32_t>(FList.capacity()); }
  void SetCapacity(int32_t value);

  // A sorted list places the line by Find and honours Duplicates.
  int32_t Add(std::string_view s);
  int32_t AddObject(std::string_view s, void* object);
  void AddStrings(const TStringList& strings);
  // Not allowed on a sorted list.
  void Insert(int32_t index, std::string_view s);
  void InsertObject(int32_t index, std::string_view s, void* object);
  void Delete(int32_t index);
  virtual void Clear();
  void Exchange(int32_t index1, int32_t index2);
  void Move(int32_t curIndex, int32_t newIndex);

  const std::string& Strings(int32_t index) const;
  const std::string& operator[](int32_t index) const { return Strings(index); }
  // Not allowed on a sorted list.
  void Put(int32_t index, std::string_view s);
  void* Objects(int32_t index) const;
  void PutObject(int32_t index, void* object);

  virtual int32_t IndexOf(std::string_view s) const;
  int32_t IndexOfObject(const void* object) const;
  // Binary search of a sorted list (on an unsorted one the answer is
  // meaningless): True when found; Index is the first equal line or the
  // place where S would be inserted.
  virtual bool Find(std::string_view s, int32_t& index) const;

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);

  virtual void Sort();
  virtual void CustomSort(const TStringListSortCompare& compare);

  // "Name=Value" lines.
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char value) { FNameValueSeparator = value; }
  // The part before the first separator; empty when the line has none.
  std::string Names(int32_t index) const;
  // The part after the first separator; empty when the line has none.
  std::string ValueFromIndex(int32_t index) const;
  void SetValueFromIndex(int32_t index, std::string_view value);
  std::string Values(std::string_view name) const;
  // An empty value deletes the line; a missing name adds one.
  void SetValue(std::string_view name, std::string_view value);
  int32_t IndexOfName(std::string_view name) const;

  // Every line followed by LineBreak; setting splits at CR, LF or CR LF.
  std::string Text() const;
  void SetText(std::string_view value);
  const std::string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(std::string value) { FLineBreak = std::move(value); }

  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char value) { FDelimiter = value; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char value) { FQuoteChar = value; }
  // Without StrictDelimiter, blanks and control characters separate
  // unquoted items as the delimiter does.
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool value) { FStrictDelimiter = value; }
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view value);
  // DelimitedText with ',' and '"', blanks separating.
  std::string CommaText() const;
  void SetCommaText(std::string_view value);

  // Orders two lines: <0, 0 or >0. The default is ordinal: bytes compare as
  // unsigned values, with the ASCII letters folded unless CaseSensitive.
  virtual int CompareStrings(std::string_view s1, std::string_view s2) const;
  // The ordinal comparison: the first differing byte decides (unsigned),
  // then the shorter string sorts first; without CaseSensitive the ASCII
  // letters a..z compare as A..Z and every other byte as it is.
  static int CompareOrdinal(std::string_view s1, std::string_view s2,
                            bool caseSensitive);

  // Raises EListError with Msg formatted with Data (a "%d" format).
  [[noreturn]] static void Error(const char* msg, int32_t data);

protected:
  void CheckIndex(int32_t index) const;
  // Tells OnChange, now or at the last EndUpdate.
  void Changed();
  virtual void InsertItem(int32_t index, std::string_view s, void* object);

private:
  std::string Delimited(char delimiter, char quote, bool strict) const;
  void SetDelimited(std::string_view value, char delimiter, char quote,
                    bool strict);
  void SortBy(const std::function<int(const TStringItem&,
                                      const TStringItem&)>& compare);

  std::vector<TStringItem> FList;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  char FNameValueSeparator = '=';
  char FDelimiter = ',';
  char FQuoteChar = '"';
  bool FStrictDelimiter = false;
  std::string FLineBreak = "\r\n";
  int32_t FUpdateCount = 0;
  bool FChangedInUpdate = false;
};

// The list error texts of the class library.
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError =
    "List capacity out of bounds (%d)";
inline constexpr const char* SDuplicateString =
    "String list does not allow duplicates";
inline constexpr const char* SSortedListError =
    "Operation not allowed on sorted list";

}  // namespace nx

#endif  // NX_PLATFORM_CLASSES_H
