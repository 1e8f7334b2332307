// New tables: the field-list reader, the formats' rules, the files written
// (read back by the engine and by the peers after records were added), and
// the safety of putting them in place (existing files, failures and kills at
// every call, two processes creating one table).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/io/file.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/engine/paradox_test_util.h"

using namespace engine;
using dbftest::Rows;

namespace {

// Ends every fault with a newline so a test can search all of them at once with find. An empty
// list gives "", which the rules test requires of a sound definition.
std::string Joined(const std::vector<std::string>& faults) {
    std::string s;
    for (const auto& f : faults) s += f + "\n";
    return s;
}

// Parses through ParseFieldList, so an unreadable field text throws here before CheckNewTable sees
// it. Code page 0 and no key fields are the defaults most cases use.
NewTableDefinition Definition(NewTableFormat format, const std::string& fields, int codePage = 0,
                  std::vector<std::string> keys = {}) {
    NewTableDefinition s;
    s.Format = format;
    s.Fields = ParseFieldList(fields);
    s.CodePage = codePage;
    s.KeyFields = std::move(keys);
    return s;
}

// The reader accepts blanks around names, types and widths, lower-case names, newlines as well as
// semicolons between entries, quoted names that contain spaces, and NULL or "not null" suffixes in
// either letter case.
TEST(CreateFieldList, ReadsEntriesAndRefusesWhatItCannotRead) {
    auto f = ParseFieldList(" ID N(8,0); name c( 30 ) ;\nNOTE M;\"First name\" A(20); X N(5,2) NULL; Y C(2) not null;");
    // The text ends with a semicolon, yet only six entries come back, so an empty piece after a
    // separator is skipped rather than read as a field.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].Name, "ID");
    EXPECT_EQ(f[0].Type, 'N');
    EXPECT_EQ(f[0].Width, 8);
    EXPECT_EQ(f[1].Name, "name");
    EXPECT_EQ(f[1].Type, 'C');
    EXPECT_EQ(f[1].Width, 30);
    EXPECT_EQ(f[2].Type, 'M');
    // A memo given without a width reads back with width 0, the same value any field written
    // without a width gets.
    EXPECT_EQ(f[2].Width, 0);
    EXPECT_EQ(f[3].Name, "First name");
    EXPECT_EQ(f[4].Decimals, 2);
    EXPECT_TRUE(f[4].Nullable);
    EXPECT_FALSE(f[5].Nullable);
    // A text holding only blanks, separators and newlines gives an empty list, not an error.
    EXPECT_TRUE(ParseFieldList(" ; \n ").empty());

    // Each bad text is paired with a piece of the message it must raise. Matching is by substring,
    // so the rest of the wording may change. The first two show that a message names the field by
    // its position and quotes its raw text.
    const std::pair<const char*, const char*> bad[] = {
        {"ID", "Field 1 (\"ID\"): a type is missing"},
        {"A C(3); B N(8,", "Field 2 (\"B N(8,\"): a width or decimals must be a number"},
        {"A C(3", "closing ')'"},
        {"A C(0)", "a width of 0"},
        {"\"A C(3)", "no closing quote"},
        {"A C(3) PRIMARY", "'PRIMARY' is not understood"},
        {"A C(9999999)", "must be a number"},
    };
    // If a text parses without throwing, the test fails. If the message lacks the wanted piece,
    // both the text and the full message are reported.
    for (const auto& [text, want] : bad) {
        try {
            ParseFieldList(text);
            ADD_FAILURE() << text << ": no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << text << ": " << e.what();
        }
    }
}

// ParseTag splits at '=' into name and key, then takes an optional FOR expression and the words
// UNIQUE, DESCENDING and CANDIDATE, in any letter case and with blanks around the parts.
TEST(CreateTags, TagTextsReadIntoTheirParts) {
    struct Case {
        const char* text;
        const char* name;
        const char* key;
        const char* forText;
        bool unique, descending, candidate;
    };
    // In the last case a bare DESCENDING after the FOR text still sets the flag, and the FOR text
    // ends before it. The same word inside the quoted string stays part of the condition.
    const Case cases[] = {
        {"BYNAME=UPPER(NAME)", "BYNAME", "UPPER(NAME)", "", false, false, false},
        {" b = ID  for ID > 1 unique descending", "b", "ID", "ID > 1", true, true, false},
        {"PK=ID CANDIDATE", "PK", "ID", "", false, false, true},
        // Words inside quotes and inside names are the expression's own.
        {"Q=NAME FOR NAME = \"FOR UNIQUE\"", "Q", "NAME", "NAME = \"FOR UNIQUE\"", false, false, false},
        {"U=UNIQUENESS+FORM", "U", "UNIQUENESS+FORM", "", false, false, false},
        {"D=NAME FOR 'x DESCENDING' $ NAME DESCENDING", "D", "NAME", "'x DESCENDING' $ NAME", false, true, false},
    };
    for (const Case& c : cases) {
        // Tags each failure with the tag text, because the loop alone gives no clue which case
        // failed.
        SCOPED_TRACE(c.text);
        const NewTag t = ParseTag(c.text);
        EXPECT_EQ(t.Name, c.name);
        EXPECT_EQ(t.KeyExpression, c.key);
        EXPECT_EQ(t.ForExpression, c.forText);
        EXPECT_EQ(t.Unique, c.unique);
        EXPECT_EQ(t.Descending, c.descending);
        EXPECT_EQ(t.Candidate, c.candidate);
    }
    // A text without '=' cannot be split into name and key, so it is refused.
    EXPECT_THROW(ParseTag("NOEQUALS"), Error);
}

TEST(CreateTags, ARefusedTagLeavesNoTable) {
    // The definition's check reads the expressions; one the index cannot
    // take at build time (a key longer than a .cdx key) takes the new files away.
    testutil::TempDir dir;
    NewTableDefinition def;
    def.Format = NewTableFormat::FoxPro2;
    // NAME is 250 characters wide, so the tag LONG=NAME+NAME builds a key of 500 characters.
    def.Fields = ParseFieldList("ID N(6,0); NAME C(250); NOTE M");
    def.Tags = {ParseTag("ID=ID"), ParseTag("LONG=NAME+NAME")};
    // The check accepts the definition. The refusal comes only from CreateTable, so a caller that
    // checks first must still handle an Error from the create.
    EXPECT_TRUE(CheckNewTable(def).empty());
    EXPECT_THROW(CreateTable(dir.File("t.dbf"), def), Error);
    // The folder is fully empty: no .dbf, memo or .cdx from the refused attempt remains.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // With LONG dropped, only ID=ID remains. The same name can be created at once, so the failed
    // attempt left nothing that blocks it.
    def.Tags.pop_back();
    CreateTable(dir.File("t.dbf"), def);
    EXPECT_TRUE(std::filesystem::exists(dir.File("t.cdx")));
    // Opening the new table finds the .cdx written beside it and lists its single tag as an order.
    EXPECT_EQ(OpenDbf(dir.File("t.dbf"), DbfFamily::FoxPro)->Orders().size(), 1u);
}

// Each case is one format, field text, code page and key list. The cases show limits that depend
// on the format: names up to 10 characters for dBASE III against 31 for dBASE 7, and N(20) refused
// on dBASE III while N(20,15) passes on dBASE IV.
TEST(CreateRules, EachFormatChecksNamesTypesWidthsKeysAndCodePage) {
    using F = NewTableFormat;
    struct Case {
        F format;
        const char* fields;
        int codePage;
        std::vector<std::string> keys;
        const char* fault;  // "" when the definition is sound
    };
    // The long dBASE III case has 21 character fields of 200 each, 4200 bytes in all. Paradox code
    // page 0 is refused with the same message as 1252. Key names match their fields without regard
    // to case ("a", "b" for A and B). Names that differ only in case, such as Ärger and ärger,
    // count as the same name.
    const Case cases[] = {
        {F::Dbase3, "ID N(8,0); NAME C(30); NOTE M; BORN D; OK L", 866, {}, ""},
        {F::Dbase3, "ABCDEFGHIJK C(3)", 0, {}, "at most 10 characters"},
        {F::Dbase7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABCD C(3)", 0, {}, ""},
        {F::Dbase7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABCDEF C(3)", 0, {}, "at most 31 characters"},
        {F::Dbase3, "1ST C(3)", 0, {}, "starts with a letter"},
        {F::Dbase3, "NAME C(3); Name C(4)", 0, {}, "'Name' is there twice"},
        {F::Dbase3, "ИМЯ C(3)", 1251, {}, "letters A-Z"},
        {F::Dbase3, "NAME C", 0, {}, "needs a width"},
        {F::Dbase3, "NAME C(255)", 0, {}, "1 to 254"},
        {F::Dbase3, "N N(20)", 0, {}, "1 to 19"},
        {F::Dbase4, "N N(20,15); F F(20,4)", 0, {}, ""},
        {F::Dbase4, "N N(5,4)", 0, {}, "width of at least 6"},
        {F::Dbase3, "N N(19,16)", 0, {}, "at most 15 decimals"},
        {F::Dbase3, "D D(10)", 0, {}, "fixed width 8"},
        {F::Dbase3, "D D(8); L L(1)", 0, {}, ""},
        {F::Dbase3, "C C(5,2)", 0, {}, "takes no decimals"},
        {F::Dbase3, "F F(5)", 0, {}, "no type 'F' (its types: C N D L M)"},
        {F::Dbase3, "X C(5) NULL", 0, {}, "no fields that hold NULL"},
        {F::VisualFoxPro, "X C(5) NULL; V V(10); Q Q(4); B B(8,2); Y Y; T T; I I; W W; G G", 1252, {}, ""},
        {F::FoxPro2, "Y Y", 0, {}, "no type 'Y'"},
        {F::Dbase3, "A C(200); B C(200); C C(200); D C(200); E C(200); F C(200); G C(200); H C(200); I C(200); "
                    "J C(200); K C(200); L C(200); M C(200); N C(200); O C(200); P C(200); Q C(200); R C(200); "
                    "S C(200); T C(200); U C(200)", 0, {}, "longer than dBASE III allows"},
        {F::Dbase3, "A C(3)", 65001, {}, "cannot name code page 65001"},
        {F::Dbase3, "A C(3)", 99999, {}, "Code page 99999 is not known"},
        {F::Paradox7, "A A(3)", 65001, {}, "one byte per character"},
        {F::Dbase3, "A C(3)", 0, {"A"}, "Only Paradox tables have key fields"},
        {F::Paradox4, "ID S; NAME A(30); NOTE M; PIC G(5)", 0, {"ID"}, ""},
        {F::Paradox4, "ID I", 0, {}, "no type 'I'"},
        {F::Paradox5, "ID I; T T; TS @; L L; AI +; B #(4); Y Y(16)", 0, {}, ""},
        {F::Paradox5, "B #(33)", 0, {}, "at most 32 decimals"},
        {F::Paradox5, "B #(4,2)", 0, {}, "takes one number"},
        {F::Paradox7, "A A(3); B A(3)", 0, {"B"}, "the key fields are the first fields"},
        {F::Paradox7, "A A(3); B A(3)", 0, {"a", "b"}, ""},
        {F::Paradox7, "M M(10); B A(3)", 0, {"M"}, "a Memo field cannot be a key"},
        {F::Paradox7, "M M(241)", 0, {}, "1 to 240"},
        {F::Paradox7, "\"Last name\" A(20); \"Имя\" A(20)", 1251, {}, ""},
        {F::Paradox7, "\"Имя\" A(20)", 1252, {}, "code page 1252 cannot hold"},
        {F::Paradox7, "\"Имя\" A(20)", 0, {}, "code page 1252 cannot hold"},
        {F::Paradox7, "\"A->B\" A(2)", 0, {}, "cannot hold"},
        {F::Paradox7, "\" A\" A(2)", 0, {}, "cannot start with a blank"},
        {F::Paradox7, "\"Ärger\" A(2); \"ärger\" A(2)", 1252, {}, "is there twice"},
        {F::Paradox7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ A(2)", 0, {}, "at most 25 characters"},
        {F::Csv, "ID C; NAME C; \"Имя\" C", 0, {}, ""},
        {F::Csv, "ID N(3)", 0, {}, "CSV has no type 'N'"},
        {F::Dbase3, "", 0, {}, "at least one field"},
    };
    for (const Case& c : cases) {
        // All faults of a definition are gathered into one text. A sound case must give exactly
        // "". An unsound one only needs its piece somewhere, so other faults may appear beside it.
        std::string faults = Joined(CheckNewTable(Definition(c.format, c.fields, c.codePage, c.keys)));
        SCOPED_TRACE(std::string(NewTableFormatTitle(c.format)) + ": " + c.fields);
        // Tests the expected fault for the empty string through its first character.
        if (*c.fault == 0) EXPECT_EQ(faults, "");
        else EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    }
    // A definition with faults creates nothing and names every fault.
    testutil::TempDir dir;
    // "B X" parses, so the field reader takes any type letter and leaves refusal to the format
    // check. CreateTable throws one Error that names both the bad name '1A' and the unknown type
    // X, not just the first.
    try {
        CreateTable(dir.File("t.dbf"), Definition(F::Dbase3, "1A C(3); B X"));
        ADD_FAILURE() << "created";
    } catch (const Error& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("'1A'"), std::string::npos) << m;
        EXPECT_NE(m.find("no type 'X'"), std::string::npos) << m;
    }
    // FolderBytes is empty, so not even a partial header was written before the refusal.
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()).empty());
}

// Places values by field name into a FieldChanges sized to the driver's fields. Names the table
// lacks are dropped, so one value list fits every format. Positions not named stay as constructed.
FieldChanges Values(const TableDriver& d, const std::vector<std::pair<std::string, Value>>& byName) {
    FieldChanges ch(d.Fields().size());
    // Each field whose name matches gets the value. The inner loop does not stop at the first
    // match.
    for (const auto& [name, v] : byName)
        for (size_t i = 0; i < d.Fields().size(); ++i)
            if (d.Fields()[i].Name == name) ch[i] = v;
    return ch;
}

// Two records: every field filled, and every field blank (a logical false).
void AddTwoRecords(TableDriver& d) {
    // The note is 300 'x' characters plus Cyrillic text, so the memo must store a long, mixed text
    // intact.
    d.Append(Values(d, {{"ID", Value::MakeInt(7)},
                        {"NAME", Value::MakeText("Пётр")},
                        {"AMT", Value::MakeFloat(-12.5)},
                        {"BORN", Value::MakeDate(DayNumber(2001, 2, 3))},
                        {"OK", Value::MakeBool(true)},
                        {"NOTE", Value::MakeText(std::string(300, 'x') + " заметка")}}));
    // Only NAME and OK are given. ID, AMT, BORN and NOTE are left out and must read back blank
    // ("~").
    d.Append(Values(d, {{"NAME", Value::MakeText("Ann")}, {"OK", Value::MakeBool(false)}}));
}

// python3-dbf, Perl XBase and GDAL in the canonical form of dbf_test_util.h
// ("~" blank, "s:" text, "n:" number, "d:" date, "b:" logical), one record a
// line, with the field names first.
const char* kPythonDbfReader = R"PY(
import sys, datetime, dbf
t = dbf.Table(sys.argv[1]); t.open()
print('\t'.join(n.upper() for n in t.field_names))
for r in t:
    out = []
    for v in r:
        if v is None: out.append('~')
        elif isinstance(v, bool): out.append('b:T' if v else 'b:F')
        elif isinstance(v, (int, float)) or type(v).__name__ == 'Decimal': out.append('n:%.12g' % float(v))
        elif isinstance(v, datetime.date): out.append('d:%04d-%02d-%02d' % (v.year, v.month, v.day))
        else:
            v = str(v).rstrip()
            out.append('s:' + v if v else '~')
    print('\t'.join(out))
)PY";

