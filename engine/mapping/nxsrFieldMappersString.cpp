/*
 * Converts string, character and byte array fields into other field types. When a mapping is
 * built, a mapper's CreateConverter checks the two field types, makes an instance holding lengths,
 * code pages and the trim switch, and stores a static function with a pointer to that instance in
 * the converter. For each value that function reads the source, cuts, trims and recodes as its
 * template switches say, and most string paths end in a shared Put step that cuts or refuses. The
 * converter only borrows the instance, so the returned mapper must outlive it. A null result
 * usually means the pair is not handled, but some character conversions need no instance and
 * return null with the converter filled.
 */
#include "nxsrFieldMappersString.h"

#include <algorithm>
#include <string>

#include "nxsdDataDictionaryField.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsrFieldMapperTexts.h"
#include "nxsrFieldMapperValues.h"

namespace nx {

// Members are initialised in the order the class declares them, not the order written here.
// EncodeCharSize reads the TargetCodePage member, so that one has to stay declared before it.
TnxTextFieldMapper::TnxTextFieldMapper(const TnxFieldDescriptor& sourceField,
                                       const TnxFieldDescriptor& targetField)
    : SourceType(sourceField.FieldType()),
      SourceLength(sourceField.fdLength()),
      Target(nxMapperTarget(targetField, false)),
      SourceCodePage(nxFieldCodePage(sourceField)),
      TargetCodePage(nxFieldCodePage(targetField)),
      Trim(nxTrimsBlanks(sourceField, targetField)),
      EncodeCharSize(nxMaxCharSize(TargetCodePage)) {}

void TnxTextFieldMapper::SetRoutine(std::string_view className, bool bestFit) {
  // The first three letters of the type name, its nxt prefix, are dropped: a TnxCharMapper into
  // nxtWideString gives an action ending in ".ToWideStringConvert", or "ConvertCheck" for the
  // checked form.
  Action = std::string(className) + ".To" + std::string(nxFieldTypeName(Target.Type).substr(3)) +
           (bestFit ? "Convert" : "ConvertCheck");
}

namespace {

using namespace mapper_detail;

// Each converter here returns this before its write step, so a refused value leaves the target as
// it was.
constexpr TnxErrorCode kStringNoFit = nxeValueDoesNotFit;

// ------------------------------------------------------ string to string

// Writes the 8-bit Text into the target: best fit cuts it at a character
// boundary, checked refuses it when it does not fit whole.
template <bool BestFit>
TnxErrorCode PutAnsi(const TnxTextFieldMapper& m, std::string_view text, void* target) {
  const size_t room = nxStringRoom(m.Target.Type, m.Target.Length);
  size_t n = text.size();
  if (n > room) {
    if constexpr (!BestFit) return kStringNoFit;
    // The cut may fall short of room: with room 5 and text made of two-byte characters, 4 bytes
    // are kept rather than half of the third character.
    n = nxAnsiCut(m.CutCodePage, text, room);
  }
  nxWriteAnsiString(m.Target.Type, target, text.data(), n);
  return 0;
}

// Units encoded into the target code page, then written as above.
template <bool BestFit>
TnxErrorCode PutEncoded(const TnxTextFieldMapper& m, uint32_t codePage, const char16_t* units,
                        size_t count, void* target) {
  // Sized for the worst case, each unit taking the longest character of the target code page: 10
  // units at 2 bytes each reserve 20 bytes. The fit is judged afterwards on n, the bytes really
  // produced, since the unit count does not tell it.
  TnxCharBuffer bytes(count * m.EncodeCharSize);
  size_t n = 0;
  nxEncodeText(codePage, {units, count}, bytes.Data(), bytes.Size(), n, m.Action);
  return PutAnsi<BestFit>(m, {bytes.Data(), n}, target);
}

// 8-bit text into an 8-bit string, through UTF-16 when Recode.
template <bool BestFit, bool Recode>
struct TAnsiToAnsi {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
    const size_t room = nxStringRoom(m.Target.Type, m.Target.Length);
    if constexpr (!Recode) {
      // The cut comes before the trim so that blanks laid bare by the cut go too: "AB  CD" with
      // room 4 becomes "AB  " and then "AB". The checked form only trims, so trailing blanks do
      // not make a text too long.
      if constexpr (BestFit) text = text.substr(0, nxAnsiCut(m.CutCodePage, text, room));
      if (m.Trim) text = text.substr(0, nxTrimmedLength(text.data(), text.size()));
      return PutAnsi<BestFit>(m, text, target);
    } else {
      // One unit per source byte is reserved, as decoding 8-bit text does not yield more units
      // than bytes.
      TnxWideBuffer units(text.size());
      size_t count = nxDecodeText(m.SourceCodePage, text, units.Data(), m.Action);
      // This first cut counts units while room counts bytes, so it only limits the work. A text
      // whose characters take two bytes may still be too long, and PutAnsi cuts it again by bytes.
      if constexpr (BestFit) count = nxWideCut(units.Data(), count, room);
      if (m.Trim) count = nxTrimmedLength(units.Data(), count);
      return PutEncoded<BestFit>(m, m.TargetCodePage, units.Data(), count, target);
    }
  }
};

// Between two single-byte code pages every character is one byte on both
// sides: a table gives the target byte of each source byte.
template <bool BestFit>
struct TAnsiByTable {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
    const size_t room = nxStringRoom(m.Target.Type, m.Target.Length);
    // One byte is one character here, so a plain byte count is a valid cut and no code page is
    // asked.
    if constexpr (BestFit) text = text.substr(0, std::min(text.size(), room));
    if (m.Trim) text = text.substr(0, nxTrimmedLength(text.data(), text.size()));
    // Tested after the trim, so blanks alone do not cause a refusal. Under best fit the text is
    // already within room and this never fires.
    if (text.size() > room) return kStringNoFit;
    // The table is there whenever this converter runs, because CreateIntoAnsi picks it only after
    // RecodeTableOf has returned one.
    const std::array<uint8_t, 256>& table = *m.RecodeTable;
    TnxCharBuffer bytes(text.size());
    // The index goes through uint8_t because char may be signed: byte 0xE4 would otherwise index
    // the table at -28 instead of 228.
    for (size_t i = 0; i < text.size(); ++i)
      bytes.Data()[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
    nxWriteAnsiString(m.Target.Type, target, bytes.Data(), text.size());
    return 0;
  }
};

// The table of two single-byte code pages, or nothing when either is
// another kind (or unknown, which the conversion itself reports).
std::unique_ptr<std::array<uint8_t, 256>> RecodeTableOf(const TnxTextFieldMapper& m) {
  // Both sides must be single-byte, or one source byte could not be mapped by itself. A null
  // result sends CreateIntoAnsi to the general route through UTF-16.
  if (nxMaxCharSize(m.SourceCodePage) != 1 || m.EncodeCharSize != 1) return nullptr;
  auto table = std::make_unique<std::array<uint8_t, 256>>();
  // The 256 conversions are paid for once per mapping, and each value then needs only lookups. A
  // byte that does not come out as exactly one target byte is entered as '?', which keeps source
  // and target text the same length.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    char16_t unit = 0;
    char out[4] = {};
    size_t n = 0;
    nxDecodeText(m.SourceCodePage, {&byte, 1}, &unit, m.Action);
    nxEncodeText(m.TargetCodePage, {&unit, 1}, out, sizeof out, n, m.Action);
    (*table)[b] = static_cast<uint8_t>(n == 1 ? out[0] : '?');
  }
  return table;
}

