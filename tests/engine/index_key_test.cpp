// Index key expressions and FoxPro compound indexes: keys computed from the
// records equal the keys that the owning programs stored, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "engine/xbase/index/cdx.h"
#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/xbase_expr.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

// A record of four columns, as a table in code page 1251 would hold it.
class FakeRecord : public XbaseRecord {
public:
    // Returns a fixed value for each column position, in the order FakeFields lists them. Every
    // index from 5 upward falls to the default and yields the SALARY value -7.25.
    XbaseValue Field(int index) const override {
        switch (index) {
        case 0: return XbaseValue::Char("Smith     ");  // NAME C10
        case 1: {  // AGE N3
            XbaseValue v = XbaseValue::Num(42);
            return v;
        }
        case 2: return XbaseValue::Dat(DayNumber(1987, 3, 9));  // BORN D
        case 3: return XbaseValue::Bool(true);                   // MARRIED L
        case 4: return XbaseValue::Char("\xEA\xE8\xE5\xE2  ");     // CITY C6, "киев" in 1251
        default: return XbaseValue::Num(-7.25);                  // SALARY N8.2
        }
    }
    // Reads the public flag below, so one class serves both the live and the deleted record in the
    // FOR-clause cases.
    bool Deleted() const override { return deleted; }
    // Fixed at 17, which the "STR(RECNO(),6)" case expects as "    17".
    uint32_t RecNo() const override { return 17; }
    bool deleted = false;
};

// Entries are name, type, width, decimals and a flag, in the same order as FakeRecord::Field.
// "City" is written in mixed case while expressions say CITY, and "people->name" is lowercase, so
// the cases expect names to match regardless of case.
std::vector<XbaseField> FakeFields() {
    return {{"NAME", XbaseValue::Character, 10, 0, false}, {"AGE", XbaseValue::Numeric, 3, 0, false},
            {"BORN", XbaseValue::Date, 8, 0, false},       {"MARRIED", XbaseValue::Logical, 1, 0, false},
            {"City", XbaseValue::Character, 6, 0, false},  {"SALARY", XbaseValue::Numeric, 8, 2, false}};
}

// Parses with the alias PEOPLE and code page 1251, as the record's bytes assume. The default
// record is a temporary that lives until the caller's full expression ends, so Evaluate may use
// it.
XbaseValue Eval(const std::string& text, const XbaseRecord& rec = FakeRecord()) {
    XbaseExpression e = XbaseExpression::Parse(text, FakeFields(), "PEOPLE", CodePage::Get(1251));
    return e.Evaluate(rec);
}

// Each case checks three things: the value is of Character type, its bytes, and ResultLength, the
// width the parser predicts before any record is read. The width is -1 where it depends on the
// data, as with ALLTRIM. For "NAME-CITY", the '-' joins the two values and moves the left side's
// trailing blanks to the end: "Smith", then the four city bytes, then 5+2 blanks, 16 in all.
// STR(SALARY,3) rounds -7.25 to " -7". STR(123456,3) cannot fit and gives stars.
TEST(XbaseExpression, CharacterKeysAsTheFormatsBuildThem) {
    struct Case {
        const char* text;
        std::string want;
        int length;  // the fixed length the reader predicts, -1 for none
    } cases[] = {
        {"NAME", "Smith     ", 10},
        {"people->name", "Smith     ", 10},
        {"UPPER(NAME)", "SMITH     ", 10},
        {"UPPER(CITY)", "\xCA\xC8\xC5\xC2  ", 6},  // Cyrillic letters change case too
        {"LOWER(NAME)+DTOS(BORN)", "smith     19870309", 18},
        {"NAME-CITY", "Smith\xEA\xE8\xE5\xE2       ", 16},
        {"STR(AGE,5)", "   42", 5},
        {"STR(SALARY,8,2)", "   -7.25", 8},
        {"STR(SALARY,3)", " -7", 3},
        {"STR(AGE)", "        42", 10},
        {"STR(123456,3)", "***", 3},
        {"SUBSTR(NAME,2,3)", "mit", 3},
        {"SUBS(NAME,4)", "th     ", 7},
        {"LEFT(NAME,2)+RIGHT(DTOS(BORN),4)", "Sm0309", 6},
        {"ALLTRIM(NAME)+'|'", "Smith|", -1},
        {"PADL(TRIM(NAME),7)", "  Smith", 7},
        {"PADR(TRIM(NAME),7,'.')", "Smith..", 7},
        {"PADC('ab',6,'*')", "**ab**", 6},
        {"IIF(MARRIED,'Y','N')+IIF(AGE>40,'old','new')", "Yold", 4},
        {"DTOC(BORN)", "03/09/87", 8},
        {"DTOC(BORN,1)", "19870309", 8},
        {"BINTOC(AGE)", std::string("\x80\x00\x00\x2A", 4), 4},
        {"BINTOC(-1,2)", std::string("\x7F\xFF", 2), 2},
        {"STR(YEAR(BORN),4)+STR(MONTH(BORN),2)+STR(DAY(BORN),2)", "1987 3 9", 8},
        {"STR(RECNO(),6)", "    17", 6},
        {"DTOS(CTOD('12/31/99'))", "19991231", 8},
        {"DTOS(BORN+30)", "19870408", 8},
        {"DTOS({^2001-02-03})", "20010203", 8},
        {"DTOS({})", "        ", 8},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the expression text.
        SCOPED_TRACE(c.text);
        XbaseExpression e = XbaseExpression::Parse(c.text, FakeFields(), "PEOPLE", CodePage::Get(1251));
        XbaseValue v = e.Evaluate(FakeRecord());
        EXPECT_EQ(v.type, XbaseValue::Character);
        EXPECT_EQ(v.s, c.want);
        EXPECT_EQ(e.ResultLength(), c.length);
    }
}

