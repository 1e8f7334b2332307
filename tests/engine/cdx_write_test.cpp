// FoxPro compound indexes kept right: rebuilt from the table, and changed
// page by page through long random sequences of inserts, key changes and
// deletes, with the structural checker after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "engine/xbase/index/cdx.h"
#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/index_keys.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

using Keys = std::vector<std::pair<std::string, uint32_t>>;

Keys KeysOf(IndexFile& ix, size_t order) {
    Keys out;
    // Returning true from the callback keeps the walk going, so every key of the order is
    // collected as a (key, record number) pair in the order the index stores them.
    ix.ForEachKey(order, [&](std::string_view k, uint32_t r) {
        out.emplace_back(std::string(k), r);
        return true;
    });
    return out;
}

void Apply(IndexFile& ix, const IndexPlan& plan) {
    // Writes the planned page bytes straight to the index file, with no journal, and shrinks the
    // file only when the plan sets a new length.
    for (const auto& w : plan.Writes) ix.Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) ix.Handle().Truncate(*plan.NewLength);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // High nibble first, so a byte 0xA5 becomes "a5" and the output is twice the input length.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

using testutil::EmptyCdx;
using TagSpec = testutil::CdxTagSpec;

// --- the records of a table, kept in memory --------------------------------

struct Row {
    // Each field of Row is one column of the table that RowContext describes, in the same order
    // RowRecord::Field reads them.
    std::string name;  // NAME C12
    double amount = 0; // AMOUNT N10.2
    int32_t born = 0;  // BORN D
    int32_t id = 0;    // ID I
    // A deleted row stays in the vector, so rows[i] is always record i + 1; only the FOR clauses
    // and the final phase look at this flag.
    bool deleted = false;
};

// Presents a Row to the index code as an Xbase record; it holds a reference, so the Row must
// outlive every RowRecord built on it.
class RowRecord : public XbaseRecord {
public:
    RowRecord(const Row& r, uint32_t recno) : row_(r), recno_(recno) {}
    XbaseValue Field(int index) const override {
        switch (index) {
        case 0: {
            std::string s = row_.name;
            // Pads with blanks or cuts to exactly twelve bytes, matching the NAME C12 column, so a
            // name "Anna" is keyed as "Anna" plus eight blanks.
            s.resize(12, ' ');
            return XbaseValue::Char(s);
        }
        case 1: return XbaseValue::Num(row_.amount);
        case 2: return XbaseValue::Dat(row_.born);
        // Any index past 2 reads the ID column, handed over as an integer numeric value.
        default: {
            XbaseValue v = XbaseValue::Num(row_.id);
            v.integer = true;
            return v;
        }
        }
    }
    bool Deleted() const override { return row_.deleted; }
    uint32_t RecNo() const override { return recno_; }

private:
    const Row& row_;
    uint32_t recno_;
};

IndexContext RowContext() {
    IndexContext ctx;
    // The four fields mirror Row and RowRecord::Field by position; a tag expression that names a
    // field resolves through this list.
    ctx.Fields = {{"NAME", XbaseValue::Character, 12, 0, false},
                  {"AMOUNT", XbaseValue::Numeric, 10, 2, false},
                  {"BORN", XbaseValue::Date, 8, 0, false},
                  {"ID", XbaseValue::Numeric, 4, 0, true}};
    ctx.Alias = "people";
    // The tags keep their keys in this code page; with rows built from ASCII syllables,
    // UPPER(NAME) needs no other letters.
    ctx.Codepage = &CodePage::Get(1252);
    ctx.Writable = true;
    return ctx;
}

const std::vector<TagSpec>& RowTags() {
    // Tests pick tags from this list by position (0 NAME, 1 AMOUNT, 3 ID, 4 FIRST, 5 WIDE), so
    // reordering it changes which tags those tests build.
    static const std::vector<TagSpec> tags = {
        {"NAME", "UPPER(NAME)", "", 12},
        {"AMOUNT", "AMOUNT", "", 8, 0, true, false},
        {"BORN", "BORN", "!DELETED()", 8, 0, false, false},
        {"ID", "ID", "!DELETED()", 4, kCdxCandidate, false, false},
        {"FIRST", "LEFT(NAME,3)", "", 3, kCdxUnique},
        // Long keys: two entries per interior page, so a few thousand
        // records make a tree of many levels.
        {"WIDE", "PADR(NAME,200)+DTOS(BORN)", "", 208},
    };
    return tags;
}

class RandomRows {
public:
    explicit RandomRows(uint32_t seed) : rng_(seed) {}
    Row Next() {
        Row r;
        static const char* syllables[] = {"an", "bo", "ca", "de", "ek", "fo", "gu", "ha", "ir", "jo"};
        // One to five two-letter syllables, giving names of 2 to 10 characters that often repeat.
        int n = 1 + int(rng_() % 5);
        for (int i = 0; i < n; ++i) r.name += syllables[rng_() % 10];
        // One row in four gets "Zz" plus 0 to 49 instead, so many rows share a name and the unique
        // FIRST tag sees repeats.
        if (rng_() % 4 == 0) r.name = "Zz" + std::to_string(rng_() % 50);
        // rng % 200001 spans 0 to 200000; less 100000 and over 100 that is -1000.00 to 1000.00,
        // two decimals as in AMOUNT N10.2.
        r.amount = double(int64_t(rng_() % 200001) - 100000) / 100.0;
        // One row in twenty has an empty date (0); the others fall within 20000 days from 1
        // January 1950, and the second draw is made only for those.
        r.born = rng_() % 20 == 0 ? 0 : DayNumber(1950, 1, 1) + int32_t(rng_() % 20000);
        // IDs range from -50000 to 49999; with hundreds of rows some repeat, which the candidate
        // tag ID must refuse.
        r.id = int32_t(rng_() % 100000) - 50000;
        return r;
    }
    // The bound must not be zero; callers pass the current row count, so rows must be non-empty
    // first.
    uint32_t Below(uint32_t n) { return uint32_t(rng_() % n); }

private:
    std::mt19937 rng_;
};