// UTF-16 text into an 8-bit string. The source needs no decoding, only a copy of its units, and
// PutEncoded then does the encoding and the final fit by bytes.
template <bool BestFit>
struct TWideToAnsi {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    // The length is found within SourceLength, so the buffer and the read that follow stay inside
    // the source field.
    const size_t length = nxWideStringLength(source, m.SourceLength);
    TnxWideBuffer units(length);
    nxReadWideUnits(source, length, units.Data());
    size_t count = length;
    if constexpr (BestFit)
      count = nxWideCut(units.Data(), count, nxStringRoom(m.Target.Type, m.Target.Length));
    // Trimming follows the best-fit cut, for the same reason as in TAnsiToAnsi: blanks that end up
    // last after the cut are removed as well.
    if (m.Trim) count = nxTrimmedLength(units.Data(), count);
    return PutEncoded<BestFit>(m, m.TargetCodePage, units.Data(), count, target);
  }
};

// Units into a wide string: best fit keeps what fits (never half a
// surrogate pair), checked refuses a text that does not fit whole.
template <bool BestFit>
TnxErrorCode PutWide(const TnxTextFieldMapper& m, const char16_t* units, size_t count,
                     void* target) {
  // Room and count are both in UTF-16 units here, so they compare directly and the text needs no
  // encoding before the test.
  const size_t room = nxStringRoom(nxtWideString, m.Target.Length);
  if (count > room) {
    if constexpr (!BestFit) return kStringNoFit;
    count = nxWideCut(units, count, room);
  }
  nxWriteWideString(target, units, count);
  return 0;
}

