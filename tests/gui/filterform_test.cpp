// The filter dialog on its own: its layout, the builder driven through the
// controls, the ways it closes and does not close, and what survives from
// one showing to the next.
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "filter/builder.h"
#include "filter/filterform.h"
#include "tests/gui/dialogdriver.h"

namespace {

// Types text the way a keyboard does, one character at a time (Cyrillic
// too, which QTest::keyClicks cannot send).
void Type(QWidget* w, const QString& text) {
    for (QChar ch : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

void Press(QWidget* w, Qt::Key key) { QTest::keyClick(w, key); }

// Picks an item of a drop-down list by its text; -1 when it has none.
void Pick(QComboBox* c, const QString& text) { c->setCurrentIndex(c->findText(text, Qt::MatchExactly)); }

QStringList Items(const QComboBox* c) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return items;
}

}  // namespace

class FilterFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TFilterForm> form;

    // Shows the dialog with a field list, runs `inside` while it is open and
    // returns the modal result.
    int Show(const QString& fieldList, DialogDriver::Action inside) {
        form->FieldList = fieldList;
        DialogDriver driver;
        driver.Then(std::move(inside));
        int result = form->exec();
        if (driver.unexpected) qWarning("the dialog had to be closed by the watchdog");
        return result;
    }

private slots:
    void init() {
        filter::FirstCondition = false;  // as at program start
        form = std::make_unique<TFilterForm>();
    }
    void cleanup() { form.reset(); }

    void layout() {
        QCOMPARE(form->windowTitle(), QStringLiteral("Создать фильтр:"));
        QCOMPARE(form->pos(), QPoint(225, 187));
        QCOMPARE(form->size(), QSize(557, 186));
        // A dialog's title bar: a close button, no minimise or maximise.
        QVERIFY(!(form->windowFlags() & Qt::WindowMinMaxButtonsHint));
        QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);

        struct Designed {
            QWidget* w;
            const char* name;
            QRect geometry;
            QString text;
        };
        const Designed designed[] = {
            {form->Label1, "Label1", {0, 0, 553, 25},
             QStringLiteral("Фильтр устанавливается как строка фида ИМЯ_ПОЛЯ=ЗНАЧЕНИЕ. Может содержать более чем "
                            "одно условие через констркуцкию И/ИЛИ.")},
            {form->Label5, "Label5", {0, 48, -1, -1}, QStringLiteral("И/ИЛИ")},
            {form->Label2, "Label2", {72, 48, -1, -1}, QStringLiteral("Поле")},
            {form->Label3, "Label3", {208, 48, -1, -1}, QStringLiteral("Условие")},
            {form->Label4, "Label4", {288, 48, -1, -1}, QStringLiteral("Значение")},
            {form->ANDOR, "ANDOR", {0, 64, 65, 21}, {}},
            {form->FieldCB, "FieldCB", {72, 64, 129, 21}, {}},
            {form->SIGN, "SIGN", {208, 64, 73, 21}, {}},
            {form->Value, "Value", {288, 64, 121, 21}, {}},
            {form->Button4, "Button4", {416, 64, 57, 17}, QStringLiteral("Добавить")},
            {form->Button2, "Button2", {480, 48, 75, 25}, QStringLiteral("Ок")},
            {form->Button3, "Button3", {480, 80, 75, 25}, QStringLiteral("Отмена")},
            {form->Button1, "Button1", {416, 120, 137, 17}, QStringLiteral("Очистить")},
            {form->GroupBox1, "GroupBox1", {0, 136, 553, 49}, QStringLiteral("Результат:")},
            {form->Result, "Result", {8, 16, 537, 21}, {}},
        };
        for (const Designed& d : designed) {
            QVERIFY2(d.w, d.name);
            QCOMPARE(d.w->objectName(), QString::fromLatin1(d.name));
            QCOMPARE(d.w->pos(), d.geometry.topLeft());
            if (d.geometry.width() > 0) QCOMPARE(d.w->size(), d.geometry.size());
            if (auto* l = qobject_cast<QLabel*>(d.w)) QCOMPARE(l->text(), d.text);
            if (auto* b = qobject_cast<QPushButton*>(d.w)) {
                QCOMPARE(b->text(), d.text);
                QVERIFY2(!b->autoDefault() && !b->isDefault(), d.name);
            }
            if (auto* g = qobject_cast<QGroupBox*>(d.w)) QCOMPARE(g->title(), d.text);
        }
        QCOMPARE(form->Result->parentWidget(), form->GroupBox1);
        QCOMPARE(Items(form->ANDOR), QStringList({"AND", "OR"}));
        QCOMPARE(Items(form->SIGN), QStringList({"=", "<", ">", "<>"}));
        QCOMPARE(form->FieldCB->count(), 0);
        for (QComboBox* c : {form->ANDOR, form->FieldCB, form->SIGN}) QVERIFY(!c->isEditable());
        QVERIFY(form->FieldList.isEmpty());
        QVERIFY(form->FilterText.isEmpty());
        QVERIFY(form->Result->text().isEmpty());