// Plans taking record `recno` from `before` (nullptr: a new record) to
// `after` and writes the plan to the file.
void Change(IndexFile& ix, uint32_t recno, const Row* before, const Row& after) {
    // A null `before` gives PlanChange no old record, which plans an insert; the optional keeps
    // the old RowRecord alive until PlanChange returns.
    IndexPlan plan;
    std::optional<RowRecord> old;
    if (before) old.emplace(*before, recno);
    RowRecord now(after, recno);
    ix.PlanChange(recno, old ? &*old : nullptr, &now, plan);
    Apply(ix, plan);
}

// Appends `count` random records.
void AppendRandom(IndexFile& ix, RandomRows& random, std::vector<Row>& rows, uint32_t count) {
    // The record number is the row count after the push, so records are numbered from 1 with no
    // gaps.
    for (uint32_t i = 0; i < count; ++i) {
        rows.push_back(random.Next());
        Change(ix, uint32_t(rows.size()), nullptr, rows.back());
    }
}

// The keys each order must hold for the rows, in index order.
Keys ExpectedKeys(IndexFile& ix, size_t order, const std::vector<Row>& rows) {
    // KeyOf gives no key when a tag's FOR clause keeps the record out, so deleted rows add nothing
    // to the BORN and ID orders.
    Keys out;
    for (uint32_t i = 0; i < rows.size(); ++i)
        if (auto k = ix.KeyOf(order, RowRecord(rows[i], i + 1))) out.emplace_back(*k, i + 1);
    // Pairs sort by key and then by record number, so two records with the same key, say records 4
    // and 9, must be stored as 4 before 9.
    std::sort(out.begin(), out.end());
    return out;
}

void ExpectMatchesRows(IndexFile& ix, const std::vector<Row>& rows) {
    for (size_t o = 0; o < ix.Orders().size(); ++o) {
        SCOPED_TRACE(ix.Orders()[o].Name);
        Keys stored = KeysOf(ix, o);
        // Which record a unique tag keeps for a repeated key depends on the order of past changes,
        // so such orders are checked by property, not against ExpectedKeys.
        if (ix.Orders()[o].Unique) {
            // One entry per key, each the key of the record it names.
            for (size_t i = 1; i < stored.size(); ++i) ASSERT_LT(stored[i - 1].first, stored[i].first);
            for (const auto& [key, recno] : stored) {
                // Guards the lookup below: a record number past the rows would index outside the
                // vector.
                ASSERT_LE(recno, rows.size());
                ASSERT_EQ(ix.KeyOf(o, RowRecord(rows[recno - 1], recno)), key);
            }
            continue;
        }
        ASSERT_EQ(stored, ExpectedKeys(ix, o, rows));
    }
}

// True when another row than `self` that its FOR clause lets in has `row`'s ID.
bool RepeatsCandidate(const std::vector<Row>& rows, const Row& row, size_t self) {
    // Mirrors the ID tag's FOR !DELETED(): a deleted row is never in that tag, so it cannot repeat
    // a key, and other deleted rows are skipped likewise.
    if (row.deleted) return false;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i != self && !rows[i].deleted && rows[i].id == row.id) return true;
    return false;
}

// Each parameter is a seed for RandomRows, so every instance runs its own reproducible sequence of
// rows and changes.
class CdxRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CdxRandomTest, EveryChangeLeavesASoundIndexThatMatchesTheRecords) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.cdx");
    testutil::WriteFileBytes(path, EmptyCdx(RowTags()));
    // The file starts as every tag of RowTags with empty trees, so each key comes from the changes
    // below.
    auto ix = OpenCdxFile(path, RowContext());
    ASSERT_EQ(ix->Orders().size(), RowTags().size());
    std::vector<Row> rows;
    RandomRows random(GetParam());
    const int kRecords = 800, kChanges = 1200;
    // Returns whether the change went in; on false the caller leaves rows unchanged, so rows
    // always mirror what the index holds.
    auto change = [&](size_t slot, const Row* before, const Row& after) {
        IndexPlan plan;
        uint32_t recno = uint32_t(slot + 1);
        std::optional<RowRecord> old;
        if (before) old.emplace(*before, recno);
        RowRecord now(after, recno);
        // A repeat is refused only when the record enters the ID tag with that key: as a new
        // record, with a changed ID, or by being undeleted.
        if (RepeatsCandidate(rows, after, slot) && (!before || before->id != after.id || before->deleted)) {
            EXPECT_THROW(ix->PlanChange(recno, old ? &*old : nullptr, &now, plan), Error);
            // A refused change must leave the plan empty, so nothing half-planned can be applied.
            EXPECT_TRUE(plan.Empty());
            return false;
        }
        ix->PlanChange(recno, old ? &*old : nullptr, &now, plan);
        Apply(*ix, plan);
        // A null argument checks the file's structure alone, without comparing keys against a
        // table.
        std::vector<std::string> faults = ix->Check(nullptr);
        EXPECT_TRUE(faults.empty()) << Joined(faults);
        return faults.empty();
    };
    for (int i = 0; i < kRecords; ++i) {
        Row r = random.Next();
        // A refused insert is dropped, so fewer than kRecords rows may exist after this loop.
        if (!change(rows.size(), nullptr, r)) continue;
        rows.push_back(r);
        // Comparing every order is slow, so it runs only at inserts 0, 300 and 600.
        if (i % 300 == 0) ExpectMatchesRows(*ix, rows);
        if (HasFailure()) return;
    }
    ExpectMatchesRows(*ix, rows);
    for (int i = 0; i < kChanges && !HasFailure(); ++i) {
        // Picks an existing record; rows is non-empty here because the first insert cannot repeat
        // anything.
        size_t slot = random.Below(uint32_t(rows.size()));
        Row after = rows[slot];
        switch (random.Below(6)) {
        // A whole new random row, so each tag's key may move at once.
        case 0: after = random.Next(); break;                      // every key moves
        case 1: after.name = random.Next().name; break;            // one key moves
        // Deleting or undeleting moves a record into or out of the BORN and ID tags through their
        // FOR clauses.
        case 2: after.deleted = !after.deleted; break;             // FOR clauses decide
        // Moves the AMOUNT key except when the amount is 0, where the key stays.
        case 3: after.amount = -after.amount; break;
        // Takes the ID of a random row, which may be this row itself and so be no repeat.
        case 4: after.id = rows[random.Below(uint32_t(rows.size()))].id; break;  // often a repeat
        default: {                                                 // a new record
            Row r = random.Next();
            // Adds a record instead; continue skips the slot change and the periodic check below.
            if (change(rows.size(), nullptr, r)) rows.push_back(r);
            continue;
        }
        }
        // The row is replaced only when the change was accepted and left a sound file.
        if (change(slot, &rows[slot], after)) rows[slot] = after;
        if (i % 250 == 0) ExpectMatchesRows(*ix, rows);
    }
    ExpectMatchesRows(*ix, rows);
    // Deleting every record empties the FOR tags (their pages go to the
    // free list) and gathers the others' keys on one value.
    for (size_t slot = 0; slot < rows.size() && !HasFailure(); ++slot) {
        IndexPlan plan;
        // The old record is the row as it stands, so the plan removes exactly the keys it holds
        // now.
        RowRecord old(rows[slot], uint32_t(slot + 1));
        Row gone = rows[slot];
        // Every row gets the same name, amount and empty date, so NAME, AMOUNT and WIDE gather all
        // keys on one value and FIRST keeps one entry for "~GO".
        gone.name = "~gone";
        gone.deleted = true;
        gone.amount = 1e9;
        gone.born = 0;
        RowRecord now(gone, uint32_t(slot + 1));
        // Each of these changes is applied without the per-change check, which runs only every
        // 97th record below.
        ix->PlanChange(uint32_t(slot + 1), &old, &now, plan);
        Apply(*ix, plan);
        rows[slot] = gone;
        if (slot % 97 == 0) {
            std::vector<std::string> faults = ix->Check(nullptr);
            ASSERT_TRUE(faults.empty()) << Joined(faults);
        }
    }
    ExpectMatchesRows(*ix, rows);
    // Check runs twice only so the failure message can list the faults.
    EXPECT_TRUE(ix->Check(nullptr).empty()) << Joined(ix->Check(nullptr));
}

