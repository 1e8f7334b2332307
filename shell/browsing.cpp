/*
 * Adds browsing commands to the main window and remembers state between runs. The constructor puts
 * File items, an Indexes submenu and a Table menu into the form's menus. Each command looks up the
 * current table window through ActiveWindow only when it is triggered. File's enabled states and
 * recent entries are rebuilt whenever File is about to show. TableWindowOpened runs for each new
 * table window: it extends the grid's context menus, moves the file to the head of the recent
 * list, and restores and tracks column widths. An event filter on the form opens dropped files and
 * saves the geometry on close.
 */
#include "shell/browsing.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMdiArea>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>

#include "guibase/errorbox.h"
#include "shell/indexesdialog.h"
#include "shell/mainform.h"
#include "shell/structuredialog.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/filesettings.h"
#include "tables/findbar.h"
#include "tables/structurewindow.h"

namespace {

// Tested at every use and never cached, so a change of the organization name takes effect at the
// next settings access.
bool Keeping() { return !QCoreApplication::organizationName().isEmpty(); }

// Column widths are stored per table file, under a key FileSettingsKey builds from the "Columns"
// prefix and the file's name.
QString ColumnsKey(const QString& fullName) { return FileSettingsKey(QStringLiteral("Columns"), fullName); }

}  // namespace

TBrowseAids::TBrowseAids(TMainForm* form) : QObject(form), form_(form) {
    QMenu* file = form_->File1;
    FindItem = new QAction(QStringLiteral("&Find…\tCtrl+F"), this);
    FindItem->setObjectName(QStringLiteral("FileFindItem"));
    StructureItem = new QAction(QStringLiteral("&Structure…"), this);
    StructureItem->setObjectName(QStringLiteral("FileStructureItem"));
    // Both items go in before form_->N1, so Find comes before Structure and the Indexes submenu
    // follows them.
    file->insertAction(form_->N1, FindItem);
    file->insertAction(form_->N1, StructureItem);
    // The index commands of the active table window, in a submenu.
    IndexMenu = new QMenu(QStringLiteral("&Indexes"), file);
    IndexMenu->setObjectName(QStringLiteral("FileIndexMenu"));
    file->insertMenu(form_->N1, IndexMenu);
    // forward adds an Indexes item that relays, through a pointer to member, to the matching
    // action of whichever table window is active when it fires, and only while that action is
    // enabled, so the window's own rules decide.
    auto forward = [this](const char* name, const QString& caption, QAction* TMDIChild::*command) {
        QAction* item = IndexMenu->addAction(caption);
        item->setObjectName(QString::fromLatin1(name));
        connect(item, &QAction::triggered, this, [this, command] {
            if (TMDIChild* w = ActiveWindow(); w && (w->*command)->isEnabled()) (w->*command)->trigger();
        });
        return item;
    };
    AttachIndexItem = forward("FileAttachIndexItem", QStringLiteral("Attach &index…"), &TMDIChild::AttachIndexAction);
    DetachIndexItem = forward("FileDetachIndexItem", QStringLiteral("&Detach attached indexes"), &TMDIChild::DetachIndexAction);
    IndexMenu->addSeparator();
    ReindexItem = forward("FileReindexItem", QStringLiteral("&Reindex…"), &TMDIChild::ReindexAction);
    connect(FindItem, &QAction::triggered, this, [this] {
        if (TMDIChild* w = ActiveWindow()) w->FindBar1->Open();
    });
    connect(StructureItem, &QAction::triggered, this, [this] { Guarded([this] { ShowStructure(); }); });
    // Rebuilt on each aboutToShow so enabled states and the recent list match the active window
    // and the settings at that moment; the direct call gives a first state before the menu is ever
    // opened.
    connect(file, &QMenu::aboutToShow, this, &TBrowseAids::RebuildFileMenu);
    RebuildFileMenu();

    // Table, between File and Window: the active table's structure and indexes.
    TableMenu = new QMenu(QStringLiteral("&Table"), form_->MainMenu1);
    TableMenu->setObjectName(QStringLiteral("Table1"));
    TableMenu->menuAction()->setStatusTip(QStringLiteral("Table design commands"));
    // Inserting before the Window menu's action puts Table immediately left of Window.
    form_->MainMenu1->insertMenu(form_->Window1->menuAction(), TableMenu);
    TableStructureItem = TableMenu->addAction(QStringLiteral("&Structure…"));
    TableStructureItem->setObjectName(QStringLiteral("TableStructureItem"));
    TableStructureItem->setStatusTip(QStringLiteral("Add, remove, rename, move and retype the fields of the table"));
    TableIndexesItem = TableMenu->addAction(QStringLiteral("&Indexes…"));
    TableIndexesItem->setObjectName(QStringLiteral("TableIndexesItem"));
    TableIndexesItem->setStatusTip(QStringLiteral("List, create and delete the index orders of the table"));
    connect(TableStructureItem, &QAction::triggered, this, [this] { Guarded([this] { ChangeStructure(); }); });
    connect(TableIndexesItem, &QAction::triggered, this, [this] { Guarded([this] { ShowIndexes(); }); });
    // Both Table items need an open table that is not busy, whereas File > Structure checks only
    // that the table is open.
    connect(TableMenu, &QMenu::aboutToShow, this, [this] {
        TMDIChild* active = ActiveWindow();
        const bool open = active && active->Data->Active() && !active->Data->Busy();
        TableStructureItem->setEnabled(open);
        TableIndexesItem->setEnabled(open);
    });

    // Drops, and the close used to save the geometry, reach this object through eventFilter on the
    // form.
    form_->setAcceptDrops(true);
    form_->installEventFilter(this);
    if (Keeping()) {
        QSettings settings;
        QByteArray geometry = settings.value(QStringLiteral("MainWindow/Geometry")).toByteArray();
        // An empty stored value, as on a first run, leaves the form's default geometry.
        if (!geometry.isEmpty()) form_->restoreGeometry(geometry);
    }
}

