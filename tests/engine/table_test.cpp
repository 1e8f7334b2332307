// engine::Table over real dBASE files: opening, the view, navigation,
// editing, locks between two tables, and what Close drops.
#include <gtest/gtest.h>

#include "engine/io/file.h"
#include "engine/table/table.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::Table;
using engine::Value;
using testutil::DbfFixture;
using testutil::TempDir;

namespace {

// Five people; the third record is deleted and must not show.
DbfFixture People() {
    DbfFixture f;
    // Four columns, one of each dBASE type the tests read: character, numeric, date and logical.
    // Oleg's blank age, blank date and space for the logical are what ValuesAndBlanks reads as
    // nulls.
    f.columns = {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"BORN", 'D', 8}, {"ACTIVE", 'L', 1}};
    f.records = {{"Anna", "31", "19930105", "T"},
                 {"Boris", "45", "19790312", "F"},
                 {"Gone", "99", "19000101", "F"},
                 {"Vera", "27", "19970730", "T"},
                 {"Oleg", "", "", " "}};
    // The flags pair with the records by index, so only Gone is deleted. The view is Anna, Boris,
    // Vera, Oleg at rows 0 to 3.
    f.deleted = {false, false, true, false, false};
    return f;
}

// Owns a temporary folder and a table opened on the fixture written into it. Members are destroyed
// in reverse order, so the table goes before the folder is removed.
struct Opened {
    TempDir dir;
    std::string file = "people.dbf";
    Table t;
    explicit Opened(const DbfFixture& fx) {
        fx.Write(dir.File(file));
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName(file);
        // Set before Open, so text conversion uses the dd.MM.yyyy form that the refused date
        // "31.02.2001" is written in.
        t.Settings = engine::RegionalSettings();  // comma, dd.MM.yyyy
        t.Open();
    }
    // Closing and opening again makes the checks that follow read what reached the file rather
    // than the in-memory record.
    void Reopen() {
        t.Close();
        t.Open();
    }
    // Reads field 0 of the given view row, not of the current row.
    std::string Name(int row) { return t.GetText(row, 0); }
};

class Recorder : public engine::TableObserver {
public:
    // Events are kept in arrival order, so a test can compare the whole sequence.
    std::vector<engine::TableEvent> events;
    void TableChanged(Table&, engine::TableEvent e) override { events.push_back(e); }
};

}  // namespace

TEST(Table, OpenFailuresLeaveTheTableClosed) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;  // empty: no file at all
    } cases[] = {{"missing.dbf", ""}, {"", ""}, {"junk.dbf", std::string(10, 'x')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) testutil::WriteFileBytes(dir.File(c.name), c.bytes);
        Table t;
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName(c.name);
        EXPECT_THROW(t.Open(), engine::Error);
        EXPECT_FALSE(t.Active());
        EXPECT_EQ(t.FieldCount(), 0);
        EXPECT_EQ(t.RecordCount(), 0);
        t.Close();  // closing a closed table does nothing and raises nothing
    }
}

TEST(Table, MissingFileMessageNamesTheFile) {
    TempDir dir;
    Table t;
    t.SetDatabaseName(dir.Path() + "/");
    t.SetTableName("nothere.dbf");
    try {
        t.Open();
        FAIL();
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("nothere.dbf"), std::string::npos) << e.what();
    }
}

// Names clash without regard to case, and a clashing name keeps its own case plus a counter.
// "name" clashes with NAME and becomes name_1. NAME_1 then clashes with name_1 and becomes
// NAME_1_1. "Name" takes _2 because _1 is taken. FindField also ignores case.
TEST(Table, DuplicateFieldNamesGetCounters) {
    DbfFixture f;
    f.columns = {{"NAME", 'C', 5}, {"name", 'C', 5}, {"NAME_1", 'C', 5}, {"Name", 'C', 5}};
    f.records = {{"a", "b", "c", "d"}};
    f.languageDriver = 0x03;
    Opened o(f);
    ASSERT_EQ(o.t.FieldCount(), 4);
    EXPECT_EQ(o.t.Fields(0).FieldName, "NAME");
    EXPECT_EQ(o.t.Fields(1).FieldName, "name_1");
    EXPECT_EQ(o.t.Fields(2).FieldName, "NAME_1_1");
    EXPECT_EQ(o.t.Fields(3).FieldName, "Name_2");
    EXPECT_EQ(o.t.FindField("name_2"), 3);
}

