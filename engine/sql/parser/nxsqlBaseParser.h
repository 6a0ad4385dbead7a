// The machine of a backtracking recogniser and of the builder that replays
// its decisions: a token cursor, the decision list, a stack of frames, and
// the furthest failure from which syntax errors are worded.
//
// A grammar is written once, as member functions built from the construct
// helpers below (Tok, Ident, Seq, Rule, Alt, Opt, Rep, OneOrMore, List,
// Act). Run while recognising, the helpers try, backtrack and record
// decisions; run while building, the same functions read the decisions
// back, step the token cursor and perform the actions. The two passes
// cannot drift apart because there is only one text of each rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"
#include "nxsqlTokenList.h"

namespace nx {

NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlParseStackOverflow, Exception)  // "Parse stack overflow"
NX_DECLARE_PLATFORM_EXCEPTION(EnxSqlParserError, Exception)

class TBaseParser {
public:
  // A level of nested sub-queries holds some 17 to 27 frames: this takes
  // fifty levels of either kind and more, at a few hundred KB of stack.
  static constexpr int32_t kMaxFrames = 2048;
  static constexpr int32_t kMaxExpected = 312;

  // The list is not owned and must outlive the parser (and any tree).
  explicit TBaseParser(const TTokenList* tokenList);
  virtual ~TBaseParser();
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;

  virtual bool Recognize() = 0;
  virtual void BuildTree() = 0;
  virtual std::u16string GetTokenName(int32_t kind) const = 0;

  const TTokenList* TokenList() const noexcept { return FTokenList; }
  int32_t TokenCursor() const noexcept { return FTokenCursor; }
  int32_t DecisionCursor() const noexcept { return FDecisionCursor; }
  int32_t FrameCount() const noexcept { return FFrameTop; }
  // Token index of the furthest failure, -1 when none was recorded.
  int32_t FurthestFailure() const noexcept { return FFurthestFailure; }
  int32_t ExpectedCount() const noexcept { return FExpectedCount; }
  // "Invalid failed token index" outside 0 .. ExpectedCount - 1.
  int32_t GetExpectedKind(int32_t index) const;
  // The expected kinds' names: sorted ignoring case, without duplicates,
  // one-character names quoted, ", " between them and " or " before the
  // last.
  std::string GetExpectedTokensText() const;
  // The decisions recorded so far, up to the decision cursor.
  std::vector<int32_t> Decisions() const {
    return {FDecisions.begin(), FDecisions.begin() + FDecisionCursor};
  }
  // Where the recognition's decisions end: the builder reads exactly these.
  int32_t RecordedDecisionCount() const noexcept { return FDecisionEnd; }
  // Token tests made since the last reset: the work of a recognition.
  int64_t TokenTestCount() const noexcept { return FTokenTests; }
  // Rule recognitions done again from a replay cache since the last reset.
  int32_t ReplayCount() const noexcept { return FReplays; }

  // What one recognition of a rule did, from the tokens it read: those
  // kinds alone decide it, so wherever they stand again it is done again
  // without running the rule.
  struct TReplayEntry {
    struct TMemoRecord {
      int32_t Rule;
      int32_t Offset;  // tokens from the start
      bool Success;
      int32_t End;     // tokens from the start
      uint32_t SliceStart;  // into MemoDecisions
      uint32_t SliceLength;
    };
    std::vector<int32_t> Kinds;  // the token kinds read, from the start on
    bool Replayable = false;     // false: the rule read too far or failed
    int32_t Frames = 0;          // the frame depth it ran at
    int32_t End = 0;             // tokens consumed
    int64_t TokenTests = 0;
    std::vector<int32_t> Decisions;
    // The kinds recorded as expected at the furthest token where it
    // failed (offset from the start, -1 for none), in order: the earlier
    // ones a recognition from there would replace with these.
    int32_t ExpectedOffset = -1;
    std::vector<int32_t> Expected;
    std::vector<TMemoRecord> Memos;
    std::vector<int32_t> MemoDecisions;
  };
  // The kept recognitions of one place in a grammar, for one thread; when
  // full, a new one takes the place of the oldest.
  struct TReplayCache {
    static constexpr size_t kMaxEntries = 32;
    static constexpr int32_t kMaxKinds = 8;
    std::vector<TReplayEntry> Entries;
    size_t Oldest = 0;
  };

