// TStatusLine: the line under a table window's grid that tells what the
// window shows: the current record and the count ("Record 5 of 1,000"; "5 of
// ≥ 1,000" while the count is still being established), the filter's count
// ("Filtered: 12 of 1,000"), the deleted records a dBASE or FoxPro table
// keeps ("Deleted: 3"), why the table opened read-only, the code page
// and where it came from, and damage the engine found and worked around.
// Where the line is too short, a text ends in "…" and its tooltip holds it
// whole.
//
// While the count is not settled the line reads the table on in steps from
// the event loop, so the count settles without blocking the window. The
// deleted records of a large table are counted the same way ("Deleted: ≥ 12"
// until the count is done); a change of the table starts the count anew, and
// closing it stops the count.
#pragma once

#include <QLabel>
#include <QStatusBar>
#include <QTimer>

class TDataSource;
namespace engine {
class Table;
}

class TStatusLine : public QStatusBar {
    Q_OBJECT
public:
    explicit TStatusLine(TDataSource* source, QWidget* parent = nullptr);

    QLabel* Position = nullptr;
    QLabel* FilterCount = nullptr;
    // "Deleted: 12" where the table keeps deleted records and has some.
    QLabel* Deleted = nullptr;
    QLabel* ReadOnly = nullptr;
    QLabel* CodePage = nullptr;
    QLabel* Damage = nullptr;
    // The part of a label's text the line has room for now.
    static QString ShownText(const QLabel* label);

    // Why the table could not be opened: shown while it is closed.
    void SetClosedReason(const QString& reason);
    // Stops reading on and listening (the table is going away).
    void Detach();

    // The texts, for a count (a lower bound when not settled).
    static QString PositionText(int row, int count, bool settled);
    static QString FilterText(int passing, bool settled, int total);
    static QString DeletedText(int deleted, bool settled = true);
    // True while the deleted records are still being counted.
    bool CountingDeleted() const { return deletedReader_.isActive(); }
    static QString ReadOnlyText(const engine::Table& table);
    static QString CodePageText(const engine::Table& table);
    static QString DamageText(const engine::Table& table);
    // A count with the digit groups of the user's locale.
    static QString Count(long long n);

private slots:
    void OnDataChanged(int event);

private:
    void UpdateCounts();
    void UpdateFacts();
    void ReadOnStep();
    void CountDeletedStep();

    TDataSource* source_;
    QString closedReason_;
    QTimer reader_;
    int total_ = -1;       // the table's count without the filter, once known
    int slotsTotal_ = -1;  // else the records the file holds, as at the last open or rebuild
    QTimer deletedReader_;
    uint32_t deletedNext_ = 0;  // the first slot not counted yet
    int deletedSoFar_ = 0;
};
