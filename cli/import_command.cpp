// varnock-cli import: appends the records of a CSV file, a JSON Lines file
// or another table to a table through the import library: every record or
// none.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "cli/progress.h"
#include "engine/core/codepage.h"
#include "import/import.h"

namespace cli {

namespace {

constexpr const char* kImportUsage =
    "usage: varnock-cli import [--format csv|jsonl|dbf|db|auto] [--separator C] [--quote C]\n"
    "                          [--codepage CP] [--encoding CP] [--map SRC=DST]... [--ignore-extra]\n"
    "                          [--index FILE]... SRC FILE\n"
    "  appends the records of SRC (a CSV file with a header line, JSON Lines, or\n"
    "  a table of any format) to the table FILE, all of them or none\n";

// Usage errors get their own type, so Import can answer them with the usage text and exit status
// 2, while engine::Error failures from the work go on to the caller.
class ImportUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// source.codePage takes --codepage, the source's; codePage takes --encoding, the target table's.
struct ImportArgs {
    importing::SourceOptions source;
    int codePage = 0;  // --encoding of the target
    importing::Mapping mapping;
    std::vector<std::string> indexes;
    std::string from, file;
};

char OneChar(const std::string& option, const std::string& value) {
    // The two characters \t or the word tab give a tab; anything else must be exactly one
    // character.
    if (value == "\\t" || value == "tab") return '\t';
    if (value.size() != 1) throw ImportUsage(option + " takes one character");
    return value[0];
}

importing::SourceFormat SourceOf(const std::string& format, const std::string& path) {
    if (format == "csv") return importing::SourceFormat::Csv;
    if (format == "jsonl") return importing::SourceFormat::Jsonl;
    if (format == "dbf" || format == "db") return importing::SourceFormat::Table;
    if (format != "auto") throw ImportUsage("--format is csv, jsonl, dbf, db or auto");
    // auto lets the source path decide, through FormatOfPath.
    return importing::FormatOfPath(path);
}

ImportArgs ParseImport(const std::vector<std::string>& args) {
    ImportArgs a;
    std::string format = "auto";
    std::vector<std::string> positional;
    bool optionsEnd = false;
    // args[0] is the command's name. A lone '-' and anything after "--" are positional.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--ignore-extra") {
            a.mapping.ignoreUnmatched = true;
            continue;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        // --name=value splits at the first '='. --map is exempt because its value holds '='
        // itself: "--map=A=B" gives the value "A=B". Any option without '=' takes the next
        // argument as its value.
        if (eq != std::string::npos && arg.rfind("--map", 0) != 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.rfind("--map=", 0) == 0) {
            name = "--map";
            value = arg.substr(6);
        } else {
            if (i + 1 >= args.size()) throw ImportUsage(arg + " needs a value");
            value = args[++i];
        }
        if (name == "--format") {
            format = value;
        } else if (name == "--separator") {
            a.source.separator = OneChar(name, value);
        } else if (name == "--quote") {
            a.source.quote = OneChar(name, value);
        } else if (name == "--codepage" || name == "--encoding") {
            int cp = CodePageFromName(value);
            if (cp == 0) throw ImportUsage("unknown code page '" + value + "'");
            (name == "--codepage" ? a.source.codePage : a.codePage) = cp;
        } else if (name == "--map") {
            // '=' must have text on both sides: "ID=CODE" maps the source field ID to the table's
            // CODE, while "=CODE" and "ID=" are refused.
            size_t at = value.find('=');
            if (at == std::string::npos || at == 0 || at + 1 == value.size())
                throw ImportUsage("--map takes SRC=DST, the source field's name and the table's");
            a.mapping.map.emplace_back(value.substr(0, at), value.substr(at + 1));
        } else if (name == "--index") {
            a.indexes.push_back(value);
        } else {
            throw ImportUsage("import takes no " + name);
        }
    }
    // The format is resolved only after the loop, so --format and the separator check hold
    // whatever the order of the arguments.
    if (positional.size() != 2) throw ImportUsage("import takes SRC and FILE");
    a.from = positional[0];
    a.file = positional[1];
    a.source.format = SourceOf(format, a.from);
    if (a.source.separator == a.source.quote) throw ImportUsage("--separator and --quote must differ");
    return a;
}

}  // namespace

int Import(const std::vector<std::string>& args) {
    ImportArgs a;
    try {
        // Help is given only when --help or -h is the only argument after the command's name.
        if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
            std::fputs(kImportUsage, stdout);
            return 0;
        }
        a = ParseImport(args);
    } catch (const ImportUsage& e) {
        std::fprintf(stderr, "varnock-cli: %s\n%s", e.what(), kImportUsage);
        return 2;
    }

    // The target opens with its own --encoding and its indexes and must prove writable before the
    // source is opened. The import then runs while the terminal progress display is alive, its
    // Token passed along.
    engine::Table target;
    OpenTable(target, a.file, a.codePage, a.indexes);
    RequireWritable(target, a.file);
    TerminalProgress shown(target, "import");
    std::unique_ptr<importing::Source> source = importing::OpenSource(a.from, a.source);
    importing::Import(target, *source, a.mapping, &shown.Token(), a.file);
    return 0;
}

}  // namespace cli
