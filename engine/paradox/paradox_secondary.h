// Paradox secondary indexes (.Xnn/.Ynn single-field, .XGn/.YGn composite)
// and the index trees (.PX, .Ynn) that sit above data blocks.
//
// An .Xnn/.XGn file is a keyed Paradox table of its own: its records hold
// the indexed fields, then what finds the record in the table, and it is
// sorted on its first `keyFields` fields. Maintained indexes (file types 5
// and 8) hold the table's primary key and a hint (the number of the data
// block that held the record); non-maintained ones (3 and 6) hold the
// record's number, its block and its byte offset in that block. The
// .Ynn/.YGn beside it is a tree over its blocks in the .PX layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/page_work.h"
#include "engine/paradox/paradox_format.h"

namespace engine::paradox {

struct Column {
    uint8_t type = 0;
    int size = 0;     // bytes in the record
    int offset = 0;   // in the record
    int def = -1;     // index in Fields(), -1 when not reported
    std::string name;
};

// What a .DB header says, from its bytes alone (a fuzz target calls this).
struct TableHeader {
    uint16_t recordSize = 0;
    uint16_t headerSize = 0;
    uint32_t blockSize = 0;
    bool keyed = false;
    uint8_t version = 0;
    uint16_t keyFields = 0;
    int keyLen = 0;
    uint32_t key = 0;          // encryption key, 0 when plain
    int codePage = 0;          // 0: the header names none
    bool asciiOrder = true;
    std::vector<Column> cols;  // names as stored, in the table's code page
    std::string sortOrderName; // after the field numbers ("ascii", "ANSIINTL" ...); empty when not found
    std::string indexName;     // .XGn: the index's name after the sort order's
};
// `h` holds the first n bytes of the file (the whole header at least);
// fileSize is the file's length. Throws engine::Error "not a Paradox table"
// or "the Paradox table is damaged (...)".
TableHeader ParseTableHeader(const uint8_t* h, size_t n, uint64_t fileSize);

// The secondary indexes (.Xnn/.Ynn/.XGn/.YGn) of the table that lie beside it.
std::vector<std::string> SecondaryIndexes(const std::string& path);

// Where an index file's field takes its value from.
enum class XSource : uint8_t {
    Column,        // a field of the table (`column` below)
    RecordNumber,  // the record's number along the chain, from 1 (Long)
    BlockNumber,   // the data block that holds it (Short)
    BlockOffset,   // its byte offset in that block (Short)
};

struct XField {
    XSource source = XSource::Column;
    int column = -1;  // index in the table's columns
};

// One secondary index as its .X header describes it.
struct SecondaryIndex {
    std::string xPath, yPath;
    std::string xName;        // file name for messages
    uint8_t fileType = 0;     // 3/5 single field, 6/8 composite; 5 and 8 maintained
    bool maintained = false;
    TableHeader x;            // the .X parsed as a keyed table
    uint8_t sortOrder = 0;    // the .X header's sort-order byte
    std::string sortName;     // and its name ("ascii", "ANSIINTL" ...)
    std::string name;         // the index's name: its own (.XGn) or its field's (.Xnn)
    std::vector<XField> fields;
    int indexed = 0;          // how many of them are the indexed fields (the first)
    int keyLen = 0;           // bytes of the sorted part of an .X record
};

// The file type of the tree (.Ynn 4, .YGn 7) beside an .X of this type.
inline uint8_t TreeType(const SecondaryIndex& s) { return s.fileType == 3 || s.fileType == 5 ? 4 : 7; }

// Reads the .X header at `xPath` for the table `table` (its columns and
// key). Throws engine::Error with a sentence naming the file when the
// index is one this engine cannot keep right (its layout, its order, its
// encryption); the sentence is the table's read-only reason. With
// `anySortOrder` an index that sorts text by another order than byte order
// is read too (to be checked in byte order).
SecondaryIndex ReadSecondaryIndex(const std::string& xPath, const TableHeader& table, bool anySortOrder = false);

// The records a secondary index must hold for the table's records, in the
// index's order; `blocks` are the table's data blocks along the chain, each
// with its number and its records' bytes.
struct DataBlock {
    uint16_t number = 0;
    std::vector<uint8_t> records;  // count * recordSize bytes
};
// The entry of one record: its number along the chain (from 1), its block
// and its byte offset in that block.
std::vector<uint8_t> SecondaryEntry(const SecondaryIndex& index, const TableHeader& table, const uint8_t* rec,
                                    uint32_t number, uint16_t block, size_t offset);
std::vector<std::vector<uint8_t>> SecondaryEntries(const SecondaryIndex& index, const TableHeader& table,
                                                   const std::vector<DataBlock>& blocks);

// The header of an index tree file (.PX, .Ynn, .YGn), checked: file type
// `type`, entries of `keyLen` + 6 bytes, a block size that holds two of them.
// Throws engine::Error naming the file when it does not check out.
struct TreeHeader {
    uint16_t headerSize = 0;
    uint32_t blockSize = 0;
    uint32_t key = 0;  // encryption key, 0 when plain
    std::vector<uint8_t> head;
};
TreeHeader ReadTreeHeader(const File& f, int keyLen, uint8_t type);
// The same through `read` (n bytes at an offset; returns how many), for a
// file of `size` bytes named `path`: a change reads the header as it sees it.
using ReadBytes = std::function<size_t(uint64_t offset, void* buf, size_t n)>;
TreeHeader ReadTreeHeader(const ReadBytes& read, uint64_t size, const std::string& path, int keyLen, uint8_t type);

// An entry of an index tree level: the first key of a block below, its
// number and how many records lie below it.
struct TreeEntry {
    std::vector<uint8_t> key;
    uint16_t block = 0;
    uint32_t count = 0;
};
// Plans the tree over `level` (one entry per data block, in chain order) in
// `work`, the index file's working set: its header kept but for its counts,
// root and levels, its blocks from 1, the file cut after the last one.
void PlanIndexTree(PageWork& work, TreeHeader header, int keyLen, std::vector<TreeEntry> level);

// The data blocks of a Paradox table-like file (.DB or .X) along its chain;
// throws engine::Error when the chain is damaged. Plain files only.
std::vector<DataBlock> ReadDataBlocks(const File& f, const TableHeader& h);

// Checks the indexes of the Paradox table at `dbPath` against its records:
// the .PX against the data blocks, and every .Xnn/.XGn record by record
// against what the table's records call for (in the index's order, each
// record once), with its .Ynn/.YGn against the .X blocks. Returns the faults
// found, one sentence each; empty when everything agrees. The hints of a
// maintained index (the block where a record was) are checked to be equal
// to where each record is with `exactHints`, else to name a block.
std::vector<std::string> CheckParadoxIndexes(const std::string& dbPath, bool exactHints = false);

}  // namespace engine::paradox
