/*
 * Compiles LIKE patterns and evaluates the LIKE predicate over them. A pattern is cut at its '%'
 * signs into a prefix, middle segments and a suffix, and a text is matched by fixing both ends and
 * searching the segments left to right between them. The predicate is bound first, then answers
 * row by row: from the stored bytes where it can, otherwise through a Variant. A pattern that is
 * constant stays compiled across rows, while a changing one is compiled anew for the next row. The
 * same pattern text also tells the planner whether a key equality or key prefix can stand for the
 * predicate.
 */
#include "nxsqlCPLike.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlLiterals.h"
#include "nxsqlNode.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

// ------------------------------------------------------------- the pattern

namespace {

// Mask runs parallel to Text and tells a wildcard '_' from a literal one. With escape '!', 'a!_b'
// has Text "a_b" and Mask "xxx", while a plain 'a_b' has the same Text and Mask "x_x".
constexpr char16_t kAnyMark = u'_';
constexpr char16_t kFixedMark = u'x';

}  // namespace

// Builds the pieces once so that matching needs no further look at the pattern. 'ab%c_%d' gives
// the pieces "ab", "c_" and "d": prefix "ab", one segment "c_", suffix "d".
TnxSqlLikePattern::TnxSqlLikePattern(std::u16string_view pattern,
                                     const TnxLocaleDescriptor* locale,
                                     std::optional<char16_t> escape, bool ignoreCase)
    : FIgnoreCase(ignoreCase) {
  // The pieces between the '%' signs. Each run of literal characters is
  // folded on its own, so a case mapping that changes a run's length
  // cannot shift the '_' positions.
  std::vector<TPiece> pieces(1);
  std::u16string run;
  const auto flush = [&] {
    if (run.empty()) return;
    // The folded text may be longer or shorter than the run, so the mask below is sized from the
    // folded text to stay parallel. The run may have been moved from here and is cleared before it
    // is used again.
    std::u16string folded = ignoreCase ? nxSqlUpperWide(run, locale) : std::move(run);
    pieces.back().Text += folded;
    pieces.back().Mask.append(folded.size(), kFixedMark);
    run.clear();
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    // The character after an escape is literal whatever it is, so with escape '!' the pattern
    // 'a!%b' stays one piece "a%b" and does not split.
    if (escape && c == *escape && i + 1 < pattern.size()) {
      run += pattern[++i];
    } else if (escape && c == *escape) {
      run += c;  // a trailing escape character stands for itself
    } else if (c == u'_') {
      flush();
      pieces.back().Text += kAnyMark;
      pieces.back().Mask += kAnyMark;
    } else if (c == u'%') {
      // The pending run belongs to the piece on the left of the '%', so it must be flushed before
      // the new piece is added.
      flush();
      pieces.emplace_back();
    } else {
      run += c;
    }
  }
  flush();
  FAscii = true;
  for (TPiece& piece : pieces) {
    // An empty mask means no wildcard in the piece, which lets MatchAt and FindIn compare whole
    // strings instead of going character by character.
    if (piece.Mask.find(kAnyMark) == std::u16string::npos) piece.Mask.clear();
    for (const char16_t c : piece.Text) FAscii = FAscii && c < 0x80;
  }
  // The byte copy is made only when every character of every piece, after folding, is below 0x80,
  // so the narrowing loses nothing.
  if (FAscii)
    for (TPiece& piece : pieces) piece.Narrow.assign(piece.Text.begin(), piece.Text.end());

  // Without a '%' the whole pattern is the prefix and the text must have exactly its length: 'a_c'
  // matches "abc" but not "abcd".
  if (pieces.size() == 1) {
    FPrefix = std::move(pieces.front());
    FExactLength = true;
    return;
  }
  FMatchAll = true;
  // Holds for patterns of '%' signs alone, such as '%' or '%%', whose pieces are all empty.
  for (const TPiece& piece : pieces) FMatchAll = FMatchAll && piece.Text.empty();
  FPrefix = std::move(pieces.front());
  FSuffix = std::move(pieces.back());
  // An empty segment matches in place: it is left out.
  for (size_t i = 1; i + 1 < pieces.size(); ++i)
    if (!pieces[i].Text.empty()) FSegments.push_back(std::move(pieces[i]));
  std::string prefix;
  // AsciiPrefixOnly reads the flags, the segments, the prefix and the suffix, so it can run only
  // after all of them are set.
  if (AsciiPrefixOnly(prefix)) FStoredPrefix = std::move(prefix);
}

// These two specializations have to come before the templates below that use View, since the
// language requires a specialization to be declared before a use that would instantiate it.
template <>
std::u16string_view TnxSqlLikePattern::TPiece::View<std::u16string_view>() const noexcept {
  return Text;
}