// Every expression is evaluated twice, once on a live record and once on a copy whose deleted flag
// is set. The arithmetic case works out for AGE 42: 42*2-4 = 80, 42/2 = 21 and 42%5 = 2. The "=="
// cases expect an exact match that still accepts NAME's trailing blanks against 'Smith'.
TEST(XbaseExpression, ConditionsOfForClauses) {
    FakeRecord deleted;
    deleted.deleted = true;
    struct Case {
        const char* text;
        bool live, dead;
    } cases[] = {
        {".NOT.DELETED()", true, false},
        {"!DELETED()", true, false},
        {"NOT DELETED() AND AGE >= 42", true, false},
        {"DELETED() .OR. NAME = 'Sm'", true, true},  // "=" compares as far as the right side goes
        {"NAME == 'Sm'", false, false},
        {"NAME == 'Smith'", true, true},
        {"'mit' $ NAME", true, true},
        {"EMPTY(CITY) .OR. MARRIED", true, true},
        {"BORN < {^1990-01-01} .AND. SALARY # 0", true, true},
        {"AGE*2-4 = 80 .AND. AGE/2 = 21 .AND. AGE%5 = 2", true, true},
        {"-AGE < 0 .AND. (AGE <> 41)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Eval(c.text).b, c.live);
        EXPECT_EQ(Eval(c.text, deleted).b, c.dead);
    }
}

// Each text must fail in Parse itself with Error, so an index built on it is refused before any
// record is evaluated. The list ends with the empty text.
TEST(XbaseExpression, RefusesWhatItCannotEvaluateExactly) {
    const char* texts[] = {
        "MYKEY(NAME)",         // a user-defined function
        "ORDERS->NAME",        // another table
        "NOSUCH",              // no such field
        "NAME +",              // cut short
        "NAME + AGE",          // types that do not add
        "UPPER(AGE)",          // wrong argument
        "IIF(MARRIED, 'Y', 1)",
        "TTOC(BORN)",          // a form that depends on settings
        "'open",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(XbaseExpression::Parse(text, FakeFields(), "PEOPLE", CodePage::Get(1251)), Error);
    }
}

// CdxKey turns a value into a fixed-length byte string, and comparing these strings as bytes must
// give the same order as comparing the values. The doubles cross zero and the sign change at
// length 8. The integers set the integer flag and use 4-byte keys.
TEST(CdxKeyEncoding, OrderOfKeysIsTheOrderOfValues) {
    // Byte order of the encoded keys must follow the values' order.
    std::vector<double> numbers = {-1e9, -2.5, -1, -0.001, 0, 0.001, 1, 2.5, 1e9};
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        EXPECT_LT(CdxKey(XbaseValue::Num(numbers[i]), 8), CdxKey(XbaseValue::Num(numbers[i + 1]), 8)) << numbers[i];
    std::vector<int> ints = {-100000, -1, 0, 1, 300, 70000};
    for (size_t i = 0; i + 1 < ints.size(); ++i) {
        XbaseValue a = XbaseValue::Num(ints[i]), b = XbaseValue::Num(ints[i + 1]);
        a.integer = b.integer = true;
        EXPECT_LT(CdxKey(a, 4), CdxKey(b, 4)) << ints[i];
    }
    EXPECT_LT(CdxKey(XbaseValue::Dat(DayNumber(1999, 12, 31)), 8), CdxKey(XbaseValue::Dat(DayNumber(2000, 1, 1)), 8));
    // Julian day 2451545 is 2000-01-01.
    EXPECT_EQ(CdxKey(XbaseValue::Dat(DayNumber(2000, 1, 1)), 8), std::string("\xC1\x42\xB4\x2C\x80\x00\x00\x00", 8));
    // Character keys are padded with blanks to the requested length: "ab" at 4 becomes "ab  ".
    EXPECT_EQ(CdxKey(XbaseValue::Char("ab"), 4), "ab  ");
}

// Keys computed from every record of a table with the tag's expression and
// FOR clause, in index order (equal keys by record number).
std::vector<std::pair<std::string, uint32_t>> ComputedKeys(TableDriver& d, const CdxTag& tag, const std::string& alias) {
    // The key and the FOR clause are parsed against the driver's own fields, alias and code page,
    // as the owning program would have evaluated them.
    std::vector<XbaseField> fields = XbaseFieldsOf(d);
    XbaseExpression key = XbaseExpression::Parse(tag.KeyExpression, fields, alias, d.Codepage());
    // Stays empty when the tag has no FOR clause, and then every record is kept.
    std::optional<XbaseExpression> cond;
    if (!tag.ForExpression.empty()) cond = XbaseExpression::Parse(tag.ForExpression, fields, alias, d.Codepage());
    DriverRecordSource records(d);
    SourceRecord rec(records);
    std::vector<std::pair<std::string, uint32_t>> out;
    // Slots count from zero until Read fails, and the record number stored with each key comes
    // from RecNo, not from the slot.
    for (uint32_t slot = 0; rec.Read(slot); ++slot) {
        if (cond && !cond->Evaluate(rec).b) continue;
        // Encoding to the tag's KeyLength makes these bytes directly comparable with the stored
        // keys.
        out.emplace_back(CdxKey(key.Evaluate(rec), tag.KeyLength), rec.RecNo());
    }
    // Pairs compare by key first and then by record number, so equal keys end up ordered by record
    // number.
    std::stable_sort(out.begin(), out.end());
    return out;
}

// Collects each key ForEachKey reports, in the order it reports them, copying the view into an
// owned string. The callback returns true for every key.
std::vector<std::pair<std::string, uint32_t>> StoredKeys(const CdxIndex& ix, const CdxTag& tag, bool character) {
    std::vector<std::pair<std::string, uint32_t>> out;
    ix.ForEachKey(tag, character, [&](std::string_view k, uint32_t r) {
        out.emplace_back(std::string(k), r);
        return true;
    });
    return out;
}

// calls.CDX has two tags without FOR clauses over 16 records, and each tag's stored keys must
// equal the computed ones pair for pair, order included.
TEST(CdxCorpus, StoredKeysEqualTheKeysOfTheRecords) {
    VARNOCK_REQUIRE_CORPUS();
    std::string dir = testutil::CorpusPath("dbf/infused-dbf/foxprodb/");
    CdxIndex ix = CdxIndex::Load(dir + "calls.CDX");
    ASSERT_EQ(ix.Tags().size(), 2u);
    auto d = OpenDbf(dir + "calls.dbf", DbfFamily::FoxPro);
    std::vector<std::string> names;
    for (const CdxTag& tag : ix.Tags()) {
        SCOPED_TRACE(tag.Name);
        names.push_back(tag.Name);
        EXPECT_TRUE(tag.ForExpression.empty());
        auto computed = ComputedKeys(*d, tag, "calls");
        EXPECT_EQ(computed.size(), 16u);
        EXPECT_EQ(StoredKeys(ix, tag, false), computed);
    }
    // Sorted before the comparison, so this check covers the set of tag names and not the order
    // the tags are stored in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CALL_ID", "CONTACT_ID"}));
}

TEST(CdxCorpus, AnIndexThatNoLongerMatchesItsTableIsSeen) {
    // The FOR clause of COD is read; this index was left behind with one key
    // per tag while the table holds nine live records.
    VARNOCK_REQUIRE_CORPUS();
    // Here the index and the table disagree on purpose: each tag stores one key while nine records
    // pass.
    std::string dir = testutil::CorpusPath("dbf/luads-php-xbase/");
    CdxIndex ix = CdxIndex::Load(dir + "issue115.cdx");
    ASSERT_EQ(ix.Tags().size(), 2u);
    auto d = OpenDbf(dir + "issue115.dbf", DbfFamily::FoxPro);
    for (const CdxTag& tag : ix.Tags()) {
        SCOPED_TRACE(tag.Name);
        // ToUpperAscii makes the comparison ignore the letter case the clause was stored in. Only
        // COD carries a FOR clause.
        EXPECT_EQ(ToUpperAscii(tag.ForExpression), tag.Name == "COD" ? ".NOT.DELETED()" : "");
        auto stored = StoredKeys(ix, tag, true);
        auto computed = ComputedKeys(*d, tag, "issue115");
        EXPECT_EQ(stored.size(), 1u);
        EXPECT_EQ(computed.size(), 9u);
        // The one key it holds is the first record's.
        EXPECT_NE(std::find(computed.begin(), computed.end(), stored[0]), computed.end());
    }
}

// Each case overwrites a few bytes of an otherwise valid file, and loading plus walking every tag
// must end in Error. The walk sits inside EXPECT_THROW, so faults that show only while following
// pages count as well.
TEST(CdxDamage, DamagedPagesAreReportedNotFollowed) {
    VARNOCK_REQUIRE_CORPUS();
    std::string bytes = testutil::ReadFileBytes(testutil::CorpusPath("dbf/infused-dbf/foxprodb/calls.CDX"));
    struct Case {
        const char* what;
        size_t offset;
        std::string patch;
    } cases[] = {
        {"root of a tag past the end", 0x600, std::string("\x00\x00\x01\x00", 4)},
        {"root not on a page boundary", 0x600, std::string("\x10\x0a\x00\x00", 4)},
        {"leaf linked to itself", 0xa08, std::string("\x00\x0a\x00\x00", 4)},
        {"key count beyond the page", 0xa02, std::string("\xff\x00", 2)},
        {"directory root past the end", 0x0, std::string("\x00\x00\x10\x00", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so every patch applies to the unmodified file alone.
        std::string b = bytes;
        b.replace(c.offset, c.patch.size(), c.patch);
        EXPECT_THROW(
            {
                CdxIndex ix = CdxIndex::FromBytes(b, "calls.CDX");
                for (const CdxTag& tag : ix.Tags()) ix.ForEachKey(tag, false, [](std::string_view, uint32_t) { return true; });
            },
            Error);
    }
}

// Each expected entry is a tag's header fields joined by '|', listed in the order the tags are
// stored.
TEST(CdxCorpus, OrdersComeFromTheTagHeaders) {
    // Tags in the order they were made, with the options their owning
    // programs set: candidate (primary) keys, FOR clauses, key types.
    VARNOCK_REQUIRE_CORPUS();
    struct Case {
        const char* table;
        const char* index;
        std::vector<std::string> want;  // name|key|for|type|length|flags
    } cases[] = {
        {"dbf/infused-dbf/foxprodb/calls.dbf", "dbf/infused-dbf/foxprodb/calls.CDX",
         {"CALL_ID|call_id||N|4|candidate", "CONTACT_ID|contact_id||N|4|"}},
        {"dbf/luads-php-xbase/issue115.dbf", "dbf/luads-php-xbase/issue115.cdx",
         {"DENUMIRE|denumire||C|36|", "COD|cod|.NOT.DELETED()|C|4|candidate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The driver is declared before the index, so it is destroyed after it. That matters
        // because the context below holds only a pointer to the driver's code page.
        auto d = OpenDbf(testutil::CorpusPath(c.table), DbfFamily::FoxPro);
        IndexContext ctx;
        ctx.Fields = XbaseFieldsOf(*d);
        ctx.Alias = "t";
        ctx.Codepage = &d->Codepage();
        auto ix = OpenCdxFile(testutil::CorpusPath(c.index), ctx);
        std::vector<std::string> got;
        // The flag names are joined without separators. Any key type other than Character is
        // written as "N".
        for (const IndexOrder& o : ix->Orders())
            got.push_back(o.Name + "|" + o.KeyExpression + "|" + o.ForExpression + "|" +
                          (o.KeyType == XbaseValue::Character ? "C" : "N") + "|" + std::to_string(o.KeyLength) + "|" +
                          (o.Candidate ? "candidate" : "") + (o.Unique ? "unique" : "") +
                          (o.Descending ? "descending" : ""));
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
