// The application object and the program's one error handler.
//
// Every error that leaves an event handler ends up in Application::ShowException,
// which shows it in the standard box: caption "Varnock", error icon, one OK
// button, the message with a "." appended when its last character has a higher
// code than ".". Exceptions must never unwind through Qt's event dispatch, so
// handler bodies run inside Guarded(), and notify() catches whatever still
// escapes an event handler.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <utility>

// The application title: the main window's caption and every error box's.
inline constexpr const char* kApplicationTitle = "Varnock";
// The maker's contact line, under the main window and in the about box.
inline constexpr const char* kContactLine = "Mail: dev@varnock.org, web: varnock.org";

class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the standard error box for e (modal, on the active window).
    static void ShowException(const std::exception& e);
    static void ShowMessage(const QString& message);
    // The text the error box shows for a message: the "." rule.
    static QString ErrorBoxText(const QString& message);
};

// Runs body; an exception it throws is shown by the central handler and the
// rest of body is skipped. Returns false when body threw.
template <class Body>
bool Guarded(Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        Application::ShowException(e);
    } catch (...) {
        Application::ShowMessage(QStringLiteral("Unknown error"));
    }
    return false;
}
