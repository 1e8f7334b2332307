// Pack and zap of a dBASE / FoxPro table: the records (and memo blocks)
// rewritten in place through the table's change, so that a failure or a
// kill anywhere leaves the old files, and a commit the new ones. The driver
// rebuilds the indexes in the same change afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/file.h"
#include "engine/table/progress.h"
#include "engine/xbase/dbf.h"
#include "engine/xbase/dbf_header.h"

namespace engine {
class Change;
}

namespace engine::dbf {

// The table as the driver knows it under its change lock.
struct PackJob {
    File* table = nullptr;
    MemoFile* memo = nullptr;  // null when the table has none
    uint32_t dataStart = 0;
    uint32_t recordLength = 0;
    uint32_t count = 0;                   // records the header holds now
    std::vector<const Column*> memoColumns;
    Progress* progress = nullptr;         // may be null
};

// Moves the live records down over the deleted ones, copies the memo
// blocks they refer to (only those, in record order) to the front of the
// memo file and points the records at the copies, cuts both files after
// their last record or block, and writes the new count and today's date.
// Returns the new count. Throws engine::Cancelled when asked to stop.
uint32_t WritePacked(Change& change, const PackJob& job);

// Removes every record and every memo block: count 0, the table ending
// after its header, the memo file after its own.
void WriteZapped(Change& change, const PackJob& job);

}  // namespace engine::dbf
