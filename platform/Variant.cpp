/*
 * Implements a value that keeps a type tag beside either a small inline value or shared heap data,
 * and converts between the kinds. Integer reads, apart from a few that always fit, widen to 128
 * bits and are then checked against the target's range; text is read through AsString, which turns
 * wide strings into 8-bit ones. Impossible conversions throw cast errors, and values out of range
 * throw overflow errors. VarCompareValue builds on these conversions, while VarSameValue demands
 * equal tags. Wide strings can be refilled in place, using per-thread spares shared by ResetWide,
 * MakeWide and the allocator.
 */
#include "Variant.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "NumberFormat.h"

namespace nx {

namespace {

// Folds ASCII letters only and compares other bytes as they are, so the result does not depend on
// a locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The wide strings ResetWide makes: when the last variant lets one go, the
// freeing thread keeps its shared block and its buffer for its next
// ResetWide, so a variant read in turn as a number and as a text (a row's
// fields read into one variant) allocates nothing per read. One block and
// one buffer of up to KeptWideUnits per thread; longer ones are freed.
constexpr size_t KeptWideUnits = Variant::KeptWideUnits;

struct TWideSpares {
  void* Block = nullptr;
  // The block is raw memory whose type is forgotten, so its size is kept to make sure a later
  // request fits it exactly.
  size_t BlockSize = 0;
  std::u16string Text;
  // The thread's last wide string from ResetWide, held here as well: when
  // no variant holds it any more (only this reference is left), the next
  // ResetWide takes it as it is. A variant read in turn as a number and as
  // a text then neither frees nor makes a string per read.
  std::shared_ptr<std::u16string> Shared;
  ~TWideSpares();
};

// Set once the thread's spares are gone: a variant freed later in the
// thread's exit (a static's, another thread_local's) frees as usual.
thread_local bool tWideSparesGone = false;
// The flag above is a plain bool with no destructor, so it can still be read after this object is
// destroyed.
thread_local TWideSpares tWideSpares;

TWideSpares::~TWideSpares() {
  // Set before anything is released: Shared is destroyed after this body, and if that frees the
  // last reference, the allocator must use the plain delete instead of storing into an object that
  // is going away.
  tWideSparesGone = true;
  ::operator delete(Block);
  Block = nullptr;
}

template <class T>
struct TWideSpareAllocator {
  using value_type = T;
  TWideSpareAllocator() noexcept = default;
  template <class U>
  TWideSpareAllocator(const TWideSpareAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    // allocate_shared rebinds this allocator to its own combined block of counts and string and
    // asks for one of them, so n is 1 in the case worth keeping.
    if (n == 1 && !tWideSparesGone) {
      TWideSpares& spares = tWideSpares;
      if (spares.Block && spares.BlockSize == sizeof(T))
        return static_cast<T*>(std::exchange(spares.Block, nullptr));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && !tWideSparesGone) {
      TWideSpares& spares = tWideSpares;
      // Only one block is kept; when the place is taken, this one is freed below.
      if (!spares.Block) {
        spares.Block = p;
        spares.BlockSize = sizeof(T);
        return;
      }
    }
    ::operator delete(p);
  }
  template <class U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<U, std::u16string>) {
      // Runs when the last holder lets the string go. The larger buffer wins: with a spare of 20
      // units and a dying string of 100, the spare becomes the 100 and the string takes the 20 to
      // its destructor, which frees it.
      if (!tWideSparesGone && p->capacity() <= KeptWideUnits) {
        TWideSpares& spares = tWideSpares;
        if (spares.Text.capacity() < p->capacity()) spares.Text.swap(*p);
      }
    }
    p->~U();
  }
  template <class U>
  bool operator==(const TWideSpareAllocator<U>&) const noexcept {
    // The allocator has no state of its own, so memory obtained through one instance may be
    // returned through another.
    return true;
  }
};

// Round half to even into a wide integer; false for NaN, infinities and
// magnitudes no integer target can hold.
bool RoundToWide(double d, __int128& out) {
  // The limit lies below 2^127, about 1.7e38, so the cast that follows is defined for every value
  // let through.
  if (!std::isfinite(d) || std::fabs(d) > 1.0e38) return false;
  // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
  // gives 4.
  out = static_cast<__int128>(std::nearbyint(d));
  return true;
}

template <class T>
int Compare3(const T& a, const T& b) {
  // Uses only "<", so two values that cannot be ordered, such as NaN and 1, come out as equal;
  // callers with floats must sort out NaN first.
  return a < b ? -1 : (b < a ? 1 : 0);
}

