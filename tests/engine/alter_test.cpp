// Changing a table's structure: the conversion of values, the plan's edits
// and checks, the loss report of a dry run, and the alter itself over a
// table of every index and memo kind (dBASE III .ndx + .dbt, dBASE IV .mdx
// + .dbt, FoxPro 2 .cdx + .fpt, Visual FoxPro .cdx + .fpt), checked by the
// indexes' own check, by the peers, at each of its write calls, and against
// another process that has the table open or holds a record lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/io/fault_env.h"
#include "engine/io/file.h"
#include "engine/io/locks.h"
#include "engine/table/alter.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

using namespace engine;
using dbftest::Rows;

namespace {

using Folder = std::map<std::string, std::string>;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The folder holds exactly `files` again (a working folder a killed alter
// left is removed too).
void ResetFolder(const std::string& dir, const Folder& files) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

bool OnlyFiles(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (!e.is_regular_file()) return false;
    return true;
}

FieldChanges Set(TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges ch(d.Fields().size());
    for (const auto& [i, v] : values) ch[size_t(i)] = v;
    return ch;
}

NewField Field(const char* name, char type, int width = 0, int dec = 0, bool nullable = false) {
    return NewField{name, type, width, dec, nullable};
}

// "people.dbf" (NAME C(10), AGE N(3,0), BORN D, CODE C(8), NOTE M), 30
// records: memos on every third, every fifth deleted; CODE holds numbers as
// text, some not numbers. Indexes: one on UPPER(NAME), one on AGE.
struct Kind {
    std::string label;
    NewTableFormat format;
    DbfFamily family;
    std::string memoName;
    std::string indexName;
    Folder files;
};

IndexContext ContextOf(TableDriver& d) {
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(d);
    ctx.Alias = "people";
    ctx.Codepage = &d.Codepage();
    ctx.Writable = true;
    return ctx;
}

Kind MakeKind(const std::string& label, NewTableFormat format) {
    testutil::TempDir dir;
    const std::string table = dir.File("people.dbf");
    const bool fox = format == NewTableFormat::FoxPro2 || format == NewTableFormat::VisualFoxPro;
    Kind k{label, format, fox ? DbfFamily::FoxPro : DbfFamily::dBASE, fox ? "people.fpt" : "people.dbt", "", {}};
    NewTableDefinition def;
    def.Format = format;
    def.Fields = {Field("NAME", 'C', 10), Field("AGE", 'N', 3), Field("BORN", 'D'), Field("CODE", 'C', 8),
                  Field("NOTE", 'M')};
    CreateTable(table, def);
    {
        auto d = OpenDbf(table, k.family);
        for (int i = 0; i < 30; ++i) {
            FieldChanges ch = Set(*d, {{0, Value::MakeText("Name" + std::to_string(100 + (i * 7) % 30))},
                                       {1, Value::MakeInt(i * 3 % 50)},
                                       {2, Value::MakeDate(DayNumber(1990 + i, 1 + i % 12, 1 + i % 28))}});
            if (i % 4 != 1) ch[3] = Value::MakeText(i % 6 == 2 ? "n/a" : std::to_string(i * 25) + ".5");
            if (i % 3 == 0) ch[4] = Value::MakeText("note " + std::to_string(i) + std::string(size_t(i * 11), 'x'));
            d->Append(ch);
        }
        const IndexContext ctx = ContextOf(*d);
        if (format == NewTableFormat::Dbase3) {
            CreateNdx(dir.File("people.ndx"), "UPPER(NAME)", ctx, false);
            k.indexName = "people.ndx";
        } else if (format == NewTableFormat::Dbase4) {
            CreateMdx(dir.File("people.mdx"), "people",
                      {{"NAME", "UPPER(NAME)", "", false, false, 0}, {"AGE", "AGE", "", false, false, 0}}, ctx, 512);
            k.indexName = "people.mdx";
        } else {
            testutil::WriteFileBytes(dir.File("people.cdx"),
                                     testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10, 0, false},
                                                         {"AGE", "AGE", "", 8, 0, false, false}}));
            k.indexName = "people.cdx";
        }
    }
    if (format != NewTableFormat::Dbase3) {
        std::string bytes = testutil::ReadFileBytes(table);
        bytes[28] = char(bytes[28] | 1);
        testutil::WriteFileBytes(table, bytes);
    }
    auto d = OpenDbf(table, k.family);
    EXPECT_FALSE(d->ReadOnly()) << label << ": " << Joined(d->ReadOnlyReasons());
    d->Reindex();
    for (uint32_t i = 0; i < 30; i += 5) d->Delete(i);
    d.reset();
    k.files = testutil::FolderBytes(dir.Path());
    return k;
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        MakeKind("dBASE III", NewTableFormat::Dbase3), MakeKind("dBASE IV", NewTableFormat::Dbase4),
        MakeKind("FoxPro 2", NewTableFormat::FoxPro2), MakeKind("Visual FoxPro", NewTableFormat::VisualFoxPro)};
    return kinds;
}