template <>
std::string_view TnxSqlLikePattern::TPiece::View<std::string_view>() const noexcept {
  // Filled only when FAscii holds, so a caller must check that flag before it matches a byte view.
  return Narrow;
}

// With a mask the text is indexed without a bounds check, so the caller must ensure that index
// plus the piece's length lies within the text. MatchText does so by its length test, FindIn by
// its loop condition.
template <class TView>
bool TnxSqlLikePattern::TPiece::MatchAt(TView text, size_t index) const noexcept {
  const TView piece = View<TView>();
  if (Mask.empty()) return text.substr(index, piece.size()) == piece;
  for (size_t k = 0; k < piece.size(); ++k)
    if (Mask[k] != kAnyMark && text[index + k] != piece[k]) return false;
  return true;
}

// Returns the position just behind the first match at or after start, or -1. For "c_" in "abcd"
// from 0 with limit 4 the match is at 2 and the result is 4.
template <class TView>
int32_t TnxSqlLikePattern::TPiece::FindIn(TView text, size_t limit, size_t start) const noexcept {
  const TView piece = View<TView>();
  if (Mask.empty()) {
    // The text is cut at limit before the search, so a match cannot run into the characters
    // reserved for the suffix.
    const size_t at = text.substr(0, limit).find(piece, start);
    return at == TView::npos ? -1 : int32_t(at + piece.size());
  }
  for (size_t at = start; at + piece.size() <= limit; ++at)
    if (MatchAt(text, at)) return int32_t(at + piece.size());
  return -1;
}

// Taking the leftmost match of each segment is enough, because it leaves the most room for those
// that follow. 'ab%c_%d' over "abxcyd": prefix 2, suffix 1, limit 5; "c_" is found at 3 and ends
// at 5, so the text matches.
template <class TView>
bool TnxSqlLikePattern::MatchText(TView text) const noexcept {
  if (FMatchAll) return true;
  const size_t length = text.size();
  const size_t prefix = size_t(FPrefix.Length()), suffix = size_t(FSuffix.Length());
  // Prefix and suffix may not share characters: 'ab%ba' needs 4, so "aba" fails here although it
  // starts with "ab" and ends with "ba". The test also keeps the subtractions below from wrapping
  // around.
  if (length < prefix + suffix) return false;
  if (FExactLength && length != prefix) return false;
  if (prefix > 0 && !FPrefix.MatchAt(text, 0)) return false;
  if (suffix > 0 && !FSuffix.MatchAt(text, length - suffix)) return false;
  // The segments lie between the prefix and the suffix, never over either.
  const size_t limit = length - suffix;
  size_t position = prefix;
  for (const TPiece& segment : FSegments) {
    // Position starts at the prefix's length and FindIn never returns more than limit, so this
    // unsigned difference cannot wrap.
    if (limit - position < size_t(segment.Length())) return false;
    const int32_t end = segment.FindIn(text, limit, position);
    if (end < 0) return false;
    position = size_t(end);
  }
  return true;
}

// Accepts a case-sensitive pattern of plain ASCII text followed by '%' and nothing else. 'abc%'
// yields "abc"; 'abc', 'a_c%', '%abc' and 'abc%d' are refused, as is a prefix with a NUL in it.
bool TnxSqlLikePattern::AsciiPrefixOnly(std::string& prefix) const {
  if (!FAscii || FIgnoreCase || FMatchAll || FExactLength || !FSegments.empty() ||
      FSuffix.Length() != 0 || FPrefix.Length() == 0 || !FPrefix.Mask.empty() ||
      FPrefix.Narrow.size() != FPrefix.Text.size() ||
      FPrefix.Narrow.find('\0') != std::string::npos)
    return false;
  prefix = FPrefix.Narrow;
  return true;
}

bool TnxSqlLikePattern::Match(const char16_t* text, int32_t length) const {
  // A negative length is read as an empty text; unguarded, the cast would turn it into a huge
  // size.
  return MatchText(std::u16string_view(text, size_t(std::max(length, 0))));
}

