// dBASE III .ndx and Clipper .ntx single-key indexes: files we create,
// rebuild and keep right through thousands of changes stay sound (our own
// checker after every change), hold exactly the keys of the records, and
// read the same in Perl XBase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/xbase/index_keys.h"
#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "engine/xbase/index/single_key_index.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

// The table the tests index: NAME C12, AMOUNT N9.2, BORN D.
struct Row {
    std::string name;     // up to 12 bytes (cp1251)
    double amount = 0;    // cents exact
    bool blankAmount = false;
    int32_t born = 0;     // engine day number, 0 blank
    bool deleted = false;
};

std::vector<XbaseField> Fields() {
    return {{"NAME", XbaseValue::Character, 12, 0, false},
            {"AMOUNT", XbaseValue::Numeric, 9, 2, false},
            {"BORN", XbaseValue::Date, 8, 0, false}};
}

IndexContext Context() {
    IndexContext ctx;
    ctx.Fields = Fields();
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &CodePage::Get(1251);
    ctx.Writable = true;
    return ctx;
}

class RowRecord : public XbaseRecord {
public:
    RowRecord(const Row& row, uint32_t recno) : row_(row), recno_(recno) {}
    XbaseValue Field(int index) const override {
        if (index == 0) {
            std::string s = row_.name;
            s.resize(12, ' ');
            return XbaseValue::Char(s);
        }
        if (index == 1) return XbaseValue::Num(row_.blankAmount ? 0 : row_.amount);
        return XbaseValue::Dat(row_.born);
    }
    bool Deleted() const override { return row_.deleted; }
    uint32_t RecNo() const override { return recno_; }

private:
    const Row& row_;
    uint32_t recno_;
};

std::string AmountText(const Row& r) {
    if (r.blankAmount) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", r.amount);
    return buf;
}

std::string DateText(int32_t day) {
    if (day == 0) return "";
    int y, m, d;
    CivilFromDayNumber(day, y, m, d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
    return buf;
}

void WriteTable(const std::string& path, const std::vector<Row>& rows) {
    testutil::DbfFixture fx;
    fx.columns = {{"NAME", 'C', 12}, {"AMOUNT", 'N', 9, 2}, {"BORN", 'D', 8}};
    for (const Row& r : rows) {
        fx.records.push_back({r.name, AmountText(r), DateText(r.born)});
        fx.deleted.push_back(r.deleted);
    }
    fx.Write(path);
}

class RandomRows {
public:
    explicit RandomRows(uint32_t seed) : rng_(seed) {}
    Row Next() {
        Row r;
        static const char* const kStems[] = {"Smith", "Jones", "\xCF\xE5\xF2\xF0\xEE\xE2", "Brown", "ivanov", "Lee"};
        r.name = std::string(kStems[Pick(6)]) + std::to_string(Pick(300));
        if (Pick(40) == 0) r.name.clear();
        r.amount = double(int64_t(Pick(4000000)) - 2000000) / 100.0;
        if (Pick(10) == 0) r.amount = double(int64_t(Pick(7)) - 3);  // many equal keys
        r.blankAmount = Pick(30) == 0;
        r.born = Pick(20) == 0 ? 0 : DayNumber(1900, 1, 1) + int32_t(Pick(45000));
        return r;
    }
    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

private:
    std::mt19937 rng_;
};

// The formats under test, so every case runs against both.
struct Format {
    const char* ext;
    void (*create)(const std::string&, const std::string&, const IndexContext&, bool);
    std::unique_ptr<IndexFile> (*open)(const std::string&, const IndexContext&);
};
const Format kNdx{"ndx", CreateNdx, OpenNdxFile};
const Format kNtx{"ntx", CreateNtx, OpenNtxFile};

void Apply(IndexFile& index, const IndexPlan& plan) {
    for (const auto& w : plan.Writes) index.Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) index.Handle().Truncate(*plan.NewLength);
}

std::vector<Row> MakeRows(uint32_t seed, int count) {
    RandomRows gen(seed);
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) rows.push_back(gen.Next());
    return rows;
}

