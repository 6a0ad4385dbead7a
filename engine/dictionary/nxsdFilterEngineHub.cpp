/*
 * Joins several filters so that a record must satisfy all of them. The engine hub is built from a
 * descriptor hub or from two existing engines, and passes evaluation, activation and refresh on to
 * the engines in its list. Removing an engine can dissolve the hub, which then puts the remaining
 * engine in its own place in the owner's reference. Hubs may be nested, and removal and activation
 * reach into them.
 */
#include "nxsdFilterEngineHub.h"

#include <utility>

namespace nx {

// ------------------------------------------------------------- descriptor

TnxFilterDescriptorHub::~TnxFilterDescriptorHub() {
  while (!FDescriptors.empty()) FDescriptors.pop_back();
}

void TnxFilterDescriptorHub::Add(std::unique_ptr<TnxBaseFilterDescriptor> descriptor) {
  // Null descriptors are dropped, so the engine hub's constructor can dereference what Get returns
  // without a test.
  if (descriptor) FDescriptors.push_back(std::move(descriptor));
}

const TnxBaseFilterDescriptor* TnxFilterDescriptorHub::Get(int32_t index) const {
  return FDescriptors.at(static_cast<size_t>(index)).get();
}

// ----------------------------------------------------------------- engine

TnxFilterEngineHub::TnxFilterEngineHub(const TnxBaseFilterDescriptor* descriptor,
                                       InxFieldsSource* fieldsSource)
    : TnxBaseFilterEngine(descriptor, fieldsSource) {
  // A contained descriptor that is itself a hub comes back from CreateForDescriptor as a nested
  // engine hub; the list is not flattened.
  if (const auto* hub = dynamic_cast<const TnxFilterDescriptorHub*>(descriptor)) {
    for (int32_t i = 0; i < hub->Count(); ++i)
      AddEngine(CreateForDescriptor(*hub->Get(i), fieldsSource));
  } else if (descriptor) {
    AddEngine(CreateForDescriptor(*descriptor, fieldsSource));
  }
}

TnxFilterEngineHub::~TnxFilterEngineHub() {
  while (!FEngines.empty()) FEngines.pop_back();
}

std::unique_ptr<TnxFilterEngineHub> TnxFilterEngineHub::CreateFromPair(TnxFilterEngineRef first,
                                                                       TnxFilterEngineRef second) {
  // The fields source must be read here, before First is moved into the hub and the local
  // reference becomes null.
  auto hub = std::make_unique<TnxFilterEngineHub>(nullptr,
                                                  first ? first->FieldsSource() : nullptr);
  hub->AddEngine(std::move(first));
  hub->AddEngine(std::move(second));
  return hub;
}

void TnxFilterEngineHub::AddEngine(TnxFilterEngineRef engine) {
  if (engine) FEngines.push_back(std::move(engine));
}

void TnxFilterEngineHub::SetActive(bool value) {
  // The base's own flag is left alone, because GetActive is derived from the contained engines. An
  // empty hub therefore stays inactive even after being set to true.
  for (const auto& engine : FEngines) engine->SetActive(value);
}

std::unique_ptr<TnxFilterEngineHub> TnxFilterEngineHub::NewHub(
    InxFieldsSource* fieldsSource) const {
  return std::make_unique<TnxFilterEngineHub>(nullptr, fieldsSource);
}

TnxFilterEngineRef TnxFilterEngineHub::Clone(InxFieldsSource* fieldsSource) const {
  std::unique_ptr<TnxFilterEngineHub> hub = NewHub(fieldsSource);
  // Each engine copies its own active state. The base's Clone would apply one state to all: with
  // one engine active and one inactive, both would end up active.
  for (const auto& engine : FEngines) hub->AddEngine(engine->Clone(fieldsSource));
  return hub;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxFilterEngineHub::GetDescriptor() const {
  auto hub = std::make_unique<TnxFilterDescriptorHub>();
  for (const auto& engine : FEngines) hub->Add(engine->GetDescriptor());
  return hub;
}

bool TnxFilterEngineHub::Evaluate(const void* record) {
  // Activity is not checked here; an inactive engine has to accept the record itself, as the
  // callback and SQL engines do.
  for (const auto& engine : FEngines)
    if (!engine->Evaluate(record)) return false;
  return true;
}

void TnxFilterEngineHub::CollapseInto(TnxFilterEngineRef& engineRef) {
  if (FEngines.size() > 1) return;
  // The survivor is moved to a local first, because the assignment to the owner's reference
  // destroys this hub together with its list. No member may be touched after that assignment, so
  // callers return at once.
  TnxFilterEngineRef last = FEngines.empty() ? nullptr : std::move(FEngines.front());
  FEngines.clear();
  engineRef = std::move(last);  // frees this hub
}

TnxResult TnxFilterEngineHub::Remove(const TnxBaseFilterEngine* engine,
                                     TnxFilterEngineRef& engineRef) {
  if (engine == this) return TnxBaseFilterEngine::Remove(engine, engineRef);
  if (!engine || engineRef.get() != this) return DBIERR_INVALIDFILTERHANDLE;
  for (auto it = FEngines.begin(); it != FEngines.end(); ++it) {
    if (it->get() == engine) {
      FEngines.erase(it);  // frees the engine
      CollapseInto(engineRef);
      return 0;
    }
  }
  // A hub inside this one may hold it; it collapses into its own slot.
  for (auto it = FEngines.begin(); it != FEngines.end(); ++it) {
    // The slot itself is passed as the owning reference, so a nested hub can replace or clear it.
    // With A and a hub of B and C, removing B leaves A and C directly in this list. A nested hub
    // that held only B leaves a null slot, which must be erased because the other loops
    // dereference without testing.
    if ((*it)->Remove(engine, *it) == 0) {
      if (!*it) FEngines.erase(it);
      CollapseInto(engineRef);
      return 0;
    }
  }
  return DBIERR_INVALIDFILTERHANDLE;
}

TnxResult TnxFilterEngineHub::FanOut(const TnxBaseFilterEngine* engine, bool activate) {
  if (FEngines.empty()) return DBIERR_INVALIDFILTERHANDLE;
  // The contained engines would not recognise the hub's address and would answer 10050, so it is
  // turned into null, which each of them accepts as meaning itself.
  if (engine == this) engine = nullptr;
  TnxResult result = DBIERR_INVALIDFILTERHANDLE;
  for (const auto& e : FEngines) {
    result = activate ? e->Activate(engine) : e->Deactivate(engine);
    if (engine && result == 0) break;
  }
  return result;
}

TnxResult TnxFilterEngineHub::Activate(const TnxBaseFilterEngine* engine) {
  return FanOut(engine, true);
}

TnxResult TnxFilterEngineHub::Deactivate(const TnxBaseFilterEngine* engine) {
  return FanOut(engine, false);
}

void TnxFilterEngineHub::Refresh() {
  for (const auto& engine : FEngines) engine->Refresh();
}

bool TnxFilterEngineHub::AnyActive() const {
  for (const auto& engine : FEngines)
    if (engine->AnyActive()) return true;
  return false;
}

// Not the negation of AnyActive, as it is in the base: with one active and one inactive engine
// both answer true, and for an empty hub both answer false.
bool TnxFilterEngineHub::AnyInactive() const {
  for (const auto& engine : FEngines)
    if (engine->AnyInactive()) return true;
  return false;
}

}  // namespace nx
