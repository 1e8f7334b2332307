// The table window's "Фильтр": the field list it hands to the shared filter
// dialog, applying the text that comes back, clearing a refused one and
// saying why, Cancel, pending edits, a window whose table did not open, and
// a pending edit that cannot be posted.
#include <QAbstractItemModel>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <fstream>
#include <memory>

#include "engine/table/table.h"
#include "filter/builder.h"
#include "filter/filterform.h"
#include "shell/application.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tests/gui/dialogdriver.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

namespace {

// CITY C(10), AGE N(3): 97-byte header, 14-byte records.
testutil::DbfFixture Cities() {
    testutil::DbfFixture f;
    f.columns = {{"CITY", 'C', 10}, {"AGE", 'N', 3}};
    f.records = {{"Kiev", "25"}, {"Lviv", "40"}, {"Kiev", "35"}, {"Odessa", "50"}};
    return f;
}
constexpr long kCitiesHeader = 97;
constexpr long kCitiesRecord = 14;

testutil::DbfFixture Goods() {
    testutil::DbfFixture f;
    f.columns = {{"NAME", 'C', 12}, {"QTY", 'N', 5}};
    f.records = {{"nails", "100"}, {"screws", "7"}};
    return f;
}

QStringList Items(const QComboBox* c) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return items;
}

// What another program sees in the file: one field of one record.
std::string ReadBack(const std::string& path, int row, int field) {
    engine::Table t;
    auto cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    return t.GetText(row, field);
}

}  // namespace

class FilterCommandTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testutil::TempDir> dir;
    std::string citiesPath, goodsPath;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        return MainForm->TableWindows().last();
    }

    // Presses "Фильтр" in window and runs `inside` while the dialog is open.
    // Returns the texts of the error boxes that appeared.
    QStringList Filter(TMDIChild* window, DialogDriver::Action inside) {
        DialogDriver driver;
        driver.Then([inside](QDialog* d) {
            if (d != FilterForm) {
                QFAIL("the filter dialog did not show");
                return;
            }
            inside(d);
        });
        QTest::mouseClick(window->Button1, Qt::LeftButton);
        if (driver.showings != 1) qWarning("the dialog showed %d times", driver.showings);
        if (driver.unexpected) qWarning("a dialog had to be closed by the watchdog");
        if (QApplication::overrideCursor()) qWarning("the busy cursor was left on");
        return driver.messages;
    }
    // The dialog's text: typed over whatever the result box held, then "Ок".
    QStringList FilterWith(TMDIChild* window, const QString& text) {
        return Filter(window, [text](QDialog*) {
            FilterForm->Result->setText(text);
            QTest::mouseClick(FilterForm->Button2, Qt::LeftButton);
        });
    }

    int GridRows(TMDIChild* w) { return w->DBGrid1->model()->rowCount(); }