TVariantRelationship FromOrder(int c) {
  return c < 0 ? TVariantRelationship::vrLessThan
               : (c > 0 ? TVariantRelationship::vrGreaterThan : TVariantRelationship::vrEqual);
}

}  // namespace

std::string VarTypeAsText(TVarType type) {
  if (type & varArray) return "Array " + VarTypeAsText(type & varTypeMask);
  switch (type & varTypeMask) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varUInt64: return "UInt64";
    case varString: return "String";
    case varFMTBcd: return "FMTBcd";
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "$";
  // An unlisted kind is written as four hexadecimal digits, highest first: 0x1234 gives "$1234".
  for (int shift = 12; shift >= 0; shift -= 4) s += hex[(type >> shift) & 0xF];
  return s;
}

// ---- construction ---------------------------------------------------------

template <class T>
Variant Variant::WithData(TVarType type, T value) {
  Variant v;
  v.type_ = type;
  // The payload is const because copies of the variant share it; a change in place would show in
  // all of them.
  v.data_ = std::make_shared<const T>(std::move(value));
  return v;
}

Variant::Variant(bool value) noexcept : type_(varBoolean) { v_.b = value; }
Variant::Variant(int32_t value) noexcept : type_(varInteger) { v_.i = value; }
Variant::Variant(int64_t value) noexcept : type_(varInt64) { v_.i = value; }
Variant::Variant(double value) noexcept : type_(varDouble) { v_.d = value; }
// Kept as the scaled integer, not as a double: 1.5 is held as 15000.
Variant::Variant(Currency value) noexcept : type_(varCurrency) { v_.i = value.Value; }
// A null pointer gives an empty string, not a Null variant.
Variant::Variant(const char* value) : Variant(std::string(value ? value : "")) {}
Variant::Variant(std::string value) : Variant(WithData(varString, std::move(value))) {}
Variant::Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
// Not const, so that ResetWide may fill it again while no copy shares it.
Variant::Variant(std::u16string value) : type_(varOleStr) {
  data_ = std::make_shared<std::u16string>(std::move(value));
}
Variant::Variant(const TBcd& value) : Variant(WithData(varFMTBcd, value)) {}

Variant Variant::Null() noexcept {
  Variant v;
  v.type_ = varNull;
  return v;
}

#define NX_VARIANT_FACTORY(Name, Type, Kind, Member) \
  Variant Variant::Name(Type value) noexcept {       \
    Variant v;                                       \
    v.type_ = Kind;                                  \
    v.v_.Member = value;                             \
    return v;                                        \
  }
// The last argument must be the member that the conversions read for that kind: signed kinds use i
// and unsigned ones u. A byte of 200 stored through u reads back as 200 in the wider type.
NX_VARIANT_FACTORY(FromShortInt, int8_t, varShortInt, i)
NX_VARIANT_FACTORY(FromByte, uint8_t, varByte, u)
NX_VARIANT_FACTORY(FromSmallint, int16_t, varSmallint, i)
NX_VARIANT_FACTORY(FromWord, uint16_t, varWord, u)
NX_VARIANT_FACTORY(FromLongWord, uint32_t, varLongWord, u)
NX_VARIANT_FACTORY(FromUInt64, uint64_t, varUInt64, u)
NX_VARIANT_FACTORY(FromSingle, float, varSingle, f)
NX_VARIANT_FACTORY(FromDateTime, TDateTime, varDate, d)
#undef NX_VARIANT_FACTORY

Variant Variant::FromBytes(std::vector<uint8_t> bytes, int32_t lowBound) {
  Variant v = WithData(varByteArray, std::move(bytes));
  v.lowBound_ = lowBound;
  return v;
}

Variant Variant::FromBytes(const void* data, size_t size, int32_t lowBound) {
  // Data may be null only when size is 0, which gives an empty array. The bytes are copied, so the
  // caller's buffer is free again after the call.
  const auto* p = static_cast<const uint8_t*>(data);
  return FromBytes(std::vector<uint8_t>(p, p + size), lowBound);
}

Variant Variant::FromArray(std::vector<Variant> items, int32_t lowBound) {
  Variant v = WithData(varVariantArray, std::move(items));
  v.lowBound_ = lowBound;
  return v;
}

// Booleans, currency and dates are left out, although IntegerValue can read them as integers.
bool Variant::IsOrdinal() const noexcept {
  switch (type_) {
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
      return true;
  }
  return false;
}

bool Variant::IsNumeric() const noexcept {
  return IsOrdinal() || IsFloat() || type_ == varCurrency || type_ == varFMTBcd;
}

// ---- errors -----------------------------------------------------------------