  // Recognition primitives. A small statement makes hundreds of these
  // calls per token: the usual paths are inline.
  void RecordDecision(int32_t value) {
    const size_t at = size_t(FDecisionCursor);
    if (at < FDecisionCount) {
      if (uint32_t(at) < FInPlaceEnd) CopyOutMemosPast(FDecisionCursor);
    } else {
      if (at == FDecisions.size()) GrowDecisions(at + 1);
      FDecisionCount = at + 1;
    }
    FDecisions[at] = value;
    ++FDecisionCursor;
  }
  void PushFrame(int32_t value) {
    EnterRule();
    RecordDecision(value);
  }
  void BeginAlternatives() { PushFrame(0); }
  void BeginOption() { PushFrame(1); }
  void BeginRepetition() { PushFrame(2); }
  void PopFrameRecord(int32_t value) {
    RestoreFrom(FFrames[--FFrameTop]);
    RecordDecision(value);
  }
  void SkipOption() { PopFrameRecord(0); }
  void RetryAlternative(int32_t branch) {
    RestoreFrom(FFrames[FFrameTop - 1]);
    RecordDecision(branch);
  }
  void EnterRule() {
    if (FFrameTop == kMaxFrames) RaiseStackOverflow();
    FFrames[FFrameTop++] = {FTokenCursor, FDecisionCursor};
  }
  void LeaveRule(bool success) {
    --FFrameTop;
    if (!success) RestoreFrom(FFrames[FFrameTop]);
  }
  void FailFrame() { RestoreFrom(FFrames[--FFrameTop]); }
  bool Expect(int32_t kind) {
    CountTokenTest();
    if (FTokenList->GetTokenKind(FTokenCursor) == kind) {
      ++FTokenCursor;
      return true;
    }
    RecordExpected(kind);
    return false;
  }
  bool ExpectRange(int32_t low, int32_t high) {
    CountTokenTest();
    const int32_t kind = FTokenList->GetTokenKind(FTokenCursor);
    if (kind < low || kind > high) return false;
    ++FTokenCursor;
    return true;
  }
  // Only a failure at the furthest token so far is kept; while the kinds
  // are not noted, only where it is.
  void RecordExpected(int32_t kind) {
    if (FTokenCursor < FFurthestFailure) return;
    if (FNoteKinds) RecordExpectedHere(kind);
    else FFurthestFailure = FTokenCursor;
  }

  // A rule whose every alternative begins with a token of Kinds (in the
  // order the alternatives test them, repeats included) fails on another
  // token as trying them would: each kind recorded as expected, nothing
  // consumed. Frames is the deepest nesting the attempt reaches: nearer the
  // limit the alternatives are tried, so a text too deep fails where it did.
  // Kinds from QuietFrom on are tested as QuietTok tests them.
  bool CannotStart(std::span<const int32_t> kinds, int32_t frames, int32_t quietFrom) {
    if (FBuilding || !FStartChecks || FFrameTop + frames > kMaxFrames) return false;
    if (FCapture) [[unlikely]] NoteRead();
    const int32_t kind = FTokenList->GetTokenKind(FTokenCursor);
    for (const int32_t k : kinds)
      if (k == kind) return false;
    for (const int32_t k : kinds) {
      CountTokenTest();
      if (k < quietFrom) RecordExpected(k);
    }
    return true;
  }

  // Tree-builder primitives. NextDecision refuses to read beyond what the
  // recognition left.
  int32_t NextDecision() {
    if (FDecisionCursor >= FDecisionEnd) RaiseDecision();
    return FDecisions[size_t(FDecisionCursor++)];
  }
  PTokenEntry PreviousToken() const { return FTokenList->GetToken(FTokenCursor - 1); }
  std::u16string GetTextRange(int32_t first, int32_t last) const {
    return FTokenList->GetTextRange(first, last);
  }
  int32_t PreviousTokenInteger() const { return TokenIntValue(PreviousToken()); }
  int64_t PreviousTokenInt64() const { return TokenInt64Value(PreviousToken()); }

protected:
  // Before a recognition: cursors and frames at 0, no failure, no
  // decisions, no remembered rule outcomes. Without expected kinds the
  // furthest failure is still kept, but no kind is named for it: a
  // recognition that fails so must be done again with them for its message.
  void ResetForRecognize(bool expectedKinds = true);
  // After a successful recognition, before the builder runs.
  void ResetForBuild();
  // A recognition given up: the decisions go, the failure stays.
  void AbandonRecognize() noexcept;
  bool Building() const noexcept { return FBuilding; }
  // Off: every alternative is tried, as CannotStart must answer alike.
  void SetStartChecks(bool on) noexcept { FStartChecks = on; }

  // The constructs of the grammar. Each answers success; a failed one has
  // left both cursors where they were.