private slots:
    void init() {
        dir = std::make_unique<testutil::TempDir>();
        citiesPath = dir->File("cities.dbf");
        goodsPath = dir->File("goods.dbf");
        Cities().Write(citiesPath);
        Goods().Write(goodsPath);
        filter::FirstCondition = false;
        MainForm = new TMainForm(QStringList());
        CreateProgramForms(MainForm);
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));
    }
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        MainForm = nullptr;
        dir.reset();
    }

    void buildsTheFieldListAndAppliesTheFilter() {
        TMDIChild* w = Open(citiesPath);
        w->Data->MoveTo(3);
        QStringList messages = Filter(w, [](QDialog*) {
            QCOMPARE(FilterForm->FieldList, QStringLiteral("CITY;AGE;"));
            QCOMPARE(Items(FilterForm->FieldCB), QStringList({"CITY", "AGE"}));
            FilterForm->FieldCB->setCurrentIndex(0);
            FilterForm->SIGN->setCurrentIndex(0);
            QTest::keyClicks(FilterForm->Value, "Kiev");
            QTest::mouseClick(FilterForm->Button4, Qt::LeftButton);
            QTest::mouseClick(FilterForm->Button2, Qt::LeftButton);
        });
        QVERIFY(messages.isEmpty());
        QCOMPARE(w->Data->Filter(), std::string("CITY='Kiev'"));
        QVERIFY(w->Data->Filtered());
        QCOMPARE(w->Data->RecordCount(), 2);
        QCOMPARE(w->Data->RecNo(), 0);  // the first passing record is current
        QCOMPARE(w->Data->GetText(1, 1), std::string("35"));
        QCOMPARE(GridRows(w), 2);
        QVERIFY(!QApplication::overrideCursor());

        // A typed chain, applied over the filter already on.
        QVERIFY(FilterWith(w, QStringLiteral("AGE>'30' AND CITY<>'Lviv'")).isEmpty());
        QCOMPARE(w->Data->RecordCount(), 2);
        QCOMPARE(w->Data->GetText(0), std::string("Kiev"));
        QCOMPARE(w->Data->GetText(1), std::string("35"));

        // No record passes: the grid is empty.
        QVERIFY(FilterWith(w, QStringLiteral("CITY='Minsk'")).isEmpty());
        QVERIFY(w->Data->Filtered());
        QCOMPARE(w->Data->RecordCount(), 0);
        QCOMPARE(GridRows(w), 0);
    }

    // Field names the reader cannot take bare (Cyrillic, blanks, "-") are
    // written in brackets by the dialog, so a filter built on them applies.
    void filterBuiltOnCyrillicAndSpacedNamesApplies_data() {
        QTest::addColumn<QByteArray>("stored");  // the name as the file holds it (code page 1251)
        QTest::addColumn<QString>("written");
        QTest::newRow("Cyrillic") << QByteArray("\xc3\xce\xd0\xce\xc4") << QStringLiteral("[ГОРОД]='Киев'");
        QTest::newRow("with a hyphen") << QByteArray("POP-2000") << QStringLiteral("[POP-2000]='Киев'");
        QTest::newRow("with a blank") << QByteArray("MY CITY") << QStringLiteral("[MY CITY]='Киев'");
    }
    void filterBuiltOnCyrillicAndSpacedNamesApplies() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, written);
        testutil::DbfFixture f;
        f.columns = {{stored.toStdString(), 'C', 10}};
        f.records = {{"\xca\xe8\xe5\xe2"}, {"\xcb\xfc\xe2\xee\xe2"}};  // Киев, Львов
        std::string path = dir->File("cyr.dbf");
        f.Write(path);
        TMDIChild* w = Open(path);
        QStringList messages = Filter(w, [](QDialog*) {
            FilterForm->FieldCB->setCurrentIndex(0);
            FilterForm->SIGN->setCurrentIndex(0);
            FilterForm->Value->setText(QStringLiteral("Киев"));
            QTest::mouseClick(FilterForm->Button4, Qt::LeftButton);
            QTest::mouseClick(FilterForm->Button2, Qt::LeftButton);
        });
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('|')));
        QCOMPARE(FilterForm->FilterText, written);
        QVERIFY(w->Data->Filtered());
        QCOMPARE(w->Data->RecordCount(), 1);
        QCOMPARE(w->Data->GetText(0, 0), std::string("Киев"));
    }

    // Texts the engine refuses: the engine's message in the error box (once),
    // then filtering off, the text emptied, every record shown with the first
    // current; the dialog keeps the text.
    void refusedTextIsClearedAndExplained_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("field the table lacks") << QStringLiteral("NAME='nails'")
                                               << QStringLiteral("Data: Field 'NAME' not found.");
        QTest::newRow("unterminated quote") << QStringLiteral("CITY='Kiev")
                                            << QStringLiteral("Unterminated string constant.");
        QTest::newRow("no operator") << QStringLiteral("CITY'Kiev'")
                                     << QStringLiteral("Filter expression incorrectly terminated.");
        QTest::newRow("dangling join word") << QStringLiteral("CITY='Kiev' AND")
                                            << QStringLiteral("Expression expected but nothing found.");
        QTest::newRow("number field, not a number") << QStringLiteral("AGE>'thirty'")
                                                    << QStringLiteral("'thirty' is not a valid integer value.");
    }
    void refusedTextIsClearedAndExplained() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        TMDIChild* w = Open(citiesPath);
        QVERIFY(FilterWith(w, QStringLiteral("CITY='Kiev'")).isEmpty());
        QCOMPARE(w->Data->RecordCount(), 2);
        w->Data->MoveTo(1);

        QStringList messages = FilterWith(w, text);
        QCOMPARE(messages, QStringList({message}));
        QVERIFY(!w->Data->Filtered());
        QCOMPARE(w->Data->Filter(), std::string());
        QCOMPARE(w->Data->RecordCount(), 4);
        QCOMPARE(w->Data->RecNo(), 0);
        QCOMPARE(GridRows(w), 4);
        QCOMPARE(FilterForm->FilterText, text);

        // The next showing still offers the refused text.
        Filter(w, [text](QDialog*) {
            QCOMPARE(FilterForm->Result->text(), text);
            FilterForm->Button3->click();
        });
    }

    // OK with an empty text removes a filter: filtering stays on, with no
    // condition, and every record shows.
    void emptyTextRemovesTheFilter() {
        TMDIChild* w = Open(citiesPath);
        QVERIFY(FilterWith(w, QStringLiteral("AGE>'30'")).isEmpty());
        QCOMPARE(w->Data->RecordCount(), 3);
        QStringList messages = Filter(w, [](QDialog*) {
            QTest::mouseClick(FilterForm->Button1, Qt::LeftButton);  // "Очистить"
            QTest::keyClick(FilterForm->Result, Qt::Key_Return);
        });
        QVERIFY(messages.isEmpty());
        QCOMPARE(w->Data->Filter(), std::string());
        QVERIFY(w->Data->Filtered());
        QCOMPARE(w->Data->RecordCount(), 4);
        QCOMPARE(w->Data->RecNo(), 0);
    }

    // Cancel and the close button leave the filter, the current record and a
    // pending edit exactly as they were.
    void cancelChangesNothing() {
        TMDIChild* w = Open(citiesPath);
        QVERIFY(FilterWith(w, QStringLiteral("AGE>'30'")).isEmpty());
        w->Data->MoveTo(1);
        w->Data->SetText(0, "Odessa");
        QCOMPARE(w->Data->State(), engine::dsEdit);
        for (int how = 0; how < 2; ++how) {
            QStringList messages = Filter(w, [how](QDialog* d) {
                FilterForm->Result->setText(QStringLiteral("CITY='Kiev'"));
                if (how == 0) QTest::mouseClick(FilterForm->Button3, Qt::LeftButton);
                else d->close();
            });
            QVERIFY(messages.isEmpty());
            QCOMPARE(w->Data->Filter(), std::string("AGE>'30'"));
            QVERIFY(w->Data->Filtered());
            QCOMPARE(w->Data->State(), engine::dsEdit);
            QVERIFY(w->Data->Modified());
            QCOMPARE(w->Data->RecNo(), 1);
            QCOMPARE(w->Data->GetText(0), std::string("Odessa"));
        }
        QCOMPARE(ReadBack(citiesPath, 2, 0), std::string("Kiev"));  // nothing posted
        QCOMPARE(FilterForm->FilterText, QStringLiteral("AGE>'30'"));
        w->Data->Cancel();
    }

    // A cell typed into the grid and not yet left is posted before the filter
    // applies, so the filter sees the new value.
    void pendingEditIsPostedByOk() {
        TMDIChild* w = Open(citiesPath);
        QAbstractItemModel* model = w->DBGrid1->model();
        int cityColumn = -1;
        for (int c = 0; c < model->columnCount(); ++c)
            if (model->headerData(c, Qt::Horizontal).toString() == QStringLiteral("CITY")) cityColumn = c;
        QVERIFY(cityColumn >= 0);
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(model->index(3, cityColumn));
        QCOMPARE(w->Data->RecNo(), 3);
        QTest::keyClick(w->DBGrid1, Qt::Key_K);
        QTRY_VERIFY(w->DBGrid1->Editor());
        w->DBGrid1->Editor()->setText(QStringLiteral("Kiev"));

        // The button is clicked without taking the focus from the editor.
        DialogDriver driver;
        driver.Then([](QDialog*) {
            FilterForm->Result->setText(QStringLiteral("CITY='Kiev'"));
            FilterForm->Button2->click();
        });
        w->Button1->click();
        QVERIFY(driver.messages.isEmpty());
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(ReadBack(citiesPath, 3, 0), std::string("Kiev"));
        QCOMPARE(w->Data->RecordCount(), 3);
        QCOMPARE(w->Data->RecNo(), 0);

        // The same with the edit only in the record (no editor open): row 1
        // is the file's third record, Kiev/35.
        w->Data->MoveTo(1);
        w->Data->SetText(1, "99");
        QVERIFY(FilterWith(w, QStringLiteral("AGE>'90'")).isEmpty());
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(ReadBack(citiesPath, 2, 1), std::string("99"));
        QCOMPARE(w->Data->RecordCount(), 1);
        QCOMPARE(w->Data->GetText(0), std::string("Kiev"));
    }

    // When the pending edit cannot be posted, the first failure is dropped
    // with the refused filter, and the second (switching filtering off) is
    // shown by the central error handler; the record stays in editing and the
    // filter settings keep their values.
    void postFailureReachesTheErrorHandler() {
        TMDIChild* w = Open(citiesPath);
        QVERIFY(FilterWith(w, QStringLiteral("AGE>'20'")).isEmpty());
        w->Data->MoveTo(1);
        w->Data->SetText(0, "Odessa");
        {
            // Another program deletes that record behind the lock.
            std::fstream f(citiesPath, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(kCitiesHeader + kCitiesRecord * 1);
            f.put('*');
        }
        QStringList messages = FilterWith(w, QStringLiteral("CITY='Kiev'"));
        QCOMPARE(messages, QStringList({"The record has been deleted by another user."}));
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QVERIFY(w->Data->Modified());
        QCOMPARE(w->Data->Filter(), std::string("AGE>'20'"));
        QVERIFY(w->Data->Filtered());
        QVERIFY(!QApplication::overrideCursor());
        w->Data->Cancel();
    }

    // The dialog is shared: the second table window gets its own field names
    // but the first window's result text; OK at once applies that text to the
    // second table, which lacks its fields, so its filter is cleared.
    void leftoverResultBetweenTwoWindows() {
        TMDIChild* cities = Open(citiesPath);
        TMDIChild* goods = Open(goodsPath);
        QVERIFY(Filter(cities, [](QDialog*) {
                    FilterForm->FieldCB->setCurrentIndex(0);
                    FilterForm->SIGN->setCurrentIndex(0);
                    QTest::keyClicks(FilterForm->Value, "Lviv");
                    QTest::mouseClick(FilterForm->Button4, Qt::LeftButton);
                    QTest::mouseClick(FilterForm->Button2, Qt::LeftButton);
                }).isEmpty());
        QCOMPARE(cities->Data->RecordCount(), 1);

        QVERIFY(FilterWith(goods, QStringLiteral("QTY>'10'")).isEmpty());
        QCOMPARE(goods->Data->RecordCount(), 1);
        QStringList messages = Filter(goods, [](QDialog*) {
            QCOMPARE(Items(FilterForm->FieldCB), QStringList({"NAME", "QTY"}));
            QCOMPARE(FilterForm->Result->text(), QStringLiteral("QTY>'10'"));
            FilterForm->Result->setText(QStringLiteral("CITY='Lviv'"));
            FilterForm->Button2->click();
        });
        QCOMPARE(messages, QStringList({"Data: Field 'CITY' not found."}));
        QVERIFY(!goods->Data->Filtered());
        QCOMPARE(goods->Data->Filter(), std::string());
        QCOMPARE(goods->Data->RecordCount(), 2);

        // Back in the first window: its own fields, the text from the second.
        Filter(cities, [](QDialog*) {
            QCOMPARE(Items(FilterForm->FieldCB), QStringList({"CITY", "AGE"}));
            QCOMPARE(FilterForm->Result->text(), QStringLiteral("CITY='Lviv'"));
            FilterForm->Button3->click();
        });
        QCOMPARE(cities->Data->Filter(), std::string("CITY='Lviv'"));
        QCOMPARE(cities->Data->RecordCount(), 1);
    }

    // A window whose table did not open still shows the dialog, with no
    // field names; OK only stores the settings in the closed table.
    void windowWhoseOpenFailed() {
        TMDIChild* w = nullptr;
        {
            DialogDriver openErrors;  // the central handler reports the open error
            w = Open(dir->File("missing.dbf"));
            QCOMPARE(openErrors.messages.size(), 1);
        }
        QVERIFY(!w->Data->Active());
        QStringList messages = Filter(w, [](QDialog*) {
            QCOMPARE(FilterForm->FieldList, QString());
            QCOMPARE(FilterForm->FieldCB->count(), 0);
            FilterForm->Result->setText(QStringLiteral("NOPE='1'"));
            FilterForm->Button2->click();
        });
        QVERIFY(messages.isEmpty());
        QCOMPARE(w->Data->Filter(), std::string("NOPE='1'"));
        QVERIFY(w->Data->Filtered());
        QVERIFY(!w->Data->Active());
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    FilterCommandTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "filtercommand_test.moc"