// 8-bit text into a wide string. Blanks are trimmed on the bytes before decoding, and the fit is
// tested on the decoded units, because a two-byte character takes two bytes in the source but may
// be one unit in the target.
template <bool BestFit>
struct TAnsiToWide {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
    if (m.Trim) text = text.substr(0, nxTrimmedLength(text.data(), text.size()));
    TnxWideBuffer units(text.size());
    const size_t count = nxDecodeText(m.SourceCodePage, text, units.Data(), m.Action);
    return PutWide<BestFit>(m, units.Data(), count, target);
  }
};

// Wide text into wide text, with no code page involved. Best fit cuts before it trims, after which
// PutWide finds nothing left to cut; checked trims first, so "AB" followed by three blanks fits a
// room of 2 when Trim is set.
template <bool BestFit>
struct TWideToWide {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    const size_t length = nxWideStringLength(source, m.SourceLength);
    TnxWideBuffer units(length);
    nxReadWideUnits(source, length, units.Data());
    size_t count = length;
    if constexpr (BestFit)
      count = nxWideCut(units.Data(), count, nxStringRoom(nxtWideString, m.Target.Length));
    if (m.Trim) count = nxTrimmedLength(units.Data(), count);
    return PutWide<BestFit>(m, units.Data(), count, target);
  }
};

// Works for converters whose only template switch is BestFit. TAnsiToAnsi has a second one,
// Recode, so CreateIntoAnsi spells out its choices by hand.
template <template <bool> class TProc>
TnxFieldConvertProc PickText(bool bestFit) {
  return bestFit ? &TProc<true>::Convert : &TProc<false>::Convert;
}

// Whether 8-bit text between the two code pages goes through UTF-16: they
// differ, or a multi-byte text may have to be cut.
bool AnsiRecodes(const TnxTextFieldMapper& m, uint32_t multiByteTarget) {
  // A field without a code page gives nothing to convert from or to, so the bytes are copied as
  // they are.
  if (m.SourceCodePage == 0 || m.TargetCodePage == 0) return false;
  if (m.SourceCodePage != m.TargetCodePage) return true;
  // With equal code pages, only a multi-byte text from a longer field takes the detour: length 20
  // into 10 recodes, while 10 into 20 copies the bytes directly.
  return multiByteTarget != 0 && m.SourceLength > m.Target.Length;
}

// SetRoutine has to run before the instance is used, since decoding and encoding pass Action
// along, and RecodeTableOf already does so while the mapping is being built.
template <class TMapper>
std::unique_ptr<TMapper> MakeInstance(const TnxFieldDescriptor& sourceField,
                                                 const TnxFieldDescriptor& targetField,
                                                 bool bestFit) {
  auto mapper = std::make_unique<TMapper>(sourceField, targetField);
  mapper->SetRoutine(TMapper::StaticClassName, bestFit);
  return mapper;
}

