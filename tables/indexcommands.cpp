#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QSignalBlocker>

#include "engine/core/types.h"
#include "guibase/dialogframe.h"
#include "guibase/busycursor.h"
#include "guibase/errorbox.h"
#include "tables/workstrip.h"
#include "tables/childwin.h"
#include "tables/codepagemenu.h"
#include "tables/dbgrid.h"
#include "tables/filesettings.h"
#include "tables/indexorders.h"

namespace {

QString IndexesKey(const QString& fullName) { return FileSettingsKey(QStringLiteral("Indexes"), fullName); }

// The faults the index check finds that concern `order`: those of its index
// file that name no tag or name the order's own tag.
QStringList OrderFaults(const std::vector<std::string>& faults, const engine::TableOrder& order) {
    const QString file = QString::fromStdString(order.IndexFile);
    const QString tag = QStringLiteral("tag ") + QString::fromStdString(order.Name);
    QStringList out;
    for (const std::string& f : faults) {
        const QString fault = QString::fromStdString(f);
        if (!fault.contains(file, Qt::CaseInsensitive)) continue;
        const qsizetype at = fault.indexOf(QStringLiteral("tag "));
        if (at >= 0) {
            const QString named = fault.mid(at, tag.size() + 1);
            if (named != tag + QLatin1Char(' ') && named != tag + QLatin1Char(':') && fault.mid(at) != tag) continue;
        }
        out << fault;
    }
    return out;
}

// The first faults of a list, as one text.
QString FaultSummary(const QStringList& faults) {
    QStringList shown = faults.mid(0, 3);
    if (faults.size() > shown.size()) shown << QStringLiteral("(%1 faults in all)").arg(faults.size());
    return shown.join(QLatin1Char('\n'));
}

}  // namespace

QString RecordOrderTitle() { return QStringLiteral("Record order"); }

QString OrderTitle(const engine::TableOrder& order) {
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(order.Name), QString::fromStdString(order.KeyExpression));
}

QString IndexFileFilter() { return QStringLiteral("Index files (*.cdx *.idx *.mdx *.ndx *.ntx)"); }

QStringList RememberedIndexes(const QString& fullName) {
    return QSettings().value(IndexesKey(fullName)).toStringList();
}

void RememberIndexes(const QString& fullName, const QStringList& names) {
    QSettings settings;
    if (names.isEmpty()) settings.remove(IndexesKey(fullName));
    else settings.setValue(IndexesKey(fullName), names);
}

QString IndexNameInTableFolder(const QString& fullName, const QString& path) {
    // Folders are compared as the file system resolves them, so a link to
    // the table's folder counts as the folder.
    const QFileInfo index(path);
    const QString tableFolder = QFileInfo(fullName).absoluteDir().canonicalPath();
    const QString indexFolder = index.absoluteDir().canonicalPath();
    if (indexFolder.isEmpty() || indexFolder != tableFolder) {
        const QString shown = tableFolder.isEmpty() ? QFileInfo(fullName).absolutePath() : tableFolder;
        throw engine::Error((QStringLiteral("The index file %1 is not in the table's folder %2; "
                                            "only index files beside the table can be attached to it")
                                 .arg(QDir::toNativeSeparators(index.absoluteFilePath()), QDir::toNativeSeparators(shown)))
                                .toStdString());
    }
    return index.fileName();
}

std::vector<std::string> IndexPaths(const QString& directory, const QStringList& names) {
    std::vector<std::string> paths;
    for (const QString& name : names)
        if (QFileInfo::exists(directory + name)) paths.push_back(QFile::encodeName(directory + name).toStdString());
    return paths;
}

// ---- the window's commands -------------------------------------------------------

bool TMDIChild::CanReindex() const {
    return Data && Data->Active() && !Data->ReadOnlyTable() && !Data->Orders().empty();
}

static QStringList OrderTitles(const std::vector<engine::TableOrder>& orders) {
    QStringList titles;
    for (const engine::TableOrder& order : orders) {
        QString title = OrderTitle(order);
        // Tags of the same name in two index files are told apart by the file.
        for (const engine::TableOrder& other : orders)
            if (&other != &order && QString::fromStdString(other.Name).compare(QString::fromStdString(order.Name),
                                                                              Qt::CaseInsensitive) == 0) {
                title += QStringLiteral(" — ") + QString::fromStdString(order.IndexFile);
                break;
            }
        titles << title;
    }
    return titles;
}

