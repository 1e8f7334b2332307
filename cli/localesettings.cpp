#include "cli/localesettings.h"

#include <QRegularExpression>

namespace {

// Years are always shown and read with four digits, whatever the locale's
// short format says: a two-digit year cannot round-trip dates of old tables.
QString FourDigitYears(QString format) {
    if (!format.contains(QLatin1String("yyyy"))) format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return format;
}

// Drops the parts of a time format the engine has no use for (time zones).
QString PlainTimeFormat(QString format) {
    format.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    return format.trimmed();
}

}  // namespace

engine::RegionalSettings RegionalSettingsOf(const QLocale& locale) {
    engine::RegionalSettings rs;
    std::string decimal = locale.decimalPoint().toStdString();
    rs.DecimalSeparator.swap(decimal);
    QString date = FourDigitYears(locale.dateFormat(QLocale::ShortFormat));
    rs.ShortDateFormat = date.toStdString();
    QString separator = QStringLiteral("/");
    for (QChar c : date) {
        if (!c.isLetter()) {
            separator = c;
            break;
        }
    }
    rs.DateSeparator = separator.toStdString();
    QString time = PlainTimeFormat(locale.timeFormat(QLocale::LongFormat));
    if (time.isEmpty()) time = QStringLiteral("HH:mm:ss");
    rs.TimeFormat = time.toStdString();
    if (!locale.amText().isEmpty()) rs.TimeAMString = locale.amText().toStdString();
    if (!locale.pmText().isEmpty()) rs.TimePMString = locale.pmText().toStdString();
    return rs;
}