using Entries = std::vector<std::pair<std::string, uint32_t>>;

Entries Read(IndexFile& index) {
    Entries out;
    index.ForEachKey(0, [&](std::string_view k, uint32_t r) {
        out.emplace_back(std::string(k), r);
        return true;
    });
    return out;
}

std::unique_ptr<TableDriver> OpenTable(const std::string& path) { return OpenDbf(path, DbfFamily::dBASE); }

// Builds an index over `rows` with a rebuild from the table file.
// A Clipper 5.3 header's FOR clause and descending flag on a file we created.
void PatchNtxHeader(const std::string& path, const char* forExpr, bool descending) {
    File f;
    f.Open(path, true);
    if (forExpr) f.WriteAt(282, forExpr, std::strlen(forExpr));
    if (descending) f.WriteAt(280, "\x01", 1);
}

std::unique_ptr<IndexFile> Build(const testutil::TempDir& dir, const Format& f, const std::string& expr, bool unique,
                                 const std::vector<Row>& rows, const char* forExpr = nullptr, bool descending = false) {
    std::string table = dir.File("people.dbf");
    WriteTable(table, rows);
    std::string path = dir.File(std::string("people_key.") + f.ext);
    f.create(path, expr, Context(), unique);
    if (forExpr || descending) PatchNtxHeader(path, forExpr, descending);
    auto index = f.open(path, Context());
    auto driver = OpenTable(table);
    IndexPlan plan;
    PlanIndexRebuild(*index, *driver, plan);
    Apply(*index, plan);
    return index;
}

struct Case {
    const Format* format;
    const char* expr;
    bool unique;
    const char* forExpr = nullptr;  // .ntx only: written into the header as Clipper 5.3 does
    bool descending = false;
};

const Case kCases[] = {
    {&kNdx, "NAME", false},
    {&kNdx, "UPPER(NAME)+DTOS(BORN)", false},
    {&kNdx, "AMOUNT", false},
    {&kNdx, "BORN", false},
    {&kNdx, "NAME", true},
    {&kNtx, "NAME", false},
    {&kNtx, "UPPER(NAME)+DTOS(BORN)", false},
    {&kNtx, "AMOUNT", false},
    {&kNtx, "BORN", false},
    {&kNtx, "NAME", true},
    {&kNtx, "NAME", false, "AMOUNT > 0 .AND. !DELETED()"},
    {&kNtx, "AMOUNT", false, nullptr, true},
};

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string name = std::string(c.format->ext) + "_" + c.expr + (c.unique ? "_unique" : "") +
                       (c.forExpr ? "_for" : "") + (c.descending ? "_descending" : "");
    for (char& ch : name)
        if (!std::isalnum(uint8_t(ch))) ch = '_';
    return name;
}

// A table and one index over it, changed at random through PlanChange, with
// what the index must hold kept beside it: every record's key, or for a
// unique index the owners' rule (a key is added when absent and goes with
// the record that holds it; the first record of a key at a rebuild).
class Changes : public testing::TestWithParam<Case> {
protected:
    void Start(int records) {
        for (int i = 0; i < records; ++i) rows_.push_back(gen_.Next());
        const Case& c = GetParam();
        index_ = Build(dir_, *c.format, c.expr, c.unique, rows_, c.forExpr, c.descending);
        for (auto& [k, r] : Read(*index_)) {
            want_.emplace(k, r);
            holder_[k] = r;
        }
    }

    std::optional<std::string> KeyOf(size_t i) { return index_->KeyOf(0, RowRecord(rows_[i], uint32_t(i + 1))); }

    void Change(uint32_t recno, const Row* before, const Row* after) {
        IndexPlan plan;
        std::optional<RowRecord> b, a;
        if (before) b.emplace(*before, recno);
        if (after) a.emplace(*after, recno);
        index_->PlanChange(recno, b ? &*b : nullptr, a ? &*a : nullptr, plan);
        Apply(*index_, plan);
    }

