// Regional settings of a locale, as the engine reads and writes values under
// them. varnock-cli and the table windows both take the system locale
// (LANG / LC_* decide).
#pragma once

#include <QLocale>

#include "engine/core/types.h"

engine::RegionalSettings RegionalSettingsOf(const QLocale& locale);
inline engine::RegionalSettings SystemRegionalSettings() { return RegionalSettingsOf(QLocale::system()); }
