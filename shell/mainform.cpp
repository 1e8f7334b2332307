/*
 * Builds the program's main window: a strip of toolbar buttons, an MDI area holding table and SQL
 * windows, and File, Window and Help menus whose handlers all run inside Guarded. Command-line
 * files are opened once, at the first activation or just after the first show. The FirstActivation
 * flag, set by FormCreate and cleared by FormActivate, ensures this happens only once. Every table
 * opens through OpenTableWindow, which places the window, re-enables the menus through
 * UpdateMenuItems and tells BrowseAids. The Window menu's list is rebuilt each time the menu
 * opens, and tiling and icon arrangement are worked out here rather than by QMdiArea.
 */
#include "shell/mainform.h"

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QWindow>
#include <QImage>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QCloseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "shell/about.h"
#include "shell/browsing.h"
#include "shell/importdialog.h"
#include "shell/newtabledialog.h"
#include "shell/application.h"
#include "tables/childwin.h"
#include "tables/exportdialog.h"
#include "sqlwindow/sqlwindow.h"

// Set by the first TMainForm constructed and cleared by that form's destructor.
TMainForm* MainForm = nullptr;
// Set by FormCreate and cleared by the first FormActivate, so the command-line files open only
// once.
bool FirstActivation = false;

// Keeps the text before the first '|': "Open|" gives "Open", and a hint with no bar is returned
// whole.
QString ShortHint(const QString& hint) {
    int bar = hint.indexOf(QLatin1Char('|'));
    return bar < 0 ? hint : hint.left(bar);
}

namespace {

// A toolbar glyph: two 20 x 20 images side by side, normal then disabled;
// the colour of the bottom left pixel is drawn transparent.
QIcon GlyphIcon(const QString& resource) {
    // An image that cannot be loaded gives an empty icon.
    QImage image = QImage(resource).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return {};
    // The bottom left pixel's colour is the key, and every pixel of exactly that colour becomes
    // fully transparent.
    const QRgb key = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == key) image.setPixel(x, y, qRgba(0, 0, 0, 0));
    // For the 40-pixel-wide strip described above, this splits it into two 20-pixel images, the
    // left one normal and the right one disabled.
    int half = image.width() / 2;
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image.copy(0, 0, half, image.height())), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(image.copy(half, 0, half, image.height())), QIcon::Disabled);
    return icon;
}

}  // namespace

TMainForm::TMainForm(QStringList arguments, QWidget* parent)
    : QMainWindow(parent), arguments_(std::move(arguments)) {
    // Only the first form becomes MainForm, and the destructor clears it only if it is still this
    // form.
    if (!MainForm) MainForm = this;
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromLatin1(kApplicationTitle));
    setWindowIcon(QIcon(QStringLiteral(":/images/varnock.xpm")));
    // The window icon becomes the application's icon only when none has been set yet.
    if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(windowIcon());

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    BuildSpeedPanel();
    // BuildSpeedPanel creates the panel without a parent; it is placed in the central column here.
    SpeedPanel->setParent(central);
    column->addWidget(SpeedPanel);

    ClientArea = new QMdiArea(central);
    ClientArea->setObjectName(QStringLiteral("ClientArea"));
    ClientArea->setBackground(QColor(128, 128, 128));  // the application-workspace grey
    // Activation order follows creation, so moving between windows goes in the order they were
    // opened.
    ClientArea->setActivationOrder(QMdiArea::CreationOrder);
    column->addWidget(ClientArea, 1);

    Label1 = new QLabel(QStringLiteral("Varnock. ") + QString::fromUtf8(kContactLine), central);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignCenter);
    column->addWidget(Label1);
    setCentralWidget(central);

    BuildMenus();
    BuildOpenDialog();

    // The platform's default size for a main window: most of the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // For example, 1920 x 1080 of free screen gives 1440 x 810; very small screens still get
        // at least 435 x 326.
        QSize room = screen->availableSize();
        resize(std::max(435, room.width() * 3 / 4), std::max(326, room.height() * 3 / 4));
    }
    BrowseAids = new TBrowseAids(this);

    // FormCreate runs inside Guarded, like every other handler of the form.
    Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    // Disconnects first, so deleting the windows below no longer runs UpdateMenuItems while the
    // form is being torn down.
    FormDestroy();
    // The table windows still open go newest first; their tables close
    // without posting as they are destroyed.
    QList<QMdiSubWindow*> windows = ClientArea->subWindowList(QMdiArea::CreationOrder);
    // Deleted from the end of the creation-order list, newest first.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) delete *it;
    if (MainForm == this) MainForm = nullptr;
}