void TMDIChild::ShowOrders() {
    const bool open = Data->Active();
    QStringList titles{RecordOrderTitle()};
    if (open) titles << OrderTitles(Data->Orders());
    QStringList shown;
    for (int i = 0; i < OrderBox->count(); ++i) shown << OrderBox->itemText(i);
    const QSignalBlocker quiet(OrderBox);
    if (shown != titles) {
        OrderBox->clear();
        OrderBox->addItems(titles);
    }
    // Sorted by a column, the grid shows neither the record order nor an
    // index order: the chooser then shows nothing.
    if (!open) OrderBox->setCurrentIndex(0);
    else if (Data->CurrentOrder() >= 0) OrderBox->setCurrentIndex(Data->CurrentOrder() + 1);
    else OrderBox->setCurrentIndex(Data->SortField() >= 0 ? -1 : 0);
    const bool orders = titles.size() > 1;
    OrderLabel->setHidden(!orders);
    OrderBox->setHidden(!orders);

    // The window's own commands need an open table.
    IndexMenu->menuAction()->setEnabled(open);
    CodePageMenu->menuAction()->setEnabled(open);
    if (findAction_) findAction_->setEnabled(open);
    AttachIndexAction->setEnabled(open);
    DetachIndexAction->setEnabled(open && !Data->GetOpenOptions().Indexes.empty());
    ReindexAction->setEnabled(CanReindex());
}

void TMDIChild::ChooseOrder(int order) {
    if (!Data->Active()) return;
    DBGrid1->UpdateRecord();  // text typed into the cell goes into the record first
    BusyCursor busy;
    // "Record order" also ends a sort by a column.
    if (order < 0 && Data->SortField() >= 0) {
        RunTableWork(this, *Data, QStringLiteral("Ordering…"),
                     [&] { Data->Sort(Data->SortField(), engine::SortOrder::None); });
        return;
    }
    if (order == Data->CurrentOrder()) return;
    if (order >= 0 && order < int(Data->Orders().size())) {
        // An index that does not match the records (written by a program that
        // did not keep it) would show a wrong view: the order is refused.
        const engine::TableOrder& chosen = Data->Orders()[size_t(order)];
        const QStringList faults = OrderFaults(Data->CheckIndexes(), chosen);
        if (!faults.isEmpty())
            throw engine::Error(QStringLiteral("The order %1 cannot be shown: the index file %2 does not match the "
                                               "table's records.\n%3\nReindex rebuilds the index from the records.")
                                    .arg(QString::fromStdString(chosen.Name), QString::fromStdString(chosen.IndexFile),
                                         FaultSummary(faults))
                                    .toStdString());
    }
    RunTableWork(this, *Data, QStringLiteral("Ordering…"), [&] { Data->SetOrder(order); });
}

void TMDIChild::ReindexTable() {
    if (!CanReindex()) return;
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kApplicationTitle),
                    QStringLiteral("Rebuild every index file of the table from its records?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    SetDialogFrame(&box);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(FullName());
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    DBGrid1->UpdateRecord();
    BusyCursor busy;
    RunTableWork(this, *Data, QStringLiteral("Reindexing…"), [&] { Data->Reindex(); });
}

void TMDIChild::AttachIndex() {
    if (!Data->Active()) return;
    QFileDialog dialog(this, QStringLiteral("Attach index file"), QFileInfo(FullName()).absolutePath(), IndexFileFilter());
    dialog.setObjectName(QStringLiteral("AttachIndexDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    AttachIndexFile(dialog.selectedFiles().first());
}

void TMDIChild::AttachIndexFile(const QString& path) {
    const QString name = IndexNameInTableFolder(FullName(), path);
    QStringList names = RememberedIndexes(FullName());
    if (names.contains(name))
        throw engine::Error(QStringLiteral("The index file %1 is attached to the table already").arg(name).toStdString());
    names << name;
    engine::OpenOptions options = Data->GetOpenOptions();
    options.Indexes = IndexPaths(directory_, names);
    if (!Reopen(options)) return;
    // An index file that does not match the table is not attached without a
    // word: its orders would show wrong views.
    QStringList faults;
    for (const std::string& f : Data->CheckIndexes())
        if (QString::fromStdString(f).contains(name, Qt::CaseInsensitive)) faults << QString::fromStdString(f);
    if (!faults.isEmpty()) {
        const QString why = QStringLiteral("The index file %1 does not match the table's records:\n%2")
                                .arg(name, FaultSummary(faults));
        bool rebuild = false;
        const bool asked = CanReindex();
        if (asked) {
            QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kApplicationTitle), why,
                            QMessageBox::Yes | QMessageBox::No, this);
            SetDialogFrame(&box);
            box.setTextFormat(Qt::PlainText);
            box.setInformativeText(QStringLiteral("Attach it and rebuild the table's index files from its records?"));
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            rebuild = box.exec() == QMessageBox::Yes;
        }
        if (!rebuild) {
            engine::OpenOptions without = Data->GetOpenOptions();
            without.Indexes = IndexPaths(directory_, RememberedIndexes(FullName()));
            Reopen(without);
            if (asked) return;  // the user said no
            throw engine::Error((why + QStringLiteral("\nIt is not attached.")).toStdString());
        }
        DBGrid1->UpdateRecord();
        BusyCursor busy;
        Data->Reindex();
    }
    RememberIndexes(FullName(), names);
}

void TMDIChild::DetachIndexFiles() {
    engine::OpenOptions options = Data->GetOpenOptions();
    options.Indexes.clear();
    if (!Reopen(options)) return;
    RememberIndexes(FullName(), {});
}
