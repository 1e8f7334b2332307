#include "shell/application.h"

#include <QMessageBox>
#include <QWidget>

#include "shell/passworddialog.h"

static void InitResources() { Q_INIT_RESOURCE(varnock); }

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    InitResources();
    setApplicationName(QString::fromLatin1(kApplicationTitle));
    setApplicationVersion(QStringLiteral("1.0.0.29"));
    setDesktopFileName(QStringLiteral("varnock"));
    InstallPasswordDialog();
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowMessage(QStringLiteral("Unknown error"));
    }
    return false;
}

QString Application::ErrorBoxText(const QString& message) {
    // The last character decides: a letter, digit or "?" (codes above ".")
    // gets a full stop; ".", "!", ")" or a blank does not. Surrogate pairs
    // and every non-ASCII character count as above ".".
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

void Application::ShowException(const std::exception& e) {
    ShowMessage(QString::fromUtf8(e.what()));
}

void Application::ShowMessage(const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), ErrorBoxText(message),
                    QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
