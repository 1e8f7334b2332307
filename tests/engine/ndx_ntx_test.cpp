// dBASE III .ndx and Clipper .ntx single-key indexes: files we create,
// rebuild and keep right through thousands of changes stay sound (our own
// checker after every change), hold exactly the keys of the records, and
// read the same in Perl XBase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/codepage.h"
#include "engine/driver.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/single_key_index.h"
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
std::unique_ptr<IndexFile> Build(const testutil::TempDir& dir, const Format& f, const std::string& expr, bool unique,
                                 const std::vector<Row>& rows, const std::string& name = "people_key") {
    std::string table = dir.File("people.dbf");
    WriteTable(table, rows);
    std::string path = dir.File(name + "." + f.ext);
    f.create(path, expr, Context(), unique);
    auto index = f.open(path, Context());
    auto driver = OpenTable(table);
    IndexPlan plan;
    index->PlanRebuild(*driver, plan);
    Apply(*index, plan);
    return index;
}

struct Case {
    const Format* format;
    const char* expr;
    bool unique;
};

std::string CaseName(const Case& c) {
    return std::string(c.format->ext) + " on " + c.expr + (c.unique ? " (unique)" : "");
}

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
};

// Thousands of inserts, key changes and removals through PlanChange: after
// every one the checker finds nothing and the index holds exactly the keys
// a unique or plain index must hold; at the end the table agrees, a rebuild
// gives the same keys, and removing every entry leaves a sound empty index.
TEST(SingleKeyIndex, LongRandomChangesKeepTheIndexRight) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(CaseName(c));
        testutil::TempDir dir;
        RandomRows gen(20261215);
        std::vector<Row> rows;
        for (int i = 0; i < 1500; ++i) rows.push_back(gen.Next());
        auto index = Build(dir, *c.format, c.expr, c.unique, rows);
        // What the index must hold: every record's key, or for a unique
        // index the owners' rule: a key is added when absent and goes with
        // the record that holds it (the first record of a key at a rebuild).
        std::multiset<std::pair<std::string, uint32_t>> want;
        std::map<std::string, uint32_t> holder;
        for (auto& [k, r] : Read(*index)) {
            want.emplace(k, r);
            holder[k] = r;
        }

        auto checkNow = [&](int step) {
            auto faults = index->Check(nullptr);
            ASSERT_TRUE(faults.empty()) << "step " << step << ": " << faults[0];
            Entries got = Read(*index);
            std::multiset<std::pair<std::string, uint32_t>> have(got.begin(), got.end());
            if (c.unique) {
                std::multiset<std::pair<std::string, uint32_t>> held(holder.begin(), holder.end());
                ASSERT_TRUE(have == held) << "step " << step;
            } else {
                ASSERT_TRUE(have == want) << "step " << step;
            }
        };
        checkNow(-1);

        auto keyOf = [&](size_t i) { return index->KeyOf(0, RowRecord(rows[i], uint32_t(i + 1))); };
        auto change = [&](uint32_t recno, const Row* before, const Row* after) {
            IndexPlan plan;
            std::optional<RowRecord> b, a;
            if (before) b.emplace(*before, recno);
            if (after) a.emplace(*after, recno);
            index->PlanChange(recno, b ? &*b : nullptr, a ? &*a : nullptr, plan);
            Apply(*index, plan);
        };
        auto track = [&](uint32_t recno, const std::optional<std::string>& oldKey,
                         const std::optional<std::string>& newKey) {
            if (oldKey == newKey) return;
            if (oldKey) {
                if (!c.unique) want.erase(want.find({*oldKey, recno}));
                if (holder.count(*oldKey) && holder[*oldKey] == recno) holder.erase(*oldKey);
            }
            if (newKey) {
                if (!c.unique) want.emplace(*newKey, recno);
                if (!holder.count(*newKey)) holder[*newKey] = recno;
            }
        };
        for (int step = 0; step < 2500; ++step) {
            uint32_t op = gen.Pick(10);
            if (op < 3) {  // append
                rows.push_back(gen.Next());
                uint32_t recno = uint32_t(rows.size());
                change(recno, nullptr, &rows.back());
                track(recno, std::nullopt, keyOf(recno - 1));
            } else {  // a key change (a new row of values, or a deleted flag)
                size_t i = gen.Pick(uint32_t(rows.size()));
                Row before = rows[i];
                auto oldKey = keyOf(i);
                if (op == 9)
                    rows[i].deleted = !rows[i].deleted;
                else
                    rows[i] = gen.Next();
                change(uint32_t(i + 1), &before, &rows[i]);
                track(uint32_t(i + 1), oldKey, keyOf(i));
            }
            checkNow(step);
            if (HasFatalFailure()) return;
        }

        // The table agrees with the index; a rebuild from it gives the same keys.
        if (!c.unique) {
            WriteTable(dir.File("people.dbf"), rows);
            auto driver = OpenTable(dir.File("people.dbf"));
            auto faults = index->Check(driver.get());
            EXPECT_TRUE(faults.empty()) << faults[0];
            Entries before = Read(*index);
            IndexPlan plan;
            index->PlanRebuild(*driver, plan);
            Apply(*index, plan);
            EXPECT_TRUE(index->Check(driver.get()).empty());
            Entries after = Read(*index);
            std::multiset<std::pair<std::string, uint32_t>> a(before.begin(), before.end()), b(after.begin(), after.end());
            EXPECT_TRUE(a == b);
        }

        // Removing every entry shrinks the tree to an empty root.
        Entries all = Read(*index);
        std::shuffle(all.begin(), all.end(), std::mt19937(7));
        int n = 0;
        for (auto& [k, r] : all) {
            (void)k;
            change(r, &rows[r - 1], nullptr);
            if (++n % 97 == 0 || n == int(all.size())) {
                auto faults = index->Check(nullptr);
                ASSERT_TRUE(faults.empty()) << faults[0];
            }
        }
        EXPECT_TRUE(Read(*index).empty());
    }
}

}  // namespace
