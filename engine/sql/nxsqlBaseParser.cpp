/*
 * Holds the state of a parse in two passes. The recognizing pass moves over the token list, writes
 * its choices as integers into FDecisions and remembers rule outcomes in FMemo; the building pass
 * then reads the same decisions again from the start. ResetForRecognize therefore comes before the
 * first pass and ResetForBuild straight after it. Failed token tests are gathered at the furthest
 * token reached and become the text of expected names. A capture records one rule's whole effect,
 * so that Replay can repeat it wherever the same token kinds come up again.
 */
#include "nxsqlBaseParser.h"

#include <algorithm>

#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Folds only a to z, so the order does not depend on the C locale. Bytes compare as unsigned,
// which puts names with bytes above 127 after the ASCII ones.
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
// 65536 entries, 256 KB: a longer list is freed with its parser and does not stay with the thread.
constexpr size_t kKeptDecisions = 1 << 16;

}  // namespace

// The swap leaves the thread's spare empty, so a second parser alive on the same thread starts
// with its own list. Old values may still stand in the list; FDecisionCount, not the vector's
// size, tells how many entries are in use.
TBaseParser::TBaseParser(const TTokenList* tokenList) : FTokenList(tokenList) {
  FDecisions.swap(tlSpareDecisions);
}

TBaseParser::~TBaseParser() {
  // The larger of the two lists stays with the thread; the smaller one, now in FDecisions, is
  // freed with the parser.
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
  // Lies before the first token, so that a failure at token 0 already counts as further and starts
  // the expected list.
  FFurthestFailure = -1;
  FExpectedCount = 0;
  FTokenTests = 0;
  FReplays = 0;
  FDecisionCount = 0;
  FMemoTop = -1;
  FMemo.clear();
  FMemoDecisions.clear();
  // Its pointers lead into FMemo, so the two must be emptied together.
  FInPlace.clear();
}

void TBaseParser::ResetForBuild() {
  // Where recognition stopped is where the replay must end; it has to be taken before the cursor
  // goes back to 0.
  FDecisionEnd = FDecisionCursor;
  FBuilding = true;
  FTokenCursor = 0;
  FDecisionCursor = 0;
  FFrameTop = 0;
  FMemoTop = -1;
  // The builder replays the recorded decisions and never reads the memo:
  // give its storage back before the tree's nodes are made, which for a
  // long statement is a good part of the peak.
  std::unordered_map<uint64_t, TMemo>().swap(FMemo);
  std::vector<int32_t>().swap(FMemoDecisions);
  std::vector<TMemo*>().swap(FInPlace);
}

// Swapping with an empty vector drops the capacity too, so the destructor has nothing to hand to
// the thread. The furthest failure and its expected kinds stay, and can still be reported
// afterwards.
void TBaseParser::AbandonRecognize() noexcept {
  std::vector<int32_t>().swap(FDecisions);
  FDecisionCount = 0;
  FDecisionCursor = 0;
  FDecisionEnd = 0;
  FFrameTop = 0;
  FMemoTop = -1;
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
    // A one-character name is quoted: a comma gives ',' and the apostrophe itself goes into double
    // quotes.
    if (name.size() == 1) name = name == "'" ? "\"'\"" : "'" + name + "'";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), LessNameIgnoringCase);
  // Names that differ only in case are different tokens; only exact
  // repeats go.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names give "A or B", three give "A, B or C".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// Saves remembered slices that still lie in FDecisions before entries from decision on are
// overwritten. The walk from the back stops at the first slice ending at or before decision, which
// relies on slice ends not decreasing toward the back. With ends 4, 9 and 12 and decision 7, the
// last two are copied and the first stays.
void TBaseParser::CopyOutMemosPast(int32_t decision) {
  while (!FInPlace.empty()) {
    TMemo& memo = *FInPlace.back();
    if (memo.SliceStart + memo.SliceLength <= uint32_t(decision)) break;
    const auto from = FDecisions.begin() + memo.SliceStart;
    // From here SliceStart counts in FMemoDecisions, so the source iterator has to be taken first.
    memo.SliceStart = uint32_t(FMemoDecisions.size());
    FMemoDecisions.insert(FMemoDecisions.end(), from, from + memo.SliceLength);
    memo.Copied = true;
    FInPlace.pop_back();
  }
}

void TBaseParser::RaiseStackOverflow() { throw EnxSqlParseStackOverflow("Parse stack overflow"); }

void TBaseParser::CheckTimeout() { nxCheckStartedOperationTimeout(); }