namespace {

// The process default code page takes one byte per character.
bool SingleByteDefaultCodePage() {
  // The answer is kept per thread for the code page last seen. The default page is asked for on
  // every call, so a change of it is noticed, and a failed lookup is kept as false.
  thread_local uint32_t known = UINT32_MAX;
  thread_local bool singleByte = false;
  const uint32_t codePage = GetDefaultCodePage();
  if (codePage != known) {
    TCodePageInfo info;
    singleByte = GetCodePageInfo(codePage, info) && info.MaxCharSize == 1;
    known = codePage;
  }
  return singleByte;
}

// The text without its blanks at both ends; nothing when it holds only
// blanks (or nothing).
template <class TView>
std::optional<TView> WithoutBlanks(TView text) {
  constexpr auto blank = typename TView::value_type(' ');
  const size_t first = text.find_first_not_of(blank);
  if (first == TView::npos) return std::nullopt;
  // For "  ab " the first non-blank is at 2 and the last at 3, so 3 + 1 - 2 = 2 characters are
  // taken. Blanks inside the text stay.
  return text.substr(first, text.find_last_not_of(blank) + 1 - first);
}

// A padded value matches without its blanks at both ends; one of blanks
// only is kept whole.
template <class TView>
TView TrimmedOfBlanks(TView text) {
  return WithoutBlanks(text).value_or(text);
}

}  // namespace

bool TnxSqlLikePattern::MatchValue(const Variant& value, const TnxLocaleDescriptor* locale,
                                   bool trimBlanks) const {
  // This comes before the type test, so '%' accepts byte values too, while other patterns raise a
  // type mismatch for them.
  if (FMatchAll) return true;
  const TVarType type = value.VarType();
  if (type == varByte || type == varByteArray) TnxSqlNode::RaiseTypeMismatch("");
  // Bytes below 0x80 are ASCII in every single-byte code page, and no other
  // byte can equal an ASCII character of the pattern.
  if (type == varString && FAscii && !FIgnoreCase && SingleByteDefaultCodePage()) {
    const std::string_view bytes = value.StrRef();
    return MatchText(trimBlanks ? TrimmedOfBlanks(bytes) : bytes);
  }
  // The text without a copy where it can be: a wide value as it is, an
  // 8-bit one converted into a buffer of the thread's.
  thread_local std::u16string scratch;
  std::u16string_view text;
  if (type == varOleStr) {
    text = value.WideRef();
  } else if (type == varString) {
    const std::string& narrow = value.StrRef();
    // The buffer starts with one unit per byte and is then cut to the count the conversion
    // reports.
    scratch.resize(narrow.size());
    size_t count = 0;
    if (MultiByteToWideChars(CP_ACP, narrow, scratch.data(), scratch.size(), count)) {
      scratch.resize(count);
    } else {
      scratch = AnsiToWide(narrow);  // raises the conversion's error
    }
    // The view points into scratch, which must stay unchanged until the match is done.
    text = scratch;
  } else {
    scratch = value.AsWideString();
    text = scratch;
  }
  if (trimBlanks) text = TrimmedOfBlanks(text);
  if (!FIgnoreCase) return MatchText(text);
  // The pattern's literal text was folded when it was compiled, so only the value is folded here:
  // 'Ab%' holds "AB", and "abc" is compared as "ABC".
  const std::u16string folded = nxSqlUpperWide(text, locale);
  return MatchText(std::u16string_view(folded));
}

// Matches a text read in place. No result means that these bytes cannot decide and the caller must
// fetch the Variant and use MatchValue; it does not mean a mismatch.
std::optional<bool> TnxSqlLikePattern::MatchStored(const TnxSqlText& text,
                                                   const TnxLocaleDescriptor* locale,
                                                   bool trimBlanks) const {
  if (text.Value) return MatchValue(*text.Value, locale, trimBlanks);
  if (FMatchAll) return true;
  // Bytes are compared directly only if the text's own code page keeps ASCII bytes as ASCII;
  // otherwise the text is taken as UTF-16 units below.
  if (!text.Wide && FAscii && !FIgnoreCase && nxSqlCodePageKeepsAscii(text.CodePage)) {
    if (!trimBlanks) return MatchText(text.Narrow);
    // A stored text of blanks only is kept whole, but the Variant holds it
    // padded to the column's width: the Variant answers.
    const std::optional<std::string_view> trimmed = WithoutBlanks(text.Narrow);
    if (!trimmed) return std::nullopt;
    return MatchText(*trimmed);
  }
  std::u16string_view units;
  if (!nxSqlTextAsUnits(text, units)) return std::nullopt;
  if (trimBlanks) {
    const std::optional<std::u16string_view> trimmed = WithoutBlanks(units);
    if (!trimmed) return std::nullopt;
    units = *trimmed;
  }
  if (!FIgnoreCase) return MatchText(units);
  const std::u16string folded = nxSqlUpperWide(units, locale);
  return MatchText(std::u16string_view(folded));
}

// -------------------------------------------------------------- predicate

