/*
 * Presents a table driver's records as a cursor over numbered rows, backed by a row view that maps
 * each row to a record slot. Open gets fields and index orders from the driver, renames repeated
 * field names, compiles any filter text and builds that view. Navigation clamps the row, reads the
 * current record into a buffer and recomputes the begin and end flags, while a second buffer
 * caches one other row for random reads. Between Edit or Insert and Post or Cancel, pending values
 * collect per field in changes_, and an edit keeps its slot locked. Leaving edit or insert state
 * goes through CheckBrowseMode, and each change reaches observers through Notify, which holds
 * events while work is marked busy.
 */
#include "engine/table/table.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/codepage.h"
#include "engine/core/lettercase.h"
#include "engine/core/messages.h"

namespace engine {

namespace {

// Each byte becomes two uppercase hex digits, high nibble first, so the byte 0x3A gives "3A" and
// an empty input gives an empty result.
std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string r;
    r.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

// What the filter reader needs to know of the table's fields.
std::vector<FilterField> FilterFieldsOf(const std::vector<Field>& fields) {
    // Each entry's last member is the field's position in fields, so the filter refers to a field
    // by the same index the table uses.
    std::vector<FilterField> ff;
    ff.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        ff.push_back({fields[i].FieldName, fields[i].DataType, fields[i].Decimals, int(i)});
    return ff;
}

// Only spaces and tabs are removed, and only at the ends; line breaks stay, and an all-blank
// string gives an empty one.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

}  // namespace

Table::Table() = default;

// Close swallows errors from Unlock and from observers, so destruction does not throw through
// them.
Table::~Table() { Close(); }

void Table::RequireOpen() const {
    // The table counts as open exactly while driver_ is set.
    if (!driver_) throw Error("Cannot perform this operation on a closed dataset");
}

void Table::SetDatabaseName(const std::string& name) {
    // The names and options are read only by Open, so changing them takes a Close and a new Open.
    if (driver_) throw Error("Cannot perform this operation on an open dataset");
    databaseName_ = name;
}

void Table::SetTableName(const std::string& name) {
    if (driver_) throw Error("Cannot perform this operation on an open dataset");
    tableName_ = name;
}

void Table::SetOpenOptions(const OpenOptions& options) {
    if (driver_) throw Error("Cannot perform this operation on an open dataset");
    openOptions_ = options;
}

void Table::Open() {
    // An open table is left as it is, even if names or options have changed since.
    if (driver_) return;
    OpenOptions options = openOptions_;
    // The progress object goes into a copy of the options, so openOptions_ itself stays unchanged.
    if (progress_) options.OpenProgress = progress_;
    std::unique_ptr<TableDriver> driver = OpenDriver(databaseName_, tableName_, options);

    // Field names are unique without regard to letter case: a repeated name
    // becomes NAME_1, NAME_2, ... (the first counter whose name is free).
    std::vector<Field> fields;
    for (const FieldDef& def : driver->Fields()) {
        Field f;
        f.DataType = def.Type;
        f.Size = def.Size;
        f.Width = def.Width;
        f.Decimals = def.Decimals;
        f.ReadOnly = def.ReadOnly;
        f.StoredType = def.StoredType;
        f.Nullable = def.Nullable;
        // Only fields already built are checked, so an earlier field keeps its name and a later
        // one is renamed: fields Name, NAME and name_1 become Name, NAME_1 and name_1_1.
        auto taken = [&](const std::string& n) {
            for (const Field& g : fields)
                if (SameIgnoringCase(g.FieldName, n)) return true;
            return false;
        };
        f.FieldName = def.Name;
        if (taken(f.FieldName)) {
            for (int k = 1;; ++k) {
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "_%d", k);
                std::string candidate = def.Name + suffix;
                if (!taken(candidate)) {
                    f.FieldName = candidate;
                    break;
                }
            }
        }
        fields.push_back(std::move(f));
    }

    std::unique_ptr<CompiledFilter> filter;
    if (!filterText_.empty()) {
        // The filter is compiled before any member is assigned, so a compile error leaves the
        // table closed and the local driver is released with its unique_ptr.
        filter = CompileFilter(filterText_, Name, FilterFieldsOf(fields), *driver, Settings, filterOptions_);
    }