// 8-bit text (or a byte array read as text) into an 8-bit string field.
// Checked exists only when WithChecked (a byte array that may not fit has
// none).
template <class TMapper>
std::unique_ptr<TnxBaseFieldMapper> CreateIntoAnsi(const TnxFieldDescriptor& sourceField,
                                                   const TnxFieldDescriptor& targetField,
                                                   bool bestFit, bool trim,
                                                   TnxFieldConverter& converter) {
  auto mapper = MakeInstance<TMapper>(sourceField, targetField, bestFit);
  // A target without room gets no converter at all; the new instance is freed and the converter
  // argument stays untouched.
  if (mapper->Target.Length <= 0) return nullptr;
  // Overrides what the constructor worked out from the two fields. Byte arrays pass false, so
  // their trailing 0x20 bytes are kept as data.
  mapper->Trim = trim;
  const uint32_t multiByteTarget =
      mapper->TargetCodePage ? nxMultiByteCodePage(mapper->TargetCodePage) : 0;
  const bool recode = AnsiRecodes(*mapper, multiByteTarget);
  // A cut respects the characters of the code page the bytes are in.
  mapper->CutCodePage = recode ? multiByteTarget
                               : nxMultiByteCodePage(mapper->SourceCodePage
                                                         ? mapper->SourceCodePage
                                                         : mapper->TargetCodePage);
  // The assignment inside the condition is intended: it stores the table in the mapper and tests
  // it at once. When it is null the next branch takes over with the route through UTF-16.
  if (recode && (mapper->RecodeTable = RecodeTableOf(*mapper)))
    converter.Proc = PickText<TAnsiByTable>(bestFit);
  else if (recode)
    converter.Proc = bestFit ? &TAnsiToAnsi<true, true>::Convert : &TAnsiToAnsi<false, true>::Convert;
  else
    converter.Proc =
        bestFit ? &TAnsiToAnsi<true, false>::Convert : &TAnsiToAnsi<false, false>::Convert;
  // The pointer is stored untyped from a TMapper and read back by Of as a TnxTextFieldMapper, so
  // that base has to stay at the start of each mapper class.
  converter.Data = mapper.get();
  return mapper;
}

// The four 8-bit pairs.
template <class TMapper, TnxFieldType Source, TnxFieldType Target>
std::unique_ptr<TnxBaseFieldMapper> CreateAnsiToAnsi(const TnxFieldDescriptor& sourceField,
                                                     const TnxFieldDescriptor& targetField,
                                                     const TnxFieldMapperDescriptor* descriptor,
                                                     TnxFieldConverter& converter) {
  // The template arguments fix which pair a mapper class serves; a field of another type is turned
  // down before an instance is made.
  if (sourceField.FieldType() != Source || targetField.FieldType() != Target) return nullptr;
  return CreateIntoAnsi<TMapper>(sourceField, targetField, nxWantsBestFit(descriptor),
                                 nxTrimsBlanks(sourceField, targetField), converter);
}

// Byte arrays into byte arrays and GUIDs: the first bytes that fit.
TnxErrorCode BytesToBytes(const void* data, const void* source, void* target) {
  const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
  const int32_t room = m.Target.Type == nxtGuid ? 16 : m.Target.Length;
  // The lower bound of 0 matters because a negative length cast to size_t would become a huge copy
  // size. An array of 20 bytes into a GUID copies 16, one of 8 bytes copies 8.
  const auto n = static_cast<size_t>(std::max(0, std::min(m.SourceLength, room)));
  if (n) std::memcpy(target, source, n);
  return 0;
}

// ------------------------------------------------------- one character

// The digit a character stands for, or -1.
int DigitOf(uint32_t c) noexcept { return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1; }

// Boolean letters (upper case only) and digits; -1 for anything else.
int BooleanOf(uint32_t c) noexcept {
  switch (c) {
    case 'T':
    case 'Y': return 1;
    case 'F':
    case 'N': return 0;
    default: return DigitOf(c);
  }
}

// A character source: its one unit (an 8-bit byte or a UTF-16 unit).
template <bool Wide>
uint32_t CharOf(const void* source) noexcept {
  if constexpr (Wide)
    return Load<uint16_t>(source);
  else
    return Load<uint8_t>(source);
}