    void Track(uint32_t recno, const std::optional<std::string>& oldKey, const std::optional<std::string>& newKey) {
        if (oldKey == newKey) return;
        if (oldKey) {
            if (!GetParam().unique) want_.erase(want_.find({*oldKey, recno}));
            if (holder_.count(*oldKey) && holder_[*oldKey] == recno) holder_.erase(*oldKey);
        }
        if (newKey) {
            if (!GetParam().unique) want_.emplace(*newKey, recno);
            if (!holder_.count(*newKey)) holder_[*newKey] = recno;
        }
    }

    // One random append or key change (new values, or the deleted flag).
    void RandomStep() {
        uint32_t op = gen_.Pick(10);
        if (op < 3) {
            rows_.push_back(gen_.Next());
            uint32_t recno = uint32_t(rows_.size());
            Change(recno, nullptr, &rows_.back());
            Track(recno, std::nullopt, KeyOf(recno - 1));
            return;
        }
        size_t i = gen_.Pick(uint32_t(rows_.size()));
        Row before = rows_[i];
        auto oldKey = KeyOf(i);
        if (op == 9)
            rows_[i].deleted = !rows_[i].deleted;
        else
            rows_[i] = gen_.Next();
        Change(uint32_t(i + 1), &before, &rows_[i]);
        Track(uint32_t(i + 1), oldKey, KeyOf(i));
    }

    void ExpectHolds(int step) {
        Entries got = Read(*index_);
        std::multiset<std::pair<std::string, uint32_t>> have(got.begin(), got.end());
        if (GetParam().unique) {
            std::multiset<std::pair<std::string, uint32_t>> held(holder_.begin(), holder_.end());
            ASSERT_TRUE(have == held) << "step " << step;
        } else {
            ASSERT_TRUE(have == want_) << "step " << step;
        }
    }

    testutil::TempDir dir_;
    RandomRows gen_{20261215};
    std::vector<Row> rows_;
    std::unique_ptr<IndexFile> index_;
    std::multiset<std::pair<std::string, uint32_t>> want_;
    std::map<std::string, uint32_t> holder_;
};

// Thousands of appends and key changes through PlanChange (the tree three
// levels deep): after every one the checker finds nothing, and the index
// holds exactly what it must; at the end the table agrees, a rebuild gives
// the same keys, and removing every entry leaves a sound empty index.
TEST_P(Changes, LongRandomSequencesKeepTheIndexRight) {
    Start(1500);
    for (int step = 0; step < 1500; ++step) {
        RandomStep();
        auto faults = index_->Check(nullptr);
        ASSERT_TRUE(faults.empty()) << "step " << step << ": " << faults[0];
        if (step % 10 == 0) ExpectHolds(step);
        if (HasFatalFailure()) return;
    }
    ExpectHolds(-1);

    if (!GetParam().unique) {
        WriteTable(dir_.File("people.dbf"), rows_);
        auto driver = OpenTable(dir_.File("people.dbf"));
        auto faults = CheckIndexFile(*index_, driver.get());
        EXPECT_TRUE(faults.empty()) << faults[0];
        IndexPlan plan;
        PlanIndexRebuild(*index_, *driver, plan);
        Apply(*index_, plan);
        EXPECT_TRUE(CheckIndexFile(*index_, driver.get()).empty());
        ExpectHolds(-2);
    }

    Entries all = Read(*index_);
    std::shuffle(all.begin(), all.end(), std::mt19937(7));
    int n = 0;
    for (auto& [k, r] : all) {
        (void)k;
        Change(r, &rows_[r - 1], nullptr);
        if (++n % 50 == 0 || n == int(all.size())) {
            auto faults = index_->Check(nullptr);
            ASSERT_TRUE(faults.empty()) << "after " << n << " removals: " << faults[0];
        }
    }
    EXPECT_TRUE(Read(*index_).empty());
}