// Deleted records are skipped. A value of only blanks counts as blank. Numbers and logicals go by
// the field's type letter. A date is cut from its stored year, month and day digits. Other text is
// decoded from cp1251, the code page the dBASE test creates with, and printed as UTF-8.
const char* kPerlReader = R"PL(
use XBase; use Encode;
my $t = XBase->new(shift) or die XBase->errstr;
my @n = $t->field_names; my @ty = $t->field_types;
print join("\t", @n), "\n";
for my $i (0 .. $t->last_record) {
    my ($del, @v) = $t->get_record($i);
    next if $del;
    my @o;
    for my $k (0 .. $#v) {
        my $x = $v[$k];
        if (!defined $x || $x =~ /^\s*$/) { push @o, '~'; next; }
        if ($ty[$k] eq 'N' || $ty[$k] eq 'F') { push @o, sprintf('n:%.12g', $x); }
        elsif ($ty[$k] eq 'L') { push @o, $x ? 'b:T' : 'b:F'; }
        elsif ($ty[$k] eq 'D') { push @o, 'd:' . substr($x,0,4) . '-' . substr($x,4,2) . '-' . substr($x,6,2); }
        else { $x =~ s/\s+$//; push @o, 's:' . decode('cp1251', $x); }
    }
    print encode('utf-8', join("\t", @o)), "\n";
}
)PL";

