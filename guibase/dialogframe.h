// The frame of the program's dialogs under a window manager: a title bar
// with a close button, no minimise or maximise buttons.
#pragma once

#include <QWidget>

inline void SetDialogFrame(QWidget* dialog) {
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint);
}
