// Unicode character categories of UTF-16 code units: the category set type
// (also stored in this 7-byte form by category separator filters), the
// table built from the category resource, and the one query the full-text
// separator asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace nx {

// The ordinal values are stored (category sets, resource records).
enum TnxCharacterCategory : uint8_t {
  // General categories.
  ccLetterUppercase,
  ccLetterLowercase,
  ccLetterTitlecase,
  ccMarkNonSpacing,
  ccMarkSpacingCombining,
  ccMarkEnclosing,
  ccNumberDecimalDigit,
  ccNumberLetter,
  ccNumberOther,
  ccSeparatorSpace,
  ccSeparatorLine,
  ccSeparatorParagraph,
  ccOtherControl,
  ccOtherFormat,
  ccOtherSurrogate,
  ccOtherPrivate,
  ccOtherUnassigned,
  ccLetterModifier,
  ccLetterOther,
  ccPunctuationConnector,
  ccPunctuationDash,
  ccPunctuationOpen,
  ccPunctuationClose,
  ccPunctuationInitialQuote,
  ccPunctuationFinalQuote,
  ccPunctuationOther,
  ccSymbolMath,
  ccSymbolCurrency,
  ccSymbolModifier,
  ccSymbolOther,
  // Bidirectional classes.
  ccLeftToRight,
  ccLeftToRightEmbedding,
  ccLeftToRightOverride,
  ccRightToLeft,
  ccRightToLeftArabic,
  ccRightToLeftEmbedding,
  ccRightToLeftoverride,
  ccPopDirectionalFormat,
  ccEuropeanNumber,
  ccEuropeanNumberSeparator,
  ccEuropeanNumberTerminator,
  ccArabicNumber,
  ccCommonNumberSeparator,
  ccBoundaryNeutral,
  ccSegmentSeparator,
  ccWhiteSpace,
  ccOtherNeutrals,
  // Other properties.
  ccComposed,
  ccNonBreaking,
  ccSymmetric,
  ccHexDigit,
  ccQuotationMark,
  ccMirroring,
  ccSpaceOther,
  ccAssigned,
};

inline constexpr int nxCharacterCategoryCount = ccAssigned + 1;

// A set of categories. Its stored form is 7 bytes: category c is bit
// (c mod 8) of byte (c div 8). Numbers that name no category (the 56th bit
// of the stored form, or an enum value beyond ccAssigned) are never members.
class TnxCharacterCategories {
public:
  static constexpr size_t kStoredSize = 7;
  using TStored = std::array<uint8_t, kStoredSize>;

  constexpr TnxCharacterCategories() noexcept = default;
  constexpr TnxCharacterCategories(
      std::initializer_list<TnxCharacterCategory> categories) noexcept {
    for (TnxCharacterCategory c : categories) Include(c);
  }

  // Every category.
  static constexpr TnxCharacterCategories All() noexcept {
    return FromBits(kAllBits);
  }
  static constexpr TnxCharacterCategories FromStored(
      std::span<const uint8_t, kStoredSize> stored) noexcept {
    uint64_t bits = 0;
    for (size_t i = 0; i < kStoredSize; ++i)
      bits |= uint64_t(stored[i]) << (8 * i);
    return FromBits(bits);
  }
  constexpr TStored ToStored() const noexcept {
    TStored stored{};
    for (size_t i = 0; i < kStoredSize; ++i)
      stored[i] = uint8_t(FBits >> (8 * i));
    return stored;
  }

  constexpr bool Contains(TnxCharacterCategory c) const noexcept {
    return (FBits & Bit(c)) != 0;
  }
  constexpr TnxCharacterCategories& Include(TnxCharacterCategory c) noexcept {
    FBits |= Bit(c);
    return *this;
  }
  constexpr TnxCharacterCategories& Exclude(TnxCharacterCategory c) noexcept {
    FBits &= ~Bit(c);
    return *this;
  }
  constexpr bool IsEmpty() const noexcept { return FBits == 0; }
  // True when the two sets have a category in common.
  constexpr bool Intersects(const TnxCharacterCategories& other) const noexcept {
    return (FBits & other.FBits) != 0;
  }