    driver_ = std::move(driver);
    driver_->SetIncludeDeleted(showDeleted_);
    fields_ = std::move(fields);
    orders_ = driver_->Orders();
    order_ = -1;
    filter_ = std::move(filter);
    // Both buffers hold one raw record of the driver's size; cacheRow_ -1 marks the second one as
    // holding no row.
    current_.assign(driver_->RecordSize(), 0);
    cache_.assign(driver_->RecordSize(), 0);
    cacheRow_ = -1;
    state_ = dsBrowse;
    modified_ = false;
    locked_ = false;
    try {
        // A failed or cancelled view build closes the table again, so it is never left half open.
        RebuildView();
    } catch (...) {
        Close();
        throw;
    }
    row_ = -1;
    // On an empty view SetRow leaves row_ at -1 with both bof and eof set.
    SetRow(0);
    Notify(TableEvent::DataSetChanged);
    Notify(TableEvent::StateChanged);
}

void Table::Close() {
    if (!driver_) return;
    // A failing unlock is ignored so that the close always completes.
    if (locked_) {
        try {
            driver_->Unlock(editSlot_);
        } catch (...) {
        }
        locked_ = false;
    }
    // Sort settings are dropped, but filterText_, filtered_ and filterOptions_ are kept, so a
    // later Open compiles and applies the same filter again.
    changes_.clear();
    driver_.reset();
    fields_.clear();
    filter_.reset();
    view_.Clear();
    sortField_ = -1;
    sortOrder_ = SortOrder::None;
    order_ = -1;
    orders_.clear();
    state_ = dsInactive;
    row_ = -1;
    bof_ = eof_ = true;
    modified_ = false;
    cacheRow_ = -1;
    currentValid_ = false;
    try {
        Notify(TableEvent::DataSetChanged);
        Notify(TableEvent::StateChanged);
    } catch (...) {
    }
}

int Table::FindField(const std::string& name) const {
    // The match ignores letter case and sees renamed names such as NAME_1; since names are unique
    // that way, at most one field matches.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (SameIgnoringCase(fields_[i].FieldName, name)) return int(i);
    return -1;
}

// Both tests are false while the table is closed.
bool Table::CanModify() const { return driver_ && !driver_->ReadOnly(); }
bool Table::ReadOnlyTable() const { return driver_ && driver_->ReadOnly(); }
std::vector<std::string> Table::ReadOnlyReasons() const {
    return driver_ ? driver_->ReadOnlyReasons() : std::vector<std::string>{};
}
void Table::TurnReadOnly(const std::string& reason) {
    // A closed table ignores this; an open one tells observers with DataSetChanged.
    if (!driver_) return;
    driver_->TurnReadOnly(reason);
    Notify(TableEvent::DataSetChanged);
}
TableFacts Table::Facts() const { return driver_ ? driver_->Facts() : TableFacts{}; }

// ---- the view ------------------------------------------------------------
//
// The unfiltered view of a table that may hold deleted records is read
// lazily: opening reads nothing, and the rows are found chunk by chunk as far
// as they are asked for. Until the whole table has been read, the slots not
// read yet count as one row each, so the row count is an upper bound that
// shrinks (with RowCountChanged) when deleted records turn up. A filtered view
// is built in one pass, as the filter has to look at every record anyway.

int Table::KnownCount() const { return view_.KnownCount(); }

// ViewCount is the row count described above, an upper bound while slots remain unread; KnownCount
// counts the rows already found.
int Table::ViewCount() const { return view_.Count(); }

void Table::ScanChunk(bool notify) const {
    uint32_t first = view_.ScanEnd(), total = view_.SlotTotal();
    // The test is written as total - first so that first + scanChunk_ is only formed when it stays
    // below total and cannot overflow. With 10000 slots and a chunk of 4096, the first call reads
    // 0 to 4096, the chunk grows to 16384, and the next call reads to 10000.
    uint32_t end = total - first > scanChunk_ ? first + scanChunk_ : total;
    // Chunks grow, so that reading a whole large table takes few passes.
    scanChunk_ = std::min<uint32_t>(scanChunk_ * 4, 1u << 20);
    int before = ViewCount();
    // A compiled filter restricts rows only while filtered_ is set.
    const CompiledFilter* filter = filtered_ ? filter_.get() : nullptr;
    Progress* progress = progress_;
    // Progress starts only at the first chunk, so one progress run spans all chunks of a table.
    if (progress && first == 0) progress->Start(total);
    uint32_t stoppedAt = UINT32_MAX;
    driver_->ScanRange(first, end, [&](uint32_t slot, const uint8_t* rec) {
        // Progress is reported and cancellation checked at slots whose low 14 bits are zero, once
        // every 16384 slots.
        if (progress && (slot & 0x3FFF) == 0) {
            progress->Set(slot);
            if (progress->IsCancelled()) {
                stoppedAt = slot;
                return false;
            }
        }
        if (!filter || filter->Passes(rec)) view_.Add(slot);
        return true;
    });
    if (stoppedAt != UINT32_MAX) {
        // What was read so far stays read.
        view_.Scanned(stoppedAt);
        throw Cancelled();
    }
    view_.Scanned(end);
    if (progress) progress->Set(end);
    // Only a change in the count is reported; RebuildView passes notify false and tells of the new
    // view itself.
    if (notify && ViewCount() != before) const_cast<Table*>(this)->Notify(TableEvent::RowCountChanged);
}

