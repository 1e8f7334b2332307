// The program's one error box and the guard around event handlers.
//
// Every error that leaves an event handler ends up in ErrorBox::Show, which
// shows it in the standard box: caption "Varnock", error icon, one OK button,
// the message with a "." appended when its last character has a higher code
// than ".". Exceptions must never unwind through Qt's event dispatch, so
// handler bodies run inside Guarded().
#pragma once

#include <QString>

#include <exception>
#include <utility>

// The application title: the main window's caption and every error box's.
inline constexpr const char* kApplicationTitle = "Varnock";

struct ErrorBox {
    // Shows the standard error box for e (modal, on the active window).
    static void Show(const std::exception& e);
    static void Show(const QString& message);
    // The text the box shows for a message: the "." rule.
    static QString Text(const QString& message);
};

// Runs body; an exception it throws is shown in the error box and the rest
// of body is skipped. Returns false when body threw.
template <class Body>
bool Guarded(Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        ErrorBox::Show(e);
    } catch (...) {
        ErrorBox::Show(QStringLiteral("Unknown error"));
    }
    return false;
}
