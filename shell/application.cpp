/*
 * Sets up resources, application identity and the password dialog at construction, and keeps
 * exceptions thrown by event handlers inside notify.
 */
#include "shell/application.h"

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
    // An event whose handler threw is reported to Qt as not handled.
    return false;
}
