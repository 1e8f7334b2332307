// engine::Table: one open table with a cursor, an edit buffer, a view of the
// visible records and a filter. This is the data set that table windows and
// varnock-cli work with.
//
// Rows are positions in the current view (0-based); the view holds the live
// records that pass the filter, in the table's order. While a record is being
// inserted it is shown as one more row at the end of the view.
//
// Naming follows the data set's own vocabulary (Open, Post, MoveBy, Filter,
// FieldName ...) throughout the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/driver.h"
#include "engine/table/filtering.h"
#include "engine/table/progress.h"
#include "engine/table/rowview.h"
#include "engine/core/types.h"

namespace engine {

enum DataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert };

struct Field {
    std::string FieldName;  // unique within the table, without regard to case
    FieldType DataType = ftUnknown;
    int Size = 0;
    int Width = 0;
    int Decimals = 0;
    bool ReadOnly = false;
    std::string StoredType;  // as the file stores it, e.g. "C Character"
    bool Nullable = false;
};

enum class TableEvent : uint8_t {
    DataSetChanged,  // opened, closed, view rebuilt (filter, refresh, insert, delete, post)
    StateChanged,    // browse/edit/insert changed
    RecordChanged,   // a value of the current record changed in the edit buffer
    CursorMoved,     // the current row changed
    RowCountChanged, // reading on found deleted records: fewer rows than counted so far
};

class Table;

enum class SortOrder : uint8_t { None, Ascending, Descending };

// Puts texts in the user's order: gets distinct texts (UTF-8) and returns
// each one's rank (0 first); texts the user's collation holds equal share a
// rank. The engine's own order is by code point.
// The views point into one block the engine holds for the call.
using TextCollation = std::function<std::vector<uint32_t>(const std::vector<std::string_view>& texts)>;

// Puts texts in the user's order through keys: writes into `key` (replacing
// what it held) bytes that compare, byte by byte and a shorter key first, as
// the user's collation compares the text (UTF-8); texts it holds equal get
// equal keys. A sort calls it from two threads at once.
using TextSortKey = std::function<void(std::string_view text, std::string& key)>;

// What Table::Find looks for.
struct FindOptions {
    int Field = -1;          // the field to look in; -1: every field
    bool MatchCase = false;
    bool WholeValue = false; // the whole displayed text, not a part of it
    bool Forward = true;
};

class TableObserver {
public:
    virtual ~TableObserver() = default;
    virtual void TableChanged(Table& table, TableEvent event) = 0;
};

class Table {
public:
    Table();
    ~Table();  // closes without posting
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The component's name, used in filter messages ("Data: Field 'X' not found").
    std::string Name = "Data";
    RegionalSettings Settings;

    // Where the table lives: the directory part (ending with "/", or empty) and
    // the file name. Joined unchanged. Only while the table is closed.
    void SetDatabaseName(const std::string& name);
    void SetTableName(const std::string& name);
    const std::string& DatabaseName() const { return databaseName_; }
    const std::string& TableName() const { return tableName_; }

    // Options for the next Open (a code page override). Only while closed.
    void SetOpenOptions(const OpenOptions& options);
    const OpenOptions& GetOpenOptions() const { return openOptions_; }

    // Opens the table. Throws engine::Error and stays closed on failure.
    void Open();
    // Closes without posting; a pending edit or insert is dropped. Never throws.
    void Close();
    bool Active() const { return driver_ != nullptr; }

    // Fields, in table order. None while closed.
    int FieldCount() const { return int(fields_.size()); }
    const Field& Fields(int i) const { return fields_[size_t(i)]; }
    const std::vector<Field>& FieldList() const { return fields_; }
    int FindField(const std::string& name) const;  // case-insensitive; -1 if none

