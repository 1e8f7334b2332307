// The contract between engine::Table and a file format (dBASE/FoxPro,
// Paradox, text). A driver owns the open files of one table and knows how its
// records are laid out; the Table above it keeps the cursor, the edit buffer,
// the view and the filter.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/codepage.h"
#include "engine/core/types.h"
#include "engine/table/progress.h"

namespace engine {

class File;
class Change;

// A field as the driver reports it. Columns of types the engine cannot
// represent are not reported at all.
struct FieldDef {
    std::string Name;        // UTF-8, as stored (the Table makes names unique)
    FieldType Type = ftUnknown;
    int Size = 0;            // the data set's size: characters for text, bytes for
                             // byte fields, decimals for BCD, the in-record part for
                             // Paradox blobs; 0 where the type has a fixed size
    int Width = 0;           // width in the file (text length, number width, ...)
    int Decimals = 0;        // digits after the point for numbers
    bool ReadOnly = false;   // autoincrement and similar: never written by edits
    std::string StoredType;  // the column type as the file stores it: letter or
                             // code and name, e.g. "C Character", "N Numeric", "A Alpha"
    bool Nullable = false;   // the file can hold a null apart from a blank (VFP)
};

// One order of a table's index files, as the table offers it.
struct TableOrder {
    std::string Name;           // the tag's name (the file's base name for single-key files)
    std::string IndexFile;      // the index file's name
    std::string KeyExpression;
    std::string ForExpression;  // empty when none
    bool Descending = false;
    bool Unique = false;
};

// An index order to create or drop.
struct IndexDefinition {
    // The index file: empty for the table's structural index (.cdx/.mdx);
    // else a file name in the table's folder, whose extension names the
    // format (.cdx, .mdx, .ndx, .ntx, .idx).
    std::string File;
    std::string Tag;            // a tag of a .cdx/.mdx (a single-key file's order is named after it)
    std::string KeyExpression;
    std::string ForExpression;  // empty for none
    bool Unique = false;
    bool Descending = false;
    bool Candidate = false;     // Visual FoxPro .cdx: a repeated key is refused
};

// Where a table's code page came from.
enum class CodePageSource : uint8_t {
    Marked,   // the table's header names it
    Guessed,  // no mark: read from the text itself
    CpgFile,  // a .cpg file beside the table names it
    Chosen,   // the user chose it at open (OpenOptions::CodePage)
    Default,  // no mark and nothing to guess from: the program's ANSI code page
};
const char* CodePageSourceName(CodePageSource source);  // "marked", "guessed", ".cpg", "chosen", "default"

// What the caller asks of an open.
struct OpenOptions {
    // Read and write the table's text in this code page instead of the one
    // the table names or the engine guesses (0: no override). The header's
    // mark is left as it is.
    int CodePage = 0;
    // More index files to keep right with the table (paths; each must lie in
    // the table's folder), beside the ones found by the table's own name.
    std::vector<std::string> Indexes;
    // Where an open that reads the whole file first (a text table) reports
    // how far it got, and where it is asked to stop (engine::Cancelled).
    Progress* OpenProgress = nullptr;
};

// Facts about an open table, for `varnock-cli info` and the structure view.
struct TableFacts {
    std::string Format;          // "dBASE III", "dBASE IV", "FoxPro 2", "Visual FoxPro", "Paradox 7", "Text", ...
    int Version = 0;             // the header's version byte or file version
    CodePageSource CodePageFrom = CodePageSource::Default;
    uint64_t RecordsAnnounced = 0;  // what the header says
    uint64_t RecordsPresent = 0;    // record slots the file really holds
    uint32_t HeaderLength = 0;
    uint32_t RecordLength = 0;
    std::vector<std::string> Companions;  // file names of the memo and index files beside it
    std::vector<std::string> Damage;      // one sentence per fault found (and worked around)
};

// A field value read straight from a record's bytes, without allocating and
// without reading any other file. Used where millions of records are looked
// at (filtering).
struct RawValue {
    Value::Kind kind = Value::Null;  // Null: the field is blank
    bool b = false;
    int64_t i = 0;                   // Int, Date (day number), Time (ms), DateTime (ms)
    double d = 0;                    // Float
    const char* p = nullptr;         // Text: bytes in the table's code page, trailing
    size_t n = 0;                    // blanks and padding removed; Bytes: raw bytes.
                                     // Blob fields report Bytes with p == nullptr
                                     // when they hold something.
};

// Values for the fields of one record in an edit: changes[i] set means field i
// is given that value (Null: make it blank).
using FieldChanges = std::vector<std::optional<Value>>;

class TableDriver {
public:
    virtual ~TableDriver() = default;

