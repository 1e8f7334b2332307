// Text tables: comma-separated text with a header line, and .SCH schemas for
// delimited and fixed-width files; edits rewrite the file whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/core/lettercase.h"
#include "engine/table/table.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;

namespace {

// Reads the record at a slot into a buffer of the driver's record size, then decodes one field
// from it. The read is checked with EXPECT, so a failed read is reported but the buffer is still
// decoded and the test goes on.
Value Get(engine::TableDriver& d, uint32_t slot, int field) {
    std::vector<uint8_t> rec(d.RecordSize());
    EXPECT_TRUE(d.ReadRecord(slot, rec.data()));
    return d.GetValue(rec.data(), field);
}

// Builds a change set with one entry per field of the open table. Only the listed field indexes
// get a value; every other entry keeps its default.
FieldChanges Changes(engine::TableDriver& d, std::initializer_list<std::pair<int, Value>> list) {
    FieldChanges c(d.Fields().size());
    for (const auto& [f, v] : list) c[size_t(f)] = v;
    return c;
}

// Five physical lines follow the header, but only three records result. The quoted line break
// joins Boris's two lines into one record, and the blank line makes no record, so the slots are
// Анна, Boris and Vera.
TEST(TextTable, Rfc4180WithAHeaderLine) {
    TempDir dir;
    std::string path = dir.File("people.txt");
    testutil::WriteFileBytes(path,
                             "Name,\"City, Country\",Note\r\n"
                             "Анна,\"Москва, Россия\",\"said \"\"hi\"\"\"\r\n"
                             "Boris,,\"two\r\nlines\"\r\n"
                             "\r\n"
                             "Vera,Kyiv\r\n");
    // The folder is passed with its trailing slash and the file name separately.
    auto d = engine::OpenDriver(dir.Path() + "/", "people.txt");
    ASSERT_EQ(d->Fields().size(), 3u);
    EXPECT_EQ(d->Fields()[1].Name, "City, Country");
    for (const auto& f : d->Fields()) EXPECT_EQ(f.Type, engine::ftString);
    // The Cyrillic bytes in the file are valid UTF-8, so the code page is read as 65001.
    EXPECT_EQ(d->Codepage().Number(), 65001);
    ASSERT_EQ(d->SlotCount(), 3u);
    EXPECT_EQ(Get(*d, 0, 0).s, "Анна");
    EXPECT_EQ(Get(*d, 0, 2).s, "said \"hi\"");
    // An empty cell between two commas reads as null, not as an empty string.
    EXPECT_TRUE(Get(*d, 1, 1).IsNull());
    EXPECT_EQ(Get(*d, 1, 2).s, "two\r\nlines");
    EXPECT_TRUE(Get(*d, 2, 2).IsNull());  // short line: missing cells blank

    // Edits rewrite the file; the result reads back the same.
    d->Update(2, Changes(*d, {{2, Value::MakeText("a, b")}}));
    // The value holds quote characters, so writing it needs CSV quoting. Reading it back below
    // proves the quotes came through unchanged.
    d->Append(Changes(*d, {{0, Value::MakeText("Олег")}, {1, Value::MakeText("\"Q\"")}}));
    // Deleting slot 1 removes Boris. After three slots, plus one append, minus one delete, three
    // remain: Анна, Vera (now "a, b") and Олег.
    d->Delete(1);
    // A second, independent open parses the rewritten bytes, so the checks test what was written
    // rather than the first driver's memory.
    auto again = engine::OpenTextTable(path);
    ASSERT_EQ(again->SlotCount(), 3u);
    EXPECT_EQ(Get(*again, 1, 2).s, "a, b");
    EXPECT_EQ(Get(*again, 2, 0).s, "Олег");
    EXPECT_EQ(Get(*again, 2, 1).s, "\"Q\"");
    EXPECT_EQ(Get(*again, 0, 1).s, "Москва, Россия");
    // Nothing else is left in the folder once the table is closed.
    d.reset();
    again.reset();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
    // Both drivers are closed before this listing, so nothing they kept beside the table may
    // remain in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"people.txt"});
}

TEST(TextTable, AnsiTextWithoutHeaderProblems) {
    TempDir dir;
    std::string path = dir.File("ansi.TXT");
    testutil::WriteFileBytes(path, "A,B\n\xCF\xF0\xE8\xE2\xE5\xF2,1\n");  // "Привет" in cp1251
    auto d = engine::OpenTextTable(path);
    // The bytes are not valid UTF-8, and this file is read as code page 1251.
    EXPECT_EQ(d->Codepage().Number(), 1251);
    EXPECT_EQ(Get(*d, 0, 0).s, "Привет");
    d->Update(0, Changes(*d, {{1, Value::MakeText("2")}}));
    EXPECT_EQ(testutil::ReadFileBytes(path), "A,B\n\xCF\xF0\xE8\xE2\xE5\xF2,2\n");  // line ends kept
    // An empty file names no fields.
    testutil::WriteFileBytes(dir.File("empty.txt"), "");
    // Without a header line there are no field names, so the open throws rather than giving a
    // table with no fields.
    EXPECT_THROW(engine::OpenTextTable(dir.File("empty.txt")), engine::Error);
}

// VARYING marks a delimited file. DELIMITER is the quote character and SEPARATOR the cell
// separator. Each FieldN line gives a name, a type and a width, followed by two further numbers.
TEST(TextTable, DelimitedSchema) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("goods.sch"),
                             "[GOODS]\r\nFILETYPE=VARYING\r\nCHARSET=ascii\r\nDELIMITER=\"\r\nSEPARATOR=;\r\n"
                             "Field1=Name,CHAR,12,00,00\r\nField2=Qty,LONGINT,11,00,12\r\n"
                             "Field3=Price,NUMBER,20,02,23\r\nField4=Arrived,DATE,11,00,43\r\n"
                             "Field5=Ok,BOOL,1,00,54\r\n");
    // cp866 text.
    testutil::WriteFileBytes(dir.File("GOODS.TXT"),
                             "\"\x91\xa0\xe5\xa0\xe0\";10;12.50;31.12.1999;T\r\n\"Salt; fine\";;0.99;01.02.2003;F\r\n");
    auto d = engine::OpenTextTable(dir.File("GOODS.TXT"));
    ASSERT_EQ(d->Fields().size(), 5u);
    EXPECT_EQ(d->Codepage().Number(), 866);
    // The schema types map to engine types: LONGINT to integer, NUMBER to float, DATE to date and
    // BOOL to boolean.
    EXPECT_EQ(d->Fields()[1].Type, engine::ftInteger);
    EXPECT_EQ(d->Fields()[2].Type, engine::ftFloat);
    EXPECT_EQ(d->Fields()[3].Type, engine::ftDate);
    EXPECT_EQ(d->Fields()[4].Type, engine::ftBoolean);
    EXPECT_EQ(d->Fields()[0].Size, 12);
    EXPECT_EQ(Get(*d, 0, 0).s, "Сахар");
    EXPECT_EQ(Get(*d, 0, 1).i, 10);
    EXPECT_EQ(Get(*d, 0, 2).d, 12.5);
    // A DD.MM.YYYY date is held as a day number in the integer member.
    EXPECT_EQ(Get(*d, 0, 3).i, engine::DayNumber(1999, 12, 31));
    EXPECT_TRUE(Get(*d, 0, 4).b);
    // The separator inside the delimiter quotes stays part of the value.
    EXPECT_EQ(Get(*d, 1, 0).s, "Salt; fine");
    EXPECT_TRUE(Get(*d, 1, 1).IsNull());
    // The value has 19 characters against a width of 12, so CheckValue refuses it.
    EXPECT_THROW(d->CheckValue(0, Value::MakeText("far too long a name")), engine::Error);
    // "x" is not an integer, so the LONGINT field refuses it.
    EXPECT_THROW(d->CheckValue(1, Value::MakeText("x")), engine::Error);
    // Only record 1 is rewritten. Its date goes back in the same DD.MM.YYYY form, its untouched
    // price keeps "0.99", and record 0 keeps its bytes exactly.
    d->Update(1, Changes(*d, {{1, Value::MakeInt(7)}, {3, Value::MakeDate(engine::DayNumber(2024, 2, 29))}}));
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("GOODS.TXT")),
              "\"\x91\xa0\xe5\xa0\xe0\";10;12.50;31.12.1999;T\r\n\"Salt; fine\";7;0.99;29.02.2024;F\r\n");
}