TMDIChild* TBrowseAids::ActiveWindow() const {
    // Null when there is no current subwindow, when it is not a table window, or when it has been
    // released.
    auto* w = qobject_cast<TMDIChild*>(form_->ClientArea->currentSubWindow());
    return w && !w->Released() ? w : nullptr;
}

QStringList TBrowseAids::RecentFiles() const {
    if (!Keeping()) return {};
    return QSettings().value(QStringLiteral("RecentFiles")).toStringList();
}

void TBrowseAids::SetRecentFiles(const QStringList& files) {
    if (!Keeping()) return;
    // Only the first kRecentCount entries are stored, so an eleventh file put in front pushes the
    // oldest one off.
    QSettings().setValue(QStringLiteral("RecentFiles"), files.mid(0, kRecentCount));
}

void TBrowseAids::RebuildFileMenu() {
    TMDIChild* active = ActiveWindow();
    FindItem->setEnabled(active && active->Data->Active());
    StructureItem->setEnabled(active && active->Data->Active());
    IndexMenu->setEnabled(active && active->Data->Active());
    // These mirror the window's own actions, so each item is disabled exactly when the window's
    // command is.
    AttachIndexItem->setEnabled(active && active->AttachIndexAction->isEnabled());
    DetachIndexItem->setEnabled(active && active->DetachIndexAction->isEnabled());
    ReindexItem->setEnabled(active && active->ReindexAction->isEnabled());
    QMenu* file = form_->File1;
    // The previous recent entries and their separator are removed and deleted first; without this,
    // each showing of File would add another copy of the list.
    for (QAction* a : recentActions_) {
        file->removeAction(a);
        delete a;
    }
    recentActions_.clear();
    const QStringList files = RecentFiles();
    // With no recent files, no separator is added either.
    if (files.isEmpty()) return;
    // The list goes between the separator and Exit, with a separator of its own.
    for (int i = 0; i < files.size(); ++i) {
        QString name = files[i];
        // Doubling & keeps a name such as R&D.dbf shown literally instead of making D an
        // accelerator.
        name.replace(QLatin1Char('&'), QLatin1String("&&"));
        // Only the first nine get a digit accelerator: entry 1 reads "&1 name", entry 10 reads "10
        // name".
        auto* a = new QAction(i < 9 ? QStringLiteral("&%1 %2").arg(i + 1).arg(name) : QStringLiteral("%1 %2").arg(i + 1).arg(name), this);
        a->setObjectName(QStringLiteral("RecentFile%1").arg(i + 1));
        // The action keeps the unescaped path, so opening uses the real file name.
        QString path = files[i];
        connect(a, &QAction::triggered, this, [this, path] { Guarded([this, path] { OpenRecent(path); }); });
        file->insertAction(form_->FileExitItem, a);
        recentActions_.append(a);
    }
    QAction* separator = new QAction(this);
    separator->setSeparator(true);
    file->insertAction(form_->FileExitItem, separator);
    recentActions_.append(separator);
}

void TBrowseAids::OpenRecent(const QString& path) {
    // Existence is tested before the open, which is attempted either way and reports its own
    // failure; only a file missing beforehand is taken off the list.
    bool missing = !QFileInfo::exists(path);
    form_->OpenTableWindow(path);  // a missing file fails as any open does
    if (missing) {
        QStringList files = RecentFiles();
        files.removeAll(path);
        SetRecentFiles(files);
    }
}