    // Structure.
    virtual const std::vector<FieldDef>& Fields() const = 0;
    virtual const CodePage& Codepage() const = 0;
    // True when the table must not be changed (read-only file, stale-index
    // risk, damaged, unsupported parts...). Fixed at open.
    virtual bool ReadOnly() const = 0;
    // One short sentence per reason the table is read-only (empty when it is
    // writable), naming the file where a file is the cause.
    virtual std::vector<std::string> ReadOnlyReasons() const {
        return ReadOnly() ? std::vector<std::string>{"the table cannot be written"} : std::vector<std::string>{};
    }
    // Facts for info views; the defaults say little.
    virtual TableFacts Facts() const { return {}; }
    // Index orders of the table (tags of its index files).
    virtual std::vector<TableOrder> Orders() const { return {}; }
    // Calls fn with each slot in index order `order`, stopping when fn
    // returns false. Records the index leaves out (FOR) are not visited.
    virtual void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) {
        (void)order;
        (void)fn;
    }
    // Rebuilds every index file from the records (one journaled change).
    virtual void Reindex() {}
    // Structural and content check of every index file; one sentence per fault.
    virtual std::vector<std::string> CheckIndexes() { return {}; }
    // The pass over the pages of the table's index files that an open table
    // runs (kinds, counts, key order, pointers inside the file, no loops;
    // no record is read). The function returned shares nothing with the
    // driver, so it may run on another thread, and stops with
    // engine::Cancelled when its Progress is cancelled. It gives the sentence
    // of the first damage found, naming the file and the page; nothing when
    // the pages are sound. Empty when the table keeps no index files.
    using IndexDamageCheckFn = std::function<std::optional<std::string>(Progress* progress)>;
    virtual IndexDamageCheckFn IndexDamageCheck() const { return {}; }
    // Makes the table read-only for the rest of the session (damage that
    // such a check found): every later change is refused with `reason`.
    virtual void TurnReadOnly(const std::string& reason) { (void)reason; }
    // Bytes of one raw record buffer as ReadRecord fills it.
    virtual size_t RecordSize() const = 0;

    // Records live in slots 0..SlotCount()-1, in the order the table shows
    // them. A slot may hold a deleted record (dBASE), which is skipped.
    virtual uint32_t SlotCount() const = 0;
    // Re-reads the header and the record count; another program may have
    // appended records.
    virtual void Refresh() = 0;
    // Reads one record into buf (RecordSize() bytes). Returns false when the
    // slot holds a deleted record or lies beyond the records the file has.
    virtual bool ReadRecord(uint32_t slot, uint8_t* buf) = 0;
    // Calls fn for every live record in slot order, reading the file in large
    // pieces. fn returns false to stop early.
    virtual void Scan(const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) = 0;
    // The same for the slots [first, last) only. The default walks Scan from
    // the start; drivers that can seek override it.
    virtual void ScanRange(uint32_t first, uint32_t last,
                           const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) {
        Scan([&](uint32_t slot, const uint8_t* rec) {
            if (slot >= last) return false;
            return slot < first || fn(slot, rec);
        });
    }
    // False when every slot below SlotCount() holds a live record, so that
    // the unfiltered view is known without reading the table.
    virtual bool MayHaveDeletedSlots() const { return true; }

