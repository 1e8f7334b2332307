#include "shell/passworddialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TPasswordDialog::TPasswordDialog(engine::Session& session, const QString& tablePath, QWidget* parent)
    : QDialog(parent), session_(session) {
    setObjectName("PasswordDialog");
    setWindowTitle("Enter password");
    setModal(true);

    TableLabel = new QLabel(QString("The table %1 is protected by a password.").arg(tablePath), this);
    TableLabel->setObjectName("TableLabel");
    TableLabel->setWordWrap(true);
    auto* prompt = new QLabel("&Password:", this);
    Password = new QLineEdit(this);
    Password->setObjectName("Password");
    Password->setEchoMode(QLineEdit::Password);
    Password->setMaxLength(255);
    prompt->setBuddy(Password);

    AddButton = new QPushButton("&Add", this);
    AddButton->setObjectName("AddButton");
    RemoveButton = new QPushButton("&Remove", this);
    RemoveButton->setObjectName("RemoveButton");
    RemoveAllButton = new QPushButton("Remove A&ll", this);
    RemoveAllButton->setObjectName("RemoveAllButton");
    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton = new QPushButton("Cancel", this);
    CancelButton->setObjectName("CancelButton");
    for (QPushButton* b : {AddButton, RemoveButton, RemoveAllButton, CancelButton}) b->setAutoDefault(false);

    auto* grid = new QGridLayout;
    grid->addWidget(prompt, 0, 0);
    grid->addWidget(Password, 0, 1);
    auto* manage = new QHBoxLayout;
    manage->addWidget(AddButton);
    manage->addWidget(RemoveButton);
    manage->addWidget(RemoveAllButton);
    manage->addStretch();
    auto* answer = new QHBoxLayout;
    answer->addStretch();
    answer->addWidget(OKButton);
    answer->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(TableLabel);
    layout->addLayout(grid);
    layout->addLayout(manage);
    layout->addSpacing(8);
    layout->addLayout(answer);
    setMinimumWidth(380);

    connect(AddButton, &QPushButton::clicked, this, [this] { AddClick(); });
    connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveClick(); });
    connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllClick(); });
    connect(OKButton, &QPushButton::clicked, this, [this] { OKClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { reject(); });
}

TPasswordDialog::~TPasswordDialog() { ClearPassword(); }

// The typed text leaves the edit box as soon as it has been used, so that
// it does not linger in the widget.
void TPasswordDialog::ClearPassword() {
    if (!Password) return;
    Password->setText(QString(Password->text().size(), QChar('*')));
    Password->clear();
}

void TPasswordDialog::AddClick() {
    std::string p = Password->text().toStdString();
    if (!p.empty()) session_.AddPassword(p);
    engine::WipeString(p);
    ClearPassword();
    Password->setFocus();
}

void TPasswordDialog::RemoveClick() {
    std::string p = Password->text().toStdString();
    if (!p.empty()) session_.RemovePassword(p);
    engine::WipeString(p);
    ClearPassword();
    Password->setFocus();
}

void TPasswordDialog::RemoveAllClick() {
    session_.RemoveAll();
    ClearPassword();
    Password->setFocus();
}

void TPasswordDialog::OKClick() {
    AddClick();
    accept();
}

bool AskTablePassword(engine::Session& session, const std::string& tablePath) {
    QWidget* parent = QApplication::activeWindow();
    TPasswordDialog dialog(session, QString::fromStdString(tablePath), parent);
    return dialog.exec() == QDialog::Accepted;
}

void InstallPasswordDialog() { engine::SetPasswordProvider(&AskTablePassword); }