namespace {

using sqlnode_helpers::CloneUnder;

// The expression of one string literal holding Text.
std::unique_ptr<TnxSqlSimpleExpression> StringLiteralExpression(TnxSqlNode* parent,
                                                                std::u16string_view text) {
  // The tree is built from the outside in, so that each node gets its parent's address, and joined
  // from the inside out. Moving a unique_ptr leaves the node where it is, so those addresses stay
  // valid.
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<TnxSqlFacLit>(term.get());
  auto literal = std::make_unique<TnxSqlStringLiteral>(factor.get());
  // A literal without tokens keeps its text with the quotes doubled.
  std::u16string doubled;
  // The text O'Neil is stored as O''Neil, the form it would have between quotes in a statement.
  for (const char16_t c : text) doubled += c == u'\'' ? std::u16string(u"''") : std::u16string(1, c);
  literal->SetText(doubled);
  for (const char16_t c : text) literal->National = literal->National || c > 0xff;
  factor->SetLiteral(std::move(literal));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

bool LikeIsCharacterType(TnxFieldType t) {
  return t == nxtChar || t == nxtWideChar || t == nxtShortString || t == nxtNullString ||
         t == nxtWideString;
}

bool LikeIsBlobType(TnxFieldType t) {
  return t == nxtBlob || t == nxtBlobMemo || t == nxtBlobGraphic || t == nxtBlobWideMemo;
}

}  // namespace

TnxSqlCPLike::~TnxSqlCPLike() = default;

TnxSqlSimpleExpression* TnxSqlCPLike::SetTested(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  if (expression) expression->Reparent(this);
  // The in-place reader was bound to the old expression, so it is dropped before that expression
  // is destroyed.
  FTestedText.reset();
  Tested = std::move(expression);
  return Tested.get();
}

TnxSqlSimpleExpression* TnxSqlCPLike::SetPattern(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  if (expression) expression->Reparent(this);
  Pattern = std::move(expression);
  // The compiled form is built from both the pattern and the escape, so replacing either one
  // discards it.
  FCompiled.reset();
  return Pattern.get();
}

TnxSqlSimpleExpression* TnxSqlCPLike::SetEscape(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  if (expression) expression->Reparent(this);
  Escape = std::move(expression);
  FCompiled.reset();
  return Escape.get();
}

void TnxSqlCPLike::CheckConstant(TnxSqlContext* context) {
  // Evaluate begins by asking IsConstant, so the flag must be false until FCached holds a result.
  // It is set last; if Evaluate raises, the predicate stays non-constant.
  FConstancyKnown = true;
  FIsConstant = false;
  if (!Tested->IsConstant(context) || !Pattern->IsConstant(context) ||
      (Escape && !Escape->IsConstant(context)))
    return;
  Evaluate(context, FCached);
  FIsConstant = true;
}

void TnxSqlCPLike::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPLike>(source);
  // Clear drops the compiled pattern, the in-place reader and the key literal. None of them is
  // copied, since they belong to the source's own operands.
  Clear();
  IgnoreCase = other.IgnoreCase;
  Negated = other.Negated;
  Tested = CloneUnder(other.Tested, this);
  Pattern = CloneUnder(other.Pattern, this);
  Escape = CloneUnder(other.Escape, this);
}

bool TnxSqlCPLike::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPLike>(other);
  return o && o->IgnoreCase == IgnoreCase && o->Negated == Negated &&
         NodesEqual(Tested.get(), o->Tested.get()) && NodesEqual(Pattern.get(), o->Pattern.get()) &&
         NodesEqual(Escape.get(), o->Escape.get());
}

void TnxSqlCPLike::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  // The order of the reads must mirror SaveToStream exactly: escape, the two flags, pattern,
  // tested expression.
  Escape = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
  IgnoreCase = reader.ReadBoolean();
  Negated = reader.ReadBoolean();
  Pattern = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  Tested = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
}

void TnxSqlCPLike::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Escape.get());
  writer.WriteBoolean(IgnoreCase);
  writer.WriteBoolean(Negated);
  // Pattern and Tested are dereferenced unchecked and must be set; only the escape may be missing.
  writer.WriteNode(*Pattern);
  writer.WriteNode(*Tested);
}

std::u16string TnxSqlCPLike::GetSqlText() const {
  std::u16string text = Tested ? Tested->GetSqlText() : u"";
  if (Negated) text += u" NOT";
  text += u" LIKE " + (Pattern ? Pattern->GetSqlText() : u"");
  if (Escape) text += u" ESCAPE" + Escape->GetSqlText();
  if (IgnoreCase) text += u" IGNORE CASE";
  return text;
}

void TnxSqlCPLike::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  if (Tested) Tested->EnumNodes(callback, userData, data, enterQueries);
  if (Pattern) Pattern->EnumNodes(callback, userData, data, enterQueries);
  if (Escape) Escape->EnumNodes(callback, userData, data, enterQueries);
}