// Perl XBase reads the file we wrote and changed: the same keys for the
// same records in the same order. Numbers come back through its own decoding
// of the format's number keys.
TEST_P(Changes, PerlXBaseReadsTheSameKeysInTheSameOrder) {
    if (testutil::RunCommand("perl -MXBase::Index -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "Perl XBase (Debian libdbd-xbase-perl) is not installed";
    Start(800);
    for (int step = 0; step < 600; ++step) RandomStep();
    ASSERT_TRUE(index_->Check(nullptr).empty());

    // Numbers, and in a .ndx dates (as Julian day numbers), come back as numbers.
    std::string expr = GetParam().expr;
    bool ndx = GetParam().format == &kNdx;
    bool number = expr == "AMOUNT" || (ndx && expr == "BORN");
    std::string script = dir_.File("read.pl");
    testutil::WriteFileBytes(script,
                             "use XBase::Index;\n"
                             "my $i = XBase::Index->new($ARGV[0], type => $ARGV[1]) or die XBase::Index->errstr;\n"
                             "$i->prepare_select;\n"
                             "while (my ($k, $v) = $i->fetch) { print \"$k\\t$v\\n\"; }\n");
    std::string out;
    ASSERT_EQ(testutil::RunCommand("perl " + script + " " + index_->Path() + " " + (number ? "N" : "C"), &out), 0);

    std::string want;
    std::vector<double> numbers;
    for (auto& [k, r] : Read(*index_)) {
        std::string key = k;
        if (number) {
            char buf[64];
            const Row& row = rows_[r - 1];
            double v = expr == "AMOUNT" ? (row.blankAmount ? 0.0 : row.amount)
                                        : (row.born == 0 ? 0.0 : double(row.born) + kJulianOfDayZero);
            std::snprintf(buf, sizeof buf, "%.15g", v);
            numbers.push_back(GetParam().descending ? -v : v);
            key = buf;
        }
        want += key + "\t" + std::to_string(r) + "\n";
    }
    EXPECT_EQ(out.size(), want.size());
    EXPECT_TRUE(out == want) << "Perl XBase reads another order";
    // The stored encodings sort as the numbers and dates they stand for.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

INSTANTIATE_TEST_SUITE_P(SingleKeyIndex, Changes, testing::ValuesIn(kCases), CaseName);


// The stored key of each kind of value, as the owning programs write it:
// .ndx numbers and dates as doubles (dates as Julian day numbers), .ntx
// numbers as zero-filled STR() text with negative ones turned (c -> 0x5C - c),
// dates as DTOS() text.
TEST(SingleKeyIndex, KeysAreStoredInEachFormatsOwnEncoding) {
    auto dbl = [](double v) {
        std::string out(8, '\0');
        std::memcpy(out.data(), &v, 8);  // the test machine is little-endian, as the files are
        return out;
    };
    struct KeyCase {
        const Format* format;
        const char* expr;
        Row row;
        std::string want;
    } cases[] = {
        {&kNtx, "AMOUNT", {"", 12.5}, "000012.50"},
        {&kNtx, "AMOUNT", {"", -12.5}, ",,,,+*.',"},
        {&kNtx, "AMOUNT", {"", -0.001}, "000000.00"},
        {&kNtx, "AMOUNT", {"", 123456.789}, "123456.79"},
        {&kNtx, "BORN", {"", 0, false, DayNumber(1987, 3, 9)}, "19870309"},
        {&kNtx, "BORN", {}, "        "},
        {&kNtx, "NAME", {"Lee"}, "Lee         "},
        {&kNdx, "AMOUNT", {"", -12.5}, dbl(-12.5)},
        {&kNdx, "BORN", {"", 0, false, DayNumber(1970, 1, 1)}, dbl(2440588)},
        {&kNdx, "BORN", {}, dbl(0)},
        {&kNdx, "UPPER(NAME)", {"Lee"}, "LEE         "},
    };
    testutil::TempDir dir;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.format->ext) + " " + c.expr);
        std::string path = dir.File(std::string("k.") + c.format->ext);
        c.format->create(path, c.expr, Context(), false);
        auto index = c.format->open(path, Context());
        EXPECT_EQ(index->KeyOf(0, RowRecord(c.row, 1)), c.want);
        ASSERT_EQ(index->Orders().size(), 1u);
        EXPECT_EQ(index->Orders()[0].Name, "k");
        EXPECT_EQ(index->Orders()[0].KeyExpression, c.expr);
        EXPECT_EQ(index->Orders()[0].KeyLength, int(c.want.size()));
    }
}

uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The header's counters move as the owners' do: the .ntx update counter
// with every change, the .ndx block count with every new block (new blocks
// at the end of the file). Pages a .ntx change frees go to its list of
// unused pages and are taken again before the file grows.
TEST(SingleKeyIndex, HeaderCountersAndUnusedPagesFollowTheFormats) {
    testutil::TempDir dir;
    RandomRows gen(50);
    std::vector<Row> rows = MakeRows(5, 400);

    auto ndx = Build(dir, kNdx, "NAME", false, rows);
    std::string before = testutil::ReadFileBytes(ndx->Path());
    EXPECT_EQ(before.size(), size_t(U32(before, 4)) * 512);
    for (int i = 0; i < 200; ++i) {
        rows.push_back(gen.Next());
        IndexPlan plan;
        ndx->PlanChange(uint32_t(rows.size()), nullptr, &*std::make_unique<RowRecord>(rows.back(), uint32_t(rows.size())), plan);
        Apply(*ndx, plan);
    }
    std::string after = testutil::ReadFileBytes(ndx->Path());
    EXPECT_GT(U32(after, 4), U32(before, 4));
    EXPECT_EQ(after.size(), size_t(U32(after, 4)) * 512);

    auto ntx = Build(dir, kNtx, "NAME", false, rows);
    auto counter = [&] { return uint16_t(uint8_t(testutil::ReadFileBytes(ntx->Path())[2]) | uint8_t(testutil::ReadFileBytes(ntx->Path())[3]) << 8); };
    uint16_t built = counter();
    Entries all = Read(*ntx);
    for (size_t i = 0; i < all.size(); ++i) {
        uint32_t r = all[i].second;
        IndexPlan plan;
        RowRecord rec(rows[r - 1], r);
        ntx->PlanChange(r, &rec, nullptr, plan);
        Apply(*ntx, plan);
    }
    EXPECT_EQ(counter(), uint16_t(built + all.size()));
    std::string shrunk = testutil::ReadFileBytes(ntx->Path());
    EXPECT_NE(U32(shrunk, 8), 0u) << "no page on the list of unused pages";
    ASSERT_TRUE(ntx->Check(nullptr).empty()) << ntx->Check(nullptr)[0];
    for (size_t i = 0; i < 300; ++i) {
        uint32_t r = all[i].second;
        IndexPlan plan;
        RowRecord rec(rows[r - 1], r);
        ntx->PlanChange(r, nullptr, &rec, plan);
        Apply(*ntx, plan);
    }
    EXPECT_EQ(testutil::ReadFileBytes(ntx->Path()).size(), shrunk.size()) << "the file grew while pages were unused";
    EXPECT_TRUE(ntx->Check(nullptr).empty());
}

