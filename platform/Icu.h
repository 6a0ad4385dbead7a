// The ICU layer in one include: code pages, locales, collation and mapping.
#ifndef NX_PLATFORM_ICU_H
#define NX_PLATFORM_ICU_H

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "IcuLocales.h"

#endif  // NX_PLATFORM_ICU_H
