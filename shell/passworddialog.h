// The "Enter password" dialog: asked by the engine when a table is protected
// by a password that the session does not hold yet.
#pragma once

#include <QDialog>

#include <string>

#include "engine/session.h"

class QLabel;
class QLineEdit;
class QPushButton;

class TPasswordDialog : public QDialog {
    Q_OBJECT
public:
    TPasswordDialog(engine::Session& session, const QString& tablePath, QWidget* parent = nullptr);
    ~TPasswordDialog() override;

    QLabel* TableLabel;
    QLineEdit* Password;
    QPushButton* AddButton;
    QPushButton* RemoveButton;
    QPushButton* RemoveAllButton;
    QPushButton* OKButton;
    QPushButton* CancelButton;

private:
    void AddClick();
    void RemoveClick();
    void RemoveAllClick();
    void OKClick();
    void ClearPassword();

    engine::Session& session_;
};

// The GUI's password provider: shows the dialog modally. OK (with the typed
// password added to the session) retries the open; Cancel fails it.
bool AskTablePassword(engine::Session& session, const std::string& tablePath);

// Makes AskTablePassword the provider of the program's session.
void InstallPasswordDialog();
