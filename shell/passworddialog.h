// The "Enter password" dialog: asked by the engine's session when a
// protected table cannot be opened with the passwords it holds. The user can
// add a password, remove one or remove all; OK tries the open again, Cancel
// gives up (the open then fails as any other). Asked again after a password
// that did not open the table, it says so.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>

namespace engine {
class Session;
}

class TPasswordDialog : public QDialog {
    Q_OBJECT
public:
    // again: the passwords given last time did not open `table`.
    TPasswordDialog(engine::Session& session, const QString& table, bool again = false, QWidget* parent = nullptr);

    QLabel* Prompt = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QPushButton* AddButton = nullptr;
    QPushButton* RemoveButton = nullptr;
    QPushButton* RemoveAllButton = nullptr;

    void accept() override;

private:
    engine::Session& session_;
};

// Makes the dialog the session's password provider.
void InstallPasswordDialog();
