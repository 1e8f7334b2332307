// The user's regional settings, as the engine reads and writes values under
// them, taken from the system locale (LANG / LC_* decide).
#pragma once

#include <QLocale>

#include "engine/types.h"

engine::RegionalSettings RegionalSettingsOf(const QLocale& locale);
inline engine::RegionalSettings SystemRegionalSettings() { return RegionalSettingsOf(QLocale::system()); }
