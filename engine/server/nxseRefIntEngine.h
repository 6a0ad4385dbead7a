// The referential-integrity engines: one per table cursor whose table
// declares references, one reference engine per reference, and under each
// the engines of its target cursor, its sources and its actions.
//
// A reference pairs its sources (fields of the cursor's table) with the
// leading key fields of an index of the target table; the target records
// whose paired key fields equal a record's source values are its partners.
// The cursor announces each insert, modification and deletion before and
// after the change; the actions registered for that moment run against the
// partners through the target cursor, inside the change's transaction.
//
// Cascades nest: a cascaded change goes through the target table's own
// cursor, whose references act in turn. The nesting is counted per thread
// and refused beyond nxMaxRefIntegrityNesting, so that a long chain of
// records fails cleanly instead of running the stack out.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxllSync.h"
#include "nxsrFieldMapper.h"
#include "nxsrRefIntEngineBase.h"

namespace nx {

class TnxReferenceEngine;
class TnxBaseTargetCursorEngine;
class TnxBaseSourceEngine;
class TnxBaseActionEngine;
class TnxServerBaseCursor;
class TnxServerTableCursor;

NX_DECLARE_ENGINE_EXCEPTION(EnxReferenceEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTargetCursorEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseSourceEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseActionEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxCascadeDeleteActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxClearDeleteActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSetDefaultDeleteActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBlockDeleteActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxCascadeModifyActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxClearModifyActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSetDefaultModifyActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBlockModifyActionEngineException, EnxBaseActionEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxTargetRequiredActionEngineException, EnxBaseActionEngineException)

// The words of message 15503 for the families below.
inline constexpr std::string_view nxReferenceEngineWord = "Reference";
inline constexpr std::string_view nxTargetCursorEngineWord = "TargetCursor";
inline constexpr std::string_view nxSourceEngineWord = "Source";
inline constexpr std::string_view nxActionEngineWord = "Action";

// How deep referential actions may nest on one thread (a cascade that
// changes records whose references cascade again, and so on). Each level
// costs a few cursor operations of stack; the bound keeps the deepest well
// inside a thread's stack, also under the sanitizers.
inline constexpr int32_t nxMaxRefIntegrityNesting = 64;
inline constexpr char rsnxRefIntegrityNestedTooDeep[] =
    "Referential actions nested deeper than %d levels";

// The start of every violation message.
inline constexpr std::string_view nxRefIntegrityViolation = "Referential Integrity Violation. ";

// Notification codes 0 .. 39 an engine acts on, one set per phase.
using TnxActionSet = std::bitset<40>;
inline constexpr int nxPhaseAfter = 0;
inline constexpr int nxPhaseBefore = 1;

// ------------------------------------------------------------ the table's

class TnxRefIntegrityEngine : public TnxBaseRefIntegrityEngine {
  NX_PERSISTENT_CLASS(TnxRefIntegrityEngine, "TnxRefIntegrityEngine")

  // One reference engine per reference ("Reference" engines; 15503 for an
  // unknown class).
  TnxRefIntegrityEngine(const TnxRefIntegrityDescriptor& descriptor, TnxAbstractCursor* cursor);
  ~TnxRefIntegrityEngine() override;

  // The references from the last declared to the first; the first failure
  // wins.
  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) override;

  void AddActionCode(int phase, int code) noexcept { FActions[phase].set(size_t(code)); }
  const TnxActionSet& Actions(int phase) const noexcept { return FActions[phase]; }
  int32_t ReferenceCount() const noexcept { return int32_t(FReferences.size()); }
  TnxReferenceEngine& Reference(int32_t index) const { return *FReferences.at(size_t(index)); }

private:
  std::array<TnxActionSet, 2> FActions;
  std::vector<std::unique_ptr<TnxReferenceEngine>> FReferences;
};

// ------------------------------------------------------------ references

class TnxReferenceEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxReferenceEngine, "TnxReferenceEngine")
  using TException = EnxReferenceEngineException;
  using TClass =
      TnxFactoryClass<TnxReferenceEngine, TnxRefIntegrityEngine&, const TnxReferenceDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Builds the target cursor, source and action engines (15503 with their
  // family's word for an unknown class) and registers the actions.
  TnxReferenceEngine(TnxRefIntegrityEngine& parent, const TnxReferenceDescriptor& descriptor);
  ~TnxReferenceEngine() override;

  using TActionLists = std::array<std::vector<TnxBaseActionEngine*>, 40>;

  virtual void RegisterActions();
  virtual void AddActionEngine(TnxBaseActionEngine& engine, TActionLists& lists,
                               const TnxActionSet& codes, int phase);
  // The target cursor, its record buffers, the target index's key and the
  // sources' pairing (once until unprepared). 9997, 10023, 10004 as raised.
  virtual void Prepare();
  virtual void Unprepare() noexcept;
  // Ranges the target cursor over the partners of Record; false when a
  // null source value skips the reference. NullFound tells whether any
  // source value was null.
  virtual bool SetRangeFor(const void* record, bool& nullFound);
  virtual bool KeysDiffer(const void* record1, const void* record2);
  virtual TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args);
  // Code, with the violation message as the thread's last error.
  virtual TnxResult BuildViolation(TnxResult code);
  // A row of the owning table needs a partner in the target.
  bool RequiresTarget() const;

  // --- for the engines below
  TnxRefIntegrityEngine& Parent() const noexcept { return *FParent; }
  const TnxReferenceDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  TnxAbstractCursor* OwningCursor() const noexcept { return FParent->Cursor(); }
  TnxBaseTargetCursorEngine& TargetCursorEngine() const noexcept { return *FTargetCursor; }
  // The open target cursor; prepares when needed.
  TnxAbstractCursor& TargetCursor();
  int32_t SourceCount() const noexcept { return int32_t(FSources.size()); }
  TnxBaseSourceEngine& Source(int32_t index) const { return *FSources.at(size_t(index)); }
  TnxFieldsDescriptor& TargetFields() const noexcept { return *FTargetFields; }
  uint8_t* TargetRecord(int index) noexcept { return FTargetRecords[index].data(); }
  bool Prepared() const noexcept { return FPrepared; }

  // Any target record in the current range.
  TnxResult TargetExists(bool& exists);
  // Each target record in the range, read with a write lock, gets its
  // paired fields changed by Change and is written back.
  enum TnxTargetChange : uint8_t { nxtcClear, nxtcDefault, nxtcCopy };
  TnxResult UpdateTargets(TnxTargetChange change, const void* newRecord);
  // The whole change can only be rolled back now.
  void MarkTransactionCorrupt() noexcept;
  // Every partner of the range deleted (with their own references acting).
  TnxResult DeleteTargets();

private:
  // Work on the prepared target cursor: its worker, called inside the
  // caller's operation, when it is a table cursor of this engine (same
  // session, whose lock the caller holds); else Public, its public
  // operation. A raised failure answers its code.
  template <class TDirect, class TPublic>
  TnxResult OnTarget(TDirect&& direct, TPublic&& pub);

  const void* RangeRecord(uint8_t action, bool before, TnxExtenderArgs args, bool usesNew,
                          TnxResult& code);
  void FillTargetKey(int index, const void* record, bool& nullFound, bool& skipped);

  TnxRefIntegrityEngine* FParent;
  const TnxReferenceDescriptor* FDescriptor;
  std::unique_ptr<TnxBaseTargetCursorEngine> FTargetCursor;
  std::vector<std::unique_ptr<TnxBaseSourceEngine>> FSources;
  std::vector<std::unique_ptr<TnxBaseActionEngine>> FActions;
  std::array<TActionLists, 2> FLists;
  TnxFieldsDescriptor* FTargetFields = nullptr;
  int32_t FTargetRecordLength = 0;
  std::array<std::vector<uint8_t>, 2> FTargetRecords;
  TnxBaseKeyDescriptor* FTargetKey = nullptr;
  TnxServerTableCursor* FDirect = nullptr;
  bool FPrepared = false;
};

// ------------------------------------------------------------ target cursors

// Opens the target table on first need and keeps it open. The table's
// close test may ask, from another thread, that the cursor be let go: it is
// freed when not in use (the use counter is 0) and reopened on next need.
class TnxBaseTargetCursorEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTargetCursorEngine, "TnxBaseTargetCursorEngine")
  using TException = EnxBaseTargetCursorEngineException;
  using TClass = TnxFactoryClass<TnxBaseTargetCursorEngine, TnxReferenceEngine&,
                                 const TnxBaseTargetCursorDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  TnxBaseTargetCursorEngine(TnxReferenceEngine& parent,
                            const TnxBaseTargetCursorDescriptor& descriptor)
      : FParent(&parent), FDescriptor(&descriptor) {}
  ~TnxBaseTargetCursorEngine() override;

  virtual TnxResult OpenCursor(TnxAbstractCursor& owningCursor, TnxAbstractCursor*& cursor) = 0;
  // The target is another connection's private table, or one gone: none
  // of its rows can be reached from here.
  virtual bool TargetAbsent(TnxAbstractCursor&) { return false; }
  // The table wants the cursor gone.
  virtual void TableChanged();

  // The cursor, opened and switched to the target index when there is
  // none; failures raise EnxBaseTargetCursorEngineException (an open
  // failure with the violation message).
  TnxAbstractCursor& GetCursor();
  // Nil while none is open.
  TnxAbstractCursor* CursorIfOpen();
  void BeginUse();
  void EndUse() noexcept;
  int32_t UseCount();
  const TnxBaseTargetCursorDescriptor& Descriptor() const noexcept { return *FDescriptor; }

