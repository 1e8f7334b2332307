// TMDIChild: the table window. One per open table, inside the main window's
// client area: a band with the record navigator and the buttons "Фильтр" and
// "Закрыть" above a data grid filling the rest. The window's table component
// `Data` is pointed at the folder and file given at creation and opened then,
// and closed on every way of closing the window, which the window reports
// with the signal Closed. It knows nothing of the main window.
#pragma once

#include <QFrame>
#include <QMdiSubWindow>
#include <QPushButton>

#include "engine/table.h"

class TDataSource;
class TDBGrid;
class TDBNavigator;

class TMDIChild : public QMdiSubWindow {
    Q_OBJECT
public:
    // Creates the window, hidden, and opens the table `file` in the folder
    // `directory` (the directory part as given: ending with "/", or empty).
    // An open error is shown in the error box before the window shows; the
    // window is then created with its table closed. The creator places the
    // window in its MDI area and shows it.
    TMDIChild(const QString& directory, const QString& file, QWidget* owner = nullptr);
    ~TMDIChild() override;

    // The designed components.
    QFrame* Splitter1 = nullptr;
    TDBNavigator* DBNavigator1 = nullptr;
    QPushButton* ExitButton = nullptr;
    TDBGrid* DBGrid1 = nullptr;
    engine::Table* Data = nullptr;
    TDataSource* DataSource1 = nullptr;
    QPushButton* Button1 = nullptr;

    // True once the window has been closed or released: it no longer counts
    // as an open table window.
    bool Released() const { return released_; }

signals:
    // The window was closed or released (its table is closed); sent once.
    void Closed();

public slots:
    void FormCreate();
    void ExitButtonClick();
    void Button1Click();

protected:
    // FormClose: the title bar's close button, the system menu, File > Close.
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CloseData();
    void Release();

    QString directory_;
    QString file_;
    bool released_ = false;
};

// The filter command behind "Фильтр": hands the table's field list to the
// filter dialog and applies the filter text that comes back. Defined in
// tables/filtercommand.cpp.
void RunFilterCommand(TMDIChild& window);