// MoveBy(10) from row 1 can go only two rows, to row 3, and returns 2. Next at the end and Prior
// at the start leave the row where it was.
TEST(Table, DeletedRecordsAreHiddenAndNavigationStopsAtTheEnds) {
    Opened o(People());
    Table& t = o.t;
    ASSERT_EQ(t.RecordCount(), 4);
    EXPECT_EQ(o.Name(0), "Anna");
    EXPECT_EQ(o.Name(2), "Vera");
    EXPECT_EQ(t.RecNo(), 0);
    EXPECT_TRUE(t.Bof());
    EXPECT_FALSE(t.Eof());
    t.Next();
    EXPECT_FALSE(t.Bof());
    EXPECT_EQ(t.GetText(0), "Boris");
    EXPECT_EQ(t.MoveBy(10), 2);
    EXPECT_TRUE(t.Eof());
    EXPECT_EQ(t.GetText(0), "Oleg");
    t.Next();
    EXPECT_EQ(t.RecNo(), 3);
    t.First();
    EXPECT_TRUE(t.Bof());
    t.Prior();
    EXPECT_EQ(t.RecNo(), 0);
    t.Last();
    EXPECT_EQ(t.RecNo(), 3);
}

TEST(Table, ValuesAndBlanks) {
    Opened o(People());
    Table& t = o.t;
    EXPECT_EQ(t.GetValue(0, 1), Value::MakeInt(31));
    EXPECT_EQ(t.GetValue(0, 2), Value::MakeDate(engine::DayNumber(1993, 1, 5)));
    EXPECT_EQ(t.GetValue(0, 3), Value::MakeBool(true));
    // Oleg is view row 3. His blank number, blank date and space logical all read as null, and a
    // null shows as empty text.
    EXPECT_TRUE(t.GetValue(3, 1).IsNull());
    EXPECT_TRUE(t.GetValue(3, 2).IsNull());
    EXPECT_TRUE(t.GetValue(3, 3).IsNull());
    EXPECT_EQ(t.GetText(3, 1), "");
}

TEST(Table, EditPostWritesAndCancelDiscards) {
    Opened o(People());
    Table& t = o.t;
    t.MoveTo(1);
    // SetText alone starts the edit; no Edit call is needed first.
    t.SetText(0, "Boris II");
    EXPECT_EQ(t.State(), engine::dsEdit);
    EXPECT_TRUE(t.Modified());
    EXPECT_EQ(t.GetText(0), "Boris II");
    t.Post();
    EXPECT_EQ(t.State(), engine::dsBrowse);
    t.MoveTo(2);
    t.SetText(1, "50");
    // Row 2 is Vera. Cancel restores her 27, and the reopen shows it never reached the file.
    t.Cancel();
    EXPECT_EQ(t.GetText(1), "27");
    o.Reopen();
    EXPECT_EQ(o.Name(1), "Boris II");
    EXPECT_EQ(t.GetText(2, 1), "27");
}

TEST(Table, MovingOffPostsAModifiedRecordAndCancelsAnUntouchedOne) {
    Opened o(People());
    Table& t = o.t;
    // Sets Anna's age on row 0. Moving off posts it because the record is modified.
    t.SetText(1, "32");
    t.Next();  // posts
    EXPECT_EQ(t.State(), engine::dsBrowse);
    t.Edit();
    t.Next();  // nothing changed: cancelled
    EXPECT_EQ(t.State(), engine::dsBrowse);
    o.Reopen();
    EXPECT_EQ(t.GetText(0, 1), "32");
}

