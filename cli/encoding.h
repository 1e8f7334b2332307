// Code page names as users type them after --encoding.
#pragma once

#include <string_view>

namespace cli {

// The code page number for a name: "866", "cp866", "CP1251", "windows-1251",
// "ibm850", "utf-8", "koi8-r", "iso-8859-5", "latin1", "mac" ... 0 when the
// name means nothing known or this machine has no converter for it.
int CodePageFromName(std::string_view name);

}  // namespace cli