// GDAL reads no memo contents (it shows the block number) and gives
// logicals as the letter: those fields are compared as GDAL shows them.
const char* kGdalReader = R"PY(
import sys, subprocess, csv, io
out = subprocess.run(['ogr2ogr', '-f', 'CSV', '/vsistdout/', sys.argv[1], '-oo', 'ENCODING=CP1251'],
                     check=True, capture_output=True).stdout.decode('utf-8')
rows = list(csv.reader(io.StringIO(out)))
print('\t'.join(rows[0]))
for r in rows[1:]:
    o = []
    for name, v in zip(rows[0], r):
        v = v.strip()
        if name == 'NOTE': o.append('memo'); continue
        if v == '': o.append('~')
        elif name == 'OK': o.append('b:T' if v == 'T' else 'b:F')
        elif name in ('ID', 'AMT'): o.append('n:%.12g' % float(v))
        elif name == 'BORN': o.append('d:' + v.replace('/', '-'))
        else: o.append('s:' + v)
    print('\t'.join(o))
)PY";

// Runs a reader script with the path quoted as its one argument. The first output line becomes the
// field names and the rest is split into rows. A nonzero exit is reported and gives no rows, so
// the caller's size check fails too.
Rows PeerRows(const std::string& interpreter, const char* script, const std::string& path, std::string& names) {
    std::string out;
    int rc = dbftest::RunScript(interpreter, script, &out, "'" + path + "'");
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0) return {};
    size_t nl = out.find('\n');
    names = out.substr(0, nl);
    out = out.substr(nl + 1);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // Output with only the names line gives no rows rather than one empty row.
    return out.empty() ? Rows{} : dbftest::SplitRows(out);
}