// From here on the switch of the inner Proc means checked, the reverse of BestFit in the string
// converters above. It is nested so that Pick can choose between the two forms once the outer
// arguments are fixed.
template <bool Wide>
struct TCharToBoolean {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      const uint32_t c = CharOf<Wide>(source);
      int v = BooleanOf(c);
      if constexpr (Checked) {
        // BooleanOf hands digits through, so '7' arrives as 7 and is refused here. Under best fit
        // it counts as true, like any digit but 0, and a character that is neither digit nor known
        // letter counts as false.
        if (v != 0 && v != 1) return kStringNoFit;
      } else if (v < 0) {
        v = 0;
      }
      Store<uint8_t>(target, v != 0 ? nxBooleanTrueByte : 0);
      return 0;
    }
  };
};

// The digit a character stands for, written by TPut: best fit takes a
// non-digit as 0, checked refuses it.
template <bool Wide, class TPut>
struct TCharDigit {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      int digit = DigitOf(CharOf<Wide>(source));
      if (digit < 0) {
        if constexpr (Checked) return kStringNoFit;
        digit = 0;
      }
      // The data pointer is only passed through. For number and currency targets it is the mapper
      // class, not an instance, so only a TPut that is always paired with an instance may read it.
      return TPut::template Put<Checked>(data, digit, target);
    }
  };
};

// Stores the digit as the target's own number type. A value from 0 to 9 fits each of them, so the
// checked switch has no effect and is left unnamed.
template <class D>
struct TPutNumber {
  template <bool>
  static TnxErrorCode Put(const void*, int digit, void* target) {
    if constexpr (std::is_floating_point_v<D>)
      StoreFloat<D>(target, static_cast<D>(digit));
    else
      Store<D>(target, static_cast<D>(digit));
    return 0;
  }
};

struct TPutCurrency {
  template <bool>
  static TnxErrorCode Put(const void*, int digit, void* target) {
    // Currency is held as a 64-bit count of ten-thousandths, so '7' is stored as 70000.
    Store<int64_t>(target, int64_t{digit} * 10000);
    return 0;
  }
};

// Unlike the other two, this one reads the instance for the target's scale and size, so
// CreateCharConverter sets it up in its second half. The digit is passed in ten-thousandths, '7'
// as 70000.
struct TPutBcd {
  template <bool Checked>
  static TnxErrorCode Put(const void* data, int digit, void* target) {
    return nxFitBcdField(TnxTextFieldMapper::Of(data).Target, __int128{digit} * 10000, Checked,
                         target);
  }
};

// Copies the character's storage bytes without conversion. A wide character into an array of
// length 1 keeps only its first stored byte.
template <bool Wide>
TnxErrorCode CharToByteArray(const void* data, const void* source, void* target) {
  const size_t width = Wide ? 2 : 1;
  std::memcpy(target, source, std::min<size_t>(width, TnxTextFieldMapper::Of(data).Target.Length));
  return 0;
}

// The one unit of a character source in UTF-16.
template <bool Wide>
char16_t UnitOf(const TnxTextFieldMapper& m, const void* source) {
  const uint32_t c = CharOf<Wide>(source);
  if constexpr (Wide) {
    return static_cast<char16_t>(c);
  } else {
    // Values below 0x80 are taken over without a decoding call; only the upper half depends on the
    // source code page.
    if (c < 0x80) return static_cast<char16_t>(c);
    const char byte = static_cast<char>(c);
    char16_t unit = 0;
    nxDecodeText(m.SourceCodePage, {&byte, 1}, &unit, m.Action);
    return unit;
  }
}

// The bytes of a character source in the target code page (or the byte
// itself when no conversion is asked for); a zero character is no byte.
template <bool Wide>
size_t CharBytes(const TnxTextFieldMapper& m, const void* source, bool recode, char (&bytes)[8]) {
  const uint32_t c = CharOf<Wide>(source);
  // A zero character ends up as an empty string, or as a zero byte in TCharToChar, and does not
  // reach the encoder.
  if (c == 0) return 0;
  if (!recode) {
    bytes[0] = static_cast<char>(c);
    return 1;
  }
  const char16_t unit = UnitOf<Wide>(m, source);
  size_t n = 0;
  if (!nxEncodeText(m.TargetCodePage, {&unit, 1}, bytes, sizeof bytes, n, m.Action)) return 0;
  return n;
}