std::unique_ptr<TableDriver> Open(const testutil::TempDir& dir, const Kind& k) {
    return OpenDbf(dir.File("people.dbf"), k.family);
}

AlterPlan PlanFor(const std::string& path, const std::vector<AlterEdit>& edits) {
    auto d = OpenDbf(path, FindCompanion(path, ".fpt").empty() ? DbfFamily::dBASE : DbfFamily::FoxPro);
    AlterPlan plan = CurrentStructure(*d);
    ApplyEdits(plan, edits);
    return plan;
}

AlterEdit Add(NewField f, const char* after = "") {
    AlterEdit e;
    e.What = AlterEdit::Add;
    e.Field = f;
    e.After = after;
    return e;
}
AlterEdit Drop(const char* name) {
    AlterEdit e;
    e.What = AlterEdit::Drop;
    e.Name = name;
    return e;
}
AlterEdit Rename(const char* from, const char* to) {
    AlterEdit e;
    e.What = AlterEdit::Rename;
    e.Name = from;
    e.NewName = to;
    return e;
}
AlterEdit Retype(NewField f) {
    AlterEdit e;
    e.What = AlterEdit::Retype;
    e.Field = f;
    return e;
}

// Every record (deleted ones too, marked) and the names in each order.
std::string State(TableDriver& d) {
    std::string out;
    std::vector<uint8_t> rec(d.RecordSize());
    for (uint32_t s = 0; s < d.SlotCount(); ++s) {
        bool deleted = false;
        if (!d.ReadSlot(s, rec.data(), deleted)) break;
        out += deleted ? "*" : " ";
        for (size_t f = 0; f < d.Fields().size(); ++f) out += dbftest::Canon(d.GetValue(rec.data(), int(f))) + "|";
        out += "\n";
    }
    for (size_t o = 0; o < d.Orders().size(); ++o) {
        out += "order " + d.Orders()[o].Name + ":";
        d.ForEachInOrder(o, [&](uint32_t slot) { return out += " " + std::to_string(slot), true; });
        out += "\n";
    }
    return out;
}

// The alter most tests make: CITY added after NAME, AGE kept, CODE from
// text to N(8,1), BORN to text, NOTE kept; nothing lost but the values of
// CODE that are not numbers.
std::vector<AlterEdit> CommonEdits() {
    return {Add(Field("CITY", 'C', 12), "NAME"), Retype(Field("CODE", 'N', 8, 1)), Retype(Field("BORN", 'C', 10))};
}

}  // namespace

// Every conversion the alter makes, with what it loses.
TEST(AlterConvert, TableOfCases) {
    RegionalSettings rs;  // dd.MM.yyyy, decimal comma
    struct Case {
        Value v;
        NewField from, to;
        std::string want;
        ConvertLoss loss;
    };
    const NewField c10 = Field("X", 'C', 10), c3 = Field("X", 'C', 3), n52 = Field("X", 'N', 5, 2),
                   n60 = Field("X", 'N', 6, 0), d = Field("X", 'D'), l = Field("X", 'L'), m = Field("X", 'M'),
                   t = Field("X", 'T'), i = Field("X", 'I'), y = Field("X", 'Y'), g = Field("X", 'G');
    Value stored = Value::MakeFloat(12.5);
    stored.s = "12.50";
    const std::vector<Case> cases = {
        // numbers <-> text
        {Value::MakeInt(42), n60, c10, "s:42", ConvertLoss::None},
        {stored, n52, c10, "s:12.5", ConvertLoss::None},
        {Value::MakeInt(1234567), n60, c3, "s:123", ConvertLoss::Cut},
        {Value::MakeText(" 17 "), c10, n60, "n:17", ConvertLoss::None},
        {Value::MakeText("3.25"), c10, n52, "n:3.25", ConvertLoss::None},
        {Value::MakeText("3,25"), c10, n52, "n:3.25", ConvertLoss::None},
        {Value::MakeText("3.256"), c10, n52, "n:3.26", ConvertLoss::Cut},
        {Value::MakeText("12.5"), c10, n60, "n:13", ConvertLoss::Cut},
        {Value::MakeText("n/a"), c10, n60, "~", ConvertLoss::NotConvertible},
        {Value::MakeText("7.9"), c10, i, "n:8", ConvertLoss::Cut},
        {Value::MakeText("1.23456"), c10, y, "n:1.2346", ConvertLoss::Cut},
        // dates <-> text
        {Value::MakeDate(DayNumber(2001, 2, 3)), d, c10, "s:2001-02-03", ConvertLoss::None},
        {Value::MakeText("2001-02-03"), c10, d, "d:2001-02-03", ConvertLoss::None},
        {Value::MakeText("03.02.2001"), c10, d, "d:2001-02-03", ConvertLoss::None},
        {Value::MakeText("2001-02-30"), c10, d, "~", ConvertLoss::NotConvertible},
        {Value::MakeDateTime(int64_t(DayNumber(2001, 2, 3)) * kMsPerDay + 3600000), t, d, "d:2001-02-03",
         ConvertLoss::Cut},
        {Value::MakeDate(DayNumber(2001, 2, 3)), d, t, "t:2001-02-03T00:00:00", ConvertLoss::None},
        {Value::MakeText("2001-02-03T04:05:06"), c10, t, "t:2001-02-03T04:05:06", ConvertLoss::None},
        {Value::MakeInt(20010203), n60, d, "~", ConvertLoss::NotConvertible},
        // logical <-> text
        {Value::MakeBool(true), l, c10, "s:T", ConvertLoss::None},
        {Value::MakeText("yes"), c10, l, "b:T", ConvertLoss::None},
        {Value::MakeText(" F"), c10, l, "b:F", ConvertLoss::None},
        {Value::MakeText("maybe"), c10, l, "~", ConvertLoss::NotConvertible},
        // memo <-> text
        {Value::MakeText("a long memo text"), m, c10, "s:a long mem", ConvertLoss::Cut},
        {Value::MakeText("short"), c10, m, "s:short", ConvertLoss::None},
        {Value::MakeText("Жанна Петрова"), m, c3, "s:Жан", ConvertLoss::Cut},
        // binary
        {Value::MakeBytes("\x01\x02"), g, c10, "~", ConvertLoss::NotConvertible},
        {Value::MakeText("x"), c10, g, "~", ConvertLoss::NotConvertible},
        // blanks stay blank
        {Value::MakeNull(), c10, n60, "~", ConvertLoss::None},
    };
    for (const Case& c : cases) {
        ConvertLoss loss = ConvertLoss::None;
        const Value got = ConvertValue(c.v, c.from, c.to, rs, loss);
        EXPECT_EQ(dbftest::Canon(got), c.want) << dbftest::Canon(c.v) << " " << c.from.Type << " -> " << c.to.Type
                                               << "(" << c.to.Width << "," << c.to.Decimals << ")";
        EXPECT_EQ(int(loss), int(c.loss)) << dbftest::Canon(c.v) << " -> " << c.to.Type;
    }
}

