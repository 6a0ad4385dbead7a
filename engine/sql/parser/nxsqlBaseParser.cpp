/*
 * Supports parsing in two passes over one token list: recognition records its choices as a list of
 * decisions, and building replays that list from the start. Recognition also remembers a rule's
 * outcome at a token position, so coming back to it copies the recorded decisions instead of
 * running the rule again. Captured outcomes are stored relative to their start and can be replayed
 * wherever the same token kinds follow. ResetForBuild must follow recognition while the decision
 * cursor still marks the end of the list. Buffers of moderate size pass from parser to parser
 * through thread-local spares.
 */
#include "nxsqlBaseParser.h"

#include <algorithm>

#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Folds only ASCII letters, and to upper case, so an underscore (95) sorts after Z (90). Bytes
// compare unsigned, which puts those from 128 up last.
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
// A larger list is freed with its parser, so one huge statement doesn't tie up its memory for the
// rest of the thread's life.
constexpr size_t kKeptDecisions = 1 << 16;
// The same for the remembered outcomes' room, up to what a long statement
// needs.
constexpr size_t kKeptMemoSlots = 1024;
constexpr size_t kKeptMemoDecisions = 1 << 12;

// The key holds the rule in its upper 32 bits and the token position in the lower. Bits from 32 up
// of the product depend on both, and those are the bits the slot masks use.
size_t MemoHash(uint64_t key) noexcept {
  return size_t((key * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

thread_local TBaseParser::TMemoStore TBaseParser::tlSpareMemos;

// The swap leaves the spare empty, so a second parser alive on the same thread starts with its own
// list.
TBaseParser::TBaseParser(const TTokenList* tokenList) : FTokenList(tokenList) {
  FDecisions.swap(tlSpareDecisions);
}

TBaseParser::~TBaseParser() {
  ReleaseMemos();
  if (FDecisions.capacity() <= kKeptDecisions &&
      FDecisions.capacity() > tlSpareDecisions.capacity()) {
    FDecisions.swap(tlSpareDecisions);
  }
}

void TBaseParser::ResetForRecognize(bool expectedKinds) {
  FBuilding = false;
  FExpectedKinds = expectedKinds;
  FNoteKinds = expectedKinds;
  FTokenCursor = 0;
  FDecisionCursor = 0;
  FDecisionEnd = 0;
  FFrameTop = 0;
  // Below any token index, so that a failure at token 0 already counts as further.
  FFurthestFailure = -1;
  FExpectedCount = 0;
  FTokenTests = 0;
  FReplays = 0;
  FDecisionCount = 0;
  FMemoTop = -1;
  ClearMemos();
}

void TBaseParser::ResetForBuild() {
  // Must be read before the cursor is zeroed. FDecisionCount would not do as the end: it can
  // include decisions of an attempt that was later given up.
  FDecisionEnd = FDecisionCursor;
  FBuilding = true;
  FTokenCursor = 0;
  FDecisionCursor = 0;
  FFrameTop = 0;
  FMemoTop = -1;
  // The builder replays the recorded decisions and never reads the memo:
  // give its storage back before the tree's nodes are made, which for a
  // long statement is a good part of the peak.
  ReleaseMemos();
}

void TBaseParser::AbandonRecognize() noexcept {
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  std::vector<int32_t>().swap(FDecisions);
  FDecisionCount = 0;
  FDecisionCursor = 0;
  FDecisionEnd = 0;
  FFrameTop = 0;
  FMemoTop = -1;
  ReleaseMemos();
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
    // One-character names are quoted to stand out in a message; the single quote itself gets
    // double quotes.
    if (name.size() == 1) name = name == "'" ? "\"'\"" : "'" + name + "'";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), LessNameIgnoringCase);
  // Names that differ only in case are different tokens; only exact
  // repeats go.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names come out as "A, B or C": at i = 1 a comma follows since 2 is not 3, at i = 2 the
    // last name gets " or ".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// Saves remembered slices that still lie in FDecisions before the part from the given index on is
// overwritten. InPlace is a stack ordered by slice end, so the walk from the back may stop at the
// first slice that ends in time. With slices 0-3 and 3-8 and decision 5, the second ends at 8 and
// is copied out whole; the first ends at 3 and stays, making FInPlaceEnd 3.
void TBaseParser::CopyOutMemosPast(int32_t decision) {
  std::vector<uint32_t>& inPlace = FMemo.InPlace;
  FInPlaceEnd = 0;
  while (!inPlace.empty()) {
    TMemo& memo = FMemo.Memos[inPlace.back()];
    if (memo.SliceStart + memo.SliceLength <= uint32_t(decision)) {
      FInPlaceEnd = memo.SliceStart + memo.SliceLength;
      break;
    }
    const auto from = FDecisions.begin() + memo.SliceStart;
    memo.SliceStart = uint32_t(FMemo.Decisions.size());
    FMemo.Decisions.insert(FMemo.Decisions.end(), from, from + memo.SliceLength);
    memo.Copied = true;
    inPlace.pop_back();
  }
}

// The probe ends because AddMemo keeps at least half the slots free, and the mask works because
// their number is a power of two. The early return covers a table without slots. The pointer holds
// only until the next AddMemo, which may move the memos.
TBaseParser::TMemo* TBaseParser::FindMemo(uint64_t key) noexcept {
  if (FMemo.Memos.empty()) return nullptr;
  const size_t mask = FMemo.Slots.size() - 1;
  for (size_t i = MemoHash(key) & mask;; i = (i + 1) & mask) {
    const int32_t at = FMemo.Slots[i];
    if (at < 0) return nullptr;
    if (FMemo.Memos[size_t(at)].Key == key) return &FMemo.Memos[size_t(at)];
  }
}

// Returns the new memo's index, or -1 if the key is known, in which case the first memo stays. The
// table doubles before it gets more than half full: with 64 slots the 33rd memo gives 66 > 64 and
// a rehash into 128.
int32_t TBaseParser::AddMemo(const TMemo& memo) {
  std::vector<int32_t>& slots = FMemo.Slots;
  if (2 * (FMemo.Memos.size() + 1) > slots.size()) {
    slots.assign(std::max<size_t>(64, 2 * slots.size()), -1);
    const size_t mask = slots.size() - 1;
    for (size_t k = 0; k < FMemo.Memos.size(); ++k) {
      size_t i = MemoHash(FMemo.Memos[k].Key) & mask;
      while (slots[i] >= 0) i = (i + 1) & mask;
      slots[i] = int32_t(k);
    }
  }
  const size_t mask = slots.size() - 1;
  size_t i = MemoHash(memo.Key) & mask;
  for (; slots[i] >= 0; i = (i + 1) & mask)
    if (FMemo.Memos[size_t(slots[i])].Key == memo.Key) return -1;
  slots[i] = int32_t(FMemo.Memos.size());
  FMemo.Memos.push_back(memo);
  return slots[i];
}

void TBaseParser::ClearMemos() {
  if (FMemo.Slots.empty() && !tlSpareMemos.Slots.empty()) std::swap(FMemo, tlSpareMemos);
  FMemo.Memos.clear();
  std::fill(FMemo.Slots.begin(), FMemo.Slots.end(), -1);
  FMemo.Decisions.clear();
  FMemo.InPlace.clear();
  FInPlaceEnd = 0;
}

// The thread keeps one store, the larger of its own and this one within the limits; the other is
// freed by the assignment. Its old contents stay until ClearMemos wipes them.
void TBaseParser::ReleaseMemos() noexcept {
  if (FMemo.Slots.size() <= kKeptMemoSlots && FMemo.Decisions.capacity() <= kKeptMemoDecisions &&
      FMemo.Slots.size() > tlSpareMemos.Slots.size())
    std::swap(FMemo, tlSpareMemos);
  FMemo = TMemoStore{};
  FInPlaceEnd = 0;
}

void TBaseParser::RaiseStackOverflow() { throw EnxSqlParseStackOverflow("Parse stack overflow"); }

void TBaseParser::CheckTimeout() { nxCheckStartedOperationTimeout(); }

void TBaseParser::GrowDecisions(size_t count) {
  FDecisions.resize(std::max({count, 2 * FDecisions.size(), size_t(256)}));
}

// Keeps only the kinds expected at the furthest failing token. After failures at tokens 4, 7 and 7
// the list holds the two kinds from token 7; kinds past kMaxExpected are dropped.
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
  if (!FExpectedKinds) {
    FFurthestFailure = FTokenCursor;
  } else if (FTokenCursor > FFurthestFailure) {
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

// A remembered failure returns at once and moves neither cursor.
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
  const std::vector<int32_t>& from = memo.Copied ? FMemo.Decisions : FDecisions;
  // Copied is tested only after CopyOutMemosPast, which may just have set it. A slice still in
  // place ends at or before the cursor, so source and target don't overlap.
  std::copy_n(from.begin() + memo.SliceStart, memo.SliceLength,
              FDecisions.begin() + FDecisionCursor);
  FDecisionCursor += int32_t(memo.SliceLength);
  FTokenCursor = memo.End;
  return true;
}

// Expects the cursors as the rule left them: on success the slice runs from decisionStart to the
// decision cursor, on failure it stays empty.
void TBaseParser::RememberOutcome(uint64_t key, bool success, int32_t decisionStart) {
  TMemo memo{key, success, false, FTokenCursor, uint32_t(decisionStart), 0};
  if (success) memo.SliceLength = uint32_t(FDecisionCursor - decisionStart);
  const int32_t at = AddMemo(memo);
  if (at < 0) return;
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
  if (memo.SliceLength > 0) {
    FMemo.InPlace.push_back(uint32_t(at));
    FInPlaceEnd = memo.SliceStart + memo.SliceLength;
  }
}

// ------------------------------------------------------------- replays

void TBaseParser::TokenTestsReached() {
  if (FCapture) NoteRead();
  // The mask needs the interval to be a power of two. The test is repeated here because a capture
  // sets FTestMask to 0, which lets every count through.
  if ((FTokenTests & (kTokenTestsPerDeadlineCheck - 1)) == 0) CheckTimeout();
}

// Notes the starting points from which Keep later computes differences. There is one FCaptured,
// and the destructor clears FCapture instead of restoring a former one, so captures must not nest.
TBaseParser::TCaptureScope::TCaptureScope(TBaseParser& parser) : FParser(parser) {
  FParser.FCaptured = TReplayEntry{};
  FParser.FCaptured.Frames = FParser.FFrameTop;
  FParser.FCaptured.TokenTests = FParser.FTokenTests;
  FParser.FCaptureStart = FParser.FTokenCursor;
  FParser.FCaptureReach = FParser.FTokenCursor;
  FParser.FCaptureDecisions = FParser.FDecisionCursor;
  FParser.FCapture = &FParser.FCaptured;
  FParser.FNoteKinds = true;
  FParser.FTestMask = 0;
}

TBaseParser::TCaptureScope::~TCaptureScope() {
  FParser.FCapture = nullptr;
  FParser.FNoteKinds = FParser.FExpectedKinds;
  FParser.FTestMask = kTokenTestsPerDeadlineCheck - 1;
}

// A match may be an entry that is not replayable, so the caller has to check that flag. The
// pointer refers into the cache, which the next Keep may change.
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
  // Covers each token the rule looked at, even beyond its end, since those decided the outcome
  // too. A start of 10 and a reach of 12 give three kinds.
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
    std::vector<int32_t> kinds = std::move(entry.Kinds);
    entry = TReplayEntry{};
    entry.Kinds = std::move(kinds);
  }
  if (cache.Entries.size() < TReplayCache::kMaxEntries) {
    cache.Entries.push_back(std::move(entry));
  } else {
    // A full cache overwrites its entries in turn, Oldest naming the next one to go.
    cache.Entries[cache.Oldest] = std::move(entry);
    cache.Oldest = (cache.Oldest + 1) % TReplayCache::kMaxEntries;
  }
}