// Two fixed seeds; a failing seed can be rerun alone to replay the same sequence.
INSTANTIATE_TEST_SUITE_P(Seeds, CdxRandomTest, ::testing::Values(1u, 20261215u));

TEST(CdxWrite, KeysMoveAcrossSplitsAndTheTreeGrowsLevels) {
    // Sorted inserts, then keys that jump from the first leaf to the last
    // one and back, in a tag whose interior pages hold two entries.
    testutil::TempDir dir;
    const std::string path = dir.File("people.cdx");
    // Only WIDE, whose 208-byte keys fit two to an interior page, so 400 records give a deep tree.
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[5]}));
    auto ix = OpenCdxFile(path, RowContext());
    std::vector<Row> rows;
    for (int i = 0; i < 400; ++i) {
        Row r;
        char name[16];
        // Names K00000, K00002, … K00798 rise with the record number, and so do the dates, so
        // these are sorted inserts that keep splitting the last leaf.
        std::snprintf(name, sizeof name, "K%05d", i * 2);
        r.name = name;
        r.born = DayNumber(2000, 1, 1) + i;
        Change(*ix, uint32_t(i + 1), nullptr, r);
        rows.push_back(r);
    }
    ASSERT_TRUE(ix->Check(nullptr).empty()) << Joined(ix->Check(nullptr));
    for (int i = 0; i < 400; ++i) {
        // Even i takes slot i and odd i takes slot 399 - i, which is even too: slot 0 becomes
        // "AK00000" at i = 0 and "ZAK00000" at i = 399, so each even slot jumps to the front and
        // later to the end.
        size_t slot = size_t(i % 2 == 0 ? i : 399 - i);
        Row after = rows[slot];
        after.name = i % 2 == 0 ? "A" + after.name : "Z" + after.name;
        Change(*ix, uint32_t(slot + 1), &rows[slot], after);
        rows[slot] = after;
        std::vector<std::string> faults = ix->Check(nullptr);
        // ASSERT stops at the first broken change, naming its number, so the faults shown are the
        // first ones.
        ASSERT_TRUE(faults.empty()) << "change " << i << "\n" << Joined(faults);
    }
    ExpectMatchesRows(*ix, rows);
}

