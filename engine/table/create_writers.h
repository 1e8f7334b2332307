// The bytes of a new, empty table for each format family, from a definition
// that CheckNewTable found sound. Used by CreateTable (create.cpp), which
// puts the files in place.
#pragma once

#include <string>
#include <vector>

#include "engine/table/create.h"

namespace engine {

struct NewFile {
    std::string Extension;  // the companion's extension with its dot; empty for the table itself
    std::string Bytes;
};

namespace dbf {
// The table (first) and its memo file when a field needs one. `baseName` is
// the table's file name without its extension (some memo headers carry it).
std::vector<NewFile> NewDbfFiles(const NewTableDefinition& definition, const std::string& baseName);
}  // namespace dbf

namespace paradox {
// The .DB file of an empty table. `tableName` is the file name without its
// extension (the header keeps it).
std::string NewParadoxTable(const NewTableDefinition& definition, const std::string& tableName);
// An empty blob file (.MB).
std::string NewParadoxBlobFile();
}  // namespace paradox

}  // namespace engine
