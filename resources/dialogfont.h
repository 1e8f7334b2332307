// The font of the program's small dialogs (the filter dialog, the about box).
#pragma once

#include <QFont>
#include <QStringList>

// MS Sans Serif at 11 pixels where it exists, otherwise a sans serif of about
// its width whose lines are 13 pixels high at that size, as the designed
// sizes assume (Nimbus Sans, fontconfig's usual stand-in, needs 15).
inline QFont DesignedDialogFont(bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(11);
    font.setBold(bold);
    return font;
}
