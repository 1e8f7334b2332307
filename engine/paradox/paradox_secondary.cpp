// Paradox secondary indexes: their headers read and judged, the records a
// table calls for, the index trees (.PX, .Ynn) written over data blocks, and
// a checker of all of a table's indexes against its records.
#include "engine/paradox/paradox_secondary.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>

#include "engine/core/coding.h"
#include "engine/core/descent.h"
#include "engine/io/change.h"
#include "engine/paradox/paradox_crypt.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/paradox_format.h"
#include "engine/xbase/index/index_file.h"

namespace engine::paradox {

namespace {

bool SameNameAscii(const std::string& a, const std::string& b) { return ToUpperAscii(a) == ToUpperAscii(b); }

// For example 200 gives "0xC8" and 0x11 gives "0x11".
std::string Hex2(uint8_t v) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[v >> 4] + digits[v & 15];
}

// The header size is a 16-bit field, so 0xFFFF bytes always cover any header; a smaller file is
// read whole.
std::vector<uint8_t> ReadHead(const File& f) {
    uint64_t size = f.Size();
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(size, 0xFFFF)));
    f.ReadExact(0, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

// Opens a .X read-only, checks it as a secondary index of `table`, maps each of its fields to what
// fills it and finds its tree file. Every refusal throws an Error that begins with the file's
// name. `anySortOrder` lets a text index in a non-byte sort order through, for checking only.
SecondaryIndex ReadSecondaryIndex(const std::string& xPath, const TableHeader& table, bool anySortOrder) {
    SecondaryIndex s;
    s.xPath = xPath;
    s.xName = BaseName(xPath);
    auto refuse = [&](const std::string& why) { return Error(s.xName + " " + why); };
    File xf;
    std::vector<uint8_t> h;
    try {
        xf.Open(xPath, false);
        h = ReadHead(xf);
    } catch (const Error&) {
        throw refuse("is an index of this table that cannot be read");
    }
    // A file shorter than the fixed part gets type 0 and is refused like any unknown type.
    const uint8_t type = h.size() >= 0x58 ? h[4] : 0;
    if (type != 3 && type != 5 && type != 6 && type != 8)
        throw refuse("is not a secondary index that Varnock can read");
    s.fileType = type;
    // Types 5 and 8 end with the primary key and a hint; types 3 and 6 end with the record number,
    // block and offset. Types 3 and 5 index a single field.
    s.maintained = type == 5 || type == 8;
    std::vector<uint8_t> asTable = h;
    // With byte 4 cleared, ParseTableHeader takes it as a keyed table, so its field, key-length
    // and record-size checks all apply to the index too.
    asTable[4] = 0;  // read as the keyed table it is
    try {
        s.x = ParseTableHeader(asTable.data(), asTable.size(), xf.Size());
    } catch (const Error&) {
        throw refuse("is a secondary index with a damaged header");
    }
    s.sortOrder = h[0x29];
    s.sortName = s.x.sortOrderName;
    if (s.x.key) throw refuse("is an encrypted secondary index, which Varnock does not maintain");
    // Only flags 0 and 1 pass on version 12 and later; 0x11 gets its own message and any other
    // value is shown in hex.
    if (s.x.version >= 12 && h[0x55] != 0 && h[0x55] != 1)
        throw refuse(h[0x55] == 0x11 ? "is a descending secondary index, which Varnock does not maintain"
                                     : "has index flags that Varnock does not know (" + Hex2(h[0x55]) + ")");

    // The fields: the indexed ones, then the primary key and the hint
    // (maintained) or the record's number, block and offset (not maintained).
    const int nf = int(s.x.cols.size()), pk = table.keyFields;
    // Example: a maintained index over one field of a table keyed on two has nf = 4, so sec =
    // 4-2-1 = 1 and sorted = 3 (the hint is not sorted). A non-maintained one has nf = sec+3 and
    // sorts the record number and block too.
    const int trailing = s.maintained ? 1 : 3;
    const int sec = s.maintained ? nf - pk - trailing : nf - trailing;
    const int sorted = s.maintained ? sec + pk : sec + 2;
    auto layout = [&]() { return refuse("is a secondary index whose layout Varnock does not know"); };
    // A maintained index copies the primary key, so the table must be keyed.
    if (sec < 1 || s.x.keyFields != sorted || (s.maintained && !table.keyed)) throw layout();
    auto same = [](const Column& a, const Column& b) { return a.type == b.type && a.size == b.size; };
    const bool single = type == 3 || type == 5;
    for (int i = 0; i < sec; ++i) {
        const Column& c = s.x.cols[size_t(i)];
        int found = -1;
        if (single) {
            if (sec != 1) throw layout();
            // A single-field index names its field by its 1-based number at 0x15
            // (NewSecondaryHeader writes it there).
            found = int(h[0x15]) - 1;
            if (found < 0 || size_t(found) >= table.cols.size()) throw layout();
        } else {
            // A composite index finds its fields by name, case aside; a name that matches two
            // table fields makes the layout unknown.
            for (size_t j = 0; j < table.cols.size(); ++j)
                if (SameNameAscii(table.cols[j].name, c.name)) {
                    if (found >= 0) throw layout();
                    found = int(j);
                }
        }
        // The indexed field must match the table field's type and size exactly, and may not be a
        // blob.
        if (found < 0 || !same(table.cols[size_t(found)], c) || IsBlobCode(c.type)) throw layout();
        s.fields.push_back({XSource::Column, found});
    }
    if (s.maintained) {
        for (int i = 0; i < pk; ++i) {
            // The fields after the indexed ones must repeat the table's key fields in order.
            if (!same(s.x.cols[size_t(sec + i)], table.cols[size_t(i)])) throw layout();
            s.fields.push_back({XSource::Column, i});
        }
        const Column& hint = s.x.cols[size_t(nf - 1)];
        if (hint.type != pxShort || hint.size != 2) throw layout();
        s.fields.push_back({XSource::BlockNumber, -1});
    } else {
        const Column& no = s.x.cols[size_t(sec)];
        const Column& blk = s.x.cols[size_t(sec + 1)];
        const Column& off = s.x.cols[size_t(sec + 2)];
        if (no.type != pxLong || no.size != 4 || blk.type != pxShort || blk.size != 2 || off.type != pxShort ||
            off.size != 2)
            throw layout();
        s.fields.push_back({XSource::RecordNumber, -1});
        s.fields.push_back({XSource::BlockNumber, -1});
        s.fields.push_back({XSource::BlockOffset, -1});
    }
    s.keyLen = s.x.keyLen;
    s.indexed = sec;
    // A single-field index takes its field's name; a composite index takes its stored name, or the
    // first field's name when that is empty.
    s.name = single || s.x.indexName.empty() ? table.cols[size_t(s.fields[0].column)].name : s.x.indexName;

    // Only byte order is reproduced exactly: an index that sorts text by
    // another order stays as it is.
    bool text = false;
    for (int i = 0; i < s.x.keyFields; ++i) text = text || s.x.cols[size_t(i)].type == pxAlpha;
    // Byte order holds only with sort byte 0 and a sort name that is empty or exactly "ascii";
    // anything else refuses an index whose sorted fields include text.
    const bool ascii = s.sortOrder == 0 && (s.sortName.empty() || s.sortName == "ascii");
    if (text && !ascii && !anySortOrder) {
        std::string name = s.sortName.empty() ? "unnamed" : "'" + s.sortName + "'";
        throw refuse("sorts text by the sort order " + name + " (" + Hex2(s.sortOrder) +
                     "), which Varnock cannot reproduce");
    }

    // Its tree beside it.
    std::string ext = s.xName.substr(s.xName.size() - 3);
    // The tree's extension keeps the .X's case: "X02" becomes "Y02" and "xg0" becomes "yg0".
    ext[0] = ext[0] == 'x' ? 'y' : 'Y';
    s.yPath = FindCompanion(xPath, "." + ext);
    if (s.yPath.empty()) throw refuse("is a secondary index without its tree file ." + ToUpperAscii(ext));
    try {
        File yf;
        yf.Open(s.yPath, false);
        // The tree header is checked against this index's key length and tree type; any Error
        // there is reported as a damaged tree.
        ReadTreeHeader(yf, s.keyLen, TreeType(s));
    } catch (const Error&) {
        throw refuse("is a secondary index whose tree file " + BaseName(s.yPath) + " is damaged");
    }
    return s;
}

// Builds the .X record for table record `rec`: zero-filled, then each index column filled from its
// source, in column order. Copies take the index column's size, which ReadSecondaryIndex checked
// against the table field's.
std::vector<uint8_t> SecondaryEntry(const SecondaryIndex& index, const TableHeader& table, const uint8_t* rec,
                                    uint32_t number, uint16_t block, size_t offset) {
    std::vector<uint8_t> e(index.x.recordSize, 0);
    for (size_t f = 0; f < index.fields.size(); ++f) {
        const Column& xc = index.x.cols[f];
        uint8_t* dst = e.data() + xc.offset;
        switch (index.fields[f].source) {
        case XSource::Column:
            std::memcpy(dst, rec + table.cols[size_t(index.fields[f].column)].offset, size_t(xc.size));
            break;
        // The sortable integer encoding lets memcmp order these fields as numbers.
        case XSource::RecordNumber: EncodeInt(number, dst, 4); break;
        case XSource::BlockNumber: EncodeInt(block, dst, 2); break;
        case XSource::BlockOffset: EncodeInt(int64_t(offset), dst, 2); break;
        }
    }
    return e;
}

// Records are numbered from 1 in chain order across all blocks, and the offset counts from the
// first record of its block, without the 6-byte head. Sorting compares key bytes only; a stable
// sort keeps equal keys in chain order.
std::vector<std::vector<uint8_t>> SecondaryEntries(const SecondaryIndex& index, const TableHeader& table,
                                                   const std::vector<DataBlock>& blocks) {
    std::vector<std::vector<uint8_t>> out;
    const size_t rs = table.recordSize;
    uint32_t number = 0;
    for (const auto& b : blocks)
        for (size_t i = 0; i < b.records.size() / rs; ++i)
            out.push_back(SecondaryEntry(index, table, b.records.data() + i * rs, ++number, b.number, i * rs));
    const size_t keyLen = size_t(index.keyLen);
    std::stable_sort(out.begin(), out.end(), [keyLen](const auto& a, const auto& b) {
        return std::memcmp(a.data(), b.data(), keyLen) < 0;
    });
    return out;
}

// Adapts a File to the reader form: reads go straight to the file and its size is the file's size
// now.
TreeHeader ReadTreeHeader(const File& f, int keyLen, uint8_t type) {
    return ReadTreeHeader([&f](uint64_t offset, void* buf, size_t n) { return f.ReadAt(offset, buf, n); }, f.Size(),
                          f.Path(), keyLen, type);
}

// Checks the type byte, a record size of key plus 6, a block size of 1 to 32 KiB, a header size
// within the file, and room for two entries per block. The whole header comes back in `head` so a
// rewrite can keep its other bytes.
TreeHeader ReadTreeHeader(const ReadBytes& read, uint64_t size, const std::string& path, int keyLen, uint8_t type) {
    // Checked each time it is read: another program may have rewritten it.
    uint8_t h[0x58];
    TreeHeader r;
    bool ok = read(0, h, sizeof h) == sizeof h && h[4] == type && Le16(h) == keyLen + 6 && h[5] >= 1 &&
              h[5] <= 32 && Le16(h + 2) >= 0x58 && Le16(h + 2) <= size;
    if (ok) {
        r.headerSize = Le16(h + 2);
        r.blockSize = uint32_t(h[5]) * 1024;
        r.key = Le32(h + 0x25);
        // For example keyLen 24 with 1 KiB blocks gives (1024-6)/30 = 33 entries per block.
        ok = (r.blockSize - 6) / (size_t(keyLen) + 6) >= 2;
    }
    if (!ok) throw Error("The index " + path + " is damaged");
    r.head.resize(r.headerSize);
    if (read(0, r.head.data(), r.headerSize) != r.headerSize) throw Error("Damaged file " + path + ": unexpected end of file");
    return r;
}

// Builds every block in memory from the bottom up, then plans the header and the blocks over the
// file through `work`. Blocks are numbered from 1 in the order built, so level 1 comes first and
// the root is the last block. Each entry is the key, a block number, a count and a zero, each
// 2-byte value in sortable encoding.
void PlanIndexTree(PageWork& work, TreeHeader header, int keyLen, std::vector<TreeEntry> level) {
    // Level 1 lists the first key of every data block; further levels list
    // the blocks below them until one block holds a level.
    std::vector<uint8_t>& head = header.head;
    const uint32_t blockSize = header.blockSize;
    const size_t es = size_t(keyLen) + 6;
    const size_t per = (blockSize - 6) / es;
    std::vector<std::string> out;  // numbered from 1
    uint32_t entries = 0;
    int levels = 0;
    do {
        ++levels;
        std::vector<TreeEntry> upper;
        size_t firstOfLevel = out.size();
        // An empty level still gets one empty block, so the tree always has a root; the break
        // below stops after it.
        for (size_t i = 0; i < level.size() || (i == 0 && level.empty()); i += per) {
            size_t n = std::min(per, level.size() - i);
            std::string blk(blockSize, '\0');
            uint8_t* b = reinterpret_cast<uint8_t*>(blk.data());
            uint32_t sum = 0;
            for (size_t k = 0; k < n; ++k) {
                const TreeEntry& e = level[i + k];
                uint8_t* p = b + 6 + k * es;
                std::memcpy(p, e.key.data(), size_t(keyLen));
                EncodeInt(e.block, p + keyLen, 2);
                // Counts are capped at 32767, the largest 16-bit value that stays positive.
                EncodeInt(std::min<uint32_t>(e.count, 32767), p + keyLen + 2, 2);
                EncodeInt(0, p + keyLen + 4, 2);
                sum += e.count;
            }
            // The head stores the offset of the last entry: 3 entries of 30 bytes give 60, and an
            // empty block gives -30.
            PutLe16(b + 4, uint16_t(int16_t((int(n) - 1) * int(es))));
            out.push_back(std::move(blk));
            entries += uint32_t(n);
            // The entry one level up holds the block's first key, its number (its position in
            // `out` plus 1) and the sum of its counts, uncapped until written.
            if (n) upper.push_back({level[i].key, uint16_t(out.size()), sum});
            if (level.empty()) break;
        }
        // Blocks are linked to neighbours on their own level only; the ends of each level get 0.
        for (size_t i = firstOfLevel; i < out.size(); ++i) {
            uint16_t num = uint16_t(i + 1);
            uint8_t* b = reinterpret_cast<uint8_t*>(out[i].data());
            PutLe16(b, i + 1 < out.size() ? uint16_t(num + 1) : 0);
            PutLe16(b + 2, i > firstOfLevel ? uint16_t(num - 1) : 0);
        }
        // Stops when a level fits one block. Example: 100 data blocks at 33 per block give level-1
        // blocks 1 to 4 and a root block 5, with 2 levels.
        if (out.size() - firstOfLevel <= 1) break;
        level = std::move(upper);
    } while (true);
    if (out.size() > 0xFFFF) throw Error("Cannot update the index " + work.Handle().Path());

    // The entry total spans all levels, the first block is 1, the root at 0x1E is the last block,
    // and the free list at 0x4D is emptied since every block is in use.
    PutLe32(head.data() + 0x06, entries);
    PutLe16(head.data() + 0x0A, uint16_t(out.size()));
    PutLe16(head.data() + 0x0C, uint16_t(out.size()));
    PutLe16(head.data() + 0x0E, 1);
    PutLe16(head.data() + 0x10, uint16_t(out.size()));
    PutLe16(head.data() + 0x1E, uint16_t(out.size()));
    head[0x20] = uint8_t(levels);
    PutLe16(head.data() + 0x4D, 0);
    // Rewritten in place: the change keeps the old index.
    const uint64_t oldEnd = work.End();
    work.Put(0, std::string(head.begin(), head.end()));
    for (size_t i = 0; i < out.size(); ++i) {
        // Each block is encrypted under its own number, which DecryptDbBlock is given when
        // reading.
        if (header.key) EncryptDbBlock(reinterpret_cast<uint8_t*>(out[i].data()), blockSize, header.key, uint32_t(i + 1));
        work.Put(header.headerSize + i * blockSize, std::move(out[i]));
    }
    const uint64_t size = header.headerSize + uint64_t(out.size()) * blockSize;
    if (oldEnd > size) work.CutTo(size);
}

// Follows the chain from the first block named at 0x0E through each block's next pointer,
// decrypting when the table has a key, and returns each block's record bytes only. A block number
// past the file, a block reached twice, or a last-record offset that is misaligned or overflows
// the block throws an Error.
std::vector<DataBlock> ReadDataBlocks(const File& f, const TableHeader& h) {
    std::vector<DataBlock> out;
    uint8_t fixed[0x58];
    f.ReadExact(0, fixed, sizeof fixed);
    const uint64_t size = f.Size();
    // A partial last block counts as a block; the buffer is zeroed before each read, so bytes past
    // the end of the file read as zeros.
    const uint64_t inFile = size > h.headerSize ? (size - h.headerSize + h.blockSize - 1) / h.blockSize : 0;
    std::vector<bool> seen(size_t(std::min<uint64_t>(inFile, 0xFFFF)) + 1, false);
    std::vector<uint8_t> buf(h.blockSize);
    for (uint16_t n = Le16(fixed + 0x0E); n != 0;) {
        if (n > inFile || seen[n]) throw Error("The block chain of " + f.Path() + " is damaged");
        seen[n] = true;
        std::fill(buf.begin(), buf.end(), 0);
        f.ReadAt(h.headerSize + uint64_t(n - 1) * h.blockSize, buf.data(), buf.size());
        if (h.key) DecryptDbBlock(buf.data(), h.blockSize, h.key, n);
        int add = int16_t(Le16(buf.data() + 4));
        // The head gives the offset of the last record, negative when empty: with 30-byte records,
        // 60 means 3 records.
        size_t count = add >= 0 ? size_t(add) / h.recordSize + 1 : 0;
        if ((add >= 0 && add % h.recordSize) || 6 + count * h.recordSize > h.blockSize)
            throw Error("A block of " + f.Path() + " is damaged");
        out.push_back({n, std::vector<uint8_t>(buf.begin() + 6, buf.begin() + 6 + long(count * h.recordSize))});
        n = Le16(buf.data());
    }
    return out;
}

namespace {

// The entries of the lowest level of an index tree, each one checked against
// the block it points to when that block is in the tree too.
void CheckTree(const File& f, int keyLen, uint8_t type, const std::vector<TreeEntry>& want,
               std::vector<std::string>& faults) {
    const std::string name = BaseName(f.Path());
    TreeHeader th;
    try {
        th = ReadTreeHeader(f, keyLen, type);
    } catch (const Error& e) {
        faults.push_back(e.what());
        return;
    }
    const size_t es = size_t(keyLen) + 6;
    const int levels = th.head[0x20];
    uint32_t entries = 0;
    std::vector<TreeEntry> leaves;
    // Every 16-bit block number has a flag: a block reached twice is reported and gives no
    // entries, which also ends any cycle.
    std::vector<bool> seen(65536, false);
    // Returns the entries of block `n` (of the tree's level `depth`).
    std::function<std::vector<TreeEntry>(uint16_t)> read = [&](uint16_t n) {
        std::vector<TreeEntry> r;
        // Block 0 does not exist, and block n must end within the file.
        if (n == 0 || seen[n] || th.headerSize + uint64_t(n) * th.blockSize > f.Size()) {
            faults.push_back(name + ": block " + std::to_string(n) + " is outside the file or reached twice");
            return r;
        }
        seen[n] = true;
        std::vector<uint8_t> buf(th.blockSize);
        f.ReadExact(th.headerSize + uint64_t(n - 1) * th.blockSize, buf.data(), buf.size());
        if (th.key) DecryptDbBlock(buf.data(), th.blockSize, th.key, n);
        int add = int16_t(Le16(buf.data() + 4));
        size_t count = add >= 0 ? size_t(add) / es + 1 : 0;
        // A count that overflows the block is reported and the block gives no entries.
        if (6 + count * es > th.blockSize) count = 0, faults.push_back(name + ": block " + std::to_string(n) + " is damaged");
        entries += uint32_t(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = buf.data() + 6 + i * es;
            r.push_back({std::vector<uint8_t>(p, p + keyLen), uint16_t(DecodeInt(p + keyLen, 2)),
                         uint32_t(DecodeInt(p + keyLen + 2, 2))});
        }
        return r;
    };
    std::function<void(uint16_t, int)> walk = [&](uint16_t n, int depth) {
        std::vector<TreeEntry> here = read(n);
        // Leaves are appended in tree order, the order `want` is compared in.
        if (depth == levels) {
            leaves.insert(leaves.end(), here.begin(), here.end());
            return;
        }
        for (const auto& e : here) {
            size_t before = leaves.size();
            walk(e.block, depth + 1);
            uint32_t sum = 0;
            for (size_t i = before; i < leaves.size(); ++i) sum += leaves[i].count;
            // An upper entry must hold the first key found under it.
            if (leaves.size() > before && leaves[before].key != e.key)
                faults.push_back(name + ": an upper entry does not hold the first key of its block");
            // Counts are checked only on the level just above the leaves, against the capped sum
            // of its children's counts.
            if (depth + 1 == levels && std::min<uint32_t>(sum, 32767) != e.count)
                faults.push_back(name + ": an upper entry's count is not the sum below it");
        }
    };
    if (levels < 1) {
        faults.push_back(name + ": the header gives no levels");
        return;
    }
    if (size_t(levels) > kMaxTreeDepth) {  // the walk below goes one call deeper per level
        faults.push_back(name + ": the header gives " + std::to_string(levels) + " levels, more than any tree has");
        return;
    }
    // The walk starts at the root named at 0x1E, as level 1.
    walk(Le16(th.head.data() + 0x1E), 1);
    // Entries are counted on every level read, as PlanIndexTree counts them.
    if (Le32(th.head.data() + 0x06) != entries)
        faults.push_back(name + ": the header counts " + std::to_string(Le32(th.head.data() + 0x06)) +
                         " entries, the tree holds " + std::to_string(entries));
    if (leaves.size() != want.size()) {
        faults.push_back(name + ": " + std::to_string(leaves.size()) + " entries for " + std::to_string(want.size()) +
                         " data blocks");
        return;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        const TreeEntry &a = leaves[i], &b = want[i];
        if (a.key != b.key || a.block != b.block || a.count != std::min<uint32_t>(b.count, 32767)) {
            faults.push_back(name + ": entry " + std::to_string(i + 1) + " does not match data block " +
                             std::to_string(b.block));
            return;
        }
    }
}

// One entry per non-empty block: its first record's leading keyLen bytes (the key fields lead
// every record), its number and its record count.
std::vector<TreeEntry> FirstKeys(const std::vector<DataBlock>& blocks, size_t recordSize, int keyLen) {
    std::vector<TreeEntry> r;
    for (const auto& b : blocks)
        if (!b.records.empty())
            r.push_back({std::vector<uint8_t>(b.records.begin(), b.records.begin() + keyLen), b.number,
                         uint32_t(b.records.size() / recordSize)});
    return r;
}

}  // namespace

// Checks a table's indexes read-only and returns their disagreements as messages, empty when none.
// Errors opening or parsing the table itself propagate; a problem in one index is listed and the
// others are still checked.
std::vector<std::string> CheckParadoxIndexes(const std::string& dbPath, bool exactHints) {
    std::vector<std::string> faults;
    File db;
    db.Open(dbPath, false);
    std::vector<uint8_t> head = ReadHead(db);
    TableHeader t = ParseTableHeader(head.data(), head.size(), db.Size());
    // An encrypted table returns this single message.
    if (t.key) return {"the table is encrypted: its indexes are not checked"};
    std::vector<DataBlock> blocks = ReadDataBlocks(db, t);
    if (t.keyed) {
        std::string px = FindCompanion(dbPath, ".px");
        if (px.empty()) {
            faults.push_back("the primary index is missing");
        } else {
            File pf;
            pf.Open(px, false);
            CheckTree(pf, t.keyLen, 1, FirstKeys(blocks, t.recordSize, t.keyLen), faults);
        }
    }
    for (const auto& name : SecondaryIndexes(dbPath)) {
        // Only .X files are taken here: a tree is checked with its .X, its extension's first
        // letter being the third from the end.
        if (ToUpperAscii(name)[name.size() - 3] != 'X') continue;
        const std::string xPath = DirOf(dbPath) + "/" + name;
        SecondaryIndex s;
        try {
            // Any sort order is let through, so that indexes which the driver leaves alone are
            // still checked.
            s = ReadSecondaryIndex(xPath, t, true);
        } catch (const Error& e) {
            faults.push_back(std::string("not checked: ") + e.what());
            continue;
        }
        File xf;
        xf.Open(xPath, false);
        std::vector<DataBlock> xBlocks;
        try {
            xBlocks = ReadDataBlocks(xf, s.x);
        } catch (const Error& e) {
            faults.push_back(e.what());
            continue;
        }
        std::vector<std::vector<uint8_t>> have;
        for (const auto& b : xBlocks)
            for (size_t i = 0; i < b.records.size(); i += s.x.recordSize)
                have.emplace_back(b.records.begin() + long(i), b.records.begin() + long(i + s.x.recordSize));
        // What the table calls for, sorted as a rewrite would write it.
        std::vector<std::vector<uint8_t>> want = SecondaryEntries(s, t, blocks);
        uint8_t fixed[0x58];
        xf.ReadExact(0, fixed, sizeof fixed);
        if (Le32(fixed + 0x06) != have.size())
            faults.push_back(name + ": the header counts " + std::to_string(Le32(fixed + 0x06)) + " records, the blocks hold " +
                             std::to_string(have.size()));
        if (Le16(fixed + 0x0A) != xBlocks.size())
            faults.push_back(name + ": the header counts " + std::to_string(Le16(fixed + 0x0A)) + " blocks in use, the chain has " +
                             std::to_string(xBlocks.size()));
        // Records must rise strictly on their key bytes; the first pair that does not is reported,
        // numbered from 1.
        for (size_t i = 1; i < have.size(); ++i)
            if (std::memcmp(have[i - 1].data(), have[i].data(), size_t(s.keyLen)) >= 0) {
                faults.push_back(name + ": records " + std::to_string(i) + " and " + std::to_string(i + 1) +
                                 " are out of order");
                break;
            }
        if (have.size() != want.size()) {
            faults.push_back(name + ": " + std::to_string(have.size()) + " records for " + std::to_string(want.size()) +
                             " in the table");
        } else {
            // A maintained index's hints may lag behind records that moved
            // (their owner updates them only when it restructures the table):
            // unless asked for exact hints, a hint need only name a block.
            const size_t compared = s.maintained && !exactHints ? size_t(s.keyLen) : s.x.recordSize;
            // Rounded up, so a partial last block counts.
            const uint32_t fileBlocks = uint32_t((db.Size() - t.headerSize + t.blockSize - 1) / t.blockSize);
            for (size_t i = 0; i < have.size(); ++i) {
                // Non-maintained records have no hint, so 1 passes the range test.
                const int64_t hint = s.maintained ? DecodeInt(have[i].data() + s.x.recordSize - 2, 2) : 1;
                if (std::memcmp(have[i].data(), want[i].data(), compared) != 0 || hint < 1 || hint > fileBlocks) {
                    faults.push_back(name + ": record " + std::to_string(i + 1) + " is not what the table calls for");
                    break;
                }
            }
        }
        File yf;
        yf.Open(s.yPath, false);
        CheckTree(yf, s.keyLen, TreeType(s),
                  FirstKeys(xBlocks, s.x.recordSize, s.keyLen), faults);
    }
    return faults;
}

// ---- the driver's side -------------------------------------------------------

void ParadoxDriver::CheckSecondaryIndexes() {
    // Every index file becomes a companion; an index that any Error rejects is left out of
    // `secondary_` and makes the table read-only with that message, and the other indexes are
    // still read.
    for (const auto& name : SecondaryIndexes(path_)) {
        companions_.push_back(name);
        if (ToUpperAscii(name)[name.size() - 3] != 'X') continue;  // a tree: judged with its .X
        const std::string xPath = DirOf(path_) + "/" + name;
        try {
            SecondaryIndex s = ReadSecondaryIndex(xPath, table_);
            // What it holds now must be in the order kept here: an index that
            // sorts otherwise (one that ignores letter case, say) is left alone.
            File xf;
            xf.Open(xPath, false);
            std::vector<DataBlock> xBlocks = ReadDataBlocks(xf, s.x);
            const uint8_t* last = nullptr;
            for (const auto& b : xBlocks)
                for (size_t i = 0; i < b.records.size(); i += s.x.recordSize) {
                    const uint8_t* r = b.records.data() + i;
                    // Equal keys are let through here; one key above its successor means the file
                    // sorts by some other order.
                    if (last && std::memcmp(last, r, size_t(s.keyLen)) > 0) {
                        std::string order = s.sortName.empty() ? "" : " '" + s.sortName + "'";
                        throw Error(name + " is sorted in an order Varnock cannot reproduce (sort order" + order + " " +
                                    Hex2(s.sortOrder) + ")");
                    }
                    last = r;
                }
            // A writable table needs both files of each index writable too.
            if (db_.Writable())
                for (const std::string* p : {&s.xPath, &s.yPath}) {
                    File f;
                    f.Open(*p, true);
                    if (!f.Writable()) throw Error("the index " + BaseName(*p) + " is not writable");
                }
            secondary_.push_back(std::move(s));
        } catch (const Error& e) {
            ReadOnlyBecause(e.what());
        }
    }
}

// Order 0 is the primary key when the table is keyed (with no file name when the .PX is missing),
// then one order per secondary index in `secondary_` order; ForEachInOrder numbers orders the same
// way.
std::vector<TableOrder> ParadoxDriver::Orders() const {
    std::vector<TableOrder> out;
    auto names = [&](const std::vector<int>& cols) {
        std::string r;
        for (int c : cols) r += (r.empty() ? "" : ", ") + cols_[size_t(c)].name;
        return r;
    };
    if (keyed_) {
        std::vector<int> key;
        for (int i = 0; i < keyFields_; ++i) key.push_back(i);
        out.push_back({"Primary key", pxMissing_ ? "" : BaseName(pxPath_), names(key), "", false, true});
    }
    for (const auto& s : secondary_) {
        std::vector<int> fields;
        for (int f = 0; f < s.indexed; ++f) fields.push_back(s.fields[size_t(f)].column);
        out.push_back({cp_->ToUtf8(s.name), s.xName, names(fields), "", false, false});
    }
    return out;
}

void ParadoxDriver::ForEachInOrder(size_t order, const std::function<bool(uint32_t)>& fn) {
    // A keyed table lies in key order; a secondary index's order is
    // computed from the records as the index sorts them (so that one out of
    // date is never followed).
    if (keyed_ && order == 0) {
        // Slots of a keyed table already lie in key order.
        for (uint32_t s = 0; s < total_; ++s)
            if (!fn(s)) return;
        return;
    }
    // For a keyed table order 2 is secondary_[1]; for an unkeyed one order 0 is secondary_[0]. An
    // order past the end does nothing.
    const size_t i = order - (keyed_ ? 1 : 0);
    if (i >= secondary_.size()) return;
    const SecondaryIndex& s = secondary_[i];
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> keyed;
    keyed.reserve(total_);
    Scan([&](uint32_t slot, const uint8_t* rec) {
        // Block and offset are 0 for every record, and the entry is cut to its key; distinct
        // record numbers order the keys of a non-maintained index, whose key includes them.
        std::vector<uint8_t> e = SecondaryEntry(s, table_, rec, slot + 1, 0, 0);
        e.resize(size_t(s.keyLen));
        keyed.emplace_back(std::move(e), slot);
        return true;
    });
    // Byte vectors of one length compare as memcmp does; the stable sort keeps slot order among
    // equal keys.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& k : keyed)
        if (!fn(k.second)) return;
}

// The primary and every secondary index are rewritten under one scope, the secondary ones planned
// first and applied together.
void ParadoxDriver::Reindex() {
    WriteScope scope(*this);
    if (keyed_) RebuildPrimaryIndex();
    std::vector<IndexWrites> plans;
    for (size_t i = 0; i < secondary_.size(); ++i)
        PlanSecondaryRewrite(secondary_[i], *secondaryFiles_[2 * i], *secondaryFiles_[2 * i + 1], plans);
    ApplyIndexWrites(plans);
    scope.Finish();
}

std::vector<std::string> ParadoxDriver::CheckIndexes() { return CheckParadoxIndexes(path_); }

// Reads each non-empty block of the chain through ReadBlock, keeping only its records' bytes.
std::vector<DataBlock> ParadoxDriver::CurrentBlocks() {
    std::vector<DataBlock> out;
    std::vector<uint8_t> buf;
    for (const auto& b : blocks_) {
        if (!b.count) continue;
        ReadBlock(b.number, buf, true);
        out.push_back({b.number, std::vector<uint8_t>(buf.begin() + 6, buf.begin() + 6 + long(b.count) * recordSize_)});
    }
    return out;
}

namespace {

// The chain of a maintained .X as its block heads tell, changed block by
// block in the file's working set: an entry goes into the block where it
// sorts (split in two when full), an entry leaves its block (an emptied
// block is unlinked and put on the free list); then the header's counts and
// the tree.
class XChain {
public:
    // Reads the fixed head through the working set, then walks the chain keeping each block's
    // number, count and first key. A block past the file, one reached twice, one cut short by the
    // file's end, or a misaligned or overflowing count throws IndexDamaged.
    XChain(PageWork& w, const SecondaryIndex& s) : w_(w), s_(s) {
        const std::string& head = w_.Read(0, kHead);
        std::memcpy(head_, head.data(), kHead);
        const uint64_t size = w_.End(), hs = s_.x.headerSize, bs = s_.x.blockSize;
        // Rounded up, so a partial last block counts; capped at 0xFFFF as block numbers are
        // 16-bit.
        inFile_ = uint32_t(std::min<uint64_t>(0xFFFF, size > hs ? (size - hs + bs - 1) / bs : 0));
        PageWalk walk;
        std::vector<uint8_t> buf(6 + size_t(s_.keyLen));
        for (uint16_t n = Le16(head_ + 0x0E); n != 0;) {
            if (n > inFile_ || walk.Enter(n) != PageFault::None)
                throw IndexDamaged("The block chain of " + Path() + " is damaged");
            if (!w_.Inside(Offset(n), s_.x.blockSize))
                throw IndexDamaged("The index " + Path() + " is damaged: its block " + std::to_string(n) +
                                   " is cut short by the end of the file");
            // Only the head and the first key of each block: the walk reads
            // the file under the change's lock (the change writes through to
            // it); the blocks the change edits are read in the working set.
            w_.Handle().ReadExact(Offset(n), buf.data(), buf.size());
            int add = int16_t(Le16(buf.data() + 4));
            // With 12-byte records in 1 KiB blocks, the offset must be a multiple of 12 and leave
            // room for the record at that offset.
            if (add >= 0 && (add % int(s_.x.recordSize) || size_t(add) + 6 + s_.x.recordSize > bs))
                throw IndexDamaged("A block of " + Path() + " is damaged");
            blocks_.push_back({n, uint16_t(add >= 0 ? add / int(s_.x.recordSize) + 1 : 0),
                               std::vector<uint8_t>(buf.begin() + 6, buf.end())});
            inChain_.insert(n);
            n = Le16(buf.data());
        }
        freeHead_ = Le16(head_ + 0x4D);
    }

    // False (and nothing planned) when the entry is not there.
    bool Remove(const std::vector<uint8_t>& e) {
        // Finds the block by first keys, then the entry inside it by key bytes only, reading the
        // block as the working set holds it.
        const size_t bi = Find(e.data());
        if (bi == npos) return false;
        Block& b = blocks_[bi];
        const size_t rs = s_.x.recordSize;
        {
            const uint8_t* buf = Peek(b.number);
            size_t i = 0;
            while (i < b.count && std::memcmp(buf + 6 + i * rs, e.data(), size_t(s_.keyLen)) != 0) ++i;
            if (i == b.count) return false;
            // The entry is taken out in place while others remain, or when this is the only block:
            // the chain keeps its last block even when it is emptied.
            if (b.count > 1 || blocks_.size() == 1) {
                uint8_t* out = Edit(b.number);
                std::memmove(out + 6 + i * rs, out + 6 + (i + 1) * rs, (b.count - i - 1) * rs);
                std::memset(out + 6 + (b.count - 1) * rs, 0, rs);
                // The head's offset of the last record drops by one record: 3 records of 12 bytes
                // go from 24 to 12, and a last entry taken out leaves -12 (empty).
                PutLe16(out + 4, uint16_t(int16_t((b.count - 2) * int(rs))));
                --b.count;
                if (b.count) b.first.assign(out + 6, out + 6 + s_.keyLen);
                return true;
            }
        }
        // A block whose only entry goes is unlinked: its neighbours point past it, and it becomes
        // the head of the free list with no previous block and an empty offset.
        const uint16_t prev = bi > 0 ? blocks_[bi - 1].number : 0;
        const uint16_t next = bi + 1 < blocks_.size() ? blocks_[bi + 1].number : 0;
        if (prev) PutLe16(Edit(prev), next);
        if (next) PutLe16(Edit(next) + 2, prev);
        uint8_t* out = Edit(b.number);
        PutLe16(out, freeHead_);
        PutLe16(out + 2, 0);
        PutLe16(out + 4, uint16_t(int16_t(-int(rs))));
        freeHead_ = b.number;
        inChain_.erase(b.number);
        blocks_.erase(blocks_.begin() + long(bi));
        return true;
    }

    void Insert(const std::vector<uint8_t>& e) {
        const size_t rs = s_.x.recordSize, cap = (s_.x.blockSize - 6) / rs;
        // An empty chain gets one block, from the free list or new space; its zeroed head means no
        // neighbours and one record.
        if (blocks_.empty()) {
            const uint16_t n = NewBlock();
            uint8_t* buf = Edit(n);
            std::memset(buf, 0, s_.x.blockSize);
            std::memcpy(buf + 6, e.data(), rs);
            blocks_.push_back({n, 1, std::vector<uint8_t>(e.begin(), e.begin() + s_.keyLen)});
            return;
        }
        size_t bi = Find(e.data());
        // Find returns npos only when no block holds an entry; the entry then goes into the first
        // block.
        if (bi == npos) bi = 0;
        const size_t count = blocks_[bi].count;
        std::vector<uint8_t> recs;
        size_t pos = 0;
        {
            const uint8_t* buf = Peek(blocks_[bi].number);
            while (pos < count && std::memcmp(buf + 6 + pos * rs, e.data(), size_t(s_.keyLen)) <= 0) ++pos;
            recs.assign(buf + 6, buf + 6 + count * rs);
        }
        recs.insert(recs.begin() + long(pos * rs), e.begin(), e.end());
        if (count + 1 <= cap) {
            uint8_t* buf = Edit(blocks_[bi].number);
            std::memcpy(buf + 6, recs.data(), recs.size());
            // The offset of the last record, now count*rs as one more is held.
            PutLe16(buf + 4, uint16_t(int16_t(count * rs)));
            blocks_[bi].count = uint16_t(count + 1);
            blocks_[bi].first.assign(recs.begin(), recs.begin() + s_.keyLen);
            return;
        }
        // Full: a new block after it takes the upper half (or, at the very
        // end of the chain, just the new entry).
        const size_t keep = (bi + 1 == blocks_.size() && pos == count) ? count : (count + 1) / 2;
        const size_t moved = count + 1 - keep;
        // The old next block is read before this block's head is rewritten to point at the new
        // one.
        const uint16_t oldNext = Le16(Peek(blocks_[bi].number)), n = NewBlock();
        {
            uint8_t* fresh = Edit(n);
            std::memset(fresh, 0, s_.x.blockSize);
            PutLe16(fresh, oldNext);
            PutLe16(fresh + 2, blocks_[bi].number);
            PutLe16(fresh + 4, uint16_t(int16_t((moved - 1) * rs)));
            std::memcpy(fresh + 6, recs.data() + keep * rs, moved * rs);
        }
        {
            uint8_t* buf = Edit(blocks_[bi].number);
            std::memset(buf + 6, 0, s_.x.blockSize - 6);
            std::memcpy(buf + 6, recs.data(), keep * rs);
            PutLe16(buf, n);
            PutLe16(buf + 4, uint16_t(int16_t((keep - 1) * rs)));
        }
        // The block that followed now points back at the new block.
        if (oldNext) PutLe16(Edit(oldNext) + 2, n);
        blocks_[bi].count = uint16_t(keep);
        blocks_[bi].first.assign(recs.begin(), recs.begin() + s_.keyLen);
        blocks_.insert(blocks_.begin() + long(bi) + 1,
                       Block{n, uint16_t(moved), std::vector<uint8_t>(recs.begin() + long(keep * rs),
                                                                      recs.begin() + long(keep * rs) + s_.keyLen)});
    }

    // The header's counts, then the tree over the blocks (`y`, whose header
    // is `tree`).
    void Finish(PageWork& y, TreeHeader tree) {
        // The total counts every entry; the tree's first level lists only the non-empty blocks.
        uint32_t total = 0;
        std::vector<TreeEntry> level;
        for (const auto& b : blocks_) {
            total += b.count;
            if (b.count) level.push_back({b.first, b.number, b.count});
        }
        const uint16_t oldBlocks = Le16(head_ + 0x0C);
        // The block count in the header never shrinks: NewBlock raises inFile_ for new space.
        const uint16_t fileBlocks = uint16_t(std::max<uint32_t>(inFile_, oldBlocks));
        PutLe32(head_ + 0x06, total);
        PutLe16(head_ + 0x0A, uint16_t(blocks_.size()));
        PutLe16(head_ + 0x0C, fileBlocks);
        PutLe16(head_ + 0x0E, blocks_.empty() ? 0 : blocks_.front().number);
        PutLe16(head_ + 0x10, blocks_.empty() ? 0 : blocks_.back().number);
        // 0x3A follows the block count only when it matched the old one, as in
        // PlanSecondaryRewrite and Zap.
        if (Le16(head_ + 0x3A) == oldBlocks && fileBlocks != oldBlocks) PutLe16(head_ + 0x3A, fileBlocks);
        PutLe16(head_ + 0x4D, freeHead_);
        std::memcpy(w_.Edit(0, kHead).data(), head_, kHead);
        PlanIndexTree(y, std::move(tree), s_.keyLen, std::move(level));
    }

private:
    struct Block {
        uint16_t number;
        uint16_t count;
        std::vector<uint8_t> first;  // key of its first entry
    };
    static constexpr size_t npos = size_t(-1);
    static constexpr size_t kHead = 0x58;
    const std::string& Path() const { return w_.Handle().Path(); }
    // Blocks are numbered from 1, so block 1 starts right after the header.
    uint64_t Offset(uint16_t n) const { return s_.x.headerSize + uint64_t(n - 1) * s_.x.blockSize; }
    // The non-empty block where `key` sorts: the last whose first key is not
    // above it, or the first one.
    size_t Find(const uint8_t* key) const {
        size_t found = npos;
        for (size_t i = 0; i < blocks_.size(); ++i) {
            if (!blocks_[i].count) continue;
            if (found == npos || std::memcmp(blocks_[i].first.data(), key, size_t(s_.keyLen)) <= 0) found = i;
            else break;
        }
        return found;
    }
    // Reads through the working set, so blocks already edited in this change read as edited.
    const uint8_t* Peek(uint16_t n) {
        return reinterpret_cast<const uint8_t*>(w_.Read(Offset(n), s_.x.blockSize).data());
    }
    uint8_t* Edit(uint16_t n) { return reinterpret_cast<uint8_t*>(w_.Edit(Offset(n), s_.x.blockSize).data()); }
    uint16_t NewBlock() {
        if (freeHead_ > inFile_) freeHead_ = 0;  // a damaged list is dropped, not followed
        if (freeHead_) {
            // A free block is never one the chain holds: a list that names
            // one would hand out live entries.
            const uint16_t n = freeHead_;
            if (inChain_.count(n))
                throw IndexDamaged("The index " + Path() + " is damaged: its list of free blocks names block " +
                                   std::to_string(n) + ", which holds entries");
            // The next free block is named at the start of the one taken.
            freeHead_ = Le16(Peek(n));
            if (freeHead_ > inFile_) freeHead_ = 0;  // a damaged list is dropped, not followed
            inChain_.insert(n);
            return n;
        }
        // New space after the last block the file or its header counts.
        const uint32_t n = std::max<uint32_t>(inFile_, Le16(head_ + 0x0C)) + 1;
        if (n > 0xFFFF) throw Error("The index " + Path() + " is full");
        const uint64_t at = w_.Extend(s_.x.blockSize, 1, Offset(uint16_t(n)));
        if (at != Offset(uint16_t(n))) throw Error("The index " + Path() + " grew while it was changed");
        inFile_ = n;
        inChain_.insert(uint16_t(n));
        return uint16_t(n);
    }

    PageWork& w_;
    const SecondaryIndex& s_;
    uint8_t head_[kHead];
    uint32_t inFile_ = 0;
    uint16_t freeHead_ = 0;
    std::vector<Block> blocks_;
    std::set<uint16_t> inChain_;  // blocks in the chain, and those this change took
};

}  // namespace

// Reads through the change, so the header and the end of the file include writes still pending in
// it.
TreeHeader ParadoxDriver::TreeHeaderNow(File& f, int keyLen, uint8_t type) {
    return ReadTreeHeader([&](uint64_t offset, void* buf, size_t n) { return change_->Read(f, offset, buf, n); },
                          change_->End(f), f.Path(), keyLen, type);
}

void ParadoxDriver::ApplyIndexWrites(std::vector<IndexWrites>& plans) {
    // Every region first, so that the journal is made durable once for all.
    for (auto& [f, plan] : plans) change_->Declare(*f, plan);
    for (auto& [f, plan] : plans) change_->Apply(*f, plan);
    plans.clear();
}

// Writes the entries of the current blocks in order into blocks 1 to count, each linked to its
// neighbours by number, then plans the header's counts and a new tree.
void ParadoxDriver::PlanSecondaryRewrite(const SecondaryIndex& s, File& xf, File& yf, std::vector<IndexWrites>& plans) {
    // The .X written whole, its blocks filled in order, and its tree.
    std::vector<std::vector<uint8_t>> entries = SecondaryEntries(s, table_, CurrentBlocks());
    PageWork xw(xf, change_), yw(yf, change_);
    const size_t rs = s.x.recordSize, bs = s.x.blockSize;
    const size_t per = (bs - 6) / rs;
    // With no entries there are no blocks: the file is cut to its header and the tree gets one
    // empty root.
    const size_t count = (entries.size() + per - 1) / per;
    if (count > 0xFFFF) throw Error("The index " + s.xPath + " is full");
    const uint64_t oldEnd = xw.End();
    std::vector<TreeEntry> level;
    for (size_t b = 0; b < count; ++b) {
        std::string block(bs, '\0');
        uint8_t* buf = reinterpret_cast<uint8_t*>(block.data());
        const size_t first = b * per, n = std::min(per, entries.size() - first);
        PutLe16(buf, b + 1 < count ? uint16_t(b + 2) : 0);
        // Block b+1's previous block is b, which is 0 for the first one.
        PutLe16(buf + 2, uint16_t(b));
        PutLe16(buf + 4, uint16_t(int16_t((int(n) - 1) * int(rs))));
        for (size_t k = 0; k < n; ++k) std::memcpy(buf + 6 + k * rs, entries[first + k].data(), rs);
        xw.Put(s.x.headerSize + b * bs, std::move(block));
        level.push_back({std::vector<uint8_t>(entries[first].begin(), entries[first].begin() + s.keyLen),
                         uint16_t(b + 1), uint32_t(n)});
    }
    // Edited after the blocks: the counts below describe what was just written.
    uint8_t* h = reinterpret_cast<uint8_t*>(xw.Edit(0, 0x58).data());
    const uint16_t oldBlocks = Le16(h + 0x0C);
    PutLe32(h + 0x06, uint32_t(entries.size()));
    PutLe16(h + 0x0A, uint16_t(count));
    PutLe16(h + 0x0C, uint16_t(count));
    PutLe16(h + 0x0E, count ? 1 : 0);
    PutLe16(h + 0x10, uint16_t(count));
    if (Le16(h + 0x3A) == oldBlocks && oldBlocks != count) PutLe16(h + 0x3A, uint16_t(count));
    PutLe16(h + 0x4D, 0);  // no free blocks in a file written whole
    const uint64_t size = s.x.headerSize + uint64_t(count) * bs;
    if (oldEnd > size) xw.CutTo(size);
    PlanIndexTree(yw, TreeHeaderNow(yf, s.keyLen, TreeType(s)), s.keyLen, std::move(level));
    // The .X plan comes before the .Y plan; ApplyIndexWrites later applies both with the other
    // indexes' plans.
    plans.push_back({&xf, {}});
    xw.Finish(plans.back().second);
    plans.push_back({&yf, {}});
    yw.Finish(plans.back().second);
}

// A null `oldRec` is an insert, a null `newRec` a delete, both an update. A non-maintained index
// is rewritten whole; a maintained one has one entry removed and one added.
void ParadoxDriver::UpdateIndexes(const uint8_t* oldRec, const uint8_t* newRec, uint32_t newSlot, uint32_t oldSlot) {
    if (pxCreated_) RebuildPrimaryIndex();
    std::vector<IndexWrites> plans;
    for (size_t i = 0; i < secondary_.size(); ++i) {
        const SecondaryIndex& s = secondary_[i];
        File& xf = *secondaryFiles_[2 * i];
        File& yf = *secondaryFiles_[2 * i + 1];
        // Read again: another program may have rebuilt the index since.
        SecondaryIndex now = ReadSecondaryIndex(s.xPath, table_);
        if (now.x.recordSize != s.x.recordSize || now.x.blockSize != s.x.blockSize ||
            now.x.headerSize != s.x.headerSize || now.keyLen != s.keyLen || now.fileType != s.fileType)
            throw Error("The index " + s.xPath + " was changed by another program; open the table again");
        if (!s.maintained) {
            // Record numbers and places move with every change, and such an
            // index may have been out of date before: written whole.
            PlanSecondaryRewrite(s, xf, yf, plans);
            continue;
        }
        // A maintained index: the record's entry out and in. The hints of
        // entries whose records moved stay as they are, as their owner
        // keeps them (a hint only tells where to look first).
        const uint16_t block = newRec && newSlot < total_ ? blocks_[BlockIndexOf(newSlot)].number : 0;
        std::vector<uint8_t> oldEntry, newEntry;
        if (oldRec) oldEntry = SecondaryEntry(s, table_, oldRec, 0, 0, 0);
        if (newRec) newEntry = SecondaryEntry(s, table_, newRec, 0, block, 0);
        // The same key means the same place in the index, so nothing is written.
        if (oldRec && newRec && std::memcmp(oldEntry.data(), newEntry.data(), size_t(s.keyLen)) == 0) continue;
        PageWork xw(xf, change_), yw(yf, change_);
        try {
            XChain chain(xw, s);
            if (oldRec && !chain.Remove(oldEntry)) {
                // Out of date already (written by a program that does not
                // keep it): the change is refused, not built on it.
                throw IndexDamaged(StaleIndexMessage(s.xName, cp_->ToUtf8(s.name), oldSlot + 1));
            }
            // Remove ran first, so the chain the insert sees no longer holds the old entry.
            if (newRec) chain.Insert(newEntry);
            chain.Finish(yw, TreeHeaderNow(yf, s.keyLen, TreeType(s)));
        } catch (const IndexDamaged& e) {
            ReadOnlyBecause(e.what());  // no later change builds on that block either
            throw;
        }
        plans.push_back({&xf, {}});
        xw.Finish(plans.back().second);
        plans.push_back({&yf, {}});
        yw.Finish(plans.back().second);
    }
    ApplyIndexWrites(plans);
}

}  // namespace engine::paradox

