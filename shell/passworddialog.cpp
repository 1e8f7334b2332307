#include "shell/passworddialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

#include "engine/session.h"

namespace {

std::string Take(QLineEdit* edit) {
    std::string s = edit->text().toStdString();
    edit->clear();
    return s;
}

}  // namespace

TPasswordDialog::TPasswordDialog(engine::Session& session, const QString& table, QWidget* parent)
    : QDialog(parent), session_(session) {
    setWindowTitle(QStringLiteral("Enter password"));
    auto* grid = new QGridLayout(this);
    auto* label = new QLabel(QStringLiteral("%1 is a protected table.\nPassword:").arg(QFileInfo(table).fileName()), this);
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    label->setBuddy(PasswordEdit);
    AddButton = new QPushButton(QStringLiteral("&Add"), this);
    RemoveButton = new QPushButton(QStringLiteral("&Remove"), this);
    RemoveAllButton = new QPushButton(QStringLiteral("Remove A&ll"), this);
    for (QPushButton* b : {AddButton, RemoveButton, RemoveAllButton}) b->setAutoDefault(false);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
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
    engine::SetPasswordProvider([](engine::Session& session, const std::string& tablePath) {
        TPasswordDialog dialog(session, QString::fromStdString(tablePath), QApplication::activeWindow());
        return dialog.exec() == QDialog::Accepted;
    });
}