void TBrowseAids::TableWindowOpened(TMDIChild* window, const QString& fullName) {
    // The grid's context menu carries the commands too: Table > Structure…
    // and Indexes > Index list….
    if (window->TableMenu && window->IndexMenu) {
        // QPointer lets the context-menu actions detect a window destroyed before they fire.
        QPointer<TMDIChild> w = window;
        window->TableMenu->addSeparator();
        QAction* structure = window->TableMenu->addAction(QStringLiteral("&Structure…"));
        structure->setObjectName(QStringLiteral("StructureAction"));
        connect(structure, &QAction::triggered, this, [this, w] {
            if (w && !w->Released()) Guarded([this, &w] { ChangeStructureInWindow(*w, form_); });
        });
        window->IndexMenu->addSeparator();
        QAction* list = window->IndexMenu->addAction(QStringLiteral("Index &list…"));
        list->setObjectName(QStringLiteral("IndexListAction"));
        connect(list, &QAction::triggered, this, [this, w] {
            if (w && !w->Released()) Guarded([this, &w] { ShowIndexesOf(w); });
        });
    }
    // Only a table that actually opened joins the recent list and gets its widths restored.
    if (!Keeping() || !window->Data->Active()) return;
    QString path = QFileInfo(fullName).absoluteFilePath();
    QStringList files = RecentFiles();
    // Removing and then prepending moves the file to the front without duplicates: [a, b, c]
    // becomes [b, a, c] after b is opened.
    files.removeAll(path);
    files.prepend(path);
    SetRecentFiles(files);

    // Column widths as the user left them, when the fields are the same.
    QHeaderView* header = window->DBGrid1->horizontalHeader();
    const QString key = ColumnsKey(fullName);
    const QVariantList widths = QSettings().value(key).toList();
    // Saved widths apply only when their count matches the current column count; an entry that
    // reads as zero or less keeps that column's default width.
    if (widths.size() == header->count())
        for (int c = 0; c < widths.size(); ++c)
            if (int w = widths[c].toInt(); w > 0) header->resizeSection(c, w);
    // Every resize saves all widths. With window as the context object, the connection ends when
    // the window is destroyed.
    connect(header, &QHeaderView::sectionResized, window, [header, key] {
        QVariantList now;
        for (int c = 0; c < header->count(); ++c) now << header->sectionSize(c);
        QSettings().setValue(key, now);
    });
}

void TBrowseAids::ShowStructure() {
    TMDIChild* w = ActiveWindow();
    if (!w || !w->Data->Active()) return;
    // Parented to the main form, shown without blocking, and deleted when closed.
    auto* view = new TStructureWindow(*w->Data, w->windowTitle(), form_);
    view->setAttribute(Qt::WA_DeleteOnClose);
    // Change… closes the view (it would not follow the table) and changes
    // the structure of the window's table.
    if (auto* buttons = view->findChild<QDialogButtonBox*>()) {
        QPushButton* change = buttons->addButton(QStringLiteral("&Change…"), QDialogButtonBox::ActionRole);
        change->setObjectName(QStringLiteral("ChangeStructureBtn"));
        QPointer<TMDIChild> window = w;
        // view is the button's ancestor, so it still exists when the button is clicked; the table
        // window may not, hence the QPointer and Released checks.
        connect(change, &QPushButton::clicked, this, [this, view, window] {
            view->close();
            if (window && !window->Released()) Guarded([this, &window] { ChangeStructureInWindow(*window, form_); });
        });
    }
    view->show();
}

void TBrowseAids::ChangeStructure() {
    TMDIChild* w = ActiveWindow();
    if (!w || !w->Data->Active()) return;
    ChangeStructureInWindow(*w, form_);
}

void TBrowseAids::ShowIndexes() { ShowIndexesOf(ActiveWindow()); }

void TBrowseAids::ShowIndexesOf(TMDIChild* w) {
    if (!w || !w->Data->Active()) return;
    // Modal through exec and on the stack, so it is destroyed when this method returns.
    TIndexesDialog dialog(*w, form_);
    // The dialog goes with its window.
    QPointer<TIndexesDialog> shown = &dialog;
    // If the table window emits Closed while the dialog runs, the dialog is rejected; with the
    // dialog as context object, the connection dies with it.
    connect(w, &TMDIChild::Closed, &dialog, [shown] {
        if (shown) shown->done(QDialog::Rejected);
    });
    dialog.exec();
}

bool TBrowseAids::eventFilter(QObject* watched, QEvent* event) {
    // Only the main form's events are handled; events of other objects pass through untouched.
    if (watched != form_) return false;
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* e = static_cast<QDropEvent*>(event);
        bool files = false;
        // A drag is accepted and consumed when at least one URL is a local file; otherwise it is
        // left to the form.
        for (const QUrl& url : e->mimeData()->urls()) files = files || url.isLocalFile();
        if (files) e->acceptProposedAction();
        return files;
    }
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        QStringList files;
        for (const QUrl& url : e->mimeData()->urls())
            if (url.isLocalFile()) files << url.toLocalFile();
        e->acceptProposedAction();
        // After the drop has finished, as the open dialog's files are.
        QMetaObject::invokeMethod(
            this,
            [this, files] {
                for (const QString& f : files) Guarded([this, f] { form_->OpenTableWindow(f); });
            },
            Qt::QueuedConnection);
        return true;
    }
    case QEvent::Close:
        // Returning false lets the form still receive and carry out the close.
        if (Keeping()) QSettings().setValue(QStringLiteral("MainWindow/Geometry"), form_->saveGeometry());
        return false;
    default:
        return false;
    }
}