// At least doubles, so that repeated growth stays cheap: from 256 entries a need of 257 gives 512,
// a need of 2000 gives 2000.
void TBaseParser::GrowDecisions(size_t count) {
  FDecisions.resize(std::max({count, 2 * FDecisions.size(), size_t(256)}));
}

void TBaseParser::RecordExpectedHere(int32_t kind) {
  if (FCapture) {
    // A failure is recorded only at or past the furthest one so far.
    const int32_t offset = FTokenCursor - FCaptureStart;
    if (offset > FCapture->ExpectedOffset) {
      FCapture->ExpectedOffset = offset;
      FCapture->Expected.clear();
    }
    FCapture->Expected.push_back(kind);
  }
  // Failures at tokens 5, 7, 7 and 6 leave the two kinds of token 7: a further one restarts the
  // list, an equal one joins it, an earlier one is ignored. Kinds past kMaxExpected are dropped.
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

// Repeats a rule's remembered outcome without running it. A failure moves nothing; a success
// appends the rule's decisions and moves both cursors to where the rule left them.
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
  // Chosen only after the copying out, which may just have moved this very slice and set Copied.
  const std::vector<int32_t>& from = memo.Copied ? FMemoDecisions : FDecisions;
  std::copy_n(from.begin() + memo.SliceStart, memo.SliceLength,
              FDecisions.begin() + FDecisionCursor);
  FDecisionCursor += int32_t(memo.SliceLength);
  FTokenCursor = memo.End;
  return true;
}

// The key holds the rule in its upper 32 bits and the token position in the lower: rule 3 at token
// 7 is (3 << 32) | 7. The first outcome for a key stands. A failure keeps a slice length of 0.
void TBaseParser::RememberOutcome(uint64_t key, bool success, int32_t decisionStart) {
  TMemo memo{success, false, FTokenCursor, uint32_t(decisionStart), 0};
  if (success) memo.SliceLength = uint32_t(FDecisionCursor - decisionStart);
  const auto [at, added] = FMemo.emplace(key, memo);
  if (!added) return;
  FMemoTop = std::max(FMemoTop, int32_t(uint32_t(key)));
  if (FCapture) {
    // Kept with its decisions as they are now: a replay finds them in the
    // copies, never where the capture wrote them.
    FCapture->Memos.push_back({int32_t(key >> 32), int32_t(uint32_t(key)) - FCaptureStart,
                               success, memo.End - FCaptureStart,
                               uint32_t(FCapture->MemoDecisions.size()), memo.SliceLength});
    const auto from = FDecisions.begin() + decisionStart;
    FCapture->MemoDecisions.insert(FCapture->MemoDecisions.end(), from,
                                   from + memo.SliceLength);
  }
  // An unordered_map keeps its elements' addresses when it rehashes, so the pointer holds until
  // the memo is cleared. Empty slices have nothing to copy out.
  if (memo.SliceLength > 0) FInPlace.push_back(&at->second);
}

// ------------------------------------------------------------- replays

void TBaseParser::TokenTestsReached() {
  if (FCapture) NoteRead();
  // The deadline is looked at only when the count is a multiple of the interval; the mask needs
  // that interval to be a power of two.
  if ((FTokenTests & (kTokenTestsPerDeadlineCheck - 1)) == 0) CheckTimeout();
}

TBaseParser::TCaptureScope::TCaptureScope(TBaseParser& parser) : FParser(parser) {
  FParser.FCaptured = TReplayEntry{};
  FParser.FCaptured.Frames = FParser.FFrameTop;
  // Holds the count at the start for now; Keep turns it into the number of tests the rule took.
  FParser.FCaptured.TokenTests = FParser.FTokenTests;
  FParser.FCaptureStart = FParser.FTokenCursor;
  FParser.FCaptureReach = FParser.FTokenCursor;
  FParser.FCaptureDecisions = FParser.FDecisionCursor;
  FParser.FCapture = &FParser.FCaptured;
  FParser.FTestMask = 0;
}

TBaseParser::TCaptureScope::~TCaptureScope() {
  FParser.FCapture = nullptr;
  FParser.FTestMask = kTokenTestsPerDeadlineCheck - 1;
}