// Leaves cursors, decisions, failures and memos as if the rule had run here. The entry must be
// replayable, because others carry nothing but their kinds.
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
    if (FExpectedKinds)
      for (const int32_t kind : entry.Expected) {
        if (FExpectedCount == kMaxExpected) break;
        FExpected[FExpectedCount++] = kind;
      }
  }
  for (const TReplayEntry::TMemoRecord& record : entry.Memos) {
    const uint64_t key = (uint64_t(uint32_t(record.Rule)) << 32) | uint32_t(start + record.Offset);
    TMemo memo{key, record.Success, true, start + record.End,
               uint32_t(FMemo.Decisions.size()), record.SliceLength};
    // The decisions are appended only for a memo that was added; for a known key the earlier memo
    // keeps its own.
    if (AddMemo(memo) >= 0) {
      const auto from = entry.MemoDecisions.begin() + record.SliceStart;
      FMemo.Decisions.insert(FMemo.Decisions.end(), from, from + record.SliceLength);
    }
    FMemoTop = std::max(FMemoTop, start + record.Offset);
  }
  const int64_t before = FTokenTests;
  FTokenTests += entry.TokenTests;
  // The count jumps, so it may pass a multiple of the interval without landing on it. With an
  // interval of 64, going from 60 to 70 changes the quotient from 0 to 1 and triggers the check.
  if (before / kTokenTestsPerDeadlineCheck != FTokenTests / kTokenTestsPerDeadlineCheck)
    CheckTimeout();
  FTokenCursor = start + entry.End;
  ++FReplays;
}

}  // namespace nx