// For each dBASE and FoxPro format, creates with code page 1251 and checks the version byte, the
// memo file and the fields through the engine. It then appends two records through a first driver,
// reopens the table, and compares the rows with each listed peer's reading.
TEST(CreateDbf, EveryFormatReadBackByTheEngineAndThePeers) {
    using F = NewTableFormat;
    const std::string common = "ID N(8,0); NAME C(20); AMT N(9,2); BORN D; OK L; NOTE M";
    struct Case {
        F format;
        std::string extra;                 // fields beyond the common ones
        const char* version;               // the version byte expected
        const char* memoExt;
        // "dbfread" goes through dbftest::DbfreadRows. "dbf" and "perl" run the scripts above, and
        // any other name runs the GDAL script.
        std::vector<std::string> peers;    // dbfread, dbf (python3-dbf), perl, gdal
    };
    const Case cases[] = {
        {F::Dbase3, "", "\x83", ".dbt", {"dbfread", "dbf", "perl", "gdal"}},
        {F::Dbase4, "; RATE F(10,3)", "\x8B", ".dbt", {"dbfread", "perl", "gdal"}},
        {F::Dbase7, "; L7 I; D7 O; TS @; AUTO +", "\x8C", ".dbt", {}},  // no peer reads dBASE 7
        {F::FoxPro2, "; RATE F(10,3)", "\xF5", ".fpt", {"dbfread", "dbf", "perl", "gdal"}},
        {F::VisualFoxPro, "; CNT I; PR Y; TS T; DB B(8,2); NUL C(5) NULL", "\x30", ".fpt", {"dbfread", "gdal"}},
        // python3-dbf takes a field's position for its NULL bit, where Visual
        // FoxPro counts only the fields that have one: it reads VFP tables
        // without NULL fields.
        {F::VisualFoxPro, "; CNT I; PR Y; TS T; DB B(8,2)", "\x30", ".fpt", {"dbf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NewTableFormatTitle(c.format));
        testutil::TempDir dir;
        const std::string path = dir.File("people.dbf");
        CreateTable(path, Definition(c.format, common + c.extra, 1251));
        // Exactly two files, the table and its memo, so none of these definitions yields an index
        // file.
        auto files = testutil::FolderBytes(dir.Path());
        ASSERT_EQ(files.size(), 2u);
        // Only the table's first byte is compared with the case's expected byte.
        EXPECT_EQ(files["people.dbf"][0], c.version[0]);
        EXPECT_TRUE(files.count(std::string("people") + c.memoExt));
        {
            auto d = OpenDriver(dir.Path() + "/", "people.dbf");
            EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
            EXPECT_EQ(d->Codepage().Number(), 1251);
            // Marked means the engine read code page 1251 from the new file itself.
            EXPECT_EQ(d->Facts().CodePageFrom, CodePageSource::Marked);
            const auto want = ParseFieldList(common + c.extra);
            ASSERT_EQ(d->Fields().size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(d->Fields()[i].Name, want[i].Name);
                EXPECT_EQ(d->Fields()[i].StoredType[0], want[i].Type) << want[i].Name;
                // A width of 0 in the parsed list means the text gave none, so any width the
                // driver reports is accepted.
                if (want[i].Width) {
                    EXPECT_EQ(d->Fields()[i].Width, want[i].Width) << want[i].Name;
                }
                if (want[i].Type != 'Y') {  // currency reports its four decimals
                    EXPECT_EQ(d->Fields()[i].Decimals, want[i].Decimals) << want[i].Name;
                }
            }
            // A new table has no slots. The block then ends the first driver, so what follows
            // reads a fresh opening of the file.
            EXPECT_EQ(d->SlotCount(), 0u);
            AddTwoRecords(*d);
        }
        auto d = OpenDriver(dir.Path() + "/", "people.dbf");
        const Rows ours = dbftest::ReadRows(*d);
        ASSERT_EQ(ours.size(), 2u);
        // Columns follow the common list: 0 ID, 1 NAME, 2 AMT, 3 BORN, 4 OK, 5 NOTE.
        EXPECT_EQ(ours[0][1], "s:Пётр");
        EXPECT_EQ(ours[0][2], "n:-12.5");
        EXPECT_EQ(ours[0][3], "d:2001-02-03");
        EXPECT_EQ(ours[1][0], "~");
        EXPECT_EQ(ours[1][4], "b:F");
        // Only the case with NUL C(5) NULL has a nullable last field. The second record never sets
        // it, so it must read as NULL.
        if (c.extra.find("NULL") != std::string::npos) {
            EXPECT_EQ(ours[1].back(), "~");  // the nullable field holds NULL
        }
        for (const std::string& peer : c.peers) {
            SCOPED_TRACE(peer);
            std::string names, err;
            Rows theirs;
            if (peer == "dbfread") {
                ASSERT_TRUE(dbftest::DbfreadRows(path, 1251, theirs, &err)) << err;
            } else if (peer == "dbf") {
                theirs = PeerRows(testutil::SystemPython(), kPythonDbfReader, path, names);
            } else if (peer == "perl") {
                theirs = PeerRows("perl", kPerlReader, path, names);
            } else {
                theirs = PeerRows(testutil::SystemPython(), kGdalReader, path, names);
            }
            // The engine's rows are the reference. For GDAL the NOTE column is replaced with
            // "memo", the word its script prints for that field.
            Rows want = ours;
            for (auto& row : want)
                if (peer == "gdal") row[5] = "memo";
            // Only the script peers fill names; dbfread leaves them empty. The 20 characters are
            // the five names ID, NAME, AMT, BORN, OK (15 letters) plus five tabs.
            if (!names.empty()) {
                EXPECT_EQ(names.substr(0, 20), "ID\tNAME\tAMT\tBORN\tOK\t");
            }
            ASSERT_EQ(theirs.size(), want.size());
            // Only the six common fields are compared, so the formats' extra fields need not read
            // alike in every peer.
            for (size_t r = 0; r < want.size(); ++r)
                for (size_t f = 0; f < 6; ++f) EXPECT_EQ(theirs[r][f], want[r][f]) << "record " << r << " field " << f;
        }
    }
}

// pxlib's view of a table: the field names and types, then the records,
// text in UTF-8, blanks as "~".
const char* kPxReader = R"C(
#include <paradox.h>
#include <stdio.h>
int main(int argc, char **argv) {
  PX_boot();
  pxdoc_t *doc = PX_new();
  if (PX_open_file(doc, argv[1]) < 0) return 2;
  PX_set_targetencoding(doc, "UTF-8");
  int nf = PX_get_num_fields(doc), nr = PX_get_num_records(doc);
  pxfield_t *f = PX_get_fields(doc);
  printf("%d %d %d\n", doc->px_head->px_doscodepage, doc->px_head->px_primarykeyfields, doc->px_head->px_fileversion);
  for (int i = 0; i < nf; i++) printf("%s%s:%d:%d", i ? "\t" : "", f[i].px_fname, f[i].px_ftype, f[i].px_flen);
  printf("\n");
  for (int r = 0; r < nr; r++) {
    pxval_t **v = PX_retrieve_record(doc, r);
    for (int i = 0; i < nf; i++) {
      pxval_t *x = v[i];
      if (i) printf("\t");
      int t = f[i].px_ftype;
      if (t == pxfMemoBLOb || t == pxfBLOb || t == pxfFmtMemoBLOb || t == pxfOLE || t == pxfGraphic) { printf("blob"); continue; }
      if (x->isnull) { printf("~"); continue; }
      if (t == pxfAlpha) printf("%s", x->value.str.val);
      else if (t == pxfNumber || t == pxfCurrency) printf("%g", x->value.dval);
      else printf("%ld", x->value.lval);
    }
    printf("\n");
  }
  PX_close(doc);
  return 0;
}
)C";

// For each Paradox version, keyed and unkeyed: creates the table and appends IDs 9, 3, 5, then
// reopens and checks the engine's order. A small pxlib program then prints header numbers, fields
// and records, and its output, with blanks normalised, must match a fixed text.
TEST(CreateParadox, EveryVersionKeyedAndNotReadBackByTheEngineAndPxlib) {
    using F = NewTableFormat;
    struct Case {
        F format;
        bool keyed;
        // Matched against the tool's first line: the code page, the number of key fields and the
        // file version, as pxlib prints them.
        const char* pxlibHead;  // code page, key fields, version
    };
    const Case cases[] = {{F::Paradox4, false, "1251 0 40"}, {F::Paradox4, true, "1251 1 40"},
                          {F::Paradox5, true, "1251 1 50"},  {F::Paradox7, false, "1251 0 70"},
                          {F::Paradox7, true, "1251 1 70"}};
    // The pxlib tool is compiled once and used for every case.
    const std::string tool = pxtest::BuildTool("pxcreated", kPxReader);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(NewTableFormatTitle(c.format)) + (c.keyed ? " keyed" : ""));
        testutil::TempDir dir;
        const std::string path = dir.File("PEOPLE.DB");
        CreateTable(path, Definition(c.format, "ID S; \"Имя\" A(20); AMT $; BORN D; NOTE M(12)", 1251,
                               c.keyed ? std::vector<std::string>{"ID"} : std::vector<std::string>{}));
        auto files = testutil::FolderBytes(dir.Path());
        // Two files, the .DB and PEOPLE.MB, even for keyed tables, so keying adds no separate file
        // here.
        EXPECT_EQ(files.size(), 2u);
        EXPECT_TRUE(files.count("PEOPLE.MB"));
        {
            auto d = OpenDriver(dir.Path() + "/", "PEOPLE.DB");
            EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
            ASSERT_EQ(d->Fields().size(), 5u);
            EXPECT_EQ(d->Fields()[1].Name, "Имя");
            EXPECT_EQ(d->Fields()[1].Width, 20);
            // The memo's size of 12 comes through as Size. Only ID 5's note, 100 characters, is
            // longer than it.
            EXPECT_EQ(d->Fields()[4].Size, 12);
            for (int id : {9, 3, 5}) {
                FieldChanges ch(5);
                ch[0] = Value::MakeInt(id);
                ch[1] = Value::MakeText("Пётр " + std::to_string(id));
                // Only ID 3 gets an amount and a date. IDs 9 and 5 leave both blank, which is what
                // the normalisation below turns back into "~".
                if (id == 3) ch[2] = Value::MakeFloat(2.5), ch[3] = Value::MakeDate(DayNumber(2001, 2, 3));
                ch[4] = Value::MakeText(id == 5 ? std::string(100, 'z') : "short");
                d->Append(ch);
            }
        }
        auto d = OpenDriver(dir.Path() + "/", "PEOPLE.DB");
        EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        Rows ours = dbftest::ReadRows(*d);
        ASSERT_EQ(ours.size(), 3u);
        // A keyed table gives ID 3 first, the smallest key. An unkeyed one keeps the append order,
        // so 9 comes first.
        EXPECT_EQ(ours[0][0], c.keyed ? "n:3" : "n:9");  // a keyed table keeps its records in key order
        std::string out;
        ASSERT_EQ(testutil::RunCommand(tool + " '" + path + "' 2>/dev/null", &out), 0) << out;
        // pxlib gives field names in the table's code page.
        const std::string body = std::string("ID:3:2\t\xC8\xEC\xFF:1:20\tAMT:5:8\tBORN:2:4\tNOTE:12:22\n") +
                                 (c.keyed ? "3\tПётр 3\t2.5\t730519\tblob\n5\tПётр 5\t~\t~\tblob\n9\tПётр 9\t~\t~\tblob\n"
                                          : "9\tПётр 9\t~\t~\tblob\n3\tПётр 3\t2.5\t730519\tblob\n5\tПётр 5\t~\t~\tblob\n");
        // pxlib gives a blank date as a sentinel and a blank money value as 0.
        std::string normal = out;
        // The pattern is AMT and BORN both blank, printed together. Its 15 characters are three
        // tabs, "0" and the 11-character sentinel.
        size_t p;
        while ((p = normal.find("\t0\t-2147483648\t")) != std::string::npos) normal.replace(p, 15, "\t~\t~\t");
        // Without the blob file attached pxlib notes each blob kept in it on
        // its output (the blob itself is checked through the engine below).
        const std::string note = "PXLib: Could not read blob data.\n";
        while ((p = normal.find(note)) != std::string::npos) normal.erase(p, note.size());
        // Matches the whole output: the header line, then the field line and the records.
        EXPECT_EQ(normal, std::string(c.pxlibHead) + "\n" + body);
        std::string blob;
        d->Refresh();
        std::vector<uint8_t> rec(d->RecordSize());
        // Scans every slot for the record with ID 5 and takes its NOTE. If no slot reads, blob
        // stays empty and the check below fails.
        for (uint32_t s = 0; s < d->SlotCount(); ++s)
            if (d->ReadRecord(s, rec.data()) && d->GetValue(rec.data(), 0).i == 5) blob = d->GetValue(rec.data(), 4).s;
        EXPECT_EQ(blob, std::string(100, 'z'));
    }
}