// Checks the operand types and fixes what stays the same for all rows. Text takes a pattern of its
// own type and a blob takes a string pattern; another tested type raises a statement error.
void TnxSqlCPLike::Bind(TnxSqlContext* context) {
  const TnxFieldType type = Tested->GetFieldType(context);
  if (LikeIsCharacterType(type)) {
    Pattern->CheckResultType(context, type);
  } else if (LikeIsBlobType(type)) {
    Pattern->CheckResultType(context, nxtNullString);
  } else {
    RaiseStatementError(Format("The LIKE operator cannot be applied to columns of type %s",
                               std::string(nxIsValidFieldType(type)
                                               ? nxFieldTypeDisplayNames[size_t(type)]
                                               : std::string_view("?"))));
  }
  FLocale = Tested->GetLocale(context);
  // Non-zero decimals mark a padded text, which is matched without its blanks at both ends.
  FTrim = Tested->GetDecimals(context) != 0;
  // The compiled pattern may outlive a row only if neither the pattern nor the escape can change,
  // so both must be constant.
  FPatternFixed = Pattern->IsConstant(context) && (!Escape || Escape->IsConstant(context));
  FTestedText = nxSqlTextInPlace() ? Tested->BindText(context) : nullptr;
  FCompiled.reset();
  FPatternIsNull = false;
  FBound = true;
}

// Returns the pattern for the current row, or null when the pattern or the escape is NULL.
// FCompiled owns the result and is returned as it is while set, so with a pattern that is not
// fixed the caller has to reset it after the row.
const TnxSqlLikePattern* TnxSqlCPLike::CompiledPattern(TnxSqlContext* context) {
  if (FCompiled) return FCompiled.get();
  if (FPatternIsNull) return nullptr;
  Variant pattern, escape;
  Pattern->GetValue(context, pattern);
  if (Escape) Escape->GetValue(context, escape);
  if (pattern.IsNullOrEmpty() || (Escape && escape.IsNullOrEmpty())) {
    // A NULL is remembered only for a fixed pattern; a changing one may have a value on the next
    // row.
    FPatternIsNull = FPatternFixed;
    return nullptr;
  }
  std::optional<char16_t> escapeChar;
  if (Escape) {
    // An empty escape text escapes nothing.
    const std::u16string text = escape.AsWideString();
    // Only the first UTF-16 unit counts as the escape character, so an escape of '!#' acts like
    // '!'.
    if (!text.empty()) escapeChar = text[0];
  }
  FCompiled = std::make_unique<TnxSqlLikePattern>(pattern.AsWideString(),
                                                  Pattern->GetLocale(context), escapeChar,
                                                  IgnoreCase);
  return FCompiled.get();
}

void TnxSqlCPLike::Evaluate(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FCached;
    return;
  }
  if (!FBound) Bind(context);
  const TnxSqlTruth truth = RowTruth(context);
  value = truth == nxSqlTruthUnknown ? Variant::Null() : Variant(truth == nxSqlTruthTrue);
}

TnxSqlTruth TnxSqlCPLike::EvaluateTruth(TnxSqlContext* context) {
  if (IsConstant(context)) return nxSqlValueToTruth(FCached, false);
  if (!FBound) Bind(context);
  return RowTruth(context);
}

// The first row always takes the long way, which compiles the pattern. With a fixed pattern
// FCompiled then stays set, and later rows can use the short paths here.
TnxSqlTruth TnxSqlCPLike::RowTruth(TnxSqlContext* context) {
  // A fixed pattern compiled on an earlier row, a column read in place: no
  // Variant. A text only the Variant can answer goes the long way (which
  // raises what it raises).
  if (FTestedText && FPatternFixed && FCompiled) {
    if (TnxSqlTruth truth; StoredPrefixTruth(truth)) return truth;
    TnxSqlText text;
    if (!FTestedText->Get(context, text)) return nxSqlTruthUnknown;
    if (const std::optional<bool> match = FCompiled->MatchStored(text, FLocale, FTrim))
      return nxSqlBoolToTruth(*match, Negated);
  }
  return RowTruthThroughValue(context);
}