void TMainForm::Bind(QAction* action, void (TMainForm::*handler)()) {
    // Every menu item and key reaches its handler inside Guarded.
    connect(action, &QAction::triggered, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
}

void TMainForm::Bind(QToolButton* button, void (TMainForm::*handler)()) {
    connect(button, &QToolButton::clicked, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
}

void TMainForm::BuildMenus() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    auto item = [this](QMenu* menu, const char* name, const QString& caption, const QString& hint) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        a->setStatusTip(hint);  // hints are shown nowhere: there is no status line
        return a;
    };
    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->menuAction()->setStatusTip(QStringLiteral("File related commands"));
    FileNewTableItem = item(File1, "FileNewTableItem", QStringLiteral("&New Table…"),
                            QStringLiteral("Create a new, empty table"));
    FileNewTableItem->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    FileOpenItem = item(File1, "FileOpenItem", QStringLiteral("&Open"), QStringLiteral("Open an existing file"));
    FileCloseItem = item(File1, "FileCloseItem", QStringLiteral("&Close"), QStringLiteral("Close current file"));
    FileExportItem = item(File1, "FileExportItem", QStringLiteral("&Export..."),
                          QStringLiteral("Export the records of the current table"));
    FileImportItem = item(File1, "FileImportItem", QStringLiteral("&Import…"),
                          QStringLiteral("Append the records of a CSV file, JSON Lines or a table to the current table"));
    N1 = File1->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    FileExitItem = item(File1, "FileExitItem", QStringLiteral("E&xit"), QStringLiteral("Exit the application"));

    Window1 = MainMenu1->addMenu(QStringLiteral("&Window"));
    Window1->setObjectName(QStringLiteral("Window1"));
    Window1->menuAction()->setStatusTip(QStringLiteral("Window related commands such as Tile and Cascade"));
    WindowCascadeItem =
        item(Window1, "WindowCascadeItem", QStringLiteral("&Cascade"), QStringLiteral("Arrange windows to overlap"));
    WindowTileItem =
        item(Window1, "WindowTileItem", QStringLiteral("&Tile"), QStringLiteral("Arrange windows without overlap"));
    WindowArrangeItem = item(Window1, "WindowArrangeItem", QStringLiteral("&Arrange Icons"),
                             QStringLiteral("Arrange window icons at bottom of main window"));
    WindowMinimizeItem =
        item(Window1, "WindowMinimizeItem", QStringLiteral("&Minimize All"), QStringLiteral("Minimize all windows"));
    WindowNewSqlItem = item(Window1, "WindowNewSqlItem", QStringLiteral("New &SQL Query"),
                            QStringLiteral("Open a window for SQL over the open tables"));
    WindowNewSqlItem->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q));
    // The window list is rebuilt each time the menu is about to open, so it always shows the
    // current windows.
    connect(Window1, &QMenu::aboutToShow, this, &TMainForm::RebuildWindowList);

    Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->menuAction()->setStatusTip(QStringLiteral("Help topics"));
    HelpAboutItem = item(Help1, "HelpAboutItem", QStringLiteral("&About"), QString());

    // Ctrl+O opens, through a key of the window's own: the menu items carry
    // no shortcut keys. Ctrl+F4 closes the active table window through that
    // window's own close command (a second shortcut here would make the key
    // ambiguous, and neither would act).
    auto* openKey = new QAction(this);
    openKey->setObjectName(QStringLiteral("OpenKey"));
    openKey->setShortcut(QKeySequence::Open);
    addAction(openKey);
    Bind(openKey, &TMainForm::FileOpenItemClick);
    Bind(FileNewTableItem, &TMainForm::FileNewTableItemClick);
    Bind(FileOpenItem, &TMainForm::FileOpenItemClick);
    Bind(FileCloseItem, &TMainForm::FileCloseItemClick);
    Bind(FileExportItem, &TMainForm::FileExportItemClick);
    Bind(FileImportItem, &TMainForm::FileImportItemClick);
    Bind(FileExitItem, &TMainForm::FileExitItemClick);
    Bind(WindowCascadeItem, &TMainForm::WindowCascadeItemClick);
    Bind(WindowTileItem, &TMainForm::WindowTileItemClick);
    Bind(WindowArrangeItem, &TMainForm::WindowArrangeItemClick);
    Bind(WindowMinimizeItem, &TMainForm::WindowMinimizeItemClick);
    Bind(WindowNewSqlItem, &TMainForm::WindowNewSqlItemClick);
    Bind(HelpAboutItem, &TMainForm::HelpAboutItemClick);
}

