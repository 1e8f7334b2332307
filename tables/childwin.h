// TMDIChild: the table window. One per open table, inside the main window's
// client area: a band with the record navigator and the buttons "Фильтр" and
// "Закрыть" and the order chooser above a data grid filling the rest, and a
// status line under it.
// The window's table component `Data` is pointed at the folder and file given
// at creation and opened then, and closed on every way of closing the window,
// which the window reports with the signal Closed. A changed record that was
// not posted is never dropped without asking (QueryClose). The window knows
// nothing of the main window.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/table/table.h"

class TCodePageMenu;
class TDataSource;
class TDBGrid;
class TDBNavigator;
class TStatusLine;
class TFindBar;
class TWorkStrip;

class TMDIChild : public QMdiSubWindow {
    Q_OBJECT
public:
    // Creates the window, hidden, and opens the table `file` in the folder
    // `directory` (the directory part as given: ending with "/", or empty).
    // An open error is shown in the error box before the window shows; the
    // window is then created with its table closed. The creator places the
    // window in its MDI area and shows it.
    TMDIChild(const QString& directory, const QString& file, QWidget* owner = nullptr);
    ~TMDIChild() override;

    // The designed components.
    QFrame* Splitter1 = nullptr;
    TDBNavigator* DBNavigator1 = nullptr;
    QPushButton* ExitButton = nullptr;
    TDBGrid* DBGrid1 = nullptr;
    engine::Table* Data = nullptr;
    TDataSource* DataSource1 = nullptr;
    QPushButton* Button1 = nullptr;
    // Under the grid: position, filter count, read-only reason, code page.
    TStatusLine* StatusLine = nullptr;
    // The code-page choice (the grid's context menu).
    TCodePageMenu* CodePageMenu = nullptr;

    // The folder and file the window shows.
    QString FullName() const { return directory_ + file_; }

    // Before the window closes: when the current record holds changes that
    // were not posted, asks whether to save them. False when the window must
    // stay open (Cancel, or a post that failed and was reported).
    bool QueryClose();
    // Reopens the table with a code page (0: as the table says) and
    // remembers the choice for the file.
    void ChooseCodePage(int number);

    // The order chooser in the band, shown when the table has index orders:
    // "Record order", then each order as "TAG (KEY EXPRESSION)". It follows
    // the table: sorted by a column, it shows nothing.
    QLabel* OrderLabel = nullptr;
    QComboBox* OrderBox = nullptr;
    // The index commands; the grid's context menu carries them as "Indexes".
    QMenu* IndexMenu = nullptr;
    QAction* AttachIndexAction = nullptr;
    QAction* DetachIndexAction = nullptr;
    QAction* ReindexAction = nullptr;

    // Shows the records in index order `order` (-1: the table's order, which
    // also ends a sort by a column). The current record stays current.
    void ChooseOrder(int order);
    // Attaches an index file chosen in a file dialog (AttachIndexFile).
    void AttachIndex();
    // Reopens the table with the index file `path` attached as well and
    // remembers it for the table; throws when the file lies outside the
    // table's folder or the table does not open with it (the table then
    // stays as it was).
    void AttachIndexFile(const QString& path);
    // Reopens the table without its attached index files and forgets them.
    void DetachIndexFiles();
    // Asks, then rebuilds every index file of the table; throws on failure.
    void ReindexTable();
    // The table is open, writable and has index orders.
    bool CanReindex() const;
    // Deleted records (dBASE and FoxPro tables keep them until a pack): the
    // table commands, in the grid's context menu as "Table", absent for
    // formats without deleted records (Paradox keeps Pack alone). "Show
    // deleted records" shows them
    // dimmed and marked among the others; "Recall" (also in the context menu
    // and beside the navigator) takes the mark off the current record.
    QMenu* TableMenu = nullptr;
    QAction* ShowDeletedAction = nullptr;
    QAction* RecallAction = nullptr;
    QAction* PackAction = nullptr;
    QAction* ZapAction = nullptr;
    QPushButton* RecallButton = nullptr;
    void SetShowDeleted(bool on);
    void RecallRecord();
    // Asks, then removes the deleted records for good (on the work strip,
    // with Cancel); a Paradox table gets its blocks filled. Throws on
    // failure; nothing is changed then.
    void PackTable();
    // Asks twice (the second time naming the number of records), then
    // removes every record.
    void ZapTable();
    TFindBar* FindBar1 = nullptr;  // below the grid, hidden until Ctrl+F
    // Below the find bar while long work on the table runs: progress and Cancel.
    TWorkStrip* WorkStrip = nullptr;

    // True once the window has been closed or released: it no longer counts
    // as an open table window.
    bool Released() const { return released_; }

signals:
    // The window was closed or released (its table is closed); sent once.
    void Closed();

public slots:
    void FormCreate();
    void OpenInBackground();
    void ExitButtonClick();
    void Button1Click();

    // The pass over the pages of the table's index files: started once the
    // table shows, off the window's thread; damage it finds turns the table
    // read-only with the reason in the status line. Closing the table
    // cancels it.
    void StartIndexDamageCheck();
    // True while such a pass runs.
    bool CheckingIndexes() const { return damageWorker_.joinable() && !damageDone_->load(); }

protected:
    void showEvent(QShowEvent* event) override;
    // FormClose: the title bar's close button, the system menu, File > Close.
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Settles the current record, then reopens the table with `options`,
    // keeping the index order and the row when it can. False when the user
    // kept the record (Cancel); when the open fails the table comes back
    // with the options it had and the error goes on to the caller.
    bool Reopen(const engine::OpenOptions& options);
    // Brings the order chooser and the index commands up to date.
    void ShowOrders();
    // Brings the table commands and the recall button up to date.
    void ShowDeletedCommands();
    void CloseData();
    void Release();

    void StopIndexDamageCheck();
    void IndexDamageFound(int generation, const QString& reason);

    QString directory_;
    QString file_;
    std::thread damageWorker_;
    std::shared_ptr<engine::Progress> damageProgress_;
    std::shared_ptr<std::atomic<bool>> damageDone_ = std::make_shared<std::atomic<bool>>(true);
    int damageGeneration_ = 0;
    bool shownOnce_ = false;
    bool released_ = false;
    QAction* findAction_ = nullptr;  // Ctrl+F
};

// The filter command behind "Фильтр": hands the table's field list to the
// filter dialog and applies the filter text that comes back. Defined in
// tables/filtercommand.cpp.
void RunFilterCommand(TMDIChild& window);