// Tests a stored field's bytes for a plain prefix such as the "abc" of 'abc%'. The return value
// says whether the test applied; the answer itself is in truth. Padded columns are refused, as
// their leading blanks would have to be skipped.
bool TnxSqlCPLike::StoredPrefixTruth(TnxSqlTruth& truth) {
  const std::string_view prefix = FCompiled->StoredPrefix();
  if (prefix.empty() || FTrim) return false;
  const TnxSqlFieldProxy* const field = FTestedText->StoredTextField();
  if (!field || field->FieldType() != nxtNullString) return false;
  // Code page 0 is the process default, which may be set anew at any
  // time: resolved on every row, asked about only when it is another.
  const uint32_t codePage = ResolveCodePage(uint16_t(field->CodePage()));
  if (codePage != FAsciiCodePage) {
    if (!nxSqlCodePageKeepsAscii(codePage)) return false;
    // Remembers the last page found to keep ASCII, so that rows in the same page skip the
    // question.
    FAsciiCodePage = codePage;
  }
  // Read as the column reader reads it: no record or a null flag is NULL.
  const TnxSqlTableProxy& table = field->OwnerTable();
  const uint8_t* const record = table.RecordBuffer();
  // NULL has to be settled before the bytes are read, and it gives UNKNOWN even under NOT.
  if (!record || table.FieldsDescriptor().TestNullFlag(field->FieldIndex(), record)) {
    truth = nxSqlTruthUnknown;
    return true;
  }
  const bool match = TnxSqlStoredPrefixTest::FieldStartsWith(
      record + field->Offset(), field->TnxSqlFieldProxy::GetDataLength(), prefix);
  truth = nxSqlBoolToTruth(match, Negated);
  return true;
}

// Fills in a prefix test that can be run on the host's record without this predicate. It is
// offered only once bound and with a fixed pattern, and test is left untouched whenever the answer
// is false.
bool TnxSqlCPLike::GetHostPrefixTest(TnxSqlContext* context, TnxSqlStoredPrefixTest& test) {
  // RowTruth's first path, where MatchStored matches the text's bytes.
  if (IsConstant(context) || !FBound || !FTestedText || !FPatternFixed || FTrim ||
      !context || !context->HostRecordFields())
    return false;
  const int32_t index = FTestedText->HostTextField();
  if (index < 0) return false;
  TnxFieldDescriptor& field = context->HostRecordFields()->Field(index);
  if (field.FieldType() != nxtNullString ||
      !nxSqlCodePageKeepsAscii(uint16_t(field.GetStorageCodePage())))
    return false;
  // The fixed pattern as a row would compile it; one that raises is left
  // to the rows that reach it.
  const TnxSqlLikePattern* pattern = nullptr;
  try {
    // Because the pattern is fixed, what is compiled here stays in FCompiled for the rows as well.
    pattern = CompiledPattern(context);
  } catch (const std::exception&) {
    return false;
  }
  if (!pattern || pattern->StoredPrefix().empty()) return false;
  test.Prefix = pattern->StoredPrefix();
  test.Fields = context->HostRecordFields();
  test.FieldIndex = index;
  test.Offset = field.fdOffset();
  test.Size = field.fdLength();
  test.Negated = Negated;
  return true;
}

TnxSqlTruth TnxSqlCPLike::RowTruthThroughValue(TnxSqlContext* context) {
  Variant tested;
  TnxSqlText text;
  // Without an in-place reader the comma expression first fetches the value and then tests it.
  // NULL is decided before the pattern is compiled, so a row with a NULL tested value never
  // evaluates the pattern.
  const bool isNull = FTestedText ? !FTestedText->Get(context, text)
                                  : (Tested->GetValue(context, tested), tested.IsNullOrEmpty());
  if (isNull) return nxSqlTruthUnknown;
  const TnxSqlLikePattern* pattern = CompiledPattern(context);
  if (!pattern) return nxSqlTruthUnknown;
  bool match;
  try {
    std::optional<bool> stored;
    if (FTestedText) stored = pattern->MatchStored(text, FLocale, FTrim);
    if (stored) {
      match = *stored;
    } else {
      // With an in-place reader the Variant has not been fetched yet; it is needed only now that
      // the stored text gave no answer.
      if (FTestedText) Tested->GetValue(context, tested);
      match = pattern->MatchValue(tested, FLocale, FTrim);
    }
  } catch (...) {
    // A changing pattern must be dropped on the error path too, or CompiledPattern would hand this
    // row's pattern to the next row.
    if (!FPatternFixed) FCompiled.reset();
    throw;
  }
  if (!FPatternFixed) FCompiled.reset();
  return nxSqlBoolToTruth(match, Negated);
}