    // Filter settings.
    void SetFilter(const std::string& text);
    const std::string& Filter() const { return filterText_; }
    void SetFiltered(bool on);
    bool Filtered() const { return filtered_; }
    void SetFilterOptions(FilterOptions options);
    FilterOptions GetFilterOptions() const { return filterOptions_; }

    // State.
    DataSetState State() const { return state_; }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool IsEmpty() const;
    bool CanModify() const;
    bool ReadOnlyTable() const;  // the engine opened the table for reading only
    std::vector<std::string> ReadOnlyReasons() const;  // why, one sentence each
    // The table turns read-only for the rest of the session with `reason`
    // (damage found by a check run apart from it); observers hear
    // DataSetChanged.
    void TurnReadOnly(const std::string& reason);
    TableFacts Facts() const;
    bool Modified() const { return modified_; }

    // Rows of the current view; with an insert pending, that row is counted.
    // Reads the whole table when it has not been read to its end yet.
    int RecordCount() const;
    // The same without reading on: rows not read yet count as one each, so
    // this is an upper bound until the table has been read to its end (then
    // RowCountChanged tells of the smaller count). For grids.
    int RecordCountHint() const;
    // For a count shown while it is being established: the rows found so far
    // (a lower bound until the table has been read to its end), whether it
    // has been, and one more step of reading on (false once at the end).
    int RecordsFound() const;
    bool CountSettled() const;
    bool ReadOn() const;
    int RecNo() const { return row_; }  // current row, -1 when there is none

    // Navigation. Moving while editing posts a modified record and cancels an
    // unmodified one.
    void First();
    void Prior();
    void Next();
    void Last();
    int MoveBy(int distance);  // returns how far it moved
    void MoveTo(int row);      // clamps to the view

    // Values. The current record's values come from the edit buffer while
    // editing. GetValue(row, ...) reads any row without moving the cursor.
    Value GetValue(int field);
    Value GetValue(int row, int field);
    // Display text under Settings (blank: empty text).
    std::string GetText(int field);
    std::string GetText(int row, int field);
    // Reads the stored records of the rows [first, last) of the view in view
    // order, the file in large pieces where rows lie in slot order, and calls
    // fn(row, record) for each until it returns false. The records are as
    // stored (a pending insert or unposted edit is not among them); decode
    // them with Driver()->GetValue. For exports of whole views.
    void ScanRows(int first, int last, const std::function<bool(int row, const uint8_t* rec)>& fn);
    std::string FormatValue(int field, const Value& value) const;
    // Sets a field of the current record from text read under Settings. Starts
    // editing (auto-edit) when browsing. Empty text makes the field blank.
    // Throws with a clear message and leaves the record as it was when the
    // text does not fit the field.
    void SetText(int field, const std::string& text);
    void SetValue(int field, const Value& value);

    // Editing.
    void Edit();
    void Insert();  // a new record, appended on Post; shown as the last row
    void Append() { Insert(); }
    void Delete();  // marks the current record deleted
    void Post();
    void Cancel();
    void Refresh();  // leaves editing, re-reads the table, keeps the position when it can
    // Posts a modified record, cancels an unmodified one (the "leave editing"
    // step before moves, filters and refreshes).
    void CheckBrowseMode();

    // Sorting the view by a field's values: numbers numerically, dates and
    // times by moment, False before True, texts by the collation; blanks
    // first, equal values in table order. SortOrder::None shows the table's
    // order again. The order holds across new filters and refreshes; a record
    // posted afterwards moves to the row its new values give it and stays
    // current. Memo, blob and other binary fields cannot be sorted by
    // (engine::Error).
    bool CanSort(int field) const;
    void Sort(int field, SortOrder order);
    int SortField() const { return sortField_; }  // -1: table order
    SortOrder GetSortOrder() const { return sortOrder_; }
    void SetTextCollation(TextCollation collation) { collation_ = std::move(collation); }
    // The same order through keys (the faster sort, on both cores); when set,
    // it is used instead of the collation.
    void SetTextSortKey(TextSortKey key) { sortKey_ = std::move(key); }

