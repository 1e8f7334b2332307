#include "tables/childwin.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "guibase/errorbox.h"
#include "tables/datasource.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "cli/localesettings.h"

TMDIChild::TMDIChild(const QString& directory, const QString& file, QWidget* owner)
    : QMdiSubWindow(owner), directory_(directory), file_(file) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("MDI Child"));
    setWindowIcon(QApplication::windowIcon());
    setObjectName(QStringLiteral("MDIChild"));

    auto* client = new QWidget;
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The band along the top that carries the navigator and the two buttons.
    Splitter1 = new QFrame(client);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setFrameShape(QFrame::StyledPanel);
    Splitter1->setFrameShadow(QFrame::Raised);
    Splitter1->setCursor(Qt::SplitVCursor);
    auto* band = new QHBoxLayout(Splitter1);
    band->setContentsMargins(8, 5, 8, 5);
    band->setSpacing(0);

    Data = new engine::Table;
    Data->Name = "Data";
    DataSource1 = new TDataSource(Data);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->AutoEdit = true;

    DBNavigator1 = new TDBNavigator(DataSource1, Splitter1);
    DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
    DBNavigator1->setCursor(Qt::ArrowCursor);
    Button1 = new QPushButton(QStringLiteral("Фильтр"), Splitter1);
    Button1->setObjectName(QStringLiteral("Button1"));
    ExitButton = new QPushButton(QStringLiteral("Закрыть"), Splitter1);
    ExitButton->setObjectName(QStringLiteral("ExitButton"));
    for (QPushButton* b : {Button1, ExitButton}) {
        b->setCursor(Qt::ArrowCursor);
        b->setAutoDefault(true);  // Enter presses the focused button
        b->setMinimumWidth(std::max(75, b->sizeHint().width()));
    }
    band->addWidget(DBNavigator1, 0);
    band->addSpacing(36);
    band->addWidget(Button1);
    band->addSpacing(13);
    band->addWidget(ExitButton);
    band->addStretch(1);

    DBGrid1 = new TDBGrid(DataSource1, client);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));

    column->addWidget(Splitter1);
    column->addWidget(DBGrid1, 1);
    setWidget(client);

    // Tab order: "Закрыть", the grid, "Фильтр"; the navigator is no tab stop.
    QWidget::setTabOrder(ExitButton, DBGrid1);
    QWidget::setTabOrder(DBGrid1, Button1);

    connect(ExitButton, &QPushButton::clicked, this, [this] { Guarded([this] { ExitButtonClick(); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });

    // The creation handler's errors are reported here, before the window
    // shows; the window is then created with its table closed.
    Guarded([this] { FormCreate(); });
    ExitButton->setFocus();  // the first tab stop of the window
}

TMDIChild::~TMDIChild() {
    // A window destroyed without being closed (with the main window) still
    // reports that it is gone.
    const bool announce = !released_;
    released_ = true;
    // The widgets stop listening before the table goes; the table closes
    // without posting.
    DBGrid1->Detach();
    DBNavigator1->Detach();
    delete widget();  // the band, the navigator and the grid
    DBGrid1 = nullptr;
    DBNavigator1 = nullptr;
    Splitter1 = nullptr;
    ExitButton = Button1 = nullptr;
    delete DataSource1;
    DataSource1 = nullptr;
    delete Data;
    Data = nullptr;
    if (announce) emit Closed();
}

void TMDIChild::FormCreate() {
    Data->SetDatabaseName(QFile::encodeName(directory_).toStdString());
    Data->SetTableName(QFile::encodeName(file_).toStdString());
    Data->Settings = SystemRegionalSettings();
    Data->Open();
}

void TMDIChild::CloseData() {
    DBGrid1->DiscardEditor();
    Data->Close();
}

void TMDIChild::Release() {
    if (released_) return;
    CloseData();
    released_ = true;
    emit Closed();
}

void TMDIChild::closeEvent(QCloseEvent* event) {
    // FormClose: close the table (a pending edit is dropped) and free the window.
    Release();
    QMdiSubWindow::closeEvent(event);
    event->accept();
}

void TMDIChild::ExitButtonClick() {
    // Close the table, then release the window: it goes once the events
    // already queued for it have been handled.
    Release();
    hide();
    deleteLater();
}

void TMDIChild::Button1Click() { RunFilterCommand(*this); }

void TMDIChild::keyPressEvent(QKeyEvent* event) {
    // Esc presses "Закрыть" (the grid's cell editor keeps Esc for itself and
    // never lets it get here).
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        ExitButton->click();
        return;
    }
    QMdiSubWindow::keyPressEvent(event);
}