void Variant::CastError(TVarType target) const {
  // Control does not come back from here, which is why several conversions end in this call with
  // no return after it.
  throw EVariantTypeCastError("Could not convert variant of type (" + VarTypeAsText(type_) +
                              ") into type (" + VarTypeAsText(target) + ")");
}

void Variant::OverflowError(TVarType target) const {
  throw EVariantOverflowError("Overflow while converting variant of type (" +
                              VarTypeAsText(type_) + ") into type (" + VarTypeAsText(target) +
                              ")");
}

// ---- raw access -------------------------------------------------------------

const std::string& Variant::StrRef() const {
  // data_ is an untyped pointer and the tag alone tells what it points to, so the tag has to be
  // checked before the data is read as a string.
  if (type_ != varString) CastError(varString);
  return Data<std::string>();
}

const std::u16string& Variant::WideRef() const {
  if (type_ != varOleStr) CastError(varOleStr);
  return Data<std::u16string>();
}

// The two reuses below are what a reader filling one variant row after row
// meets; ResetWide keeps them apart from the making of a new string, whose
// larger frame they would otherwise share.
std::u16string& Variant::ResetWide() {
  // This relies on the order of the kind codes. Below varString, data_ can hold nothing but a wide
  // string; a kind with other heap data must have a code at or above varString, or the const_cast
  // further down would reach the wrong type.
  if (data_ && type_ < varString) {
    // The variant's wide string, or the one a number set in place kept:
    // refilled when unshared but for the thread's own hold on its last one.
    const long uses = data_.use_count();
    // With the thread's hold, an unshared string counts 2 and one also held by a copy of this
    // variant counts 3. In the second case the string is left alone and MakeWide supplies another,
    // so the copy keeps its text.
    if (uses == 1 ||
        (uses == 2 && !tWideSparesGone && data_.get() == tWideSpares.Shared.get())) {
      // Whoever held it before has let it go (the fence pairs with the
      // release of their reference).
      std::atomic_thread_fence(std::memory_order_acquire);
      // Every wide string is made as a mutable object (the constructor
      // above, or MakeWide).
      auto& text = *const_cast<std::u16string*>(static_cast<const std::u16string*>(data_.get()));
      // clear normally keeps the buffer, so a refill no longer than an earlier text needs no
      // allocation.
      text.clear();
      if (type_ != varOleStr) {
        type_ = varOleStr;
        lowBound_ = 0;
        v_ = {};
      }
      return text;
    }
  } else if (!tWideSparesGone) {
    TWideSpares& spares = tWideSpares;
    // Reached when the variant has no data or holds data of another kind. A spare string with a
    // long buffer is refused here and goes to MakeWide, which shrinks it before use.
    if (spares.Shared && spares.Shared.use_count() == 1 &&
        spares.Shared->capacity() <= KeptWideUnits) {
      // Only the thread holds it: whoever held it before has let it go.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::u16string& text = *spares.Shared;
      text.clear();
      // Lets go of the variant's former data and raises the count to 2, the state in which the
      // next ResetWide can refill the string in place.
      data_ = spares.Shared;
      type_ = varOleStr;
      lowBound_ = 0;
      v_ = {};
      return text;
    }
  }
  return MakeWide();
}

Variant& Variant::AssignShared(const Variant& other) noexcept {
  // Other may live inside the data this variant lets go (an array's item
  // assigned over the array): read it first.
  const auto type = other.type_;
  const auto lowBound = other.lowBound_;
  const auto value = other.v_;
  // A number may still carry the wide string it was set over. That leftover is not shared with the
  // copy, since a second holder would stop the source from refilling it.
  if (other.data_ && other.HoldsData())
    data_ = other.data_;
  else
    data_.reset();
  type_ = type;
  lowBound_ = lowBound;
  v_ = value;
  return *this;
}

// The value arrives as a copy, so it stays good even if it was read from an item that the reset
// frees.
void Variant::DropAndSetPlain(TVarType type, TValue value) noexcept {
  data_.reset();
  type_ = type;
  lowBound_ = 0;
  v_ = value;
}