TEST(Table, RefusedValuesLeaveTheRecordAsItWas) {
    Opened o(People());
    Table& t = o.t;
    struct Case {
        int field;
        std::string text;
    } cases[] = {{0, "A name far too long"}, {1, "abc"}, {1, "12345"}, {2, "31.02.2001"}, {3, "maybe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string before = t.GetText(c.field);
        EXPECT_THROW(t.SetText(c.field, c.text), engine::Error);
        EXPECT_EQ(t.GetText(c.field), before);
    }
    // Brought back to browse before the reopen, which checks that Anna's record on disk is
    // untouched.
    t.CheckBrowseMode();
    o.Reopen();
    EXPECT_EQ(o.Name(0), "Anna");
}

TEST(Table, InsertAppendsAsTheLastRowAndCancelReturns) {
    Opened o(People());
    Table& t = o.t;
    t.MoveTo(1);
    // The new row goes at index 4, the old count, whatever row was current. Cancel takes the count
    // back to 4 and the cursor back to row 1.
    t.Insert();
    EXPECT_EQ(t.State(), engine::dsInsert);
    EXPECT_EQ(t.RecordCount(), 5);
    EXPECT_EQ(t.RecNo(), 4);
    t.Cancel();
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_EQ(t.RecNo(), 1);

    t.Insert();
    t.SetText(0, "Nina");
    t.SetText(1, "19");
    t.Post();
    EXPECT_EQ(t.RecordCount(), 5);
    EXPECT_EQ(t.RecNo(), 4);
    EXPECT_EQ(t.GetText(0), "Nina");
    o.Reopen();
    ASSERT_EQ(t.RecordCount(), 5);
    EXPECT_EQ(o.Name(4), "Nina");
    EXPECT_EQ(t.GetText(4, 1), "19");
}

TEST(Table, DeleteHidesTheRecordForGood) {
    Opened o(People());
    Table& t = o.t;
    t.MoveTo(1);
    // Boris at row 1 goes. The cursor stays at index 1, which now holds Vera.
    t.Delete();
    EXPECT_EQ(t.RecordCount(), 3);
    EXPECT_EQ(t.GetText(0), "Vera");
    t.Last();
    // Deleting the last row, Oleg at 2, moves the cursor back to the new last row, 1.
    t.Delete();
    EXPECT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(t.RecNo(), 1);
    o.Reopen();
    ASSERT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(o.Name(0), "Anna");
    EXPECT_EQ(o.Name(1), "Vera");
}

TEST(Table, CloseDropsAPendingEditOrInsert) {
    Opened o(People());
    Table& t = o.t;
    t.SetText(0, "Changed");
    // The pending edit is dropped, not posted, so Anna is still there after Open.
    t.Close();
    t.Open();
    EXPECT_EQ(o.Name(0), "Anna");
    t.Insert();
    t.SetText(0, "New");
    // A pending insert is dropped the same way, and the count stays 4.
    t.Close();
    t.Open();
    EXPECT_EQ(t.RecordCount(), 4);
}

TEST(Table, TwoTablesOnOneFileLockRecordsAndSeeEachOthersPosts) {
    Opened o(People());
    Table other;
    other.SetDatabaseName(o.dir.Path() + "/");
    other.SetTableName(o.file);
    other.Open();

    o.t.SetText(0, "Anya");  // editing row 0 holds its lock
    try {
        other.SetText(0, "Annushka");
        FAIL() << "a second editor got the record";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), engine::kRecordLocked);
    }
    // The refused edit leaves the second table in browse, free to edit another record.
    EXPECT_EQ(other.State(), engine::dsBrowse);
    other.MoveTo(1);
    other.SetText(0, "Bob");  // another record is free
    other.Post();

    o.t.Post();
    // Each table sees the other's post only after its own Refresh.
    other.Refresh();
    EXPECT_EQ(other.GetText(0, 0), "Anya");
    o.t.Refresh();
    EXPECT_EQ(o.t.GetText(1, 0), "Bob");
    // The lock went with the post.
    other.MoveTo(0);
    // Edit succeeding on row 0 shows the lock is free. Cancel ends it without writing.
    other.Edit();
    other.Cancel();
}

