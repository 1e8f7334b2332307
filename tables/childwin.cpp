#include "tables/childwin.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMdiArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "guibase/errorbox.h"
#include "tables/codepagemenu.h"
#include "tables/collation.h"
#include "tables/datasource.h"
#include "tables/findbar.h"
#include "tables/indexorders.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "tables/savequestion.h"
#include "tables/statusline.h"
#include "tables/workstrip.h"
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
    RecallButton = new QPushButton(QStringLiteral("&Recall"), Splitter1);
    RecallButton->setObjectName(QStringLiteral("RecallButton"));
    RecallButton->setCursor(Qt::ArrowCursor);
    RecallButton->setToolTip(QStringLiteral("Take the deletion mark off the current record"));
    band->addSpacing(6);
    band->addWidget(RecallButton);
    band->addSpacing(30);
    band->addWidget(Button1);
    band->addSpacing(13);
    band->addWidget(ExitButton);
    OrderLabel = new QLabel(QStringLiteral("&Order:"), Splitter1);
    OrderLabel->setObjectName(QStringLiteral("OrderLabel"));
    OrderBox = new QComboBox(Splitter1);
    OrderBox->setObjectName(QStringLiteral("OrderBox"));
    OrderBox->setCursor(Qt::ArrowCursor);
    // Long key expressions are cut short in the band; the list shows them whole.
    OrderBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    OrderBox->setMinimumContentsLength(24);
    // In a narrow window the chooser gives way first; the navigator and the
    // buttons keep their size.
    OrderBox->setMinimumWidth(OrderBox->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 4 + 32);
    OrderBox->setSizePolicy(QSizePolicy::Preferred, OrderBox->sizePolicy().verticalPolicy());
    DBNavigator1->setMinimumWidth(DBNavigator1->sizeHint().width());
    OrderLabel->setBuddy(OrderBox);
    band->addSpacing(36);
    band->addWidget(OrderLabel);
    band->addSpacing(6);
    band->addWidget(OrderBox);
    band->addStretch(1);

    DBGrid1 = new TDBGrid(DataSource1, client);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));

    StatusLine = new TStatusLine(DataSource1, client);
    StatusLine->setObjectName(QStringLiteral("StatusLine"));
    CodePageMenu = new TCodePageMenu(DBGrid1);
    DBGrid1->addAction(CodePageMenu->menuAction());
    connect(CodePageMenu, &TCodePageMenu::Chosen, this,
            [this](int number) { Guarded([this, number] { ChooseCodePage(number); }); });

    IndexMenu = new QMenu(QStringLiteral("&Indexes"), DBGrid1);
    IndexMenu->setObjectName(QStringLiteral("IndexMenu"));
    AttachIndexAction = IndexMenu->addAction(QStringLiteral("&Attach index…"));
    AttachIndexAction->setObjectName(QStringLiteral("AttachIndexAction"));
    DetachIndexAction = IndexMenu->addAction(QStringLiteral("&Detach attached indexes"));
    DetachIndexAction->setObjectName(QStringLiteral("DetachIndexAction"));
    IndexMenu->addSeparator();
    ReindexAction = IndexMenu->addAction(QStringLiteral("&Reindex…"));
    ReindexAction->setObjectName(QStringLiteral("ReindexAction"));
    DBGrid1->addAction(IndexMenu->menuAction());
    connect(AttachIndexAction, &QAction::triggered, this, [this] { Guarded([this] { AttachIndex(); }); });
    connect(DetachIndexAction, &QAction::triggered, this, [this] { Guarded([this] { DetachIndexFiles(); }); });
    connect(ReindexAction, &QAction::triggered, this, [this] { Guarded([this] { ReindexTable(); }); });
    TableMenu = new QMenu(QStringLiteral("&Table"), DBGrid1);
    TableMenu->setObjectName(QStringLiteral("TableMenu"));
    ShowDeletedAction = TableMenu->addAction(QStringLiteral("Show deleted records"));
    ShowDeletedAction->setObjectName(QStringLiteral("ShowDeletedAction"));
    ShowDeletedAction->setCheckable(true);
    TableMenu->addSeparator();
    PackAction = TableMenu->addAction(QStringLiteral("&Pack…"));
    PackAction->setObjectName(QStringLiteral("PackAction"));
    ZapAction = TableMenu->addAction(QStringLiteral("&Zap…"));
    ZapAction->setObjectName(QStringLiteral("ZapAction"));
    RecallAction = new QAction(QStringLiteral("Re&call"), DBGrid1);
    RecallAction->setObjectName(QStringLiteral("RecallAction"));
    DBGrid1->addAction(RecallAction);
    DBGrid1->addAction(TableMenu->menuAction());
    connect(ShowDeletedAction, &QAction::toggled, this, [this](bool on) {
        Guarded([this, on] { SetShowDeleted(on); });
        ShowDeletedCommands();  // a refused toggle shows what the table kept
    });
    connect(RecallAction, &QAction::triggered, this, [this] { Guarded([this] { RecallRecord(); }); });
    connect(RecallButton, &QPushButton::clicked, this, [this] { Guarded([this] { RecallRecord(); }); });
    connect(PackAction, &QAction::triggered, this, [this] { Guarded([this] { PackTable(); }); });
    connect(ZapAction, &QAction::triggered, this, [this] { Guarded([this] { ZapTable(); }); });
    connect(DataSource1, &TDataSource::DataChanged, this, [this](int event) {
        if (event != int(engine::TableEvent::RecordChanged)) ShowDeletedCommands();
    });
    connect(OrderBox, &QComboBox::activated, this, [this](int entry) {
        Guarded([this, entry] { ChooseOrder(entry - 1); });
        ShowOrders();  // a refused choice shows the order the table kept
    });
    connect(DataSource1, &TDataSource::DataChanged, this, [this](int event) {
        if (event == int(engine::TableEvent::DataSetChanged)) ShowOrders();
    });

    column->addWidget(Splitter1);
    column->addWidget(DBGrid1, 1);
    FindBar1 = new TFindBar(DBGrid1, client);
    column->addWidget(FindBar1);
    WorkStrip = new TWorkStrip(client);
    WorkStrip->SetControls({Splitter1, DBGrid1, FindBar1});
    column->addWidget(WorkStrip);
    column->addWidget(StatusLine);
    // The window may be narrower than the band (tiled, or maximised in a
    // small main window): the band is then cut on the right rather than the
    // window growing past the main window's edge.
    client->setMinimumSize(160, 120);
    setWidget(client);

    // Ctrl+F opens the find bar; F3 and Shift+F3 find the next and previous.
    auto shortcut = [this](const QKeySequence& keys, auto handler) {
        auto* a = new QAction(this);
        a->setShortcut(keys);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(a, &QAction::triggered, this, handler);
        addAction(a);
        return a;
    };
    findAction_ = shortcut(QKeySequence::Find, [this] { FindBar1->Open(); });
    shortcut(QKeySequence(Qt::Key_F3), [this] { FindBar1->FindNext(true); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { FindBar1->FindNext(false); });

    // Tab order: "Закрыть", the grid, "Фильтр"; the navigator is no tab stop.
    QWidget::setTabOrder(ExitButton, DBGrid1);
    QWidget::setTabOrder(DBGrid1, Button1);

    connect(ExitButton, &QPushButton::clicked, this, [this] { Guarded([this] { ExitButtonClick(); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });

    // The creation handler's errors are reported here, before the window
    // shows; the window is then created with its table closed, and its
    // status line keeps the reason.
    try {
        FormCreate();
    } catch (const std::exception& e) {
        StatusLine->SetClosedReason(QString::fromUtf8(e.what()));
        ErrorBox::Show(e);
    } catch (...) {
        StatusLine->SetClosedReason(QStringLiteral("Unknown error"));
        ErrorBox::Show(QStringLiteral("Unknown error"));
    }
    ShowOrders();
    ShowDeletedCommands();
    ExitButton->setFocus();  // the first tab stop of the window
}

TMDIChild::~TMDIChild() {
    // A window destroyed without being closed (with the main window) still
    // reports that it is gone.
    StopIndexDamageCheck();
    const bool announce = !released_;
    released_ = true;
    disconnect(DataSource1, nullptr, this, nullptr);  // the chooser goes with the band
    // The widgets stop listening before the table goes; the table closes
    // without posting.
    DBGrid1->Detach();
    DBNavigator1->Detach();
    StatusLine->Detach();
    delete widget();  // the band, the navigator, the grid and the status line
    DBGrid1 = nullptr;
    StatusLine = nullptr;
    CodePageMenu = nullptr;
    DBNavigator1 = nullptr;
    Splitter1 = nullptr;
    FindBar1 = nullptr;
    WorkStrip = nullptr;
    ExitButton = Button1 = nullptr;
    OrderLabel = nullptr;
    OrderBox = nullptr;
    IndexMenu = nullptr;
    AttachIndexAction = DetachIndexAction = ReindexAction = nullptr;
    TableMenu = nullptr;
    ShowDeletedAction = RecallAction = PackAction = ZapAction = nullptr;
    RecallButton = nullptr;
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
    engine::OpenOptions options;
    options.CodePage = RememberedCodePage(FullName());
    options.Indexes = IndexPaths(directory_, RememberedIndexes(FullName()));
    Data->SetOpenOptions(options);
    CodePageMenu->SetCurrent(options.CodePage);
    Data->SetTextCollation(LocaleCollation());
    Data->SetTextSortKey(LocaleSortKey());
    // A large text table is read through once before it shows (where each
    // record starts): that runs off the window's thread with the work strip,
    // once the window is up.
    constexpr qint64 kReadInBackgroundFrom = qint64(16) << 20;
    const QString ext = QFileInfo(file_).suffix().toLower();
    if ((ext == QLatin1String("txt") || ext == QLatin1String("csv")) &&
        QFileInfo(FullName()).size() >= kReadInBackgroundFrom) {
        QTimer::singleShot(0, this, [this] { OpenInBackground(); });
        return;
    }
    Data->Open();
}

void TMDIChild::OpenInBackground() {
    if (released_ || !Data || Data->Active()) return;
    bool opened = false;
    try {
        opened = WorkStrip->Run(*Data, QStringLiteral("Opening…"), [this] { Data->Open(); });
    } catch (const std::exception& e) {
        StatusLine->SetClosedReason(QString::fromUtf8(e.what()));
        ErrorBox::Show(e);
        return;
    }
    if (!opened) {  // cancelled: the window goes with the open it was for
        close();
        return;
    }
    ShowOrders();
    StartIndexDamageCheck();
}

void TMDIChild::showEvent(QShowEvent* event) {
    QMdiSubWindow::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // After the first screen: the pass reads every page of the index files.
    QTimer::singleShot(0, this, [this] { StartIndexDamageCheck(); });
}

void TMDIChild::StartIndexDamageCheck() {
    StopIndexDamageCheck();
    if (released_ || !Data || !Data->Active() || !Data->Driver()) return;
    engine::TableDriver::IndexDamageCheckFn check = Data->Driver()->IndexDamageCheck();
    if (!check) return;
    const int generation = ++damageGeneration_;
    auto progress = std::make_shared<engine::Progress>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    damageProgress_ = progress;
    damageDone_ = done;
    damageWorker_ = std::thread([this, check = std::move(check), progress, done, generation] {
        std::optional<std::string> reason;
        try {
            reason = check(progress.get());
        } catch (...) {
            // Cancelled, or the files could not be read now: every change
            // still checks the pages it reads.
        }
        if (reason && !progress->IsCancelled()) {
            // The window waits for this thread before it goes, so it is
            // there to take the call.
            QMetaObject::invokeMethod(
                this, [this, generation, r = QString::fromStdString(*reason)] { IndexDamageFound(generation, r); },
                Qt::QueuedConnection);
        }
        done->store(true);
    });
}

void TMDIChild::StopIndexDamageCheck() {
    if (!damageWorker_.joinable()) return;
    damageProgress_->Cancel();
    damageWorker_.join();
    ++damageGeneration_;  // a finding already on its way is of the table as it was
}

void TMDIChild::IndexDamageFound(int generation, const QString& reason) {
    if (generation != damageGeneration_ || released_ || !Data || !Data->Active()) return;
    if (damageWorker_.joinable()) damageWorker_.join();
    Data->TurnReadOnly(reason.toStdString());
    ShowOrders();
    ShowDeletedCommands();
}

void TMDIChild::ChooseCodePage(int number) {
    engine::OpenOptions options = Data->GetOpenOptions();
    options.CodePage = number;
    if (!Reopen(options)) return;
    RememberCodePage(FullName(), number);
    CodePageMenu->SetCurrent(number);
}

bool TMDIChild::Reopen(const engine::OpenOptions& options) {
    if (!QueryClose()) return false;  // the record is settled before the table closes
    const int row = Data->RecNo();
    const bool wasOpen = Data->Active();
    const engine::OpenOptions before = Data->GetOpenOptions();
    std::optional<engine::TableOrder> order;
    if (wasOpen && Data->CurrentOrder() >= 0) order = Data->Orders()[size_t(Data->CurrentOrder())];
    // The order shown before stays when the table still has it, and so does the row.
    auto keepPlace = [this, row, &order] {
        const std::vector<engine::TableOrder>& orders = Data->Orders();
        for (size_t i = 0; order && i < orders.size(); ++i)
            if (orders[i].Name == order->Name && orders[i].IndexFile == order->IndexFile) {
                Data->SetOrder(int(i));
                break;
            }
        if (row > 0) Data->MoveTo(row);
    };
    CloseData();
    Data->SetOpenOptions(options);
    try {
        Data->Open();
    } catch (...) {
        // The table comes back as it was; the refusal is reported.
        Data->SetOpenOptions(before);
        if (wasOpen) Guarded([this, &keepPlace] {
            Data->Open();
            keepPlace();
        });
        throw;
    }
    keepPlace();
    if (shownOnce_) StartIndexDamageCheck();
    return true;
}

bool TMDIChild::QueryClose() {
    if (released_ || !HasUnpostedChanges(*Data, *DBGrid1)) return true;
    // The window asking comes to the front first (Exit asks window by window).
    if (isMinimized()) showNormal();
    if (mdiArea()) mdiArea()->setActiveSubWindow(this);
    return SettleRecordBeforeClose(*Data, *DBGrid1, FullName(), this);
}

void TMDIChild::CloseData() {
    StopIndexDamageCheck();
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
    // FormClose: settle a changed record, close the table and free the window.
    // Long work on the table is cancelled first; the window stays until it ends.
    if (WorkStrip && WorkStrip->Running()) {
        WorkStrip->CancelWork();
        event->ignore();
        return;
    }
    if (!QueryClose()) {
        event->ignore();
        return;
    }
    Release();
    QMdiSubWindow::closeEvent(event);
    event->accept();
}

void TMDIChild::ExitButtonClick() {
    // Settle a changed record, close the table, then release the window: it
    // goes once the events already queued for it have been handled.
    if (!QueryClose()) return;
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
        if (WorkStrip && WorkStrip->Running()) {
            WorkStrip->CancelWork();  // Esc stops long work, not the window
            return;
        }
        // Esc in the order chooser (its list just closed, or an order just
        // chosen with the keys) belongs to the chooser: it hands the focus
        // back to the grid, and only a further Esc closes the window.
        if (OrderBox && OrderBox->hasFocus()) {
            DBGrid1->setFocus();
            return;
        }
        ExitButton->click();
        return;
    }
    QMdiSubWindow::keyPressEvent(event);
}
