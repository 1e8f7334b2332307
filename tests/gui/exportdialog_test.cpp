// File > Export...: the menu item follows the table windows, the dialog
// exports the window's filtered view through its controls, Cancel during an
// export leaves no file, and failures show in the dialog without closing it.
#include <QtTest>

#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/exportdialog.h"
#include "tests/gui/guitest.h"

class ExportDialogTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("t.dbf");
        WriteNumberedTable(path_, 5);
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    void menuItemFollowsTheTableWindowsAndOpensTheDialog() {
        QVERIFY(!MainForm->FileExportItem->isEnabled());
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        QTRY_VERIFY(MainForm->FileExportItem->isEnabled());
        ModalWatcher watcher;
        QString seenTable;
        watcher.onDialog = [&](QDialog* d) {
            if (auto* e = qobject_cast<TExportDialog*>(d)) seenTable = e->TableNameEdit->text();
            d->reject();
        };
        MainForm->FileExportItem->trigger();
        QCOMPARE(seenTable, QStringLiteral("t"));
    }

    void exportsTheFilteredViewThroughItsControls() {
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        w->Data->SetFilter("QTY > 3");
        w->Data->SetFiltered(true);
        TExportDialog dialog(*w->Data, MainForm);
        dialog.show();
        // The database-only controls are off for CSV, the CSV ones on.
        QVERIFY(!dialog.ExistingBox->isEnabled());
        QVERIFY(dialog.SeparatorBox->isEnabled());
        dialog.SeparatorBox->setCurrentIndex(dialog.SeparatorBox->findText(QStringLiteral("Semicolon")));
        dialog.NeutralCheck->setChecked(true);
        const std::string out = dir_->File("out.csv");
        dialog.TargetEdit->setText(QString::fromStdString(out));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QCOMPARE(QString::fromStdString(testutil::ReadFileBytes(out)),
                 QStringLiteral("NAME;QTY\r\nname4;4\r\nname5;5\r\n"));
        QCOMPARE(dialog.StatusLabel->text(), QStringLiteral("2 records exported."));
        QCOMPARE(dialog.Progress->value(), 1000);
        QVERIFY(dialog.isVisible());

        // SQLite: its controls come on; a second export into the same table is
        // refused, and the dialog says so.
        dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QStringLiteral("SQLite")));
        QVERIFY(dialog.ExistingBox->isEnabled());
        QVERIFY(!dialog.SeparatorBox->isEnabled());
        dialog.TargetEdit->setText(QString::fromStdString(dir_->File("out.sqlite")));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QCOMPARE(dialog.StatusLabel->text(), QStringLiteral("2 records exported."));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QVERIFY2(dialog.StatusLabel->text().contains(QStringLiteral("already has a table")),
                 qPrintable(dialog.StatusLabel->text()));
        QVERIFY(dialog.ExportBtn->isEnabled());
    }

    void cancelDuringTheExportLeavesNoFile() {
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        TExportDialog dialog(*w->Data, MainForm);
        dialog.show();
        const std::string out = dir_->File("out.jsonl");
        dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QStringLiteral("JSON Lines")));
        dialog.TargetEdit->setText(QString::fromStdString(out));
        // The export lets events through as it goes: the click lands while it runs.
        QTimer::singleShot(0, &dialog, [&] {
            QVERIFY(dialog.Running());
            QCOMPARE(dialog.CancelBtn->text(), QStringLiteral("Cancel"));
            QTest::mouseClick(dialog.CancelBtn, Qt::LeftButton);
        });
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QVERIFY(!dialog.Running());
        QVERIFY(!QFileInfo::exists(QString::fromStdString(out)));
        QVERIFY(dialog.StatusLabel->text().contains(QStringLiteral("cancelled")));
        QVERIFY(dialog.isVisible());  // the click stopped the export, not the dialog
        QCOMPARE(dialog.CancelBtn->text(), QStringLiteral("Close"));
    }
};

VARNOCK_GUI_TEST_MAIN(ExportDialogTest)
#include "exportdialog_test.moc"