TEST(Table, TableTheEngineCannotWriteSafelyOpensForReadingOnly) {
    // A production index flagged in the header would go stale if we wrote.
    TempDir dir;
    std::string bytes = People().Bytes();
    bytes[28] = 0x01;
    testutil::WriteFileBytes(dir.File("ro.dbf"), bytes);
    Table t;
    t.SetDatabaseName(dir.Path() + "/");
    t.SetTableName("ro.dbf");
    t.Open();
    EXPECT_FALSE(t.CanModify());
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_THROW(t.Edit(), engine::Error);
    EXPECT_THROW(t.Insert(), engine::Error);
    EXPECT_THROW(t.SetText(0, "x"), engine::Error);
    EXPECT_EQ(t.State(), engine::dsBrowse);
    // The file must still hold exactly the bytes written, so neither Open nor the refused calls
    // wrote anything.
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("ro.dbf")), bytes);
}

TEST(Table, ObserversHearOfChanges) {
    Opened o(People());
    Recorder r;
    o.t.AddObserver(&r);
    o.t.Next();
    o.t.SetText(0, "X");
    o.t.Cancel();
    o.t.RemoveObserver(&r);
    // This Next comes after RemoveObserver, so all six expected events come from Next, SetText and
    // Cancel, in that order.
    o.t.Next();
    using E = engine::TableEvent;
    std::vector<E> want = {E::CursorMoved, E::StateChanged, E::RecordChanged, E::RecordChanged,
                           E::StateChanged, E::RecordChanged};
    EXPECT_EQ(r.events, want);
}

TEST(Table, FilterSettingsOnAClosedTableAreOnlyStored) {
    Table t;
    // The table is closed, so a text naming no field is kept without being checked.
    t.SetFilter("NO SUCH FIELD = 'x'");
    t.SetFiltered(true);
    EXPECT_EQ(t.Filter(), "NO SUCH FIELD = 'x'");
    EXPECT_TRUE(t.Filtered());
}

TEST(Table, FilteredWithAnEmptyTextShowsEveryRecord) {
    Opened o(People());
    o.t.Next();
    // With an empty filter text, every record passes and the cursor goes back from row 1 to row 0.
    o.t.SetFiltered(true);
    EXPECT_EQ(o.t.RecordCount(), 4);
    EXPECT_EQ(o.t.RecNo(), 0);
}

TEST(Table, SwitchingFilteredOnAgainReappliesTheConditionAfterEdits) {
    Opened o(People());
    Table& t = o.t;
    t.SetFilter("AGE>'30'");
    t.SetFiltered(true);
    // Anna (31) and Boris (45) pass. Vera (27) and Oleg (blank) do not.
    ASSERT_EQ(t.RecordCount(), 2);  // Anna, Boris
    t.Insert();
    t.SetText(0, "Kid");
    t.SetText(1, "5");
    t.Post();  // shown until the filter is applied again
    // Kid, at age 5, fails the filter yet stays in the view, so the count is 3.
    EXPECT_EQ(t.RecordCount(), 3);
    t.First();
    t.SetText(1, "20");
    t.Post();
    // Turning Filtered on again checks every record afresh. Anna now at 20 and Kid drop out,
    // leaving Boris at row 0.
    t.SetFiltered(true);
    ASSERT_EQ(t.RecordCount(), 1);
    EXPECT_EQ(t.GetText(0, 0), "Boris");
    EXPECT_EQ(t.RecNo(), 0);
}