std::u16string& Variant::MakeWide() {
  // ResetWide comes here when its quick reuses fail: the variant's own string is shared, the
  // thread's free one is too long, or none is free. The thread's string is still preferred;
  // otherwise a new one is built around the spare buffer.
  TWideSpares* spares = tWideSparesGone ? nullptr : &tWideSpares;
  if (spares && spares->Shared && spares->Shared.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    std::u16string& text = *spares->Shared;
    // Cleared first so that a shrink can give up the whole buffer; shrinking with the old text
    // inside would have to keep room for it.
    text.clear();
    // A long text is not kept for the thread's later ones.
    if (text.capacity() > KeptWideUnits) text.shrink_to_fit();
    data_ = spares->Shared;
    type_ = varOleStr;
    lowBound_ = 0;
    v_ = {};
    return text;
  }
  std::u16string kept;
  // The swap takes the buffer out of the spares, so it cannot be handed out twice. The buffer may
  // still contain the text of the string it came from, hence the clear that follows.
  if (spares) kept.swap(spares->Text);
  kept.clear();
  auto text = std::allocate_shared<std::u16string>(TWideSpareAllocator<std::u16string>(),
                                                   std::move(kept));
  std::u16string& ref = *text;
  // The thread's hold moves to the new string; one still held elsewhere
  // stays with its holders.
  if (spares) spares->Shared = text;
  // Moved, not copied, so the count ends at 2 when the thread holds the string too. A further
  // reference would make ResetWide treat the string as shared.
  data_ = std::move(text);
  type_ = varOleStr;
  lowBound_ = 0;
  v_ = {};
  return ref;
}

const std::vector<uint8_t>& Variant::BytesRef() const {
  if (type_ != varByteArray) CastError(varByteArray);
  return Data<std::vector<uint8_t>>();
}

const std::vector<Variant>& Variant::ItemsRef() const {
  if (type_ != varVariantArray) CastError(varVariantArray);
  return Data<std::vector<Variant>>();
}

int32_t Variant::LowBound() const {
  // BytesRef is called just for its check: a variant that is neither kind of array raises the cast
  // error.
  if (type_ != varVariantArray) BytesRef();
  return lowBound_;
}

int32_t Variant::HighBound() const {
  const size_t count = type_ == varVariantArray ? ItemsRef().size() : BytesRef().size();
  // Three items from low bound 1 end at 3. An empty array from 0 ends at -1, so a loop from low to
  // high does not run.
  return lowBound_ + static_cast<int32_t>(count) - 1;
}

const Variant& Variant::Item(int32_t index) const {
  const std::vector<Variant>& items = ItemsRef();
  // Subtracted in 64 bits, because a very low index minus a positive bound could overflow 32. With
  // low bound 1, index 1 is position 0 and index 0 gives -1, which is refused.
  const int64_t at = int64_t(index) - lowBound_;
  if (at < 0 || at >= static_cast<int64_t>(items.size()))
    throw EVariantBadIndexError("Variant or safe array index out of bounds");
  return items[static_cast<size_t>(at)];
}

// ---- conversions ------------------------------------------------------------

bool Variant::TextAsBoolean(const std::string& text, bool& value) const {
  if (EqualsNoCase(text, "True")) {
    value = true;
  } else if (EqualsNoCase(text, "False")) {
    value = false;
  } else {
    double d;
    // When this returns false, value has not been touched.
    if (!TryStrToFloat(text, d, DefaultFormatSettings())) return false;
    value = d != 0;
  }
  return true;
}

__int128 Variant::IntegerValue(TVarType target, __int128 lo, __int128 hi,
                               const TFormatSettings& fs) const {
  // 128 bits hold the signed and the unsigned 64-bit ranges alike, so one variable and one pair of
  // limits serve each integer target. An Empty variant leaves this at 0.
  __int128 r = 0;
  switch (type_) {
    case varEmpty: break;
    case varBoolean: r = v_.b ? -1 : 0; break;
    case varShortInt: case varSmallint: case varInteger: case varInt64: r = v_.i; break;
    case varByte: case varWord: case varLongWord: case varUInt64: r = v_.u; break;
    case varSingle:
      if (!RoundToWide(v_.f, r)) OverflowError(target);
      break;
    case varDouble: case varDate:
      if (!RoundToWide(v_.d, r)) OverflowError(target);
      break;
    // Divided as integers, because a double has only 53 bits of precision and could lose units of
    // a large amount.
    case varCurrency: r = RoundDivHalfEven(v_.i, Currency::Scale); break;
    case varFMTBcd: {
      int64_t x;
      if (!BcdToInt64(Data<TBcd>(), x)) OverflowError(target);
      r = x;
      break;
    }
    case varString: case varOleStr: {
      const std::string text = AsString(fs);
      int64_t x;
      double d;
      bool b;
      // Whole numbers are tried first, since a double would lose digits above 2^53:
      // "9007199254740993" stays exact here. "2.5" fails this test, is read as a float and rounds
      // to 2.
      if (TryStrToInt64(text, x)) {
        r = x;
      } else if (TryStrToFloat(text, d, fs)) {
        if (!RoundToWide(d, r)) OverflowError(target);
      } else if (EqualsNoCase(text, "True") || EqualsNoCase(text, "False")) {
        TextAsBoolean(text, b);
        r = b ? -1 : 0;
      } else {
        CastError(target);
      }
      break;
    }
    // Null and arrays end here, so a Null raises instead of counting as 0.
    default: CastError(target);
  }
  // Checked after rounding: for a byte, 255.4 becomes 255 and fits, while 255.5 becomes 256 and
  // overflows.
  if (r < lo || r > hi) OverflowError(target);
  return r;
}