// A .ndx whose header counts fewer blocks than the file holds (a stale
// count) would hand out its last block, the rightmost leaf after a rebuild,
// at the next split: the change that needs a new block is refused as damage
// naming the file, and that leaf stays as it was.
TEST(SingleKeyIndex, AStaleNdxBlockCountIsNotHandedOut) {
    testutil::TempDir dir;
    std::vector<Row> rows = MakeRows(12, 400);
    auto index = Build(dir, kNdx, "NAME", false, rows);
    std::string bytes = testutil::ReadFileBytes(index->Path());
    const uint32_t blocks = U32(bytes, 4);
    ASSERT_EQ(bytes.size(), size_t(blocks) * 512);
    ASSERT_NE(U32(bytes, 0), blocks - 1) << "the last block is the root";
    const std::string lastBlock = bytes.substr(bytes.size() - 512);
    bytes[4] = char(uint8_t(blocks - 1));
    bytes[5] = char(uint8_t((blocks - 1) >> 8));
    testutil::WriteFileBytes(index->Path(), bytes);
    index = kNdx.open(index->Path(), Context());

    // Keys before every other one go to the leftmost leaf until it splits.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        Row row;
        row.name = "!" + std::to_string(1000 + i);
        rows.push_back(row);
        RowRecord rec(rows.back(), uint32_t(rows.size()));
        IndexPlan plan;
        try {
            index->PlanChange(uint32_t(rows.size()), nullptr, &rec, plan);
        } catch (const IndexDamaged& e) {
            EXPECT_NE(std::string(e.what()).find(index->Path()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("the header counts"), std::string::npos) << e.what();
            refused = true;
            break;
        }
        Apply(*index, plan);
    }
    EXPECT_TRUE(refused) << "a split went through with a stale block count";
    EXPECT_EQ(testutil::ReadFileBytes(index->Path()).substr(bytes.size() - 512), lastBlock);
}

// Changes applied through the journal: a committed one is in the file, a
// rolled-back one leaves every byte (and the length) as it was, splits and
// new pages included.
TEST(SingleKeyIndex, PlansApplyThroughTheJournalAndRollBackWhole) {
    for (const Format* f : {&kNdx, &kNtx}) {
        SCOPED_TRACE(f->ext);
        testutil::TempDir dir;
        RandomRows gen(110);
        std::vector<Row> rows = MakeRows(11, 300);
        auto index = Build(dir, *f, "UPPER(NAME)+DTOS(BORN)", false, rows);
        ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        for (int i = 0; i < 120; ++i) {
            rows.push_back(gen.Next());
            uint32_t recno = uint32_t(rows.size());
            RowRecord rec(rows.back(), recno);
            IndexPlan plan;
            index->PlanChange(recno, nullptr, &rec, plan);
            std::string old = testutil::ReadFileBytes(index->Path());
            File table;
            table.Open(dir.File("people.dbf"), true);
            Change change(table, dir.File("people.dbf"));
            ApplyIndexPlan(change, *index, plan);
            if (i % 3 == 0) {
                change.Rollback();
                EXPECT_TRUE(testutil::ReadFileBytes(index->Path()) == old) << "change " << i;
                rows.back().name = "gone";  // never indexed
            } else {
                change.Commit();
            }
        }
        DisarmFaultsForTesting();
        WriteTable(dir.File("people.dbf"), rows);
        std::vector<Row> kept = rows;
        for (size_t i = 300; i < kept.size(); ++i)
            if (kept[i].name == "gone") kept[i].deleted = true;
        auto driver = OpenTable(dir.File("people.dbf"));
        // Records whose change was rolled back are the only ones missing.
        auto faults = CheckIndexFile(*index, driver.get());
        size_t lacking = 0;
        for (const auto& fault : faults) lacking += fault.find("lacks the key") != std::string::npos;
        EXPECT_EQ(lacking, faults.size()) << faults[0];
        EXPECT_EQ(lacking, 40u);
    }
}

