// `varnock-cli export`: the records the table shows (after --filter) to CSV,
// JSON Lines, SQLite or PostgreSQL through the export library.
#include "cli/export_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <iterator>

#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/table/table.h"
#include "export/export.h"

namespace cli {

namespace {

// A password for the PostgreSQL server, read from the terminal without echo.
bool AskServerPassword(const std::string& connection, std::string& password) {
    // /dev/tty is opened directly, so the prompt and the answer use the terminal even when
    // standard input or output is redirected. No terminal means no password.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return false;
    std::fprintf(tty, "Password for %s: ", exporting::RedactConnection(connection).c_str());
    std::fflush(tty);
    termios old{};
    // Echo is turned off only when the terminal's settings could be read, so that they can be put
    // back afterwards.
    bool restore = tcgetattr(fileno(tty), &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= tcflag_t(~ECHO);
        tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
    }
    char buf[1024];
    bool got = std::fgets(buf, sizeof buf, tty) != nullptr;
    if (restore) tcsetattr(fileno(tty), TCSAFLUSH, &old);
    // The newline stands in for the Enter that the hidden echo swallowed.
    std::fprintf(tty, "\n");
    std::fclose(tty);
    if (!got) return false;
    password = buf;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // The stack buffer is overwritten once the password has been copied out. An empty line counts
    // as no password.
    std::fill(std::begin(buf), std::end(buf), '\0');
    return !password.empty();
}

}  // namespace

int RunExport(const ExportArgs& args) {
    exporting::Options options;
    if (!exporting::ParseFormat(args.format, options.Kind))
        throw engine::Error("Unknown export format: " + args.format);
    options.Target = args.target;
    if (args.separator) options.Separator = *args.separator;
    if (args.values) options.Neutral = *args.values == "neutral";
    // Any other value, fail among them, leaves Existing as Options sets it.
    if (args.ifExists) {
        if (*args.ifExists == "append") options.Existing = exporting::IfExists::Append;
        else if (*args.ifExists == "replace") options.Existing = exporting::IfExists::Replace;
    }
    options.AskPassword = AskServerPassword;

    engine::Table table;
    OpenTable(table, args.table, args.codePage, args.indexes);
    {
        // Showing deleted records, the filter and the order may read the table, so they run under
        // the Reading progress. That progress ends with the block, before the export's own begins.
        TerminalProgress reading(table, "Reading");
        if (args.deleted) table.SetShowDeleted(true);
        if (args.filter) {
            table.SetFilter(*args.filter);
            table.SetFiltered(true);
        }
        if (args.order) SetOrder(table, *args.order);
    }
    exporting::Progress progress;
    if (args.progress) {
        // \r rewrites one line of standard error in place; the last call, with done equal to
        // total, ends that line.
        progress = [](uint64_t done, uint64_t total) {
            std::fprintf(stderr, "\rExported %llu of %llu records", (unsigned long long)done, (unsigned long long)total);
            if (done == total) std::fprintf(stderr, "\n");
            std::fflush(stderr);
            return true;
        };
    }
    exporting::Export(table, options, progress);
    return 0;
}

}  // namespace cli