int8_t Variant::AsShortInt(const TFormatSettings& fs) const {
  return static_cast<int8_t>(IntegerValue(varShortInt, INT8_MIN, INT8_MAX, fs));
}
uint8_t Variant::AsByte(const TFormatSettings& fs) const {
  return static_cast<uint8_t>(IntegerValue(varByte, 0, UINT8_MAX, fs));
}
int16_t Variant::AsSmallint(const TFormatSettings& fs) const {
  return static_cast<int16_t>(IntegerValue(varSmallint, INT16_MIN, INT16_MAX, fs));
}
uint16_t Variant::AsWord(const TFormatSettings& fs) const {
  return static_cast<uint16_t>(IntegerValue(varWord, 0, UINT16_MAX, fs));
}
int32_t Variant::AsInteger(const TFormatSettings& fs) const {
  // The kinds that always fit, without the wide range check: a field store
  // reads an integer value so per row.
  switch (type_) {
    case varShortInt: case varSmallint: case varInteger: return static_cast<int32_t>(v_.i);
    case varByte: case varWord: return static_cast<int32_t>(v_.u);
    default: return static_cast<int32_t>(IntegerValue(varInteger, INT32_MIN, INT32_MAX, fs));
  }
}
uint32_t Variant::AsLongWord(const TFormatSettings& fs) const {
  return static_cast<uint32_t>(IntegerValue(varLongWord, 0, UINT32_MAX, fs));
}
int64_t Variant::AsInt64(const TFormatSettings& fs) const {
  // The kinds that always fit, without the wide range check: a stored
  // routine reads its integer variables so per call.
  switch (type_) {
    case varShortInt: case varSmallint: case varInteger: case varInt64: return v_.i;
    // Unsigned 64-bit values are missing from this list because they may exceed INT64_MAX; they
    // take the checked path below.
    case varByte: case varWord: case varLongWord: return static_cast<int64_t>(v_.u);
    default: return static_cast<int64_t>(IntegerValue(varInt64, INT64_MIN, INT64_MAX, fs));
  }
}
uint64_t Variant::AsUInt64(const TFormatSettings& fs) const {
  return static_cast<uint64_t>(IntegerValue(varUInt64, 0, UINT64_MAX, fs));
}

bool Variant::AsBoolean(const TFormatSettings& fs) const {
  // Kinds without a case, such as Null and the arrays, drop out of the switch to the cast error at
  // the end.
  switch (type_) {
    case varEmpty: return false;
    case varBoolean: return v_.b;
    case varShortInt: case varSmallint: case varInteger: case varInt64: return v_.i != 0;
    case varByte: case varWord: case varLongWord: case varUInt64: return v_.u != 0;
    case varSingle: return v_.f != 0;
    case varDouble: case varDate: return v_.d != 0;
    case varCurrency: return v_.i != 0;
    case varFMTBcd: return !BcdIsZero(Data<TBcd>());
    case varString: case varOleStr: {
      const std::string text = AsString(fs);
      bool b;
      if (EqualsNoCase(text, "True") || EqualsNoCase(text, "False")) {
        TextAsBoolean(text, b);
        return b;
      }
      double d;
      // A numeric text counts by its value, so "0.0" is false although it is not empty.
      if (TryStrToFloat(text, d, fs)) return d != 0;
      break;
    }
  }
  CastError(varBoolean);
}

double Variant::AsDouble(const TFormatSettings& fs) const {
  switch (type_) {
    case varEmpty: return 0;
    case varBoolean: return v_.b ? -1 : 0;
    case varShortInt: case varSmallint: case varInteger: case varInt64:
      return static_cast<double>(v_.i);
    case varByte: case varWord: case varLongWord: case varUInt64:
      return static_cast<double>(v_.u);
    case varSingle: return v_.f;
    case varDouble: case varDate: return v_.d;
    case varCurrency: return Currency::FromRaw(v_.i).ToDouble();
    case varFMTBcd: return BcdToDouble(Data<TBcd>());
    case varString: case varOleStr: {
      const std::string text = AsString(fs);
      double d;
      // Numbers are tried before the two words. True is -1 here as well, so a Boolean and its text
      // give the same number.
      if (TryStrToFloat(text, d, fs)) return d;
      if (EqualsNoCase(text, "True")) return -1;
      if (EqualsNoCase(text, "False")) return 0;
      break;
    }
  }
  CastError(varDouble);
}

