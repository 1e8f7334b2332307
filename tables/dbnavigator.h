// TDBNavigator: the record navigator, ten buttons acting on the table of a
// TDataSource: first, prior, next, last, insert, delete, edit, post, cancel,
// refresh. The buttons enable themselves from the table's state on every
// table event.
#pragma once

#include <QToolButton>
#include <QWidget>

#include <array>

class TDataSource;

enum NavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };
inline constexpr int kNavigatorButtons = 10;

// Asks "Delete record?" in a box captioned "Confirm" with OK and Cancel.
// True unless the answer is Cancel (closing the box counts as Cancel).
bool ConfirmDeleteRecord(QWidget* parent);

class TDBNavigator : public QWidget {
    Q_OBJECT
public:
    explicit TDBNavigator(TDataSource* dataSource, QWidget* parent = nullptr);

    TDataSource* DataSource() const { return dataSource_; }
    QToolButton* Button(NavigateBtn which) const { return buttons_[size_t(which)]; }
    // Asks before deleting.
    bool ConfirmDelete = true;

    // What a click on the button does (also for tests and keyboard users).
    void BtnClick(NavigateBtn which);
    // Sets each button's enabled state from the table's state.
    void UpdateButtons();
    // Stops acting on the table (the window is going away).
    void Detach();

    QSize sizeHint() const override;

private:
    TDataSource* dataSource_;
    std::array<QToolButton*, kNavigatorButtons> buttons_{};
};
