// TFindBar: the table window's find bar, below the grid. Text to find, in
// all columns or in the current one (the last choice is kept), match case, whole value; Enter and
// F3 find the next record, Shift+F3 the previous one, round past the end
// with a note in the bar. Values are compared as the grid shows them. A long
// search shows a busy cursor and, after a moment, a box with a Stop button.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

class TDBGrid;

class TFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TFindBar(TDBGrid* grid, QWidget* parent = nullptr);

    QLineEdit* FindText = nullptr;
    QComboBox* Scope = nullptr;  // "Current column", "All columns"
    QCheckBox* MatchCase = nullptr;
    QCheckBox* WholeValue = nullptr;
    QToolButton* NextButton = nullptr;
    QToolButton* PriorButton = nullptr;
    QLabel* Note = nullptr;

    // Shows the bar, in the scope last chosen, and puts the focus into its text.
    void Open();
    // The scope a bar opens with: "All columns" until the user chose one,
    // then the last choice (kept across runs in the settings).
    static int LastScope();
    static void RememberScope(int index);
    // Looks for the next (or previous) record; returns true when one was found.
    bool FindNext(bool forward = true);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TDBGrid* grid_;
};