float Variant::AsSingle(const TFormatSettings& fs) const {
  if (type_ == varSingle) return v_.f;
  double d;
  try {
    d = AsDouble(fs);
  } catch (const EVariantTypeCastError&) {
    // Raised again so that the message names Single as the target, not the Double that was tried
    // on the way.
    CastError(varSingle);
  }
  // Only finite values can overflow: 1e39 is refused, being above FLT_MAX (about 3.4e38), while
  // infinities and NaN pass on to the cast.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) OverflowError(varSingle);
  return static_cast<float>(d);
}

Currency Variant::AsCurrency(const TFormatSettings& fs) const {
  Currency c;
  switch (type_) {
    case varEmpty: return c;
    case varCurrency: return Currency::FromRaw(v_.i);
    case varSingle:
      if (!Currency::TryFromDouble(v_.f, c)) OverflowError(varCurrency);
      return c;
    case varDouble: case varDate:
      if (!Currency::TryFromDouble(v_.d, c)) OverflowError(varCurrency);
      return c;
    case varFMTBcd:
      if (!BCDToCurr(Data<TBcd>(), c)) OverflowError(varCurrency);
      return c;
    case varString: case varOleStr: {
      const std::string text = AsString(fs);
      if (TryStrToCurr(text, c, fs)) return c;
      double d;
      if (TryStrToFloat(text, d, fs)) OverflowError(varCurrency);  // a number, but too big
      if (EqualsNoCase(text, "True")) return Currency::FromInt64(-1);
      if (EqualsNoCase(text, "False")) return c;
      CastError(varCurrency);
    }
    default: {
      // Booleans and integers: exact.
      const __int128 units = IntegerValue(varCurrency, INT64_MIN / Currency::Scale,
                                          INT64_MAX / Currency::Scale, fs);
      // The limits given above are the 64-bit ones divided by Scale, so this product fits the raw
      // value. The largest whole amount let through is 922337203685477.
      return Currency::FromRaw(static_cast<int64_t>(units * Currency::Scale));
    }
  }
}

TDateTime Variant::AsDateTime(const TFormatSettings& fs) const {
  switch (type_) {
    case varDate: return v_.d;
    case varString: case varOleStr: {
      TDateTime d;
      if (TryStrToDateTime(AsString(fs), d, fs)) return d;
      CastError(varDate);
    }
    default:
      try {
        // A number becomes a date with its value unchanged. A failure is raised again so that the
        // message names Date, not Double.
        return AsDouble(fs);
      } catch (const EVariantTypeCastError&) {
        CastError(varDate);
      }
  }
}

std::string Variant::AsString(const TFormatSettings& fs) const {
  switch (type_) {
    case varEmpty: return {};
    case varBoolean: return v_.b ? "True" : "False";
    case varShortInt: case varSmallint: case varInteger: case varInt64: return IntToStr(v_.i);
    case varByte: case varWord: case varLongWord: case varUInt64: return UIntToStr(v_.u);
    // Seven digits are about what a float holds. With more, the float nearest 0.1 would show its
    // error once widened, as 0.10000000149.
    case varSingle: return FloatToStrF(v_.f, TFloatFormat::ffGeneral, 7, 0, fs);
    case varDouble: return FloatToStr(v_.d, fs);
    case varCurrency: return CurrToStr(Currency::FromRaw(v_.i), fs);
    case varDate: return DateTimeToStr(v_.d, fs);
    case varString: return Data<std::string>();
    case varOleStr: return WideToAnsi(Data<std::u16string>());
    case varFMTBcd: return BcdToStr(Data<TBcd>(), fs);
  }
  CastError(varString);
}

std::u16string Variant::AsWideString(const TFormatSettings& fs) const {
  // Returned directly, because a detour through AsString would lose characters that the 8-bit code
  // page lacks. Other kinds are written as 8-bit text first and then widened.
  if (type_ == varOleStr) return Data<std::u16string>();
  try {
    return AnsiToWide(AsString(fs));
  } catch (const EVariantTypeCastError&) {
    CastError(varOleStr);
  }
}

