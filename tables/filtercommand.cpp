// The filter command behind "Фильтр".
//
// The table's field names go to the shared filter dialog as a field list
// ("CITY;AGE;"); on OK the dialog's text becomes Data's Filter and filtering
// is switched on. A text the engine refuses switches the filter off and
// empties it, so every record shows again, and the engine's message is shown
// so that nobody takes the unfiltered records for the filter's. Cancel leaves
// Data as it was, pending edit included.
#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QStyle>

#include <algorithm>

#include <string>

#include "filter/filterform.h"
#include "guibase/busycursor.h"
#include "guibase/errorbox.h"
#include "tables/workstrip.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"

namespace {

// The dialog's place may lie partly off a small or scaled screen: it is moved
// in so that the whole dialog shows, as near its place as the screen allows.
void KeepOnScreen(QWidget& dialog, QScreen* screen) {
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    const QPoint at = dialog.pos();
    // The frame's size is known once the dialog has been shown; before that
    // room is kept for a title bar and borders.
    QSize size = dialog.frameGeometry().size();
    if (size == dialog.size())
        size += QSize(16, dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog) + 16);
    const int x = std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width()));
    const int y = std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height()));
    if (QPoint(x, y) != at) dialog.move(x, y);
}

}  // namespace

void RunFilterCommand(TMDIChild& window) {
    engine::Table& data = *window.Data;

    // Text still in the grid's cell editor belongs to the pending edit; a
    // text the field does not take stops the command here, with its message.
    if (window.DBGrid1 && window.DBGrid1->Editor()) window.DBGrid1->UpdateRecord();

    std::string list;
    for (int i = 0; i < data.FieldCount(); ++i) {
        list += data.Fields(i).FieldName;
        list += ';';
    }
    FilterForm->FieldList = QString::fromUtf8(list.data(), qsizetype(list.size()));

    KeepOnScreen(*FilterForm, window.screen());
    if (FilterForm->exec() != 1) return;
    const std::string text = FilterForm->FilterText.toUtf8().toStdString();

    QString refusal;
    {
        BusyCursor busy;
        try {
            // Setting either completes a pending edit first.
            RunTableWork(&window, data, QStringLiteral("Filtering…"), [&] {
                data.SetFilter(text);
                data.SetFiltered(true);
            });
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        } catch (...) {
            refusal = QStringLiteral("Unknown error");
        }
        // Refused text (or a pending edit that would not post): filtering
        // goes off and the text is emptied. An error here is not dropped.
        if (!refusal.isNull()) {
            data.SetFiltered(false);
            data.SetFilter(std::string());
        }
    }
    if (!refusal.isNull()) ErrorBox::Show(refusal);
}