    // Index orders: the tags of the table's index files and the index files
    // attached to it (OpenOptions::Indexes). SetOrder(i) shows the records in
    // order i, read from the index; -1 shows the table's order again. An
    // order and a sort by field exclude each other: choosing one drops the
    // other. Like a sort, the order holds across filters, and a posted record
    // moves to the row its new key gives it.
    const std::vector<TableOrder>& Orders() const;
    void SetOrder(int order);
    int CurrentOrder() const { return order_; }
    // Writes every index file of the table anew from its records, as one
    // change through the journal. Throws engine::Error when the table is
    // read-only.
    void Reindex();
    // Checks every index file against the table: one sentence per fault.
    std::vector<std::string> CheckIndexes();
    // Creates or drops an index order (see TableDriver::CreateIndex), as one
    // change; the order shown goes back to the table's own, the orders are
    // read again. GetProgress() reports the build and can cancel it.
    void CreateIndex(const IndexDefinition& def);
    void DropIndex(const IndexDefinition& def);
    bool CanChangeIndexes() const;

    // Deleted records: dBASE and FoxPro tables keep a deleted record, marked,
    // until a pack. SupportsDeleted is false for the other formats (and while
    // closed); there the calls below refuse or have nothing to do.
    bool SupportsDeleted() const;
    // Shows the deleted records among the others, in their places (filters,
    // sorts and orders apply to them as well). Holds across Open and Close;
    // while open, leaves editing and rebuilds the view, keeping the record.
    // A deleted record cannot be edited (Edit throws) until it is recalled.
    void SetShowDeleted(bool on);
    bool ShowDeleted() const { return showDeleted_; }
    // Whether the record of a row is marked deleted (false for the insert row).
    bool RowDeleted(int row);
    // How many records of the table are marked deleted, filter or not
    // (reads the whole table).
    int DeletedCount();
    // Takes the deletion mark off the current record, as one change under its
    // record lock; a live record is left as it is.
    void Recall();
    // Removes every deleted record for good, the memo blocks only they used
    // and their index entries (Paradox: the blocks filled, the indexes
    // rebuilt) (one change; GetProgress() reports it and can
    // cancel it, leaving the table as it was). Refused while the table is open
    // anywhere else. The view is rebuilt; the cursor keeps its row number.
    void Pack();
    // Whether Pack does anything (dBASE, FoxPro; Paradox rewrites its
    // blocks full and rebuilds its indexes).
    bool CanPack() const;
    // Removes every record, under the same conditions as Pack.
    void Zap();
    // Whether Zap works for the table's format (dBASE, FoxPro, Paradox).
    bool CanZap() const;

    // Finds the next row (Forward) or the previous one after `fromRow`
    // whose field shows text containing `text` (or equal to it, WholeValue),
    // compared as GetText shows it. Wraps round past the end; the row itself
    // is looked at last. Returns -1 when no row matches. `stop` is polled now
    // and then; when it returns true the search gives up and returns -1.
    int Find(const std::string& text, const FindOptions& options, int fromRow,
             const std::function<bool()>& stop = {});

    // The token that long work reports to and stops on: Sort, SetOrder,
    // SetFilter, SetFiltered, SetFilterOptions, Find, ScanRows, RecordCount and
    // everything else that reads the whole table. nullptr (the default): none.
    // Work that is cancelled throws engine::Cancelled; a sort, an order or a
    // filter then leaves the view, the current row and the settings as they
    // were. The token must outlive its use; ProgressScope sets it for a block.
    void SetProgress(Progress* progress) { progress_ = progress; }
    Progress* GetProgress() const { return progress_; }

    // Long work on another thread than the observers': between BeginWork and
    // EndWork (both on the observers' thread) the table tells them nothing,
    // and Busy() is true, so that they leave the table alone meanwhile;
    // EndWork then tells them what happened, each event once, in order.
    void BeginWork();
    void EndWork();
    bool Busy() const { return busy_.load(std::memory_order_acquire); }

