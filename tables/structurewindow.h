// TStructureWindow: the structure of one open table, for reading: every
// field with its name, its type as the file stores it and in the format's
// own short form (C(30), N(10,2), Memo, Integer), width, decimals and whether it can hold a null; under it, when the
// table has index orders, each order with its index file, tag, key and FOR
// expressions, and whether it is unique or descending; below, what the
// engine knows of the file (format, code page, record counts, lengths,
// companion files, attached index files, damage, and why the table is
// read-only).
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QTableWidget>

#include "engine/table/table.h"

class TStructureWindow : public QDialog {
    Q_OBJECT
public:
    // Reads the structure now; the window does not follow the table later.
    TStructureWindow(engine::Table& table, const QString& caption, QWidget* parent = nullptr);

    QTableWidget* FieldList = nullptr;
    QTableWidget* OrderList = nullptr;  // hidden when the table has no orders
    QPlainTextEdit* FactList = nullptr;

    // A field's type in the format's own short form: C(30), N(10,2), Memo,
    // Integer, A(20), ...
    static QString FormatType(const engine::Field& field);
    // The facts as the window shows them, one "name: value" a line.
    static QStringList FactLines(engine::Table& table);
};