// Gives the pattern's text for planning, before any row is read. An escape, a non-constant or NULL
// pattern, or one whose evaluation raises a standard exception gives false. A null context is
// replaced by a temporary one, which IsCostly relies on.
bool TnxSqlCPLike::ConstantPatternText(TnxSqlContext* context, std::u16string& text) {
  text.clear();
  if (Escape) return false;
  try {
    TnxSqlContext own(nullptr, 0.0);
    TnxSqlContext* c = context ? context : &own;
    if (!Pattern->IsConstant(c)) return false;
    Variant value;
    Pattern->GetValue(c, value);
    if (value.IsNullOrEmpty()) return false;
    text = value.AsWideString();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// True when literal text stands before the first '%' and there is no '_'. 'ab%' and 'ab%cd' pass;
// 'ab', '%ab' and 'a_b%' do not.
bool TnxSqlCPLike::IsPrefixPattern(std::u16string_view text) {
  const size_t percent = text.find(u'%');
  return text.find(u'_') == std::u16string_view::npos && text.size() >= 2 &&
         percent != std::u16string_view::npos && percent >= 1;
}

bool TnxSqlCPLike::GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                                  bool& nullRelation, bool& exact, TnxSqlNode*& value,
                                  TnxSqlRelOp& op, TnxSqlFieldProxy*& field) {
  // The outputs are reset first, and field is cleared again on each refusal, because GetKeyColumn
  // may have set it by then.
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  field = nullptr;
  std::u16string text;
  bool direct = false;
  // A padded column matches without its leading blanks, which its keys
  // keep: '  abc' lies outside the range of 'abc%' and of 'abc', yet
  // matches both. Such a column is scanned.
  if (Escape || !Tested->GetKeyColumn(context, table, field, direct, false, resolve) ||
      Tested->GetDecimals(context) != 0 || !ConstantPatternText(context, text) ||
      text.find(u'_') != std::u16string::npos) {
    field = nullptr;
    return false;
  }
  std::u16string key;
  if (text.find(u'%') == std::u16string::npos) {
    // No wildcard is left at this point, as '_' was refused above: LIKE 'abc' becomes an equality
    // with the key 'abc', and NOT LIKE an inequality.
    key = text;
    op = Negated ? nxSqlRelNotEqual : nxSqlRelEqual;
  } else if (IsPrefixPattern(text)) {
    // For 'abc%' the '%' is at 3, so the key is 'abc'.
    key = text.substr(0, text.find(u'%'));
    op = Negated ? nxSqlRelNotPrefix : nxSqlRelPrefix;
  } else {
    field = nullptr;
    return false;
  }
  if (!FKeyValue) FKeyValue = StringLiteralExpression(this, key);
  value = FKeyValue.get();
  if (IgnoreCase || !direct) exact = false;
  return true;
}

// Stricter than IsPrefixPattern: the first wildcard must be the last character and a '%'. 'abc%'
// yields 'abc', while 'a%c%' fails because its first wildcard is at 1, not 3. Case, NOT and
// padding are not looked at here.
bool TnxSqlCPLike::PrefixOnlyPattern(TnxSqlContext* context, std::u16string& prefix) {
  prefix.clear();
  std::u16string text;
  if (!ConstantPatternText(context, text) || text.size() < 2 ||
      text.find_first_of(u"%_") != text.size() - 1 || text.back() != u'%')
    return false;
  prefix = text.substr(0, text.size() - 1);
  return true;
}

bool TnxSqlCPLike::RestrictsColumnOfTable(std::string_view tableName) {
  // The column must be qualified by this very table name, and neither pattern nor escape may
  // contain a column, so the restriction does not depend on another row.
  std::string qualifier, column;
  return Tested->GetColumnNames(qualifier, column) && nxSqlSameName(qualifier, tableName) &&
         !Pattern->ContainsColumnRef() && !(Escape && Escape->ContainsColumnRef());
}

bool TnxSqlCPLike::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  bool all = Tested->CollectColumnsOfTable(tableName, names);
  // The calls stand before the && so that every operand adds its names even after an earlier one
  // has returned false.
  all = Pattern->CollectColumnsOfTable(tableName, names) && all;
  return (!Escape || Escape->CollectColumnsOfTable(tableName, names)) && all;
}

// IgnoreCase and Negated keep their values; Assign and LoadFromStream set both afterwards.
void TnxSqlCPLike::Clear() {
  Tested.reset();
  Pattern.reset();
  Escape.reset();
  FCompiled.reset();
  FTestedText.reset();
  FKeyValue.reset();
}

bool TnxSqlCPLike::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Tested->DependsOnTable(context, table) || Pattern->DependsOnTable(context, table) ||
         (Escape && Escape->DependsOnTable(context, table));
}

bool TnxSqlCPLike::IsCostly() {
  std::u16string text;
  // Cheap means a constant pattern that starts with literal text, such as 'abc%'. '%abc' counts as
  // costly, and so does 'abc', which has no '%'.
  return !ConstantPatternText(nullptr, text) || !IsPrefixPattern(text);
}

bool TnxSqlCPLike::CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) {
  TnxSqlFieldProxy* field = nullptr;
  bool direct = false;
  // The decimals test shuts out padded columns for the same reason as in GetKeyRelation.
  return !IsCostly() && Tested->GetKeyColumn(context, table, field, direct, false, false) &&
         Tested->GetDecimals(context) == 0;
}

