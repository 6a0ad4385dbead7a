// The ICU layer in one include: code pages, locales, collation and mapping.
#pragma once

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "IcuLocales.h"