    // Observers are told of changes; they must outlive their registration.
    void AddObserver(TableObserver* observer);
    void RemoveObserver(TableObserver* observer);

    // For tests and benchmarks: the driver of the open table.
    TableDriver* Driver() { return driver_.get(); }

private:
    void Notify(TableEvent event);
    void RebuildView();
    // RebuildView, and when that throws, the view as it was before.
    void RebuildViewOrKeep();
    void ApplySort();  // orders the complete view by sortField_
    // Puts one record (posted or added since the sort) in its row of the
    // view sorted by sortField_, by halving through the rows instead of
    // sorting them all again. False when the view is not such a view.
    bool PlaceSorted(uint32_t slot);
    std::vector<uint32_t> SortedSlots(std::vector<uint32_t> slots);
    std::vector<uint32_t> IndexOrderedSlots(std::vector<uint32_t> slots);
    // A find that the view's index order answers without a scan: false when
    // the find is not of that kind; else true with the row found or -1.
    bool SeekInOrder(const std::string& text, const FindOptions& options, int fromRow,
                     const std::function<bool(const uint8_t* rec)>& matches, int& found);
    void ApplyFilterText(const std::string& text);  // compile or clear
    uint32_t SlotOfRow(int row) const;  // the row must exist (RowExists)
    int RowOfSlot(uint32_t slot) const;
    int KnownCount() const;  // rows found so far
    int ViewCount() const;   // rows found so far plus the slots not read yet
    void ScanChunk(bool notify = true) const;
    void EnsureRows(int n) const;  // reads on until n rows are known or the end
    void EnsureAll(bool notify = true) const;
    bool RowExists(int row) const;
    void SetRow(int row);
    void ReadCurrent();
    const uint8_t* ReadRow(int row);
    Value ParseText(int field, const std::string& text) const;
    void LeaveEditing(bool post);
    void UpdateBofEof();
    void RequireOpen() const;

    std::string databaseName_;
    std::string tableName_;
    OpenOptions openOptions_;
    std::unique_ptr<TableDriver> driver_;
    std::vector<Field> fields_;

    std::string filterText_;
    bool filtered_ = false;
    bool showDeleted_ = false;
    FilterOptions filterOptions_ = 0;
    std::unique_ptr<CompiledFilter> filter_;

    // The view of the slots read so far; read lazily, hence mutable.
    mutable RowView view_;
    mutable uint32_t scanChunk_ = 4096;
    int sortField_ = -1;
    SortOrder sortOrder_ = SortOrder::None;
    int order_ = -1;
    std::vector<TableOrder> orders_;
    TextCollation collation_;
    TextSortKey sortKey_;
    // False once a write may have changed which records pass the filter.
    bool viewCurrent_ = false;

    DataSetState state_ = dsInactive;
    int row_ = -1;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    uint32_t editSlot_ = 0;
    int insertReturnRow_ = -1;  // the row to go back to when an insert is cancelled
    bool locked_ = false;
    FieldChanges changes_;
    std::vector<uint8_t> current_;  // raw bytes of the current record
    bool currentValid_ = false;
    // One-row cache for random access by the grid.
    std::vector<uint8_t> cache_;
    int cacheRow_ = -1;

    std::vector<TableObserver*> observers_;
    Progress* progress_ = nullptr;
    std::atomic<bool> busy_{false};
    std::vector<TableEvent> heldEvents_;  // told at EndWork
};

// Sets a table's progress token for the lifetime of the scope.
class ProgressScope {
public:
    ProgressScope(Table& table, Progress* progress) : table_(table), before_(table.GetProgress()) {
        table.SetProgress(progress);
    }
    ~ProgressScope() { table_.SetProgress(before_); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    Table& table_;
    Progress* before_;
};

}  // namespace engine