  friend constexpr TnxCharacterCategories operator+(
      TnxCharacterCategories a, TnxCharacterCategories b) noexcept {
    return FromBits(a.FBits | b.FBits);
  }
  friend constexpr TnxCharacterCategories operator*(
      TnxCharacterCategories a, TnxCharacterCategories b) noexcept {
    return FromBits(a.FBits & b.FBits);
  }
  friend constexpr TnxCharacterCategories operator-(
      TnxCharacterCategories a, TnxCharacterCategories b) noexcept {
    return FromBits(a.FBits & ~b.FBits);
  }
  friend constexpr bool operator==(TnxCharacterCategories a,
                                   TnxCharacterCategories b) noexcept = default;

private:
  static constexpr uint64_t kAllBits =
      (uint64_t(1) << nxCharacterCategoryCount) - 1;

  static constexpr uint64_t Bit(TnxCharacterCategory c) noexcept {
    return c < nxCharacterCategoryCount ? uint64_t(1) << c : 0;
  }
  static constexpr TnxCharacterCategories FromBits(uint64_t bits) noexcept {
    TnxCharacterCategories s;
    s.FBits = bits & kAllBits;
    return s;
  }

  uint64_t FBits = 0;
};

// The categories of every UTF-16 code unit, built from a category resource:
// records of a category number (1 byte), a range count n (int32) and n
// ranges of first and last code point (int32 each, inclusive), all
// little-endian, up to the end of the resource. Code points above $FFFF and
// below 0 are ignored, a range whose last lies before its first is skipped,
// and a record whose number names no category adds nothing. Pages of 256
// code units exist only where a record marks a code unit.
class TnxCharacterCategoryTable {
public:
  // A record cut short (or a negative count) raises EReadError; nothing of
  // the resource is kept then.
  static std::unique_ptr<TnxCharacterCategoryTable> Build(
      std::span<const uint8_t> resource);

  // Empty when the code unit's page is absent.
  TnxCharacterCategories Categories(char16_t codeUnit) const noexcept {
    const TPage* page = FPages[codeUnit >> 8].get();
    return page ? (*page)[codeUnit & 0xFF] : TnxCharacterCategories();
  }
  bool HasPage(uint8_t highByte) const noexcept { return FPages[highByte] != nullptr; }
  bool CharInCategories(char16_t codeUnit,
                        const TnxCharacterCategories& categories) const noexcept {
    const TPage* page = FPages[codeUnit >> 8].get();
    return page && (*page)[codeUnit & 0xFF].Intersects(categories);
  }

private:
  using TPage = std::array<TnxCharacterCategories, 256>;
  TnxCharacterCategoryTable() = default;
  void Mark(uint32_t first, uint32_t last, TnxCharacterCategory c);

  std::array<std::unique_ptr<TPage>, 256> FPages;
};

// The category resource the program carries (Unicode 3.0).
std::span<const uint8_t> nxCharacterCategoriesResource() noexcept;

// Builds the process-wide table once (any thread; exactly one build even
// when many threads ask at once). A failure leaves it unbuilt, so the next
// call tries again.
void nxLoadCharacterCategories();

// True when the code unit has one of the categories; builds the table on
// first use. Code units of pages without characters have no category.
bool nxCharInCategories(char16_t codeUnit,
                        const TnxCharacterCategories& categories);

// Test hooks of the process-wide table. Reset must not run while another
// thread uses the table.
namespace nxCharacterCategoriesTest {
// How often a build of the process-wide table began since the last Reset.
int LoadCount() noexcept;
bool IsLoaded() noexcept;
// Drops the table and clears the count; later builds read Resource (the carried one when none
// is given), which must outlive its use.
void Reset(std::optional<std::span<const uint8_t>> resource = std::nullopt);
}  // namespace nxCharacterCategoriesTest

}  // namespace nx
