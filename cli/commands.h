// varnock-cli's commands over engine::Table. main.cpp reads the command line
// into Options and calls one of these; each returns the exit status and
// throws engine::Error for a failure of the work (exit 1, one line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/table/alter.h"
#include "engine/table/create.h"
#include "engine/table/table.h"

namespace cli {

struct Options {
    std::string file;
    std::optional<std::string> filter;  // --filter TEXT
    std::optional<std::string> set;     // --set JSON (update)
    bool all = false;                   // --all (delete)
    int codePage = 0;                   // --encoding (0: the table's own)
    std::vector<std::string> indexes;   // --index FILE, repeatable: index files to keep right
    std::optional<std::string> order;   // --order TAG (dump, export)
    bool deleted = false;               // --deleted (dump, count, export): deleted records too
    bool yes = false;                   // --yes (pack, zap): no question asked
};

// Passwords come from VARNOCK_PASSWORD once, then from the terminal.
void InstallPasswordProvider();
// Opens `path` (refusing what is not a regular file, so that a FIFO or a
// device never blocks the program) with the user's regional settings.
void OpenTable(engine::Table& table, const std::string& path, int codePage,
               const std::vector<std::string>& indexes = {});
// Shows the records in the index order named `tag` (case-insensitive; also
// FILE:TAG where two index files have a tag of that name).
void SetOrder(engine::Table& table, const std::string& tag);
// Throws, naming the reasons, when the table was opened read-only.
void RequireWritable(engine::Table& table, const std::string& file);

int Fields(const Options& o);
int Dump(const Options& o);
int Count(const Options& o);
int Info(const Options& o);
int Append(const Options& o);
int Update(const Options& o);
int Delete(const Options& o);
int Reindex(const Options& o);
int Recall(const Options& o);
int Pack(const Options& o);
int Zap(const Options& o);
int CheckIndex(const Options& o);
// varnock-cli sql ...: args as given, the command's name first.
int Sql(const std::vector<std::string>& args);
// varnock-cli import ...: args as given, the command's name first.
int Import(const std::vector<std::string>& args);
// varnock-cli index create|drop ...: args as given, the command's name first.
int IndexCommand(const std::vector<std::string>& args);

// create --format F --fields TEXT [--codepage CP] [--key NAME]... FILE
struct CreateArgs {
    std::string file;
    engine::NewTableFormat format = engine::NewTableFormat::Dbase3;
    std::string fields;
    int codePage = 0;
    std::vector<std::string> keys;
    std::vector<std::string> indexes;  // --index "TAG=EXPR; ...": tags of a structural index
    std::vector<std::string> tags;     // --tag "NAME=EXPR [FOR COND] [UNIQUE] [DESCENDING]"
};
int Create(const CreateArgs& a);

// alter FILE (--add "F T(W,D)" [--after NAME] | --drop NAME | --rename A=B |
//   --retype "F T(W,D)")... [--drop-tags] [--dry-run] [--yes]
struct AlterArgs {
    std::string file;
    std::vector<engine::AlterEdit> edits;  // in the order given
    bool dropTags = false;
    bool dryRun = false;
    bool yes = false;
    int codePage = 0;
    std::vector<std::string> indexes;
};
int Alter(const AlterArgs& a);

}  // namespace cli
