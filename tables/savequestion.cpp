/*
 * Decides whether a table window may close while its current record holds unposted changes. It
 * asks Yes, No or Cancel only when HasUnpostedChanges finds a changed edit or insert, or changed
 * text in the grid's cell editor.
 */
#include "tables/savequestion.h"

#include <QMessageBox>

#include "engine/table/table.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"
#include "tables/dbgrid.h"

bool HasUnpostedChanges(const engine::Table& data, const TDBGrid& grid) {
    if (!data.Active()) return false;
    // An edit or insert that changed nothing does not count.
    if ((data.State() == engine::dsEdit || data.State() == engine::dsInsert) && data.Modified()) return true;
    return grid.EditorChanged();
}

bool SettleRecordBeforeClose(engine::Table& data, TDBGrid& grid, const QString& table, QWidget* parent) {
    if (!HasUnpostedChanges(data, grid)) return true;
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kApplicationTitle),
                    QStringLiteral("Save changes to the current record?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    SetDialogFrame(&box);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(table);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Yes:
        // The editor's text goes into the record first; a text the field does
        // not take, or a post the engine refuses, keeps the window open.
        return Guarded([&] {
            grid.UpdateRecord();
            if (data.State() != engine::dsBrowse) data.Post();
        });
    case QMessageBox::No:
        // The cell editor's text is dropped first so none of it reaches the record before Cancel.
        grid.DiscardEditor();
        return Guarded([&] { data.Cancel(); });
    default:
        return false;
    }
}