// Damaged or foreign files are refused at open with a sentence naming the
// file; a damaged page stops a walk with the same kind of sentence (never a
// crash or a loop) and is reported by the checker.
TEST(SingleKeyIndex, DamagedFilesAreRefusedNamingTheFile) {
    struct Damage {
        const Format* format;
        size_t at;            // offset of the bytes to write; npos: cut the file to `cut`
        std::string bytes;
        const char* message;  // part of the error
        bool atOpen;          // refused at open (else: when walking the tree)
        size_t cut = 0;
    } cases[] = {
        {&kNdx, std::string::npos, "", "too short", true, 100},
        {&kNdx, 12, std::string("\0\0", 2), "header is damaged", true},
        {&kNdx, 14, std::string("\xC8\0", 2), "header is damaged", true},
        {&kNdx, 16, std::string("\x02\0", 2), "header is damaged", true},
        {&kNdx, 0, std::string("\xE7\x03\0\0", 4), "header is damaged", true},
        {&kNdx, 24, std::string("AMOUNT\0", 7), "numeric keys, but the file holds character keys", true},
        {&kNdx, 24, std::string("MYUDF(NAME)\0", 12), "MYUDF(NAME) cannot be kept", true},
        {&kNtx, std::string::npos, "", "too short", true, 700},
        {&kNtx, 0, std::string("\x99\0", 2), "signature", true},
        {&kNtx, 12, std::string("\x05\0", 2), "header is damaged", true},
        {&kNtx, 4, std::string("\x39\x30\0\0", 4), "root page", true},
        {&kNtx, 22, std::string("BORN\0", 5), "does not give the keys", true},
        // Pages: a key count beyond the page, a child that points back up.
        {&kNdx, 512 * 1, std::string("\x0F\x27\0\0", 4), "more than a block holds", false},
        {&kNtx, 1024 * 1, std::string("\x0F\x27", 2), "more than a page holds", false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(std::string(d.format->ext) + " " + d.message);
        testutil::TempDir dir;
        std::vector<Row> rows = MakeRows(3, 200);
        auto index = Build(dir, *d.format, "NAME", false, rows);
        std::string path = index->Path();
        index.reset();
        std::string bytes = testutil::ReadFileBytes(path);
        if (d.at == std::string::npos)
            bytes.resize(d.cut);
        else
            bytes.replace(d.at, d.bytes.size(), d.bytes);
        testutil::WriteFileBytes(path, bytes);
        try {
            auto reopened = d.format->open(path, Context());
            ASSERT_FALSE(d.atOpen) << "opened";
            try {
                Read(*reopened);
                ADD_FAILURE() << "read a damaged page";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
            }
            auto faults = reopened->Check(nullptr);
            ASSERT_FALSE(faults.empty());
            EXPECT_NE(faults[0].find(d.message), std::string::npos) << faults[0];
        } catch (const Error& e) {
            EXPECT_TRUE(d.atOpen) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
        }
    }
}

// A branch entry that points back at the root: the walk stops with a
// fault instead of looping.
TEST(SingleKeyIndex, APageReachedTwiceIsAFaultNotALoop) {
    for (const Format* f : {&kNdx, &kNtx}) {
        SCOPED_TRACE(f->ext);
        testutil::TempDir dir;
        std::vector<Row> rows = MakeRows(4, 600);
        auto index = Build(dir, *f, "NAME", false, rows);
        std::string bytes = testutil::ReadFileBytes(index->Path());
        uint32_t root = U32(bytes, f == &kNdx ? 0 : 4);
        size_t page = f == &kNdx ? size_t(root) * 512 : root;
        // The first child of the root (a branch page's first entry) points at the root.
        size_t firstEntry = f == &kNdx ? page + 4 : page + uint8_t(bytes[page + 2]) + (uint8_t(bytes[page + 3]) << 8);
        std::memcpy(bytes.data() + firstEntry, &root, 4);
        testutil::WriteFileBytes(index->Path(), bytes);
        EXPECT_THROW(Read(*index), Error);
        auto faults = index->Check(nullptr);
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults[0].find("reached twice"), std::string::npos) << faults[0];
    }
}


