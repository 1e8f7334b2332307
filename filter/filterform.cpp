#include "filter/filterform.h"

#include "guibase/dialogframe.h"
#include "resources/dialogfont.h"

#include <QKeyEvent>
#include <QShowEvent>

#include <limits>
#include <string>

TFilterForm* FilterForm = nullptr;

namespace {

std::string ToStd(const QString& s) { return s.toUtf8().toStdString(); }
QString FromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool IsEnter(const QKeyEvent* e) {
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->text() == QStringLiteral("\r");
}

}  // namespace

TFilterForm::TFilterForm(QWidget* parent)
    : QDialog(parent) {
    SetDialogFrame(this);  // a close button, no minimise or maximise
    setObjectName(QStringLiteral("FilterForm"));
    setWindowTitle(QStringLiteral("Создать фильтр:"));
    setFont(DesignedDialogFont());
    setModal(true);

    auto label = [this](const char* name, const QString& text, int x, int y) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QString::fromLatin1(name));
        l->move(x, y);
        l->adjustSize();
        return l;
    };
    auto list = [this](const char* name, const QStringList& items, int x, int y, int w) {
        auto* c = new QComboBox(this);
        c->setObjectName(QString::fromLatin1(name));
        c->addItems(items);
        c->setCurrentIndex(-1);
        c->setGeometry(x, y, w, 21);
        return c;
    };
    auto button = [this](const char* name, const QString& text, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, w, h);
        // No button is the dialog's default: Enter must not close the dialog
        // from the value box or a drop-down list.
        b->setAutoDefault(false);
        b->setDefault(false);
        b->installEventFilter(this);
        return b;
    };

    Label1 = new QLabel(QStringLiteral("Фильтр устанавливается как строка фида ИМЯ_ПОЛЯ=ЗНАЧЕНИЕ. "
                                       "Может содержать более чем одно условие через констркуцкию И/ИЛИ."),
                        this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label1->setWordWrap(true);
    Label1->setGeometry(0, 0, 553, 25);
    Label5 = label("Label5", QStringLiteral("И/ИЛИ"), 0, 48);
    Label2 = label("Label2", QStringLiteral("Поле"), 72, 48);
    Label3 = label("Label3", QStringLiteral("Условие"), 208, 48);
    Label4 = label("Label4", QStringLiteral("Значение"), 288, 48);

    QStringList joinWords, operators;
    for (const char* w : filter::kJoinWords) joinWords << QString::fromLatin1(w);
    for (const char* op : filter::kOperators) operators << QString::fromLatin1(op);
    ANDOR = list("ANDOR", joinWords, 0, 64, 65);
    FieldCB = list("FieldCB", {}, 72, 64, 129);
    SIGN = list("SIGN", operators, 208, 64, 73);

    Value = new QLineEdit(this);
    Value->setObjectName(QStringLiteral("Value"));
    Value->setGeometry(288, 64, 121, 21);
    Value->setMaxLength(std::numeric_limits<int>::max());

    Button4 = button("Button4", QStringLiteral("Добавить"), 416, 64, 57, 17);
    Button2 = button("Button2", QStringLiteral("Ок"), 480, 48, 75, 25);
    Button3 = button("Button3", QStringLiteral("Отмена"), 480, 80, 75, 25);
    Button1 = button("Button1", QStringLiteral("Очистить"), 416, 120, 137, 17);

    GroupBox1 = new QGroupBox(QStringLiteral("Результат:"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(0, 136, 553, 49);
    Result = new QLineEdit(GroupBox1);
    Result->setObjectName(QStringLiteral("Result"));
    Result->setGeometry(8, 16, 537, 21);
    Result->setMaxLength(std::numeric_limits<int>::max());
    Result->installEventFilter(this);

    // Tab order: FieldCB, the result box, SIGN, Value, "Очистить", "Ок",
    // "Отмена", ANDOR, "Добавить".
    QWidget* order[] = {FieldCB, Result, SIGN, Value, Button1, Button2, Button3, ANDOR, Button4};
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    connect(Button4, &QPushButton::clicked, this, &TFilterForm::Button4Click);
    connect(Button2, &QPushButton::clicked, this, &TFilterForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TFilterForm::Button3Click);
    connect(Button1, &QPushButton::clicked, this, &TFilterForm::Button1Click);

    // Outer size 565 x 213 with the classic frame: a client area of 557 x 186.
    resize(557, 186);
    move(225, 187);  // the designed place; also keeps the dialog from being centred

    FormCreate();
}

TFilterForm::~TFilterForm() = default;

void TFilterForm::FormCreate() { Result->setText(QString()); }

void TFilterForm::ReadControls() {
    builder_.FieldNames.clear();
    for (int i = 0; i < FieldCB->count(); ++i) builder_.FieldNames.push_back(ToStd(FieldCB->itemText(i)));
    builder_.FieldIndex = FieldCB->currentIndex();
    builder_.OperatorIndex = SIGN->currentIndex();
    builder_.JoinIndex = ANDOR->currentIndex();
    builder_.Value = ToStd(Value->text());
    builder_.Result = ToStd(Result->text());
    builder_.JoinEnabled = ANDOR->isEnabled();
}

void TFilterForm::WriteControls() {
    // Setting a line edit's text moves its cursor and drops its undo history:
    // leave the result box alone when its text did not change.
    QString result = FromStd(builder_.Result);
    if (Result->text() != result) Result->setText(result);
    ANDOR->setEnabled(builder_.JoinEnabled);
}

void TFilterForm::FormActivate() {
    ReadControls();
    builder_.Activate(ToStd(FieldList));
    FieldCB->clear();
    for (const std::string& name : builder_.FieldNames) FieldCB->addItem(FromStd(name));
    Value->setText(FromStd(builder_.Value));
    SIGN->setCurrentIndex(builder_.OperatorIndex);
    FieldCB->setCurrentIndex(builder_.FieldIndex);
    ANDOR->setCurrentIndex(builder_.JoinIndex);
    WriteControls();
}

void TFilterForm::Button4Click() {
    ReadControls();
    builder_.Add();
    WriteControls();
}

void TFilterForm::Button1Click() {
    ReadControls();
    builder_.Clear();
    WriteControls();
}

void TFilterForm::Button2Click() {
    FilterText = Result->text();
    done(1);
}

void TFilterForm::Button3Click() { done(2); }

void TFilterForm::reject() { done(2); }

void TFilterForm::ResultKeyPress(QKeyEvent* event) {
    if (IsEnter(event)) Button2Click();
}

void TFilterForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Activation: every showing, not when the window comes back from being
    // minimised or another program's window.
    if (event->spontaneous()) return;
    FormActivate();
    // The first showing starts in the first control of the tab order; later
    // ones where the user left off.
    if (!focusWidget() || focusWidget() == this || !focusWidget()->isEnabled()) FieldCB->setFocus();
}

void TFilterForm::keyPressEvent(QKeyEvent* event) {
    // No button is the cancel button: Escape does nothing.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TFilterForm::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (object == Result) {
            ResultKeyPress(key);
            return false;  // the key goes on to the box unchanged
        }
        // Enter presses the push button that has the focus, as Space does.
        auto* button = qobject_cast<QPushButton*>(object);
        if (button && IsEnter(key) && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            button->click();
            return true;
        }
    }
    return QDialog::eventFilter(object, event);
}
