// Registration of the mapping folder: the field mapper descriptor class in
// its family registry and the mapper classes in their cells of the field
// mapper registry, run as the folder's start-up step after the folders
// below it and undone in reverse at shutdown.
#pragma once

#include <span>

#include "nxsdTypes.h"
#include "nxsrFieldMapper.h"

namespace nx {

// One row of the registration table: a mapper class for one source type
// and a list of target types.
struct TnxFieldMapperRegistration {
  const TnxFieldMapperClass& (*Class)();
  TnxFieldType Source;
  std::span<const TnxFieldType> Targets;
};

// The 21 scalar targets of the value mappers.
std::span<const TnxFieldType> nxScalarTargetTypes() noexcept;
// The rows, in registration order.
std::span<const TnxFieldMapperRegistration> nxFieldMapperRegistrations() noexcept;

// Registers the folder's classes; a failure undoes what was done.
void nxRegisterMapping();
void nxUnregisterMapping() noexcept;
// Adds the mapping step (and the steps of the folders below) to the
// engine's start-up routine.
void nxAddMappingStartupSteps();

}  // namespace nx