protected:
  TnxReferenceEngine& Parent() const noexcept { return *FParent; }
  // The owning cursor's database, its time-out, share 1, open 2.
  static TnxResult OpenTable(TnxAbstractCursor& owningCursor, std::string_view tableName,
                             std::string_view password, TnxAbstractCursor*& cursor);

private:
  class TWatch;
  friend class TWatch;
  void CursorGoing() noexcept;
  void FreeCursor() noexcept;
  // Under the padlock.
  void TakeCursor(TnxAbstractCursor*& cursor, TWatch*& watch) noexcept;
  static void ReleaseCursor(TnxAbstractCursor* cursor, TWatch* watch) noexcept;

  TnxPadlock FPadlock;
  TnxReferenceEngine* FParent;
  const TnxBaseTargetCursorDescriptor* FDescriptor;
  int32_t FUseCount = 0;
  TnxAbstractCursor* FCursor = nullptr;
  TWatch* FWatch = nullptr;
};

// A clone of the owning cursor: the table references itself.
class TnxCloneTargetCursorEngine : public TnxBaseTargetCursorEngine {
  NX_PERSISTENT_CLASS(TnxCloneTargetCursorEngine, "TnxCloneTargetCursorEngine")
  using TnxBaseTargetCursorEngine::TnxBaseTargetCursorEngine;
  TnxResult OpenCursor(TnxAbstractCursor& owningCursor, TnxAbstractCursor*& cursor) override;
};

// A table of the owning cursor's database by name, with the descriptor's
// password.
class TnxTableTargetCursorEngine : public TnxBaseTargetCursorEngine {
  NX_PERSISTENT_CLASS(TnxTableTargetCursorEngine, "TnxTableTargetCursorEngine")
  using TnxBaseTargetCursorEngine::TnxBaseTargetCursorEngine;
  TnxResult OpenCursor(TnxAbstractCursor& owningCursor, TnxAbstractCursor*& cursor) override;
  bool TargetAbsent(TnxAbstractCursor& owningCursor) override;
};

// A nested table by path: from the owning cursor's table for a path that
// starts with ".", else from its root table; with the password the owning
// cursor's table was opened with.
class TnxRelativeTargetCursorEngine : public TnxBaseTargetCursorEngine {
  NX_PERSISTENT_CLASS(TnxRelativeTargetCursorEngine, "TnxRelativeTargetCursorEngine")
  using TnxBaseTargetCursorEngine::TnxBaseTargetCursorEngine;
  TnxResult OpenCursor(TnxAbstractCursor& owningCursor, TnxAbstractCursor*& cursor) override;
  // The table name OpenCursor opens.
  static TnxResult TargetTableName(TnxAbstractCursor& owningCursor, std::string_view path,
                                   std::string& name);
};

// ------------------------------------------------------------ sources

class TnxBaseSourceEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseSourceEngine, "TnxBaseSourceEngine")
  using TException = EnxBaseSourceEngineException;
  using TClass =
      TnxFactoryClass<TnxBaseSourceEngine, TnxReferenceEngine&, const TnxBaseSourceDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  TnxBaseSourceEngine(TnxReferenceEngine& parent, const TnxBaseSourceDescriptor& descriptor);

  virtual std::string GetSourceName() const = 0;
  virtual std::string GetTargetName() const = 0;
  virtual void Prepare(int32_t targetFieldIndex, TnxAbstractCursor& targetCursor);
  // The source value of SourceRecord into the paired field of
  // TargetRecord; IsNull tells a null source.
  virtual TnxResult CopyToTarget(int32_t mode, void* targetRecord, bool& isNull,
                                 const void* sourceRecord) = 0;
  virtual TnxResult SetTargetNull(int32_t mode, void* targetRecord);
  // The target cursor's default for the paired field (a field without a
  // default keeps its value); null when the cursor has no default handling.
  virtual TnxResult SetTargetDefault(int32_t mode, TnxAbstractCursor& targetCursor,
                                     void* targetRecord);

  const TnxBaseSourceDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  int32_t TargetFieldIndex() const noexcept { return FTargetFieldIndex; }

protected:
  TnxReferenceEngine& Parent() const noexcept { return *FParent; }
  TnxFieldsDescriptor& OwnFields() const noexcept { return *FOwnFields; }
  TnxFieldsDescriptor& TargetFields() const noexcept { return *FTargetFields; }