  // One token of the kind.
  bool Tok(int32_t kind) {
    if (FBuilding) return Step();
    return Expect(kind);
  }
  // One token of the kind that records nothing when it is missing: a word
  // that can also be a name is never listed as expected.
  bool QuietTok(int32_t kind) {
    if (FBuilding) return Step();
    return ExpectRange(kind, kind);
  }
  // An identifier, or a token of the kinds low..high that serve as one;
  // only the identifier kind is named when neither is there.
  bool Ident(int32_t identifierKind, int32_t low, int32_t high) {
    if (FBuilding) return Step();
    return Expect(identifierKind) || ExpectRange(low, high);
  }
  // A group of elements in sequence.
  template <class F>
  bool Seq(F&& body) {
    if (FBuilding) return body();
    EnterRule();
    const bool ok = body();
    LeaveRule(ok);
    return ok;
  }
  // A named rule: a sequence whose outcome at a token position is
  // remembered, so backtracking never parses the same text twice with the
  // same rule. A success replays its decisions and moves to its end.
  template <class F>
  bool Rule(int32_t ruleId, F&& body) {
    if (FBuilding) return body();
    const uint64_t key = (uint64_t(uint32_t(ruleId)) << 32) | uint32_t(FTokenCursor);
    if (TMemo* memo = FindMemo(key)) return ReplayMemo(*memo);
    EnterRule();
    const int32_t decisionStart = FDecisionCursor;
    const bool ok = body();
    RememberOutcome(key, ok, decisionStart);
    LeaveRule(ok);
    return ok;
  }
  // The first branch that succeeds; the decision is its index.
  template <class... F>
  bool Alt(F&&... branches) {
    if (FBuilding) {
      const int32_t k = NextDecision();
      int32_t i = 0;
      bool ok = false;
      const bool found = ((i++ == k ? (ok = branches(), true) : false) || ...);
      if (!found) RaiseDecision();
      return ok;
    }
    BeginAlternatives();
    int32_t i = 0;
    const bool ok = (TryBranch(i++, branches) || ...);
    if (ok) LeaveRule(true);
    else FailFrame();
    return ok;
  }
  // [ A ]: never fails; 1 and A's decisions, or 0.
  template <class F>
  bool Opt(F&& body) {
    if (FBuilding) {
      if (NextDecision() == 1) return body();
      return true;
    }
    BeginOption();
    if (body()) LeaveRule(true);
    else SkipOption();
    return true;
  }
  // { A }: (1 A)... 0. A pass that consumes no token counts as failed, so
  // a nullable body cannot loop for ever.
  template <class F>
  bool Rep(F&& body) {
    if (FBuilding) {
      while (NextDecision() == 1)
        if (!body()) return false;
      return true;
    }
    for (;;) {
      const int32_t start = FTokenCursor;
      BeginOption();
      if (body() && FTokenCursor > start) {
        LeaveRule(true);
      } else {
        SkipOption();
        return true;
      }
    }
  }
  // A { A }: 1 A (1 A)... 0; fails when the first pass fails.
  template <class F>
  bool OneOrMore(F&& body) {
    if (FBuilding) {
      if (NextDecision() != 1 || !body()) return false;
      return Rep(body);
    }
    BeginOption();
    if (!body()) {
      FailFrame();
      return false;
    }
    LeaveRule(true);
    return Rep(body);
  }
  // A { sep A }: 1 A (2 1 A)... 0 0.
  template <class F>
  bool List(int32_t separator, F&& element) {
    if (FBuilding) {
      while (NextDecision() == 1) {
        if (!element()) return false;
        if (NextDecision() == 2) Step();
      }
      return true;
    }
    BeginOption();
    if (!element()) {
      FailFrame();
      return false;
    }
    LeaveRule(true);
    for (;;) {
      BeginRepetition();
      if (Expect(separator) && (RecordDecision(1), element())) {
        LeaveRule(true);
      } else {
        SkipOption();
        break;
      }
    }
    RecordDecision(0);
    return true;
  }
  // Work of the builder; nothing while recognising.
  template <class F>
  bool Act(F&& action) {
    if (FBuilding) action();
    return true;
  }
  // Body, whose successful recognition reading few tokens is kept in Cache
  // by the kinds it read and done again from there where they come again:
  // the same decisions, expected tokens, remembered rule outcomes and token
  // tests. Kept only where its outcome can depend on nothing else: no
  // failure recorded past the start, no outcome remembered from the start
  // on, and no deeper frames than when it was kept.
  template <class F>
  bool Replayed(TReplayCache& cache, F&& body) {
    if (FBuilding || !FStartChecks || FCapture || FFurthestFailure > FTokenCursor ||
        FMemoTop >= FTokenCursor)
      return body();
    TReplayEntry* entry = FindReplay(cache);
    if (entry) {
      if (!entry->Replayable || FFrameTop > entry->Frames) return body();
      Replay(*entry);
      return true;
    }
    TCaptureScope scope(*this);
    const bool ok = body();
    Keep(cache, ok);
    return ok;
  }

private:
  struct TFrame {
    int32_t TokenCursor;
    int32_t DecisionCursor;
  };
  struct TMemo {
    uint64_t Key;           // rule and token position
    bool Success;
    bool Copied;            // its decisions in FMemo.Decisions, else in FDecisions
    int32_t End;            // token cursor after a success
    uint32_t SliceStart;
    uint32_t SliceLength;
  };

