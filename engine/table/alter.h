// Changing the structure of a table: fields added, removed, renamed,
// moved, or given another type, width or decimals, with every value
// converted.
//
// An alter is planned against the table's fields (AlterPlan: the new field
// list, each new field naming the old one it takes its values from), tried
// out record by record without writing anything (the loss report: what
// would be cut or left blank, per field), and then applied as one change
// across the table, its memo file and its index files: the new files are
// built beside the table in a private folder and then written over the old
// ones through the table's journal, so that a failure or a kill at any
// point leaves the old table or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/table/create.h"
#include "engine/table/progress.h"

namespace engine {

class TableDriver;

// One field of the new table and where its values come from.
struct AlterField {
    NewField Field;
    int From = -1;  // the old field's index; -1: a new field, blank in every record
};

struct AlterPlan {
    NewTableFormat Format = NewTableFormat::Dbase3;
    std::vector<NewField> OldFields;  // the table's fields as they are
    std::vector<AlterField> Fields;   // the table's fields after the alter
    // Keyed Paradox tables: the key is the first KeyFields of OldFields. They
    // stay the first fields of the new table, in their order, type and width
    // (a rename is fine): an alter that removes, moves or retypes a key
    // field is refused.
    int KeyFields = 0;
};

// One edit of a field list, as the command line gives them.
struct AlterEdit {
    enum Kind { Add, Drop, Rename, Retype } What = Add;
    NewField Field;      // Add, Retype: the field (its Name: the field retyped)
    std::string Name;    // Drop: the field; Rename: the old name
    std::string NewName; // Rename: the new name
    std::string After;   // Add: the field it follows (empty: at the end)
};

// The format and the fields of an open table, as a plan with no edits.
// Throws engine::Error when the table's format cannot be altered.
AlterPlan CurrentStructure(TableDriver& table);
// Applies the edits in their order (each one sees the list as the ones
// before it left it; a name is matched in any letter case). Throws
// engine::Error naming the edit that cannot be applied.
void ApplyEdits(AlterPlan& plan, const std::vector<AlterEdit>& edits);
// Every fault of the new field list under the format's rules.
std::vector<std::string> CheckAlterPlan(const AlterPlan& plan);

// What one field would lose.
struct AlterLoss {
    std::string Field;            // the new field (a removed field: its old name)
    uint64_t Cut = 0;             // text shortened, numbers rounded, a time of day dropped
    uint64_t TooLarge = 0;        // numbers that do not fit the width: left blank
    uint64_t NotConvertible = 0;  // values the new type cannot hold: left blank
    uint64_t Dropped = 0;         // values of a removed field
    std::vector<uint64_t> FirstRecords;  // record numbers (1 = first), at most kFirstRecords
    static constexpr size_t kFirstRecords = 5;
    uint64_t Total() const { return Cut + TooLarge + NotConvertible + Dropped; }
};

// An index tag the alter removes, and why.
struct AlterTag {
    std::string IndexFile;
    std::string Tag;
    std::string Why;  // "its key names NAME, which is removed", ...
};

struct AlterReport {
    uint64_t Records = 0;               // records converted (deleted ones included)
    std::vector<AlterLoss> Losses;      // fields that lose something, in field order
    std::vector<AlterTag> DroppedTags;  // tags that go with the alter
    std::vector<std::string> RebuiltIndexes;  // index files written anew
    bool Lossy() const { return !Losses.empty(); }
};

struct AlterOptions {
    // Index tags whose key or FOR expression names a field that is removed,
    // renamed or changes its type go; without this the alter is refused.
    // The other tags of their .cdx/.mdx stay and are rebuilt; a single-key
    // file (or a Paradox secondary index) goes with its one order.
    bool DropTags = false;
    // Without this an alter that loses values is refused before anything is
    // written (the caller asks the user after a dry run first).
    bool AllowLoss = false;
    // Reading dates and numbers from text besides the ISO forms.
    RegionalSettings Regional;
    std::vector<std::string> Indexes;  // further index files, as for OpenOptions
    int CodePage = 0;                  // as for OpenOptions
    Progress* Work = nullptr;          // may be null; Cancel stops before the commit
};

// One line per loss and per dropped tag, for the user.
std::vector<std::string> DescribeAlterReport(const AlterReport& report);

// Converts every value of the table at `path` as the plan says and reports
// what would be lost; writes nothing beside the table.
AlterReport DryRunAlter(const std::string& path, const AlterPlan& plan, const AlterOptions& options);
// Applies the plan: refused while the table is open elsewhere or a record
// is locked, when the plan is faulty, when tags would go without DropTags,
// and when values would be lost without AllowLoss.
AlterReport AlterTable(const std::string& path, const AlterPlan& plan, const AlterOptions& options);

// The value `v` of a field `from` as the field `to` keeps it; `loss` tells
// what happened to it. The result still goes through the new table's own
// check (a number too wide is found there).
//
// The field types are the xBase letters (C text, N/F/B/I/Y numbers, D, T
// date-time, L, M memo, G binary); kTimeOfDay stands for a time of day, which
// no xBase type holds. ConversionField gives the field of another format in
// these terms.
enum class ConvertLoss { None, Cut, NotConvertible };
inline constexpr char kTimeOfDay = 't';
NewField ConversionField(NewTableFormat format, const NewField& field);
Value ConvertValue(const Value& v, const NewField& from, const NewField& to, const RegionalSettings& regional,
                   ConvertLoss& loss);

}  // namespace engine