// Each case places a file holding "old bytes" at a name the new table would take or open,
// sometimes in other letter case. The create must throw an error naming that file and leave the
// folder unchanged.
TEST(CreatePlacing, RefusesExistingFilesAndLeavesThemAlone) {
    using F = NewTableFormat;
    struct Case {
        const char* existing;  // a file already in the folder
        const char* table;
        F format;
        const char* fields;
    };
    const Case cases[] = {
        {"people.dbf", "people.dbf", F::Dbase3, "A C(3)"},
        {"PEOPLE.DBF", "people.dbf", F::Dbase3, "A C(3)"},      // the same name in other letter case
        {"people.DBT", "people.dbf", F::Dbase3, "A C(3); M M"},  // a memo that would be taken for the table's
        {"people.cdx", "people.dbf", F::FoxPro2, "A C(3)"},      // an index the table would open
        {"people.mdx", "people.dbf", F::Dbase4, "A C(3)"},
        {"PEOPLE.X02", "PEOPLE.DB", F::Paradox7, "A A(3)"},
        {"people.px", "people.db", F::Paradox7, "A A(3)"},
        {"people.sch", "people.txt", F::Csv, "A C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " before " + c.table);
        testutil::TempDir dir;
        testutil::WriteFileBytes(dir.File(c.existing), "old bytes");
        const auto before = testutil::FolderBytes(dir.Path());
        try {
            CreateTable(dir.File(c.table), Definition(c.format, c.fields));
            ADD_FAILURE() << "created";
        } catch (const Error& e) {
            // The message names the existing file as spelled on disk, such as PEOPLE.DBF when
            // people.dbf was asked for.
            EXPECT_NE(std::string(e.what()).find(c.existing), std::string::npos) << e.what();
        }
        // FolderBytes covers names and contents, so a new file or any change to the old one fails
        // this.
        EXPECT_EQ(testutil::FolderBytes(dir.Path()), before);
    }
    // A link at the name, even one that leads nowhere, is not written through.
    testutil::TempDir dir;
    // The link points at a file that does not exist. A create that followed it would make
    // elsewhere.dbf, which is checked next.
    ASSERT_EQ(::symlink(dir.File("elsewhere.dbf").c_str(), dir.File("t.dbf").c_str()), 0);
    EXPECT_THROW(CreateTable(dir.File("t.dbf"), Definition(F::Dbase3, "A C(3)")), Error);
    EXPECT_FALSE(PathExists(dir.File("elsewhere.dbf")));
    // A folder that is not there.
    EXPECT_THROW(CreateTable(dir.File("no/t.dbf"), Definition(F::Dbase3, "A C(3)")), Error);
}

// Fails, then kills, each file-changing call of a create in turn: a failure
// reports an error and leaves the folder empty; a kill leaves no table, or
// the whole table with its memo file (a killed process leaves its hidden
// temporary file behind, never a file at the table's names).
TEST(CreatePlacing, FailureOrKillAtEveryCallLeavesNoTableOrAWholeOne) {
    using F = NewTableFormat;
    struct Case {
        F format;
        const char* table;
        const char* fields;
        const char* memo;
    };
    const Case cases[] = {{F::Dbase3, "t.dbf", "A C(3); M M", "t.dbt"},
                          {F::VisualFoxPro, "t.dbf", "A C(3); M M", "t.fpt"},
                          {F::Paradox7, "t.db", "A A(3); M M(10)", "t.mb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(NewTableFormatTitle(c.format));
        testutil::TempDir dir;
        const std::string path = dir.File(c.table);
        const NewTableDefinition definition = Definition(c.format, c.fields, 1252);
        // The Count plan runs one clean create that only counts the file-changing calls. That
        // count bounds the call indexes tried below.
        ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        CreateTable(path, definition);
        const uint64_t calls = FaultCallsForTesting();
        DisarmFaultsForTesting();
        const auto whole = testutil::FolderBytes(dir.Path());
        ASSERT_EQ(whole.size(), 2u);
        // Anything shorter means calls are going uncounted and the loops below would miss steps.
        ASSERT_GE(calls, 7u);  // per file: create, write, fsync, rename; then the folder
        // Removes every entry before each run, including hidden temporary files a killed child
        // leaves behind.
        auto clear = [&] {
            for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path());
        };
        // Each call index in turn fails with ENOSPC, then with EIO. Every run must throw and leave
        // nothing, so a failure at any step takes away whatever was already written.
        for (int err : {ENOSPC, EIO}) {
            for (uint64_t k = 0; k < calls; ++k) {
                clear();
                ArmFaultsForTesting({FaultPlan::Fail, k, err, false});
                EXPECT_THROW(CreateTable(path, definition), Error) << "call " << k;
                DisarmFaultsForTesting();
                EXPECT_TRUE(testutil::FolderBytes(dir.Path()).empty()) << "errno " << err << " at call " << k;
            }
        }
        // Exit and CutAndExit end the process, so they run in a forked child. The exit code must
        // be kFaultExitCode, which shows the chosen call was reached rather than the create
        // finishing or throwing first.
        for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
            for (uint64_t k = 0; k < calls; ++k) {
                clear();
                int code = testutil::RunInChild([&] {
                    ArmFaultsForTesting({act, k, 0, false});
                    CreateTable(path, definition);
                });
                ASSERT_EQ(code, kFaultExitCode) << "kill at call " << k;
                auto files = testutil::FolderBytes(dir.Path());
                // If the table name exists after a kill, it must match the clean run byte for
                // byte, with its memo, and open writable. So the table's name appears only once
                // both files are complete.
                if (files.count(c.table)) {
                    EXPECT_EQ(files[c.table], whole.at(c.table)) << "kill at call " << k;
                    EXPECT_EQ(files[c.memo], whole.at(c.memo)) << "kill at call " << k;
                    EXPECT_FALSE(OpenDriver(dir.Path() + "/", c.table)->ReadOnly()) << "kill at call " << k;
                }
                // Besides the table and memo, only names starting with a dot may remain.
                for (const auto& [name, bytes] : files)
                    EXPECT_TRUE(name == c.table || name == c.memo || name[0] == '.') << name << " at call " << k;
            }
        }
    }
}