// The edits apply in their order against the list as it stands; faults name
// the edit or the field.
TEST(AlterPlanEdits, ApplyInOrderAndCheckTheFormatsRules) {
    const Kind& k = Kinds()[0];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    const std::string path = dir.File("people.dbf");
    AlterPlan plan = PlanFor(path, {Rename("age", "YEARS"), Retype(Field("YEARS", 'C', 4)), Drop("NOTE"),
                                    Add(Field("ID", 'N', 6), "name"), Add(Field("LAST", 'L'))});
    std::string got;
    for (const AlterField& f : plan.Fields)
        got += f.Field.Name + ":" + f.Field.Type + std::to_string(f.Field.Width) + "<" + std::to_string(f.From) + " ";
    EXPECT_EQ(got, "NAME:C10<0 ID:N6<-1 YEARS:C4<1 BORN:D0<2 CODE:C8<3 LAST:L0<-1 ");
    EXPECT_TRUE(CheckAlterPlan(plan).empty()) << Joined(CheckAlterPlan(plan));

    struct Bad {
        std::vector<AlterEdit> edits;
        std::string message;  // a part of the error or of the first fault
    };
    const std::vector<Bad> bad = {
        {{Drop("NOPE")}, "Cannot remove the field 'NOPE': the table has no such field"},
        {{Add(Field("name", 'C', 5))}, "Cannot add the field 'name': the table has a field of that name"},
        {{Add(Field("X", 'C', 5), "NOPE")}, "after 'NOPE': the table has no such field"},
        {{Rename("NAME", "AGE")}, "to 'AGE': the table has a field of that name"},
        {{Retype(Field("NOPE", 'C', 5))}, "Cannot change the type of 'NOPE'"},
        {{Retype(Field("AGE", 'N', 30))}, "Field 'AGE'"},
        {{Add(Field("T1", 'T'))}, "dBASE III has no type 'T'"},
        {{Add(Field("BAD NAME", 'C', 4))}, "Field 'BAD NAME'"},
        {{Drop("NAME"), Drop("AGE"), Drop("BORN"), Drop("CODE"), Drop("NOTE")}, "A table needs at least one field"},
    };
    for (const Bad& b : bad) {
        std::string message;
        try {
            AlterPlan p = PlanFor(path, b.edits);
            std::vector<std::string> faults = CheckAlterPlan(p);
            if (!faults.empty()) message = faults[0];
        } catch (const Error& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(b.message), std::string::npos) << "got: " << message;
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
}

// A dry run reads every record and reports what each field would lose,
// with counts and the first records; it writes nothing beside the table.
TEST(AlterDryRun, ReportsLossesPerFieldAndWritesNothing) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        const std::string path = dir.File("people.dbf");
        const AlterPlan plan = PlanFor(path, {Retype(Field("NAME", 'C', 5)), Retype(Field("CODE", 'N', 4, 0)),
                                              Retype(Field("AGE", 'D')), Drop("NOTE")});
        AlterOptions options;
        const AlterReport r = DryRunAlter(path, plan, options);
        EXPECT_EQ(r.Records, 30u);
        const std::string report = Joined(DescribeAlterReport(r));
        // NAME: "Name1xx" to 5 characters, every record. CODE: "n/a" in
        // records 3, 9, 15, 21, 27, the numbers rounded to no decimals. AGE:
        // no number is a date. NOTE: its 10 memos go.
        EXPECT_NE(report.find("Field 'NAME': 30 values cut; first records 1, 2, 3, 4, 5"), std::string::npos) << report;
        EXPECT_NE(report.find("Field 'CODE':"), std::string::npos) << report;
        EXPECT_NE(report.find("values not convertible (left blank)"), std::string::npos) << report;
        EXPECT_NE(report.find("Field 'AGE': 30 values not convertible (left blank)"), std::string::npos) << report;
        EXPECT_NE(report.find("Field 'NOTE': 10 values removed with the field; first records 1, 4, 7, 10, 13"),
                  std::string::npos)
            << report;
        uint64_t codeCut = 0, codeLarge = 0, codeBad = 0;
        for (const AlterLoss& l : r.Losses)
            if (l.Field == "CODE") codeCut = l.Cut, codeLarge = l.TooLarge, codeBad = l.NotConvertible;
        EXPECT_EQ(codeBad, 5u);
        // The 17 numbers ("0.5" to "700.5") lose their half.
        EXPECT_EQ(codeCut, 17u);
        EXPECT_EQ(codeLarge, 0u);
        // Tags on AGE (a date now) go with the alter; NAME's changes width.
        EXPECT_FALSE(r.DroppedTags.empty());
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
        EXPECT_TRUE(OnlyFiles(dir.Path()));
    }
}

