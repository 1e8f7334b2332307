// Pieces shared by the export writers: the walk over the view with progress
// and cancellation, and how each field maps to a database column.
#pragma once

#include <string>
#include <vector>

#include "export/export.h"

namespace exporting {

// The walk over a table's view behind TableSource: fn(row, values) for every
// row in order with the record's decoded fields, progress as Source says.
uint64_t ForEachRecord(engine::Table& table, const Progress& progress,
                       const std::function<void(int row, std::vector<engine::Value>& values)>& fn);

// The value in neutral form as text: "" for blank, true/false, digits with
// ".", ISO dates and times, base64 bytes.
void AppendNeutralText(const engine::Value& value, std::string& out);

std::vector<Column> PlanColumns(const engine::Table& table);

// "name" with inner quotes doubled: valid in SQLite and PostgreSQL for any
// name, and kept exactly (letter case too).
std::string QuoteIdentifier(const std::string& name);

void ExportSqlite(Source& source, const std::vector<Column>& columns, const Options& options, const std::string& tableName,
                  const Progress& progress, uint64_t& rows);
void ExportPostgres(Source& source, const std::vector<Column>& columns, const Options& options, const std::string& tableName,
                    const Progress& progress, uint64_t& rows);

}  // namespace exporting