private:
  TnxReferenceEngine* FParent;
  const TnxBaseSourceDescriptor* FDescriptor;
  TnxFieldsDescriptor* FOwnFields = nullptr;
  TnxFieldsDescriptor* FTargetFields = nullptr;
  int32_t FTargetFieldIndex = -1;
  int32_t FTargetOffset = 0;
};

// A field of the owning table, converted into the target field's type.
class TnxFieldSourceEngine : public TnxBaseSourceEngine {
  NX_PERSISTENT_CLASS(TnxFieldSourceEngine, "TnxFieldSourceEngine")
  using TnxBaseSourceEngine::TnxBaseSourceEngine;
  ~TnxFieldSourceEngine() override;

  // Known before the target is open, for a violation of the open itself.
  std::string GetSourceName() const override;
  std::string GetTargetName() const override { return FTargetName; }
  // 10002 without a converter between the two fields.
  void Prepare(int32_t targetFieldIndex, TnxAbstractCursor& targetCursor) override;
  TnxResult CopyToTarget(int32_t mode, void* targetRecord, bool& isNull,
                         const void* sourceRecord) override;

private:
  int32_t FSourceField = -1;
  std::string FSourceName;
  std::string FTargetName;
  TnxFieldConverter FConverter;
  std::unique_ptr<TnxBaseFieldMapper> FMapper;
};

// ------------------------------------------------------------ actions

class TnxBaseActionEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseActionEngine, "TnxBaseActionEngine")
  using TException = EnxBaseActionEngineException;
  using TClass =
      TnxFactoryClass<TnxBaseActionEngine, TnxReferenceEngine&, const TnxBaseActionDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The owning cursor runs each later write in an implicit transaction of
  // its own, so that a change and its actions succeed or fail together.
  TnxBaseActionEngine(TnxReferenceEngine& parent, const TnxBaseActionDescriptor& descriptor);

  virtual TnxResult Execute(uint8_t action, bool before, TnxExtenderArgs args);
  virtual void GetBeforeActions(TnxActionSet& codes) const { codes.reset(); }
  virtual void GetAfterActions(TnxActionSet& codes) const { codes.reset(); }
  virtual bool UsesNewRecord() const { return false; }

  const TnxBaseActionDescriptor& Descriptor() const noexcept { return *FDescriptor; }

protected:
  TnxReferenceEngine& Parent() const noexcept { return *FParent; }

private:
  TnxReferenceEngine* FParent;
  const TnxBaseActionDescriptor* FDescriptor;
};

#define NX_REF_INTEGRITY_ACTION_ENGINE(Name, ExceptionClass)                    \
  class Name : public TnxBaseActionEngine {                                     \
    NX_PERSISTENT_CLASS(Name, #Name)                                            \
    using TException = ExceptionClass;                                          \
    using TnxBaseActionEngine::TnxBaseActionEngine;                             \
    TnxResult Execute(uint8_t action, bool before, TnxExtenderArgs args) override; \
    void GetBeforeActions(TnxActionSet& codes) const override;                  \
    void GetAfterActions(TnxActionSet& codes) const override;                   \
    bool UsesNewRecord() const override;                                        \
  };

// After a delete: the partners are deleted.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxCascadeDeleteActionEngine, EnxCascadeDeleteActionEngineException)
// After a delete: the partners' paired fields become null.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxClearDeleteActionEngine, EnxClearDeleteActionEngineException)
// After a delete: the partners' paired fields get their defaults.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxSetDefaultDeleteActionEngine,
                               EnxSetDefaultDeleteActionEngineException)
// Before a delete: refused (9734) while partners exist.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxBlockDeleteActionEngine, EnxBlockDeleteActionEngineException)
// After a key change: the partners get the new values.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxCascadeModifyActionEngine,
                               EnxCascadeModifyActionEngineException)
// After a key change: the partners' paired fields become null.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxClearModifyActionEngine, EnxClearModifyActionEngineException)
// After a key change: the partners' paired fields get their defaults.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxSetDefaultModifyActionEngine,
                               EnxSetDefaultModifyActionEngineException)
// After a key change: refused (9734) while partners of the old key exist.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxBlockModifyActionEngine, EnxBlockModifyActionEngineException)
// After an insert or a key change: refused (9733) without a partner.
NX_REF_INTEGRITY_ACTION_ENGINE(TnxTargetRequiredActionEngine,
                               EnxTargetRequiredActionEngineException)

#undef NX_REF_INTEGRITY_ACTION_ENGINE

// The server folder's start-up: the engines into their registries, and
// out again in reverse.
void nxRegisterRefIntegrityEngines();
void nxUnregisterRefIntegrityEngines() noexcept;

}  // namespace nx
