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

#include <string>

#include "filter/filterform.h"
#include "guibase/busycursor.h"
#include "guibase/errorbox.h"
#include "tables/workstrip.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"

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