// ---- secondary indexes created and dropped ------------------------------------

namespace engine::paradox {

namespace {

// With stem "ORDERS", "orders.x02" and "ORDERS.YG0" match, while "orders.px" does not (wrong
// length).
bool IsSecondaryName(const std::string& name, const std::string& stem) {
    const std::string up = ToUpperAscii(name);
    return up.size() == stem.size() + 4 && up.compare(0, stem.size(), stem) == 0 && up[stem.size()] == '.' &&
           (up[stem.size() + 1] == 'X' || up[stem.size() + 1] == 'Y');
}

// Only spaces and tabs are trimmed; an all-blank string gives an empty one.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

constexpr size_t kMaxIndexName = 25;

}  // namespace

// Builds the whole header of a new maintained index: type 8 when composite, 5 otherwise. Its
// fields are the indexed columns, the table's key fields and a 2-byte hint, with descriptor bytes
// copied from the table's header.
std::vector<uint8_t> ParadoxDriver::NewSecondaryHeader(const std::vector<int>& cols, bool composite,
                                                       const std::string& name, const std::string& fileName) const {
    const bool ext = version_ >= 5;
    const size_t nameLen = version_ >= 12 ? 261 : 79;
    const size_t tableDesc = ext ? 0x78 : 0x58;
    // The indexed fields, the primary key, the hint.
    struct F {
        uint8_t type, sizeByte;
        int size;
        std::string name;
        uint16_t number;
    };
    std::vector<F> fields;
    auto column = [&](int c, uint16_t number) {
        const Column& col = cols_[size_t(c)];
        fields.push_back({header_[tableDesc + 2 * size_t(c)], header_[tableDesc + 2 * size_t(c) + 1], col.size, col.name,
                          number});
    };
    // Indexed fields keep their table numbers; the key fields and the hint are numbered by their
    // position here.
    for (int c : cols) column(c, uint16_t(c + 1));
    for (int c = 0; c < keyFields_; ++c) column(c, uint16_t(fields.size() + 1));
    fields.push_back({pxShort, 2, 2, composite ? "Blk Num" : "Hint", uint16_t(fields.size() + 1)});
    const size_t nf = fields.size();
    int recordSize = 0;
    for (const F& f : fields) recordSize += f.size;

    std::vector<uint8_t> var;
    // Laid out as ParseTableHeader reads it: descriptors, zeroed name pointers, the fixed
    // table-name slot, the field names, the field numbers, the sort name and, for a composite
    // index, its name.
    for (const F& f : fields) var.insert(var.end(), {f.type, f.sizeByte});
    var.resize(var.size() + 4 + 4 * nf, 0);  // the name pointers (run-time)
    std::string table = fileName.substr(0, nameLen - 1);
    var.insert(var.end(), table.begin(), table.end());
    var.resize(var.size() + nameLen - table.size(), 0);
    for (const F& f : fields) {
        var.insert(var.end(), f.name.begin(), f.name.end());
        var.push_back(0);
    }
    const size_t numbersAt = tableDesc + var.size();
    for (const F& f : fields) var.insert(var.end(), {uint8_t(f.number & 0xFF), uint8_t(f.number >> 8)});
    // An empty table sort name is written as "ascii", which ReadSecondaryIndex takes as byte
    // order.
    const std::string sortName = table_.sortOrderName.empty() ? "ascii" : table_.sortOrderName;
    var.insert(var.end(), sortName.begin(), sortName.end());
    var.push_back(0);
    if (composite) {
        var.insert(var.end(), name.begin(), name.end());
        var.push_back(0);
    }
    const size_t used = tableDesc + var.size();
    // Rounded up to multiples of 0x800: 0x900 bytes used gives a 0x1000 header.
    size_t headerSize = 0x800;
    while (headerSize < used) headerSize += 0x800;
    if (headerSize > 0xF800) throw Error("Cannot create the index " + fileName + ": its header would be too long");

    std::vector<uint8_t> h(headerSize, 0);
    PutLe16(h.data(), uint16_t(recordSize));
    PutLe16(h.data() + 0x02, uint16_t(headerSize));
    h[0x04] = composite ? 8 : 5;
    // Starts at the table's block size and grows until a block holds two records, up to 32 KiB.
    uint8_t kb = std::max<uint8_t>(header_[5], 1);
    while (kb < 32 && (kb * 1024u - 6) / uint32_t(recordSize) < 2) ++kb;
    if ((kb * 1024u - 6) / uint32_t(recordSize) < 2)
        throw Error("Cannot create the index " + fileName + ": its records are too long for a block");
    h[0x05] = kb;
    // The first indexed field's 1-based number, which ReadSecondaryIndex uses for a single-field
    // index.
    h[0x15] = uint8_t(cols[0] + 1);
    PutLe16(h.data() + 0x21, uint16_t(nf));
    // Every field but the hint is sorted, as ReadSecondaryIndex requires of a maintained index.
    PutLe16(h.data() + 0x23, uint16_t(nf - 1));
    std::memcpy(h.data() + 0x25, header_.data() + 0x25, 4);
    h[0x29] = header_[0x29];
    h[0x2D] = header_[0x2D];
    h[0x2E] = header_[0x2E];
    h[0x39] = version_;
    h[0x3E] = 0x1F;
    h[0x3F] = 0x0F;
    PutLe16(h.data() + 0x51, uint16_t(used));
    h[0x55] = version_ >= 12 ? 0x01 : 0x00;  // ascending
    h[0x56] = 0x20;
    if (ext) {
        std::memcpy(h.data() + 0x58, header_.data() + 0x58, 4);  // the version ids
        std::memcpy(h.data() + 0x60, header_.data() + 0x60, 4);  // the update time
        PutLe16(h.data() + 0x64, uint16_t(nf + 1));
        PutLe16(h.data() + 0x66, uint16_t(numbersAt - 0x58));
        std::memcpy(h.data() + 0x6A, header_.data() + 0x6A, 2);  // the code page
    }
    std::memcpy(h.data() + tableDesc, var.data(), var.size());
    return h;
}

// Builds the header of a new tree for the .X header `x`: the key is the sorted fields, with BCD at
// 17 bytes, and the type is 4 for a type-5 .X, otherwise 7.
std::vector<uint8_t> ParadoxDriver::NewTreeHeader(const std::vector<uint8_t>& x, const std::string& fileName) const {
    const size_t nameLen = version_ >= 12 ? 261 : 79;
    const size_t xDesc = version_ >= 5 ? 0x78 : 0x58;
    const uint16_t sorted = Le16(x.data() + 0x23);
    int keyLen = 0;
    for (size_t i = 0; i < sorted; ++i) {
        const uint8_t type = x[xDesc + 2 * i], size = x[xDesc + 2 * i + 1];
        keyLen += type == pxBcd ? 17 : size;
    }
    std::vector<uint8_t> h(0x800, 0);
    PutLe16(h.data(), uint16_t(keyLen + 6));
    PutLe16(h.data() + 0x02, uint16_t(h.size()));
    // The tree's type is 4 for a single-field index and 7 for a composite one.
    h[0x04] = x[4] == 5 ? 4 : 7;
    uint8_t kb = x[5];
    while (kb < 32 && (kb * 1024u - 6) / (uint32_t(keyLen) + 6) < 2) ++kb;
    h[0x05] = kb;
    PutLe16(h.data() + 0x21, sorted);
    h[0x29] = x[0x29];
    h[0x39] = version_;
    PutLe16(h.data() + 0x3A, 1);
    size_t pos = 0x58;
    std::memcpy(h.data() + pos, x.data() + xDesc, 2 * size_t(sorted));
    pos += 2 * size_t(sorted) + 4;
    const std::string name = fileName.substr(0, nameLen - 1);
    std::memcpy(h.data() + pos, name.data(), name.size());
    pos += nameLen;
    PutLe16(h.data() + 0x51, uint16_t(pos));
    return h;
}

// Forgets the table's secondary files and reads them all again, so created or dropped files show;
// any that fail make the table read-only.
void ParadoxDriver::ReloadSecondaryIndexes() {
    const std::string base = BaseName(path_);
    const std::string stem = ToUpperAscii(base.substr(0, base.find_last_of('.')));
    std::erase_if(companions_, [&](const std::string& n) { return IsSecondaryName(n, stem); });
    secondary_.clear();
    CheckSecondaryIndexes();
}

// Creates a maintained secondary index over the named fields and fills it, both under one change;
// names, fields and the file name are checked before anything is written.
void ParadoxDriver::CreateIndex(const IndexDefinition& def, Progress* progress) {
    auto refuse = [&](const std::string& why) {
        return Error("Cannot create a secondary index of " + BaseName(path_) + ": " + why);
    };
    if (batch_) throw refuse("a batch of changes is open");
    if (!keyed_) throw refuse("Paradox keeps secondary indexes on tables with a primary key only; give the table one first");
    if (key_) throw refuse("Varnock does not write the indexes of an encrypted table");
    if (!def.File.empty() || !def.ForExpression.empty() || def.Unique || def.Descending || def.Candidate)
        throw refuse("a Paradox index is a list of fields (no index file, FOR condition, UNIQUE, DESCENDING or candidate)");

    // The fields, by name (letter case aside), each once.
    std::vector<int> cols;
    std::string list = def.KeyExpression;
    // Commas, plus signs and semicolons all separate fields: "Name + City" names Name and City.
    for (char& c : list)
        if (c == '+' || c == ';') c = ',';
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string want = Trim(list.substr(at, end - at));
        at = end + 1;
        if (want.empty()) continue;
        int found = -1;
        // An exact name match is preferred over a match with letter case aside.
        for (size_t i = 0; i < defs_.size() && found < 0; ++i)
            if (defs_[i].Name == want) found = int(i);
        for (size_t i = 0; i < defs_.size() && found < 0; ++i)
            if (ToUpperAscii(defs_[i].Name) == ToUpperAscii(want)) found = int(i);
        if (found < 0) throw refuse("the table has no field " + want);
        const int col = colOfField_[size_t(found)];
        if (IsBlobCode(cols_[size_t(col)].type)) throw refuse("the field " + want + " is a memo or BLOb, which cannot be indexed");
        if (std::find(cols.begin(), cols.end(), col) != cols.end()) throw refuse("the field " + want + " is named twice");
        cols.push_back(col);
    }
    if (cols.empty()) throw refuse("name the fields to index");
    if (cols.size() > 16) throw refuse("an index holds at most 16 fields");
    if (!asciiOrder_)
        for (int c : cols)
            if (cols_[size_t(c)].type == pxAlpha)
                throw refuse("the table sorts text by the sort order '" + table_.sortOrderName +
                             "', which Varnock cannot reproduce in an index over the text field " +
                             cp_->ToUtf8(cols_[size_t(c)].name));