TEST(CdxWrite, UniqueTagsKeepTheFirstRecordAndCandidateTagsRefuseRepeats) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.cdx");
    // Order 0 of this file is ID (candidate, FOR !DELETED()) and order 1 is FIRST (unique,
    // LEFT(NAME,3)).
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[3], RowTags()[4]}));
    auto ix = OpenCdxFile(path, RowContext());
    // Rows are {name, amount, born, id}: records 1 to 3 with IDs 7, 8 and 9, two of whose names
    // share the first three letters.
    std::vector<Row> rows = {{"Anna", 0, 0, 7}, {"Anne", 0, 0, 8}, {"Bob", 0, 0, 9}};
    for (uint32_t i = 0; i < rows.size(); ++i) Change(*ix, i + 1, nullptr, rows[i]);
    // FIRST is LEFT(NAME,3): "Ann" once, for record 1.
    EXPECT_EQ(KeysOf(*ix, 1), (Keys{{"Ann", 1}, {"Bob", 3}}));
    // Record 2 taking record 3's ID is refused, naming the tag; nothing is planned.
    Row taken = rows[1];
    // ID 9 is record 3's, and record 3 is live, so the ID tag must refuse this.
    taken.id = 9;
    // The same plan is reused below, which depends on every refusal leaving it empty.
    IndexPlan plan;
    RowRecord old(rows[1], 2), now(taken, 2);
    try {
        ix->PlanChange(2, &old, &now, plan);
        ADD_FAILURE() << "a repeated candidate key was planned";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("candidate tag ID"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(plan.Empty());
    // A reindex of records that repeat a candidate key is refused too.
    testutil::DbfFixture t;
    t.columns = {{"NAME", 'C', 12}};
    // UPPER(NAME) maps "Anna" and "anna" to one key, so records 1 and 3 collide in the candidate
    // tag below.
    t.records = {{"Anna"}, {"Bob"}, {"anna"}};
    t.Write(dir.File("twins.dbf"));
    testutil::WriteFileBytes(dir.File("twins.cdx"), EmptyCdx({{"NAME", "UPPER(NAME)", "", 12, kCdxCandidate}}));
    auto table = OpenDbf(dir.File("twins.dbf"), DbfFamily::FoxPro);
    IndexContext ctx = RowContext();
    // Field names come from the table, so the tag's NAME resolves to the table's column.
    ctx.Fields = XbaseFieldsOf(*table);
    auto twins = OpenCdxFile(dir.File("twins.cdx"), ctx);
    try {
        PlanIndexRebuild(*twins, *table, plan);
        ADD_FAILURE() << "a repeated candidate key was rebuilt";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("records 1 and 3 would repeat the key of candidate tag NAME"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(plan.Empty());
    // Once record 3 is deleted (ID has FOR !DELETED()) its ID is free.
    Row dead = rows[2];
    dead.deleted = true;
    RowRecord old3(rows[2], 3), now3(dead, 3);
    // The plan is still empty from both refusals, so it holds only this deletion.
    ix->PlanChange(3, &old3, &now3, plan);
    Apply(*ix, plan);
    // A fresh plan, since the first one now holds the deletion's writes.
    IndexPlan retry;
    // The same change to ID 9 refused above now goes through, because record 3's key left the ID
    // tag when it was deleted.
    ix->PlanChange(2, &old, &now, retry);
    Apply(*ix, retry);
    XbaseValue nine = XbaseValue::Num(9);
    nine.integer = true;
    // Order 0 is ID: record 1 with key 7 and record 2 with key 9; record 3 has no entry. CdxKey
    // builds the four-byte key of an integer value.
    EXPECT_EQ(KeysOf(*ix, 0), (Keys{{CdxKey([] { XbaseValue v = XbaseValue::Num(7); v.integer = true; return v; }(), 4), 1},
                                    {CdxKey(nine, 4), 2}}));
    EXPECT_TRUE(ix->Check(nullptr).empty());
}

// --- from tables: rebuild, and the corpus --------------------------------

std::unique_ptr<IndexFile> OpenFor(TableDriver& d, const std::string& path, const std::string& alias) {
    // Fields and code page come from the open table, so key expressions and key bytes follow that
    // table.
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(d);
    ctx.Alias = alias;
    ctx.Codepage = &d.Codepage();
    ctx.Writable = true;
    return OpenCdxFile(path, ctx);
}

TEST(CdxCorpusWrite, RebuildGivesTheKeysTheOwningProgramWrote) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    testutil::CopyCorpusTable("dbf/infused-dbf/foxprodb/calls.dbf", dir);
    auto d = OpenDbf(dir.File("calls.dbf"), DbfFamily::FoxPro);
    auto ix = OpenFor(*d, dir.File("calls.CDX"), "calls");
    std::vector<std::string> names;
    // A candidate order is marked so the comparison shows which tag has that flag.
    for (const IndexOrder& o : ix->Orders()) names.push_back(o.Name + (o.Candidate ? " candidate" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"CALL_ID candidate", "CONTACT_ID"}));
    // Passing the table makes the check compare every record's key with the stored ones, not just
    // the page structure.
    EXPECT_EQ(CheckIndexFile(*ix, d.get()), std::vector<std::string>{});
    std::vector<Keys> original;
    for (size_t o = 0; o < ix->Orders().size(); ++o) original.push_back(KeysOf(*ix, o));
    IndexPlan plan;
    PlanIndexRebuild(*ix, *d, plan);
    Apply(*ix, plan);
    // A second handle reads the rebuilt file from disk, so the keys compared are those written,
    // not anything held by the first.
    auto again = OpenFor(*d, dir.File("calls.CDX"), "calls");
    for (size_t o = 0; o < again->Orders().size(); ++o) EXPECT_EQ(KeysOf(*again, o), original[o]) << o;
    EXPECT_EQ(CheckIndexFile(*again, d.get()), std::vector<std::string>{});
    // The rebuilt leaf is the leaf the owning program wrote (the same keys
    // pack the same way) but for the unused gap, where it left old bytes.
    std::string before = testutil::ReadFileBytes(testutil::CorpusPath("dbf/infused-dbf/foxprodb/calls.CDX"));
    std::string after = testutil::ReadFileBytes(dir.File("calls.CDX"));
    // Takes the little-endian root offset from the tag header (only its low two bytes), copies
    // that page and zeroes its gap, which starts after 24 bytes plus the count times the byte at
    // 23; with a count of 5 and 6 there, zeroing starts at 54.
    auto leafOf = [](const std::string& bytes, size_t headerAt) {
        uint32_t root = uint32_t(uint8_t(bytes[headerAt])) | uint32_t(uint8_t(bytes[headerAt + 1])) << 8;
        std::string page = bytes.substr(root, kCdxPage);
        size_t count = uint8_t(page[2]), gap = uint8_t(page[12]) | uint8_t(page[13]) << 8;
        page.replace(24 + count * uint8_t(page[23]), gap, gap, '\0');
        return page;
    };
    // The rebuilt file keeps the tag header at 0x400 while the corpus file has it at 0x600; hex
    // makes a mismatch readable in the failure.
    EXPECT_EQ(Hex(leafOf(after, 0x400)), Hex(leafOf(before, 0x600)));
}

TEST(CdxCorpusWrite, ChecksSeeAStaleIndex) {
    // issue115.cdx holds one key per tag for a table of nine records.
    VARNOCK_REQUIRE_CORPUS();
    // The corpus file is opened in place, and the context is not marked writable, since it is only
    // read.
    std::string base = testutil::CorpusPath("dbf/luads-php-xbase/");
    auto d = OpenDbf(base + "issue115.dbf", DbfFamily::FoxPro);
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(*d);
    ctx.Alias = "issue115";
    ctx.Codepage = &d->Codepage();
    auto ix = OpenCdxFile(base + "issue115.cdx", ctx);
    // Each page is well formed, so the structural check alone finds nothing.
    EXPECT_TRUE(ix->Check(nullptr).empty()) << Joined(ix->Check(nullptr));
    // Comparing with the table's nine records shows the keys the index lacks.
    std::vector<std::string> faults = CheckIndexFile(*ix, d.get());
    EXPECT_FALSE(faults.empty());
    EXPECT_NE(Joined(faults).find("lacks the key of record"), std::string::npos) << Joined(faults);
}

TEST(CdxWrite, RebuildFromATableWithEveryKind) {
    testutil::TempDir dir;
    testutil::DbfFixture t;
    t.version = 0x03;
    t.columns = {{"NAME", 'C', 12}, {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8}};
    RandomRows random(7);
    for (int i = 0; i < 3000; ++i) {
        Row r = random.Next();
        char amount[32];
        // Right-aligned in ten characters, as N10.2 stores it: -1000 becomes "  -1000.00".
        std::snprintf(amount, sizeof amount, "%10.2f", r.amount);
        int y = 0, m = 0, dd = 0;
        // An empty date (0) is written as eight blanks; any other is YYYYMMDD.
        std::string born = "        ";
        if (r.born) {
            CivilFromDayNumber(r.born, y, m, dd);
            char b[16];
            std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, dd);
            born = b;
        }
        t.records.push_back({r.name, amount, born});
        // Every thirteenth record (0, 13, 26, …) is deleted: 231 of the 3000, which BORN's FOR
        // !DELETED() must leave out.
        t.deleted.push_back(i % 13 == 0);
    }
    t.Write(dir.File("people.dbf"));
    // NAME, AMOUNT, BORN, FIRST and WIDE; ID is skipped because this table has no ID column.
    std::vector<TagSpec> tags(RowTags().begin(), RowTags().begin() + 3);
    tags.push_back(RowTags()[4]);
    tags.push_back(RowTags()[5]);
    testutil::WriteFileBytes(dir.File("people.cdx"), EmptyCdx(tags));
    auto d = OpenDbf(dir.File("people.dbf"), DbfFamily::FoxPro);
    auto ix = OpenFor(*d, dir.File("people.cdx"), "people");
    // Before the rebuild the trees are empty, so the check against 3000 records must report
    // faults.
    EXPECT_FALSE(CheckIndexFile(*ix, d.get()).empty());  // empty trees for 3000 records
    IndexPlan plan;
    PlanIndexRebuild(*ix, *d, plan);
    Apply(*ix, plan);
    EXPECT_EQ(CheckIndexFile(*ix, d.get()), std::vector<std::string>{});
    // Rebuilding again gives the same bytes but for the change counter.
    std::string first = testutil::ReadFileBytes(dir.File("people.cdx"));
    IndexPlan again;
    PlanIndexRebuild(*ix, *d, again);
    Apply(*ix, again);
    std::string second = testutil::ReadFileBytes(dir.File("people.cdx"));
    ASSERT_EQ(first.size(), second.size());
    // Bytes 8 to 11, the change counter per the comment above, must differ from one rebuild to the
    // next.
    EXPECT_NE(first.substr(8, 4), second.substr(8, 4));
    // Everything from byte 12 on matches, so a rebuild of unchanged records is byte for byte
    // repeatable.
    EXPECT_TRUE(first.substr(12) == second.substr(12));
}