        // Tab order: FieldCB, Result, SIGN, Value, Очистить, Ок, Отмена, ANDOR, Добавить.
        const QWidget* chain[] = {form->FieldCB, form->Result,  form->SIGN,  form->Value,  form->Button1,
                                  form->Button2, form->Button3, form->ANDOR, form->Button4, form->FieldCB};
        for (size_t i = 1; i < std::size(chain); ++i) {
            QWidget* next = chain[i - 1]->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
            QCOMPARE(next->objectName(), chain[i]->objectName());
        }
    }

    void workedSequenceThroughTheControls() {
        QStringList results;
        QList<bool> joinEnabled, firstCondition;
        auto note = [&] {
            results << form->Result->text();
            joinEnabled << form->ANDOR->isEnabled();
            firstCondition << filter::FirstCondition;
        };
        auto add = [&](const char* field, const char* op, const char* join, const char* value) {
            Pick(form->FieldCB, QString::fromLatin1(field));
            Pick(form->SIGN, QString::fromLatin1(op));
            if (join) Pick(form->ANDOR, QString::fromLatin1(join));
            form->Value->selectAll();
            QTest::keyClicks(form->Value, QString::fromLatin1(value));
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            note();
        };
        int result = Show(QStringLiteral("CITY;AGE;"), [&](QDialog*) {
            QCOMPARE(Items(form->FieldCB), QStringList({"CITY", "AGE"}));
            note();
            add("CITY", "=", nullptr, "Kiev");
            add("AGE", ">", nullptr, "30");
            add("CITY", "=", "AND", "Kiev");
            add("AGE", "<", "OR", "60");
            QTest::mouseClick(form->Button1, Qt::LeftButton);
            note();
            QCOMPARE(form->ANDOR->currentText(), QStringLiteral("OR"));  // Clear keeps the choice
            add("CITY", "=", nullptr, "Lviv");
            add("AGE", "<", nullptr, "60");
            QTest::mouseClick(form->Button2, Qt::LeftButton);
        });
        QCOMPARE(result, 1);
        QCOMPARE(results, QStringList({"", "CITY='Kiev'", "AGE>'30'", "AGE>'30' AND CITY='Kiev'",
                                       "AGE>'30' AND CITY='Kiev' OR AGE<'60'", "", "CITY='Lviv'",
                                       "CITY='Lviv' OR AGE<'60'"}));
        QCOMPARE(joinEnabled, QList<bool>({false, true, true, true, true, false, true, true}));
        QCOMPARE(firstCondition, QList<bool>({true, false, false, false, false, true, false, false}));
        QCOMPARE(form->FilterText, QStringLiteral("CITY='Lviv' OR AGE<'60'"));
    }

    // The controls as a keyboard user works them: arrows in the closed lists,
    // Space on "Добавить", Cyrillic in the value box.
    void builderByKeyboard() {
        int result = Show(QStringLiteral("ГОРОД;AGE;"), [&](QDialog*) {
            Press(form->FieldCB, Qt::Key_Down);  // none -> first item
            Press(form->SIGN, Qt::Key_Down);
            Press(form->SIGN, Qt::Key_Down);  // "<"
            Type(form->Value, QStringLiteral("Київ"));
            Press(form->Button4, Qt::Key_Space);
            QCOMPARE(form->Result->text(), QStringLiteral("[ГОРОД]<'Київ'"));
            // Add with no field chosen changes nothing.
            form->FieldCB->setCurrentIndex(-1);
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            QCOMPARE(form->Result->text(), QStringLiteral("[ГОРОД]<'Київ'"));
            Press(form->Result, Qt::Key_Return);
        });
        QCOMPARE(result, 1);
        QCOMPARE(form->FilterText, QStringLiteral("[ГОРОД]<'Київ'"));
    }

    void fieldListsAsRead() {
        Show(QStringLiteral("A;;B;"), [&](QDialog*) {
            QCOMPARE(Items(form->FieldCB), QStringList({"A", "", "B"}));
            QCOMPARE(form->FieldCB->currentIndex(), -1);
            form->FieldCB->setCurrentIndex(1);  // the empty name can be chosen
            Pick(form->SIGN, "=");
            QTest::keyClicks(form->Value, "x");
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            QCOMPARE(form->Result->text(), QStringLiteral("='x'"));
            form->Button3->click();
        });
        Show(QStringLiteral("A;B"), [&](QDialog*) {
            QCOMPARE(Items(form->FieldCB), QStringList({"A"}));
            form->Button3->click();
        });
        Show(QString(), [&](QDialog*) {
            QCOMPARE(form->FieldCB->count(), 0);
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            QCOMPARE(form->Result->text(), QStringLiteral("='x'"));  // left from before, untouched
            form->Button3->click();
        });
    }

    // Ways that close with 1: "Ок", Enter (and keypad Enter) in the result box.
    void okHandsBackTheResultVerbatim_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("how");  // 0: click "Ок", 1: Enter in Result, 2: keypad Enter in Result
        QTest::newRow("typed, Ok") << QStringLiteral("NAME='O'Brien' AND  X") << 0;
        QTest::newRow("typed, Enter") << QStringLiteral("ГОРОД='Київ'") << 1;
        QTest::newRow("typed, keypad Enter") << QStringLiteral("A>'1'") << 2;
        QTest::newRow("empty, Ok") << QString() << 0;
        QTest::newRow("empty, Enter") << QString() << 1;
        QTest::newRow("blanks, Enter") << QStringLiteral("   ") << 1;
    }
    void okHandsBackTheResultVerbatim() {
        QFETCH(QString, text);
        QFETCH(int, how);
        form->FilterText = QStringLiteral("previous");
        int result = Show(QStringLiteral("A;"), [&](QDialog*) {
            form->Result->setFocus();
            Type(form->Result, text);
            if (how == 0) QTest::mouseClick(form->Button2, Qt::LeftButton);
            if (how == 1) Press(form->Result, Qt::Key_Return);
            if (how == 2) QTest::keyClick(form->Result, Qt::Key_Enter, Qt::KeypadModifier);
        });
        QCOMPARE(result, 1);
        QCOMPARE(form->FilterText, text);
        QCOMPARE(form->Result->text(), text);
    }

    // Enter in the value box or a drop-down list, and Escape anywhere, leave
    // the dialog open; "Отмена" then gives 2 and leaves FilterText alone.
    void keysThatDoNotClose() {
        form->FilterText = QStringLiteral("kept");
        int result = Show(QStringLiteral("CITY;AGE;"), [&](QDialog* d) {
            QTest::keyClicks(form->Value, "Kiev");
            Press(form->Value, Qt::Key_Return);
            QVERIFY(d->isVisible());
            Press(form->Value, Qt::Key_Enter);
            QVERIFY(d->isVisible());
            for (QComboBox* c : {form->FieldCB, form->SIGN}) {
                c->setFocus();
                Press(c, Qt::Key_Down);
                Press(c, Qt::Key_Return);
                QVERIFY(d->isVisible());
            }
            // Enter in an open drop-down picks the item and closes only the list.
            form->FieldCB->showPopup();
            QTRY_VERIFY(form->FieldCB->view()->isVisible());
            Press(form->FieldCB->view(), Qt::Key_Down);
            Press(form->FieldCB->view(), Qt::Key_Return);
            QTRY_VERIFY(!form->FieldCB->view()->isVisible());
            QVERIFY(d->isVisible());
            QCOMPARE(form->FieldCB->currentText(), QStringLiteral("AGE"));
            for (QWidget* w : {static_cast<QWidget*>(form->Result), static_cast<QWidget*>(form->Value),
                               static_cast<QWidget*>(form->SIGN), static_cast<QWidget*>(form->Button2),
                               static_cast<QWidget*>(d)}) {
                Press(w, Qt::Key_Escape);
                QVERIFY(d->isVisible());
            }
            QTest::mouseClick(form->Button3, Qt::LeftButton);
        });
        QCOMPARE(result, 2);
        QCOMPARE(form->FilterText, QStringLiteral("kept"));
    }

    // Enter presses the push button that has the focus, as on any dialog.
    void enterPressesTheFocusedButton() {
        int result = Show(QStringLiteral("CITY;"), [&](QDialog* d) {
            Pick(form->FieldCB, "CITY");
            Pick(form->SIGN, "=");
            QTest::keyClicks(form->Value, "Kiev");
            form->Button4->setFocus();
            Press(form->Button4, Qt::Key_Return);
            QCOMPARE(form->Result->text(), QStringLiteral("CITY='Kiev'"));
            QVERIFY(d->isVisible());
            form->Button3->setFocus();
            Press(form->Button3, Qt::Key_Return);
        });
        QCOMPARE(result, 2);
    }

    void closeButtonGivesTwo() {
        form->FilterText = QStringLiteral("kept");
        int result = Show(QStringLiteral("A;"), [&](QDialog* d) {
            Type(form->Result, QStringLiteral("A='1'"));
            d->close();
        });
        QCOMPARE(result, 2);
        QCOMPARE(form->FilterText, QStringLiteral("kept"));
        QCOMPARE(form->Result->text(), QStringLiteral("A='1'"));
    }

    // The result box, FilterText and FirstCondition live on from showing to
    // showing, whichever table the showing is for; the value box, the choices
    // and the field names do not.
    void stateBetweenShowings() {
        Show(QStringLiteral("CITY;AGE;"), [&](QDialog*) {
            Pick(form->FieldCB, "CITY");
            Pick(form->SIGN, "=");
            QTest::keyClicks(form->Value, "Kiev");
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            Pick(form->ANDOR, "AND");
            QTest::mouseClick(form->Button2, Qt::LeftButton);
        });
        QCOMPARE(form->FilterText, QStringLiteral("CITY='Kiev'"));

        // A second table with other fields; Cancel after adding keeps the text.
        Show(QStringLiteral("NAME;QTY;"), [&](QDialog*) {
            QCOMPARE(Items(form->FieldCB), QStringList({"NAME", "QTY"}));
            QCOMPARE(form->Result->text(), QStringLiteral("CITY='Kiev'"));
            QVERIFY(form->Value->text().isEmpty());
            for (QComboBox* c : {form->FieldCB, form->SIGN, form->ANDOR}) QCOMPARE(c->currentIndex(), -1);
            QVERIFY(!form->ANDOR->isEnabled());
            QVERIFY(!filter::FirstCondition);
            // The first Add of a showing replaces the leftover text.
            Pick(form->FieldCB, "QTY");
            Pick(form->SIGN, ">");
            QTest::keyClicks(form->Value, "5");
            QTest::mouseClick(form->Button4, Qt::LeftButton);
            QCOMPARE(form->Result->text(), QStringLiteral("QTY>'5'"));
            form->Button3->click();
        });
        QCOMPARE(form->FilterText, QStringLiteral("CITY='Kiev'"));

        // OK at once hands over the leftover text.
        int result = Show(QStringLiteral("CITY;AGE;"), [&](QDialog*) {
            QCOMPARE(form->Result->text(), QStringLiteral("QTY>'5'"));
            form->Button2->click();
        });
        QCOMPARE(result, 1);
        QCOMPARE(form->FilterText, QStringLiteral("QTY>'5'"));

        // Clear empties the box for the next showing too.
        Show(QStringLiteral("CITY;"), [&](QDialog*) {
            form->Button1->click();
            form->Button3->click();
        });
        Show(QStringLiteral("CITY;"), [&](QDialog*) {
            QVERIFY(form->Result->text().isEmpty());
            QVERIFY(filter::FirstCondition);
            form->Button3->click();
        });
    }

    // The boxes take any length of text: a long filter is not cut short.
    void longTextsAreKept() {
        QString longText = QStringLiteral("A='") + QString(40000, QLatin1Char('x')) + QStringLiteral("'");
        int result = Show(QStringLiteral("A;"), [&](QDialog*) {
            form->Result->setText(longText);
            form->Value->setText(QString(40000, QLatin1Char('y')));
            QCOMPARE(form->Value->text().size(), 40000);
            form->Button2->click();
        });
        QCOMPARE(result, 1);
        QCOMPARE(form->FilterText, longText);
    }

    // The first showing starts in the field list.
    void firstFocusIsTheFieldList() {
        Show(QStringLiteral("A;"), [&](QDialog*) {
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->FieldCB));
            form->Button3->click();
        });
    }
};

QTEST_MAIN(FilterFormTest)
#include "filterform_test.moc"