    // Decoding. GetValue may read a memo file; GetRaw never does.
    virtual Value GetValue(const uint8_t* rec, int field) = 0;
    virtual void GetRaw(const uint8_t* rec, int field, RawValue& out) const = 0;
    // True when the field's raw text is exactly `bytes` (table code page, no
    // trailing blanks): a blank field, or one GetRaw gives no bytes for, is the
    // empty text, and trailing blanks and NULs of the stored text do not count.
    // The same answer as comparing GetRaw's text; drivers may answer faster
    // from the record's bytes (filters ask this of millions of records).
    virtual bool TextEquals(const uint8_t* rec, int field, std::string_view bytes) const {
        RawValue r;
        GetRaw(rec, field, r);
        size_t n = r.kind == Value::Null || !r.p ? 0 : r.n;
        while (n > 0 && (r.p[n - 1] == ' ' || r.p[n - 1] == '\0')) --n;
        return n == bytes.size() && (n == 0 || std::memcmp(r.p, bytes.data(), n) == 0);
    }

    // Throws engine::Error with a message for the user when the value cannot
    // be stored in the field (too long, out of range, wrong kind).
    virtual void CheckValue(int field, const Value& value) const = 0;

    // Record locks seen by other tables on the same file, in this process and
    // in others. Lock throws engine::Error(kRecordLocked) when the record is
    // held elsewhere.
    virtual void Lock(uint32_t slot) = 0;
    virtual void Unlock(uint32_t slot) = 0;

    // Writes. Each returns the slot the record lives in afterwards.
    // Update: writes the changed fields over the record in `slot`.
    virtual uint32_t Update(uint32_t slot, const FieldChanges& changes) = 0;
    // Append: adds a record with the given values (unset fields blank).
    virtual uint32_t Append(const FieldChanges& values) = 0;
    virtual void Delete(uint32_t slot) = 0;
    // False when a write may move other records to other slots (keyed
    // Paradox tables); the Table then rebuilds its view after each write.
    virtual bool StableSlots() const { return true; }

    // Deleted records, for formats that keep them in the file, marked, until
    // a pack (dBASE, FoxPro). The others have none and refuse these calls.
    virtual bool SupportsDeleted() const { return false; }
    // With `on`, ReadRecord, Scan and ScanRange give the deleted records too
    // (every slot then holds a record), and RecordDeleted tells them apart.
    virtual void SetIncludeDeleted(bool on) { (void)on; }
    virtual bool RecordDeleted(const uint8_t* rec) const {
        (void)rec;
        return false;
    }
    // Reads the record in `slot` whatever its mark; false beyond the records
    // the file has.
    virtual bool ReadSlot(uint32_t slot, uint8_t* buf, bool& deleted) {
        deleted = false;
        return ReadRecord(slot, buf);
    }
    // How many slots hold a deleted record (reads the whole table).
    virtual uint32_t DeletedCount() { return 0; }
    // Takes the deletion mark off the record in `slot` (indexes follow, as
    // for Delete), as one change. A live record is left as it is.
    virtual void Recall(uint32_t slot);
    // Removes every deleted record, keeps only the memo blocks the other
    // records refer to and rebuilds every index: one change across all the
    // table's files. Refused while another open of the table exists or a
    // record is locked elsewhere. `progress` (may be null) is told how far
    // the work got and can cancel it; a cancelled pack leaves every file as
    // it was (engine::Cancelled).
    virtual void Pack(Progress* progress);
    // Creates an index order (a tag, or a new single-key file) and fills it
    // from every record, as one change across the table's files (a new
    // structural file sets the header's flag in the same change). Refused
    // while another open of the table exists. `progress` may be null; a
    // cancelled build leaves every file as it was.
    virtual void CreateIndex(const IndexDefinition& def, Progress* progress);
    // Drops the tag def.Tag (of def.File, or of the structural index), or the
    // single-key file def.File: one change; a file left with no tag is
    // removed (the structural flag cleared with it).
    virtual void DropIndex(const IndexDefinition& def);
    // Whether CreateIndex and DropIndex work for this format.
    virtual bool CanChangeIndexes() const { return false; }
    // Whether Pack does anything for this format (Paradox packs its blocks).
    virtual bool CanPack() const { return SupportsDeleted(); }
    // Removes every record (memo file and indexes emptied too), as one change,
    // under the same conditions as Pack.
    virtual void Zap();
    // A rewrite of the whole table (a change of its structure): `work` runs
    // with the table to this driver alone, under the same conditions as
    // Pack, inside one change that it gets with the table file and
    // the memo file (null when none) as this driver has them open. The change
    // commits when `work` returns and is rolled back when it throws. The
    // driver is left read-only afterwards: its picture of the layout is the
    // old one, so the table is opened again. `what` names the work in
    // refusals ("alter").
    virtual void RewriteWhole(const std::string& what, const std::function<void(Change&, File&, File*)>& work);
    // Whether Zap works for this format (dBASE, FoxPro, Paradox).
    virtual bool CanZap() const { return SupportsDeleted(); }