// Code is 4 characters wide at offset 0, and Amount is 8 wide at offset 4. The existing lines are
// 11 characters long, one short of the full 12, and they still parse.
TEST(TextTable, FixedWidthSchema) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("fix.sch"),
                             "[FIX]\nFILETYPE=FIXED\nCHARSET=ANSI\n"
                             "Field1=Code,CHAR,4,00,00\nField2=Amount,NUMBER,8,02,4\n");
    testutil::WriteFileBytes(dir.File("fix.txt"), "AB     1.50\nCD    -2.00\nE\n");
    auto d = engine::OpenTextTable(dir.File("fix.txt"));
    ASSERT_EQ(d->SlotCount(), 3u);
    EXPECT_EQ(Get(*d, 0, 0).s, "AB");
    EXPECT_EQ(Get(*d, 1, 1).d, -2.0);
    // The line "E" ends inside the Code columns, so Amount has no text and reads as null.
    EXPECT_TRUE(Get(*d, 2, 1).IsNull());
    // The appended line is 12 bytes. The one-byte code is padded with 3 spaces to width 4, and
    // 3.25 is right-aligned in 8 as four spaces plus "3.25", which gives the 7 spaces seen between
    // them.
    d->Append(Changes(*d, {{0, Value::MakeText("Ж")}, {1, Value::MakeFloat(3.25)}}));
    // Records the change does not touch keep their bytes.
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("fix.txt")), "AB     1.50\nCD    -2.00\nE\n\xC6       3.25\n");
    // "TOOLONG" is 7 characters against Code's width of 4, so Update throws instead of truncating.
    EXPECT_THROW(d->Update(0, Changes(*d, {{0, Value::MakeText("TOOLONG")}})), engine::Error);
}