// Create -> append -> alter -> read, per format: our reading, the index
// check and the peers agree with the values converted.
TEST(Alter, AddsRetypesAndKeepsEveryRecordMemoAndIndex) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        const std::string path = dir.File("people.dbf");
        const Rows before = dbftest::ReadRows(*Open(dir, k));
        AlterOptions options;
        options.AllowLoss = true;
        const AlterReport r = AlterTable(path, PlanFor(path, CommonEdits()), options);
        EXPECT_EQ(r.Records, 30u);
        ASSERT_EQ(r.Losses.size(), 1u) << Joined(DescribeAlterReport(r));
        EXPECT_EQ(r.Losses[0].Field, "CODE");
        EXPECT_EQ(r.Losses[0].NotConvertible, 5u);
        EXPECT_TRUE(r.DroppedTags.empty()) << Joined(DescribeAlterReport(r));
        EXPECT_TRUE(OnlyFiles(dir.Path()));
        EXPECT_FALSE(PathExists(path + "-journal"));

        auto d = Open(dir, k);
        EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        ASSERT_EQ(d->Fields().size(), 6u);
        EXPECT_EQ(d->Fields()[1].Name, "CITY");
        EXPECT_EQ(d->Fields()[4].StoredType.substr(0, 1), "N");
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        EXPECT_EQ(d->DeletedCount(), 6u);
        const Rows after = dbftest::ReadRows(*d);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            const auto& b = before[i];
            const auto& a = after[i];
            EXPECT_EQ(a[0], b[0]);
            EXPECT_EQ(a[1], "~");
            EXPECT_EQ(a[2], b[1]);
            EXPECT_EQ(a[3], b[2] == "~" ? "~" : "s:" + b[2].substr(2));  // d:YYYY-MM-DD -> text
            const std::string code = b[3];
            if (code == "~" || code == "s:n/a") EXPECT_EQ(a[4], "~");
            else EXPECT_EQ(a[4], "n:" + code.substr(2));
            EXPECT_EQ(a[5], b[4]);
        }
        // The kept orders list the records by the new values.
        ASSERT_FALSE(d->Orders().empty());
        std::vector<std::string> names;
        std::vector<uint8_t> rec(d->RecordSize());
        d->ForEachInOrder(0, [&](uint32_t slot) {
            bool deleted = false;
            d->ReadSlot(slot, rec.data(), deleted);
            names.push_back(dbftest::Canon(d->GetValue(rec.data(), 0)));
            return true;
        });
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        EXPECT_GE(names.size(), after.size());
        // The table takes new records with memos in the new layout.
        d->Append(Set(*d, {{0, Value::MakeText("Zed")}, {1, Value::MakeText("Kyiv")}, {5, Value::MakeText("memo")}}));
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        d.reset();

        Rows theirs;
        std::string err;
        ASSERT_TRUE(dbftest::DbfreadRows(path, 1252, theirs, &err)) << err;
        EXPECT_EQ(theirs, dbftest::ReadRows(*Open(dir, k)));
        if (k.format == NewTableFormat::Dbase4) continue;  // python3-dbf reads no dBASE IV memo
        std::string out;
        const char* script = R"PY(
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
print(len(t), sum(1 for r in t if dbf.is_deleted(r)), ' '.join(t.field_names))
t.close()
)PY";
        ASSERT_EQ(dbftest::RunScript(testutil::SystemPython(), script, &out, path), 0) << out;
        EXPECT_EQ(out, "31 6 name city age born code note\n");
    }
}