    // One field under its own name is the field's index (.Xnn); any other
    // is a composite index under its name (.XGn).
    const std::string fieldName = cp_->ToUtf8(cols_[size_t(cols[0])].name);
    const std::string tag = Trim(def.Tag);
    // A single field under a tag other than its own name (case aside) is composite too.
    const bool composite = cols.size() > 1 || (!tag.empty() && ToUpperAscii(tag) != ToUpperAscii(fieldName));
    if (composite && tag.empty()) throw refuse("an index of several fields needs a name");
    const std::string shown = composite ? tag : fieldName;
    std::string name;
    if (composite) {
        // Names are stored NUL-terminated in the table's code page, so a NUL cannot be in one.
        if (!cp_->FromUtf8(tag, name) || name.find('\0') != std::string::npos)
            throw refuse("the name " + tag + " cannot be written in the table's code page");
        // The limit counts bytes in the table's code page.
        if (name.size() > kMaxIndexName) throw refuse("an index name has at most 25 characters");
        for (const auto& d : defs_)
            if (ToUpperAscii(d.Name) == ToUpperAscii(tag)) throw refuse("an index of several fields cannot take the name of a field");
    }
    for (const auto& s : secondary_) {
        if (ToUpperAscii(cp_->ToUtf8(s.name)) == ToUpperAscii(shown)) throw refuse("the table has an index " + shown + " already");
        if (!composite && (s.fileType == 5 || s.fileType == 3) && s.fields[0].column == cols[0])
            throw refuse("the field " + fieldName + " has its index already");
    }
    if (progress) progress->Start(2);