// Two processes create the same table at once, again and again: one of
// them makes it, the other is refused, and the table is whole.
TEST(CreatePlacing, TwoProcessesCreatingOneTable) {
    testutil::TempDir dir;
    const std::string path = dir.File("t.dbf");
    for (int round = 0; round < 20; ++round) {
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path());
        // The pipe is a start gate. Both children block on read until the parent writes two bytes,
        // one for each, so their creates begin close together.
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        auto racer = [&](const std::string& list) {
            // Copies list so the returned lambda does not refer to racer's parameter after racer
            // returns.
            return [&, list] {
                char go;
                // Exit code 3 marks a broken gate, apart from 0 (created) and 7 (refused).
                if (::read(pipefd[0], &go, 1) != 1) _exit(3);
                try {
                    CreateTable(path, Definition(NewTableFormat::Dbase4, list));
                } catch (const Error&) {
                    _exit(7);
                }
            };
        };
        // Each child ends with _exit, so it never returns into the test body and skips exit
        // handlers and static destructors.
        pid_t a = ::fork();
        if (a == 0) {
            racer("A C(3); M M")();
            _exit(0);
        }
        pid_t b = ::fork();
        if (b == 0) {
            racer("B N(5,0); M M")();
            _exit(0);
        }
        // Two bytes release both children at once.
        ASSERT_EQ(::write(pipefd[1], "gg", 2), 2);
        int sa = 0, sb = 0;
        ::waitpid(a, &sa, 0);
        ::waitpid(b, &sb, 0);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        const int ea = WEXITSTATUS(sa), eb = WEXITSTATUS(sb);
        // Exactly one child must create the table and the other must be refused.
        EXPECT_TRUE((ea == 0 && eb == 7) || (ea == 7 && eb == 0)) << ea << " " << eb;
        auto d = OpenDriver(dir.Path() + "/", "t.dbf");
        ASSERT_EQ(d->Fields().size(), 2u);
        // The table holds the winner's definition, field A from the first child or B from the
        // second, so the loser wrote nothing into it.
        EXPECT_EQ(d->Fields()[0].Name, ea == 0 ? "A" : "B");
        EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        // Only table and memo remain; the refused process left no temporary file.
        EXPECT_EQ(testutil::FolderBytes(dir.Path()).size(), 2u);
    }
}

}  // namespace