// Visual FoxPro: fields that may hold NULL gain or lose the mark; a blank
// stays blank. python3-dbf reads the fields, their NULL marks and values.
TEST(Alter, VisualFoxProNullFlags) {
    testutil::TempDir dir;
    const std::string path = dir.File("v.dbf");
    NewTableDefinition def;
    def.Format = NewTableFormat::VisualFoxPro;
    def.Fields = {Field("A", 'C', 5, 0, true), Field("B", 'N', 4, 0), Field("V", 'V', 10)};
    CreateTable(path, def);
    {
        auto d = OpenDbf(path, DbfFamily::FoxPro);
        d->Append(Set(*d, {{0, Value::MakeText("one")}, {1, Value::MakeInt(1)}, {2, Value::MakeText("var")}}));
        d->Append(Set(*d, {{1, Value::MakeInt(2)}}));
    }
    AlterOptions options;
    AlterTable(path,
               PlanFor(path, {Retype(Field("A", 'C', 8)), Retype(Field("B", 'N', 6, 1, true)),
                              Add(Field("N", 'I', 0, 0, true), "A"), Retype(Field("V", 'C', 6))}),
               options);
    auto d = OpenDbf(path, DbfFamily::FoxPro);
    ASSERT_EQ(d->Fields().size(), 4u);
    EXPECT_FALSE(d->Fields()[0].Nullable);
    EXPECT_TRUE(d->Fields()[1].Nullable);
    EXPECT_TRUE(d->Fields()[2].Nullable);
    EXPECT_EQ(dbftest::ReadRows(*d), (Rows{{"s:one", "~", "n:1", "s:var"}, {"~", "~", "n:2", "~"}}));
    std::string out;
    const char* script = R"PY(
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
print(t.structure())
for r in t: print([r[i] for i in (0, 2, 3)])
t.close()
)PY";
    ASSERT_EQ(dbftest::RunScript(testutil::SystemPython(), script, &out, path), 0) << out;
    EXPECT_EQ(out, "['a C(8)', 'n I null', 'b N(6,1) null', 'v C(6)']\n['one     ', 1.0, 'var   ']\n"
                   "['        ', 2.0, '      ']\n");
}

// Tags whose keys name a removed, renamed or retyped field: listed, and the
// alter is refused unless they may go; then their index file goes whole and
// the header no longer announces it.
TEST(Alter, TagsOnChangedFieldsAreRefusedOrDropped) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        const std::string path = dir.File("people.dbf");
        const AlterPlan plan = PlanFor(path, {Rename("NAME", "FULLNAME")});
        AlterOptions options;
        try {
            AlterTable(path, plan, options);
            ADD_FAILURE() << "the alter went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("which is renamed to FULLNAME"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
        EXPECT_TRUE(OnlyFiles(dir.Path()));

        // Only the tag on NAME goes: a .cdx/.mdx keeps its tag on AGE,
        // rebuilt; the .ndx of dBASE III, whose one order it was, goes.
        options.DropTags = true;
        const bool single = k.format == NewTableFormat::Dbase3;
        const AlterReport dry = DryRunAlter(path, plan, options);
        const AlterReport r = AlterTable(path, plan, options);
        ASSERT_EQ(r.DroppedTags.size(), 1u) << Joined(DescribeAlterReport(r));
        EXPECT_EQ(Joined(DescribeAlterReport(dry)), Joined(DescribeAlterReport(r)));
        EXPECT_EQ(r.DroppedTags[0].IndexFile + ":" + r.DroppedTags[0].Tag, k.indexName + (single ? ":people" : ":NAME"));
        EXPECT_EQ(PathExists(dir.File(k.indexName)), !single);
        EXPECT_TRUE(OnlyFiles(dir.Path()));
        auto d = Open(dir, k);
        EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        std::string orders;
        for (const TableOrder& o : d->Orders()) orders += o.Name + "=" + o.KeyExpression + ";";
        EXPECT_EQ(orders, single ? "" : "AGE=AGE;");
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        EXPECT_EQ(d->Fields()[0].Name, "FULLNAME");
        EXPECT_EQ(testutil::ReadFileBytes(path)[28] & 1, single ? 0 : 1);
        if (!single) {
            // The kept tag walks the records in AGE order.
            std::vector<uint8_t> rec(d->RecordSize());
            int64_t last = -1;
            bool ordered = true;
            d->ForEachInOrder(0, [&](uint32_t slot) {
                bool deleted = false;
                d->ReadSlot(slot, rec.data(), deleted);
                const Value v = d->GetValue(rec.data(), 1);
                const int64_t age = v.kind == Value::Int ? v.i : int64_t(v.d);
                ordered = ordered && age >= last;
                last = age;
                return true;
            });
            EXPECT_TRUE(ordered);
        }
    }
}

