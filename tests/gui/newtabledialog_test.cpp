// File > New Table…: faults appear beside the row and under the field list
// as the fields are typed, and OK waits for them to be fixed; OK writes a table
// the engine opens with the fields typed; a format switch marks the types the
// new format lacks; rows move and go; a refused creation is reported and
// leaves nothing; the menu item opens the new table in a table window.
#include <QtTest>

#include <dirent.h>

#include <algorithm>

#include "shell/mainform.h"
#include "shell/newtabledialog.h"
#include "tables/childwin.h"
#include "tests/gui/guitest.h"

namespace {

using engine::NewTableFormat;

// One field as the test types it: type is the letter the dialog's type box keeps as item data, and
// width or decimals of 0 leave that spin box untouched, so the default the type sets stays.
struct FieldInput {
    QString name;
    char type;
    int width = 0;  // 0: left as the dialog has it
    int decimals = 0;
    bool nullable = false;
    bool key = false;
};

// Selects all first so the typed text replaces what the cell held; for empty text, Backspace
// removes the selection and leaves the cell empty.
void TypeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
    // Key by key, with the text each key types (Cyrillic letters too).
    for (QChar ch : text) QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// The select-all makes the typed digits replace the old value instead of adding to it; 0 is typed
// as "0".
void TypeInto(QSpinBox* spin, int value) {
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, QString::number(value));
}

// Formats are found by their enum value stored as item data, not by the text shown.
void PickFormat(TNewTableDialog& d, NewTableFormat format) {
    d.FormatBox->setCurrentIndex(d.FormatBox->findData(int(format)));
}

// Types are matched by their letter as item data; a format that lacks the letter fails here, and
// the failed check ends only this helper.
void PickType(TNewTableDialog& d, int row, char letter) {
    QComboBox* box = d.TypeCell(row);
    const int at = box->findData(int(letter));
    QVERIFY2(at >= 0, qPrintable(QStringLiteral("no type %1").arg(QLatin1Char(letter))));
    box->setCurrentIndex(at);
}

// Types a field into a row the way a user does: name, type, then the numbers.
void FillRow(TNewTableDialog& d, int row, const FieldInput& f) {
    // The name is typed first because it focuses the row's name cell and so makes that row
    // current.
    TypeInto(d.NameCell(row), f.name);
    // The type comes before the numbers because picking a type sets its own width and enables or
    // disables the spin boxes (N starts at 10, D takes none), which would undo a width typed
    // earlier.
    PickType(d, row, f.type);
    if (f.width) TypeInto(d.WidthCell(row), f.width);
    if (f.decimals) TypeInto(d.DecimalsCell(row), f.decimals);
    if (f.nullable) d.NullCell(row)->click();
    if (f.key) d.KeyCell(row)->click();
}

// Each field goes into the last row while that one has no name yet (the
// dialog starts with such a row), else into a row added with the Add button.
void FillFields(TNewTableDialog& d, const std::vector<FieldInput>& fields) {
    // Each added row goes after the current one, and the previous FillRow left the focus in the
    // last row, so the new row is the last one and rowCount() - 1 finds it.
    for (const FieldInput& f : fields) {
        const int last = d.FieldsTable->rowCount() - 1;
        // last is -1 once every row has been removed; then a row is added before filling.
        if (last < 0 || !d.NameCell(last)->text().isEmpty()) QTest::mouseClick(d.AddBtn, Qt::LeftButton);
        FillRow(d, d.FieldsTable->rowCount() - 1, f);
    }
}

// Shown and active, so that a cell taking the focus tells the dialog.
void ShowActive(QDialog& d) {
    d.show();
    // Made active explicitly and waited for, because setFocus on a cell only delivers focus
    // events, and with them the current-row change, in an active window.
    QApplication::setActiveWindow(&d);
    QVERIFY(QTest::qWaitForWindowActive(&d));
}

// Every fault in one string, so a check can look for a phrase anywhere and a failure message shows
// them all.
QString Joined(const QStringList& list) { return list.join(QStringLiteral(" | ")); }

// Names of every entry but "." and "..", sorted so lists compare in a fixed order; hidden files
// are kept so leftover temporaries show; a folder that cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "NAME TYPE(width,decimals)[ NULL]" for every field of the table at path,
// the type as the letter the file stores.
QStringList FieldsOf(const std::string& path, engine::TableFacts* facts = nullptr) {
    // The engine opens a table from a folder and a file name, so the path is split at its last
    // slash.
    engine::Table t;
    // For "/tmp/x/clients.dbf" the folder is "/tmp/x/" with its slash and the name "clients.dbf";
    // a path without a slash gives npos, npos + 1 wraps to 0, and the folder is empty.
    const size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    // Facts are read from the open table before it goes out of scope at the end of this function.
    if (facts) *facts = t.Facts();
    QStringList list;
    for (int i = 0; i < t.FieldCount(); ++i) {
        const engine::Field& f = t.Fields(i);
        // Each entry reads like "PRICE N(10,2)" or "NAME C(20,0) NULL", only the first letter of
        // the stored type kept.
        list << QStringLiteral("%1 %2(%3,%4)%5")
                    .arg(QString::fromStdString(f.FieldName))
                    .arg(QString::fromStdString(f.StoredType.substr(0, 1)))
                    .arg(f.Width)
                    .arg(f.Decimals)
                    .arg(f.Nullable ? QStringLiteral(" NULL") : QString());
    }
    return list;
}

}  // namespace

