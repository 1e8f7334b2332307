/*
 * Builds the code-page menu from a fixed table of known code pages, keeping only those the engine
 * converts, and stores each file's choice in QSettings. The menu emits Chosen with the picked
 * number and leaves reopening the table to whoever listens. SetCurrent only moves the check mark,
 * so the caller calls it after a choice takes effect.
 */
#include "tables/codepagemenu.h"

#include <QActionGroup>
#include <QSettings>

#include "engine/core/codepage.h"
#include "tables/filesettings.h"

namespace {

// One offered code page: its number and the name shown after that number.
struct Known {
    int number;
    const char* name;
};

// Code pages that dBASE, FoxPro and Paradox tables are written in.
constexpr Known kKnown[] = {
    {437, "DOS US"},           {850, "DOS Latin 1"},       {852, "DOS Latin 2"},
    {857, "DOS Turkish"},      {861, "DOS Icelandic"},     {865, "DOS Nordic"},
    {866, "DOS Cyrillic"},     {737, "DOS Greek"},         {874, "Thai"},
    {932, "Japanese"},         {936, "Simplified Chinese"}, {949, "Korean"},
    {950, "Traditional Chinese"}, {1250, "Windows Central European"}, {1251, "Windows Cyrillic"},
    {1252, "Windows Latin 1"}, {1253, "Windows Greek"},    {1254, "Windows Turkish"},
    {1255, "Windows Hebrew"},  {1256, "Windows Arabic"},   {1257, "Windows Baltic"},
    {1258, "Windows Vietnamese"}, {10000, "Mac Roman"},    {10007, "Mac Cyrillic"},
    {20866, "KOI8-R"},         {21866, "KOI8-U"},          {65001, "UTF-8"},
};

// One settings entry per full file name, kept under the "CodePages" group.
QString SettingsKey(const QString& fullName) { return FileSettingsKey(QStringLiteral("CodePages"), fullName); }

}  // namespace

// Keeps the table's order and drops numbers CodePage::Supported rejects.
QList<int> OfferedCodePages() {
    QList<int> list;
    for (const Known& k : kKnown)
        if (engine::CodePage::Supported(k.number)) list << k.number;
    return list;
}

// A number missing from the table shows as digits alone, e.g. 1234 gives "1234", while 866 gives
// "866 DOS Cyrillic".
QString CodePageTitle(int number) {
    if (number == 0) return QStringLiteral("As the table says");
    for (const Known& k : kKnown)
        if (k.number == number) return QStringLiteral("%1 %2").arg(number).arg(QString::fromLatin1(k.name));
    return QString::number(number);
}

// A missing, non-positive or no longer supported stored number reads as 0.
int RememberedCodePage(const QString& fullName) {
    QSettings settings;
    int number = settings.value(SettingsKey(fullName), 0).toInt();
    return number > 0 && engine::CodePage::Supported(number) ? number : 0;
}

// Removing the entry for 0 leaves "no entry" as the only form of automatic.
void RememberCodePage(const QString& fullName, int number) {
    QSettings settings;
    if (number > 0) settings.setValue(SettingsKey(fullName), number);
    else settings.remove(SettingsKey(fullName));
}

TCodePageMenu::TCodePageMenu(QWidget* parent) : QMenu(QStringLiteral("Code &page"), parent) {
    setObjectName(QStringLiteral("CodePageMenu"));
    // The group makes the checkable entries exclusive, so checking one unchecks the others.
    auto* group = new QActionGroup(this);
    QList<int> numbers = OfferedCodePages();
    // The automatic entry goes first and gets the separator below it.
    numbers.prepend(0);
    for (int number : numbers) {
        QAction* a = addAction(CodePageTitle(number));
        a->setCheckable(true);
        a->setData(number);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, number] { emit Chosen(number); });
        if (number == 0) addSeparator();
    }
}

void TCodePageMenu::SetCurrent(int number) {
    for (QAction* a : actions())
        if (a->isCheckable()) a->setChecked(a->data().toInt() == number);
}
