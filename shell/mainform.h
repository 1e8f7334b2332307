// TMainForm: the program's main window, an MDI frame. It carries the File,
// Window and Help menus, a toolbar with Open and Exit, and a label along the
// bottom; every open table lives in a table window (TMDIChild) inside its
// client area.
//
// Every way of opening a table ends in OpenTableWindow, which records the
// file's directory part in TablePath and its file-name part in TableFile and
// creates the table window for them, places it in the client area and shows
// it. A table window tells of its closing by its signal Closed.
#pragma once

#include <QAction>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>
#include <QToolButton>

class TMDIChild;
class TBrowseAids;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // arguments: the command line after the program's name, opened at the
    // window's first activation.
    explicit TMainForm(QStringList arguments, QWidget* parent = nullptr);
    ~TMainForm() override;

    // The designed components.
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* FileNewTableItem = nullptr;
    QAction* FileOpenItem = nullptr;
    QAction* FileCloseItem = nullptr;
    QAction* FileExportItem = nullptr;
    QAction* FileImportItem = nullptr;
    QMenu* Window1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* N1 = nullptr;
    QAction* FileExitItem = nullptr;
    QAction* WindowCascadeItem = nullptr;
    QAction* WindowTileItem = nullptr;
    QAction* WindowArrangeItem = nullptr;
    QAction* HelpAboutItem = nullptr;
    QFileDialog* OpenDialog = nullptr;
    QAction* WindowMinimizeItem = nullptr;
    QAction* WindowNewSqlItem = nullptr;
    QFrame* SpeedPanel = nullptr;
    QToolButton* OpenBtn = nullptr;
    QToolButton* ExitBtn = nullptr;
    QLabel* Label1 = nullptr;

    // The directory part (ending with "/", or empty) and the file-name part
    // of the file most recently handed to OpenTableWindow.
    QString TablePath;
    QString TableFile;

    // Recent files, find, structure, drops and remembered layout.
    TBrowseAids* BrowseAids = nullptr;

    // The frame's client area, where the table windows live.
    QMdiArea* ClientArea = nullptr;

    // Records the directory and file name of fullName, creates a table
    // window for it and captions the window with fullName unchanged.
    void OpenTableWindow(QString fullName);

    // The open table windows, oldest first.
    QList<TMDIChild*> TableWindows() const;
    // The command line this window opens at its first activation.
    const QStringList& Arguments() const { return arguments_; }

public slots:
    void FormCreate();
    void FormActivate();
    void FormDestroy();
    void FileNewTableItemClick();
    void FileOpenItemClick();
    void FileCloseItemClick();
    void FileExitItemClick();
    void FileExportItemClick();
    void FileImportItemClick();
    void WindowCascadeItemClick();
    void WindowTileItemClick();
    void WindowArrangeItemClick();
    void WindowMinimizeItemClick();
    void WindowNewSqlItemClick();
    void HelpAboutItemClick();
    void UpdateMenuItems();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Exit: every table window with a changed record asks first; Cancel in
    // any of them keeps the program running.
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenus();
    void BuildSpeedPanel();
    void BuildOpenDialog();
    void RebuildWindowList();
    void TileHorizontally();
    void ArrangeIcons();
    void PlaceInClientArea(TMDIChild* window);
    // Connects a menu item or button to a handler that runs guarded.
    void Bind(QAction* action, void (TMainForm::*handler)());
    void Bind(QToolButton* button, void (TMainForm::*handler)());

    QStringList arguments_;
    QList<QAction*> windowListActions_;
    QMetaObject::Connection activatedConnection_;
    QMetaObject::Connection focusConnection_;
    // What the open dialog keeps between uses that the user confirmed.
    QString lastNameFilter_;
    QString lastFirstFile_;
};

// The one main window; set while start-up creates it.
extern TMainForm* MainForm;
// False at load; true from FormCreate until the first FormActivate.
extern bool FirstActivation;

// The tool tip of a hint: the part before "|".
QString ShortHint(const QString& hint);