TBcd Variant::AsBcd(const TFormatSettings& fs) const {
  TBcd r;
  switch (type_) {
    case varFMTBcd: return Data<TBcd>();
    case varCurrency:
      CurrToBCD(Currency::FromRaw(v_.i), r);
      return r;
    case varSingle: case varDouble: case varDate: {
      const double d = type_ == varSingle ? v_.f : v_.d;
      try {
        // A double that the BCD code refuses is reported as an overflow of this conversion, so
        // callers see the variant's own exception class.
        return DoubleToBcd(d);
      } catch (const EBcdError&) {
        OverflowError(varFMTBcd);
      }
    }
    case varUInt64:
      // Goes through decimal text because the default path below is limited to the signed 64-bit
      // range. A whole number has no decimal separator, so the fixed '.' does not depend on the
      // settings.
      TryStrToBcd(UIntToStr(v_.u), r, '.');
      return r;
    case varString: case varOleStr: {
      const std::string text = AsString(fs);
      if (TryStrToBcd(text, r, fs.DecimalSeparator)) return r;
      if (EqualsNoCase(text, "True")) return IntegerToBcd(-1);
      if (EqualsNoCase(text, "False")) return IntegerToBcd(0);
      CastError(varFMTBcd);
    }
    default:
      return IntegerToBcd(static_cast<int64_t>(IntegerValue(varFMTBcd, INT64_MIN, INT64_MAX, fs)));
  }
}

Variant Variant::AsType(TVarType type, const TFormatSettings& fs) const {
  // The copy may share its data with this variant. This is also the one way to ask for an array
  // kind: the switch has no case for arrays, so asking for one from another kind ends in the cast
  // error.
  if (type == type_) return *this;
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Null();
    case varBoolean: return Variant(AsBoolean(fs));
    case varShortInt: return FromShortInt(AsShortInt(fs));
    case varByte: return FromByte(AsByte(fs));
    case varSmallint: return FromSmallint(AsSmallint(fs));
    case varWord: return FromWord(AsWord(fs));
    case varInteger: return Variant(AsInteger(fs));
    case varLongWord: return FromLongWord(AsLongWord(fs));
    case varInt64: return Variant(AsInt64(fs));
    case varUInt64: return FromUInt64(AsUInt64(fs));
    case varSingle: return FromSingle(AsSingle(fs));
    case varDouble: return Variant(AsDouble(fs));
    case varCurrency: return Variant(AsCurrency(fs));
    case varDate: return FromDateTime(AsDateTime(fs));
    case varString: return Variant(AsString(fs));
    case varOleStr: return Variant(AsWideString(fs));
    case varFMTBcd: return Variant(AsBcd(fs));
  }
  CastError(type);
}

// ---- free functions ---------------------------------------------------------

std::string VarToStr(const Variant& v, const TFormatSettings& fs) {
  // AsString raises for Null, so Null is answered here, as an empty string.
  return v.IsNullOrEmpty() ? std::string() : v.AsString(fs);
}

std::u16string VarToWideStr(const Variant& v, const TFormatSettings& fs) {
  return v.IsNullOrEmpty() ? std::u16string() : v.AsWideString(fs);
}

