#include "guibase/errorbox.h"

#include <QApplication>
#include <QMessageBox>

QString ErrorBox::Text(const QString& message) {
    // The last character decides: a letter, digit or "?" (codes above ".")
    // gets a full stop; ".", "!", ")" or a blank does not. Surrogate pairs
    // and every non-ASCII character count as above ".".
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

void ErrorBox::Show(const std::exception& e) { Show(QString::fromUtf8(e.what())); }

void ErrorBox::Show(const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), Text(message), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
