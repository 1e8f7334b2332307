// The table window's commands for deleted records: show them, recall one,
// pack and zap the table.
#include <QMessageBox>
#include <QSignalBlocker>

#include "guibase/busycursor.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"

namespace {

// A question with Yes and No; `yesFirst` makes Yes the default answer.
bool Ask(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& details, bool yesFirst) {
    // Uses the application's title as caption and plain text, so names in the question are shown
    // literally; Esc always answers No whichever button is the default.
    QMessageBox box(icon, QString::fromLatin1(kApplicationTitle), text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("HousekeepingQuestion"));
    SetDialogFrame(&box);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(details);
    box.setDefaultButton(yesFirst ? QMessageBox::Yes : QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Records(1) gives "1 record", Records(3) gives "3 records".
QString Records(int n) { return n == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(n); }

}  // namespace

void TMDIChild::ShowDeletedCommands() {
    if (!TableMenu) return;
    const bool open = Data && Data->Active();
    // `has` means the table is open and its format keeps deleted records; `writable` adds that it
    // may be modified.
    const bool has = open && Data->SupportsDeleted();
    const bool writable = has && Data->CanModify();
    // Paradox tables have no deleted records, but pack their blocks.
    TableMenu->menuAction()->setVisible(open && Data->CanPack());
    ShowDeletedAction->setVisible(has);
    ZapAction->setVisible(open && Data->CanZap());
    {
        // Blocks the action's signals so that syncing the check mark with the table does not fire
        // the action's toggle.
        const QSignalBlocker quiet(ShowDeletedAction);
        ShowDeletedAction->setChecked(Data && Data->ShowDeleted());
    }
    PackAction->setEnabled(open && Data->CanPack() && Data->CanModify());
    ZapAction->setEnabled(open && Data->CanZap() && Data->CanModify());
    // The current row counts as deleted only in browse state, while deleted records are shown, and
    // with a valid record number; RecNo is checked before RowDeleted is called.
    const bool onDeleted = has && Data->ShowDeleted() && Data->State() == engine::dsBrowse && Data->RecNo() >= 0 &&
                           Data->RowDeleted(Data->RecNo());
    RecallAction->setVisible(has && Data->ShowDeleted());
    RecallAction->setEnabled(writable && onDeleted);
    RecallButton->setVisible(has && Data->ShowDeleted());
    RecallButton->setEnabled(writable && onDeleted);
}

void TMDIChild::SetShowDeleted(bool on) {
    if (!Data->Active() || !Data->SupportsDeleted()) return;
    // Writes the open editor's text first; if the field refuses it this throws and the setting
    // stays unchanged.
    DBGrid1->UpdateRecord();
    BusyCursor busy;
    Data->SetShowDeleted(on);
}

void TMDIChild::RecallRecord() {
    if (!Data->Active() || !Data->SupportsDeleted()) return;
    DBGrid1->UpdateRecord();
    Data->Recall();
}

void TMDIChild::PackTable() {
    if (!Data->Active() || !Data->CanPack() || !Data->CanModify()) return;
    DBGrid1->UpdateRecord();
    Data->CheckBrowseMode();
    // Without deleted records, packing only rewrites blocks and indexes, so a single question with
    // Yes as the default is asked.
    if (!Data->SupportsDeleted()) {
        if (!Ask(this, QMessageBox::Question,
                 QStringLiteral("Rewrite the table with full blocks and rebuild its indexes?"), FullName(), true))
            return;
        BusyCursor busy;
        RunTableWork(this, *Data, QStringLiteral("Packing…"), [&] { Data->Pack(); });
        return;
    }
    int deleted = 0;
    {
        BusyCursor busy;
        // Counting can take a while, so the busy cursor covers it but ends before the question
        // appears.
        deleted = Data->DeletedCount();
    }
    if (!Ask(this, QMessageBox::Question,
             QStringLiteral("Remove the %1 marked deleted for good and rebuild the indexes?").arg(Records(deleted)),
             FullName(), true))
        return;
    BusyCursor busy;
    RunTableWork(this, *Data, QStringLiteral("Packing…"), [&] { Data->Pack(); });
}

void TMDIChild::ZapTable() {
    if (!Data->Active() || !Data->CanZap() || !Data->CanModify()) return;
    DBGrid1->UpdateRecord();
    Data->CheckBrowseMode();
    int records = 0;
    {
        BusyCursor busy;
        // The driver's slot count gives the number named in the second question.
        records = int(Data->Driver()->SlotCount());
    }
    // Zapping asks twice, both times with No as the default, and stops at the first No.
    if (!Ask(this, QMessageBox::Warning, QStringLiteral("Remove every record of the table?"),
             FullName() + QStringLiteral("\nThe records cannot be brought back."), false))
        return;
    if (!Ask(this, QMessageBox::Warning,
             QStringLiteral("Really remove all %1 of %2?").arg(Records(records), QString(file_)),
             QStringLiteral("This is the last question."), false))
        return;
    BusyCursor busy;
    Data->Zap();
}
