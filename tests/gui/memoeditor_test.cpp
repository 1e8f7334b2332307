// The memo editor: Enter, F2 and a double-click on a memo open it; a memo of
// several lines is read, edited and saved in full with its line breaks; OK
// puts the text into the record being edited, Cancel changes nothing;
// characters the code page lacks are refused with the engine's message;
// files in and out; pictures found in blob bytes; the memo tooltip.

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>

#include "guitest.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "tables/memoeditor.h"

namespace {

void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, mods);
}

// A dBASE III table with a memo, written by python3-dbf: NOTE M, NAME C(10).
void WriteMemoTable(testutil::TempDir& dir, const std::string& path) {
    std::string script = "import dbf\n"
                         "t = dbf.Table(r'" + path + "', 'NOTE M; NAME C(10)', dbf_type='db3', codepage='cp1251')\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append(('first line\\r\\nsecond line', 'a'))\n"
                         "t.append(('one line', 'b'))\n"
                         "t.close()\n";
    testutil::WriteFileBytes(dir.File("make.py"), script);
    QCOMPARE(testutil::RunCommand(testutil::SystemPython() + " " + dir.File("make.py")), 0);
}

QByteArray Encoded(const char* format) {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

}  // namespace

class MemoEditorTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    TMDIChild* Open() {
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        return MainForm->TableWindows().last();
    }
    void FocusCell(TMDIChild* w, int row, int column) {
        // Without a window manager nothing activates the main window again
        // once a dialog has closed.
        MainForm->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(row, column));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
    }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("memo.dbf");
        WriteMemoTable(*dir_, path_);
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    // F2 on a memo of two lines: the whole text, line by line; a third line
    // added, OK, then posted: the file holds all three, with CR LF.
    void multiLineMemoRoundTrip() {
        TMDIChild* w = Open();
        QVERIFY(w->Data->Active());
        FocusCell(w, 0, 0);
        QString shown;
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            auto* editor = qobject_cast<TMemoEditor*>(d);
            if (!editor) return d->reject();
            shown = editor->Text->toPlainText();
            editor->Text->moveCursor(QTextCursor::End);
            editor->Text->insertPlainText(QStringLiteral("\nтретья строка"));
            editor->Buttons->button(QDialogButtonBox::Ok)->click();
        };
        Key(Qt::Key_F2);
        QCOMPARE(shown, QStringLiteral("first line\nsecond line"));
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QCOMPARE(w->Data->GetText(0), std::string("first line\r\nsecond line\r\nтретья строка"));
        QCOMPARE(ReadCell(path_, 0, 0), std::string("first line\r\nsecond line"));  // not posted yet
        w->DBNavigator1->BtnClick(nbPost);
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(ReadCell(path_, 0, 0), std::string("first line\r\nsecond line\r\nтретья строка"));
        // The grid shows the first line, the tooltip the first lines.
        QAbstractItemModel* model = w->DBGrid1->model();
        QCOMPARE(model->data(model->index(0, 0)).toString(), QStringLiteral("first line …"));
        QCOMPARE(model->data(model->index(0, 0), Qt::ToolTipRole).toString(),
                 QStringLiteral("first line\nsecond line\nтретья строка"));
    }

    // Enter and a double-click open it too; Cancel leaves record and file
    // as they were, even after the text was changed.
    void cancelChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Enter") << "Enter";
        QTest::newRow("double-click") << "double-click";
    }
    void cancelChangesNothing() {
        QFETCH(QString, how);
        TMDIChild* w = Open();
        FocusCell(w, 1, 0);
        int showings = 0;
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            auto* editor = qobject_cast<TMemoEditor*>(d);
            if (!editor) return d->reject();
            ++showings;
            QCOMPARE(editor->Text->toPlainText(), QStringLiteral("one line"));
            editor->Text->setPlainText(QStringLiteral("changed"));
            editor->Buttons->button(QDialogButtonBox::Cancel)->click();
        };
        if (how == "Enter") {
            Key(Qt::Key_Return);
        } else {
            QWidget* cells = w->DBGrid1->viewport();
            QPoint at = w->DBGrid1->visualRect(w->DBGrid1->model()->index(1, 0)).center();
            QTest::mouseDClick(cells, Qt::LeftButton, Qt::NoModifier, at);
        }
        QCOMPARE(showings, 1);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(w->Data->GetText(0), std::string("one line"));
        QCOMPARE(ReadCell(path_, 1, 0), std::string("one line"));
        // Enter on a cell that is no memo opens nothing.
        FocusCell(w, 1, 1);
        Key(Qt::Key_Return);
        QCOMPARE(showings, 1);
    }

    // A character the table's code page lacks: OK shows the engine's
    // message and the editor stays open with the text.
    void characterOutsideTheCodePageIsRefused() {
        TMDIChild* w = Open();
        w->Data->MoveTo(1);
        TMemoEditor editor(*w->Data, 0, w);
        editor.Text->setPlainText(QStringLiteral("漢字"));
        ModalWatcher watcher;
        editor.show();
        editor.accept();
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(!watcher.boxes[0].text.isEmpty());
        QVERIFY(editor.isVisible());
        QCOMPARE(editor.result(), 0);
        QCOMPARE(w->Data->GetText(0), std::string("one line"));
    }

    // "Save to file…" writes the text as shown (UTF-8); "Load from file…"
    // replaces it; a missing file is an error with its name.
    void savesAndLoadsFiles() {
        TMDIChild* w = Open();
        TMemoEditor editor(*w->Data, 0, w);
        const std::string out = dir_->File("out.txt");
        editor.SaveToFile(QString::fromStdString(out));
        QCOMPARE(testutil::ReadFileBytes(out), std::string("first line\nsecond line"));
        testutil::WriteFileBytes(dir_->File("in.txt"), "из файла\r\nвторая");
        editor.LoadFromFile(QString::fromStdString(dir_->File("in.txt")));
        QCOMPARE(editor.Text->toPlainText(), QStringLiteral("из файла\nвторая"));
        editor.accept();
        QCOMPARE(w->Data->GetText(0), std::string("из файла\r\nвторая"));
        try {
            editor.LoadFromFile(QString::fromStdString(dir_->File("missing.txt")));
            QFAIL("a missing file was read");
        } catch (const std::exception& e) {
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("missing.txt")));
        }
    }

    // Pictures are found at the start of blob bytes or after the 8-byte
    // prefix of a Paradox graphic; anything else is shown as hex.
    void picturesInBlobBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("offset");
        const QByteArray gif = QByteArray::fromHex(
            "47494638396101000100800000000000ffffff21f90401000000002c000000000100010000020144003b");
        QTest::newRow("PNG") << Encoded("PNG") << 0;
        QTest::newRow("BMP") << Encoded("BMP") << 0;
        QTest::newRow("JPEG") << Encoded("JPG") << 0;
        QTest::newRow("GIF") << gif << 0;
        QTest::newRow("BMP after a Paradox prefix") << QByteArray(8, '\x02') + Encoded("BMP") << 8;
        QTest::newRow("PNG cut short") << Encoded("PNG").left(20) << -1;
        QTest::newRow("text") << QByteArray("BM but no bitmap at all") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void picturesInBlobBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, offset);
        QCOMPARE(int(TMemoEditor::ImageOffset(bytes)), offset);
    }

    // Real blobs from a dBASE 7 table: each non-empty blob shows either as a
    // picture or as hex, never as nothing; Cancel leaves the record alone.
    void realBlobsShowAsPictureOrHex() {
        if (!testutil::CorpusAvailable()) QSKIP("corpus of real tables not found");
        MainForm->OpenTableWindow(QString::fromStdString(testutil::CorpusPath("dbf/luads-php-xbase/dBaseVII.dbf")));
        TMDIChild* w = MainForm->TableWindows().last();
        if (!w->Data->Active()) QSKIP("the engine does not open this table");
        int blobs = 0;
        for (int row = 0; row < w->Data->RecordCount(); ++row) {
            w->Data->MoveTo(row);
            for (int f = 0; f < w->Data->FieldCount(); ++f) {
                if (!IsBlobField(w->Data->Fields(f).DataType) || w->Data->GetValue(f).s.empty()) continue;
                TMemoEditor editor(*w->Data, f, w);
                editor.show();
                QVERIFY(editor.Picture->isVisible() != editor.Hex->isVisible());
                if (editor.Picture->isVisible()) QVERIFY(!editor.Picture->pixmap().isNull());
                editor.reject();
                ++blobs;
            }
        }
        if (blobs == 0) QSKIP("the engine reads no blob of this table");
        QCOMPARE(w->Data->State(), engine::dsBrowse);
    }

    void hexDumpLines() {
        QCOMPARE(TMemoEditor::HexDump(QByteArray("AB\x00\xff", 4)),
                 QStringLiteral("00000000  41 42 00 ff                                      AB..\n"));
        QCOMPARE(TMemoEditor::HexDump(QByteArray(17, 'x')).count(QLatin1Char('\n')), 2);
    }
};

VARNOCK_GUI_TEST_MAIN(MemoEditorTest)
#include "memoeditor_test.moc"