void Table::EnsureRows(int n) const {
    while (KnownCount() < n && !view_.Complete()) ScanChunk();
}

void Table::EnsureAll(bool notify) const {
    while (!view_.Complete()) ScanChunk(notify);
}

int Table::RecordCount() const {
    if (!driver_) return 0;
    EnsureAll();
    // The whole table is read first, and a pending insert row counts as one more.
    return ViewCount() + (state_ == dsInsert ? 1 : 0);
}

int Table::RecordCountHint() const {
    if (!driver_) return 0;
    // Reads nothing, so before the view is complete this can be too high.
    return ViewCount() + (state_ == dsInsert ? 1 : 0);
}

int Table::RecordsFound() const {
    if (!driver_) return 0;
    // Rows found so far, a lower bound until the view is complete.
    return KnownCount() + (state_ == dsInsert ? 1 : 0);
}

bool Table::CountSettled() const { return !driver_ || view_.Complete(); }

bool Table::ReadOn() const {
    // Reads one chunk and tells whether more remain, so a caller can read the table piece by
    // piece.
    if (!driver_ || view_.Complete()) return false;
    ScanChunk();
    return !view_.Complete();
}

bool Table::IsEmpty() const {
    if (!driver_) return true;
    // Reading stops as soon as one row is found.
    EnsureRows(1);
    return RecordCountHint() == 0;
}

bool Table::RowExists(int row) const {
    if (row < 0) return false;
    // Row 5 needs six rows found, or a complete view without them.
    EnsureRows(row + 1);
    return row < KnownCount();
}

uint32_t Table::SlotOfRow(int row) const { return view_.SlotOfRow(row); }

int Table::RowOfSlot(uint32_t slot) const {
    while (view_.ScanEnd() <= slot && !view_.Complete()) ScanChunk();
    return view_.RowOfSlot(slot);
}

void Table::RebuildView() {
    cacheRow_ = -1;
    scanChunk_ = 4096;
    // viewCurrent_ marks the view as matching the filter settings; a post clears it, and
    // SetFiltered then rebuilds even if the flag does not change.
    viewCurrent_ = true;
    uint32_t total = driver_->SlotCount();
    bool filtering = filtered_ && filter_;
    if (!filtering) {
        // Whether the driver rules out deleted slots goes to the view, as the lazy scan exists to
        // find deleted records.
        view_.Reset(RowView::Unfiltered, total, !driver_->MayHaveDeletedSlots());
    } else {
        view_.Reset(RowView::Filtered, total);
        // The whole table is one chunk, so EnsureAll reads it in a single pass; an empty table
        // uses 1 as a zero chunk would stay zero under the growth in ScanChunk.
        scanChunk_ = total ? total : 1;
        EnsureAll(false);  // callers tell of the new view themselves
    }
    // A sort or index order is applied anew over the fresh rows.
    if (sortField_ >= 0 || order_ >= 0) ApplySort();
}

void Table::RebuildViewOrKeep() {
    // If the rebuild throws, for example when a filter scan is cancelled, the previous view, chunk
    // size and viewCurrent_ come back, while the row cache stays invalid as RebuildView already
    // dropped it.
    RowView saved = std::move(view_);
    const uint32_t chunk = scanChunk_;
    const bool current = viewCurrent_;
    try {
        RebuildView();
    } catch (...) {
        view_ = std::move(saved);
        scanChunk_ = chunk;
        viewCurrent_ = current;
        cacheRow_ = -1;
        throw;
    }
}

void Table::Reindex() {
    RequireOpen();
    // A pending edit or insert is posted or cancelled, and cancellation is checked before the
    // driver starts.
    CheckBrowseMode();
    if (progress_) progress_->ThrowIfCancelled();
    if (driver_->ReadOnly()) throw Error("Cannot reindex a read-only table");
    driver_->Reindex();
    // Refresh reloads from the driver and rebuilds the view over the new index.
    Refresh();
}

std::vector<std::string> Table::CheckIndexes() {
    RequireOpen();
    return driver_->CheckIndexes();
}

void Table::UpdateBofEof() {
    bof_ = row_ <= 0;
    // With row_ 3 and a complete view of four rows, n is 4 and eof is set; with row_ -1, bof is
    // set and the view is read to its first row.
    EnsureRows(row_ + 2);  // is there a row after this one?
    int n = RecordCountHint();
    eof_ = n == 0 || row_ >= n - 1;
}

