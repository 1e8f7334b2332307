// The about box: its contents, where it shows, and the keys that close it
// (Enter, "OK", the close button) and do not (Escape).
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "shell/about.h"
#include "shell/application.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tests/gui/dialogdriver.h"

// Drives the real about box through the Help menu of a fresh main window, which is created and
// destroyed around each test.
class AboutBoxTest : public QObject {
    Q_OBJECT

    // Help > About, with `inside` run while the box is open; the modal result.
    int ShowAbout(DialogDriver::Action inside) {
        // Queues `inside` in the driver, then triggers the menu item, and reads the result that
        // the finished signal stored; -100 means the box never finished.
        DialogDriver driver;
        int result = -100;
        // Single-shot, so the slot that writes the local `result` is disconnected after the first
        // finish and does not outlive this call.
        QObject::connect(AboutBox, &QDialog::finished, this, [&](int r) { result = r; }, Qt::SingleShotConnection);
        driver.Then(std::move(inside));
        MainForm->HelpAboutItem->trigger();
        // A box shown zero times or twice is warned about, not failed.
        if (driver.showings != 1) qWarning("the box showed %d times", driver.showings);
        return result;
    }

private slots:
    // The main form must be exposed before any check, so that the geometry and focus checks in the
    // tests are meaningful.
    void init() {
        MainForm = new TMainForm(QStringList());
        CreateProgramForms(MainForm);
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));
    }
    // Program forms are destroyed before the main form that they were created with.
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        MainForm = nullptr;
    }

    void contents() {
        // The box exists and stays hidden before anyone asks for it.
        QVERIFY(AboutBox);
        QVERIFY(!AboutBox->isVisible());
        QCOMPARE(AboutBox->windowTitle(), QStringLiteral("About"));
        QCOMPARE(AboutBox->size(), QSize(298, 182));
        // Equal minimum and maximum sizes fix the size at 298x182.
        QCOMPARE(AboutBox->minimumSize(), AboutBox->maximumSize());  // not resizable
        QVERIFY(!(AboutBox->windowFlags() & Qt::WindowMinMaxButtonsHint));
        QVERIFY(AboutBox->windowFlags() & Qt::WindowCloseButtonHint);

        QCOMPARE(AboutBox->Panel1->geometry(), QRect(8, 8, 281, 137));
        QCOMPARE(AboutBox->Panel1->frameShadow(), QFrame::Sunken);
        QCOMPARE(AboutBox->OKButton->geometry(), QRect(120, 154, 65, 23));
        QCOMPARE(AboutBox->OKButton->text(), QStringLiteral("OK"));
        QVERIFY(AboutBox->OKButton->isDefault());
        QCOMPARE(AboutBox->ProgramIcon->geometry(), QRect(40, 24, 32, 32));
        QVERIFY(!AboutBox->ProgramIcon->pixmap().isNull());
        QCOMPARE(AboutBox->ProgramIcon->pixmap().size(), QSize(32, 32));

        QCOMPARE(AboutBox->Label1->text(), QStringLiteral("Varnock"));
        QVERIFY(AboutBox->Label1->font().bold());
        QCOMPARE(AboutBox->Label1->pos(), QPoint(88, 16));
        QCOMPARE(AboutBox->Version->text(), QStringLiteral("Version :  1.0"));
        QCOMPARE(AboutBox->Version->pos(), QPoint(88, 48));
        QVERIFY(!AboutBox->Version->font().bold());
        QVERIFY(AboutBox->Copyright->text().contains(QStringLiteral("2026")));
        QCOMPARE(AboutBox->Copyright->pos(), QPoint(8, 80));
        QVERIFY(!AboutBox->Comments->text().isEmpty());
        QVERIFY(AboutBox->Comments->wordWrap());
        QCOMPARE(AboutBox->Comments->geometry().topLeft(), QPoint(8, 96));
        QCOMPARE(AboutBox->Comments->width(), 110);

        // Every label shows its whole text inside the panel.
        for (QLabel* l : AboutBox->Panel1->findChildren<QLabel*>()) {
            // Every label must lie inside the panel's contents rectangle.
            QVERIFY2(AboutBox->Panel1->contentsRect().contains(l->geometry()), qPrintable(l->objectName()));
            if (l->pixmap().isNull()) {
                // A word-wrapped label needs the height that its current width gives, and any
                // other label needs its size hint; labels that show a picture are skipped.
                QSize need = l->wordWrap() ? QSize(l->width(), l->heightForWidth(l->width())) : l->sizeHint();
                QVERIFY2(l->width() >= need.width() && l->height() >= need.height(), qPrintable(l->objectName()));
            }
        }
    }

    // Shown centred on the screen wherever the main window is, the same at
    // every showing, with the focus on OK: Enter closes it with 1.
    void enterClosesCentredBox() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QPoint centre = screen->geometry().center();
        // The main window is placed at two positions, and the box must land on the screen centre
        // both times.
        for (QPoint mainAt : {QPoint(0, 0), QPoint(300, 200)}) {
            MainForm->move(mainAt);
            int result = ShowAbout([&](QDialog* d) {
                QCOMPARE(d, static_cast<QDialog*>(AboutBox));
                // Within one pixel, because an even-sized frame has no single centre pixel.
                QVERIFY(qAbs(d->frameGeometry().center().x() - centre.x()) <= 1);
                QVERIFY(qAbs(d->frameGeometry().center().y() - centre.y()) <= 1);
                // QTRY waits, since the focus can arrive after the dialog is shown.
                QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(AboutBox->OKButton));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            });
            QCOMPARE(result, 1);
            QVERIFY(!AboutBox->isVisible());
        }
    }

    void escapeDoesNotClose() {
        // Escape is sent both to OK and to the dialog, and neither closes it; only the mouse click
        // on OK ends the box, giving 1.
        int result = ShowAbout([](QDialog* d) {
            QTest::keyClick(AboutBox->OKButton, Qt::Key_Escape);
            QTest::keyClick(d, Qt::Key_Escape);
            QVERIFY(d->isVisible());
            QTest::mouseClick(AboutBox->OKButton, Qt::LeftButton);
        });
        QCOMPARE(result, 1);
    }

    void closeButtonGivesTwo() {
        // Closing through the window gives 2 rather than OK's 1.
        int result = ShowAbout([](QDialog* d) { d->close(); });
        QCOMPARE(result, 2);
        QVERIFY(AboutBox);  // closing does not destroy it
        // The same box can be shown again after a close, and OK still gives 1.
        QCOMPARE(ShowAbout([](QDialog*) { AboutBox->OKButton->click(); }), 1);
    }
};

int main(int argc, char** argv) {
    // The program's Application is built before the test object and runs the test slots.
    Application app(argc, argv);
    AboutBoxTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "about_test.moc"
