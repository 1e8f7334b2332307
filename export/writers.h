// Pieces shared by the export writers: the walk over the view with progress
// and cancellation, and how each field maps to a database column.
#pragma once

#include <string>
#include <vector>

#include "export/export.h"

namespace exporting {

// Calls fn(row, values) for every row of the view in order; values holds the
// record's decoded fields. Tells progress every few thousand rows and throws
// Cancelled when it says stop. Returns the number of rows.
uint64_t ForEachRecord(engine::Table& table, const Progress& progress,
                       const std::function<void(int row, std::vector<engine::Value>& values)>& fn);

// How a field is stored in a database column.
enum class ColumnClass : uint8_t {
    Integer,   // integers and autoincrement
    Digits,    // decimal digits as the file keeps them: numeric(Precision, Scale)
    Decimal,   // a number whose digits are not fixed by the file (numeric without a scale)
    Double,    // a binary floating-point number
    Boolean,
    Text,      // texts and memos
    Date,
    Time,
    DateTime,
    Binary,
};

struct Column {
    std::string Name;
    ColumnClass Class = ColumnClass::Text;
    int Precision = 0;  // Digits only
    int Scale = 0;
    bool Small = false;  // Integer: fits 16 bits
    bool Wide = false;   // Integer: may need 64 bits
};

// The value in neutral form as text: "" for blank, true/false, digits with
// ".", ISO dates and times, base64 bytes.
void AppendNeutralText(const engine::Value& value, std::string& out);

std::vector<Column> PlanColumns(const engine::Table& table);

// "name" with inner quotes doubled: valid in SQLite and PostgreSQL for any
// name, and kept exactly (letter case too).
std::string QuoteIdentifier(const std::string& name);

void ExportSqlite(engine::Table& table, const Options& options, const std::string& tableName,
                  const Progress& progress, uint64_t& rows);
void ExportPostgres(engine::Table& table, const Options& options, const std::string& tableName,
                    const Progress& progress, uint64_t& rows);

}  // namespace exporting
