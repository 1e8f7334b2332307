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
#include "tables/dbgrid.h"
#include "tables/filesettings.h"
#include "tables/indexorders.h"

namespace {

QString IndexesKey(const QString& fullName) { return FileSettingsKey(QStringLiteral("Indexes"), fullName); }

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

void TMDIChild::ShowOrders() {
    const bool open = Data->Active();
    QStringList titles{RecordOrderTitle()};
    if (open)
        for (const engine::TableOrder& order : Data->Orders()) titles << OrderTitle(order);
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

    AttachIndexAction->setEnabled(open);
    DetachIndexAction->setEnabled(open && !Data->GetOpenOptions().Indexes.empty());
    ReindexAction->setEnabled(CanReindex());
}

void TMDIChild::ChooseOrder(int order) {
    if (!Data->Active()) return;
    DBGrid1->UpdateRecord();  // text typed into the cell goes into the record first
    BusyCursor busy;
    // "Record order" also ends a sort by a column.
    RunTableWork(this, *Data, QStringLiteral("Ordering…"), [&] {
        if (order < 0 && Data->SortField() >= 0) Data->Sort(Data->SortField(), engine::SortOrder::None);
        else if (order != Data->CurrentOrder()) Data->SetOrder(order);
    });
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
    RememberIndexes(FullName(), names);
}

void TMDIChild::DetachIndexFiles() {
    engine::OpenOptions options = Data->GetOpenOptions();
    options.Indexes.clear();
    if (!Reopen(options)) return;
    RememberIndexes(FullName(), {});
}
