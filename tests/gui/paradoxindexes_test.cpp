// Table > Indexes… on a keyed Paradox table: its secondary indexes listed,
// one made from the New Index dialog (fields and a name, checked as typed)
// and offered as an order in the window, then deleted; the primary key is
// never offered for deletion.
#include <QtTest>

#include <QFormLayout>

#include "engine/paradox/paradox_secondary.h"
#include "engine/table/create.h"
#include "shell/browsing.h"
#include "shell/indexesdialog.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tests/gui/guitest.h"

namespace {

// ID I (the key), CITY A(12), QTY I: 6 records.
void WriteKeyedTable(const std::string& path) {
    engine::NewTableDefinition def;
    def.Format = engine::NewTableFormat::Paradox7;
    def.Fields = engine::ParseFieldList("ID I; CITY A(12); QTY I; NOTE M");
    def.KeyFields = {"ID"};
    engine::CreateTable(path, def);
    engine::Table t;
    // The path is split at its last slash: the directory, slash included, becomes the database
    // name and the rest the table name. With no slash, rfind gives npos, cut + 1 wraps to 0, and
    // the whole path is taken as the table name.
    const size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    // Bergen appears twice, so CITY alone is not unique. QTY runs from 10 down to 5 as i goes
    // 0..5. NOTE is left empty and exists so the New Index dialog has a memo field to refuse.
    const char* cities[] = {"Oslo", "Bergen", "Aalborg", "Turku", "Bergen", "Malmo"};
    for (int i = 0; i < 6; ++i) {
        t.Append();
        t.SetText(0, std::to_string(i + 1));
        t.SetText(1, cities[i]);
        t.SetText(2, std::to_string(10 - i));
        t.Post();
    }
}

}  // namespace

class ParadoxIndexesTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;

private slots:
    // Each test function gets a fresh temporary directory and a main form that is active before
    // any window is opened.
    void init() {
        dir_ = new testutil::TempDir;
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    // The main form goes first, closing its table windows while their files still exist.
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    void aSecondaryIndexIsMadeOfferedAsAnOrderAndDeleted() {
        const std::string path = dir_->File("towns.db");
        WriteKeyedTable(path);
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        QTRY_VERIFY(w->Data->Active());
        // Every message box is answered Yes. The only box expected is the confirmation of the
        // delete.
        ModalWatcher watcher(QMessageBox::Yes);
        QStringList faults;
        QString nameLabel, fieldsLabel;
        // Each flag starts at the opposite of the value later required, so a dialog that is never
        // reached fails the checks.
        bool forShown = true, okAtEnd = false, deleteOnPrimary = true, newEnabled = false;
        QStringList rowsAfterCreate;
        int rowsAfterDrop = -1;
        bool chooserHadIndex = false;
        bool listDriven = false;
        // Called for each modal dialog as it opens. The New Index dialog opens from inside the
        // Indexes branch when NewBtn is clicked, so this lambda runs nested within itself.
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* n = qobject_cast<TNewIndexDialog*>(dialog)) {
                // For a Paradox table the For, unique and descending controls must all be hidden.
                forShown = n->ForEdit->isVisible() || n->UniqueBox->isVisible() || n->DescendingBox->isVisible();
                if (auto* form = n->findChild<QFormLayout*>()) {
                    nameLabel = qobject_cast<QLabel*>(form->labelForField(n->TagEdit))->text();
                    fieldsLabel = qobject_cast<QLabel*>(form->labelForField(n->KeyEdit))->text();
                }
                // Checked as typed: a field that is not there, a memo, two
                // fields without a name.
                n->KeyEdit->setText(QStringLiteral("TOWN"));
                // The fault text is read right after each setText, since the dialog checks the key
                // as it changes.
                faults << n->FaultLabel->text();
                n->KeyEdit->setText(QStringLiteral("NOTE"));
                faults << n->FaultLabel->text();
                n->KeyEdit->setText(QStringLiteral("CITY, QTY"));
                faults << n->FaultLabel->text();
                // Naming the two-field index removes the last fault, so OK should now be enabled.
                n->TagEdit->setText(QStringLiteral("ByTown"));
                okAtEnd = n->OkBtn->isEnabled();
                QTest::mouseClick(n->OkBtn, Qt::LeftButton);
            } else if (auto* d = qobject_cast<TIndexesDialog*>(dialog)) {
                // Only the first Indexes dialog seen is driven.
                if (listDriven) return;
                listDriven = true;
                QCOMPARE(d->OrderList->rowCount(), 1);  // the primary key
                newEnabled = d->NewBtn->isEnabled();
                d->OrderList->setCurrentCell(0, 0);
                deleteOnPrimary = d->DeleteBtn->isEnabled();
                QTest::mouseClick(d->NewBtn, Qt::LeftButton);
                // By this point the New Index dialog has been filled and accepted. Row 1 should
                // read file, name and fields of the new index.
                for (int c = 0; c < 3; ++c)
                    rowsAfterCreate << (d->OrderList->item(1, c) ? d->OrderList->item(1, c)->text() : QString());
                // The window's order chooser is read while the Indexes dialog is still open.
                for (int i = 0; i < w->OrderBox->count(); ++i)
                    chooserHadIndex |= w->OrderBox->itemText(i).contains(QStringLiteral("ByTown"));
                d->OrderList->setCurrentCell(1, 0);
                // This raises the confirmation that the watcher answers Yes.
                QTest::mouseClick(d->DeleteBtn, Qt::LeftButton);
                rowsAfterDrop = d->OrderList->rowCount();
                QTest::mouseClick(d->CloseBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        // The modal dialogs run inside trigger, so the values captured above are set by the time
        // it returns.
        MainForm->BrowseAids->TableIndexesItem->trigger();
        QVERIFY(newEnabled);
        QVERIFY(!deleteOnPrimary);
        QVERIFY(!forShown);
        QCOMPARE(nameLabel, QStringLiteral("&Name:"));
        QCOMPARE(fieldsLabel, QStringLiteral("&Fields:"));
        QCOMPARE(faults.size(), 3);
        QVERIFY2(faults[0].contains(QStringLiteral("no field TOWN")), qPrintable(faults[0]));
        QVERIFY2(faults[1].contains(QStringLiteral("memo")), qPrintable(faults[1]));
        QVERIFY2(faults[2].contains(QStringLiteral("needs a name")), qPrintable(faults[2]));
        QVERIFY(okAtEnd);
        QCOMPARE(rowsAfterCreate, QStringList({"towns.xg0", "ByTown", "CITY, QTY"}));
        QVERIFY(chooserHadIndex);
        QCOMPARE(watcher.boxes.size(), 1);  // the delete was asked first
        QVERIFY2(watcher.boxes[0].text.contains(QStringLiteral("ByTown")), qPrintable(watcher.boxes[0].text));
        QCOMPARE(rowsAfterDrop, 1);
        // Deleting the index removes its .xg0 file as well as the list row.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(dir_->File("towns.xg0"))));
        QVERIFY(engine::paradox::CheckParadoxIndexes(path).empty());
    }
};

VARNOCK_GUI_TEST_MAIN(ParadoxIndexesTest)
#include "paradoxindexes_test.moc"
