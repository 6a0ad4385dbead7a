// Restore the process default code page and locale after a test changed
// them.
#pragma once

#include "IcuCodePages.h"
#include "IcuLocales.h"

namespace nx {

struct TDefaultCodePageGuard {
  uint32_t Saved = GetDefaultCodePage();
  ~TDefaultCodePageGuard() { SetDefaultCodePage(Saved); }
};

struct TDefaultLocaleGuard {
  LCID Saved = GetDefaultLocale();
  ~TDefaultLocaleGuard() { SetDefaultLocale(Saved); }
};

}  // namespace nx
