// Import: the records of a CSV file, a JSON Lines file or another table
// appended to a table as one batch of its driver, every record or none.
//
//   auto source = importing::OpenSource(path, options);
//   importing::Mapping mapping;                 // names matched as the table finds them
//   importing::Import(table, *source, mapping, &progress);
//
// Source fields are matched to the table's by name in the table's letter
// case; the mapping renames some and leaves others out. Values are read by
// the rules of varnock-cli append (CSV cells as text, logicals also as
// T/F, Y/N, yes/no, 1/0; another table's values as dump writes them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/json.h"
#include "engine/table/progress.h"
#include "engine/table/table.h"

namespace importing {

enum class SourceFormat { Csv, Jsonl, Table };

// By the file's extension: .csv CSV, .jsonl, .ndjson and .json JSON Lines,
// anything else a table.
SourceFormat FormatOfPath(const std::string& path);

struct SourceOptions {
    SourceFormat format = SourceFormat::Csv;
    char separator = ',';  // CSV
    char quote = '"';      // CSV
    // The source's code page: 0 is UTF-8 for CSV and JSON Lines and the
    // table's own for a table.
    int codePage = 0;
};

// One record of a source: a value for each of `names`.
struct SourceRecord {
    const std::vector<std::string>* names = nullptr;
    std::vector<cli::JsonValue> values;
    std::string where;  // "line 3", "record 4"
};

class Source {
public:
    virtual ~Source() = default;
    // The names the source gives its fields: the CSV header, the table's
    // fields; for JSON Lines the members of its first objects in the order
    // they first appear. Every record of a CSV file or a table has these.
    virtual std::vector<std::string> Names() = 0;
    // Whether every record has the fields Names() lists (not JSON Lines).
    virtual bool FixedNames() const { return true; }
    // CSV: values are cells of text, read for the field they go to.
    virtual bool TextCells() const { return false; }
    // Calls fn for each record in order until it returns false. A record
    // the source cannot read throws engine::Error naming where it is.
    virtual void Read(const std::function<bool(SourceRecord&)>& fn) = 0;
    // Steps of the whole read and how many are done, for progress.
    virtual uint64_t Size() const = 0;
    virtual uint64_t Position() const = 0;
};

// Opens the source; throws engine::Error when it cannot be read (a CSV
// file without a header line, a file that is not a regular file, ...).
std::unique_ptr<Source> OpenSource(const std::string& path, const SourceOptions& options);

// The names and the values as text of the first `rows` records, for a
// preview; a record that cannot be read ends the preview.
struct Preview {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    std::string error;  // why the preview ended early, if it did
};
Preview PreviewSource(Source& source, size_t rows);

struct Mapping {
    // Source name -> the table's field name; an empty field name leaves
    // the source field out. Names not listed go to the field of the same
    // name (in the table's letter case).
    std::vector<std::pair<std::string, std::string>> map;
    // Leave out source fields the table has no field for, instead of
    // refusing the import.
    bool ignoreUnmatched = false;
};

// The table's field for each of `names`, -1 for one left out. Throws
// engine::Error for a source field the table lacks (unless ignored), a
// mapping from a name the source lacks (when `fixedNames`) and a field
// given twice. `tableName` names the table in the message.
std::vector<int> MatchFields(const engine::Table& target, const std::vector<std::string>& names,
                             const Mapping& mapping, bool fixedNames, const std::string& tableName);

// A record the table refused: where it is in the source ("line 3",
// "record 4"), its ordinal among the records read (1-based), the table's
// field (empty when the fault is the record's as a whole) and the reason.
// what() is "<where>: <reason> (nothing was imported)".
class RecordRefused : public engine::Error {
public:
    RecordRefused(std::string where, uint64_t record, std::string field, std::string reason);
    const std::string& Where() const { return where_; }
    uint64_t Record() const { return record_; }
    const std::string& Field() const { return field_; }
    const std::string& Reason() const { return reason_; }

private:
    std::string where_;
    uint64_t record_;
    std::string field_, reason_;
};

// Appends every record of `source` to `target` as one batch: all of them
// or, on a refusal (RecordRefused), an error of the source, an I/O error
// or a cancel through `progress` (engine::Cancelled), none. Returns how
// many records were appended. `tableName` names the table in messages.
uint64_t Import(engine::Table& target, Source& source, const Mapping& mapping, engine::Progress* progress,
                const std::string& tableName);

}  // namespace importing
