// reindex, check-index, index create|drop, and the index order of the
// listing commands.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "cli/progress.h"
#include "engine/io/file.h"

namespace cli {

namespace {

void Write(const std::string& text) {
    // Throws when fwrite writes fewer bytes than asked or the flush fails, so a closed or full
    // stdout ends as a failure instead of output lost without a word.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw engine::Error("Cannot write the output");
}

// The table's index files with their orders, in the order the table lists them.
std::vector<std::pair<std::string, std::vector<std::string>>> IndexFiles(const engine::Table& table) {
    // One entry per run of orders that share a file, each with that file's order names in list
    // order.
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (const engine::TableOrder& o : table.Orders()) {
        // A new entry starts whenever an order's file differs from the last entry's, so the
        // grouping follows adjacency: A:X, A:Y, B:Z gives A with X Y, then B with Z, while A:X,
        // B:Z, A:Y would give A twice.
        if (files.empty() || files.back().first != o.IndexFile) files.push_back({o.IndexFile, {}});
        files.back().second.push_back(o.Name);
    }
    return files;
}

}  // namespace

// Matches tag, without regard to ASCII case, against each order's bare name and its FILE:NAME
// form. For example "city" matches CITY in any file, while "people.cdx:city" matches only the CITY
// of people.cdx. The position of the single match in Orders() goes to table.SetOrder.
void SetOrder(engine::Table& table, const std::string& tag) {
    const std::string want = engine::ToUpperAscii(tag);
    const auto& orders = table.Orders();
    int found = -1;
    std::string names;
    for (size_t i = 0; i < orders.size(); ++i) {
        const std::string name = engine::ToUpperAscii(orders[i].Name);
        const std::string qualified = engine::ToUpperAscii(orders[i].IndexFile) + ":" + name;
        // Every order goes into names as FILE:NAME in its own case, even after a match; the list
        // is used only in the not-found message.
        names += (names.empty() ? "" : ", ") + orders[i].IndexFile + ":" + orders[i].Name;
        if (name != want && qualified != want) continue;
        // A second match is refused rather than the first one kept, and both are named so the user
        // can repeat the call with FILE:TAG.
        if (found >= 0)
            throw engine::Error("Two index files have an order " + tag + ": name it as FILE:TAG (" + orders[size_t(found)].IndexFile +
                                ":" + orders[size_t(found)].Name + " or " + orders[i].IndexFile + ":" + orders[i].Name + ")");
        found = int(i);
    }
    if (found < 0)
        throw engine::Error("The table has no index order " + tag +
                            (names.empty() ? std::string(" (it has no index files)") : " (its orders: " + names + ")"));
    table.SetOrder(found);
}

int Reindex(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    const auto files = IndexFiles(table);
    // The no-index error is raised only when ReadOnlyReasons is empty; otherwise control goes on
    // to RequireWritable.
    if (files.empty() && table.ReadOnlyReasons().empty())
        throw engine::Error("Cannot reindex " + o.file + ": the table has no index files");
    RequireWritable(table, o.file);
    // files was taken before Reindex, so the report lists the files and orders as they were when
    // the table was opened, e.g. "rebuilt people.cdx: NAME CITY".
    table.Reindex();
    std::string out;
    for (const auto& [file, orders] : files) {
        out += "rebuilt " + file + ":";
        for (const auto& name : orders) out += " " + name;
        out += "\n";
    }
    Write(out);
    return 0;
}

int CheckIndex(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    const auto files = IndexFiles(table);
    const std::vector<std::string> faults = table.CheckIndexes();
    std::string out;
    // Each fault is copied so it can be edited; CR and LF become spaces, so each fault stays one
    // line of output.
    for (std::string f : faults) {
        for (char& c : f)
            if (c == '\n' || c == '\r') c = ' ';
        out += f + "\n";
    }
    // With no faults, out is still empty and becomes one summary line, e.g. "no faults in
    // people.cdx people.ndx".
    if (faults.empty()) {
        if (files.empty()) {
            out = o.file + " has no index files\n";
        } else {
            out = "no faults in";
            for (const auto& f : files) out += " " + f.first;
            out += "\n";
        }
    }
    Write(out);
    // Exit status 1 marks a faulty index, as distinct from the thrown failures that main also
    // reports with 1.
    return faults.empty() ? 0 : 1;
}

namespace {

constexpr const char* kIndexUsage =
    "usage: varnock-cli index create FILE --tag NAME --key EXPR [--for EXPR] [--unique]\n"
    "                                     [--descending] [--candidate] [--file INDEXFILE]\n"
    "       varnock-cli index create FILE --file X.ndx|X.ntx|X.idx --key EXPR [--unique] ...\n"
    "       varnock-cli index create TABLE.DB --fields \"F1[, F2...]\" [--tag NAME]\n"
    "       varnock-cli index drop FILE (--tag NAME [--file INDEXFILE] | --file X.ndx|X.ntx|X.idx)\n"
    "       varnock-cli index drop TABLE.DB (--tag NAME | --file TABLE.Xnn|TABLE.XGn)\n"
    "\n"
    "Creates a tag of the table's structural index (.cdx for FoxPro and Visual\n"
    "FoxPro tables, .mdx for dBASE tables; the file is made when the table has\n"
    "none), a tag of another compound file given by --file and --index, or a new\n"
    "single-key file, filled from every record; or drops one (a file left with\n"
    "no tag is removed). One change across the table's files; refused while the\n"
    "table is open elsewhere.\n"
    "  --tag NAME        the tag (up to 10 Latin letters, digits and _)\n"
    "  --key EXPR        the key expression, e.g. \"UPPER(NAME)\" or \"STR(AGE,3)+NAME\"\n"
    "  --for EXPR        only the records for which EXPR is true\n"
    "  --unique          one record for each key (the first)\n"
    "  --descending      the order from the highest key down\n"
    "  --candidate       Visual FoxPro: a repeated key is refused\n"
    "  --fields LIST     Paradox: a secondary index on these fields (of a table with\n"
    "                    a primary key); one field alone makes the field's own\n"
    "                    index, several (or --tag) a composite index named NAME\n"
    "  --file INDEXFILE  the index file, in the table's folder\n"
    "  --index FILE      (repeatable) also keep the index file FILE right\n"
    "  --encoding CP     read the table's text in code page CP\n";

// A type of its own, so the catch below prints the usage and returns 2 only for argument faults,
// while engine errors from later steps go on to main.
struct IndexUsage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

int IndexCommand(const std::vector<std::string>& args) {
    std::string action, file;
    engine::IndexDefinition def;
    bool haveKey = false, haveFields = false;
    int codePage = 0;
    std::vector<std::string> indexes;
    try {
        // Help is taken only as the sole word after "index"; anywhere else, -h or --help counts as
        // an unknown option.
        if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
            std::fputs(kIndexUsage, stdout);
            return 0;
        }
        if (args.size() < 2 || (args[1] != "create" && args[1] != "drop")) throw IndexUsage("index takes create or drop");
        action = args[1];
        for (size_t i = 2; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Takes the next argument as the option's value and moves i past it, so the loop does
            // not read it again.
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw IndexUsage(a + " needs a value");
                return args[++i];
            };
            // A repeated option keeps its last value, while --index collects every value. --fields
            // also fills KeyExpression and marks haveFields.
            if (a == "--tag") def.Tag = value();
            else if (a == "--key") def.KeyExpression = value(), haveKey = true;
            else if (a == "--for") def.ForExpression = value();
            else if (a == "--file") def.File = value();
            else if (a == "--unique") def.Unique = true;
            else if (a == "--descending") def.Descending = true;
            else if (a == "--candidate") def.Candidate = true;
            else if (a == "--index") indexes.push_back(value());
            else if (a == "--fields") def.KeyExpression = value(), haveKey = haveFields = true;
            else if (a == "--encoding") {
                const std::string& cp = value();
                codePage = CodePageFromName(cp);
                if (!codePage) throw IndexUsage("unknown code page '" + cp + "'");
            } else if (a.size() > 1 && a[0] == '-') throw IndexUsage("unknown option " + a);
            else if (file.empty()) file = a;
            else throw IndexUsage("index takes one table FILE");
        }
        if (file.empty()) throw IndexUsage("index " + action + " needs the table FILE");
        if (action == "create") {
            if (!haveKey) throw IndexUsage("index create needs --key (or --fields for a Paradox table)");
            // For example, --file people.NTX gives ".NTX", a single-key file, so no --tag is
            // needed; --fields needs none either.
            const std::string ext = engine::ToUpperAscii(engine::ExtensionOf(engine::BaseName(def.File)));
            const bool single = ext == ".NDX" || ext == ".NTX" || ext == ".IDX";
            if (def.Tag.empty() && !single && !haveFields)
                throw IndexUsage("index create needs --tag (or --file of a single-key index)");
        } else {
            // Drop refuses every option that only create uses, so a misplaced --key is reported
            // rather than ignored.
            if (haveKey || !def.ForExpression.empty() || def.Unique || def.Descending || def.Candidate)
                throw IndexUsage("index drop takes only --tag and --file");
            if (def.Tag.empty() && def.File.empty()) throw IndexUsage("index drop needs --tag or --file");
        }
    } catch (const IndexUsage& e) {
        // Same exit status and stderr layout as main's usage faults: the message, then this
        // command's usage.
        std::fprintf(stderr, "varnock-cli: %s\n%s", e.what(), kIndexUsage);
        return 2;
    }
    // An index file named by --file that exists is kept right (and found) as
    // one named by --index.
    if (!def.File.empty()) {
        // A bare file name is joined to DirOf(file): table data/people.dbf with --file x.ndx gives
        // data/x.ndx. A file that does not exist yet is not passed on, as when create makes a new
        // single-key file.
        const std::string path = def.File.find('/') == std::string::npos ? engine::DirOf(file) + "/" + def.File : def.File;
        if (engine::PathExists(path)) indexes.push_back(path);
    }
    engine::Table table;
    OpenTable(table, file, codePage, indexes);
    RequireWritable(table, file);
    // A copy of the orders before the change; the report below is the difference against it.
    const std::vector<engine::TableOrder> before = table.Orders();
    if (action == "create") {
        // shown is scoped to this block, so it exists only while CreateIndex runs.
        TerminalProgress shown(table, "index");
        table.CreateIndex(def);
    } else {
        table.DropIndex(def);
    }
    // What changed, as FILE:TAG lines.
    auto has = [](const std::vector<engine::TableOrder>& in, const engine::TableOrder& o) {
        for (const auto& x : in)
            if (x.IndexFile == o.IndexFile && x.Name == o.Name) return true;
        return false;
    };
    std::string out;
    // Orders that are new print as "created FILE:TAG", and orders that are gone print as "dropped
    // FILE:TAG". Dropping a single-key file lists each order it had.
    for (const auto& o : table.Orders())
        if (!has(before, o)) out += "created " + o.IndexFile + ":" + o.Name + "\n";
    for (const auto& o : before)
        if (!has(table.Orders(), o)) out += "dropped " + o.IndexFile + ":" + o.Name + "\n";
    Write(out);
    return 0;
}

}  // namespace cli