void Table::ReadCurrent() {
    currentValid_ = false;
    // currentValid_ stays false when the row is missing or the driver cannot read it, and GetValue
    // then returns Null.
    if (RowExists(row_)) currentValid_ = driver_->ReadRecord(SlotOfRow(row_), current_.data());
}

const uint8_t* Table::ReadRow(int row) {
    if (row == cacheRow_) return cache_.data();
    // The cache tag is dropped before reading, so a failed read never leaves an old row number on
    // an overwritten buffer.
    cacheRow_ = -1;
    if (!RowExists(row)) return nullptr;
    if (!driver_->ReadRecord(SlotOfRow(row), cache_.data())) return nullptr;
    cacheRow_ = row;
    return cache_.data();
}

void Table::SetRow(int row) {
    // Reading up to the row makes the count exact that far: either the row
    // exists, or the whole table has been read and the end is known.
    EnsureRows(std::max(row, 0) + 1);
    int n = RecordCountHint();
    // Asking for row 10 when only 7 rows exist reads to the end, finds n 7 and lands on row 6; a
    // negative row lands on 0.
    row_ = n == 0 ? -1 : std::clamp(row, 0, n - 1);
    ReadCurrent();
    UpdateBofEof();
}

// ---- navigation ----------------------------------------------------------

void Table::MoveTo(int row) {
    RequireOpen();
    // In browse mode the same row does nothing and sends no event; during an edit or insert the
    // same row keeps it open, while another row first posts or cancels it.
    if (row == row_ && state_ == dsBrowse) return;
    if (state_ != dsBrowse) {
        if (row == row_) return;
        CheckBrowseMode();
    }
    SetRow(row);
    Notify(TableEvent::CursorMoved);
}

void Table::First() { MoveTo(0); }
void Table::Last() {
    RequireOpen();
    // Ending an insert first keeps its extra row out of the count, so Last lands on the real last
    // record.
    CheckBrowseMode();
    MoveTo(RecordCount() - 1);
}
void Table::Next() { MoveBy(1); }
void Table::Prior() { MoveBy(-1); }

int Table::MoveBy(int distance) {
    RequireOpen();
    int before = row_;
    // A zero move keeps an edit open, since MoveTo then sees the same row.
    if (state_ != dsBrowse && distance != 0) CheckBrowseMode();
    if (IsEmpty()) return 0;
    // The move counts from row 0 when there is no current row; clamping below INT32_MAX keeps
    // target + 1 within int. From row 2, a move of -5 lands on row 0 and returns -2.
    long target = long(row_ < 0 ? 0 : row_) + distance;
    target = std::clamp(target, 0L, long(INT32_MAX - 1));
    EnsureRows(int(target) + 1);
    target = std::min(target, long(RecordCountHint() - 1));
    MoveTo(int(target));
    return row_ - before;
}

// ---- values --------------------------------------------------------------

Value Table::GetValue(int field) {
    RequireOpen();
    if (field < 0 || field >= FieldCount()) throw Error("Field index out of range");
    // During an edit or insert a changed field returns its pending value; changes_ holds one entry
    // per field in those states.
    if (state_ != dsBrowse && changes_[size_t(field)]) return *changes_[size_t(field)];
    if (state_ == dsInsert) return Value();
    if (!currentValid_) return Value();
    return driver_->GetValue(current_.data(), field);
}

Value Table::GetValue(int row, int field) {
    RequireOpen();
    // The current row goes through the pending changes; others go through the one-row cache and
    // give Null when missing or unreadable.
    if (row == row_) return GetValue(field);
    if (field < 0 || field >= FieldCount()) throw Error("Field index out of range");
    const uint8_t* rec = ReadRow(row);
    if (!rec) return Value();
    return driver_->GetValue(rec, field);
}