TEST(TextTable, ChangesMeetEachRecordWhereAnotherProgramLeftIt) {
    // Another program changes the file while it is open here; each change
    // made here goes to its own record in the file as it is now, or is
    // refused and leaves the file as it was.
    struct Case {
        const char* name;
        const char* otherProgram;  // the file after the other program's change
        std::function<void(engine::TableDriver&)> change;
        const char* refusal;       // nullptr: the change goes through
        const char* result;        // the file afterwards
    };
    // Changes find their record by its content in the file as it is now. For example, Delete(1)
    // meant "2,b". After "0,x" is inserted above it, that record is the third data line, and it is
    // the one removed, not "1,a".
    const std::vector<Case> cases = {
        {"append after another append", "A,B\n1,a\n2,b\n3,c\n9,z\n",
         [](engine::TableDriver& d) { d.Append(Changes(d, {{0, Value::MakeText("4")}})); }, nullptr,
         "A,B\n1,a\n2,b\n3,c\n9,z\n4,\n"},
        {"edit after an earlier record went", "A,B\n2,b\n3,c\n",
         [](engine::TableDriver& d) { d.Update(2, Changes(d, {{1, Value::MakeText("C")}})); }, nullptr, "A,B\n2,b\n3,C\n"},
        {"delete after a record was inserted before it", "A,B\n0,x\n1,a\n2,b\n3,c\n",
         [](engine::TableDriver& d) { d.Delete(1); }, nullptr, "A,B\n0,x\n1,a\n3,c\n"},
        {"edit of a record changed there", "A,B\n1,a\n2,B\n3,c\n",
         [](engine::TableDriver& d) { d.Update(1, Changes(d, {{1, Value::MakeText("mine")}})); },
         "The record has been changed by another user.", nullptr},
        {"edit of a record deleted there", "A,B\n1,a\n3,c\n",
         [](engine::TableDriver& d) { d.Update(1, Changes(d, {{1, Value::MakeText("mine")}})); },
         "The record has been deleted by another user.", nullptr},
        {"delete of the last record deleted there", "A,B\n1,a\n2,b\n",
         [](engine::TableDriver& d) { d.Delete(2); }, "The record has been deleted by another user.", nullptr},
        {"edit after the fields were renamed", "A,C\n1,a\n2,b\n3,c\n",
         [](engine::TableDriver& d) { d.Update(0, Changes(d, {{1, Value::MakeText("mine")}})); },
         "The file t.txt was replaced or changed by another program", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File("t.txt");
        testutil::WriteFileBytes(path, "A,B\n1,a\n2,b\n3,c\n");
        // The driver is opened on the original four lines, so its slots describe that version of
        // the file.
        auto d = engine::OpenTextTable(path);
        // The file is overwritten behind the open driver, standing in for the other program's
        // change.
        testutil::WriteFileBytes(path, c.otherProgram);
        if (c.refusal) {
            try {
                c.change(*d);
                ADD_FAILURE() << "not refused";
            } catch (const engine::Error& e) {
                // Position 0 means the message starts with the refusal text. The message may
                // continue past it.
                EXPECT_EQ(std::string(e.what()).find(c.refusal), 0u) << e.what();
            }
            // A refused change must leave the other program's bytes untouched.
            EXPECT_EQ(testutil::ReadFileBytes(path), c.otherProgram);
        } else {
            c.change(*d);
            EXPECT_EQ(testutil::ReadFileBytes(path), c.result);
        }
    }
}

TEST(TextTable, RecordLocksHoldAcrossOpensAndRewrites) {
    TempDir dir;
    std::string path = dir.File("t.txt");
    testutil::WriteFileBytes(path, "A\n1\n2\n3\n");
    auto a = engine::OpenTextTable(path);
    auto b = engine::OpenTextTable(path);
    // These are two opens of one file in one process, yet b is still refused record 1.
    a->Lock(1);
    EXPECT_THROW(b->Lock(1), engine::Error);
    b->Lock(2);
    // b's change replaces the file; a's lock still holds for a third open.
    b->Update(2, Changes(*b, {{0, Value::MakeText("33")}}));
    b->Unlock(2);
    // The file has been replaced since a took its lock, and a fresh open still sees that lock.
    auto c = engine::OpenTextTable(path);
    EXPECT_THROW(c->Lock(1), engine::Error);
    a->Unlock(1);
    c->Lock(1);
    c->Unlock(1);
    // Only the record at slot 2 changed, and a's lock on record 1 changed no bytes.
    EXPECT_EQ(testutil::ReadFileBytes(path), "A\n1\n2\n33\n");
}

// The data set over a text table: a refused post stays with its record, and
// Delete shows the next record.
struct OpenedText {
    // A data set over t.txt in a fresh folder. The database name is the folder path with a
    // trailing slash.
    TempDir dir;
    engine::Table t;
    explicit OpenedText(const std::string& text) {
        testutil::WriteFileBytes(dir.File("t.txt"), text);
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.txt");
        t.Open();
    }
    std::string File() const { return testutil::ReadFileBytes(dir.File("t.txt")); }
    // Reads one field of every record by row index, without moving the cursor.
    std::vector<std::string> Column(int field) {
        std::vector<std::string> v;
        for (int r = 0; r < t.RecordCount(); ++r) v.push_back(t.GetText(r, field));
        return v;
    }
};

TEST(TextTable, RefusedPostIsNeverPostedIntoAnotherRecord) {
    OpenedText o("A,B\n1,a\n2,b\n3,c\n");
    // Row 1 is the record "2,b".
    o.t.MoveTo(1);
    o.t.Edit();
    o.t.SetText(1, "mine");
    // Another program deletes the first record and changes ours: the slot
    // that held ours now holds record 3.
    std::string other = "A,B\n2,B\n3,c\n";
    // "1,a" is gone and "2,b" became "2,B", so row 1 of the file now holds "3,c". A post that
    // trusted the row index would write "mine" into "3,c".
    testutil::WriteFileBytes(o.dir.File("t.txt"), other);
    EXPECT_THROW(o.t.Post(), engine::Error);
    EXPECT_THROW(o.t.Next(), engine::Error);     // leaving the record posts again
    EXPECT_THROW(o.t.Refresh(), engine::Error);  // and so does a refresh
    EXPECT_EQ(o.File(), other);
    EXPECT_EQ(o.t.GetText(1), "mine");  // still pending, on its own record
    // Cancel drops the pending edit, so the refresh that follows no longer tries to post and
    // reloads the file as the other program left it.
    o.t.Cancel();
    o.t.Refresh();
    EXPECT_EQ(o.Column(1), (std::vector<std::string>{"B", "c"}));
    EXPECT_EQ(o.File(), other);
}

TEST(TextTable, DeleteShowsTheNextRecord) {
    OpenedText o("A\n1\n2\n3\n4\n5\n");
    // Row 1 is "2". After the delete the cursor stays at row 1, which now shows "3".
    o.t.MoveTo(1);
    o.t.Delete();
    EXPECT_EQ(o.t.RecNo(), 1);
    EXPECT_EQ(o.t.GetText(0), "3");
    EXPECT_EQ(o.Column(0), (std::vector<std::string>{"1", "3", "4", "5"}));
    // Last is "5". Deleting it leaves "4" shown at the end, with Eof set.
    o.t.Last();
    o.t.Delete();  // the last one: the new last is shown
    EXPECT_EQ(o.t.GetText(0), "4");
    EXPECT_TRUE(o.t.Eof());
    o.t.First();
    // First is "1". Deleting it shows "3".
    o.t.Delete();
    EXPECT_EQ(o.t.GetText(0), "3");
    // The appended record goes to the end of the file after the three that remain.
    o.t.Append();
    o.t.SetText(0, "6");
    o.t.Post();
    EXPECT_EQ(o.Column(0), (std::vector<std::string>{"3", "4", "6"}));
    EXPECT_EQ(o.File(), "A\n3\n4\n6\n");
    // Re-reading the file gives the same order, so the in-memory view matched the file.
    o.t.Refresh();
    EXPECT_EQ(o.Column(0), (std::vector<std::string>{"3", "4", "6"}));
}

// Name is 5 characters at offset 0, Code is 3 at offset 5, and Qty is 4 at offset 8. All are
// counted in characters, so "Жёлуд" takes 10 bytes but only 5 columns.
TEST(TextTable, Utf8FixedWidthCountsCharacters) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("u.sch"),
                             "[U]\nFILETYPE=FIXED\nCHARSET=UTF-8\n"
                             "Field1=Name,CHAR,5,00,0\nField2=Code,CHAR,3,00,5\nField3=Qty,LONGINT,4,00,8\n");
    // Two-, three- and four-byte characters before other fields.
    testutil::WriteFileBytes(dir.File("u.txt"),
                             "ЖёлудABC  12\n"
                             "€€€€€Ω  3\n"
                             "😀x   Яz   7\n");
    auto d = engine::OpenTextTable(dir.File("u.txt"));
    struct Row { const char* name; const char* code; int64_t qty; };
    const Row rows[] = {{"Жёлуд", "ABC", 12}, {"€€€€€", "Ω", 3}, {"😀x", "Яz", 7}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Get(*d, i, 0).s, rows[i].name);
        EXPECT_EQ(Get(*d, i, 1).s, rows[i].code);
        EXPECT_EQ(Get(*d, i, 2).i, rows[i].qty);
    }
    // Width is checked in characters: five fit, six do not.
    const std::pair<const char*, bool> values[] = {{"Щукин", true}, {"Щукины", false}, {"😀😀😀😀😀", true}, {"ab", true}};
    for (const auto& [value, fits] : values) {
        SCOPED_TRACE(value);
        if (fits) EXPECT_NO_THROW(d->CheckValue(0, Value::MakeText(value)));
        else EXPECT_THROW(d->CheckValue(0, Value::MakeText(value)), engine::Error);
    }
    // "ж" is padded to Code's 3 characters. The untouched Qty keeps its original short text "3",
    // so the line stays 9 characters long.
    d->Update(1, Changes(*d, {{0, Value::MakeText("Щукин")}, {1, Value::MakeText("ж")}}));
    // The new line is "😀😀" plus 3 spaces (5), then "ÄÖÜ" (3), then 5 right-aligned in 4 as "   5".
    d->Append(Changes(*d, {{0, Value::MakeText("😀😀")}, {1, Value::MakeText("ÄÖÜ")}, {2, Value::MakeInt(5)}}));
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("u.txt")),
              "ЖёлудABC  12\n"
              "Щукинж  3\n"
              "😀x   Яz   7\n"
              "😀😀   ÄÖÜ   5\n");
    // A fresh open parses the rewritten lines by character offsets, not byte offsets.
    auto again = engine::OpenTextTable(dir.File("u.txt"));
    EXPECT_EQ(Get(*again, 1, 0).s, "Щукин");
    EXPECT_EQ(Get(*again, 1, 2).i, 3);
    EXPECT_EQ(Get(*again, 3, 0).s, "😀😀");
    EXPECT_EQ(Get(*again, 3, 1).s, "ÄÖÜ");
}

