// TAboutBox: the about box, shown modally by Help > About.
#pragma once

#include <QDialog>

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
};

// The one about box; set during start-up, null until then.
extern TAboutBox* AboutBox;
