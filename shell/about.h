// TAboutBox: the about box, shown modally by Help > About.
//
// It shows the program's icon, name, distribution terms, version, authorship
// and contact line, and has no behaviour beyond a modal window's: "OK" (the
// default button, so also Enter) closes it with 1, the title bar's close
// button with 2; Escape does nothing. It is centred on the screen every time
// it is shown.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

    // The designed components.
    QFrame* Panel1 = nullptr;
    QPushButton* OKButton = nullptr;
    QLabel* ProgramIcon = nullptr;
    QLabel* Version = nullptr;
    QLabel* Copyright = nullptr;  // the authorship line
    QLabel* Comments = nullptr;   // the maker's contact line
    QLabel* Label1 = nullptr;     // the program's name
    QLabel* Label2 = nullptr;     // the distribution terms

    // The close button gives 2.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The one about box; set during start-up, null until then.
extern TAboutBox* AboutBox;