// Each slot gets its own temporary folder; cleanup also deletes MainForm, which only the file-menu
// test creates.
class NewTableDialogTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;

    // File("") ends in the separator, which chopped(1) drops, so the dialog gets the folder as a
    // user would type it.
    QString Folder() const { return QString::fromStdString(dir_->File("")).chopped(1); }

private slots:
    // A fresh folder per test keeps tables and the files they leave from meeting across tests.
    void init() { dir_ = new testutil::TempDir; }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    // For each case: the fault is listed, exactly one cell of its row is marked with the fault as
    // tooltip, the row header gets an icon and OK is off; after the case's fix all of that clears.
    void faultsAppearBesideTheRowAndOkWaitsForTheFix() {
        // One faulty field set, where the fault is expected and the change that clears it.
        struct Case {
            const char* what;
            NewTableFormat format;
            int codePage;  // 0: as the dialog offers
            std::vector<FieldInput> fields;
            // For duplicates the second row is the one marked, the first stays clean.
            int row, column;      // the cell marked
            const char* fault;    // in the row's tool tip and in the list
            // Applied to the dialog once the fault has been checked; it must leave no fault at
            // all.
            std::function<void(TNewTableDialog&)> fix;
        };
        using D = TNewTableDialog;
        // Fixes: a shorter name, an underscore for the blank, another name, the code page 1251
        // that holds Cyrillic, the top width 254, a wider number for four decimals, the key on the
        // first field too, a type a key may have.
        const Case cases[] = {
            {"name too long", NewTableFormat::Dbase3, 0, {{"CUSTOMERNAME", 'C', 20}}, 0, D::NameColumn,
             "at most 10 characters", [](D& d) { TypeInto(d.NameCell(0), QStringLiteral("CUSTOMER")); }},
            {"name with a blank", NewTableFormat::Dbase4, 0, {{"FULL NAME", 'C', 20}}, 0, D::NameColumn,
             "holds only letters", [](D& d) { TypeInto(d.NameCell(0), QStringLiteral("FULL_NAME")); }},
            {"duplicate in other letter case", NewTableFormat::FoxPro2, 0, {{"ID", 'N', 5}, {"id", 'C', 5}}, 1,
             D::NameColumn, "is there twice", [](D& d) { TypeInto(d.NameCell(1), QStringLiteral("ID2")); }},
            {"Cyrillic duplicate", NewTableFormat::Paradox7, 1251, {{"Имя", 'A', 5}, {"ИМЯ", 'A', 5}}, 1, D::NameColumn,
             "is there twice", [](D& d) { TypeInto(d.NameCell(1), QStringLiteral("Фамилия")); }},
            {"name the code page cannot hold", NewTableFormat::Paradox4, 0, {{"Имя", 'A', 5}}, 0, D::NameColumn,
             "code page 1252 cannot hold",
             [](D& d) { d.CodePageBox->setCurrentIndex(d.CodePageBox->findData(1251)); }},
            {"width out of range", NewTableFormat::Dbase3, 0, {{"NAME", 'C', 300}}, 0, D::WidthColumn, "is 1 to 254",
             [](D& d) { TypeInto(d.WidthCell(0), 254); }},
            {"decimals wider than the number", NewTableFormat::Dbase3, 0, {{"PRICE", 'N', 5, 4}}, 0, D::DecimalsColumn,
             "need a width of at least 6", [](D& d) { TypeInto(d.WidthCell(0), 8); }},
            {"Paradox key not leading", NewTableFormat::Paradox7, 0, {{"A", 'I'}, {"B", 'I', 0, 0, false, true}}, 1,
             D::KeyColumn, "the key fields are the first fields", [](D& d) { d.KeyCell(0)->setChecked(true); }},
            {"Paradox memo in the key", NewTableFormat::Paradox5, 0, {{"NOTE", 'M', 0, 0, false, true}}, 0,
             D::KeyColumn, "cannot be a key", [](D& d) { PickType(d, 0, 'A'); }},
        };
        // A new dialog per case, destroyed at the end of each pass, so no case sees another's
        // rows.
        for (const Case& c : cases) {
            TNewTableDialog d(Folder());
            ShowActive(d);
            // A file name is given first so that "needs a file name" is not among the faults the
            // case compares.
            TypeInto(d.NameEdit, QStringLiteral("t"));
            PickFormat(d, c.format);
            // Code page 0 keeps the dialog's choice; the case for Paradox 4 relies on that being
            // 1252, which its fault text names.
            if (c.codePage) d.CodePageBox->setCurrentIndex(d.CodePageBox->findData(c.codePage));
            FillFields(d, c.fields);
            const QString list = Joined(d.Faults());
            QVERIFY2(list.contains(QLatin1String(c.fault)), qPrintable(QStringLiteral("%1: %2").arg(c.what, list)));
            QVERIFY2(d.CellMarked(c.row, c.column), c.what);
            // Only the faulty column of the row is marked, none of the others.
            for (int col = 0; col < TNewTableDialog::ColumnCount; ++col)
                if (col != c.column) QVERIFY2(!d.CellMarked(c.row, col), qPrintable(QStringLiteral("%1: column %2").arg(c.what).arg(col)));
            // Name cells of the other rows stay unmarked, which for duplicates means the first of
            // the pair.
            for (int row = 0; row < d.FieldsTable->rowCount(); ++row)
                if (row != c.row) QVERIFY2(!d.CellMarked(row, TNewTableDialog::NameColumn), c.what);
            QVERIFY2(d.FieldsTable->cellWidget(c.row, c.column)->toolTip().contains(QLatin1String(c.fault)), c.what);
            QVERIFY2(!d.FieldsTable->verticalHeaderItem(c.row)->icon().isNull(), c.what);
            QVERIFY2(!d.OkBtn->isEnabled(), c.what);
            // A double click on the fault in the list goes to the marked cell.
            d.FieldsTable->setCurrentCell(c.row == 0 ? d.FieldsTable->rowCount() - 1 : 0, 0);
            d.FaultList->setFocus();
            const QList<QListWidgetItem*> items = d.FaultList->findItems(QLatin1String(c.fault), Qt::MatchContains);
            QVERIFY2(items.size() == 1, c.what);
            const QPoint at = d.FaultList->visualItemRect(items[0]).center();
            // The single click makes the item current before the double click acts on it.
            QTest::mouseClick(d.FaultList->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(d.FaultList->viewport(), Qt::LeftButton, {}, at);
            // Focus lands on the very widget of the marked cell, not just its row.
            QVERIFY2(QApplication::focusWidget() == d.FieldsTable->cellWidget(c.row, c.column), c.what);
            QCOMPARE(d.FieldsTable->currentRow(), c.row);

            // The fix must clear every mark, tooltip and icon and enable OK with no further
            // action.
            c.fix(d);
            QVERIFY2(d.Faults().isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(c.what, Joined(d.Faults()))));
            QVERIFY2(!d.CellMarked(c.row, c.column), c.what);
            QVERIFY2(d.FieldsTable->cellWidget(c.row, c.column)->toolTip().isEmpty(), c.what);
            QVERIFY2(d.FieldsTable->verticalHeaderItem(c.row)->icon().isNull(), c.what);
            QVERIFY2(d.OkBtn->isEnabled(), c.what);
        }
    }

    // Faults of the table as a whole, none tied to one field's cell.
    void theTableAsAWholeIsChecked() {
        TNewTableDialog d(Folder());
        ShowActive(d);
        // The row the dialog starts with has no name, and there is no file name.
        QVERIFY(d.Faults().contains(QStringLiteral("The table needs a file name")));
        QVERIFY(d.Faults().contains(QStringLiteral("A field has no name")));
        QVERIFY(!d.OkBtn->isEnabled());
        // No field at all.
        TypeInto(d.NameEdit, QStringLiteral("t"));
        // The only row is made current and removed, leaving a table of zero fields.
        d.FieldsTable->setCurrentCell(0, 0);
        QTest::mouseClick(d.RemoveBtn, Qt::LeftButton);
        // With a file name typed and no rows, exactly one fault remains.
        QCOMPARE(d.Faults(), QStringList({"A table needs at least one field"}));
        // A record longer than dBASE III allows: no one field is at fault.
        FillFields(d, {{"A", 'C', 254}});
        // Seventeen Character fields of 254 each make 4318 bytes of record; each width alone is
        // allowed, so the fault is the table's and no name cell is marked.
        for (const char* n : {"B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q"})
            FillFields(d, {{QString::fromLatin1(n), 'C', 254}});
        QVERIFY2(Joined(d.Faults()).contains(QStringLiteral("longer than dBASE III allows")), qPrintable(Joined(d.Faults())));
        QVERIFY(!d.OkBtn->isEnabled());
        for (int row = 0; row < d.FieldsTable->rowCount(); ++row) QVERIFY(!d.CellMarked(row, TNewTableDialog::NameColumn));
        // A name that exists already.
        testutil::WriteFileBytes(dir_->File("taken.dbf"), "x");
        // The default format's extension is added to the typed name, so "taken" is checked as
        // taken.dbf.
        TypeInto(d.NameEdit, QStringLiteral("taken"));
        QVERIFY2(Joined(d.Faults()).contains(QStringLiteral("taken.dbf exists")), qPrintable(Joined(d.Faults())));
    }

    // Per format: the dialog's table must open in the engine with the fields as typed, the format
    // and code page recorded in the file, and no temporary file left.
    void okCreatesTheTableTheEngineOpensWithTheSameFields() {
        struct Case {
            NewTableFormat format;
            const char* file;  // as typed: without an extension the format's is added
            int codePage;
            std::vector<FieldInput> fields;
            const char* created;  // the file's name
            // Widths are those the engine reports, fixed by the type for D, L, I, T and M rather
            // than typed.
            QStringList opened;   // the fields the engine reads
            // 0 for formats without key fields, which skips the header check below.
            int keyFields;        // Paradox: as the header counts them
        };
        const Case cases[] = {
            {NewTableFormat::Dbase3, "clients", 866,
             {{"ID", 'N', 8}, {"NAME", 'C', 30}, {"PRICE", 'N', 10, 2}, {"BORN", 'D'}, {"OK", 'L'}, {"NOTE", 'M'}},
             "clients.dbf",
             {"ID N(8,0)", "NAME C(30,0)", "PRICE N(10,2)", "BORN D(8,0)", "OK L(1,0)", "NOTE M(10,0)"}, 0},
            {NewTableFormat::VisualFoxPro, "CLIENTS.DBF", 1251,
             {{"ID", 'I'}, {"NAME", 'C', 20, 0, true}, {"WHEN", 'T'}, {"NOTE", 'M', 0, 0, true}},
             "CLIENTS.DBF", {"ID I(4,0)", "NAME C(20,0) NULL", "WHEN T(8,0)", "NOTE M(4,0) NULL"}, 0},
            {NewTableFormat::Paradox7, "people", 1251,
             {{"ID", 'I', 0, 0, false, true}, {"Имя", 'A', 20, 0, false, true}, {"NOTE", 'M', 12}},
             "people.db", {"ID I(4,0)", "Имя A(20,0)", "NOTE M(22,0)"}, 2},
            {NewTableFormat::Csv, "list.csv", 0, {{"ID", 'C'}, {"FULL NAME", 'C'}}, "list.csv", {}, 0},
        };
        for (const Case& c : cases) {
            const QString what = QString::fromLatin1(engine::NewTableFormatTitle(c.format));
            // A folder per case so FilesIn below sees only the files of this one table.
            testutil::TempDir here;  // each table alone in its folder
            TNewTableDialog d(QString::fromStdString(here.Path()));
            ShowActive(d);
            PickFormat(d, c.format);
            TypeInto(d.NameEdit, QString::fromLatin1(c.file));
            // The code page box must be open exactly for the formats a code page is given for; CSV
            // has none.
            if (c.codePage) {
                QVERIFY2(d.CodePageBox->isEnabled(), qPrintable(what));
                d.CodePageBox->setCurrentIndex(d.CodePageBox->findData(c.codePage));
            } else {
                QVERIFY2(!d.CodePageBox->isEnabled(), qPrintable(what));
            }
            FillFields(d, c.fields);
            QVERIFY2(d.OkBtn->isEnabled(), qPrintable(what + ": " + Joined(d.Faults())));
            // Any message box during creation is caught by the watcher and must not appear.
            ModalWatcher watcher;
            QTest::mouseClick(d.OkBtn, Qt::LeftButton);
            QVERIFY2(watcher.boxes.isEmpty(), qPrintable(what + ": " + watcher.LastText()));
            QCOMPARE(d.result(), int(QDialog::Accepted));
            const std::string path = here.File(c.created);
            // The full path includes the extension, added to a bare name (clients → clients.dbf)
            // or kept as typed (CLIENTS.DBF).
            QCOMPARE(d.Path(), QString::fromStdString(path));
            if (c.format == NewTableFormat::Csv) {
                // A text table is written as its header row only: names joined by commas, the one
                // with a blank quoted, ended by CR LF.
                QCOMPARE(testutil::ReadFileBytes(path), std::string("ID,\"FULL NAME\"\r\n"));
                engine::Table t;
                t.SetDatabaseName(here.File(""));
                t.SetTableName(c.created);
                t.Open();
                QCOMPARE(t.FieldCount(), 2);
                QCOMPARE(t.Fields(1).FieldName, std::string("FULL NAME"));
            } else {
                engine::TableFacts facts;
                const QStringList opened = FieldsOf(path, &facts);
                QCOMPARE(opened, c.opened);
                QVERIFY2(QString::fromStdString(facts.Format).startsWith(what), facts.Format.c_str());
                // The code page comes from the file's own mark, showing the one chosen in the
                // dialog was written.
                QCOMPARE(int(facts.CodePageFrom), int(engine::CodePageSource::Marked));
            }
            if (c.keyFields) {
                const std::string header = testutil::ReadFileBytes(path);
                // Little-endian 16-bit words: << binds tighter than |, so the second byte is
                // shifted first; two key fields are the bytes 02 00, code page 1251 is E3 04.
                QCOMPARE(uint8_t(header[0x23]) | uint8_t(header[0x24]) << 8, c.keyFields);
                QCOMPARE(uint8_t(header[0x6A]) | uint8_t(header[0x6B]) << 8, c.codePage);
            }
            // Files starting with a dot are taken for temporaries; readdir names are never empty,
            // so front() is defined.
            for (const std::string& f : FilesIn(here.File("")))
                QVERIFY2(f.front() != '.', f.c_str());  // no temporary file left over
        }
    }

    // Tag rows are checked as their cells change and, on OK, built into the table's structural
    // index file.
    void tagsOfTheStructuralIndexAreCheckedAsTypedAndBuiltWithTheTable() {
        TNewTableDialog d(Folder());
        ShowActive(d);
        // Only formats with a structural index offer tags; candidate only VFP.
        PickFormat(d, NewTableFormat::Dbase3);
        QVERIFY(!d.TagsTable->isVisible());
        PickFormat(d, NewTableFormat::Paradox7);
        QVERIFY(!d.TagsTable->isVisible());
        PickFormat(d, NewTableFormat::Dbase4);
        QVERIFY(d.TagsTable->isVisible());
        // dBASE IV shows the tag table but hides the candidate column.
        QVERIFY(d.TagsTable->isColumnHidden(TNewTableDialog::TagCandidateColumn));
        PickFormat(d, NewTableFormat::VisualFoxPro);
        // Visual FoxPro is the format left picked, so the table below is a .dbf with a .cdx index.
        QVERIFY(!d.TagsTable->isColumnHidden(TNewTableDialog::TagCandidateColumn));
        TypeInto(d.NameEdit, QStringLiteral("tagged"));
        FillFields(d, {{"ID", 'N', 6}, {"NAME", 'C', 20}});
        QVERIFY2(d.OkBtn->isEnabled(), qPrintable(Joined(d.Faults())));
        // AddTag returns the row of the new tag; the key expression misses its closing
        // parenthesis, and the fault names the tag.
        const int row = d.AddTag(QStringLiteral("BYNAME"), QStringLiteral("UPPER(NAME"));
        QVERIFY(!d.OkBtn->isEnabled());
        QVERIFY2(Joined(d.Faults()).contains(QStringLiteral("BYNAME")), qPrintable(Joined(d.Faults())));
        d.TagsTable->item(row, TNewTableDialog::TagKeyColumn)->setText(QStringLiteral("UPPER(NAME)"));
        // A FOR expression must be logical; a bare numeric field is refused with "true or false".
        d.TagsTable->item(row, TNewTableDialog::TagForColumn)->setText(QStringLiteral("ID"));
        QVERIFY2(Joined(d.Faults()).contains(QStringLiteral("true or false")), qPrintable(Joined(d.Faults())));
        d.TagsTable->item(row, TNewTableDialog::TagForColumn)->setText(QStringLiteral("ID > 1"));
        d.TagsTable->item(row, TNewTableDialog::TagDescendingColumn)->setCheckState(Qt::Checked);
        // The second name differs from the first only in letter case and still counts as taken.
        const int second = d.AddTag(QStringLiteral("byname"), QStringLiteral("ID"));
        QVERIFY2(Joined(d.Faults()).contains(QStringLiteral("already")), qPrintable(Joined(d.Faults())));
        // Renamed, it clears the fault; the candidate mark is allowed because the format is Visual
        // FoxPro.
        d.TagsTable->item(second, TNewTableDialog::TagNameColumn)->setText(QStringLiteral("PK"));
        d.TagsTable->item(second, TNewTableDialog::TagCandidateColumn)->setCheckState(Qt::Checked);
        QVERIFY2(d.OkBtn->isEnabled(), qPrintable(Joined(d.Faults())));
        ModalWatcher watcher;
        QTest::mouseClick(d.OkBtn, Qt::LeftButton);
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        engine::Table t;
        t.SetDatabaseName(dir_->File(""));
        t.SetTableName("tagged.dbf");
        t.Open();
        // Both tags are in the one .cdx, in the order they were added, with their FOR text and the
        // descending mark kept.
        QCOMPARE(int(t.Orders().size()), 2);
        QCOMPARE(t.Orders()[0].Name, std::string("BYNAME"));
        QCOMPARE(t.Orders()[0].IndexFile, std::string("tagged.cdx"));
        QCOMPARE(t.Orders()[0].ForExpression, std::string("ID > 1"));
        QVERIFY(t.Orders()[0].Descending);
        QCOMPARE(t.Orders()[1].Name, std::string("PK"));
    }

    // A format switch keeps every row and reports, per row, what the new format refuses.
    void switchingFormatsMarksTheTypesTheNewFormatLacks() {
        TNewTableDialog d(Folder());
        ShowActive(d);
        PickFormat(d, NewTableFormat::VisualFoxPro);
        TypeInto(d.NameEdit, QStringLiteral("t.dbf"));
        // Visual FoxPro takes all four: datetime T, currency Y, a nullable Character and N(20,18).
        FillFields(d, {{"WHEN", 'T'}, {"AMOUNT", 'Y'}, {"NAME", 'C', 20, 0, true}, {"QTY", 'N', 20, 18}});
        QVERIFY(!d.FieldsTable->isColumnHidden(TNewTableDialog::NullColumn));
        QVERIFY(d.FieldsTable->isColumnHidden(TNewTableDialog::KeyColumn));
        QVERIFY2(d.Faults().isEmpty(), qPrintable(Joined(d.Faults())));

        // dBASE III lacks T and Y and hides the NULL column, so only rows 0 and 1 get a type mark.
        PickFormat(d, NewTableFormat::Dbase3);
        QVERIFY(d.FieldsTable->isColumnHidden(TNewTableDialog::NullColumn));
        for (int row : {0, 1}) {
            QVERIFY(d.CellMarked(row, TNewTableDialog::TypeColumn));
            QVERIFY(d.TypeCell(row)->currentText().contains(QStringLiteral("not in dBASE III")));
        }
        QVERIFY(!d.CellMarked(2, TNewTableDialog::TypeColumn));
        // N(20,18) is too wide for dBASE III and has too many decimals.
        QVERIFY(d.CellMarked(3, TNewTableDialog::WidthColumn));
        QVERIFY(d.CellMarked(3, TNewTableDialog::DecimalsColumn));
        const QString list = Joined(d.Faults());
        QVERIFY2(list.contains(QStringLiteral("Field 'WHEN': dBASE III has no type 'T'")), qPrintable(list));
        QVERIFY2(list.contains(QStringLiteral("Field 'AMOUNT': dBASE III has no type 'Y'")), qPrintable(list));
        // A NULL the new format cannot show is kept quietly, not reported.
        QVERIFY(!list.contains(QStringLiteral("NULL")));  // the hidden NULL is not the new format's
        QVERIFY(!d.OkBtn->isEnabled());

        // Picking a type of the format clears the mark and drops the stray
        // entry; the width follows the type.
        PickType(d, 0, 'D');
        QVERIFY(!d.CellMarked(0, TNewTableDialog::TypeColumn));
        QCOMPARE(d.TypeCell(0)->findData(int('T')), -1);
        // Date has a fixed width, so width and decimals are closed.
        QVERIFY(!d.WidthCell(0)->isEnabled() && !d.DecimalsCell(0)->isEnabled());
        PickType(d, 1, 'N');
        QVERIFY(d.WidthCell(1)->isEnabled() && d.DecimalsCell(1)->isEnabled());
        // A type that takes a width starts at its default, 10 for N.
        QCOMPARE(d.WidthCell(1)->value(), 10);
        QVERIFY(!d.DecimalsCell(2)->isEnabled());  // Character takes no decimals

        // Paradox: the extension follows, C is not a Paradox type, the key
        // column and its note show.
        PickFormat(d, NewTableFormat::Paradox7);
        QCOMPARE(d.NameEdit->text(), QStringLiteral("t.db"));
        QVERIFY(d.CellMarked(2, TNewTableDialog::TypeColumn));
        // N is a Paradox Number of fixed width: the width and decimals given
        // for it are faults, left open to be cleared, and closed once clear.
        QVERIFY(d.CellMarked(3, TNewTableDialog::WidthColumn) && d.WidthCell(3)->isEnabled());
        QVERIFY(d.CellMarked(3, TNewTableDialog::DecimalsColumn) && d.DecimalsCell(3)->isEnabled());
        // Zero in both clears the fault and the cells then close, since the Paradox Number takes
        // neither.
        d.WidthCell(3)->setValue(0);
        d.DecimalsCell(3)->setValue(0);
        QVERIFY(!d.CellMarked(3, TNewTableDialog::WidthColumn) && !d.WidthCell(3)->isEnabled());
        QVERIFY(!d.CellMarked(3, TNewTableDialog::DecimalsColumn) && !d.DecimalsCell(3)->isEnabled());
        QVERIFY(!d.FieldsTable->isColumnHidden(TNewTableDialog::KeyColumn));
        QVERIFY(d.KeyNote->isVisible());

        // Back to Visual FoxPro: the NULL given before is still there; the
        // width cleared for Paradox is wanted again.
        PickFormat(d, NewTableFormat::VisualFoxPro);
        QCOMPARE(d.NameEdit->text(), QStringLiteral("t.dbf"));
        QVERIFY(!d.KeyNote->isVisible());
        // The width zeroed for Paradox is now the only fault, named by field.
        QCOMPARE(Joined(d.Faults()), QStringLiteral("Field 'QTY': Numeric (N) needs a width, e.g. N(10)"));
        QVERIFY(d.CellMarked(3, TNewTableDialog::WidthColumn) && d.WidthCell(3)->isEnabled());
        TypeInto(d.WidthCell(3), 12);
        QVERIFY2(d.Faults().isEmpty(), qPrintable(Joined(d.Faults())));
        // Fields[2] is NAME, whose NULL mark lived through both switches where it was hidden.
        QVERIFY(d.Definition().Fields[2].Nullable);
        QVERIFY(d.Definition().KeyFields.empty());

        // Other names keep their extension; a text table keeps ".csv".
        for (auto [typed, format, shown] : {std::tuple{"T.CSV", NewTableFormat::Csv, "T.CSV"},
                                            std::tuple{"T.CSV", NewTableFormat::Paradox4, "T.DB"},
                                            std::tuple{"t.dat", NewTableFormat::Dbase4, "t.dat"},
                                            std::tuple{"t.db", NewTableFormat::Csv, "t.txt"},
                                            std::tuple{"t.txt", NewTableFormat::VisualFoxPro, "t.dbf"}}) {
            TypeInto(d.NameEdit, QString::fromLatin1(typed));
            PickFormat(d, format);
            QCOMPARE(d.NameEdit->text(), QString::fromLatin1(shown));
        }
    }

    // Paradox is used because its key must lead, so a move can break or restore that rule.
    void rowsMoveAndGoAndTheKeyGoesWithTheirRow() {
        TNewTableDialog d(Folder());
        ShowActive(d);
        PickFormat(d, NewTableFormat::Paradox7);
        TypeInto(d.NameEdit, QStringLiteral("t"));
        FillFields(d, {{"A", 'I', 0, 0, false, true}, {"B", 'A', 5}, {"C", 'D'}});
        // Names in the order the dialog's definition holds, read afresh on each call.
        auto names = [&] {
            QStringList list;
            for (const engine::NewField& f : d.Definition().Fields) list << QString::fromStdString(f.Name);
            return list.join(QLatin1Char(','));
        };
        // Clicking into a row's cell makes it the current row.
        d.NameCell(2)->setFocus();
        QCOMPARE(d.FieldsTable->currentRow(), 2);
        // The last row cannot go down, only up.
        QVERIFY(!d.DownBtn->isEnabled() && d.UpBtn->isEnabled());
        QTest::mouseClick(d.UpBtn, Qt::LeftButton);
        QCOMPARE(names(), QStringLiteral("A,C,B"));
        QCOMPARE(d.FieldsTable->currentRow(), 1);
        // The width 5 moved with B to row 2; row 1 now holds C, a Date, so its width stays closed.
        QCOMPARE(d.WidthCell(2)->value(), 5);  // B's width went with it
        QVERIFY(!d.WidthCell(1)->isEnabled());

        d.TypeCell(0)->setFocus();
        QVERIFY(!d.UpBtn->isEnabled());
        // Moves C from row 0 to row 1, past the key field A.
        QTest::mouseClick(d.DownBtn, Qt::LeftButton);
        QCOMPARE(names(), QStringLiteral("C,A,B"));
        // The key field is no longer the first one.
        QVERIFY(d.KeyCell(1)->isChecked() && !d.KeyCell(0)->isChecked());
        // The key field now sits second, breaking the rule that keys lead; the mark is on its key
        // cell.
        QVERIFY(d.CellMarked(1, TNewTableDialog::KeyColumn));
        QVERIFY(!d.OkBtn->isEnabled());

        d.NameCell(0)->setFocus();
        // Removing C puts the key field A first again, and the fault is gone.
        QTest::mouseClick(d.RemoveBtn, Qt::LeftButton);
        QCOMPARE(names(), QStringLiteral("A,B"));
        QVERIFY2(d.Faults().isEmpty(), qPrintable(Joined(d.Faults())));
        QCOMPARE(d.Definition().KeyFields, std::vector<std::string>({"A"}));

        // A new row goes after the current one.
        d.NameCell(0)->setFocus();
        QTest::mouseClick(d.AddBtn, Qt::LeftButton);
        QCOMPARE(d.FieldsTable->currentRow(), 1);
        TypeInto(d.NameCell(1), QStringLiteral("MID"));
        QCOMPARE(names(), QStringLiteral("A,MID,B"));
    }

    // A refused OK shows a titled box, keeps the dialog open with no result and creates nothing.
    void aRefusedCreationIsReportedAndLeavesNothing() {
        // A memo file of the same name lies in the folder: the new table
        // would take it for its own.
        testutil::WriteFileBytes(dir_->File("t.dbt"), "old memo");
        TNewTableDialog d(Folder());
        ShowActive(d);
        TypeInto(d.NameEdit, QStringLiteral("t"));
        FillFields(d, {{"ID", 'N', 5}, {"NOTE", 'M'}});
        QVERIFY(d.OkBtn->isEnabled());
        ModalWatcher watcher;
        QTest::mouseClick(d.OkBtn, Qt::LeftButton);
        // Waited for, as the box may come up only once events are processed.
        QTRY_COMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Varnock"));
        QVERIFY2(watcher.LastText().contains(QStringLiteral("would belong to the new table")), qPrintable(watcher.LastText()));
        QVERIFY(d.isVisible());
        QCOMPARE(d.result(), 0);
        // The folder holds only the old memo file, its bytes untouched: no table was written
        // beside it.
        QCOMPARE(FilesIn(dir_->File("")), std::vector<std::string>({"t.dbt"}));
        QCOMPARE(testutil::ReadFileBytes(dir_->File("t.dbt")), std::string("old memo"));

        // A folder that is not there.
        d.FolderEdit->setText(Folder() + QStringLiteral("/missing"));
        QTest::mouseClick(d.OkBtn, Qt::LeftButton);
        QTRY_COMPARE(watcher.boxes.size(), 2);
        QVERIFY2(watcher.LastText().contains(QStringLiteral("missing")), qPrintable(watcher.LastText()));
        QVERIFY(d.isVisible());
    }

    // Browse opens a file chooser filtered to the picked format and takes back both the folder and
    // the name chosen there.
    void browseTakesFolderAndNameFromTheChooser() {
        QDir(Folder()).mkdir(QStringLiteral("sub"));
        TNewTableDialog d(Folder());
        ShowActive(d);
        PickFormat(d, NewTableFormat::Paradox5);
        TypeInto(d.NameEdit, QStringLiteral("parts"));
        ModalWatcher watcher;
        QStringList filters;
        QString offered;
        // Only the chooser is handled; any other dialog is rejected so that it cannot block the
        // test.
        watcher.onDialog = [&](QDialog* dialog) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            if (!chooser) return dialog->reject();
            filters = chooser->nameFilters();
            // The user goes to the folder and types the name.
            chooser->setDirectory(Folder() + QStringLiteral("/sub"));
            // Looked up by object name in the chooser's own widgets, so the name can be read and
            // typed as a user would.
            auto* typed = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(typed);
            offered = typed->text();
            typed->setText(QStringLiteral("stock"));
            // The call through the QDialog pointer still reaches the chooser's accept by virtual
            // dispatch, so the typed name is taken.
            static_cast<QDialog*>(chooser)->accept();  // the chooser's own accept, through its base
        };
        QTest::mouseClick(d.BrowseBtn, Qt::LeftButton);
        QCOMPARE(filters.value(0), QStringLiteral("Paradox 5 tables (*.db)"));
        QCOMPARE(d.FolderEdit->text(), Folder() + QStringLiteral("/sub"));
        // The name typed before with the Paradox extension added.
        QCOMPARE(offered, QStringLiteral("parts.db"));  // the name given so far, with the format's extension
        // The chosen name gets the format's extension, and the folder comes from the chooser.
        QCOMPARE(d.NameEdit->text(), QStringLiteral("stock.db"));
    }

    // The menu item opens the dialog and, after OK, the created table in a table window.
    void fileMenuCreatesTheTableAndOpensItInATableWindow() {
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
        QCOMPARE(MainForm->FileNewTableItem->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
        QVERIFY(MainForm->FileNewTableItem->isEnabled());
        ModalWatcher watcher;
        int shown = 0;
        watcher.onDialog = [&](QDialog* dialog) {
            auto* d = qobject_cast<TNewTableDialog*>(dialog);
            if (!d) return dialog->reject();
            ++shown;
            // The folder is set in the dialog so the table is written into the test's temporary
            // folder.
            d->FolderEdit->setText(Folder());
            TypeInto(d->NameEdit, QStringLiteral("orders"));
            FillFields(*d, {{"NUM", 'N', 6}, {"CUSTOMER", 'C', 25}});
            QTest::mouseClick(d->OkBtn, Qt::LeftButton);
        };
        // The shortcut goes to the main window; the dialog runs modally and the watcher fills it
        // in.
        QTest::keyClick(MainForm, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        // Waited for, since the window opens only after the dialog has closed.
        QTRY_COMPARE(MainForm->TableWindows().size(), 1);
        QCOMPARE(shown, 1);
        TMDIChild* w = MainForm->TableWindows().first();
        // The default format added .dbf to the typed name.
        QCOMPARE(w->FullName(), QString::fromStdString(dir_->File("orders.dbf")));
        QVERIFY(w->Data && w->Data->Active());
        QCOMPARE(w->Data->FieldCount(), 2);
        QCOMPARE(w->Data->Fields(1).FieldName, std::string("CUSTOMER"));
        QVERIFY(watcher.boxes.isEmpty());

        // Cancel opens nothing.
        watcher.onDialog = [](QDialog* dialog) { dialog->reject(); };
        MainForm->FileNewTableItem->trigger();
        QCOMPARE(MainForm->TableWindows().size(), 1);
    }
};

VARNOCK_GUI_TEST_MAIN(NewTableDialogTest)
#include "newtabledialog_test.moc"
