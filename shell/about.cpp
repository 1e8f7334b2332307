#include "shell/about.h"

#include "guibase/dialogframe.h"
#include "resources/dialogfont.h"
#include "shell/application.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent) {
    SetDialogFrame(this);  // a close button, no minimise or maximise
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setFont(DesignedDialogFont());
    QPalette black = palette();
    black.setColor(QPalette::WindowText, Qt::black);
    setPalette(black);
    setModal(true);
    setFixedSize(298, 182);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(8, 8, 281, 137);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setPixmap(QPixmap(QStringLiteral(":/images/varnock.xpm")));
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setGeometry(40, 24, 32, 32);

    auto label = [this](const char* name, const QString& text, int x, int y, const QFont& font) {
        auto* l = new QLabel(text, Panel1);
        l->setObjectName(QString::fromLatin1(name));
        l->setFont(font);
        l->move(x, y);
        l->adjustSize();
        return l;
    };
    Label1 = label("Label1", QStringLiteral("Varnock"), 88, 16, DesignedDialogFont(true));
    Label2 = label("Label2", QStringLiteral("Freeware"), 88, 32, DesignedDialogFont(true));
    Version = label("Version", QStringLiteral("Version :  1.0"), 88, 48, font());
    Copyright = label("Copyright", QStringLiteral("Copyright \u00A9 2026 Varnock developers"), 8, 80, font());

    // The contact line, wrapped to the label's designed width.
    Comments = new QLabel(QString::fromUtf8(kContactLine), Panel1);
    Comments->setObjectName(QStringLiteral("Comments"));
    Comments->setFont(DesignedDialogFont());
    Comments->setWordWrap(true);
    Comments->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Comments->setGeometry(8, 96, 110, Comments->heightForWidth(110));

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(120, 154, 65, 23);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::reject() { done(2); }

void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (event->spontaneous()) return;
    // Centred on the screen at every showing, wherever the main window is.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
    OKButton->setFocus();
}

void TAboutBox::keyPressEvent(QKeyEvent* event) {
    // No button is the cancel button: Escape does nothing.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