// Into nxtChar: exactly one byte of the target code page. A character
// that needs two is refused when checked, and becomes the code page's
// default character under best fit, never a lone lead byte.
template <bool Wide, bool Recode>
struct TCharToChar {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      char bytes[8];
      const size_t n = CharBytes<Wide>(TnxTextFieldMapper::Of(data), source, Recode, bytes);
      if (n > 1) {
        if constexpr (Checked) return kStringNoFit;
        bytes[0] = '?';
      }
      // Zero bytes from CharBytes store a zero character, so bytes is not read while it is still
      // unset.
      Store<uint8_t>(target, n == 0 ? 0 : static_cast<uint8_t>(bytes[0]));
      return 0;
    }
  };
};

// A character into an 8-bit string. It is the whole text, so it either fits completely or, under
// best fit, leaves an empty string; two bytes with a room of 1 are not split.
template <bool Wide, bool Recode>
struct TCharToAnsi {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
      char bytes[8];
      size_t n = CharBytes<Wide>(m, source, Recode, bytes);
      // A short string keeps a zero byte as its one character.
      if (n == 0 && !Wide && !Recode && m.Target.Type == nxtShortString) {
        bytes[0] = 0;
        n = 1;
      }
      if (n > nxStringRoom(m.Target.Type, m.Target.Length)) {
        if constexpr (Checked) return kStringNoFit;
        n = 0;  // never a part of the character
      }
      nxWriteAnsiString(m.Target.Type, target, bytes, n);
      return 0;
    }
  };
};

// No checked form is needed, as one unit always fits the target. The wide source takes a plain
// two-byte copy instead, chosen in CreateCharConverter.
template <bool Wide>
TnxErrorCode CharToWideChar(const void* data, const void* source, void* target) {
  Store<uint16_t>(target, UnitOf<Wide>(TnxTextFieldMapper::Of(data), source));
  return 0;
}

template <bool Wide>
struct TCharToWide {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
      const char16_t unit = UnitOf<Wide>(m, source);
      // A zero unit gives an empty string, which passes the room test below even when the target
      // has no room.
      size_t n = unit != 0 ? 1 : 0;
      if (n > nxStringRoom(nxtWideString, m.Target.Length)) {
        if constexpr (Checked) return kStringNoFit;
        n = 0;
      }
      nxWriteWideString(target, &unit, n);
      return 0;
    }
  };
};

