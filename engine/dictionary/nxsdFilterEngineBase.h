// Filter engines: the objects that decide, record by record (or key by
// key), whether a cursor shows it. An engine is made from a filter
// descriptor and reads the fields through the InxFieldsSource of whatever
// holds the records. It is created inactive; the cursor activates it.
// Engines belong to one cursor and are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllMemoryManager.h"
#include "nxllRegisterableEngine.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterDescriptorBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFilterEngineException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlFilterEngineException, EnxBaseFilterEngineException)

// The word of message 15503 for filter engines.
inline constexpr std::string_view nxFilterEngineWord = "Filter";

class TnxBaseFilterEngine;

// An owning reference to an engine: what Remove may reset or replace.
using TnxFilterEngineRef = std::unique_ptr<TnxBaseFilterEngine>;

class TnxBaseFilterEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseFilterEngine, "TnxBaseFilterEngine")
  using TException = EnxBaseFilterEngineException;
  // The virtual constructor of the family: (descriptor, fields source).
  using TClass =
      TnxFactoryClass<TnxBaseFilterEngine, const TnxBaseFilterDescriptor*, InxFieldsSource*>;

  // The registry of filter-engine classes.
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The engine class named after Descriptor's class ("Descriptor" replaced
  // by "Engine") made for Descriptor and FieldsSource; 15503 "Unknown %s
  // engine: "%s"" when no such class is registered.
  static TnxFilterEngineRef CreateForDescriptor(const TnxBaseFilterDescriptor& descriptor,
                                                InxFieldsSource* fieldsSource);

  // Keeps a reference to FieldsSource (which may be nothing).
  TnxBaseFilterEngine(const TnxBaseFilterDescriptor* descriptor, InxFieldsSource* fieldsSource);

  virtual bool GetActive() const { return FActive; }
  virtual void SetActive(bool value) { FActive = value; }

  // An engine for this engine's descriptor over FieldsSource, in the same
  // active state.
  virtual TnxFilterEngineRef Clone(InxFieldsSource* fieldsSource) const;
  // A new descriptor that makes an engine like this one.
  virtual std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const = 0;
  // Whether the record passes the filter.
  virtual bool Evaluate(const void* record) = 0;

  // Engine = this: EngineRef (which must own this engine) is cleared, which
  // frees the engine, and the answer is 0. Any other engine, or an
  // EngineRef that does not own this one: 10050, nothing changes. After 0
  // this engine may be gone: the caller must not touch it again.
  virtual TnxResult Remove(const TnxBaseFilterEngine* engine, TnxFilterEngineRef& engineRef);
  // Engine nothing or this: sets Active and answers 0; otherwise 10050.
  virtual TnxResult Activate(const TnxBaseFilterEngine* engine);
  virtual TnxResult Deactivate(const TnxBaseFilterEngine* engine);
  // Nothing here; a hub passes it on.
  virtual void Refresh() {}
  virtual bool AnyActive() const { return GetActive(); }
  virtual bool AnyInactive() const { return !AnyActive(); }

  InxFieldsSource* FieldsSource() const noexcept { return FFieldsSource.get(); }

private:
  TnxResult SetActiveFor(const TnxBaseFilterEngine* engine, bool value);

  RefPtr<InxFieldsSource> FFieldsSource;
  bool FActive = false;
};

// Registers and unregisters the classes of every filter unit (descriptors
// and engines of the callback, simple-expression, SQL and hub filters).
void nxRegisterFilterClasses();
void nxUnregisterFilterClasses() noexcept;
// Adds that pair as the "filters" step of the dictionary's level to the
// engine's start-up routine (called where the dictionary adds its steps).
void nxAddFilterStartupSteps();

}  // namespace nx
