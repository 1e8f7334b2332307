// Creating and dropping index orders of a dBASE / FoxPro table: tags of the
// structural .cdx/.mdx (or of an attached compound file) and whole
// single-key files (.ndx, .ntx, compact .idx).
//
// Everything runs inside the change the driver opened under its change lock
// and with the table's open lock held alone. A file the change creates is
// named in the journal before it exists (undoing the change removes it); a
// compound file that changes is written anew through the journal (its old
// bytes saved first); a file that loses its last order is moved aside and
// removed after the commit. A kill at any point leaves the old set of files
// or the new one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/io/file.h"
#include "engine/table/driver.h"
#include "engine/table/progress.h"
#include "engine/xbase/index/index_file.h"

namespace engine {
class Change;
}

namespace engine::dbf {

// The table as the driver knows it under its locks.
struct IndexChangeJob {
    std::string tablePath;
    File* table = nullptr;
    bool fox = false;  // FoxPro family: the structural index is a .cdx, else an .mdx
    bool vfp = false;  // Visual FoxPro: candidate tags
    IndexContext ctx;  // the fields, alias and code page expressions read against
    TableDriver* driver = nullptr;  // every record, for the build
    std::vector<std::string> openIndexes;  // paths of the index files the table keeps now
    Progress* progress = nullptr;  // may be null
    // Where the index file the change writes is opened: the caller keeps it
    // until the change is committed or rolled back.
    File* indexFile = nullptr;
};

// What a create or drop did to the set of index files.
struct IndexChangeResult {
    std::string path;      // the file created, changed or removed
    bool created = false;  // a new file
    bool removed = false;  // the file went (its last order dropped)
};

// The path of the index file def names for the table (the structural one
// when def.File is empty). Throws when def.File names no index format or a
// file outside the table's folder.
std::string IndexTargetPath(const IndexChangeJob& job, const IndexDefinition& def);

// Checks def against the file's format (names, expressions, options) and
// writes the new order, filled from every record, through the change.
// Throws engine::Error with the reason, engine::Cancelled when asked to
// stop; nothing is committed here.
IndexChangeResult CreateIndexOrder(Change& change, const IndexChangeJob& job, const IndexDefinition& def);
IndexChangeResult DropIndexOrder(Change& change, const IndexChangeJob& job, const IndexDefinition& def);

// The sentence why `name` cannot name a tag of a compound file of the kind
// `extension` (".cdx" or ".mdx"), or empty when it can.
std::string TagNameProblem(const std::string& name, const std::string& extension);

}  // namespace engine::dbf
