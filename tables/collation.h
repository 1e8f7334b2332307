// The user's order of texts for sorting a table's view: the system locale's
// collation, so that Cyrillic and Latin texts sort as a user of that locale
// expects.
#pragma once

#include <QLocale>

#include "engine/table/table.h"

// Ranks distinct texts with QCollator sort keys: one key per distinct text,
// then a sort of the keys. Texts the collation holds equal share a rank.
engine::TextCollation LocaleCollation(const QLocale& locale = QLocale::system());

// The same order as collation keys (ICU's, as QCollator has them): the key
// of a text compares byte by byte as the locale's collation compares it.
engine::TextSortKey LocaleSortKey(const QLocale& locale = QLocale::system());
