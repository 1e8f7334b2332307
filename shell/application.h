// The application object. Its notify() hands whatever still escapes an event
// handler to the error box (guibase/errorbox.h), so exceptions never unwind
// through Qt's event dispatch.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>

#include "guibase/errorbox.h"

// The maker's contact line, under the main window and in the about box.
inline constexpr const char* kContactLine = "Mail: dev@varnock.org, web: varnock.org";

class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The error box, under the names the shell has always used.
    static void ShowException(const std::exception& e) { ErrorBox::Show(e); }
    static void ShowMessage(const QString& message) { ErrorBox::Show(message); }
    static QString ErrorBoxText(const QString& message) { return ErrorBox::Text(message); }
};