void TMainForm::BuildSpeedPanel() {
    SpeedPanel = new QFrame;
    SpeedPanel->setObjectName(QStringLiteral("SpeedPanel"));
    SpeedPanel->setFrameShape(QFrame::Panel);
    SpeedPanel->setFrameShadow(QFrame::Raised);
    SpeedPanel->setFixedHeight(29);
    // Each button is a 25 x 25 square placed 2 pixels down, at the given left edge, inside the
    // 29-pixel-high panel.
    auto button = [this](const char* name, const QString& glyph, const QString& hint, int left) {
        auto* b = new QToolButton(SpeedPanel);
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(GlyphIcon(glyph));
        b->setIconSize(QSize(20, 20));
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);  // speed buttons take no focus
        b->setToolTip(ShortHint(hint));
        b->setGeometry(left, 2, 25, 25);
        return b;
    };
    OpenBtn = button("OpenBtn", QStringLiteral(":/images/openbtn.xpm"), QStringLiteral("Open|"), 7);
    ExitBtn = button("ExitBtn", QStringLiteral(":/images/exitbtn.xpm"), QStringLiteral("Exit|"), 144);
    Bind(OpenBtn, &TMainForm::FileOpenItemClick);
    Bind(ExitBtn, &TMainForm::FileExitItemClick);
}

void TMainForm::BuildOpenDialog() {
    OpenDialog = new QFileDialog(this, QStringLiteral("Select files to open"));
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::ExistingFiles);
    OpenDialog->setNameFilters({QStringLiteral("DBF files (*.dbf)"), QStringLiteral("DB files (*.db)"),
                                QStringLiteral("All files (*.*)")});
    // The dialog starts on the first entry, the .dbf tables.
    OpenDialog->selectNameFilter(OpenDialog->nameFilters().first());
    // "*.*" matches every file where names always have an extension; here a
    // name need not have a dot (tables without an extension are Paradox
    // tables), so the "All files" entry shows every name, as it says.
    // The dialog applies an entry right after its file-type list changes,
    // whether the user or the program picks it; the widening is queued to come
    // after that.
    auto* types = OpenDialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    // The type list is found by its object name inside the dialog's own widgets. If either part is
    // missing, nothing is connected and "All files" keeps "*.*".
    auto* files = OpenDialog->findChild<QFileSystemModel*>();
    if (types && files)
        connect(types, &QComboBox::currentIndexChanged, files, [types, files](int) {
            QMetaObject::invokeMethod(
                files,
                [types, files] {
                    // Only the last entry, "All files", is widened to "*", which also matches
                    // names without a dot.
                    if (types->currentIndex() == types->count() - 1) files->setNameFilters({QStringLiteral("*")});
                },
                Qt::QueuedConnection);
        });
}

// ---- handlers ------------------------------------------------------------------

void TMainForm::FormCreate() {
    // The screen's active-form notification: the active table window, or the
    // focused top-level window, changed.
    activatedConnection_ = connect(ClientArea, &QMdiArea::subWindowActivated, this, &TMainForm::UpdateMenuItems);
    focusConnection_ =
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { UpdateMenuItems(); });
    // FormActivate checks this flag, so only the first activation or show opens the command-line
    // files.
    FirstActivation = true;
}

void TMainForm::FormDestroy() {
    disconnect(activatedConnection_);
    disconnect(focusConnection_);
}