    // Batches: many writes as one change.
    //
    //   d.BeginBatch();                 // the change lock is taken and held
    //   d.Update(...); d.Append(...);   // each write as always, but inside
    //   d.CommitBatch();                // ... one change: one journal, one commit
    //
    // Between BeginBatch and CommitBatch every Update, Append and Delete of
    // this driver runs inside one change to the table's files (one change
    // lock held throughout, one journal, its fsyncs once at the commit);
    // reads of this driver see the batch's writes, other processes and other
    // drivers of the same file see the table as it was until the commit.
    // A write that fails inside a batch (a refusal, an I/O error, a key
    // violation, a record locked elsewhere) throws as always and leaves the
    // batch broken: later writes and CommitBatch throw, and the caller ends
    // it with RollbackBatch. CommitBatch that throws has rolled the batch
    // back. Either way a batch not committed leaves every file as it was
    // before BeginBatch. Outside a batch each write is a change of its own.
    virtual void BeginBatch() { throw Error("This table cannot write many records as one change"); }
    virtual void CommitBatch() {}
    virtual void RollbackBatch() noexcept {}
    virtual bool InBatch() const { return false; }
    // Phase one of a commit shared with other tables (engine::SharedCommit,
    // whose decision file is `decision`): the batch's writes reach the
    // files, durable, its journal kept and naming the decision; the batch
    // stays open, its locks held, until CommitBatch ends it (after the
    // decision) or RollbackBatch undoes it. Throws as CommitBatch does,
    // having rolled the batch back. False when this table cannot take part
    // (the batch is left as it was, to be committed alone).
    virtual bool PrepareBatch(const std::string& decision) {
        (void)decision;
        return false;
    }
};

// A batch for a scope: rolled back unless Commit was called.
class WriteBatch {
public:
    explicit WriteBatch(TableDriver& driver) : driver_(driver) { driver_.BeginBatch(); }
    ~WriteBatch() {
        if (open_) driver_.RollbackBatch();
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    void Commit() {
        open_ = false;
        driver_.CommitBatch();
    }

private:
    TableDriver& driver_;
    bool open_ = true;
};

// Opens the table `directory` + `fileName`, choosing the format from the
// extension: .DBF is FoxPro when a .FPT or .CDX of the same name lies beside
// it and dBASE otherwise, .TXT and .CSV are text tables, anything else Paradox.
std::unique_ptr<TableDriver> OpenDriver(const std::string& directory, const std::string& fileName,
                                        const OpenOptions& options = {});

// Format entry points, one per driver source file.
enum class DbfFamily { dBASE, FoxPro };
std::unique_ptr<TableDriver> OpenDbf(const std::string& path, DbfFamily family, const OpenOptions& options = {});
std::unique_ptr<TableDriver> OpenParadox(const std::string& path, const OpenOptions& options = {});
std::unique_ptr<TableDriver> OpenTextTable(const std::string& path, const OpenOptions& options = {});

}  // namespace engine