std::string Table::FormatValue(int field, const Value& v) const {
    // The index is not checked here; GetText gets it checked by GetValue first.
    const Field& f = fields_[size_t(field)];
    switch (v.kind) {
    case Value::Null: return {};
    case Value::Text: return v.s;
    case Value::Bool: return v.b ? "True" : "False";
    case Value::Int: return std::to_string(v.i);
    case Value::Float:
        if (f.DataType == ftCurrency) {
            // Four decimals where the last two are not zero, else two.
            std::string digits = v.s.empty() ? FormatFloat(v.d, RegionalSettings::Dot(), 4) : v.s;
            size_t point = digits.find('.');
            if (point != std::string::npos && digits.size() - point == 5 && digits.compare(point + 3, 2, "00") == 0)
                digits.resize(point + 3);
            return FormatStoredDecimal(digits, Settings, 2);
        }
        // BCD fields show the larger of Decimals and Size as decimals.
        if (!v.s.empty()) return FormatStoredDecimal(v.s, Settings, f.DataType == ftBCD ? std::max(f.Decimals, f.Size) : f.Decimals);
        return FormatFloat(v.d, Settings, f.Decimals > 0 ? f.Decimals : -1);
    case Value::Date: return FormatDate(int32_t(v.i), Settings);
    case Value::Time: return FormatTime(v.i, Settings);
    case Value::DateTime: return FormatDateTime(v.i, Settings);
    // Only byte fields show their contents, as hex; other binary kinds show a fixed label.
    case Value::Bytes:
        switch (f.DataType) {
        case ftBytes:
        case ftVarBytes: return HexOf(v.s);
        case ftGraphic: return "(GRAPHIC)";
        case ftParadoxOle:
        case ftDBaseOle: return "(OLE)";
        case ftMemo:
        case ftFmtMemo: return "(MEMO)";
        default: return "(BLOB)";
        }
    }
    return {};
}

void Table::ScanRows(int first, int last, const std::function<bool(int row, const uint8_t* rec)>& fn) {
    RequireOpen();
    // The whole view is read first; last is exclusive and capped at the rows known, and a negative
    // first starts at 0.
    EnsureAll();
    last = std::min(last, KnownCount());
    int row = std::max(first, 0);
    Progress* progress = progress_;
    if (progress) progress->Start(uint64_t(std::max(last - row, 0)));
    const int firstRow = row;
    while (row < last) {
        // A run of rows whose slots rise close together is read with one
        // ScanRange. A wide gap ends the run: a sorted view's rows lie all
        // over the file, and a range reads every record between its ends.
        constexpr uint32_t kWidestGap = 32;
        int end = row + 1;
        // Slots 10, 12 and 100 give a run of 10 and 12, as the gap of 88 to 100 ends it.
        while (end < last && SlotOfRow(end) > SlotOfRow(end - 1) && SlotOfRow(end) - SlotOfRow(end - 1) <= kWidestGap)
            ++end;
        int next = row;
        bool stopped = false;
        // The range end is one past the run's last slot.
        driver_->ScanRange(SlotOfRow(row), SlotOfRow(end - 1) + 1, [&](uint32_t slot, const uint8_t* rec) {
            while (next < end && SlotOfRow(next) < slot) ++next;  // its record is gone
            // Once every row of the run is handled, the range stops early.
            if (next >= end) return false;
            if (SlotOfRow(next) != slot) return true;  // not in the view
            // Here progress counts rows, checked every 16384 rows.
            if (progress && (next & 0x3FFF) == 0) {
                progress->Set(uint64_t(next - firstRow));
                if (progress->IsCancelled()) return false;
            }
            if (!fn(next, rec)) {
                stopped = true;
                return false;
            }
            ++next;
            return true;
        });
        // When fn stops the scan, ScanRows returns without finishing the progress run.
        if (stopped) return;
        // A cancel inside the callback only ends the range; this turns it into an exception.
        if (progress) progress->ThrowIfCancelled();
        row = end;
    }
    if (progress) progress->Finish();
}

std::string Table::GetText(int field) { return FormatValue(field, GetValue(field)); }
std::string Table::GetText(int row, int field) { return FormatValue(field, GetValue(row, field)); }

Value Table::ParseText(int field, const std::string& text) const {
    const Field& f = fields_[size_t(field)];
    // Text fields keep the text untrimmed, and only an empty one becomes Null.
    if (f.DataType == ftString || f.DataType == ftMemo || f.DataType == ftFmtMemo) {
        if (text.empty()) return Value();
        return Value::MakeText(text);
    }
    // Other types are trimmed, so blank text becomes Null and errors quote the trimmed text.
    std::string t = Trim(text);
    if (t.empty()) return Value();
    auto bad = [&](const char* what) { return Error("'" + t + "' is not a valid " + what); };
    switch (f.DataType) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc: {
        int64_t v;
        if (!ParseInteger(t, v)) throw bad("integer value");
        return Value::MakeInt(v);
    }
    case ftFloat:
    // Currency and BCD input is parsed as a plain float.
    case ftCurrency:
    case ftBCD: {
        double v;
        if (!ParseFloat(t, Settings, v)) throw bad("floating point value");
        return Value::MakeFloat(v);
    }
    case ftBoolean: {
        bool v;
        if (!ParseBool(t, v)) throw bad("boolean value");
        return Value::MakeBool(v);
    }
    case ftDate: {
        int32_t v;
        if (!ParseDate(t, Settings, v)) throw bad("date");
        return Value::MakeDate(v);
    }
    case ftTime: {
        int64_t v;
        if (!ParseTime(t, Settings, v)) throw bad("time");
        return Value::MakeTime(v);
    }
    case ftDateTime: {
        int64_t v;
        if (!ParseDateTime(t, Settings, v)) throw bad("date and time");
        return Value::MakeDateTime(v);
    }
    default:
        // Byte, blob and other types not listed refuse text input.
        throw Error("Field '" + f.FieldName + "' cannot be edited as text");
    }
}