bool TMainForm::event(QEvent* event) {
    // Every activation calls FormActivate, which does nothing after the first.
    if (event->type() == QEvent::WindowActivate) Guarded([this] { FormActivate(); });
    return QMainWindow::event(event);
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Without a window manager the window may never be activated; the files
    // are then opened once the window has been shown.
    if (FirstActivation)
        QTimer::singleShot(0, this, [this] { Guarded([this] { FormActivate(); }); });
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Each table window is asked in creation order; the first refusal keeps the program open, and
    // later windows are not asked.
    for (TMDIChild* window : TableWindows()) {
        if (!window->QueryClose()) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void TMainForm::FormActivate() {
    if (!FirstActivation) return;
    FirstActivation = false;  // before opening: the openings activate the window again
    const int n = int(arguments_.size());
    // Each command-line argument is opened as a table window, in the order given.
    for (int i = 0; i < n; ++i) OpenTableWindow(arguments_[i]);
}

void TMainForm::OpenTableWindow(QString fullName) {
    // On Linux the directory separator is "/"; "\" and ":" are ordinary
    // characters of a file name.
    const qsizetype cut = fullName.lastIndexOf(QLatin1Char('/'));
    TableFile = fullName.mid(cut + 1);
    TablePath = fullName.left(cut + 1);
    auto* window = new TMDIChild(TablePath, TableFile);
    // Closing a table window updates the menus so that Close, Export and the Window items follow.
    connect(window, &TMDIChild::Closed, this, &TMainForm::UpdateMenuItems);
    PlaceInClientArea(window);
    window->show();
    ClientArea->setActiveSubWindow(window);
    window->ExitButton->setFocus();  // the first tab stop of the window
    window->setWindowTitle(fullName);
    UpdateMenuItems();
    // BrowseAids is told of the new window and its full name.
    if (BrowseAids) BrowseAids->TableWindowOpened(window, fullName);
}

void TMainForm::PlaceInClientArea(TMDIChild* window) {
    ClientArea->addSubWindow(window);
    // The platform's default place and size for a new child window: a step
    // down and right of the previous one, three quarters of the area.
    QSize room = ClientArea->viewport()->size();
    // The step is the title-bar height, but at least 20 pixels.
    int step = std::max(20, window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window));
    // The new window is already in the list, so count is its zero-based position.
    int count = int(TableWindows().size()) - 1;
    // For a 800 x 600 area the window is 600 x 450; the fixed minimums matter only in small areas.
    int w = std::max(std::min(room.width(), 485), room.width() * 3 / 4);
    int h = std::max(std::min(room.height(), 278), room.height() * 3 / 4);
    // With 800 x 600 and a step of 24, places is min(200 / 24, 150 / 24) + 1 = 7, so the eighth
    // window goes back to the top left.
    int places = std::max(1, std::min((room.width() - w) / step, (room.height() - h) / step) + 1);
    int k = std::max(0, count) % places;
    window->setGeometry(k * step, k * step, w, h);
}

QList<TMDIChild*> TMainForm::TableWindows() const {
    QList<TMDIChild*> list;
    if (!ClientArea) return list;
    for (QMdiSubWindow* w : ClientArea->subWindowList(QMdiArea::CreationOrder))
        if (auto* child = qobject_cast<TMDIChild*>(w); child && !child->Released()) list.append(child);
    return list;
}

void TMainForm::FileOpenItemClick() {
    // The dialog starts from the filter entry and the first file of the last
    // confirmed use; a cancelled use leaves both as they were.
    OpenDialog->selectNameFilter(lastNameFilter_.isEmpty() ? OpenDialog->nameFilters().first() : lastNameFilter_);
    if (lastFirstFile_.isEmpty()) {
        // With no earlier pick the dialog starts in the current directory with no file selected.
        OpenDialog->setDirectory(QDir::currentPath());
        OpenDialog->selectFile(QString());
    } else {
        OpenDialog->selectFile(lastFirstFile_);
    }
    if (OpenDialog->exec() != QDialog::Accepted) return;
    const QStringList files = OpenDialog->selectedFiles();
    lastNameFilter_ = OpenDialog->selectedNameFilter();
    // The filter and first file are remembered only after OK, so a cancel leaves them as they
    // were.
    if (!files.isEmpty()) lastFirstFile_ = files.first();
    for (qsizetype i = 0; i != files.size(); ++i) OpenTableWindow(files[i]);
}

void TMainForm::FileNewTableItemClick() {
    // The new table goes beside the table opened last unless the user picks
    // another folder; once created it opens as a chosen file does.
    TNewTableDialog dialog(TablePath.isEmpty() ? QDir::currentPath() : TablePath, this);
    if (dialog.exec() != QDialog::Accepted) return;
    OpenTableWindow(dialog.Path());
}

void TMainForm::FileCloseItemClick() {
    // Only a live table window is closed; SQL windows are not closed by this item.
    if (auto* child = qobject_cast<TMDIChild*>(ClientArea->currentSubWindow()); child && !child->Released())
        child->close();
}

void TMainForm::FileExitItemClick() { close(); }

void TMainForm::FileExportItemClick() {
    if (QMdiSubWindow* sub = ClientArea->currentSubWindow()) {
        // An SQL window exports its result. With no result nothing happens, and the table path
        // below is not tried.
        if (auto* sql = qobject_cast<TSqlWindow*>(sub->widget())) {
            if (std::unique_ptr<exporting::Source> result = sql->ResultForExport()) {
                TExportDialog dialog(std::move(result), this);
                dialog.exec();
            }
            return;
        }
    }
    auto* child = qobject_cast<TMDIChild*>(ClientArea->currentSubWindow());
    // A table window needs an open table to export.
    if (!child || child->Released() || !child->Data || !child->Data->Active()) return;
    TExportDialog dialog(*child->Data, this);
    dialog.exec();
}

void TMainForm::FileImportItemClick() {
    auto* child = qobject_cast<TMDIChild*>(ClientArea->currentSubWindow());
    // Import also needs a table that can be modified, the same test UpdateMenuItems uses.
    if (!child || child->Released() || !child->Data || !child->Data->Active() || !child->Data->CanModify()) return;
    TImportDialog dialog(*child->Data, this);
    if (dialog.exec() != QDialog::Accepted) return;
    ImportIntoWindow(*child, dialog.SourcePath(), dialog.Options(), dialog.Mapping());
}

void TMainForm::WindowCascadeItemClick() { ClientArea->cascadeSubWindows(); }

void TMainForm::WindowTileItemClick() { TileHorizontally(); }

void TMainForm::WindowArrangeItemClick() { ArrangeIcons(); }

void TMainForm::WindowNewSqlItemClick() {
    auto* sql = new TSqlWindow;
    // The new SQL window gets the path of each open table window.
    for (TMDIChild* window : TableWindows()) sql->AddTable(window->FullName());
    // Table windows that are only browsing show what SQL wrote.
    connect(sql, &TSqlWindow::ResultChanged, this, &TMainForm::UpdateMenuItems);
    // After SQL changes tables, only windows in browse mode are refreshed, each inside its own
    // Guarded, so one failure does not stop the others.
    connect(sql, &TSqlWindow::TablesChanged, this, [this] {
        for (TMDIChild* window : TableWindows())
            if (window->Data && window->Data->Active() && window->Data->State() == engine::dsBrowse)
                Guarded([window] { window->Data->Refresh(); });
    });
    QMdiSubWindow* sub = ClientArea->addSubWindow(sql);
    // The SQL window is deleted when it is closed.
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->resize(ClientArea->viewport()->size() * 3 / 4);
    sub->show();
    ClientArea->setActiveSubWindow(sub);
    sql->Editor->setFocus();
}

void TMainForm::WindowMinimizeItemClick() {
    const QList<TMDIChild*> windows = TableWindows();
    const int n = int(windows.size());
    // Minimised newest first; ArrangeIcons then lines the icons up in creation order.
    for (int i = n - 1; i >= 0; --i) windows[i]->showMinimized();
    ArrangeIcons();
}

void TMainForm::HelpAboutItemClick() {
    if (AboutBox) AboutBox->exec();
}

void TMainForm::UpdateMenuItems() {
    for (QAction* item : {FileCloseItem, FileExportItem, WindowCascadeItem, WindowTileItem, WindowArrangeItem, WindowMinimizeItem})
        item->setEnabled(TableWindows().size() > 0);
    // Export needs the active window's table open, or a result in the active SQL window.
    auto* active = qobject_cast<TMDIChild*>(ClientArea->currentSubWindow());
    auto* sql = ClientArea->currentSubWindow() ? qobject_cast<TSqlWindow*>(ClientArea->currentSubWindow()->widget())
                                               : nullptr;
    // Replaces the Export setting from the loop: the active window must have an open table, or the
    // active SQL window a result.
    FileExportItem->setEnabled((active && !active->Released() && active->Data && active->Data->Active()) ||
                               (sql && sql->HasResult()));
    // Import appends to the active window's table.
    FileImportItem->setEnabled(active && !active->Released() && active->Data && active->Data->Active() &&
                               active->Data->CanModify());
}

// ---- window arrangement --------------------------------------------------------

void TMainForm::RebuildWindowList() {
    // The list entries of the previous opening, with their separator, are removed and deleted
    // first.
    for (QAction* a : windowListActions_) {
        Window1->removeAction(a);
        delete a;
    }
    windowListActions_.clear();
    const QList<TMDIChild*> windows = TableWindows();
    // With no table windows the menu ends at its fixed items, without a separator.
    if (windows.isEmpty()) return;
    windowListActions_.append(Window1->addSeparator());
    QMdiSubWindow* current = ClientArea->currentSubWindow();
    for (qsizetype i = 0; i < windows.size(); ++i) {
        QString title = windows[i]->windowTitle();
        // Doubling '&' keeps a title's ampersand from being read as an accelerator marker.
        title.replace(QLatin1Char('&'), QLatin1String("&&"));
        // Only the first nine entries get the accelerators 1 to 9; later ones show their number
        // only.
        QString text = i < 9 ? QStringLiteral("&%1 %2").arg(i + 1).arg(title) : QStringLiteral("%1 %2").arg(i + 1).arg(title);
        QAction* a = Window1->addAction(text);
        a->setCheckable(true);
        a->setChecked(windows[i] == current);
        // The guarded pointer becomes null if the window is deleted, and the action then does
        // nothing.
        QPointer<TMDIChild> target = windows[i];
        connect(a, &QAction::triggered, this, [this, target] {
            if (!target) return;
            if (target->isMinimized()) target->showNormal();
            ClientArea->setActiveSubWindow(target);
        });
        windowListActions_.append(a);
    }
}

void TMainForm::TileHorizontally() {
    // Horizontal tiling: the windows one above the other across the whole
    // width; with many windows, in columns of such bands. Icons of minimised
    // windows keep their row along the bottom.
    QList<QMdiSubWindow*> windows, icons;
    // Hidden windows are skipped, and minimised ones are kept aside as icons.
    for (QMdiSubWindow* w : ClientArea->subWindowList(QMdiArea::StackingOrder)) {
        if (!w->isVisible()) continue;
        (w->isMinimized() ? icons : windows).append(w);
    }
    // Stacking order runs bottom to top, so after reversing the topmost (active) window comes
    // first.
    std::reverse(windows.begin(), windows.end());  // the active window first
    const int n = int(windows.size());
    if (n == 0) return;
    QRect area = ClientArea->viewport()->rect();
    if (!icons.isEmpty()) {
        int iconHeight = 0;
        for (QMdiSubWindow* w : icons) iconHeight = std::max(iconHeight, w->height());
        // The height of the tallest icon is taken off the bottom, so the bands do not cover the
        // icon row.
        area.setBottom(area.bottom() - iconHeight);
    }
    // One column up to three windows, then the whole square root. For example, 5 windows give 2
    // columns of 2 and 3 rows, and 10 give 3 columns of 3, 3 and 4 rows.
    const int columns = n <= 3 ? 1 : int(std::sqrt(double(n)));
    const int base = n / columns, extra = n % columns;
    int next = 0;
    for (int c = 0; c < columns; ++c) {
        // The extra windows go to the last columns, one each.
        const int rows = base + (c >= columns - extra ? 1 : 0);
        // Edges come from integer proportions, so neighbouring bands share an edge and the area is
        // covered without gaps.
        const int x0 = area.left() + area.width() * c / columns;
        const int x1 = area.left() + area.width() * (c + 1) / columns;
        for (int r = 0; r < rows; ++r) {
            const int y0 = area.top() + area.height() * r / rows;
            const int y1 = area.top() + area.height() * (r + 1) / rows;
            QMdiSubWindow* w = windows[next++];
            // A maximised window is restored first, so the new geometry takes effect.
            if (w->isMaximized()) w->showNormal();
            w->setGeometry(x0, y0, x1 - x0, y1 - y0);
        }
    }
}

void TMainForm::ArrangeIcons() {
    // Icons of minimised windows line up from the bottom left, left to right,
    // row above row.
    QList<QMdiSubWindow*> icons;
    for (QMdiSubWindow* w : ClientArea->subWindowList(QMdiArea::CreationOrder))
        if (w->isVisible() && w->isMinimized()) icons.append(w);
    if (icons.isEmpty()) return;
    const QRect area = ClientArea->viewport()->rect();
    // QRect's bottom is inclusive, so the first row's icons end just at the area's last pixel
    // line.
    int x = area.left(), rowHeight = 0, bottom = area.bottom() + 1;
    for (QMdiSubWindow* w : icons) {
        const QSize size = w->size();
        // A row wraps only when this icon is not the first in the row and would pass the right
        // edge, so an icon wider than the area still gets placed.
        if (x > area.left() && x + size.width() > area.right() + 1) {
            x = area.left();
            // The next row sits on top of the previous one, raised by that row's tallest icon.
            bottom -= rowHeight;
            rowHeight = 0;
        }
        rowHeight = std::max(rowHeight, size.height());
        w->move(x, bottom - size.height());
        x += size.width();
    }
}