    // Names in the letter case of the table's own extension.
    const std::string ext = ExtensionOf(BaseName(path_));
    // Lower case when the extension's letter after the dot is lower case: "orders.db" gives
    // ".xg0".
    const bool lower = ext.size() > 1 && std::islower(uint8_t(ext[1]));
    const std::string stem = path_.substr(0, path_.size() - ext.size());
    const std::string dbStem = ToUpperAscii(BaseName(stem));
    auto named = [&](char kind, const std::string& tail) {
        std::string e = std::string(".") + kind + tail;
        if (lower)
            for (char& c : e) c = char(std::tolower(uint8_t(c)));
        return stem + e;
    };
    File xf, yf;  // before the change: open until it is finished or undone
    {
        WriteScope scope(*this);
        // The names free now, under the change lock.
        std::vector<std::string> taken;
        // Names are taken from the files present now, under the change lock, not from the indexes
        // already read.
        for (const auto& n : SecondaryIndexes(path_)) taken.push_back(ToUpperAscii(n));
        auto isFree = [&](const std::string& tail) {
            for (char kind : {'X', 'Y'})
                if (std::find(taken.begin(), taken.end(), dbStem + "." + kind + ToUpperAscii(tail)) != taken.end())
                    return false;
            return true;
        };
        std::string tail;
        if (composite) {
            // The first free of G0 to GF.
            for (int n = 0; n < 16 && tail.empty(); ++n) {
                const std::string t = std::string("G") + "0123456789ABCDEF"[n];
                if (isFree(t)) tail = t;
            }
            if (tail.empty()) throw refuse("the table has 16 composite indexes, as many as it can have");
        } else {
            // The field's 1-based number in two hex digits: column 9 gives "0A", so .X0A and .Y0A.
            const int number = cols[0] + 1;
            tail = std::string(1, "0123456789ABCDEF"[number >> 4]) + "0123456789ABCDEF"[number & 15];
            if (!isFree(tail)) throw refuse("a file of the index's name " + BaseName(named('X', tail)) + " exists");
        }
        const std::string xPath = named('X', tail), yPath = named('Y', tail);
        const std::vector<uint8_t> xHead = NewSecondaryHeader(cols, composite, name, BaseName(xPath));
        const std::vector<uint8_t> yHead = NewTreeHeader(xHead, BaseName(yPath));
        change_->CreateNewFile(xf, xPath);
        Write(xf, 0, xHead.data(), xHead.size());
        change_->CreateNewFile(yf, yPath);
        Write(yf, 0, yHead.data(), yHead.size());
        // Read back as any index of the table is: what was written is one.
        SecondaryIndex s = ReadSecondaryIndex(xPath, table_);
        if (progress) progress->Set(1);
        std::vector<IndexWrites> plans;
        // The new files hold headers only; this fills the .X and its tree from the table's
        // records.
        PlanSecondaryRewrite(s, xf, yf, plans);
        if (progress) progress->ThrowIfCancelled();
        ApplyIndexWrites(plans);
        scope.Finish();
    }
    // Read after the scope, so the new files are read as the change left them.
    ReloadSecondaryIndexes();
    if (progress) progress->Finish();
}

