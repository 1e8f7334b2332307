/*
 * Builds the "Enter password" prompt and makes it the session's password provider. Add, Remove and
 * Remove All change the session's passwords directly, while OK adds the typed password before
 * closing so the engine's next try can use it. Each typed password is taken out of the edit and
 * passed to engine::WipeString once the session has it. A static table path, kept until control
 * next reaches the event loop, tells the next prompt whether it is a repeat for the same table.
 */
#include "shell/passworddialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include "engine/core/session.h"
#include "guibase/dialogframe.h"

namespace {

// Clearing the edit here leaves no copy of the password in the widget after any button uses it.
std::string Take(QLineEdit* edit) {
    std::string s = edit->text().toStdString();
    edit->clear();
    return s;
}

}  // namespace

TPasswordDialog::TPasswordDialog(engine::Session& session, const QString& table, bool again, QWidget* parent)
    : QDialog(parent), session_(session) {
    SetDialogFrame(this);
    setWindowTitle(QStringLiteral("Enter password"));
    auto* grid = new QGridLayout(this);
    const QString name = QFileInfo(table).fileName();
    Prompt = new QLabel(again ? QStringLiteral("The password did not open the table %1.\nPassword:").arg(name)
                              : QStringLiteral("%1 is a protected table.\nPassword:").arg(name),
                        this);
    Prompt->setObjectName(QStringLiteral("Prompt"));
    QLabel* label = Prompt;
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    label->setBuddy(PasswordEdit);
    AddButton = new QPushButton(QStringLiteral("&Add"), this);
    RemoveButton = new QPushButton(QStringLiteral("&Remove"), this);
    RemoveAllButton = new QPushButton(QStringLiteral("Remove A&ll"), this);
    // Buttons that are not auto-default never become the default, so Enter in the password edit
    // still presses OK.
    for (QPushButton* b : {AddButton, RemoveButton, RemoveAllButton}) b->setAutoDefault(false);
    AddButton->setToolTip(QStringLiteral("Keep the typed password for this session and type another"));
    RemoveButton->setToolTip(QStringLiteral("Forget the typed password"));
    RemoveAllButton->setToolTip(QStringLiteral("Forget every password given in this session"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setToolTip(QStringLiteral("Try to open the table with the typed password"));
    buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Do not open the table"));
    grid->addWidget(label, 0, 0, 1, 3);
    grid->addWidget(PasswordEdit, 1, 0, 1, 3);
    grid->addWidget(AddButton, 2, 0);
    grid->addWidget(RemoveButton, 2, 1);
    grid->addWidget(RemoveAllButton, 2, 2);
    grid->addWidget(buttons, 3, 0, 1, 3);
    connect(AddButton, &QPushButton::clicked, this, [this] {
        std::string pw = Take(PasswordEdit);
        if (!pw.empty()) session_.AddPassword(pw);
        engine::WipeString(pw);
    });
    connect(RemoveButton, &QPushButton::clicked, this, [this] {
        std::string pw = Take(PasswordEdit);
        session_.RemovePassword(pw);
        engine::WipeString(pw);
    });
    connect(RemoveAllButton, &QPushButton::clicked, this, [this] {
        PasswordEdit->clear();
        session_.RemoveAll();
    });
    // Goes to the overridden accept rather than QDialog::accept, so the typed password reaches the
    // session first.
    connect(buttons, &QDialogButtonBox::accepted, this, &TPasswordDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TPasswordDialog::accept() {
    // OK adds what is typed, then the open is tried again.
    std::string pw = Take(PasswordEdit);
    if (!pw.empty()) session_.AddPassword(pw);
    engine::WipeString(pw);
    QDialog::accept();
}

void InstallPasswordDialog() {
    // The engine asks again at once, for the same table, when the passwords
    // it was given did not open it. An open that succeeds returns to the
    // event loop first, which forgets the last table asked about.
    static std::string retrying;
    engine::SetPasswordProvider([](engine::Session& session, const std::string& tablePath) {
        // Example: OK with a wrong password for a.dbf sets retrying to "a.dbf". The engine asks
        // again for a.dbf before any event-loop pass, so again is true and the prompt says the
        // password failed.
        const bool again = retrying == tablePath;
        // Cleared before exec, so a prompt that is cancelled leaves no path behind for a later
        // prompt to match.
        retrying.clear();
        TPasswordDialog dialog(session, QString::fromStdString(tablePath), again, QApplication::activeWindow());
        const bool ok = dialog.exec() == QDialog::Accepted;
        if (ok) {
            retrying = tablePath;
            // The zero-delay timer fires only when control returns to an event loop. That happens
            // after the engine's immediate retry has already read retrying.
            QTimer::singleShot(0, [] { retrying.clear(); });
        }
        return ok;
    });
}
