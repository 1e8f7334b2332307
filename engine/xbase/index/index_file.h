// Index files kept beside an xBase table (.cdx/.idx, .mdx, .ndx, .ntx): what
// their orders are, every key in order, and the page writes that keep them
// right when a record changes.
//
// An IndexFile never writes by itself. A change is planned in memory (the
// pages it touches, read fresh from the file under the table's change lock)
// and handed back as page writes; the table's driver saves the old bytes of
// every region in its journal, writes the pages together with the record and
// commits them as one change. A plan that cannot be carried out (a candidate
// key that would repeat) throws engine::Error before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/page_work.h"
#include "engine/table/progress.h"
#include "engine/xbase/xbase_expr.h"

namespace engine {

class Change;

// A page of an index file that cannot be trusted (a wrong kind or count, keys
// out of order, a pointer outside the file or into the tree's own path, a
// free page inside live data). A change that meets one is refused, and the
// table stays read-only for the rest of the session with this sentence.
class IndexDamaged : public Error {
public:
    using Error::Error;
};

// The sentence of a change refused because the index lacks a key the record
// had: the index no longer matches the table.
inline std::string StaleIndexMessage(const std::string& file, const std::string& order, uint32_t recno) {
    return "The tag " + order + " of " + file + " does not hold the key of record " + std::to_string(recno) +
           "; the index no longer matches the table and needs a reindex";
}

// The records an index is built from and checked against: the table's own
// file, or the working table of a pack, a structure change or a new index.
// Slots are numbered from 0 (the record number less one); deleted records
// are records too, indexes hold them.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual uint32_t RecordCount() const = 0;
    virtual size_t RecordSize() const = 0;
    // Reads up to `count` records from slot `first` on into `out` (room for
    // count * RecordSize() bytes), deleted ones too; returns how many were
    // read: fewer only where the records cannot be read (a file cut short).
    virtual uint32_t ReadRecords(uint32_t first, uint32_t count, uint8_t* out) = 0;
    virtual bool RecordDeleted(const uint8_t* rec) const = 0;
    // The fields as key expressions see them, and one field of a record.
    virtual const std::vector<XbaseField>& Fields() const = 0;
    virtual XbaseValue FieldValue(const uint8_t* rec, int index) const = 0;
};

// The records of a source one after another, as an expression's record:
// read in pieces of about a megabyte, so a pass over every record makes few
// reads. The source must not change while one object reads it.
class SourceRecord : public XbaseRecord {
public:
    explicit SourceRecord(RecordSource& source) : source_(source) {}
    // Makes the record in `slot` current; false beyond the last slot. A
    // record that cannot be read counts as deleted and blank.
    bool Read(uint32_t slot);

    XbaseValue Field(int index) const override { return source_.FieldValue(rec_, index); }
    bool Deleted() const override { return deleted_; }
    uint32_t RecNo() const override { return slot_ + 1; }

private:
    RecordSource& source_;
    std::vector<uint8_t> piece_;  // records first_ .. first_ + count_ - 1
    uint32_t first_ = 0, count_ = 0;
    std::vector<uint8_t> blank_;
    const uint8_t* rec_ = nullptr;
    uint32_t slot_ = 0;
    bool deleted_ = false;
};

// One order of an index file: a tag of a .cdx/.mdx, or the single key of an
// .ndx/.ntx/.idx.
struct IndexOrder {
    std::string Name;           // the tag's name; the file's base name for single-key files
    std::string KeyExpression;
    std::string ForExpression;  // empty when the order has none
    XbaseValue::Type KeyType = XbaseValue::Character;
    int KeyLength = 0;          // bytes of a stored key
    bool Unique = false;
    bool Descending = false;
    bool Candidate = false;     // Visual FoxPro candidate tag: a repeated key is refused
};

// Page writes of one planned change. Offsets are in the index file.
using IndexPlan = PageWrites;

// What an index file needs from its table to read and evaluate expressions.
struct IndexContext {
    std::vector<XbaseField> Fields;  // XbaseFieldsOf(driver)
    std::string Alias;               // the table's base name, for ALIAS->FIELD
    const CodePage* Codepage = nullptr;
    bool Writable = false;           // open the file for writing
};

