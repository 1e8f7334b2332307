// `varnock-cli export`: what the command line asked for, parsed and checked
// by main.cpp, and the function that does the work (export_command.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ExportArgs {
    std::string format;                 // "csv", "jsonl", "sqlite" or "postgresql"
    std::string table;                  // the table file
    std::string target;                 // a file name, "-" (standard output, csv/jsonl) or a
                                        // PostgreSQL connection string or URI
    std::optional<std::string> filter;  // --filter TEXT
    int codePage = 0;                   // --encoding (0: the table's own)
    std::vector<std::string> indexes;   // --index FILE, repeatable
    std::optional<std::string> order;   // --order TAG
    bool deleted = false;               // --deleted: deleted records too
    std::optional<std::string> separator;  // --separator C (csv)
    std::optional<std::string> values;     // --values shown|neutral (csv)
    std::optional<std::string> ifExists;   // --if-exists fail|append|replace (sqlite, postgresql)
    bool progress = false;              // standard error is a terminal: show progress there
};

// Runs the export. Returns the exit status; failures throw engine::Error
// (exit 1 with its message on one line).
int RunExport(const ExportArgs& args);

}  // namespace cli
