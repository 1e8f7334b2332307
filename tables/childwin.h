// TMDIChild: the table window. One per open table, inside the main window's
// client area: a band with the record navigator and the buttons "Фильтр" and
// "Закрыть" above a data grid filling the rest. The window's table component
// `Data` is pointed at the file while the window is being created (from the
// main window's TablePath and TableFile) and closed, without posting, on every
// way of closing the window.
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
    // Creates the window in MainForm's client area, opens the table named by
    // MainForm's TablePath and TableFile (an open error is shown by the
    // central handler before the window shows), then shows the window.
    explicit TMDIChild(QWidget* owner = nullptr);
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
    void PlaceInClientArea();

    bool released_ = false;
};

// The filter command behind "Фильтр": hands the table's field list to the
// filter dialog and applies the filter text that comes back. Defined in
// tables/filtercommand.cpp.
void RunFilterCommand(TMDIChild& window);
