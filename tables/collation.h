// The user's order of texts for sorting a table's view: the system locale's
// collation, so that Cyrillic and Latin texts sort as a user of that locale
// expects.
#pragma once

#include <QLocale>

#include "engine/table/table.h"

// Ranks distinct texts with QCollator sort keys: one key per distinct text,
// then a sort of the keys. Texts the collation holds equal share a rank.
engine::TextCollation LocaleCollation(const QLocale& locale = QLocale::system());