TEST(CdxOpen, RefusesWhatItCannotKeepExactly) {
    // The one tag's header is at 0x400, its root page at 0x800.
    struct Case {
        const char* what;
        TagSpec tag;
        // Ignored when `patch` is empty; the case then fails on the tag spec alone.
        size_t offset;      // where `patch` goes, when there is one
        std::string patch;
        const char* message;
    } cases[] = {
        {"a user-defined function", {"ODD", "MYKEY(NAME)", "", 12}, 0, "", "MYKEY(NAME)"},
        {"a FOR clause it cannot read", {"ODD", "NAME", "NAME >", 12}, 0, "", "NAME >"},
        {"a key of another length", {"ODD", "NAME", "", 20}, 0, "", "20 bytes"},
        {"a collation sequence", {"ODD", "NAME", "", 12}, 0x400 + 16, "GENERAL", "GENERAL"},
        {"a damaged root page", {"ODD", "NAME", "", 12}, 0x800, "\x55", "people.cdx is damaged"},
        {"a root past the end", {"ODD", "NAME", "", 12}, 0x400, std::string("\x00\x00\x01\x00", 4), "outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        std::string bytes = EmptyCdx({c.tag});
        // Patches go over the bytes EmptyCdx wrote, changing one field of the header or the root
        // page.
        if (!c.patch.empty()) bytes.replace(c.offset, c.patch.size(), c.patch);
        testutil::WriteFileBytes(dir.File("people.cdx"), bytes);
        try {
            OpenCdxFile(dir.File("people.cdx"), RowContext());
            ADD_FAILURE() << "opened";
        } catch (const Error& e) {
            std::string m = e.what();
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
            // Every refusal must also name the tag, ODD in all cases.
            EXPECT_NE(m.find("ODD"), std::string::npos) << m;
        }
    }
}

TEST(CdxCheck, FindsDamageThatReadingAloneWouldMiss) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.cdx");
    // A single NAME tag, whose header sits at 0x400.
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[0]}));
    auto ix = OpenCdxFile(path, RowContext());
    RandomRows random(3);
    std::vector<Row> rows;
    // 300 random records make NAME's tree two levels deep, which the damage cases below need.
    AppendRandom(*ix, random, rows, 300);
    ASSERT_TRUE(ix->Check(nullptr).empty());
    const std::string good = testutil::ReadFileBytes(path);
    // The root of NAME is an interior page; its first child is a leaf.
    uint32_t tagAt = 0x400;
    auto le32 = [&](const std::string& b, size_t o) {
        return uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
               uint32_t(uint8_t(b[o + 3])) << 24;
    };
    // The first four bytes of the tag header, little-endian, give the root page offset.
    uint32_t root = le32(good, tagAt);
    // Bit 2 of the root's first byte, which this test reads as the leaf flag, must be clear.
    ASSERT_EQ(good[root] & 2, 0);
    // The first entry's child, read big-endian from offset 28 of the root page: past its first 24
    // bytes and four more after them.
    uint32_t firstLeaf = uint32_t(uint8_t(good[root + 12 + 12 + 4]) << 24 | uint8_t(good[root + 12 + 12 + 5]) << 16 |
                                  uint8_t(good[root + 12 + 12 + 6]) << 8 | uint8_t(good[root + 12 + 12 + 7]));
    // The first leaf's right link, at offset 8, names the second leaf.
    uint32_t second = le32(good, firstLeaf + 8);
    struct Case {
        const char* what;
        size_t offset;
        std::string patch;
        const char* finds;
    } cases[] = {
        {"a leaf chain that skips a page", firstLeaf + 8, std::string(4, '\xFF'), "leaf links"},
        {"an interior key that is not its child's last", root + 12, "\x01", "interior key"},
        {"a free list into a used page", 4, std::string((const char*)&second, 4), "free list"},
    };
    // Two keys of the first leaf swapped, the page otherwise well formed.
    CdxNode leaf;
    std::string why, swapped;
    // Decodes the page with twelve-byte keys padded with blanks.
    ASSERT_TRUE(DecodeCdxNode(good.data() + firstLeaf, 12, ' ', leaf, why)) << why;
    std::swap(leaf.Entries.front().Key, leaf.Entries.back().Key);
    // Re-encoding gives a page that decodes cleanly, so only the key order is wrong.
    ASSERT_TRUE(EncodeCdxNode(leaf, 12, ' ', swapped));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad.replace(c.offset, c.patch.size(), c.patch);
        testutil::WriteFileBytes(path, bad);
        // Opening succeeds on each damaged file; only Check, walking the pages, finds the damage.
        auto damaged = OpenCdxFile(path, RowContext());
        std::string faults = Joined(damaged->Check(nullptr));
        EXPECT_NE(faults.find(c.finds), std::string::npos) << faults;
    }
    std::string bad = good;
    // The whole leaf page is replaced by the page holding the swapped keys.
    bad.replace(firstLeaf, kCdxPage, swapped);
    testutil::WriteFileBytes(path, bad);
    std::string faults = Joined(OpenCdxFile(path, RowContext())->Check(nullptr));
    EXPECT_NE(faults.find("out of order"), std::string::npos) << faults;
}

