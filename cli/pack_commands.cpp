// recall, pack and zap: the deleted records of dBASE and FoxPro tables.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"

namespace cli {

namespace {

// Flushes after every piece and throws if either the write or the flush falls short, so a closed
// or full stdout ends the command with an error instead of a silent loss.
void Write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw engine::Error("Cannot write the output");
}

// Picks the singular only for exactly one: Records(1) is "1 record", Records(0) and Records(2) say
// "records".
std::string Records(int n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// Opens the table for a change of its deleted records: a format that has
// none is refused before anything else.
void OpenForHousekeeping(engine::Table& table, const Options& o, const char* what) {
    // The order matters: the format check comes before RequireWritable, so a table with no deleted
    // records is refused for its format even when it is also read-only.
    OpenTable(table, o.file, o.codePage, o.indexes);
    if (!table.SupportsDeleted())
        throw engine::Error(std::string("Cannot ") + what + " " + o.file +
                            ": only dBASE and FoxPro tables keep deleted records");
    RequireWritable(table, o.file);
}

// On a terminal without --yes: the question, answered on the terminal.
bool Confirmed(const Options& o, const std::string& question) {
    // Neither --yes nor piped input is asked anything; both count as yes, so scripts run
    // unattended.
    if (o.yes || !::isatty(STDIN_FILENO)) return true;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // Only these four answers say yes; an empty line, any other word, or end of input on the
    // terminal (the false above) counts as no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

int Recall(const Options& o) {
    engine::Table table;
    OpenForHousekeeping(table, o, "recall records of");
    // Deleted rows must be visible for RowDeleted to find them; the optional filter then narrows
    // which of them are recalled.
    table.SetShowDeleted(true);
    if (o.filter) {
        table.SetFilter(*o.filter);
        table.SetFiltered(true);
    }
    // The count is taken once, before the loop, so recalling rows does not change how many rows
    // are visited.
    const int n = table.RecordCount();
    int recalled = 0;
    for (int row = 0; row < n; ++row) {
        if (!table.RowDeleted(row)) continue;
        try {
            table.MoveTo(row);
            table.Recall();
        } catch (const engine::Error& e) {
            // Recalls already done are not undone, so the error names the failing record counted
            // from 1 and how many were recalled before it.
            throw engine::Error("record " + std::to_string(row + 1) + ": " + e.what() + " (" + Records(recalled) +
                                " recalled before it)");
        }
        ++recalled;
    }
    Write("recalled " + Records(recalled) + "\n");
    return 0;
}

int Pack(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    if (!table.CanPack())
        throw engine::Error("Cannot pack " + o.file + ": only dBASE, FoxPro and Paradox tables can be packed");
    RequireWritable(table, o.file);
    // A table that can be packed but keeps no deleted records takes this path; nothing is removed,
    // so the question and the summary differ.
    if (!table.SupportsDeleted()) {
        // Paradox: the blocks filled, the indexes rebuilt; no record goes.
        if (!Confirmed(o, "Rewrite " + o.file + " with full blocks and rebuild its indexes?"))
            throw engine::Error("Nothing was packed");
        {
            // The inner scope ends the progress line, clearing it, before the summary below is
            // written.
            TerminalProgress progress(table, "Packing");
            table.Pack();
        }
        Write("packed " + o.file + ": " + Records(table.RecordCount()) + "\n");
        return 0;
    }
    // Counted before the pack, which removes these records; the summary needs the number
    // afterwards.
    const int deleted = table.DeletedCount();
    if (!Confirmed(o, "Remove the " + Records(deleted) + " marked deleted in " + o.file + " for good?"))
        throw engine::Error("Nothing was packed");
    {
        TerminalProgress progress(table, "Packing");
        table.Pack();
    }
    Write("packed " + o.file + ": " + Records(table.RecordCount()) + " kept, " + Records(deleted) + " removed\n");
    return 0;
}

int Zap(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    if (!table.CanZap())
        throw engine::Error("Cannot zap " + o.file + ": only dBASE, FoxPro and Paradox tables can be zapped");
    RequireWritable(table, o.file);
    // Live and deleted records together, taken before Zap empties the table: 10 live and 2 deleted
    // report "12 records removed".
    const int records = table.RecordCount() + table.DeletedCount();
    table.Zap();
    Write("zapped " + o.file + ": " + Records(records) + " removed\n");
    return 0;
}

}  // namespace cli
