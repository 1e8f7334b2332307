// TImportDialog: File > Import… into the table of the active table window.
// The user picks the source file (CSV, JSON Lines or another table), for CSV
// the separator, the quote and the code page, sees the first records of the
// source as these options read them, and maps each source field to a field
// of the table or "(skip)"; fields of the same name (in the table's letter
// case) are mapped to start with.
//
// ImportIntoWindow then runs the import on the table window's work strip,
// off the window's thread, with progress and Cancel: one change, every record
// or none.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "import/import.h"

class TMDIChild;

class TImportDialog : public QDialog {
    Q_OBJECT
public:
    TImportDialog(engine::Table& target, QWidget* parent = nullptr);

    QLineEdit* SourceEdit = nullptr;
    QPushButton* BrowseBtn = nullptr;
    QComboBox* FormatBox = nullptr;     // CSV, JSON Lines, table
    QComboBox* SeparatorBox = nullptr;  // CSV, editable: one character or "Tab"
    QComboBox* QuoteBox = nullptr;      // CSV
    QComboBox* CodePageBox = nullptr;   // CSV and JSON Lines: UTF-8 or a code page; a table: its own or another
    QTableWidget* PreviewTable = nullptr;  // the first records
    QLabel* PreviewNote = nullptr;         // why the source cannot be read, if it cannot
    QTableWidget* MappingTable = nullptr;  // source field | table field (a combo box)
    QPushButton* ImportBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    // Rows of the preview.
    static constexpr int kPreviewRows = 10;

    QString SourcePath() const { return SourceEdit->text(); }
    importing::SourceOptions Options() const;
    importing::Mapping Mapping() const;
    // The combo box of the mapping row of `source`, or nullptr.
    QComboBox* MappingCell(const QString& source) const;

public slots:
    void BrowseBtnClick();
    // Reads the source again with the options shown: preview and mapping.
    void Reload();

private:
    void FillMapping(const std::vector<std::string>& names);

    engine::Table& target_;
    bool filling_ = false;
};

// Imports into the table of `child` on its work strip. True when the records
// were written; false when the user cancelled (nothing written). Throws
// engine::Error when the import failed (nothing written); a refused record is
// named by its number, its place in the source and the field.
bool ImportIntoWindow(TMDIChild& child, const QString& path, const importing::SourceOptions& options,
                      const importing::Mapping& mapping);
