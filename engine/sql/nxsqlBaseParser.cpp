#include "nxsqlBaseParser.h"

#include <algorithm>

#include "nxsrThreadContext.h"

namespace nx {

namespace {

bool LessNameIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto fold = [](char c) {
          return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
        };
        return uint8_t(fold(x)) < uint8_t(fold(y));
      });
}

// The decision list of the thread's last parse, its capacity kept for the
// next: a statement prepared after another allocates none.
thread_local std::vector<int32_t> tlSpareDecisions;
constexpr size_t kKeptDecisions = 1 << 16;

}  // namespace

TBaseParser::TBaseParser(const TTokenList* tokenList) : FTokenList(tokenList) {
  FDecisions.swap(tlSpareDecisions);
}

TBaseParser::~TBaseParser() {
  if (FDecisions.capacity() <= kKeptDecisions &&
      FDecisions.capacity() > tlSpareDecisions.capacity()) {
    FDecisions.swap(tlSpareDecisions);
  }
}

void TBaseParser::ResetForRecognize() {
  FBuilding = false;
  FTokenCursor = 0;
  FDecisionCursor = 0;
  FDecisionEnd = 0;
  FFrameTop = 0;
  FFurthestFailure = -1;
  FExpectedCount = 0;
  FTokenTests = 0;
  FDecisionCount = 0;
  FMemo.clear();
  FMemoDecisions.clear();
  FInPlace.clear();
}

void TBaseParser::ResetForBuild() {
  FDecisionEnd = FDecisionCursor;
  FBuilding = true;
  FTokenCursor = 0;
  FDecisionCursor = 0;
  FFrameTop = 0;
  // The builder replays the recorded decisions and never reads the memo:
  // give its storage back before the tree's nodes are made, which for a
  // long statement is a good part of the peak.
  std::unordered_map<uint64_t, TMemo>().swap(FMemo);
  std::vector<int32_t>().swap(FMemoDecisions);
  std::vector<TMemo*>().swap(FInPlace);
}

void TBaseParser::AbandonRecognize() noexcept {
  std::vector<int32_t>().swap(FDecisions);
  FDecisionCount = 0;
  FDecisionCursor = 0;
  FDecisionEnd = 0;
  FFrameTop = 0;
  FMemo.clear();
  std::vector<int32_t>().swap(FMemoDecisions);
  std::vector<TMemo*>().swap(FInPlace);
}

int32_t TBaseParser::GetExpectedKind(int32_t index) const {
  if (index < 0 || index >= FExpectedCount)
    throw EnxSqlParserError("Invalid failed token index");
  return FExpected[index];
}

std::string TBaseParser::GetExpectedTokensText() const {
  std::vector<std::string> names;
  for (int32_t i = 0; i < FExpectedCount; ++i) {
    const std::u16string wide = GetTokenName(FExpected[i]);
    std::string name(wide.size(), '\0');
    for (size_t k = 0; k < wide.size(); ++k) name[k] = char(uint8_t(wide[k]));
    if (name.size() == 1) name = name == "'" ? "\"'\"" : "'" + name + "'";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), LessNameIgnoringCase);
  // Names that differ only in case are different tokens; only exact
  // repeats go.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

void TBaseParser::CopyOutMemosPast(int32_t decision) {
  while (!FInPlace.empty()) {
    TMemo& memo = *FInPlace.back();
    if (memo.SliceStart + memo.SliceLength <= uint32_t(decision)) break;
    const auto from = FDecisions.begin() + memo.SliceStart;
    memo.SliceStart = uint32_t(FMemoDecisions.size());
    FMemoDecisions.insert(FMemoDecisions.end(), from, from + memo.SliceLength);
    memo.Copied = true;
    FInPlace.pop_back();
  }
}

void TBaseParser::RaiseStackOverflow() { throw EnxSqlParseStackOverflow("Parse stack overflow"); }

void TBaseParser::CheckTimeout() { nxCheckStartedOperationTimeout(); }

void TBaseParser::GrowDecisions(size_t count) {
  FDecisions.resize(std::max({count, 2 * FDecisions.size(), size_t(256)}));
}

void TBaseParser::RecordExpectedHere(int32_t kind) {
  if (FTokenCursor > FFurthestFailure) {
    FFurthestFailure = FTokenCursor;
    FExpected[0] = kind;
    FExpectedCount = 1;
  } else if (FTokenCursor == FFurthestFailure && FExpectedCount < kMaxExpected) {
    FExpected[FExpectedCount++] = kind;
  }
}

void TBaseParser::RaiseDecision() const {
  throw EnxSqlParserError("Invalid decision index");
}

bool TBaseParser::ReplayMemo(TMemo& memo) {
  if (!memo.Success) return false;
  // The replay writes from the cursor on: what is read in place past it
  // (this slice too, when the parse went back over it) is copied out first.
  CopyOutMemosPast(FDecisionCursor);
  const size_t need = size_t(FDecisionCursor) + memo.SliceLength;
  if (FDecisionCount < need) {
    if (FDecisions.size() < need) GrowDecisions(need);
    FDecisionCount = need;
  }
  const std::vector<int32_t>& from = memo.Copied ? FMemoDecisions : FDecisions;
  std::copy_n(from.begin() + memo.SliceStart, memo.SliceLength,
              FDecisions.begin() + FDecisionCursor);
  FDecisionCursor += int32_t(memo.SliceLength);
  FTokenCursor = memo.End;
  return true;
}

void TBaseParser::RememberOutcome(uint64_t key, bool success, int32_t decisionStart) {
  TMemo memo{success, false, FTokenCursor, uint32_t(decisionStart), 0};
  if (success) memo.SliceLength = uint32_t(FDecisionCursor - decisionStart);
  const auto [at, added] = FMemo.emplace(key, memo);
  if (added && memo.SliceLength > 0) FInPlace.push_back(&at->second);
}

}  // namespace nx