// Drops the index whose file name and name both match whichever of them are given.
void ParadoxDriver::DropIndex(const IndexDefinition& def) {
    auto refuse = [&](const std::string& why) {
        return Error("Cannot drop a secondary index of " + BaseName(path_) + ": " + why);
    };
    if (batch_) throw refuse("a batch of changes is open");
    if (def.Tag.empty() && def.File.empty()) throw refuse("name the index");
    const SecondaryIndex* found = nullptr;
    std::string names;
    for (const auto& s : secondary_) {
        const std::string shown = cp_->ToUtf8(s.name);
        names += (names.empty() ? "" : ", ") + shown;
        const bool byFile = !def.File.empty() && ToUpperAscii(BaseName(def.File)) == ToUpperAscii(s.xName);
        const bool byName = !def.Tag.empty() && ToUpperAscii(def.Tag) == ToUpperAscii(shown);
        // Each part given must match; when several indexes match, the last one is dropped.
        if ((def.File.empty() || byFile) && (def.Tag.empty() || byName)) found = &s;
    }
    if (!found) {
        const std::string what = def.Tag.empty() ? def.File : def.Tag;
        throw refuse("it has no index " + what + (names.empty() ? " (it has none)" : " (its indexes: " + names + ")"));
    }
    const std::string xPath = found->xPath, yPath = found->yPath;
    {
        WriteScope scope(*this);
        // Both files are dropped through the change, under one scope.
        change_->DropFile(xPath);
        change_->DropFile(yPath);
        scope.Finish();
    }
    ReloadSecondaryIndexes();
}

}  // namespace engine::paradox