// Values would be lost: refused unless allowed, nothing written.
TEST(Alter, LossyAlterRefusedUnlessAllowed) {
    const Kind& k = Kinds()[2];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    const std::string path = dir.File("people.dbf");
    AlterOptions options;
    try {
        AlterTable(path, PlanFor(path, {Drop("NOTE")}), options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("values would be lost; Field 'NOTE': 10 values removed"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    EXPECT_TRUE(OnlyFiles(dir.Path()));
    options.AllowLoss = true;
    AlterTable(path, PlanFor(path, {Drop("NOTE")}), options);
    // No memo field is left: the memo file goes.
    EXPECT_FALSE(PathExists(dir.File(k.memoName)));
    auto d = Open(dir, k);
    EXPECT_EQ(d->Fields().size(), 4u);
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

// A memo field added to a table without a memo file: the file comes with it.
TEST(Alter, AMemoFieldBringsItsMemoFile) {
    testutil::TempDir dir;
    const std::string path = dir.File("plain.dbf");
    NewTableDefinition def;
    def.Format = NewTableFormat::Dbase3;
    def.Fields = {Field("NAME", 'C', 20)};
    CreateTable(path, def);
    OpenDbf(path, DbfFamily::dBASE)->Append({Value::MakeText("long text here")});
    AlterOptions options;
    AlterTable(path, PlanFor(path, {Retype(Field("NAME", 'M'))}), options);
    EXPECT_TRUE(PathExists(dir.File("plain.dbt")));
    EXPECT_EQ(dbftest::ReadRows(path), (Rows{{"s:long text here"}}));
    Rows theirs;
    ASSERT_TRUE(dbftest::DbfreadRows(path, 1252, theirs));
    EXPECT_EQ(theirs, (Rows{{"s:long text here"}}));
}

// Every format with its own types: the values of the fields kept come back
// as they were, the retyped ones converted, and dbfread reads the same.
TEST(Alter, EveryFormatsOwnTypes) {
    struct FormatCase {
        NewTableFormat format;
        std::vector<NewField> extra;
        std::vector<Value> values;
        std::vector<std::string> extraAfter;  // canonical, after the alter
    };
    const Value when = Value::MakeDateTime(int64_t(DayNumber(2020, 1, 2)) * kMsPerDay + 3723000);
    const std::vector<FormatCase> cases = {
        {NewTableFormat::Dbase3, {}, {}, {}},
        {NewTableFormat::Dbase4, {Field("F", 'F', 8, 3)}, {Value::MakeFloat(1.25)}, {"n:1.25"}},
        {NewTableFormat::Dbase7, {Field("I", 'I'), Field("O", 'O'), Field("TS", '@')},
         {Value::MakeInt(-7), Value::MakeFloat(2.5), when}, {"n:-7", "n:2.5", "t:2020-01-02T01:02:03"}},
        {NewTableFormat::FoxPro2, {Field("F", 'F', 8, 3)}, {Value::MakeFloat(1.25)}, {"n:1.25"}},
        // (no B: dbfread takes it for a memo field)
        {NewTableFormat::VisualFoxPro, {Field("I", 'I'), Field("Y", 'Y'), Field("T", 'T')},
         {Value::MakeInt(-7), Value::MakeFloat(3.5), when}, {"n:-7", "n:3.5", "t:2020-01-02T01:02:03"}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(NewTableFormatTitle(c.format));
        testutil::TempDir dir;
        const std::string path = dir.File("t.dbf");
        NewTableDefinition def;
        def.Format = c.format;
        def.Fields = {Field("NAME", 'C', 10), Field("QTY", 'N', 5, 1), Field("BORN", 'D'), Field("OK", 'L')};
        for (const NewField& f : c.extra) def.Fields.push_back(f);
        CreateTable(path, def);
        {
            auto d = OpenDbf(path, DbfFamily::dBASE);
            FieldChanges ch = {Value::MakeText("Ann"), Value::MakeFloat(12.5), Value::MakeDate(DayNumber(2001, 2, 3)),
                               Value::MakeBool(true)};
            for (const Value& v : c.values) ch.push_back(v);
            d->Append(ch);
            d->Append(FieldChanges(def.Fields.size()));
        }
        AlterOptions options;
        AlterTable(path,
                   PlanFor(path, {Retype(Field("QTY", 'C', 6)), Retype(Field("BORN", 'C', 10)), Retype(Field("OK", 'C', 1)),
                                  Add(Field("MORE", 'N', 4), "NAME")}),
                   options);
        auto d = OpenDbf(path, DbfFamily::dBASE);
        std::vector<std::string> first = {"s:Ann", "~", "s:12.5", "s:2001-02-03", "s:T"};
        for (const std::string& e : c.extraAfter) first.push_back(e);
        const Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], first);
        // Blank, but Visual FoxPro's binary numbers have no blank: 0.
        for (const std::string& v : rows[1]) EXPECT_TRUE(v == "~" || (v == "n:0" && c.format == NewTableFormat::VisualFoxPro)) << v;
        if (c.format == NewTableFormat::Dbase7) continue;  // dbfread reads no dBASE 7 header
        Rows theirs;
        std::string err;
        ASSERT_TRUE(dbftest::DbfreadRows(path, 1252, theirs, &err)) << err;
        ASSERT_EQ(theirs.size(), 2u);
        EXPECT_EQ(theirs[0], rows[0]);
    }
}

// The table's code page mark stays, and text is cut by characters in it.
TEST(Alter, KeepsTheCodePage) {
    testutil::TempDir dir;
    const std::string path = dir.File("ru.dbf");
    NewTableDefinition def;
    def.Format = NewTableFormat::Dbase4;
    def.CodePage = 866;
    def.Fields = {Field("NAME", 'C', 20), Field("N", 'N', 3)};
    CreateTable(path, def);
    OpenDbf(path, DbfFamily::dBASE)->Append({Value::MakeText("Пётр Иванов"), Value::MakeInt(5)});
    const char mark = testutil::ReadFileBytes(path)[29];
    AlterOptions options;
    options.AllowLoss = true;
    const AlterReport r = AlterTable(path, PlanFor(path, {Retype(Field("NAME", 'C', 4)), Retype(Field("N", 'C', 2))}), options);
    EXPECT_EQ(Joined(DescribeAlterReport(r)), "Field 'NAME': 1 value cut; record 1\n");
    EXPECT_EQ(testutil::ReadFileBytes(path)[29], mark);
    EXPECT_EQ(dbftest::ReadRows(path), (Rows{{"s:Пётр", "s:5"}}));
    Rows theirs;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(path, 866, theirs, &err)) << err;
    EXPECT_EQ(theirs, (Rows{{"s:Пётр", "s:5"}}));
}

// A working folder that a killed alter left (its process is gone) is
// removed by the next alter of a table in that folder; one of a live
// process is not.
TEST(Alter, RemovesTheWorkingFolderAKilledAlterLeft) {
    const Kind& k = Kinds()[0];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string left = dir.File(".varnock-alter-" + std::to_string(gone) + "-3");
    const std::string live = dir.File(".varnock-alter-" + std::to_string(getppid()) + "-0");
    for (const std::string& f : {left, live}) {
        std::filesystem::create_directory(f);
        testutil::WriteFileBytes(f + "/people.dbf", "half a table");
    }
    AlterOptions options;
    AlterTable(dir.File("people.dbf"), PlanFor(dir.File("people.dbf"), {Add(Field("X", 'L'))}), options);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(live + "/people.dbf"));
}

// A plan made for other fields (the table was altered since) is refused.
TEST(Alter, APlanForOtherFieldsIsRefused) {
    const Kind& k = Kinds()[1];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    const std::string path = dir.File("people.dbf");
    const AlterPlan stale = PlanFor(path, {Add(Field("X", 'L'))});
    AlterOptions options;
    options.AllowLoss = true;
    AlterTable(path, PlanFor(path, {Drop("CODE")}), options);
    const Folder now = testutil::FolderBytes(dir.Path());
    for (bool dry : {true, false}) {
        try {
            if (dry) DryRunAlter(path, stale, options);
            else AlterTable(path, stale, options);
            ADD_FAILURE() << "the stale plan went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("its fields are no longer the ones the change was planned for"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == now);
}

// A cancelled alter leaves every file as it was, and no working folder.
TEST(Alter, CancelledLeavesEveryFileAsItWas) {
    const Kind& k = Kinds()[3];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    Progress progress;
    progress.Cancel();
    AlterOptions options;
    options.Work = &progress;
    const std::string path = dir.File("people.dbf");
    EXPECT_THROW(AlterTable(path, PlanFor(path, CommonEdits()), options), Cancelled);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    EXPECT_TRUE(OnlyFiles(dir.Path()));
}

// Every write call of the alter in turn fails with ENOSPC, ends the process,
// or ends it in the middle of its write: afterwards the table is the old
// one or the new one whole, its indexes check clean, and no journal stays.
TEST(AlterCrash, AtEveryWriteCall) {
    // Every kind with the common edits; and a .cdx that keeps one of its
    // two tags (the other names a renamed field).
    struct Case {
        size_t kind;
        std::vector<AlterEdit> edits;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < Kinds().size(); ++i) cases.push_back({i, CommonEdits()});
    cases.push_back({2, {Rename("NAME", "FULLNAME")}});
    for (const Case& cs : cases) {
        const Kind& k = Kinds()[cs.kind];
        SCOPED_TRACE(k.label + (cs.edits.size() == 1 ? ", one tag dropped" : ""));
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        const std::string path = dir.File("people.dbf");
        const AlterPlan plan = PlanFor(path, cs.edits);
        AlterOptions options;
        options.AllowLoss = true;
        options.DropTags = true;
        const std::string before = State(*Open(dir, k));
        ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        AlterTable(path, plan, options);
        const uint64_t calls = FaultCallsForTesting();
        DisarmFaultsForTesting();
        const std::string after = State(*Open(dir, k));
        ASSERT_NE(before, after);
        ASSERT_GT(calls, 5u);

        for (uint64_t c = 0; c < calls; ++c) {
            ResetFolder(dir.Path(), k.files);
            ArmFaultsForTesting({FaultPlan::Fail, c, ENOSPC, false});
            bool failed = false;
            try {
                AlterTable(path, plan, options);
            } catch (const Error&) {
                failed = true;
            }
            DisarmFaultsForTesting();
            const std::string now = State(*Open(dir, k));
            if (failed) {
                EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files) << "ENOSPC at call " << c;
                EXPECT_TRUE(OnlyFiles(dir.Path())) << "ENOSPC at call " << c;
            } else {
                // Only a removal after the commit can fail without undoing it.
                EXPECT_EQ(now, after) << "ENOSPC at call " << c;
            }
        }
        for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
            const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
            for (uint64_t c = 0; c < calls; ++c) {
                ResetFolder(dir.Path(), k.files);
                int code = testutil::RunInChild([&] {
                    ArmFaultsForTesting({act, c, 0, false});
                    AlterTable(path, plan, options);
                });
                ASSERT_EQ(code, kFaultExitCode) << how << " at call " << c;
                ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync in the recovery either
                auto d = Open(dir, k);                                  // the open rolls back
                const std::string now = State(*d);
                const std::string faults = Joined(d->CheckIndexes());
                DisarmFaultsForTesting();
                EXPECT_TRUE(now == before || now == after) << how << " at call " << c << " of " << calls << ":\n" << now;
                EXPECT_EQ(faults, "") << how << " at call " << c;
                EXPECT_FALSE(PathExists(path + "-journal")) << how << " at call " << c;
                if (now == before) {
                    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files) << how << " at call " << c;
                } else {
                    Rows theirs;
                    std::string err;
                    EXPECT_TRUE(dbftest::DbfreadRows(path, 1252, theirs, &err)) << how << " at call " << c << err;
                }
            }
        }
    }
}

