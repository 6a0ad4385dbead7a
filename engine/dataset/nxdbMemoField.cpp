/*
 * Moves memo text between a dataset's blob streams and strings, turns the elements of a key
 * Variant into display text, and keeps field classes in a registry by name. The 8-bit accessors
 * force Transliterate on for wide memos. The wide ones switch it off and convert the stored bytes
 * here according to FIsWide and FCodePage, so Bind must have set those two before text is read or
 * written. A class can be found by name only between its registration and its removal.
 */
#include "nxdbMemoField.h"

#include "IcuCodePages.h"

#include "nxdbBlobStreams.h"
#include "nxllWideString.h"

namespace nx {

// ---------------------------------------------------------------- memo

class TnxMemoField::TTransliterateGuard {
public:
  // The prior value is taken before the body overwrites the flag, and the destructor puts it back
  // on an exception too. The const_cast lets const readers such as AsString use the guard.
  TTransliterateGuard(const TnxMemoField& field, bool value)
      : FField(const_cast<TnxMemoField&>(field)), FPrior(field.Transliterate) {
    FField.Transliterate = value;
  }
  ~TTransliterateGuard() { FField.Transliterate = FPrior; }
  TTransliterateGuard(const TTransliterateGuard&) = delete;
  TTransliterateGuard& operator=(const TTransliterateGuard&) = delete;

private:
  TnxMemoField& FField;
  bool FPrior;
};

std::string TnxMemoField::AsString() const {
  TDataSet* dataset = DataSet();
  if (!dataset || !dataset->GetActiveRecordBuffer()) return {};
  // A wide memo always converts: its bytes are no 8-bit text.
  const TTransliterateGuard guard(*this, Transliterate || FIsWide);
  auto& self = const_cast<TnxMemoField&>(*this);
  std::unique_ptr<TStream> stream = dataset->CreateBlobStream(self, bmRead);
  std::string text = nxReadBlobText(*stream);
  // Closed while the guard is still alive, so the stream sees the same Transliterate setting from
  // creation to close.
  nxCloseBlobStream(stream);
  return text;
}

void TnxMemoField::SetAsString(std::string_view value) {
  const TTransliterateGuard guard(*this, Transliterate || FIsWide);
  TMemoField::SetAsString(value);
}

std::u16string TnxMemoField::AsWideText() const {
  TDataSet* dataset = DataSet();
  if (!dataset || !dataset->GetActiveRecordBuffer()) return {};
  const TTransliterateGuard guard(*this, false);
  auto& self = const_cast<TnxMemoField&>(*this);
  std::unique_ptr<TStream> stream = dataset->CreateBlobStream(self, bmRead);
  const std::vector<uint8_t> bytes = nxReadBlobBytes(*stream);
  nxCloseBlobStream(stream);
  // Wide bytes are already UTF-16 and are only regrouped; others are decoded from the field's own
  // code page.
  if (FIsWide) return nxUtf16FromBytes(bytes);
  return nxStringToWideString({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                              FCodePage);
}

void TnxMemoField::SetAsWideText(std::u16string_view text) {
  // Tested before the dataset is looked at, so empty text goes through Clear and never opens a
  // blob stream for writing.
  if (text.empty()) {
    Clear();
    return;
  }
  TDataSet* dataset = DataSet();
  if (!dataset) throw EDatabaseError(Format(SFieldNotFound, FieldName()));
  const TTransliterateGuard guard(*this, false);
  std::unique_ptr<TStream> stream = dataset->CreateBlobStream(*this, bmWrite);
  if (FIsWide) {
    // The stream counts bytes, and each UTF-16 unit takes two: a text of 3 units writes 6 bytes.
    stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size() * 2));
  } else {
    const std::string stored = nxWideStringToString(text, FCodePage);
    stream->WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
  }
  nxCloseBlobStream(stream);
}

Variant TnxMemoField::Coerce(const Variant& value) const {
  // Returned untouched, because the inherited conversion could narrow the text before
  // SetAsWideText stores it.
  if (value.VarType() == varOleStr) return value;
  return TMemoField::Coerce(value);
}

// ----------------------------------------------------------------- key

TnxKeyAsVariantField::TnxKeyAsVariantField() {
  SetFieldName("_Key");
  SetFieldKind(fkCalculated);
  SetReadOnly(true);
}

std::string TnxKeyAsVariantField::AsString() const {
  const Variant value = Value();
  if (value.IsNull()) return {};
  if (value.VarType() != varVariantArray) return value.AsString();
  std::string text;
  for (const Variant& item : value.ItemsRef()) {
    // A null element adds no text but keeps its place between others: 5, Null, 7 gives "5, , 7".
    if (!text.empty()) text += ", ";
    text += item.IsNull() ? std::string() : item.AsString();
  }
  return text;
}

std::u16string TnxKeyAsVariantField::AsWideString() const {
  const Variant value = Value();
  if (value.IsNull()) return {};
  if (value.VarType() != varVariantArray) return value.AsWideString();
  std::u16string text;
  for (const Variant& item : value.ItemsRef()) {
    if (!text.empty()) text += u", ";
    text += item.IsNull() ? std::u16string() : item.AsWideString();
  }
  return text;
}

// ------------------------------------------------------------- classes

namespace {

template <class T>
const TnxFieldClass& FieldClassOf() {
  // One object for each T, so registering and unregistering name the same instance.
  static const TnxFieldClass::Of<T> classObject;
  return classObject;
}

}  // namespace

TnxClassRegistry& nxFieldClassRegistry() {
  static TnxClassRegistry registry;
  return registry;
}

TnxFieldClassRef nxFindFieldClass(std::string_view name) noexcept {
  // The cast yields null both for a failed lookup and for a registered class that is not a field
  // class.
  return dynamic_cast<TnxFieldClassRef>(nxFieldClassRegistry().Find(name));
}

void nxRegisterDatasetFieldClasses() {
  TnxClassRegistry& registry = nxFieldClassRegistry();
  registry.Register(TnxMemoField::StaticClassName, FieldClassOf<TnxMemoField>());
  try {
    registry.Register(TnxKeyAsVariantField::StaticClassName,
                      FieldClassOf<TnxKeyAsVariantField>());
  } catch (...) {
    // Takes back the first registration, so a failure leaves neither class registered by this
    // call.
    registry.Unregister(FieldClassOf<TnxMemoField>());
    throw;
  }
}

void nxUnregisterDatasetFieldClasses() noexcept {
  TnxClassRegistry& registry = nxFieldClassRegistry();
  registry.Unregister(FieldClassOf<TnxKeyAsVariantField>());
  registry.Unregister(FieldClassOf<TnxMemoField>());
}

}  // namespace nx