class IndexFile {
public:
    virtual ~IndexFile() = default;

    const std::string& Path() const { return file_.Path(); }
    File& Handle() { return file_; }
    // The change that plans are made in (nullptr: none, the file is read as
    // it is now). Plans then read their pages through it (see PageWork).
    void UseChange(Change* change) { change_ = change; }
    // Where a check (Check) is asked to stop: it then throws
    // engine::Cancelled. nullptr: it runs to its end.
    void UseProgress(const Progress* progress) { progress_ = progress; }
    virtual const std::vector<IndexOrder>& Orders() const = 0;

    // Calls fn for every key of order `order` in index order (descending
    // orders as they are stored), with its 1-based record number; fn
    // returns false to stop. Reads the file as it is now. Throws
    // engine::Error naming the file and the order when a page is damaged.
    virtual void ForEachKey(size_t order,
                            const std::function<bool(std::string_view key, uint32_t recno)>& fn) = 0;

    // The stored key of `record` for `order`, or nothing when the order's
    // FOR clause leaves the record out.
    virtual std::optional<std::string> KeyOf(size_t order, const XbaseRecord& record) = 0;

    // Calls fn for the keys of order `order` from the first one not below
    // `from` (a stored key, as KeyOf gives it) on, in the order the file
    // keeps them, reading only the pages on the path down to it and the
    // leaves after it; fn returns false to stop. False when the format
    // cannot descend to a key (the caller walks ForEachKey then).
    virtual bool ForEachKeyFrom(size_t order, std::string_view from,
                                const std::function<bool(std::string_view key, uint32_t recno)>& fn) {
        (void)order;
        (void)from;
        (void)fn;
        return false;
    }

    // Plans the writes that take record `recno` (1-based) from `before` to
    // `after` in every order: before == nullptr for a new record. Deleted
    // records stay in the index (XbaseRecord::Deleted tells FOR clauses and
    // DELETED() about them). Reads the pages it needs now; keeps no page
    // across calls, so another process's changes in between are seen.
    virtual void PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after,
                            IndexPlan& plan) = 0;

    // Plans writing every order anew from all records of `records` (deleted
    // ones included), keeping the file's orders, expressions and options.
    virtual void PlanRebuild(RecordSource& records, IndexPlan& plan) = 0;

    // Structural check of the file as it is now: every page reachable once,
    // keys in order within and across pages, counts, free lists. With the
    // table's records, also: every record's key present exactly once (none
    // for records a FOR clause leaves out) and no key for a record the table
    // lacks. Returns one sentence per fault; empty when the file is sound.
    virtual std::vector<std::string> Check(RecordSource* records) = 0;

protected:
    void ThrowIfCancelled() const {
        if (progress_) progress_->ThrowIfCancelled();
    }

    File file_;
    Change* change_ = nullptr;
    const Progress* progress_ = nullptr;
};

// Openers, one per format. Each reads the header and the order definitions
// and parses every key and FOR expression against ctx.Fields; it throws
// engine::Error with a sentence naming the file, the tag and the expression
// when the file cannot be kept right exactly (a damaged header, an
// expression the evaluator cannot read, a collation other than byte order).
std::unique_ptr<IndexFile> OpenCdxFile(const std::string& path, const IndexContext& ctx);  // .cdx and .idx
std::unique_ptr<IndexFile> OpenMdxFile(const std::string& path, const IndexContext& ctx);
std::unique_ptr<IndexFile> OpenNdxFile(const std::string& path, const IndexContext& ctx);
std::unique_ptr<IndexFile> OpenNtxFile(const std::string& path, const IndexContext& ctx);

// Chooses the opener by the file's extension (any letter case).
std::unique_ptr<IndexFile> OpenIndexFile(const std::string& path, const IndexContext& ctx);

// Carries out a plan for `index` inside `change` (declared in change.h):
// the old bytes of every region are saved first in one flush, then the
// pages are written.
void ApplyIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan);
// Only the saving part: a change that declares every plan (and its own
// regions) before the first write makes its journal durable once.
void DeclareIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan);

}  // namespace engine