// An open that waited while an alter held the table reads the files the
// alter put under the table's names, not the old table file it first opened.
TEST(AlterTwoProcesses, AnOpenThatWaitedForTheAlterReadsTheNewTable) {
    const Kind& k = Kinds()[2];
    testutil::TempDir dir, done;
    ResetFolder(dir.Path(), k.files);
    ResetFolder(done.Path(), k.files);
    AlterOptions options;
    options.AllowLoss = true;
    AlterTable(done.File("people.dbf"), PlanFor(done.File("people.dbf"), CommonEdits()), options);
    const std::string after = State(*OpenDbf(done.File("people.dbf"), k.family));
    const std::string path = dir.File("people.dbf");
    File holder;  // the alter's hold on the table
    holder.Open(path, true);
    ASSERT_TRUE(holder.TryLock(locks::kOpenLockByte, 1, true));
    std::string seen;
    std::thread opener([&] { seen = State(*Open(dir, k)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the open waits for the hold
    for (const auto& [name, bytes] : testutil::FolderBytes(done.Path())) {
        testutil::WriteFileBytes(dir.File("." + name + ".new"), bytes);
        std::filesystem::rename(dir.File("." + name + ".new"), dir.File(name));
    }
    holder.Close();
    opener.join();
    EXPECT_EQ(seen, after);
}

// While another process has the table open, or another program holds a
// record lock, the alter is refused and nothing is written.
TEST(AlterTwoProcesses, RefusedWhileAnotherProcessHasTheTableOpenOrARecordLocked) {
    const Kind& k = Kinds()[2];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    const std::string path = dir.File("people.dbf");
    const AlterPlan plan = PlanFor(path, CommonEdits());
    AlterOptions options;
    options.AllowLoss = true;
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    auto holdInChild = [&](const std::function<void()>& hold) {
        pid_t pid = fork();
        if (pid == 0) {
            hold();
            char c = 1;
            if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(toParent[0], &c, 1), 1);
        return pid;
    };
    auto release = [&](pid_t pid) {
        char c = 1;
        EXPECT_EQ(write(toChild[1], &c, 1), 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };

    std::unique_ptr<TableDriver> held;
    pid_t pid = holdInChild([&] { held = Open(dir, k); });
    try {
        AlterTable(path, plan, options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("open in another window or program"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    EXPECT_TRUE(OnlyFiles(dir.Path()));
    release(pid);

    pid = holdInChild([&] {
        File* f = new File;  // kept open until the child ends
        f->Open(path, true);
        if (!f->TryLock(locks::kCdxHeaderLock - 5, 1, true)) _exit(3);
    });
    try {
        AlterTable(path, plan, options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(kRecordLocked), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    EXPECT_TRUE(OnlyFiles(dir.Path()));
    release(pid);
    AlterTable(path, plan, options);
    EXPECT_EQ(Open(dir, k)->Fields().size(), 6u);
}

// Tables whose structure is not changed here say so before anything is
// read: a text table described by a schema file.
TEST(Alter, OtherTablesAreRefusedWithAMessage) {
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File("p.sch"), "[p]\r\nFILETYPE=VARYING\r\nCHARSET=ansi\r\nDELIMITER=\"\r\n"
                                                "SEPARATOR=,\r\nField1=Name,CHAR,10,00,0\r\n");
    testutil::WriteFileBytes(dir.File("p.txt"), "\"Anna\"\r\n");
    auto d = OpenDriver(dir.Path() + "/", "p.txt");
    try {
        CurrentStructure(*d);
        ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("described by a schema file (p.sch)"), std::string::npos) << e.what();
    }
}