void Table::SetText(int field, const std::string& text) {
    RequireOpen();
    // The index is checked here because ParseText uses it unchecked.
    if (field < 0 || field >= FieldCount()) throw Error("Field index out of range");
    SetValue(field, ParseText(field, text));
}

void Table::SetValue(int field, const Value& value) {
    RequireOpen();
    if (field < 0 || field >= FieldCount()) throw Error("Field index out of range");
    const Field& f = fields_[size_t(field)];
    // All checks, including the driver's, come before Edit, so a rejected value never leaves the
    // table in edit state.
    if (f.ReadOnly) throw Error("Field '" + f.FieldName + "' cannot be modified");
    if (!CanModify()) throw Error("Cannot modify a read-only dataset");
    driver_->CheckValue(field, value);
    if (state_ == dsBrowse) Edit();
    changes_[size_t(field)] = value;
    modified_ = true;
    Notify(TableEvent::RecordChanged);
}

// ---- editing -------------------------------------------------------------

void Table::Edit() {
    RequireOpen();
    if (state_ != dsBrowse) return;
    if (!CanModify()) throw Error("Cannot modify a read-only dataset");
    // Editing an empty table starts an insert instead.
    if (IsEmpty()) {
        Insert();
        return;
    }
    uint32_t slot = SlotOfRow(row_);
    // What the row showed: where another program's change may move records
    // between slots (a key change in a keyed table), the slot may now hold
    // another record. Any difference refuses the edit, as the record cannot
    // be told apart from another one that took its slot.
    std::vector<uint8_t> shown;
    if (currentValid_ && !driver_->StableSlots()) shown = current_;
    // The slot is locked before the fresh read, so the record checked is the one kept while
    // editing; each refusal below releases the lock again.
    driver_->Lock(slot);
    // Start from what is on disk now: another program may have changed it.
    if (!driver_->ReadRecord(slot, current_.data())) {
        driver_->Unlock(slot);
        currentValid_ = false;
        throw Error("Record/key deleted.");
    }
    if (driver_->RecordDeleted(current_.data())) {  // shown among the others
        driver_->Unlock(slot);
        throw Error(kDeletedRecordReadOnly);
    }
    if (!shown.empty() && shown != current_) {
        driver_->Unlock(slot);
        // The row goes back to showing what it showed before the refused edit.
        current_ = shown;
        throw Error(kRecordChanged);
    }
    currentValid_ = true;
    cacheRow_ = -1;
    locked_ = true;
    editSlot_ = slot;
    // One entry per field, unset meaning unchanged.
    changes_.assign(fields_.size(), std::nullopt);
    modified_ = false;
    state_ = dsEdit;
    UpdateBofEof();
    Notify(TableEvent::StateChanged);
    Notify(TableEvent::RecordChanged);
}

void Table::Insert() {
    RequireOpen();
    // An insert already under way is kept; a pending edit is first posted or cancelled.
    if (state_ == dsInsert) return;
    CheckBrowseMode();
    if (!CanModify()) throw Error("Cannot modify a read-only dataset");
    EnsureAll();  // the new row is shown after the last one
    insertReturnRow_ = row_;
    changes_.assign(fields_.size(), std::nullopt);
    modified_ = false;
    state_ = dsInsert;
    // The new row sits one past the last row, and insertReturnRow_ keeps the old one for Cancel.
    row_ = ViewCount();
    currentValid_ = false;
    UpdateBofEof();
    Notify(TableEvent::DataSetChanged);
    Notify(TableEvent::StateChanged);
}