  template <class F>
  bool TryBranch(int32_t index, F& branch) {
    if (index > 0) RetryAlternative(index);
    return branch();
  }
  bool Step() {
    ++FTokenCursor;
    return true;
  }
  static constexpr int64_t kTokenTestsPerDeadlineCheck = 4096;
  // A statement's time-out covers its parse: both passes and every retry
  // test tokens, so counting the tests bounds the work between checks.
  // While a recognition is captured the mask is 0, so that every test
  // notes the token it reads.
  void CountTokenTest() {
    if ((++FTokenTests & FTestMask) == 0) TokenTestsReached();
  }
  void TokenTestsReached();
  void NoteRead() noexcept {
    if (FTokenCursor > FCaptureReach) FCaptureReach = FTokenCursor;
  }
  // Capture state for Replayed; undone on every path.
  class TCaptureScope {
  public:
    explicit TCaptureScope(TBaseParser& parser);
    ~TCaptureScope();
    TCaptureScope(const TCaptureScope&) = delete;
    TCaptureScope& operator=(const TCaptureScope&) = delete;

  private:
    TBaseParser& FParser;
  };
  TReplayEntry* FindReplay(TReplayCache& cache) const;
  void Replay(const TReplayEntry& entry);
  void Keep(TReplayCache& cache, bool success);
  static void CheckTimeout();
  [[noreturn]] static void RaiseStackOverflow();
  void RecordExpectedHere(int32_t kind);
  // Room for at least count decisions; the list's size is its room, the
  // decisions recorded are FDecisionCount.
  void GrowDecisions(size_t count);
  bool ReplayMemo(TMemo& memo);
  TMemo* FindMemo(uint64_t key) noexcept;
  // The index of the outcome added, -1 when its key has one already.
  int32_t AddMemo(const TMemo& memo);
  // Empty remembered outcomes, with the thread's spare room when this
  // parser has none.
  void ClearMemos();
  // The outcomes' room back to the thread's spare, or freed when large.
  void ReleaseMemos() noexcept;
  void CopyOutMemosPast(int32_t decision);
  void RememberOutcome(uint64_t key, bool success, int32_t decisionStart);
  [[noreturn]] void RaiseDecision() const;
  void RestoreFrom(const TFrame& frame) noexcept {
    FTokenCursor = frame.TokenCursor;
    FDecisionCursor = frame.DecisionCursor;
  }

  int32_t FTokenCursor = 0;
  int32_t FDecisionCursor = 0;
  int32_t FFrameTop = 0;
  const TTokenList* FTokenList;
  int32_t FFurthestFailure = -1;
  std::vector<int32_t> FDecisions;
  size_t FDecisionCount = 0;
  int32_t FDecisionEnd = 0;  // where the builder must stop reading
  // Read only below the counts: left unset, as a parser is made per
  // statement.
  int32_t FExpected[kMaxExpected];
  int32_t FExpectedCount = 0;
  TFrame FFrames[kMaxFrames];
  bool FBuilding = false;
  bool FStartChecks = true;
  bool FExpectedKinds = true;
  // The kinds are noted while they are kept, and always by a capture.
  bool FNoteKinds = true;
  int64_t FTokenTests = 0;
  int32_t FReplays = 0;
  uint32_t FTestMask = kTokenTestsPerDeadlineCheck - 1;
  // The capture under way: what it records, where it started, the
  // furthest token read, the frame depth and decision cursor at its start.
  TReplayEntry* FCapture = nullptr;
  TReplayEntry FCaptured;
  int32_t FCaptureStart = 0;
  int32_t FCaptureReach = 0;
  int32_t FCaptureDecisions = 0;
  // The furthest token position of a remembered outcome, -1 for none.
  int32_t FMemoTop = -1;
  // The outcomes, in the order remembered, found by key through an
  // open-addressed table of their indices (-1 for a free slot; a power of
  // two, at most half full): a small statement remembers a handful, and a
  // heap block each cost more than the rule they save.
  struct TMemoStore {
    std::vector<TMemo> Memos;
    std::vector<int32_t> Slots;
    std::vector<int32_t> Decisions;
    // Successes whose decisions are still read where they were recorded,
    // as indices in the order remembered: their ends never decrease, since
    // a decision is only written over after those ending past it were
    // copied out. Most are never replayed, so most are never copied.
    std::vector<uint32_t> InPlace;
  };
  TMemoStore FMemo;
  // The thread's last store, its room kept for the next parser.
  static thread_local TMemoStore tlSpareMemos;
  // Where the last in-place success's decisions end, 0 for none.
  uint32_t FInPlaceEnd = 0;
};

}  // namespace nx