// An entry fits when the kinds it holds equal those from the cursor on. It may be one that only
// marks a rule as not replayable, so Replayable has to be looked at before Replay.
TBaseParser::TReplayEntry* TBaseParser::FindReplay(TReplayCache& cache) const {
  const int32_t count = FTokenList->Count();
  for (TReplayEntry& entry : cache.Entries) {
    const int32_t length = int32_t(entry.Kinds.size());
    if (FTokenCursor + length > count) continue;
    int32_t i = 0;
    while (i < length && FTokenList->GetTokenKind(FTokenCursor + i) == entry.Kinds[size_t(i)]) ++i;
    if (i == length) return &entry;
  }
  return nullptr;
}

void TBaseParser::Keep(TReplayCache& cache, bool success) {
  TReplayEntry entry = std::move(FCaptured);
  // The reach is itself a token that was read, hence the 1: start 10 and reach 12 give the kinds
  // of tokens 10, 11 and 12.
  const int32_t read = std::min(FCaptureReach - FCaptureStart + 1, TReplayCache::kMaxKinds);
  for (int32_t i = 0; i < read; ++i)
    entry.Kinds.push_back(FTokenList->GetTokenKind(FCaptureStart + i));
  // A rule that read further than the kinds kept, or failed, is run each
  // time: the entry only says so.
  entry.Replayable = success && FCaptureReach - FCaptureStart < TReplayCache::kMaxKinds;
  if (entry.Replayable) {
    entry.End = FTokenCursor - FCaptureStart;
    entry.TokenTests = FTokenTests - entry.TokenTests;
    entry.Decisions.assign(FDecisions.begin() + FCaptureDecisions,
                           FDecisions.begin() + FDecisionCursor);
  } else {
    // Only the kinds survive, so that the entry can still be found; its decisions and memos are
    // freed.
    std::vector<int32_t> kinds = std::move(entry.Kinds);
    entry = TReplayEntry{};
    entry.Kinds = std::move(kinds);
  }
  if (cache.Entries.size() < TReplayCache::kMaxEntries) {
    cache.Entries.push_back(std::move(entry));
  } else {
    // A full cache is used as a ring: the entry at Oldest is overwritten and the next one becomes
    // the oldest.
    cache.Entries[cache.Oldest] = std::move(entry);
    cache.Oldest = (cache.Oldest + 1) % TReplayCache::kMaxEntries;
  }
}

// Leaves the parser as if the rule had run at the cursor. Positions in the entry are relative to
// its start, so each is moved by the present one.
void TBaseParser::Replay(const TReplayEntry& entry) {
  const int32_t start = FTokenCursor;
  // The decisions, written where the rule would write them.
  CopyOutMemosPast(FDecisionCursor);
  const size_t need = size_t(FDecisionCursor) + entry.Decisions.size();
  if (FDecisionCount < need) {
    if (FDecisions.size() < need) GrowDecisions(need);
    FDecisionCount = need;
  }
  std::copy(entry.Decisions.begin(), entry.Decisions.end(), FDecisions.begin() + FDecisionCursor);
  FDecisionCursor += int32_t(entry.Decisions.size());
  // The failures: the recognition started at or past the furthest one, so
  // those at its own furthest token replace or join the recorded ones.
  if (entry.ExpectedOffset >= 0) {
    const int32_t at = start + entry.ExpectedOffset;
    if (at > FFurthestFailure) {
      FFurthestFailure = at;
      FExpectedCount = 0;
    }
    for (const int32_t kind : entry.Expected) {
      if (FExpectedCount == kMaxExpected) break;
      FExpected[FExpectedCount++] = kind;
    }
  }
  for (const TReplayEntry::TMemoRecord& record : entry.Memos) {
    const uint64_t key = (uint64_t(uint32_t(record.Rule)) << 32) | uint32_t(start + record.Offset);
    // Marked as copied from the outset, since its decisions go straight to FMemoDecisions; it
    // needs no place in FInPlace.
    TMemo memo{record.Success, true, start + record.End, uint32_t(FMemoDecisions.size()),
               record.SliceLength};
    const auto from = entry.MemoDecisions.begin() + record.SliceStart;
    FMemoDecisions.insert(FMemoDecisions.end(), from, from + record.SliceLength);
    FMemo.emplace(key, memo);
    FMemoTop = std::max(FMemoTop, start + record.Offset);
  }
  const int64_t before = FTokenTests;
  FTokenTests += entry.TokenTests;
  // The count jumps here and may step over a multiple, so the intervals are compared instead. Were
  // the interval 1024, going from 1000 to 1100 would change 0 to 1 and check the time.
  if (before / kTokenTestsPerDeadlineCheck != FTokenTests / kTokenTestsPerDeadlineCheck)
    CheckTimeout();
  FTokenCursor = start + entry.End;
  ++FReplays;
}

}  // namespace nx
