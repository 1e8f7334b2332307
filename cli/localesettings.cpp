#include "cli/localesettings.h"

#include <QLocale>
#include <QString>

namespace varnock {

engine::RegionalSettings SystemRegionalSettings() {
    QLocale loc = QLocale::system();
    engine::RegionalSettings rs;
    rs.DecimalSeparator = loc.decimalPoint().toStdString();
    if (rs.DecimalSeparator.empty()) rs.DecimalSeparator = ".";

    QString date = loc.dateFormat(QLocale::ShortFormat);
    rs.ShortDateFormat = date.toStdString();
    rs.DateSeparator = "/";
    for (QChar c : date) {
        if (!c.isLetter()) {
            rs.DateSeparator = QString(c).toStdString();
            break;
        }
    }

    // The short time format usually lacks seconds; values in tables have them.
    QString time = loc.timeFormat(QLocale::ShortFormat);
    if (!time.contains(QLatin1Char('s'))) {
        int m = time.lastIndexOf(QLatin1String("mm"));
        if (m >= 0) time.insert(m + 2, QLatin1String(":ss"));
    }
    rs.TimeFormat = time.toStdString();
    rs.TimeAMString = loc.amText().toStdString();
    rs.TimePMString = loc.pmText().toStdString();
    return rs;
}

}  // namespace varnock