TEST(CdxPeer, PerlXBaseReadsTheMaintainedIndexInOurOrder) {
    // Without the Perl module the peer cannot read the file, so the test is skipped rather than
    // failed.
    if (testutil::RunCommand("perl -MXBase::Index -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "Perl XBase (libdbd-xbase-perl) is not installed";
    testutil::TempDir dir;
    const std::string path = dir.File("people.cdx");
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[0], RowTags()[1]}));
    auto ix = OpenCdxFile(path, RowContext());
    RandomRows random(11);
    std::vector<Row> rows;
    // 2000 inserts and 1000 replacements build a tree well past one page before the peer reads it.
    AppendRandom(*ix, random, rows, 2000);
    for (uint32_t i = 0; i < 1000; ++i) {
        uint32_t slot = random.Below(uint32_t(rows.size()));
        Row after = random.Next();
        Change(*ix, slot + 1, &rows[slot], after);
        rows[slot] = after;
    }
    ASSERT_TRUE(ix->Check(nullptr).empty());
    struct Case {
        const char* tag;
        const char* type;
        size_t order;
    } cases[] = {{"NAME", "C", 0}, {"AMOUNT", "N", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::string out;
        ASSERT_EQ(testutil::RunCommand("perl -MXBase::Index -e '$i = XBase::Index->new(\"" + path + "\", tag => \"" +
                                           c.tag + "\", type => \"" + c.type +
                                           "\") or die XBase::Index->errstr; $i->prepare_select; "
                                           "while (my ($k, $r) = $i->fetch) { print \"$r $k\\n\" }'",
                                       &out),
                  0);
        // Record numbers in order; for character keys the keys too (the
        // peer gives them without their trailing blanks).
        std::string ours, theirs;
        for (const auto& [key, recno] : KeysOf(*ix, c.order)) {
            ours += std::to_string(recno);
            // For an all-blank key find_last_not_of gives npos, and npos + 1 wraps to 0, so the
            // empty string is compared.
            if (c.order == 0) ours += " " + key.substr(0, key.find_last_not_of(' ') + 1);
            ours += "\n";
        }
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            // For AMOUNT only the record number before the first space is kept, so only order is
            // compared there.
            theirs += (c.order == 0 ? line : line.substr(0, line.find(' '))) + "\n";
            at = end + 1;
        }
        // Shows the first 300 characters of each listing, enough to see where they part.
        EXPECT_TRUE(theirs == ours) << theirs.substr(0, 300) << "\n---\n" << ours.substr(0, 300);
    }
}

}  // namespace

