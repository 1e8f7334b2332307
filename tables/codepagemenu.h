// The code-page choice of a table window: a menu listing the code pages the
// engine can convert, with "As the table says" on top. Choosing one reopens
// the table with that code page (the engine's override); the choice is
// remembered per file.
#pragma once

#include <QList>
#include <QMenu>
#include <QString>

// The code pages offered, in the menu's order (those this machine converts).
QList<int> OfferedCodePages();
// The menu entry's text for a code page ("866 DOS Cyrillic"); 0: automatic.
QString CodePageTitle(int number);

// The remembered choice for a file (0: none), and remembering one (0 forgets).
int RememberedCodePage(const QString& fullName);
void RememberCodePage(const QString& fullName, int number);

// A menu of the offered code pages, the current one checked; `choose` runs
// with the number picked (0: as the table says).
class TCodePageMenu : public QMenu {
    Q_OBJECT
public:
    explicit TCodePageMenu(QWidget* parent = nullptr);
    // Checks the entry for `number` (0: automatic).
    void SetCurrent(int number);

signals:
    void Chosen(int number);
};