TEST(TextTable, ReadOnlyReasonsAndFacts) {
    struct Case {
        const char* name;
        const char* schema;  // nullptr: none
        const char* text;
        engine::OpenOptions options;
        const char* reason;  // the start of the one reason; nullptr: writable
        engine::CodePageSource source;
        int codePage;
    };
    // With nothing to tell the encoding apart, pure ASCII defaults to 1251. UTF-8 bytes are
    // guessed as 65001, a BOM marks 65001, and the options choose a code page. A code page with no
    // converter still reports its number but makes the table read-only.
    const std::vector<Case> cases = {
        {"csv, ASCII", nullptr, "A,B\n1,2\n", {}, nullptr, engine::CodePageSource::Default, 1251},
        {"csv, UTF-8 text", nullptr, "A,B\nÄ,2\n", {}, nullptr, engine::CodePageSource::Guessed, 65001},
        {"csv, BOM", nullptr, "\xEF\xBB\xBF" "A,B\n1,2\n", {}, nullptr, engine::CodePageSource::Marked, 65001},
        {"csv, chosen code page", nullptr, "A,B\n\xC4,2\n", {1252, {}}, nullptr, engine::CodePageSource::Chosen, 1252},
        {"csv, chosen code page without converter", nullptr, "A,B\n1,2\n", {620, {}}, "no converter for code page 620",
         engine::CodePageSource::Chosen, 620},
        {"csv, unclosed quote", nullptr, "A,B\n1,\"2\n", {}, "the last record of t.txt has a quote",
         engine::CodePageSource::Default, 1251},
        {"schema, charset number", "[T]\nCHARSET=866\nField1=A,CHAR,5\n", "x\n", {}, nullptr,
         engine::CodePageSource::Marked, 866},
        {"schema, no charset", "[T]\nField1=A,CHAR,5\n", "x\n", {}, nullptr, engine::CodePageSource::Default, 1251},
        {"schema, unknown charset", "[T]\nCHARSET=martian\nField1=A,CHAR,5\n", "x\n", {},
         "t.sch names a character set that Varnock does not know: 'martian'", engine::CodePageSource::Default, 1251},
        {"schema, charset without converter", "[T]\nCHARSET=CP620\nField1=A,CHAR,5\n", "x\n", {},
         "no converter for code page 620", engine::CodePageSource::Marked, 620},
        {"schema, unknown type", "[T]\nField1=A,CHAR,5\nField2=B,BLOBBY,5\n", "x,y\n", {},
         "unknown column type 'BLOBBY' in field B", engine::CodePageSource::Default, 1251},
        {"schema, overlapping fields", "[T]\nFILETYPE=FIXED\nField1=A,CHAR,5,0,0\nField2=B,CHAR,5,0,3\n", "x\n", {},
         "fields A and B overlap in t.sch", engine::CodePageSource::Default, 1251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.schema) testutil::WriteFileBytes(dir.File("t.sch"), c.schema);
        testutil::WriteFileBytes(dir.File("t.txt"), c.text);
        // The open succeeds even when the table is read-only. The reasons are reported rather than
        // thrown.
        auto d = engine::OpenTextTable(dir.File("t.txt"), c.options);
        std::vector<std::string> reasons = d->ReadOnlyReasons();
        EXPECT_EQ(d->ReadOnly(), c.reason != nullptr);
        if (c.reason) {
            ASSERT_EQ(reasons.size(), 1u);
            EXPECT_EQ(reasons[0].find(c.reason), 0u) << reasons[0];
            // A write to a read-only table is refused, even an append with no values, and the file
            // keeps its bytes.
            EXPECT_THROW(d->Append(Changes(*d, {})), engine::Error);
            EXPECT_EQ(testutil::ReadFileBytes(dir.File("t.txt")), c.text);
        }
        engine::TableFacts facts = d->Facts();
        EXPECT_EQ(facts.Format, "Text");
        EXPECT_EQ(facts.CodePageFrom, c.source);
        EXPECT_EQ(d->Codepage().Number(), c.codePage);
        // Every case has exactly one data line. A CSV header is not a record, and schema files
        // have no header.
        EXPECT_EQ(facts.RecordsPresent, 1u);
        EXPECT_EQ(facts.Companions, c.schema ? std::vector<std::string>{"t.sch"} : std::vector<std::string>{});
        // With a schema, the stored type is the schema's type name. Plain CSV fields report
        // "Text".
        EXPECT_EQ(d->Fields()[0].StoredType, c.schema ? "CHAR" : "Text");
    }
    // A file that cannot be written, and one in a folder that cannot be.
    if (geteuid() != 0) {
        TempDir dir;
        testutil::WriteFileBytes(dir.File("t.txt"), "A\n1\n");
        chmod(dir.File("t.txt").c_str(), 0444);
        EXPECT_EQ(engine::OpenTextTable(dir.File("t.txt"))->ReadOnlyReasons(),
                  std::vector<std::string>{"t.txt is not writable"});
        chmod(dir.File("t.txt").c_str(), 0644);
        // A read-only folder alone is enough for a reason, since edits replace the file within its
        // folder.
        chmod(dir.Path().c_str(), 0555);
        auto d = engine::OpenTextTable(dir.File("t.txt"));
        // The folder's mode is put back before the reasons are read, and one reason is still
        // reported. So the reason found at open is the one that stays.
        chmod(dir.Path().c_str(), 0755);
        ASSERT_EQ(d->ReadOnlyReasons().size(), 1u);
        EXPECT_EQ(d->ReadOnlyReasons()[0].find("the folder of t.txt is not writable"), 0u);
    }
}