namespace {

TEST(CdxWrite, CompactIdxChangesGoThroughTheJournal) {
    // A single-key .idx, changed inside journals: committed changes stay,
    // a rolled-back one that grew the file leaves it byte for byte as it was.
    testutil::TempDir dir;
    const std::string path = dir.File("people.idx");
    testutil::WriteFileBytes(path, testutil::EmptyIdx(RowTags()[0]));
    // The change journal needs a table file to lock; an empty file is enough.
    testutil::WriteFileBytes(dir.File("people.dbf"), "");  // only locked by the changes, never read
    auto ix = OpenCdxFile(path, RowContext());
    ASSERT_EQ(ix->Orders().size(), 1u);
    // A single-key .idx has one order, named after the file.
    EXPECT_EQ(ix->Orders()[0].Name, "PEOPLE");
    RandomRows random(5);
    std::vector<Row> rows;
    // Plans without applying, so the caller chooses a direct write or a journal.
    auto plan = [&](uint32_t recno, const Row* before, const Row& after) {
        IndexPlan p;
        std::optional<RowRecord> old;
        if (before) old.emplace(*before, recno);
        RowRecord now(after, recno);
        ix->PlanChange(recno, old ? &*old : nullptr, &now, p);
        return p;
    };
    auto journaled = [&](const IndexPlan& p, bool commit) {
        File table;
        table.Open(dir.File("people.dbf"), true);
        // The journal is kept against the table file; Commit keeps the planned writes and Rollback
        // puts back the bytes they covered.
        engine::Change change(table, dir.File("people.dbf"));
        ApplyIndexPlan(change, *ix, p);
        if (commit)
            change.Commit();
        else
            change.Rollback();
    };
    AppendRandom(*ix, random, rows, 300);
    ASSERT_EQ(ix->Check(nullptr), std::vector<std::string>{});
    // Keys after all others fill the last leaf until one splits it.
    bool grew = false;
    for (int i = 0; i < 1000 && !grew; ++i) {
        Row r = random.Next();
        r.name = "~" + std::to_string(1000 + i);
        IndexPlan p = plan(uint32_t(rows.size() + 1), nullptr, r);
        const std::string before = testutil::ReadFileBytes(path);
        // A write at or past the current end means the plan adds a page and grows the file.
        for (const auto& w : p.Writes) grew = grew || w.Offset >= before.size();
        if (!grew) {
            Apply(*ix, p);
            rows.push_back(r);
            continue;
        }
        // Only the growing plan is rolled back; it is not added to rows, which still match the
        // file.
        journaled(p, false);
        // After the rollback the file must match the old bytes in length as well as content.
        EXPECT_TRUE(testutil::ReadFileBytes(path) == before);
    }
    EXPECT_TRUE(grew);
    // Key changes and a removal, committed.
    for (uint32_t i = 0; i < 20; ++i) {
        uint32_t slot = random.Below(uint32_t(rows.size()));
        Row after = random.Next();
        // Each replacement goes through the journal and is committed.
        journaled(plan(slot + 1, &rows[slot], after), true);
        rows[slot] = after;
    }
    EXPECT_EQ(ix->Check(nullptr), std::vector<std::string>{});
    ExpectMatchesRows(*ix, rows);
}

TEST(CdxWrite, TwoHandlesOnOneFileSeeEachOthersChanges) {
    // Nothing is kept between calls: a second handle (another program, in
    // effect) changes and rebuilds the file, and the first plans on the
    // file as it is now.
    testutil::TempDir dir;
    testutil::DbfFixture t;
    t.columns = {{"NAME", 'C', 12}, {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8}};
    // The table has one record; it is read only by the rebuild further down.
    t.records = {{"Anna", "1.00", "20000101"}};
    t.Write(dir.File("people.dbf"));
    const std::string path = dir.File("people.cdx");
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[0], RowTags()[1]}));
    auto first = OpenCdxFile(path, RowContext());
    auto second = OpenCdxFile(path, RowContext());
    RandomRows random(9);
    std::vector<Row> rows;
    for (int round = 0; round < 6; ++round) {
        // Rounds alternate handles, so each handle plans on pages the other wrote.
        AppendRandom(round % 2 ? *first : *second, random, rows, 150);
        ASSERT_EQ(first->Check(nullptr), std::vector<std::string>{});
        ExpectMatchesRows(*second, rows);
    }
    // The second handle rebuilds from a one-record table: the tags' headers
    // move; the first still finds them.
    auto d = OpenDbf(dir.File("people.dbf"), DbfFamily::FoxPro);
    IndexPlan plan;
    PlanIndexRebuild(*second, *d, plan);
    Apply(*second, plan);
    // The first handle sees one key right after the other's rebuild, so it reads the file anew
    // rather than relying on earlier reads.
    EXPECT_EQ(KeysOf(*first, 0).size(), 1u);
    // rows now mirror the table's one record; its ID is not in these tags.
    rows.assign(1, Row{"Anna", 1.0, DayNumber(2000, 1, 1), 0});
    // New records start at 2, after the table's one record.
    AppendRandom(*first, random, rows, 200);
    EXPECT_EQ(second->Check(nullptr), std::vector<std::string>{});
    ExpectMatchesRows(*second, rows);
}