// Serves both character mappers in two stages: targets that need nothing from the fields first,
// then those that need an instance. A caller has to look at the converter as well as the result,
// because the first stage succeeds with a null return.
template <bool Wide, class TMapper>
std::unique_ptr<TnxBaseFieldMapper> CreateCharConverter(const TnxFieldMapperClass& cls,
                                                        const TnxFieldDescriptor& sourceField,
                                                        const TnxFieldDescriptor& targetField,
                                                        const TnxFieldMapperDescriptor* descriptor,
                                                        TnxFieldConverter& converter) {
  if (sourceField.FieldType() != (Wide ? nxtWideChar : nxtChar)) return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  const TnxFieldType type = targetField.FieldType();
  // Class-level converters.
  TnxFieldConvertProc proc = nullptr;
  if (type == nxtBoolean) {
    proc = Pick<TCharToBoolean<Wide>::template Proc>(bestFit);
  } else if (type == nxtCurrency) {
    proc = Pick<TCharDigit<Wide, TPutCurrency>::template Proc>(bestFit);
  } else {
    // The lambda is a template over the target's number type, so the two lookups below can turn
    // the run-time field type into the matching TPutNumber. Each gives null for types outside its
    // group.
    const auto number = [bestFit]<class D>() {
      return Pick<TCharDigit<Wide, TPutNumber<D>>::template Proc>(bestFit);
    };
    proc = ForIntegerTarget(type, number);
    if (!proc) proc = ForFloatTarget(type, number);
  }
  if (proc) {
    // The class object stands in as data because no instance exists. This holds only for
    // converters that never call Of, which would read it as a mapper.
    converter = {proc, &cls};
    return nullptr;
  }
  // The others read the instance.
  auto mapper = MakeInstance<TMapper>(sourceField, targetField, bestFit);
  // A wide source always has to be encoded for an 8-bit target. An 8-bit source is recoded only
  // when both code pages are known and differ; otherwise its byte is copied.
  const bool recode = !Wide ? mapper->SourceCodePage != 0 && mapper->TargetCodePage != 0 &&
                                  mapper->SourceCodePage != mapper->TargetCodePage
                            : true;
  switch (type) {
    case nxtByteArray:
      if (mapper->Target.Length >= 1) proc = &CharToByteArray<Wide>;
      break;
    case nxtBCD:
      // Decimals stops at 4 because the value handed on by TPutBcd carries four decimal places.
      // Units must exceed Decimals: 5 with 4 is accepted, 4 with 4 is not.
      if (mapper->Target.Decimals >= 0 && mapper->Target.Decimals <= 4 &&
          mapper->Target.Units > mapper->Target.Decimals && mapper->Target.Units <= 20)
        proc = Pick<TCharDigit<Wide, TPutBcd>::template Proc>(bestFit);
      break;
    case nxtChar:
      proc = recode ? Pick<TCharToChar<Wide, true>::template Proc>(bestFit)
                    : Pick<TCharToChar<Wide, false>::template Proc>(bestFit);
      break;
    case nxtWideChar:
      proc = Wide ? &CopyBytes<2> : &CharToWideChar<Wide>;
      break;
    case nxtShortString:
    case nxtNullString:
      if (mapper->Target.Length >= 1)
        proc = recode ? Pick<TCharToAnsi<Wide, true>::template Proc>(bestFit)
                      : Pick<TCharToAnsi<Wide, false>::template Proc>(bestFit);
      break;
    case nxtWideString:
      proc = Pick<TCharToWide<Wide>::template Proc>(bestFit);
      break;
    default: break;
  }
  // Reached for unsupported types and for targets that failed a length or scale test. The instance
  // is freed here and the converter stays as it was.
  if (!proc) return nullptr;
  converter = {proc, mapper.get()};
  return mapper;
}

}  // namespace

// Expands to the head of a CreateConverter definition, so each use is followed by its body. Only
// the two character mappers use cls, hence its maybe_unused mark, and the cursors are left unnamed
// because no mapper here needs them.
#define NX_DEFINE_TEXT_MAPPER(Name)                                                          \
  std::unique_ptr<TnxBaseFieldMapper> Name::CreateConverter(                                 \
      [[maybe_unused]] const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField, \
      InxFieldMapperCursor*, const TnxFieldDescriptor& targetField, InxFieldMapperCursor*,   \
      const TnxFieldMapperDescriptor* descriptor, TnxFieldConverter& converter)

#define NX_DEFINE_ANSI_PAIR_MAPPER(Name, Source, Target)                          \
  NX_DEFINE_TEXT_MAPPER(Name) {                                                    \
    return CreateAnsiToAnsi<Name, Source, Target>(sourceField, targetField, descriptor, \
                                                  converter);                      \
  }

NX_DEFINE_ANSI_PAIR_MAPPER(TnxShortStringToShortStringMapper, nxtShortString, nxtShortString)
NX_DEFINE_ANSI_PAIR_MAPPER(TnxShortStringToNullStringMapper, nxtShortString, nxtNullString)
NX_DEFINE_ANSI_PAIR_MAPPER(TnxNullStringToNullStringMapper, nxtNullString, nxtNullString)
NX_DEFINE_ANSI_PAIR_MAPPER(TnxNullStringToShortStringMapper, nxtNullString, nxtShortString)

#undef NX_DEFINE_ANSI_PAIR_MAPPER

