// The browsing aids of the main window and the table window, driven through
// the real widgets: sorting by a title click, the find bar, the structure
// window, recent files, dropped files, copying, and remembered widths.
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>

#include "guitest.h"
#include "shell/browsing.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/findbar.h"
#include "tables/structurewindow.h"
#include "tables/tablemodel.h"

namespace {

// The fixture stores raw bytes, so Cyrillic text is converted here from UTF-8 into code page 1251
// bytes.
std::string Cp1251(const std::string& utf8) {
    std::string out;
    engine::CodePage::Get(1251).FromUtf8(utf8, out);
    return out;
}

// One field of each type class, a memo, and a blank record.
void WriteMixedTable(const std::string& dir, const std::string& name) {
    testutil::DbfFixture f;
    f.version = 0x83;
    f.columns = {{"NAME", 'C', 10}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8}, {"OK", 'L', 1}, {"NOTE", 'M', 10}};
    // Record 2 is blank in every field, with a space as the logical value.
    f.records = {{Cp1251("борис"), "10.50", "20010203", "T", ""},
                 {"Zoe", "-3.00", "19991231", "F", ""},
                 {"", "", "", " ", ""},
                 {Cp1251("Анна"), "200.00", "18500101", "F", ""},
                 {"anna", "9.99", "20010202", "T", ""},
                 {"zed", "10.50", "20010203", "F", ""}};
    f.Write(dir + "/" + name);
    // A memo file is written beside the table; its name is the table's path with the last three
    // characters replaced by "dbt".
    std::string dbt(512, '\0');
    dbt[0] = 1;
    std::string memo = dir + "/" + name;
    testutil::WriteFileBytes(memo.substr(0, memo.size() - 3) + "dbt", dbt);
}

// Reads the model row by row, so after a sort the list comes out in the sorted order.
QStringList ColumnTexts(TDBGrid* grid, int column) {
    QStringList texts;
    for (int r = 0; r < grid->Model()->rowCount(); ++r) texts << grid->Model()->CellText(r, column);
    return texts;
}

void ClickTitle(TDBGrid* grid, int column) {
    QHeaderView* h = grid->horizontalHeader();
    // The middle of the section, in header-viewport coordinates; sectionViewportPosition already
    // allows for any horizontal scroll.
    QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

}  // namespace

class BrowseTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    testutil::TempDir* settingsDir_ = nullptr;

    QString Path(const char* name) { return QString::fromStdString(dir_->File(name)); }
    // Writes a numbered table of the given row count and returns its path; the copy and find tests
    // below rely on rows named name1, name2 and so on, with QTY 1, 2 and so on.
    QString Numbered(const char* name, int rows = 3) {
        WriteNumberedTable(dir_->File(name), rows);
        return Path(name);
    }
    // The new window is taken to be the last one in TableWindows; the resize and short wait give
    // every column a width before the tests read positions.
    TMDIChild* Open(const QString& path) {
        MainForm->OpenTableWindow(path);
        TMDIChild* w = MainForm->TableWindows().last();
        w->resize(900, 400);
        QTest::qWait(10);
        return w;
    }