void Table::Post() {
    RequireOpen();
    if (state_ == dsEdit) {
        // An edit with nothing changed is cancelled: the lock is released and the record read
        // again.
        if (!modified_) {
            Cancel();
            return;
        }
        // The record may land in another slot; the lock taken on editSlot_ is the one released.
        uint32_t slot = driver_->Update(editSlot_, changes_);
        // The view may no longer match the filter, so the next SetFiltered rebuilds it.
        viewCurrent_ = false;
        driver_->Unlock(editSlot_);
        locked_ = false;
        changes_.clear();
        modified_ = false;
        state_ = dsBrowse;
        cacheRow_ = -1;
        if (!driver_->StableSlots() || order_ >= 0 || sortField_ >= 0) {
            // In an index order or a sort the changed key may put the record
            // elsewhere: it moves there and stays current.
            if (!driver_->StableSlots()) RebuildView();
            else if (!PlaceSorted(slot)) ApplySort();
            // PlaceSorted moves the one record, with a full ApplySort as fallback; if the record
            // left the view, the cursor stays at row_.
            int r = RowOfSlot(slot);
            SetRow(r < 0 ? row_ : r);
            Notify(TableEvent::DataSetChanged);
        } else {
            ReadCurrent();
            UpdateBofEof();
        }
        Notify(TableEvent::StateChanged);
        Notify(TableEvent::RecordChanged);
        return;
    }
    if (state_ == dsInsert) {
        // The view must be complete before the new slot is added to it.
        EnsureAll();
        uint32_t slot = driver_->Append(changes_);
        viewCurrent_ = false;
        changes_.clear();
        modified_ = false;
        state_ = dsBrowse;
        cacheRow_ = -1;
        if (!driver_->StableSlots()) {
            RebuildView();
        } else {
            // The new record stays visible until the next refresh, even when
            // it does not pass the filter.
            view_.Insert(slot);
            if ((order_ >= 0 || sortField_ >= 0) && !PlaceSorted(slot)) ApplySort();  // in its place by its key
        }
        int r = RowOfSlot(slot);
        // A record outside the view lands on the last row.
        SetRow(r < 0 ? ViewCount() - 1 : r);
        Notify(TableEvent::DataSetChanged);
        Notify(TableEvent::StateChanged);
    }
}

void Table::Cancel() {
    if (!driver_) return;
    if (state_ == dsEdit) {
        // An edit releases its lock and reads the record again from disk.
        if (locked_) driver_->Unlock(editSlot_);
        locked_ = false;
        changes_.clear();
        modified_ = false;
        state_ = dsBrowse;
        ReadCurrent();
        UpdateBofEof();
        Notify(TableEvent::StateChanged);
        Notify(TableEvent::RecordChanged);
    } else if (state_ == dsInsert) {
        changes_.clear();
        modified_ = false;
        state_ = dsBrowse;
        // An insert returns to the row before it, or row 0 where there was none.
        SetRow(insertReturnRow_ < 0 ? 0 : insertReturnRow_);
        Notify(TableEvent::DataSetChanged);
        Notify(TableEvent::StateChanged);
    }
}

void Table::CheckBrowseMode() {
    if (!driver_) return;
    if (state_ == dsEdit || state_ == dsInsert) {
        // Pending changes are posted, otherwise the edit or insert is dropped; if Post throws, the
        // table stays in its edit or insert state.
        if (modified_) Post();
        else Cancel();
    }
}

void Table::Delete() {
    RequireOpen();
    if (state_ == dsInsert) {
        // Deleting during an insert only drops the new row.
        Cancel();
        return;
    }
    if (!CanModify()) throw Error("Cannot modify a read-only dataset");
    EnsureAll();
    if (ViewCount() == 0 || row_ < 0) throw Error("Cannot perform this operation on an empty dataset");
    uint32_t slot = SlotOfRow(row_);
    // An edit already holding this slot's lock reuses it; otherwise the slot is locked, and where
    // slots may move, the record is compared as in Edit.
    bool ownLock = locked_ && editSlot_ == slot;
    if (!ownLock) {
        std::vector<uint8_t> shown;  // as in Edit: the record the row showed, where slots may move
        if (currentValid_ && !driver_->StableSlots()) shown = current_;
        driver_->Lock(slot);
        std::vector<uint8_t> now(shown.size());
        if (!shown.empty() && (!driver_->ReadRecord(slot, now.data()) || now != shown)) {
            driver_->Unlock(slot);
            throw Error(kRecordChanged);
        }
    }
    try {
        driver_->Delete(slot);
    } catch (...) {
        // On failure only a lock taken here is released, so an open edit keeps its own.
        if (!ownLock) driver_->Unlock(slot);
        throw;
    }
    driver_->Unlock(slot);
    locked_ = false;
    changes_.clear();
    modified_ = false;
    bool wasEditing = state_ != dsBrowse;
    state_ = dsBrowse;
    cacheRow_ = -1;
    if (!driver_->StableSlots()) RebuildView();
    else if (!showDeleted_) view_.Erase(slot);  // shown deleted records keep their row
    // SetRow clamps: deleting row 4 of five rows leaves four rows and lands on row 3.
    SetRow(row_);
    Notify(TableEvent::DataSetChanged);
    if (wasEditing) Notify(TableEvent::StateChanged);
}

