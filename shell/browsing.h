// TBrowseAids: what the main window adds for browsing, kept apart from the
// main window's designed behaviour:
// - File > Find… (the active table window's find bar) and File > Structure…
//   (the structure window, whose Change… button changes the structure);
// - the Table menu: Structure… (change the active table's fields) and
//   Indexes… (its index orders, with New… and Delete);
// - File > Indexes: Attach index…, Detach attached indexes and Reindex… (the
//   active table window's index commands, enabled as they are there);
// - File lists the last tables opened, most recent first; choosing one opens
//   it, and one that no longer exists is reported as any failed open and
//   taken off the list;
// - table files dropped on the main window open as if chosen in the open
//   dialog;
// - the main window's geometry and each table file's column widths are
//   remembered between runs.
// Settings are kept (QSettings) only when the application has an
// organization name, which the program sets and tests choose to.
#pragma once

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QStringList>

class TMainForm;
class TMDIChild;

class TBrowseAids : public QObject {
    Q_OBJECT
public:
    explicit TBrowseAids(TMainForm* form);

    static constexpr int kRecentCount = 10;
    QStringList RecentFiles() const;

    QAction* FindItem = nullptr;
    QAction* StructureItem = nullptr;
    QMenu* IndexMenu = nullptr;
    QAction* AttachIndexItem = nullptr;
    QAction* DetachIndexItem = nullptr;
    QAction* ReindexItem = nullptr;
    QMenu* TableMenu = nullptr;
    QAction* TableStructureItem = nullptr;
    QAction* TableIndexesItem = nullptr;

    // Called for every table window the main window opens.
    void TableWindowOpened(TMDIChild* window, const QString& fullName);
    // Opens a file of the recent list.
    void OpenRecent(const QString& path);
    // Opens the structure window of the active table window.
    void ShowStructure();
    // Changes the fields of the active table window's table (a format that
    // cannot be altered is refused with the engine's sentence).
    void ChangeStructure();
    // The index orders of the active table window's table.
    void ShowIndexes();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RebuildFileMenu();
    void SetRecentFiles(const QStringList& files);
    TMDIChild* ActiveWindow() const;
    void ShowIndexesOf(TMDIChild* window);

    TMainForm* form_;
    QList<QAction*> recentActions_;
    QAction* recentSeparator_ = nullptr;
};
