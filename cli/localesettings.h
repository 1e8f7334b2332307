// Regional settings of the user's locale (LANG / LC_*), read through Qt.
#pragma once

#include "engine/types.h"

namespace varnock {

// The settings of QLocale::system(): decimal separator, short date format and
// its separator, time format (with seconds), AM/PM texts.
engine::RegionalSettings SystemRegionalSettings();

}  // namespace varnock