bool TnxSqlCPLike::GetFilterField(TnxSqlContext*, TnxSqlTableProxy* table,
                                  std::string& fieldName) {
  fieldName.clear();
  std::string qualifier, column;
  if (IsCostly() || !Tested->GetColumnNames(qualifier, column)) return false;
  // An unqualified column belongs to the table if the table has a field of that name; a qualified
  // one must name the table's alias or its real name.
  if (qualifier.empty() ? table->FindField(column) == nullptr
                        : !nxSqlSameName(qualifier, table->Alias()) &&
                              !nxSqlSameName(qualifier, table->TableName()))
    return false;
  fieldName = column;
  return true;
}

bool TnxSqlCPLike::UsesOuterReference(TnxSqlContext* context) {
  return Tested->HasOuterReference(context) || Pattern->HasOuterReference(context) ||
         (Escape && Escape->HasOuterReference(context));
}

bool TnxSqlCPLike::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Tested->IsRowIndependent(context, columnsAllowed) &&
         Pattern->IsRowIndependent(context, columnsAllowed) &&
         (!Escape || Escape->IsRowIndependent(context, columnsAllowed));
}

bool TnxSqlCPLike::ReferencesTable(std::string_view tableName) {
  return Tested->ReferencesTable(tableName) || Pattern->ReferencesTable(tableName) ||
         (Escape && Escape->ReferencesTable(tableName));
}

bool TnxSqlCPLike::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Tested->ReferencesColumn(tableName, columnName) ||
         Pattern->ReferencesColumn(tableName, columnName) ||
         (Escape && Escape->ReferencesColumn(tableName, columnName));
}

bool TnxSqlCPLike::DependsOnContext() {
  return Tested->DependsOnContext() || Pattern->DependsOnContext() ||
         (Escape && Escape->DependsOnContext());
}

// Turns UPPER(x) LIKE 'AB%' into x LIKE 'AB%' IGNORE CASE, which exposes the bare column. It makes
// one change per call and reports it with true; operands are simplified before the rewrite is
// tried.
bool TnxSqlCPLike::Simplify() {
  if (Tested->Simplify() || Pattern->Simplify() || (Escape && Escape->Simplify())) return true;
  TnxSqlSimpleExpression* argument = nullptr;
  if (!Tested->GetUpperArgument(argument) || !argument) return false;
  if (!IgnoreCase) {
    // Folding both sides answers as UPPER() does only when the pattern
    // has no letter UPPER() would change: 'AB%', not 'ab%'.
    std::u16string text;
    TnxSqlContext context(nullptr, 0.0);
    if (!Pattern->IsConstant(&context)) return false;
    Variant value;
    Pattern->GetValue(&context, value);
    if (value.IsNullOrEmpty()) return false;
    text = value.AsWideString();
    if (nxSqlUpperWide(text, Pattern->GetLocale(&context)) != text) return false;
  }
  // The argument lives inside the old Tested, which the assignment below destroys, so it has to be
  // cloned first.
  std::unique_ptr<TnxSqlSimpleExpression> inner(
      static_cast<TnxSqlSimpleExpression*>(argument->Clone(this).release()));
  Tested = std::move(inner);
  IgnoreCase = true;
  // The in-place reader belonged to the old expression and the compiled pattern to the old case
  // rule, so neither may survive the rewrite.
  ResetBinding();
  return true;
}

void TnxSqlCPLike::ResetBinding() {
  TnxSqlCP::ResetBinding();
  FCompiled.reset();
  FTestedText.reset();
  // A pattern that was NULL under the last binding may have a value under the next, so it must be
  // read again.
  FPatternIsNull = false;
  Tested->ResetBinding();
  Pattern->ResetBinding();
  if (Escape) Escape->ResetBinding();
}

void TnxSqlCPLike::PrepareFilter(TnxSqlContext* context) {
  Tested->GetFieldType(context);
  Pattern->GetFieldType(context);
  if (Escape) Escape->GetFieldType(context);
  // Binds unconditionally, even if already bound, so the pattern is compiled anew after this call.
  Bind(context);
}

bool TnxSqlCPLike::SetColumnName(std::string_view tableName, std::string_view columnName) {
  bool changed = Tested->SetColumnName(tableName, columnName);
  // Each operand is renamed in its own statement; joining the calls with || would skip the rest
  // after the first change.
  if (Pattern->SetColumnName(tableName, columnName)) changed = true;
  if (Escape && Escape->SetColumnName(tableName, columnName)) changed = true;
  return changed;
}

}  // namespace nx