// A kill at any write call of a journaled change that splits pages leaves,
// after recovery, the index as it was or as the change made it, and sound.
TEST(SingleKeyIndex, AKillAtAnyWriteLeavesTheOldOrTheNewIndex) {
    for (const Format* f : {&kNdx, &kNtx}) {
        SCOPED_TRACE(f->ext);
        testutil::TempDir dir;
        RandomRows gen(210);
        std::vector<Row> rows = MakeRows(21, 300);
        std::string path = Build(dir, *f, "NAME", false, rows)->Path();
        std::string table = dir.File("people.dbf");
        // A new record whose key splits a page (three or more page writes).
        auto plan = [&](IndexFile& index, const Row& row) {
            IndexPlan p;
            RowRecord rec(row, uint32_t(rows.size() + 1));
            index.PlanChange(uint32_t(rows.size() + 1), nullptr, &rec, p);
            return p;
        };
        Row row;
        for (;;) {
            row = gen.Next();
            auto index = f->open(path, Context());
            IndexPlan p = plan(*index, row);
            if (p.Writes.size() >= 3) break;
            Apply(*index, p);
            rows.push_back(row);
        }
        auto change = [&] {
            auto index = f->open(path, Context());
            IndexPlan p = plan(*index, row);
            File tableFile;
            tableFile.Open(table, true);
            Change change(tableFile, table);
            ApplyIndexPlan(change, *index, p);
            change.Commit();
        };
        std::string old = testutil::ReadFileBytes(path);
        ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        change();
        uint64_t calls = FaultCallsForTesting();
        DisarmFaultsForTesting();
        std::string changed = testutil::ReadFileBytes(path);
        ASSERT_NE(changed, old);
        for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
            for (uint64_t k = 0; k < calls; ++k) {
                testutil::WriteFileBytes(path, old);
                int code = testutil::RunInChild([&] {
                    ArmFaultsForTesting({act, k, 0, false});
                    change();
                });
                ASSERT_EQ(code, kFaultExitCode) << "call " << k;
                RecoverAtOpen(table);
                std::string now = testutil::ReadFileBytes(path);
                EXPECT_TRUE(now == old || now == changed) << "kill " << int(act) << " at call " << k << " of " << calls;
                auto faults = f->open(path, Context())->Check(nullptr);
                EXPECT_TRUE(faults.empty()) << faults[0];
            }
        }
    }
}


// The checker finds what is wrong: a key the table no longer gives, a
// record the table lacks, keys out of order in a page, and in a .ntx a page
// that is neither in the tree nor unused.
TEST(SingleKeyIndex, TheCheckerFindsStaleKeysAndBrokenPages) {
    for (const Format* f : {&kNdx, &kNtx}) {
        SCOPED_TRACE(f->ext);
        testutil::TempDir dir;
        std::vector<Row> rows = MakeRows(8, 20);  // one leaf page in both formats
        auto index = Build(dir, *f, "NAME", false, rows);
        ASSERT_TRUE(CheckIndexFile(*index, OpenTable(dir.File("people.dbf")).get()).empty());
        auto has = [](const std::vector<std::string>& faults, const char* what) {
            for (const auto& fault : faults)
                if (fault.find(what) != std::string::npos) return true;
            return false;
        };

        std::vector<Row> changed = rows;
        changed[3].name = "Changed";
        WriteTable(dir.File("people.dbf"), changed);
        EXPECT_TRUE(has(CheckIndexFile(*index, OpenTable(dir.File("people.dbf")).get()), "for record 4, whose key is"));
        WriteTable(dir.File("people.dbf"), std::vector<Row>(rows.begin(), rows.begin() + 15));
        EXPECT_TRUE(has(CheckIndexFile(*index, OpenTable(dir.File("people.dbf")).get()), "which the table does not have"));

        // Two neighbouring keys of the leaf trade places.
        Entries all = Read(*index);
        size_t i = 0;
        while (all[i].first == all[i + 1].first) ++i;
        std::string bytes = testutil::ReadFileBytes(index->Path());
        size_t a = bytes.find(all[i].first, f == &kNdx ? 512 : 1024);
        size_t b = bytes.find(all[i + 1].first, f == &kNdx ? 512 : 1024);
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        bytes.replace(a, all[i + 1].first.size(), all[i + 1].first);
        bytes.replace(b, all[i].first.size(), all[i].first);
        if (f == &kNtx) bytes += std::string(1024, '\0');
        testutil::WriteFileBytes(index->Path(), bytes);
        auto faults = index->Check(nullptr);
        EXPECT_TRUE(has(faults, "after the greater key"));
        EXPECT_EQ(has(faults, "neither in the tree nor in the list of unused pages"), f == &kNtx);
    }
}

}  // namespace
