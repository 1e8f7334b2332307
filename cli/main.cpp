// varnock-cli: the table engine from the command line. Reads the command
// line, runs one command, and maps the outcome to the exit status:
// 0 done, 1 the work failed (one line on stderr: the engine's message),
// 2 wrong usage (what is wrong and the usage on stderr).
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "cli/export_command.h"
#include "cli/json.h"

namespace {

// The text for help and for usage faults; cli::IndexCommand prints a usage text of its own.
constexpr const char* kUsage =
    "usage: varnock-cli COMMAND [OPTIONS] FILE\n"
    "\n"
    "Commands:\n"
    "  fields [--encoding CP] FILE\n"
    "      one line per field: NAME<TAB>TYPE<TAB>SIZE\n"
    "  dump [--filter TEXT] [--order TAG] [--deleted] [--encoding CP] FILE\n"
    "      the visible records as JSON Lines, one object per record (with\n"
    "      --deleted a deleted record has the member \"_deleted\": true)\n"
    "  count [--filter TEXT] [--deleted] [--encoding CP] FILE\n"
    "      the number of visible records\n"
    "  info [--encoding CP] FILE\n"
    "      format, code page, record counts, fields, companion files, why the\n"
    "      table is read-only and damage found, as KEY: value lines\n"
    "  append [--encoding CP] FILE\n"
    "      adds one record per JSON object read from standard input\n"
    "  update [--filter TEXT] [--encoding CP] --set JSON FILE\n"
    "      sets the fields JSON names in every visible record\n"
    "  delete (--filter TEXT | --all) [--encoding CP] FILE\n"
    "      deletes the visible records\n"
    "  recall (--filter TEXT | --all) [--encoding CP] FILE\n"
    "      takes the deletion mark off the deleted records that pass the filter\n"
    "      (dBASE and FoxPro tables)\n"
    "  pack [--yes] FILE\n"
    "      removes the deleted records for good, with the memo blocks only they\n"
    "      used, and rebuilds every index (asks first on a terminal); a Paradox\n"
    "      table gets its records into full blocks and its indexes rebuilt\n"
    "  zap --yes FILE\n"
    "      removes every record of the table\n"
    "  export [--filter TEXT] [--order TAG] [--deleted] [--encoding CP] --format csv|jsonl|sqlite|postgresql\n"
    "         [--separator C] [--values shown|neutral] [--if-exists fail|append|replace]\n"
    "         FILE TARGET\n"
    "      writes the visible records to a CSV or JSON Lines file (TARGET - for\n"
    "      standard output), an SQLite database or a PostgreSQL database (TARGET\n"
    "      a connection string)\n"
    "  reindex FILE\n"
    "      writes every index file of the table anew from its records\n"
    "  check-index FILE\n"
    "      checks every index file against the table; exit status 1 and one line\n"
    "      per fault when one is faulty\n"
    "  index create FILE --tag NAME --key EXPR [--for EXPR] [--unique] [--descending]\n"
    "               [--candidate] [--file INDEXFILE]\n"
    "  index drop FILE (--tag NAME [--file INDEXFILE] | --file X.ndx|X.ntx|X.idx)\n"
    "      creates (filled from every record) or drops a tag of the structural\n"
    "      .cdx/.mdx, or a single-key .ndx/.ntx/.idx file given by --file\n"
    "  sql [--format table|csv|jsonl] \"STATEMENT\" [FILE...]\n"
    "      runs SQL statements over table files named by path in the statement\n"
    "      or given as FILE (by file name, with or without the extension)\n"
    "  create --format F --fields LIST [--codepage CP] [--key NAME]... [--index \"TAG=EXPR;...\"] [--tag T]... FILE\n"
    "      a new, empty table: F is dbase3, dbase4, dbase7, foxpro2, vfp,\n"
    "      paradox4, paradox5, paradox7 or csv; LIST is e.g.\n"
    "      \"ID N(8,0); NAME C(30); NOTE M\" (vfp: NULL after a field that may\n"
    "      hold NULL); --key names the leading key fields of a Paradox table;\n"
    "      --index gives the tags of a structural index (dBASE IV/7, FoxPro, VFP);\n"
    "      --tag \"NAME=EXPR [FOR COND] [UNIQUE] [DESCENDING] [CANDIDATE]\" one tag\n"
    "      of it (repeatable)\n"
    "  alter (--add FIELD [--after NAME] | --drop NAME | --rename OLD=NEW |\n"
    "         --retype FIELD)... [--drop-tags] [--dry-run] [--yes] FILE\n"
    "      changes the table's fields in the order the options are given (FIELD\n"
    "      as create's LIST takes one, e.g. \"CITY C(20)\"), converting every\n"
    "      value; --dry-run lists what would be lost and writes nothing; a loss\n"
    "      is asked about on a terminal and needs --yes elsewhere; index tags\n"
    "      on changed fields go only with --drop-tags (dBASE and FoxPro)\n"
    "  import [--format csv|jsonl|dbf|db|auto] [--separator C] [--quote C]\n"
    "         [--codepage CP] [--map SRC=DST]... [--ignore-extra] SRC FILE\n"
    "      appends the records of SRC (CSV with a header line, JSON Lines, or a\n"
    "      table of any format) to FILE as one change: all of them or none;\n"
    "      fields by name, --codepage the code page of SRC\n"
    "  help\n"
    "      this text\n"
    "\n"
    "Options:\n"
    "  --filter TEXT    only the records that pass the filter, e.g. \"CITY='Kiev' AND AGE>'30'\"\n"
    "  --encoding CP    read and write the table's text in code page CP (866, cp1251,\n"
    "                   windows-1252, koi8-r, utf-8, ...) instead of the table's own\n"
    "  --index FILE     (any command, repeatable) also keep the index file FILE right,\n"
    "                   beside the table's own; it must lie in the table's folder\n"
    "  --order TAG      the records in the order of index tag TAG (FILE:TAG where\n"
    "                   two index files have one of that name)\n"
    "  --deleted        deleted records too, in their places (dBASE and FoxPro)\n"
    "  --help           this text;  --version  the program's version\n"
    "\n"
    "Values in dump, append and --set: text as strings, numbers, true/false, null\n"
    "for blank, \"YYYY-MM-DD\", \"HH:MM:SS[.mmm]\", \"YYYY-MM-DDTHH:MM:SS[.mmm]\", base64\n"
    "for binary data. VARNOCK_PASSWORD gives the password of a protected table.\n"
    "Exit status: 0 done, 1 failure (one line on stderr), 2 wrong usage.\n";

// UsageError is caught apart from other exceptions in main, so it gives exit status 2 with the
// usage, while any other error gives 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options each command takes.
struct CommandSpec {
    // kCommands fills these fields by position, in declaration order, and a field left out keeps
    // its default. A new field placed before order would shift the values of every entry.
    std::string_view name;
    bool filter, encoding, set, all, exportOptions;
    int files;  // positional arguments
    bool order = false;
    bool create = false;  // --format, --fields, --codepage, --key
    bool deleted = false; // --deleted
    bool yes = false;     // --yes
    // Not every option of each group is checked against its flag: --after, --drop, --rename and
    // --retype need alter, while --drop-tags and --dry-run are also matched only for alter.
    bool alter = false;   // --add, --after, --drop, --rename, --retype, --drop-tags, --dry-run
};

// Read positionally. For example, pack's entry sets encoding, files = 1 and yes, and alter's sets
// encoding, files = 1, yes and alter. The commands sql, import and index are not listed; main
// hands them to their own parsers.
constexpr CommandSpec kCommands[] = {
    {"fields", false, true, false, false, false, 1},
    {"dump", true, true, false, false, false, 1, true, false, true},
    {"count", true, true, false, false, false, 1, false, false, true},
    {"info", false, true, false, false, false, 1},
    {"append", false, true, false, false, false, 1},
    {"update", true, true, true, false, false, 1},
    {"delete", true, true, false, true, false, 1},
    {"export", true, true, false, false, true, 2, true, false, true},
    {"recall", true, true, false, true, false, 1},
    {"pack", false, true, false, false, false, 1, false, false, false, true},
    {"zap", false, true, false, false, false, 1, false, false, false, true},
    {"reindex", false, true, false, false, false, 1},
    {"check-index", false, true, false, false, false, 1},
    {"create", false, false, false, false, false, 1, false, true},
    {"alter", false, true, false, false, false, 1, false, false, false, true, true},
};

// The whole parse result; Run copies these values into the argument struct of the command.
struct Parsed {
    const CommandSpec* command = nullptr;
    bool help = false;
    cli::Options options;
    std::vector<std::string> positional;
    std::optional<std::string> format, separator, values, ifExists;
    std::optional<std::string> fields, codePage;
    std::vector<std::string> keys;
    std::vector<std::string> tags;  // create --tag
    std::vector<engine::AlterEdit> edits;
    bool dropTags = false, dryRun = false;
};

// One field of a field list, for --add and --retype.
engine::NewField OneField(const std::string& option, const std::string& text) {
    std::vector<engine::NewField> fields;
    try {
        fields = engine::ParseFieldList(text);
    } catch (const engine::Error& e) {
        throw UsageError(option + ": " + e.what());
    }
    if (fields.size() != 1) throw UsageError(option + " takes one field, e.g. \"CITY C(20)\"");
    return fields[0];
}

// args[0] is the command and is present, because main checks args.empty() before calling Parse.
Parsed Parse(const std::vector<std::string>& args) {
    Parsed p;
    for (const CommandSpec& c : kCommands)
        if (args[0] == c.name) p.command = &c;
    if (!p.command) throw UsageError("unknown command '" + args[0] + "'");
    const CommandSpec& command = *p.command;
    bool optionsEnd = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        // Words shorter than two characters are positional, so export's TARGET "-" needs no "--".
        // After "--", every word is positional.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            p.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        // Stops at the first --help, so the words after it go unchecked, while faults before it
        // are still reported.
        if (arg == "--help" || arg == "-h") {
            p.help = true;
            return p;
        }
        // --name VALUE or --name=VALUE
        std::optional<std::string> inlineValue;
        // Only words starting with "--" are split, at their first '=': "--filter=A=B" gives option
        // "--filter" and value "A=B".
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        // Refuses an option the command does not take, or one given twice, before the value is
        // read.
        auto once = [&](bool allowed, auto& slot) {
            if (!allowed) throw UsageError(std::string(command.name) + " takes no " + arg);
            if (slot) throw UsageError(arg + " is given twice");
            slot = value();
        };
        if (arg == "--filter") {
            once(command.filter, p.options.filter);
        } else if (arg == "--set") {
            once(command.set, p.options.set);
        } else if (arg == "--encoding") {
            // name is a fresh slot each time, so once cannot see a repeat; the repeat is caught
            // through p.options.codePage, which is nonzero after a valid --encoding.
            std::optional<std::string> name;
            once(command.encoding, name);
            if (p.options.codePage) throw UsageError("--encoding is given twice");
            p.options.codePage = cli::CodePageFromName(*name);
            if (!p.options.codePage) throw UsageError("unknown code page '" + *name + "'");
        } else if (arg == "--index") {
            p.options.indexes.push_back(value());  // every command, as often as needed
        } else if (arg == "--order") {
            once(command.order, p.options.order);
        } else if (arg == "--deleted" && !inlineValue) {
            if (!command.deleted) throw UsageError(std::string(command.name) + " takes no --deleted");
            p.options.deleted = true;
        } else if ((arg == "--yes" || arg == "-y") && !inlineValue) {
            if (!command.yes) throw UsageError(std::string(command.name) + " takes no " + arg);
            p.options.yes = true;
        } else if (arg == "--all" && !inlineValue) {
            if (!command.all) throw UsageError(std::string(command.name) + " takes no --all");
            p.options.all = true;
        } else if (arg == "--format") {
            once(command.exportOptions || command.create, p.format);
        } else if (arg == "--fields") {
            once(command.create, p.fields);
        } else if (arg == "--codepage") {
            once(command.create, p.codePage);
        } else if (arg == "--key") {
            if (!command.create) throw UsageError(std::string(command.name) + " takes no --key");
            p.keys.push_back(value());
        } else if (arg == "--tag" && command.create) {
            p.tags.push_back(value());
        } else if (command.alter && (arg == "--add" || arg == "--retype")) {
            engine::AlterEdit e;
            e.What = arg == "--add" ? engine::AlterEdit::Add : engine::AlterEdit::Retype;
            e.Field = OneField(arg, value());
            p.edits.push_back(e);
        } else if (command.alter && arg == "--after") {
            // --after must come right after its --add, with no other edit between them, and only
            // once for each --add.
            if (p.edits.empty() || p.edits.back().What != engine::AlterEdit::Add || !p.edits.back().After.empty())
                throw UsageError("--after follows the --add it places");
            p.edits.back().After = value();
        } else if (command.alter && arg == "--drop") {
            engine::AlterEdit e;
            e.What = engine::AlterEdit::Drop;
            e.Name = value();
            p.edits.push_back(e);
        } else if (command.alter && arg == "--rename") {
            const std::string v = value();
            const size_t eq = v.find('=');
            // Both sides of the first '=' must be non-empty: "A=" and "=B" are refused, and
            // "A=B=C" renames A to "B=C".
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                throw UsageError("--rename takes OLD=NEW");
            engine::AlterEdit e;
            e.What = engine::AlterEdit::Rename;
            e.Name = v.substr(0, eq);
            e.NewName = v.substr(eq + 1);
            p.edits.push_back(e);
        } else if (command.alter && arg == "--drop-tags" && !inlineValue) {
            p.dropTags = true;
        } else if (command.alter && arg == "--dry-run" && !inlineValue) {
            p.dryRun = true;
        } else if (arg == "--separator") {
            once(command.exportOptions, p.separator);
        } else if (arg == "--values") {
            once(command.exportOptions, p.values);
        } else if (arg == "--if-exists") {
            once(command.exportOptions, p.ifExists);
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (int(p.positional.size()) != command.files)
        throw UsageError(std::string(command.name) + (command.files == 1 ? " takes one FILE" : " takes FILE and TARGET"));
    // Safe, because every command takes at least one positional argument and the count was just
    // checked.
    p.options.file = p.positional[0];
    if (command.set) {
        if (!p.options.set) throw UsageError("update needs --set JSON");
        cli::JsonValue set;
        try {
            // Parsed only to catch a malformed or empty object as a usage fault before the table
            // is opened; options.set keeps the text.
            set = cli::ParseJson(*p.options.set);
        } catch (const std::exception& e) {
            throw UsageError(std::string("--set: ") + e.what());
        }
        if (set.kind != cli::JsonValue::Object || set.members.empty())
            throw UsageError("--set takes a JSON object naming at least one field");
    }
    // Exactly one of the two is needed: with both or with neither, all equals bool(filter), and
    // the command is refused.
    if (command.all && p.options.all == bool(p.options.filter))
        throw UsageError(std::string(command.name) + " takes either --filter TEXT or --all");
    if (command.name == "zap" && !p.options.yes)
        throw UsageError("zap removes every record: it runs only with --yes");
    if (command.create) {
        if (!p.format) throw UsageError("create needs --format");
        if (!engine::NewTableFormatFromName(*p.format)) throw UsageError("unknown table format '" + *p.format + "'");
        if (!p.fields) throw UsageError("create needs --fields");
        if (p.codePage && !cli::CodePageFromName(*p.codePage))
            throw UsageError("unknown code page '" + *p.codePage + "'");
    }
    if (command.alter && p.edits.empty())
        throw UsageError("alter needs at least one of --add, --drop, --rename, --retype");
    if (command.exportOptions) {
        if (!p.format) throw UsageError("export needs --format");
        if (*p.format != "csv" && *p.format != "jsonl" && *p.format != "sqlite" && *p.format != "postgresql")
            throw UsageError("unknown export format '" + *p.format + "'");
        // TARGET "-" means standard output, and only csv and jsonl can be written there.
        if (p.positional[1] == "-" && *p.format != "csv" && *p.format != "jsonl")
            throw UsageError("only csv and jsonl go to standard output");
        if (p.separator && (*p.format != "csv" || p.separator->empty()))
            throw UsageError("--separator takes one character and goes with --format csv");
        if (p.values && (*p.format != "csv" || (*p.values != "shown" && *p.values != "neutral")))
            throw UsageError("--values is shown or neutral and goes with --format csv");
        if (p.ifExists && ((*p.format != "sqlite" && *p.format != "postgresql") ||
                           (*p.ifExists != "fail" && *p.ifExists != "append" && *p.ifExists != "replace")))
            throw UsageError("--if-exists is fail, append or replace and goes with sqlite or postgresql");
    }
    return p;
}

// Each name in kCommands has a branch except export, so the code after the last if builds
// ExportArgs.
int Run(const Parsed& p) {
    const cli::Options& o = p.options;
    std::string_view name = p.command->name;
    if (name == "fields") return cli::Fields(o);
    if (name == "dump") return cli::Dump(o);
    if (name == "count") return cli::Count(o);
    if (name == "info") return cli::Info(o);
    if (name == "append") return cli::Append(o);
    if (name == "update") return cli::Update(o);
    if (name == "delete") return cli::Delete(o);
    if (name == "reindex") return cli::Reindex(o);
    if (name == "recall") return cli::Recall(o);
    if (name == "pack") return cli::Pack(o);
    if (name == "zap") return cli::Zap(o);
    if (name == "check-index") return cli::CheckIndex(o);
    if (name == "alter") {
        cli::AlterArgs a;
        a.file = o.file;
        a.edits = p.edits;
        a.dropTags = p.dropTags;
        a.dryRun = p.dryRun;
        a.yes = o.yes;
        a.codePage = o.codePage;
        a.indexes = o.indexes;
        return cli::Alter(a);
    }
    if (name == "create") {
        cli::CreateArgs c;
        c.file = o.file;
        c.format = *engine::NewTableFormatFromName(*p.format);
        c.fields = *p.fields;
        c.codePage = p.codePage ? cli::CodePageFromName(*p.codePage) : 0;
        c.indexes = o.indexes;
        c.tags = p.tags;
        // Each --key value is split at commas: --key ID,NAME adds ID, then NAME.
        for (const std::string& k : p.keys) {
            // --key A,B is the same as --key A --key B.
            size_t start = 0;
            for (size_t comma; (comma = k.find(',', start)) != std::string::npos; start = comma + 1)
                c.keys.push_back(k.substr(start, comma - start));
            c.keys.push_back(k.substr(start));
        }
        return cli::Create(c);
    }
    cli::ExportArgs e;
    e.format = *p.format;
    e.table = o.file;
    e.target = p.positional[1];
    e.filter = o.filter;
    e.codePage = o.codePage;
    e.indexes = o.indexes;
    e.order = o.order;
    e.deleted = o.deleted;
    e.separator = p.separator;
    e.values = p.values;
    e.ifExists = p.ifExists;
    // Progress is asked for only when stderr is a terminal.
    e.progress = ::isatty(STDERR_FILENO) == 1;
    return cli::RunExport(e);
}

// Exit status 1 when the flush fails.
int Print(std::FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    return std::fflush(to) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) throw UsageError("a command is missing");
        const std::string& first = args[0];
        if (first == "--help" || first == "-h" || first == "help") return Print(stdout, kUsage);
        // VARNOCK_VERSION must expand to a string literal, because it is pasted between two
        // literals.
        if (first == "--version") return Print(stdout, "varnock-cli " VARNOCK_VERSION "\n");
        // sql, import and index parse their own arguments. Each installs the password provider
        // first, because it opens tables itself.
        if (first == "sql") {
            cli::InstallPasswordProvider();
            return cli::Sql(args);
        }
        if (first == "import") {
            cli::InstallPasswordProvider();
            return cli::Import(args);
        }
        if (first == "index") {
            cli::InstallPasswordProvider();
            return cli::IndexCommand(args);
        }
        // The provider is installed only after parsing succeeds and no help was asked for, so
        // those two cases never reach it.
        Parsed p = Parse(args);
        if (p.help) return Print(stdout, kUsage);
        cli::InstallPasswordProvider();
        return Run(p);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "varnock-cli: %s\n", e.what());
        std::fputs(kUsage, stderr);
        return 2;
    } catch (const std::exception& e) {
        std::string msg = e.what();
        // Line breaks in the message become spaces, so a failure is one line on stderr.
        for (char& c : msg)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(stderr, "%s\n", msg.c_str());
        return 1;
    }
}