// Links between the pages of one level that lead out of it: a leaf chain
// that loops, a page linked to itself or to a page of another level. A
// change that follows one is refused as damage (the driver then keeps the
// table read-only), naming the file and the page, and plans nothing.
TEST(CdxDamage, AChangeRefusesLinksThatLeaveTheLevel) {
    enum class Work { AppendLast, EmptyLastLeaf };
    struct Case {
        const char* what;
        const char* tag;
        size_t link;  // 4: the left link, 8: the right one
        bool toRoot;  // to the tag's root page (else to the page itself)
        Work work;
        const char* refusal;
    } cases[] = {
        {"a leaf chain looping at the last leaf (candidate check)", "ID", 8, false, Work::AppendLast,
         "loop of leaf pages"},
        {"the last leaf linked on to the root (split)", "NAME", 8, true, Work::AppendLast, "on another level"},
        {"the last leaf linked back to itself (emptied)", "NAME", 4, false, Work::EmptyLastLeaf, "to itself"},
        {"the last leaf linked back to the root (emptied)", "ID", 4, true, Work::EmptyLastLeaf,
         "on another level"},
    };
    // NAME and ID: the cases damage one tag each, and the other stays sound.
    const std::vector<TagSpec> tags = {RowTags()[0], RowTags()[3]};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        const std::string path = dir.File("people.cdx");
        testutil::WriteFileBytes(path, EmptyCdx(tags));
        std::vector<Row> rows;
        {
            auto ix = OpenCdxFile(path, RowContext());
            for (int i = 0; i < 600; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "K%05d", i);
                // Sorted names and rising IDs put every later key with a "~" name in the last leaf
                // of each tag.
                rows.push_back(Row{name, 0, 0, 1000 + i});
                Change(*ix, uint32_t(i + 1), nullptr, rows.back());
            }
            ASSERT_EQ(ix->Check(nullptr), std::vector<std::string>{});
        }
        // The tag's last leaf: down the last child from the root.
        std::string bytes = testutil::ReadFileBytes(path);
        CdxTag tag;
        const CdxIndex read = CdxIndex::FromBytes(bytes, "people.cdx");
        for (const CdxTag& t : read.Tags())
            if (t.Name == c.tag) tag = t;
        ASSERT_EQ(tag.Name, c.tag);
        CdxNode node;
        std::string why;
        uint32_t leaf = tag.Root;
        for (;;) {
            ASSERT_TRUE(DecodeCdxNode(bytes.data() + leaf, tag.KeyLength, ' ', node, why)) << why;
            if (node.Leaf()) break;
            // The last entry of an interior page leads to the rightmost page below it.
            leaf = node.Entries.back().Child;
        }
        // With a single level the root is the leaf, and linking it to the root would be linking it
        // to itself.
        ASSERT_NE(leaf, tag.Root) << "the tree has one level";
        const uint32_t target = c.toRoot ? tag.Root : leaf;
        // Writes the target page offset little-endian into the chosen link; a target of 0x1200
        // writes 00 12 00 00.
        for (int i = 0; i < 4; ++i) bytes[leaf + c.link + size_t(i)] = char(target >> (8 * i));
        testutil::WriteFileBytes(path, bytes);

        auto ix = OpenCdxFile(path, RowContext());
        std::vector<std::pair<uint32_t, std::optional<Row>>> changes;  // record, its new value (none: out)
        if (c.work == Work::AppendLast) {
            // 3000 inserts after every existing key, enough to fill the last leaf and make the
            // change reach the damaged link.
            for (int i = 0; i < 3000; ++i)
                changes.emplace_back(uint32_t(rows.size()) + 1 + uint32_t(i),
                                     Row{"~" + std::to_string(10000 + i), 0, 0, 5000 + i});
        } else {
            // Removes each record of the last leaf (no new value), emptying that page.
            for (const CdxNode::Entry& e : node.Entries) changes.emplace_back(e.RecNo, std::nullopt);
        }
        bool refused = false;
        for (const auto& [recno, after] : changes) {
            IndexPlan plan;
            std::optional<RowRecord> old, now;
            // Only record numbers of existing rows get an old record; the appended ones are
            // inserts.
            if (recno <= rows.size()) old.emplace(rows[recno - 1], recno);
            if (after) now.emplace(*after, recno);
            try {
                ix->PlanChange(recno, old ? &*old : nullptr, now ? &*now : nullptr, plan);
            } catch (const IndexDamaged& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find("people.cdx"), std::string::npos) << message;
                EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
                // The message must name the damaged leaf by its page offset.
                EXPECT_NE(message.find(std::to_string(leaf)), std::string::npos) << message;
                EXPECT_TRUE(plan.Empty());
                refused = true;
                break;
            }
            // Changes before the refusal go in, so the file reaches the state where the damaged
            // link is followed.
            Apply(*ix, plan);
        }
        EXPECT_TRUE(refused) << "every change went through the damaged link";
    }
}

TEST(CdxCrash, AKillAtEveryWriteLeavesTheOldIndexOrTheNew) {
    // A change that splits pages, carried out through the journal and
    // killed at each of its write calls (whole, or cut inside a write):
    // after recovery the index is sound and holds the old keys or the new.
    testutil::TempDir dir;
    testutil::DbfFixture t;
    t.columns = {{"NAME", 'C', 12}};
    t.Write(dir.File("people.dbf"));
    const std::string path = dir.File("people.cdx");
    // NAME, AMOUNT and WIDE; the long WIDE keys make splits frequent.
    testutil::WriteFileBytes(path, EmptyCdx({RowTags()[0], RowTags()[1], RowTags()[5]}));
    auto ix = OpenCdxFile(path, RowContext());
    RandomRows random(13);
    std::vector<Row> rows;
    AppendRandom(*ix, random, rows, 200);
    IndexPlan plan;
    // Inserts "~" names until one plan writes four pages or more; smaller plans are applied and
    // kept, the splitting one is held for the crash runs.
    for (int i = 0; plan.Writes.size() < 4; ++i) {
        ASSERT_LT(i, 1000) << "no change split pages";
        Row r = random.Next();
        r.name = "~" + std::to_string(1000 + i);
        // Reset each try so a plan never carries writes from an earlier attempt.
        plan = IndexPlan();
        RowRecord now(r, uint32_t(rows.size() + 1));
        ix->PlanChange(uint32_t(rows.size() + 1), nullptr, &now, plan);
        if (plan.Writes.size() < 4) {
            Apply(*ix, plan);
            rows.push_back(r);
        }
    }
    // A fresh handle each time reads the file as it is on disk.
    auto allKeys = [&] {
        auto f = OpenCdxFile(path, RowContext());
        std::vector<Keys> out;
        for (size_t o = 0; o < f->Orders().size(); ++o) out.push_back(KeysOf(*f, o));
        return out;
    };
    // Opens a new handle so the child process starts from the file, not from state held by the
    // parent's handle.
    auto carryOut = [&] {
        auto f = OpenCdxFile(path, RowContext());
        File table;
        table.Open(dir.File("people.dbf"), true);
        engine::Change change(table, dir.File("people.dbf"));
        ApplyIndexPlan(change, *f, plan);
        change.Commit();
    };
    // The bytes before the splitting change, restored before every killed run.
    const std::string base = testutil::ReadFileBytes(path);
    const std::vector<Keys> before = allKeys();
    // Counting lets every write call through and numbers them, so each one can be targeted below.
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    carryOut();
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    ASSERT_GE(calls, plan.Writes.size());  // a call per page at the least
    const std::vector<Keys> after = allKeys();
    ASSERT_NE(before, after);
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit})
        for (uint64_t k = 0; k < calls; ++k) {
            const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
            testutil::WriteFileBytes(path, base);
            // The alter runs in a child so a kill at call k ends only that process.
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, k, 0, false});
                carryOut();
            });
            ASSERT_EQ(code, kFaultExitCode) << how << " at call " << k;
            // Recovery runs in counting mode, which lets its writes through, as in the first
            // counted run.
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
            // Recovery uses the journal kept beside the table to leave the index wholly old or
            // wholly new.
            RecoverJournal(dir.File("people.dbf"));
            DisarmFaultsForTesting();
            auto f = OpenCdxFile(path, RowContext());
            EXPECT_EQ(f->Check(nullptr), std::vector<std::string>{}) << how << " at call " << k;
            std::vector<Keys> now = allKeys();
            // Either the keys from before the change or those after it; a mix fails.
            EXPECT_TRUE(now == before || now == after) << how << " at call " << k << " of " << calls;
        }
}

}  // namespace