TEST(TextTable, FieldNamesFoldCaseByOneRule) {
    // The data set makes names unique and the filter finds them by the same
    // letter-case rule, whatever the script.
    struct Case {
        const char* header;
        std::vector<std::string> names;
    };
    // When names are equal by the case rule, the later copies take _1, _2 in order. Names that
    // only look alike stay as they are: ß does not fold to SS, and dotless ı is not i.
    const std::vector<Case> cases = {
        {"NAME,name,Name", {"NAME", "name_1", "Name_2"}},
        {"ҐАНОК,ґанок", {"ҐАНОК", "ґанок_1"}},        // Ukrainian
        {"ΣΟΦΊΑ,σοφία,Σοφίς", {"ΣΟΦΊΑ", "σοφία_1", "Σοφίς"}},  // Greek: tonos, final sigma
        {"Straße,STRASSE", {"Straße", "STRASSE"}},      // one character never folds to two
        {"İL,il,ıl", {"İL", "il_1", "ıl"}},             // Turkish dotted and dotless i
        {"ŁÓDŹ,łódź", {"ŁÓDŹ", "łódź_1"}},
        {"ԱՐԱՐԱՏ,արարատ", {"ԱՐԱՐԱՏ", "արարատ_1"}},     // Armenian
        {"ＡＢＣ,ａｂｃ", {"ＡＢＣ", "ａｂｃ_1"}},         // fullwidth
        {"\xE2\x84\xAA" "M,km", {"\xE2\x84\xAA" "M", "km_1"}},  // Kelvin sign
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The second line holds one comma fewer than there are names, giving one record with every
        // cell empty.
        OpenedText o(std::string(c.header) + "\n" + std::string(c.names.size() - 1, ',') + "\n");
        std::vector<std::string> names;
        for (const auto& f : o.t.FieldList()) names.push_back(f.FieldName);
        EXPECT_EQ(names, c.names);
        // Each field is found by its final, possibly suffixed name, at its own index.
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(o.t.FindField(c.names[i]), int(i));
    }
    const std::pair<const char*, const char*> same[] = {
        {"ΣΟΦΊΑ", "σοφία"}, {"ΟΔΟΣ", "οδος"}, {"ЁЛКА", "ёлка"}, {"ҐАНОК", "ґанок"},
        {"İL", "il"}, {"ŐRSÉG", "őrség"}, {"ǅ", "ǆ"}, {"Ꭰ", "ꭰ"}, {"\xE2\x84\xAA", "k"}, {"µ", "μ"}};
    for (const auto& [a, b] : same) EXPECT_TRUE(engine::SameIgnoringCase(a, b)) << a << " " << b;
    // Latin o is not Greek omicron; dotless i, sharp s and Ё stay letters of their own.
    const std::pair<const char*, const char*> different[] = {
        {"ΟΔΟΣ", "οδoς"}, {"IL", "ıl"}, {"STRASSE", "straße"}, {"ЕЛКА", "ёлка"}, {"AB", "ABC"}};
    for (const auto& [a, b] : different) EXPECT_FALSE(engine::SameIgnoringCase(a, b)) << a << " " << b;

    // The filter looks a name up by the same rule: 'ґанок_1' is the second field.
    OpenedText o("ҐАНОК,ґанок\nx,1\ny,2\n");
    // Quoted on the left, the field name is looked up by the case rule. The suffixed name matches
    // only the second column, so only row "y" passes.
    o.t.SetFilter("'ґанок_1' = '2'");
    o.t.SetFiltered(true);
    EXPECT_EQ(o.Column(0), std::vector<std::string>{"y"});
    // Filtered stays on and the new filter applies at once. 'ґанок' folds equal to "ҐАНОК", so it
    // picks the first field, and the matching row has "1" in column 1.
    o.t.SetFilter("'ґанок' = 'x'");
    EXPECT_EQ(o.Column(1), std::vector<std::string>{"1"});
}

}  // namespace