private slots:
    // Settings are redirected to a temporary directory for the whole run, and the organisation
    // name is set so that a default QSettings writes there.
    void initTestCase() {
        settingsDir_ = new testutil::TempDir;
        QCoreApplication::setOrganizationName(QStringLiteral("VarnockTest"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir_->Path()));
    }
    void cleanupTestCase() { delete settingsDir_; }
    void init() {
        dir_ = new testutil::TempDir;
        // Cleared for every test, so recent files and remembered widths from one test never reach
        // the next.
        QSettings().clear();
        new TMainForm({});
        CreateProgramForms(MainForm);
        MainForm->show();
        // Waits until the main form's first activation has passed before a test drives it.
        QTRY_VERIFY(!FirstActivation);
    }
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        // The temporary directory is deleted only after the windows that opened its files are
        // gone.
        delete dir_;
    }

    // A first title click sorts ascending, a second sorts descending, and a third returns to table
    // order. Blanks come first when ascending and last when descending, and equal keys keep table
    // order both ways. For AMOUNT: blank, -3 Zoe, 9.99 anna, then 10.50 борис before 10.50 zed
    // (rows 0 and 5), then 200 Анна. For OK: F before T, each in table order.
    void titleClicksSortEachTypeClassAscendingDescendingThenTableOrder() {
        WriteMixedTable(dir_->Path(), "mixed.dbf");
        TMDIChild* w = Open(Path("mixed.dbf"));
        TDBGrid* grid = w->DBGrid1;
        QHeaderView* h = grid->horizontalHeader();
        const QStringList tableOrder = ColumnTexts(grid, 0);
        struct Case {
            int column;
            QStringList ascending;  // NAME in row order
            QStringList descending;
        } cases[] = {
            // The locale's collation: letter case aside, Latin before Cyrillic.
            {0, {"", "anna", "zed", "Zoe", "Анна", "борис"}, {"борис", "Анна", "Zoe", "zed", "anna", ""}},
            {1, {"", "Zoe", "anna", "борис", "zed", "Анна"}, {"Анна", "борис", "zed", "anna", "Zoe", ""}},
            {2, {"", "Анна", "Zoe", "anna", "борис", "zed"}, {"борис", "zed", "anna", "Zoe", "Анна", ""}},
            {3, {"", "Zoe", "Анна", "zed", "борис", "anna"}, {"борис", "anna", "Zoe", "Анна", "zed", ""}},
        };
        // Zoe is made current, and after each sort the grid's current row must equal RecNo and
        // still hold Zoe, so RecNo follows the sorted row.
        w->Data->MoveTo(1);  // Zoe
        for (const Case& c : cases) {
            ClickTitle(grid, c.column);
            QCOMPARE(ColumnTexts(grid, 0), c.ascending);
            QVERIFY(h->isSortIndicatorShown());
            QCOMPARE(h->sortIndicatorSection(), c.column);
            QCOMPARE(h->sortIndicatorOrder(), Qt::AscendingOrder);
            QCOMPARE(grid->currentIndex().row(), w->Data->RecNo());
            QCOMPARE(w->Data->GetText(0), std::string("Zoe"));  // the current record stays current
            ClickTitle(grid, c.column);
            QCOMPARE(ColumnTexts(grid, 0), c.descending);
            QCOMPARE(h->sortIndicatorOrder(), Qt::DescendingOrder);
            ClickTitle(grid, c.column);
            // The third click must restore exactly the order read before any sort.
            QCOMPARE(ColumnTexts(grid, 0), tableOrder);
            QVERIFY(!h->isSortIndicatorShown());
        }
        // The memo takes no sort and shows no indicator.
        ClickTitle(grid, 4);
        QCOMPARE(ColumnTexts(grid, 0), tableOrder);
        QVERIFY(!h->isSortIndicatorShown());
    }

    // Moving the cursor from 0 to 7 must emit no cell change, and only two header changes, each
    // covering a single row: the old row 0 and the new row 7.
    void aCursorMoveRepaintsOnlyTheIndicatorsRows() {
        TMDIChild* w = Open(Numbered("rows.dbf", 50));
        TableModel* model = w->DBGrid1->Model();
        QSignalSpy cells(model, &QAbstractItemModel::dataChanged);
        QSignalSpy marks(model, &QAbstractItemModel::headerDataChanged);
        w->Data->MoveTo(7);
        QCOMPARE(cells.size(), 0);
        QList<int> rows;
        for (const QList<QVariant>& m : marks) {
            // In headerDataChanged, argument 1 is the first row and argument 2 is the last.
            QCOMPARE(m[1].toInt(), m[2].toInt());  // one row at a time
            rows << m[1].toInt();
        }
        std::sort(rows.begin(), rows.end());
        QCOMPARE(rows, QList<int>({0, 7}));
        // Only the current row's header shows a decoration.
        QCOMPARE(model->headerData(7, Qt::Vertical, Qt::DecorationRole).isNull(), false);
        QVERIFY(model->headerData(0, Qt::Vertical, Qt::DecorationRole).isNull());
    }

    // The search starts after the current row and wraps around. Matching is case-insensitive by
    // default, so "NAME1" finds name10 to name12 at rows 9 to 11, then wraps to name1 at row 0,
    // and Shift+F3 from row 0 wraps back to row 11.
    void findBarFindsNextPreviousAndWrapsWithANote() {
        TMDIChild* w = Open(Numbered("many.dbf", 12));
        ModalWatcher watcher;
        w->DBGrid1->setFocus();
        QTest::keyClick(w->DBGrid1, Qt::Key_F, Qt::ControlModifier);
        TFindBar* bar = w->FindBar1;
        QVERIFY(bar->isVisible());
        QCOMPARE(QApplication::focusWidget(), bar->FindText);
        QTest::keyClicks(bar->FindText, "NAME1");
        QTest::keyClick(bar->FindText, Qt::Key_Return);  // from row 0: name10, name11, name12, round to name1
        QCOMPARE(w->Data->RecNo(), 9);
        QVERIFY(bar->Note->text().isEmpty());
        QTest::keyClick(bar->FindText, Qt::Key_F3);
        QTest::keyClick(bar->FindText, Qt::Key_F3);
        QCOMPARE(w->Data->RecNo(), 11);
        QTest::keyClick(bar->FindText, Qt::Key_F3);
        QCOMPARE(w->Data->RecNo(), 0);
        QVERIFY(bar->Note->text().contains(QStringLiteral("top")));
        QTest::keyClick(bar->FindText, Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(w->Data->RecNo(), 11);
        QVERIFY(bar->Note->text().contains(QStringLiteral("bottom")));
        // Match case and whole value.
        bar->MatchCase->setChecked(true);
        // With case matched, "NAME1" matches nothing, and the cursor stays at 11.
        QVERIFY(!bar->FindNext(true));
        QCOMPARE(bar->Note->text(), QStringLiteral("Not found"));
        QCOMPARE(w->Data->RecNo(), 11);
        bar->MatchCase->setChecked(false);
        bar->WholeValue->setChecked(true);
        // Whole value without case matching equals only name1, which is found by wrapping from row
        // 11 to row 0.
        QVERIFY(bar->FindNext(true));
        QCOMPARE(w->Data->RecNo(), 0);
        // Numbers as the grid shows them, in all columns.
        bar->Scope->setCurrentIndex(1);
        bar->FindText->setText(QStringLiteral("7"));
        // Whole value is still on, so "7" can match only the QTY cell of row 6, not name7.
        QVERIFY(bar->FindNext(true));
        QCOMPARE(w->Data->RecNo(), 6);
        QVERIFY(watcher.boxes.isEmpty());  // never a message box
        QTest::keyClick(bar->FindText, Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        // Escape inside the bar hides the bar only, and the table window stays open.
        QVERIFY(!w->Released());  // Esc closed the bar, not the window
    }

    void structureWindowShowsFieldsAndFacts_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("firstType");
        QTest::addColumn<QString>("storedLetter");
        QTest::newRow("dBASE") << QString() << "NAME" << "C(10)" << "C";
        // The Paradox row has no field-name checks; only its first stored type must start with A.
        QTest::newRow("Paradox") << "paradox/leonhad-paradoxdriver/STATES.DB" << QString() << QString() << "A";
    }
    void structureWindowShowsFieldsAndFacts() {
        QFETCH(QString, file);
        QFETCH(QString, firstName);
        QFETCH(QString, firstType);
        QFETCH(QString, storedLetter);
        QString path;
        if (file.isEmpty()) {
            WriteMixedTable(dir_->Path(), "mixed.dbf");
            path = Path("mixed.dbf");
        } else {
            // Real Paradox tables come from an outside corpus, and the row is skipped when it is
            // absent.
            if (!testutil::CorpusAvailable()) QSKIP("corpus of real tables not found");
            path = QString::fromStdString(testutil::CorpusPath(file.toStdString()));
        }
        TMDIChild* w = Open(path);
        QVERIFY(w->Data->Active());
        // aboutToShow is emitted directly so that the menu updates the item's enabled state before
        // it is tested.
        MainForm->File1->aboutToShow();
        QVERIFY(MainForm->BrowseAids->StructureItem->isEnabled());
        MainForm->BrowseAids->StructureItem->trigger();
        auto* view = MainForm->findChild<TStructureWindow*>();
        QVERIFY(view && view->isVisible());
        // One list row per field, with column 0 the name, 1 the stored type, 2 the formatted type,
        // 3 the width and 4 the decimals.
        QCOMPARE(view->FieldList->rowCount(), w->Data->FieldCount());
        for (int f = 0; f < w->Data->FieldCount(); ++f) {
            const engine::Field& field = w->Data->Fields(f);
            QCOMPARE(view->FieldList->item(f, 0)->text(), QString::fromStdString(field.FieldName));
            QString stored = view->FieldList->item(f, 1)->text();
            QCOMPARE(stored, QString::fromStdString(field.StoredType));
            // Only the first field, and only when it has a stored type, is checked against the
            // expected letter.
            if (!stored.isEmpty() && f == 0) QVERIFY(stored.startsWith(storedLetter));
            // The format's own type, never the engine's internal name.
            QCOMPARE(view->FieldList->item(f, 2)->text(), TStructureWindow::FormatType(field));
            QVERIFY2(!view->FieldList->item(f, 2)->text().startsWith(QLatin1String("ft")),
                     qPrintable(view->FieldList->item(f, 2)->text()));
            QCOMPARE(view->FieldList->item(f, 3)->text().toInt(), field.Width);
        }
        // Checks that apply only to the dBASE fixture: the width and decimals of AMOUNT, N(8,2),
        // and the type names Date and Memo.
        if (!firstName.isEmpty()) {
            QCOMPARE(view->FieldList->item(0, 0)->text(), firstName);
            QCOMPARE(view->FieldList->item(0, 2)->text(), firstType);
            QCOMPARE(view->FieldList->item(0, 3)->text(), QStringLiteral("10"));
            QCOMPARE(view->FieldList->item(1, 3)->text(), QStringLiteral("8"));
            QCOMPARE(view->FieldList->item(1, 4)->text(), QStringLiteral("2"));
            QCOMPARE(view->FieldList->item(1, 2)->text(), QStringLiteral("N(8,2)"));
            QCOMPARE(view->FieldList->item(2, 2)->text(), QStringLiteral("Date"));
            QCOMPARE(view->FieldList->item(4, 2)->text(), QStringLiteral("Memo"));
            QCOMPARE(view->FieldList->item(1, 5)->text(), QStringLiteral("No"));
        }
        QString facts = view->FactList->toPlainText();
        // Each label must appear in the facts text, whatever value follows it.
        for (const char* name : {"Format: ", "Code page: ", "Records present: ", "Header length: ", "Record length: ",
                                 "Memo and index files: ", "Read-only: "})
            QVERIFY2(facts.contains(QLatin1String(name)), name);
    }

    void recentFilesMostRecentFirstAndAMissingOneIsReportedAndDropped() {
        QString a = Numbered("a.dbf"), b = Numbered("b.dbf"), c = Numbered("c.dbf");
        // Reopening a moves it to the front without a duplicate, so the order becomes a, c, b.
        for (const QString& p : {a, b, c, a}) Open(p);
        QCOMPARE(MainForm->BrowseAids->RecentFiles(), QStringList({a, c, b}));
        MainForm->File1->aboutToShow();
        QStringList texts;
        for (QAction* act : MainForm->File1->actions())
            if (act->objectName().startsWith(QStringLiteral("RecentFile"))) texts << act->text();
        // The menu numbers entries from 1, with & accelerators, in list order.
        QCOMPARE(texts, QStringList({"&1 " + a, "&2 " + c, "&3 " + b}));
        // A file gone from the disk: the open fails as any open does and
        // the file leaves the list.
        QFile::remove(c);
        ModalWatcher watcher;
        int before = int(MainForm->TableWindows().size());
        for (QAction* act : MainForm->File1->actions())
            if (act->objectName() == QStringLiteral("RecentFile2")) act->trigger();
        // Exactly one message box appears, and it names the missing file.
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(watcher.LastText().contains(QStringLiteral("c.dbf")));
        QCOMPARE(int(MainForm->TableWindows().size()), before + 1);  // created with its table closed, as any failed open
        QCOMPARE(MainForm->BrowseAids->RecentFiles(), QStringList({a, b}));
        // Ten at most.
        for (int i = 0; i < 12; ++i) Open(Numbered(QStringLiteral("n%1.dbf").arg(i).toLatin1().constData()));
        QCOMPARE(MainForm->BrowseAids->RecentFiles().size(), 10);
        QCOMPARE(MainForm->BrowseAids->RecentFiles().first(), Path("n11.dbf"));
    }

    void droppedFilesOpenEachAsATableWindow() {
        QString a = Numbered("a.dbf"), b = Numbered("b.dbf");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
        // The drag-enter must be accepted before the drop is sent.
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(MainForm, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(MainForm, &drop);
        // QTRY waits, since the windows may open after the drop event returns; they open in URL
        // order, each titled with its path.
        QTRY_COMPARE(int(MainForm->TableWindows().size()), 2);
        QCOMPARE(MainForm->TableWindows()[0]->windowTitle(), a);
        QCOMPARE(MainForm->TableWindows()[1]->windowTitle(), b);
        QVERIFY(MainForm->TableWindows()[1]->Data->Active());
    }

    void copyValueRecordAndVisibleRecordsAsSpreadsheetsPasteThem() {
        TMDIChild* w = Open(Numbered("copy.dbf", 3));
        TDBGrid* grid = w->DBGrid1;
        grid->setFocus();
        // Row 1, column 1 is the QTY of name2, so Ctrl+C copies "2".
        grid->setCurrentIndex(grid->Model()->index(1, 1));
        QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("2"));
        struct Case {
            const char* item;
            QString expected;
        } cases[] = {
            {"Copy &value", "2"},
            {"Copy &record", "name2\t2"},
            {"Copy visible re&cords", "NAME\tQTY\nname1\t1\nname2\t2\nname3\t3\n"},
        };
        for (const Case& c : cases) {
            QGuiApplication::clipboard()->clear();
            QString item = QString::fromUtf8(c.item);
            // Queued before the context-menu event is sent; when it fires, it picks the item from
            // whichever popup is active and closes that popup, and it does nothing if no popup is
            // active.
            QTimer::singleShot(30, [item] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) return;
                for (QAction* a : menu->actions())
                    if (a->text() == item) a->trigger();
                menu->close();
            });
            QRect cell = grid->visualRect(grid->currentIndex());
            QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(grid->viewport(), &event);
            // A record copies as tab-separated values with no line end. Visible records copy as a
            // header line of field names followed by one line per record, each ending in a
            // newline.
            QCOMPARE(QGuiApplication::clipboard()->text(), c.expected);
        }
    }

    void columnWidthsAreRememberedPerFile() {
        QString a = Numbered("a.dbf");
        TMDIChild* w = Open(a);
        // A width that differs from any default, set on column 0 of a.dbf.
        w->DBGrid1->horizontalHeader()->resizeSection(0, 123);
        w->close();
        // The wait lets the close finish, so the width is stored before the file is reopened.
        QTest::qWait(10);
        w = Open(a);
        QCOMPARE(w->DBGrid1->horizontalHeader()->sectionSize(0), 123);
        TMDIChild* other = Open(Numbered("b.dbf"));
        // Widths are kept per file, so b.dbf does not get a.dbf's width.
        QVERIFY(other->DBGrid1->horizontalHeader()->sectionSize(0) != 123);
    }
};

// Supplies main for the browse tests.
VARNOCK_GUI_TEST_MAIN(BrowseTest)
#include "browse_test.moc"
