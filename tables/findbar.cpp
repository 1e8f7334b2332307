#include "tables/findbar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSettings>

#include <memory>

#include "guibase/errorbox.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"

namespace {

int lastScope = -1;  // -1: not chosen in this run

}  // namespace

int TFindBar::LastScope() {
    if (lastScope < 0 && !QCoreApplication::organizationName().isEmpty())
        lastScope = QSettings().value(QStringLiteral("Find/Scope"), 1).toInt();
    return lastScope == 0 ? 0 : 1;
}

void TFindBar::RememberScope(int index) {
    lastScope = index;
    if (!QCoreApplication::organizationName().isEmpty()) QSettings().setValue(QStringLiteral("Find/Scope"), index);
}

TFindBar::TFindBar(TDBGrid* grid, QWidget* parent) : QWidget(parent), grid_(grid) {
    setObjectName(QStringLiteral("FindBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 3, 6, 3);
    auto* label = new QLabel(QStringLiteral("Find:"), this);
    FindText = new QLineEdit(this);
    FindText->setObjectName(QStringLiteral("FindText"));
    FindText->setClearButtonEnabled(true);
    label->setBuddy(FindText);
    Scope = new QComboBox(this);
    Scope->setObjectName(QStringLiteral("FindScope"));
    Scope->addItems({QStringLiteral("Current column"), QStringLiteral("All columns")});
    // All columns at first; later the scope last chosen in any find bar.
    Scope->setCurrentIndex(LastScope());
    connect(Scope, &QComboBox::currentIndexChanged, this, [](int index) {
        if (index >= 0) RememberScope(index);
    });
    MatchCase = new QCheckBox(QStringLiteral("Match case"), this);
    MatchCase->setObjectName(QStringLiteral("FindMatchCase"));
    WholeValue = new QCheckBox(QStringLiteral("Whole value"), this);
    WholeValue->setObjectName(QStringLiteral("FindWholeValue"));
    PriorButton = new QToolButton(this);
    PriorButton->setArrowType(Qt::UpArrow);
    PriorButton->setToolTip(QStringLiteral("Find previous (Shift+F3)"));
    NextButton = new QToolButton(this);
    NextButton->setArrowType(Qt::DownArrow);
    NextButton->setToolTip(QStringLiteral("Find next (F3)"));
    Note = new QLabel(this);
    Note->setObjectName(QStringLiteral("FindNote"));
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Close the find bar (Esc)"));
    close->setAutoRaise(true);
    row->addWidget(label);
    row->addWidget(FindText, 1);
    row->addWidget(Scope);
    row->addWidget(MatchCase);
    row->addWidget(WholeValue);
    row->addWidget(PriorButton);
    row->addWidget(NextButton);
    row->addWidget(Note, 1);
    row->addWidget(close);
    connect(FindText, &QLineEdit::returnPressed, this, [this] { FindNext(true); });
    connect(NextButton, &QToolButton::clicked, this, [this] { FindNext(true); });
    connect(PriorButton, &QToolButton::clicked, this, [this] { FindNext(false); });
    connect(FindText, &QLineEdit::textChanged, Note, &QLabel::clear);
    connect(close, &QToolButton::clicked, this, [this] {
        hide();
        grid_->setFocus();
    });
    hide();
}

void TFindBar::Open() {
    Scope->setCurrentIndex(LastScope());
    show();
    FindText->setFocus();
    FindText->selectAll();
}

void TFindBar::keyPressEvent(QKeyEvent* event) {
    // Esc closes the bar (it never reaches the window, whose Esc closes it).
    if (event->key() == Qt::Key_Escape) {
        hide();
        grid_->setFocus();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TFindBar::FindNext(bool forward) {
    engine::Table* t = grid_->Table();
    if (!t || !t->Active()) return false;
    if (!isVisible()) Open();
    if (FindText->text().isEmpty()) return false;
    Note->clear();
    engine::FindOptions options;
    int column = grid_->currentIndex().isValid() ? grid_->currentIndex().column() : 0;
    options.Field = Scope->currentIndex() == 0 ? column : -1;
    options.MatchCase = MatchCase->isChecked();
    options.WholeValue = WholeValue->isChecked();
    options.Forward = forward;
    int from = t->RecNo();
    int found = -1;
    bool stopped = false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The search runs on a thread of its own, with the window's Cancel.
    Guarded([&] {
        grid_->UpdateRecord();
        const std::string text = FindText->text().toStdString();
        stopped = !RunTableWork(grid_, *t, QStringLiteral("Searching…"), [&] { found = t->Find(text, options, from); });
    });
    QApplication::restoreOverrideCursor();
    if (stopped) {
        Note->setText(QStringLiteral("Search stopped"));
        return false;
    }
    if (found < 0) {
        Note->setText(QStringLiteral("Not found"));
        return false;
    }
    if (from >= 0 && (forward ? found <= from : found >= from))
        Note->setText(forward ? QStringLiteral("Search went on from the top") : QStringLiteral("Search went on from the bottom"));
    if (!Guarded([&] { t->MoveTo(found); })) return false;
    grid_->setCurrentIndex(grid_->model()->index(t->RecNo(), column));
    return true;
}