TEST(Table, SettingAFilterPostsAPendingEditAndARefusedTextKeepsTheOldOne) {
    Opened o(People());
    Table& t = o.t;
    t.SetFilter("AGE>'30'");
    t.SetFiltered(true);
    // The view is Anna, Boris, so Last is Boris.
    t.Last();
    t.SetText(1, "29");  // Boris, now too young
    EXPECT_THROW(t.SetFilter("AGE>'3O'"), engine::Error);
    EXPECT_EQ(t.State(), engine::dsBrowse);  // posted before the text was read
    EXPECT_EQ(t.Filter(), "AGE>'30'");
    t.SetFiltered(true);
    ASSERT_EQ(t.RecordCount(), 1);
    EXPECT_EQ(t.GetText(0, 0), "Anna");
    // An empty text shows all four records while Filtered stays on.
    t.SetFilter("");
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_TRUE(t.Filtered());
}

// A large table with deleted records far from the start: opening reads only
// what the first rows need; reading on finds the deleted ones and tells.
TEST(Table, LargeTablesAreReadAsFarAsTheyAreShown) {
    DbfFixture f;
    f.columns = {{"N", 'N', 6}};
    const int total = 50000;
    for (int i = 0; i < total; ++i) {
        f.records.push_back({std::to_string(i)});
        // Deleted are 9999, 19999, 29999, 39999 and 49999.
        f.deleted.push_back(i % 10000 == 9999);  // 5 deleted, none among the first rows
    }
    Opened o(f);
    Table& t = o.t;
    Recorder r;
    t.AddObserver(&r);
    EXPECT_EQ(t.RecordCountHint(), total);  // nothing beyond the first rows read yet
    EXPECT_EQ(t.GetText(0, 0), "0");
    EXPECT_EQ(t.GetText(9998, 0), "9998");
    // The view reads past the first deleted record, and the hint falls below the physical count.
    EXPECT_EQ(t.GetText(9999, 0), "10000");  // the deleted 9999 is skipped
    EXPECT_LT(t.RecordCountHint(), total);
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), engine::TableEvent::RowCountChanged), r.events.end());

    EXPECT_EQ(t.RecordCount(), total - 5);
    EXPECT_EQ(t.RecordCountHint(), total - 5);
    t.Last();
    // 49995 rows give a last index of 49994. Its record is 49998, because 49999 is deleted.
    EXPECT_EQ(t.RecNo(), total - 6);
    EXPECT_EQ(t.GetText(0), "49998");
    EXPECT_TRUE(t.Eof());
    t.RemoveObserver(&r);
}

TEST(Table, MovingIntoRowsNotReadYetLandsOnRealRecords) {
    DbfFixture f;
    f.columns = {{"N", 'N', 6}};
    for (int i = 0; i < 30000; ++i) {
        f.records.push_back({std::to_string(i)});
        f.deleted.push_back(i >= 20000);  // the last third is deleted
    }
    Opened o(f);
    Table& t = o.t;
    // Records 20000 to 29999 are deleted, so the move ends on the last real row, 19999.
    t.MoveTo(25000);  // counted as a row until the end is read
    EXPECT_EQ(t.RecNo(), 19999);
    EXPECT_EQ(t.GetText(0), "19999");
    EXPECT_TRUE(t.Eof());
    t.First();
    // From row 0, only 19999 rows lie ahead, so that is what the move returns.
    EXPECT_EQ(t.MoveBy(29999), 19999);
    t.Insert();
    // The insert goes after the last real row, and the deleted records are not counted.
    EXPECT_EQ(t.RecNo(), 20000);
    t.SetText(0, "77");
    t.Post();
    EXPECT_EQ(t.RecordCount(), 20001);
    EXPECT_EQ(t.GetText(20000, 0), "77");
    o.Reopen();
    EXPECT_EQ(t.RecordCount(), 20001);
    EXPECT_EQ(t.GetText(20000, 0), "77");
}