NX_DEFINE_TEXT_MAPPER(TnxWideStringToAnsiStringMapper) {
  const TnxFieldType type = targetField.FieldType();
  if (sourceField.FieldType() != nxtWideString || (type != nxtShortString && type != nxtNullString))
    return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  auto mapper = MakeInstance<TnxWideStringToAnsiStringMapper>(sourceField, targetField, bestFit);
  if (mapper->Target.Length <= 0) return nullptr;
  // The cut is applied to encoded bytes, so it follows the target's code page, not anything of the
  // UTF-16 source.
  mapper->CutCodePage = nxMultiByteCodePage(mapper->TargetCodePage);
  converter = {PickText<TWideToAnsi>(bestFit), mapper.get()};
  return mapper;
}

NX_DEFINE_TEXT_MAPPER(TnxAnsiStringToWideStringMapper) {
  const TnxFieldType type = sourceField.FieldType();
  if ((type != nxtShortString && type != nxtNullString) ||
      targetField.FieldType() != nxtWideString)
    return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  auto mapper = MakeInstance<TnxAnsiStringToWideStringMapper>(sourceField, targetField, bestFit);
  converter = {PickText<TAnsiToWide>(bestFit), mapper.get()};
  return mapper;
}

NX_DEFINE_TEXT_MAPPER(TnxWideStringToWideStringMapper) {
  if (sourceField.FieldType() != nxtWideString || targetField.FieldType() != nxtWideString)
    return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  auto mapper = MakeInstance<TnxWideStringToWideStringMapper>(sourceField, targetField, bestFit);
  converter = {PickText<TWideToWide>(bestFit), mapper.get()};
  return mapper;
}

NX_DEFINE_TEXT_MAPPER(TnxByteArrayMapper) {
  if (sourceField.FieldType() != nxtByteArray) return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  const int32_t sourceLength = sourceField.fdLength();
  const int32_t targetLength = targetField.fdLength();
  switch (targetField.FieldType()) {
    case nxtByteArray:
    case nxtGuid: {
      // Checked only where every array fits, and fills a GUID.
      const bool whole = targetField.FieldType() == nxtGuid ? sourceLength >= 16
                                                             : sourceLength <= targetLength;
      // Decided on the declared lengths, once per mapping, since BytesToBytes itself never refuses
      // a value. A GUID needs at least 16 source bytes, and a longer array still passes with its
      // first 16.
      if (!bestFit && !whole) return nullptr;
      auto mapper = MakeInstance<TnxByteArrayMapper>(sourceField, targetField, bestFit);
      converter = {&BytesToBytes, mapper.get()};
      return mapper;
    }
    case nxtShortString:
    case nxtNullString:
      // The source must be strictly shorter: 10 bytes into length 11 get a checked converter, 10
      // into 10 do not.
      if (!bestFit && sourceLength >= targetLength) return nullptr;
      return CreateIntoAnsi<TnxByteArrayMapper>(sourceField, targetField, bestFit, false,
                                                converter);
    case nxtWideString: {
      // The target length is halved to count two-byte units, and again one must be left over: with
      // a target length of 22, a source of 10 bytes is accepted and one of 11 is not.
      if (!bestFit && sourceLength >= targetLength / 2) return nullptr;
      auto mapper = MakeInstance<TnxByteArrayMapper>(sourceField, targetField, bestFit);
      // Set after construction, as the constructor may have switched trimming on; the array's
      // bytes are all kept, as in the 8-bit case.
      mapper->Trim = false;
      converter = {PickText<TAnsiToWide>(bestFit), mapper.get()};
      return mapper;
    }
    default: return nullptr;
  }
}

// The first template argument selects the 8-bit source type, and cls is passed on because number,
// currency and Boolean targets use it as their converter data.
NX_DEFINE_TEXT_MAPPER(TnxCharMapper) {
  return CreateCharConverter<false, TnxCharMapper>(cls, sourceField, targetField, descriptor,
                                                   converter);
}

NX_DEFINE_TEXT_MAPPER(TnxWideCharMapper) {
  return CreateCharConverter<true, TnxWideCharMapper>(cls, sourceField, targetField, descriptor,
                                                      converter);
}

#undef NX_DEFINE_TEXT_MAPPER

}  // namespace nx
