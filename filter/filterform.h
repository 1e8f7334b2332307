// TFilterForm: the modal dialog in which the user composes a filter text.
//
// One instance, FilterForm, is shared by every table window. A caller stores
// its table's field list ("CITY;AGE;") in FieldList, shows the dialog with
// exec(), and on the result 1 reads the accepted text from FilterText. The
// result box, FilterText and filter::FirstCondition are never reset between
// showings; the field choices, the operator, the join word and the value box
// are reset every time the dialog is shown.
//
// Modal results: 1 from "Ок" or Enter in the result box; 2 from "Отмена" or
// the title bar's close button. Escape does nothing, and no button is the
// dialog's default, so Enter elsewhere only presses a focused push button.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "filter/builder.h"

class TFilterForm : public QDialog {
    Q_OBJECT
public:
    explicit TFilterForm(QWidget* parent = nullptr);
    ~TFilterForm() override;

    // The designed controls (Result lies inside GroupBox1).
    QLabel* Label1 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QComboBox* ANDOR = nullptr;
    QComboBox* FieldCB = nullptr;
    QComboBox* SIGN = nullptr;
    QLineEdit* Value = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* Result = nullptr;

    // The field list of the calling table, read at every activation.
    QString FieldList;
    // The text accepted by the last OK; unchanged by every other way of closing.
    QString FilterText;

public slots:
    void FormCreate();
    void FormActivate();
    void Button4Click();  // "Добавить": the builder's Add
    void Button2Click();  // "Ок"
    void Button3Click();  // "Отмена"
    void Button1Click();  // "Очистить": the builder's Clear

public:
    // Enter (character 13) in Result acts as "Ок"; the key goes on to the box.
    void ResultKeyPress(QKeyEvent* event);

    // Closing by the title bar (and anything else that rejects) gives 2.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // The builder works on plain strings; these copy its state from and to
    // the controls around each operation.
    void ReadControls();
    void WriteControls();

    filter::FilterBuilder builder_;
};

// The one filter dialog; set during start-up, null until then.
extern TFilterForm* FilterForm;