void Table::Refresh() {
    RequireOpen();
    CheckBrowseMode();
    // The slot of the current row is kept so that the same record can be found again after the
    // rebuild; otherwise the old row number is used, clamped.
    uint32_t slot = row_ >= 0 && row_ < ViewCount() ? SlotOfRow(row_) : 0;
    int oldRow = row_;
    driver_->Refresh();
    RebuildView();
    int r = RowOfSlot(slot);
    SetRow(r >= 0 ? r : oldRow);
    Notify(TableEvent::DataSetChanged);
}

// ---- filter --------------------------------------------------------------

void Table::ApplyFilterText(const std::string& text) {
    // Empty text removes the filter; RebuildView then treats filtering as off even while filtered_
    // is set.
    if (text.empty()) {
        filter_.reset();
        filterText_.clear();
        return;
    }
    // The new text is compiled before anything is replaced, so a compile error keeps the old
    // filter and text.
    std::unique_ptr<CompiledFilter> compiled =
        CompileFilter(text, Name, FilterFieldsOf(fields_), *driver_, Settings, filterOptions_);
    filter_ = std::move(compiled);
    filterText_ = text;
}

void Table::SetFilter(const std::string& text) {
    if (!driver_) {
        // A closed table only stores the text for Open to compile.
        filterText_ = text;
        return;
    }
    CheckBrowseMode();
    if (text == filterText_) return;
    std::unique_ptr<CompiledFilter> oldFilter = std::move(filter_);
    std::string oldText = filterText_;
    try {
        ApplyFilterText(text);
        // The view is rebuilt only while filtering is on; on failure the old filter, text and view
        // all come back.
        if (filtered_) RebuildViewOrKeep();
    } catch (...) {
        filter_ = std::move(oldFilter);
        filterText_ = oldText;
        throw;
    }
    if (filtered_) SetRow(0);
    Notify(TableEvent::DataSetChanged);
}

void Table::SetFiltered(bool on) {
    if (!driver_) {
        filtered_ = on;
        return;
    }
    CheckBrowseMode();
    // Switching to the state the view already shows (the usual step right
    // after a new filter text) only moves to the first record.
    if (on != filtered_ || !viewCurrent_) {
        const bool before = filtered_;
        filtered_ = on;
        try {
            RebuildViewOrKeep();
        } catch (...) {
            // On failure the flag comes back, and RebuildViewOrKeep has already put back the
            // previous view.
            filtered_ = before;
            throw;
        }
    }
    SetRow(0);
    Notify(TableEvent::DataSetChanged);
}

void Table::SetFilterOptions(FilterOptions options) {
    if (options == filterOptions_) return;
    // With no table open or no filter text, the options are only stored.
    if (!driver_ || filterText_.empty()) {
        filterOptions_ = options;
        return;
    }
    CheckBrowseMode();
    FilterOptions old = filterOptions_;
    std::unique_ptr<CompiledFilter> oldFilter = std::move(filter_);
    // The current text is compiled again under the new options; any failure restores options,
    // filter and text together.
    filterOptions_ = options;
    std::string text = filterText_;
    filterText_.clear();
    try {
        ApplyFilterText(text);
        if (filtered_) RebuildViewOrKeep();
    } catch (...) {
        filterOptions_ = old;
        filter_ = std::move(oldFilter);
        filterText_ = text;
        throw;
    }
    if (filtered_) SetRow(0);
    Notify(TableEvent::DataSetChanged);
}

// ---- observers -----------------------------------------------------------

void Table::AddObserver(TableObserver* observer) {
    // Adding twice registers once; the table stores only the pointer and never deletes it.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void Table::RemoveObserver(TableObserver* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// While busy, Notify holds events instead of sending them.
void Table::BeginWork() { busy_.store(true, std::memory_order_release); }

void Table::EndWork() {
    busy_.store(false, std::memory_order_release);
    // Clearing after the move leaves heldEvents_ empty, so events held during the replay start a
    // fresh list; each held event is sent once, in the order first held.
    std::vector<TableEvent> events = std::move(heldEvents_);
    heldEvents_.clear();
    for (TableEvent e : events) Notify(e);
}

void Table::Notify(TableEvent event) {
    if (Busy()) {
        // A held event is kept once, however often it is raised.
        if (std::find(heldEvents_.begin(), heldEvents_.end(), event) == heldEvents_.end()) heldEvents_.push_back(event);
        return;
    }
    // Observers are called from a copy, so they may add or remove observers inside the callback;
    // one removed meanwhile is skipped by the check below.
    std::vector<TableObserver*> copy = observers_;
    for (TableObserver* o : copy)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->TableChanged(*this, event);
}

}  // namespace engine
