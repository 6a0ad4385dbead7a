// The field classes a cursor dataset makes beyond the class library's: the
// memo field, which reads and writes its text in the stored form (UTF-16,
// or a locale's code page) so that a wide memo keeps every character
// through AsVariant, and the read-only key field "_Key" that shows the
// current record's bookmark as a Variant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "DB.h"
#include "nxllClasses.h"

namespace nx {

class TnxMemoField : public TMemoField {
public:
  static constexpr std::string_view StaticClassName = "TnxMemoField";
  using TnxSelf = TnxMemoField;
  explicit TnxMemoField(int32_t size = 0) : TMemoField(size) {}
  std::string ClassName() const override { return std::string(StaticClassName); }

  // Told by the dataset when the field is bound to the engine's field.
  void Bind(bool isWide, uint32_t codePage) noexcept {
    FIsWide = isWide;
    FCodePage = codePage;
  }
  bool IsWide() const noexcept { return FIsWide; }
  // 0: the field has no locale.
  uint32_t CodePage() const noexcept { return FCodePage; }

  // The text in the process code page; a wide memo loses what it cannot
  // show.
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  // The text as stored, as UTF-16.
  std::u16string AsWideText() const;
  // Empty text makes the field null.
  void SetAsWideText(std::u16string_view text);
  // Wide texts stay wide, for SetAsWideText.
  Variant Coerce(const Variant& value) const override;

private:
  // Transliterate set or cleared for the length of one operation.
  class TTransliterateGuard;
  bool FIsWide = false;
  uint32_t FCodePage = 0;
};

class TnxKeyAsVariantField : public TVariantField {
public:
  static constexpr std::string_view StaticClassName = "TnxKeyAsVariantField";
  using TnxSelf = TnxKeyAsVariantField;
  TnxKeyAsVariantField();
  std::string ClassName() const override { return std::string(StaticClassName); }

  // The elements of an array joined by ", ".
  std::string AsString() const override;
  std::u16string AsWideString() const override;
};

// Field classes by persisted name, for fields kept in stored forms.
class TnxFieldClass : public TnxClass {
public:
  virtual std::unique_ptr<TField> Create() const = 0;
  template <class T>
  class Of final : public TnxClassImpl<T, TnxFieldClass> {
  public:
    std::unique_ptr<TField> Create() const override { return std::make_unique<T>(); }
  };
};
using TnxFieldClassRef = const TnxFieldClass*;

TnxClassRegistry& nxFieldClassRegistry();
// Nil for a name not registered.
TnxFieldClassRef nxFindFieldClass(std::string_view name) noexcept;
void nxRegisterDatasetFieldClasses();
void nxUnregisterDatasetFieldClasses() noexcept;

}  // namespace nx