namespace {

// These kinds fit a 128-bit integer once scaled. BCD values are not among them and are compared by
// BcdCompare instead.
bool IsExactNumber(TVarType t) {
  switch (t) {
    case varBoolean: case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64: case varCurrency:
      return true;
  }
  return false;
}

// Exact numbers scaled to ten-thousandths.
__int128 ScaledValue(const Variant& v) {
  if (v.VarType() == varCurrency) return v.AsCurrency().Value;
  // The largest unsigned value times 10000 is about 1.8e23, far inside 128 bits. On this scale
  // integer 2 is 20000 and currency 2.5 is 25000, so they compare without rounding.
  if (v.VarType() == varUInt64) return static_cast<__int128>(v.AsUInt64()) * Currency::Scale;
  return static_cast<__int128>(v.AsInt64()) * Currency::Scale;
}

TBcd ExactAsBcd(const Variant& v) {
  if (v.VarType() == varFMTBcd || v.VarType() == varCurrency || v.VarType() == varUInt64)
    return v.AsBcd();
  return IntegerToBcd(v.AsInt64());
}

}  // namespace

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b, const TFormatSettings& fs) {
  // The tests go from special kinds to plain numbers, and each relies on the earlier ones having
  // returned. Null, for example, must be gone before a conversion that would raise on it. Empty
  // and Null equal only their own kind and have no order.
  const TVarType ta = a.VarType(), tb = b.VarType();
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty())
    return ta == tb ? TVariantRelationship::vrEqual : TVariantRelationship::vrNotEqual;
  if (a.IsString() && b.IsString()) {
    // Two 8-bit strings compare as they are; if either side is wide, both are compared as wide
    // text.
    if (ta == varString && tb == varString) return FromOrder(a.StrRef().compare(b.StrRef()));
    return FromOrder(a.AsWideString(fs).compare(b.AsWideString(fs)));
  }
  if (ta == varVariantArray || tb == varVariantArray) {
    // The kinds are compared first, because LowBound and ItemsRef raise on a variant that is no
    // array. Equal sizes then make the index valid on both sides. Arrays are equal or not equal,
    // never less or greater.
    if (ta != tb || a.LowBound() != b.LowBound() || a.ItemsRef().size() != b.ItemsRef().size())
      return TVariantRelationship::vrNotEqual;
    for (size_t i = 0; i < a.ItemsRef().size(); ++i)
      if (VarCompareValue(a.ItemsRef()[i], b.ItemsRef()[i], fs) != TVariantRelationship::vrEqual)
        return TVariantRelationship::vrNotEqual;
    return TVariantRelationship::vrEqual;
  }
  if (a.IsByteArray() || b.IsByteArray()) {
    if (!(a.IsByteArray() && b.IsByteArray())) return TVariantRelationship::vrNotEqual;
    // Ordered byte by byte, a shorter array coming before a longer one that starts with it. Low
    // bounds play no part here, unlike in VarSameValue.
    return FromOrder(Compare3(a.BytesRef(), b.BytesRef()));
  }
  // A string meets a non-string: read it as the other side's kind.
  if (a.IsString() || b.IsString()) {
    const Variant& s = a.IsString() ? a : b;
    const Variant& o = a.IsString() ? b : a;
    const TVarType target = (o.VarType() == varDate || o.VarType() == varBoolean) ? o.VarType()
                            : o.VarType() == varFMTBcd ? varFMTBcd
                                                       : varDouble;
    // A text that cannot be read as the target raises out of the comparison: "abc" against 5
    // throws, while "10" against 9 becomes 10.0 and is greater. Neither side is a string
    // afterwards, so the recursion goes one level deep, and the sides keep their order.
    const Variant converted = s.AsType(target, fs);
    return a.IsString() ? VarCompareValue(converted, b, fs) : VarCompareValue(a, converted, fs);
  }
  // Handled before the numbers, where True is -1 and would sort below False. As booleans, False
  // comes first.
  if (ta == varBoolean && tb == varBoolean) return FromOrder(Compare3(a.AsBoolean(), b.AsBoolean()));
  if (IsExactNumber(ta) && IsExactNumber(tb)) return FromOrder(Compare3(ScaledValue(a), ScaledValue(b)));
  const bool aFloat = a.IsFloat() || ta == varDate, bFloat = b.IsFloat() || tb == varDate;
  // Pairs of integers, booleans and currency were settled above, so a pair without a float that
  // gets here involves a BCD. It is compared in decimal to avoid the rounding of a double.
  if (!aFloat && !bFloat) return FromOrder(BcdCompare(ExactAsBcd(a), ExactAsBcd(b)));
  const double x = a.AsDouble(fs), y = b.AsDouble(fs);
  // Compare3 would call NaN equal to anything, so it is answered here as not equal, even against
  // another NaN.
  if (std::isnan(x) || std::isnan(y)) return TVariantRelationship::vrNotEqual;
  return FromOrder(Compare3(x, y));
}

bool VarSameValue(const Variant& a, const Variant& b) {
  // Nothing is converted between kinds: Integer 1 and Int64 1 are not the same here, although
  // VarCompareValue finds them equal.
  if (a.VarType() != b.VarType()) return false;
  switch (a.VarType()) {
    case varEmpty: case varNull: return true;
    case varString: return a.StrRef() == b.StrRef();
    case varOleStr: return a.WideRef() == b.WideRef();
    case varByteArray: return a.LowBound() == b.LowBound() && a.BytesRef() == b.BytesRef();
    case varVariantArray: {
      const std::vector<Variant>& x = a.ItemsRef();
      const std::vector<Variant>& y = b.ItemsRef();
      // Sizes are compared before the loop so that one index serves both arrays; nested arrays are
      // followed by recursion.
      if (a.LowBound() != b.LowBound() || x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!VarSameValue(x[i], y[i])) return false;
      return true;
    }
    case varFMTBcd: return BcdCompare(a.AsBcd(), b.AsBcd()) == 0;
    case varSingle: return a.AsSingle() == b.AsSingle();
    // By the usual floating-point rule, a NaN is not the same as itself, while 0 and -0 are the
    // same.
    case varDouble: case varDate: return a.AsDouble() == b.AsDouble();
    case varBoolean: return a.AsBoolean() == b.AsBoolean();
    // Read as unsigned, because AsInt64 raises for values above INT64_MAX.
    case varUInt64: return a.AsUInt64() == b.AsUInt64();
    default: return a.AsInt64() == b.AsInt64();
  }
}

}  // namespace nx
