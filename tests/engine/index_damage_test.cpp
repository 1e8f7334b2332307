// Damaged and stale index files beside a dBASE / FoxPro table, in every
// index format: opening, browsing each order, checking and posting finish
// with a clear refusal or a read-only reason, and a refused change writes
// no byte of any file. A page a change finds damaged leaves the table
// read-only for the rest of the session, naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <functional>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/table/driver.h"
#include "engine/table/progress.h"
#include "engine/xbase/index/cdx.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

constexpr int kRecords = 1200;

std::string Name(const char* lead, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%05d", lead, i);
    return buf;
}

uint32_t U32(const std::string& b, size_t at) { return Le32(reinterpret_cast<const uint8_t*>(b.data()) + at); }
void PutU32(std::string& b, size_t at, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(b.data()) + at, v); }
void PutB32(std::string& b, size_t at, uint32_t v) { PutBe32(reinterpret_cast<uint8_t*>(b.data()) + at, v); }

// Where a format keeps what the damage below changes.
struct Layout {
    const char* file;
    // The root page's offset in the file, from the file's bytes.
    std::function<uint64_t(const std::string&)> root;
    // Offset of the child pointer of the root's first entry and its value
    // for a page at `offset`.
    std::function<size_t(const std::string&, uint64_t root)> firstChildAt;
    std::function<void(std::string&, size_t at, uint64_t offset)> putChild;
    // Offsets of the first two keys of the root page.
    std::function<std::pair<size_t, size_t>(const std::string&, uint64_t root)> firstKeys;
    // Makes the file's free page list start at `offset` (false: no such list).
    std::function<bool(std::string&, uint64_t offset)> setFree;
    size_t keyLength = 10;
};

uint32_t CdxTagHeader(const std::string& bytes) {
    return CdxIndex::FromBytes(bytes, "people.cdx").Tags().at(0).HeaderOffset;
}

size_t NtxEntry(const std::string& b, uint64_t page, size_t i) {
    return size_t(page) + Le16(reinterpret_cast<const uint8_t*>(b.data()) + page + 2 + 2 * i);
}

uint32_t MdxTagHeaderPage(const std::string& b) { return U32(b, 0x220); }
size_t MdxItem(const std::string& b) {
    const size_t h = size_t(MdxTagHeaderPage(b)) * 512;
    return uint8_t(b[h + 18]) | uint8_t(b[h + 19]) << 8;
}

const Layout kCdx{
    "people.cdx",
    [](const std::string& b) { return uint64_t(U32(b, CdxTagHeader(b))); },
    [](const std::string&, uint64_t root) { return size_t(root) + 12 + 10 + 4; },
    [](std::string& b, size_t at, uint64_t offset) { PutB32(b, at, uint32_t(offset)); },
    [](const std::string&, uint64_t root) { return std::pair<size_t, size_t>(root + 12, root + 12 + 18); },
    [](std::string& b, uint64_t offset) {
        PutU32(b, 4, uint32_t(offset));
        return true;
    },
};

const Layout kMdx{
    "PEOPLE.MDX",
    [](const std::string& b) { return uint64_t(U32(b, size_t(MdxTagHeaderPage(b)) * 512)) * 512; },
    [](const std::string&, uint64_t root) { return size_t(root) + 8; },
    [](std::string& b, size_t at, uint64_t offset) { PutU32(b, at, uint32_t(offset / 512)); },
    [](const std::string& b, uint64_t root) {
        // The root of a tree this size holds one key: its first child more.
        const size_t page = size_t(U32(b, size_t(root) + 8)) * 512;
        return std::pair<size_t, size_t>(page + 12, page + 12 + MdxItem(b));
    },
    [](std::string& b, uint64_t offset) {
        PutU32(b, 36, uint32_t(offset / 512));
        return true;
    },
};

const Layout kNdx{
    "people.ndx",
    [](const std::string& b) { return uint64_t(U32(b, 0)) * 512; },
    [](const std::string&, uint64_t root) { return size_t(root) + 4; },
    [](std::string& b, size_t at, uint64_t offset) { PutU32(b, at, uint32_t(offset / 512)); },
    [](const std::string& b, uint64_t root) {
        const size_t entry = uint8_t(b[18]) | uint8_t(b[19]) << 8;  // entry length
        return std::pair<size_t, size_t>(root + 4 + 8, root + 4 + entry + 8);
    },
    [](std::string& b, uint64_t offset) {
        // No free list: the next block to hand out, put inside the tree.
        PutU32(b, 4, uint32_t(offset / 512));
        return true;
    },
};

const Layout kNtx{
    "people.ntx",
    [](const std::string& b) { return uint64_t(U32(b, 4)); },
    [](const std::string& b, uint64_t root) { return NtxEntry(b, root, 0); },
    [](std::string& b, size_t at, uint64_t offset) { PutU32(b, at, uint32_t(offset)); },
    [](const std::string& b, uint64_t root) {
        return std::pair<size_t, size_t>(NtxEntry(b, root, 0) + 8, NtxEntry(b, root, 1) + 8);
    },
    [](std::string& b, uint64_t offset) {
        PutU32(b, 8, uint32_t(offset));
        return true;
    },
};

// people.dbf (NAME C10) with kRecords records and one index file of the
// layout's format, filled by a reindex.
struct Fixture {
    testutil::TempDir dir;
    std::string table = dir.File("people.dbf");
    std::string index;
    OpenOptions options;

    explicit Fixture(const Layout& l) : index(dir.File(l.file)) {
        std::vector<std::string> rows;
        for (int i = 0; i < kRecords; ++i) {
            std::string name = Name("K", i * 3);
            name.resize(10, ' ');
            rows.push_back(" " + name);
        }
        testutil::WriteFileBytes(table, dbftest::MakeTable(0x03, {{"NAME", 'C', 10}}, rows));
        options.Indexes = {index};
        {
            auto plain = OpenDbf(table, DbfFamily::dBASE);
            IndexContext ctx;
            ctx.Fields = XbaseFieldsOf(*plain);
            ctx.Alias = "PEOPLE";
            ctx.Codepage = &plain->Codepage();
            const std::string ext = l.file;
            if (ext.ends_with(".cdx"))
                testutil::WriteFileBytes(index, testutil::EmptyCdx({{"NAME", "NAME", "", 10}}));
            else if (ext.ends_with(".MDX"))
                CreateMdx(index, "PEOPLE", {{"NAME", "NAME", "", false, false}}, ctx, 512);
            else if (ext.ends_with(".ndx"))
                CreateNdx(index, "NAME", ctx, false);
            else
                CreateNtx(index, "NAME", ctx, false);
        }
        Open()->Reindex();
    }
    std::unique_ptr<TableDriver> Open() const { return OpenDbf(table, DbfFamily::dBASE, options); }
    std::vector<std::string> Bytes() const {
        return {testutil::ReadFileBytes(table), testutil::ReadFileBytes(index)};
    }
};

FieldChanges NameIs(const std::string& name) {
    FieldChanges ch(1);
    ch[0] = Value::MakeText(name);
    return ch;
}

struct Damage {
    const char* what;
    std::function<void(const Layout&, std::string& bytes)> apply;
    const char* fault;  // part of the refusal, or nullptr for any damage sentence
};

const Damage kDamages[] = {
    {"a loop of child pointers",
     [](const Layout& l, std::string& b) {
         uint64_t root = l.root(b);
         l.putChild(b, l.firstChildAt(b, root), root);
     },
     nullptr},
    {"keys out of order in one page",
     [](const Layout& l, std::string& b) {
         auto [a, c] = l.firstKeys(b, l.root(b));
         std::string first = b.substr(a, l.keyLength);
         b.replace(a, l.keyLength, b.substr(c, l.keyLength));
         b.replace(c, l.keyLength, first);
     },
     nullptr},
    {"a free-page pointer inside live data",
     [](const Layout& l, std::string& b) { l.setFree(b, l.root(b)); },
     nullptr},
    {"a child pointer past the end of the file",
     [](const Layout& l, std::string& b) {
         uint64_t root = l.root(b);
         l.putChild(b, l.firstChildAt(b, root), b.size() + 64 * 512);
     },
     nullptr},
};

// Every way in through the damage finishes, quickly, and a refused change
// leaves both files as they were.
void ExpectRefusedWithoutWriting(const Layout& l, const Damage& d) {
    SCOPED_TRACE(std::string(l.file) + ": " + d.what);
    Fixture fx(l);
    std::string bytes = testutil::ReadFileBytes(fx.index);
    d.apply(l, bytes);
    testutil::WriteFileBytes(fx.index, bytes);
    const auto start = std::chrono::steady_clock::now();

    std::unique_ptr<TableDriver> t;
    try {
        t = fx.Open();
    } catch (const Error&) {
        return;  // refused at open: nothing was written
    }
    bool damaged = t->ReadOnly();
    for (size_t o = 0; o < t->Orders().size(); ++o) {
        size_t seen = 0;
        try {
            t->ForEachInOrder(o, [&](uint32_t) { return ++seen <= 100000; });
        } catch (const Error& e) {
            damaged = true;
            EXPECT_NE(std::string(e.what()).find(l.file), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(t->CheckIndexes().empty());
    // Appends to the front of the order until one is refused: the damage
    // is met at the latest when the first leaf splits.
    for (int i = 0; i < 400 && !t->ReadOnly(); ++i) {
        const auto before = fx.Bytes();
        try {
            t->Append(NameIs(Name("A", 99999 - i)));
        } catch (const Error& e) {
            EXPECT_EQ(fx.Bytes(), before) << "a refused change wrote: " << e.what();
            EXPECT_NE(std::string(e.what()).find(l.file), std::string::npos) << e.what();
            if (d.fault) {
                EXPECT_NE(std::string(e.what()).find(d.fault), std::string::npos) << e.what();
            }
            damaged = true;
            break;
        }
    }
    EXPECT_TRUE(damaged) << "every append was written into the damaged index";
    if (t->ReadOnly()) {
        bool named = false;
        for (const auto& r : t->ReadOnlyReasons()) named = named || r.find(l.file) != std::string::npos;
        EXPECT_TRUE(named) << "no read-only reason names " << l.file;
        const auto before = fx.Bytes();
        EXPECT_THROW(t->Update(0, NameIs("Z")), Error);
        EXPECT_EQ(fx.Bytes(), before);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(DamagedIndex, EveryFormatRefusesDamagedPagesWithoutWriting) {
    for (const Layout* l : {&kCdx, &kMdx, &kNdx, &kNtx})
        for (const Damage& d : kDamages) ExpectRefusedWithoutWriting(*l, d);
}

// The pass over the pages that an open table runs (info, the window): it
// names the damage with its file, the table turns read-only with that
// sentence, and a change is then refused without writing. The same files
// sound are not flagged; `varnock-cli info` says the same.
TEST(DamagedIndex, ThePassAtOpenFindsTheDamageAndTheTableTurnsReadOnly) {
    const std::string cli = std::string(VARNOCK_BINARY_DIR) + "/varnock-cli";
    const bool haveCli = testutil::RunCommand("test -x '" + cli + "'") == 0;
    for (const Layout* l : {&kCdx, &kMdx, &kNdx, &kNtx}) {
        {
            SCOPED_TRACE(std::string(l->file) + ": sound");
            Fixture fx(*l);
            auto t = fx.Open();
            auto check = t->IndexDamageCheck();
            ASSERT_TRUE(check);
            EXPECT_EQ(check(nullptr), std::nullopt);
            EXPECT_FALSE(t->ReadOnly());
        }
        for (const Damage& d : kDamages) {
            SCOPED_TRACE(std::string(l->file) + ": " + d.what);
            Fixture fx(*l);
            std::string bytes = testutil::ReadFileBytes(fx.index);
            d.apply(*l, bytes);
            testutil::WriteFileBytes(fx.index, bytes);
            std::unique_ptr<TableDriver> t;
            try {
                t = fx.Open();
            } catch (const Error&) {
                continue;  // refused at open already
            }
            auto check = t->IndexDamageCheck();
            if (!check) {
                // The opener itself refused the file: read-only already, named.
                EXPECT_TRUE(t->ReadOnly());
                const auto reasons = t->ReadOnlyReasons();
                EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                                        [&](const std::string& r) { return r.find(l->file) != std::string::npos; }));
                continue;
            }
            std::optional<std::string> reason = check(nullptr);
            ASSERT_TRUE(reason) << "the damage went unseen";
            EXPECT_NE(reason->find(l->file), std::string::npos) << *reason;
            t->TurnReadOnly(*reason);
            EXPECT_TRUE(t->ReadOnly());
            const auto reasons = t->ReadOnlyReasons();
            EXPECT_NE(std::find(reasons.begin(), reasons.end(), *reason), reasons.end());
            const auto before = fx.Bytes();
            EXPECT_THROW(t->Update(0, NameIs("Z")), Error);
            EXPECT_EQ(fx.Bytes(), before);
            // Cancelled before it starts, it stops with Cancelled.
            Progress cancelled;
            cancelled.Cancel();
            EXPECT_THROW(check(&cancelled), Cancelled);
            if (!haveCli) continue;
            std::string out;
            ASSERT_EQ(testutil::RunCommand("'" + cli + "' info --index '" + fx.index + "' '" + fx.table + "'", &out), 0);
            EXPECT_NE(out.find("\nread-only: yes\n"), std::string::npos) << out;
            EXPECT_NE(out.find("read-only-reason: " + *reason + "\n"), std::string::npos) << out;
        }
    }
}

// Index files that other programs wrote, sound: the pass at open flags none.
TEST(DamagedIndex, ThePassAtOpenFlagsNoCorpusTable) {
    VARNOCK_REQUIRE_CORPUS();
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(testutil::CorpusPath("dbf"))) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!entry.is_regular_file() || ext != ".dbf") continue;
        SCOPED_TRACE(entry.path().string());
        std::unique_ptr<TableDriver> t;
        try {
            t = OpenDriver(entry.path().parent_path().string() + "/", entry.path().filename().string());
        } catch (const Error&) {
            continue;  // tables that do not open are another test's matter
        }
        if (auto check = t->IndexDamageCheck()) {
            EXPECT_EQ(check(nullptr), std::nullopt);
        }
    }
}

// A chain of pages with one child each, far deeper than any tree: the
// reader, the checker and a change stop at the depth limit instead of
// running out of stack or memory.
TEST(DamagedIndex, AChainOfOneChildPagesStopsAtTheDepthLimit) {
    struct Chain {
        const Layout* layout;
        size_t page;
        // A page whose only way down is to `next` (an offset).
        std::function<std::string(uint64_t next, bool root)> make;
        std::function<void(std::string&, uint64_t root)> setRoot;
    } chains[] = {
        {&kCdx, 512,
         [](uint64_t next, bool root) {
             std::string p(512, '\0');
             PutLe16(reinterpret_cast<uint8_t*>(p.data()), root ? 1 : 0);
             PutLe16(reinterpret_cast<uint8_t*>(p.data()) + 2, 1);
             PutU32(p, 4, 0xFFFFFFFFu);
             PutU32(p, 8, 0xFFFFFFFFu);
             p.replace(12, 10, "K99999    ");
             PutB32(p, 22, 1);
             PutB32(p, 26, uint32_t(next));
             return p;
         },
         [](std::string& b, uint64_t root) { PutU32(b, CdxTagHeader(b), uint32_t(root)); }},
        {&kNdx, 512,
         [](uint64_t next, bool) {
             std::string p(512, '\0');
             PutU32(p, 0, 0);  // no keys, only the block after them
             PutU32(p, 4, uint32_t(next / 512));
             return p;
         },
         [](std::string& b, uint64_t root) {
             PutU32(b, 0, uint32_t(root / 512));
             PutU32(b, 4, uint32_t(b.size() / 512));
         }},
    };
    for (const Chain& c : chains) {
        SCOPED_TRACE(c.layout->file);
        Fixture fx(*c.layout);
        std::string bytes = testutil::ReadFileBytes(fx.index);
        const uint64_t leaf = c.layout->root(bytes);
        const uint64_t first = bytes.size();
        constexpr size_t kLength = 20000;
        for (size_t i = 0; i < kLength; ++i) {
            const uint64_t next = i + 1 == kLength ? leaf : first + (i + 1) * c.page;
            bytes += c.make(next, i == 0);
        }
        c.setRoot(bytes, first);
        testutil::WriteFileBytes(fx.index, bytes);
        auto t = fx.Open();
        EXPECT_THROW(t->ForEachInOrder(0, [](uint32_t) { return true; }), Error);
        auto faults = t->CheckIndexes();
        ASSERT_FALSE(faults.empty());
        const auto before = fx.Bytes();
        try {
            t->Update(0, NameIs("K00001"));
            ADD_FAILURE() << "posted through a chain of " << kLength << " pages";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("deeper"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fx.Bytes(), before);
        EXPECT_TRUE(t->ReadOnly());
    }
}

// A record whose key another program changed without the index: the next
// change of that record is refused in every format with the same sentence,
// and nothing is written.
TEST(StaleIndex, AMissingOldKeyRefusesTheChangeInEveryFormat) {
    for (const Layout* l : {&kCdx, &kMdx, &kNdx, &kNtx}) {
        SCOPED_TRACE(l->file);
        Fixture fx(*l);
        std::string table = testutil::ReadFileBytes(fx.table);
        const size_t header = uint8_t(table[8]) | uint8_t(table[9]) << 8;
        table.replace(header + 1 + 11 * 5, 10, "ELSEWHERE ");  // record 6, behind the index's back
        testutil::WriteFileBytes(fx.table, table);
        auto t = fx.Open();
        const auto before = fx.Bytes();
        try {
            t->Update(5, NameIs("K77777"));
            ADD_FAILURE() << "the change went through";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("needs a reindex"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("record 6"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fx.Bytes(), before);
        t->Reindex();  // what the sentence asks for mends it
        t->Update(5, NameIs("K77777"));
        EXPECT_TRUE(t->CheckIndexes().empty());
    }
}

// Another program may pack a leaf differently (here: no key shares bytes
// with the one before it) and still be right: the check compares what a page
// states against the page's own bytes, not against how it would pack them.
TEST(CdxCheck, AValidLeafPackedOtherwiseIsNotAFault) {
    testutil::TempDir dir;
    const std::string table = dir.File("ages.dbf");
    std::vector<std::string> rows;
    for (int i = 0; i < 12; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, " %3d", 100 + i * 7);
        rows.push_back(buf);
    }
    testutil::WriteFileBytes(table, dbftest::MakeTable(0x03, {{"AGE", 'N', 3}}, rows));
    const std::string index = dir.File("ages.cdx");
    testutil::CdxTagSpec tag{"AGE", "AGE", "", 8, kCdxUnique};
    tag.character = false;
    testutil::WriteFileBytes(index, testutil::EmptyCdx({tag}));
    OpenOptions options;
    options.Indexes = {index};
    OpenDbf(table, DbfFamily::FoxPro, options)->Reindex();

    std::string bytes = testutil::ReadFileBytes(index);
    const uint32_t root = U32(bytes, CdxTagHeader(bytes));
    CdxNode node;
    std::string why;
    ASSERT_TRUE(DecodeCdxNode(bytes.data() + root, 8, '\0', node, why)) << why;
    ASSERT_TRUE(node.Leaf());
    ASSERT_EQ(node.Entries.size(), rows.size());
    // The same entries with every key written out whole but its trailing
    // zero bytes, in the page's own bit layout.
    std::string page = bytes.substr(root, 512);
    const uint32_t recMask = U32(page, 14);
    const int recBits = uint8_t(page[20]), dupBits = uint8_t(page[21]);
    const size_t entryBytes = uint8_t(page[23]);
    size_t keyEnd = 512;
    const size_t entriesEnd = 24 + node.Entries.size() * entryBytes;
    for (size_t i = 0; i < node.Entries.size(); ++i) {
        const std::string& key = node.Entries[i].Key;
        size_t trail = 0;
        while (trail < key.size() && key[key.size() - 1 - trail] == '\0') ++trail;
        const uint64_t v = (node.Entries[i].RecNo & recMask) | uint64_t(0) << recBits |
                           uint64_t(trail) << (recBits + dupBits);
        for (size_t k = 0; k < entryBytes; ++k) page[24 + i * entryBytes + k] = char(v >> (8 * k));
        keyEnd -= key.size() - trail;
        page.replace(keyEnd, key.size() - trail, key.substr(0, key.size() - trail));
    }
    ASSERT_GT(keyEnd, entriesEnd);
    std::fill(page.begin() + ptrdiff_t(entriesEnd), page.begin() + ptrdiff_t(keyEnd), '\0');
    PutLe16(reinterpret_cast<uint8_t*>(page.data()) + 12, uint16_t(keyEnd - entriesEnd));
    bytes.replace(root, 512, page);
    testutil::WriteFileBytes(index, bytes);

    auto t = OpenDbf(table, DbfFamily::FoxPro, options);
    EXPECT_EQ(t->CheckIndexes(), std::vector<std::string>{});
    std::vector<uint32_t> order;
    t->ForEachInOrder(0, [&](uint32_t slot) {
        order.push_back(slot);
        return true;
    });
    EXPECT_EQ(order.size(), rows.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    // A stated free space its bytes do not bear out is still named.
    PutLe16(reinterpret_cast<uint8_t*>(page.data()) + 12, uint16_t(keyEnd - entriesEnd + 9));
    bytes.replace(root, 512, page);
    testutil::WriteFileBytes(index, bytes);
    auto faults = OpenDbf(table, DbfFamily::FoxPro, options)->CheckIndexes();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("free space"), std::string::npos) << faults[0];
}

// The .mdx header's next free page (bytes 32-35) may be stale: pointing
// into the header, the tag table, a tag's header or a live block. The first
// change that needs a new block is refused as damage naming the page, writes
// nothing and leaves the table read-only; a reindex mends the header. A
// header that names no next page (zero) gets blocks from the file's end.
TEST(MdxNextPage, AStaleNextFreePageIsRefusedNeverHandedOut) {
    enum Where { Zero, TagTable, TagHeader, Root };
    for (Where where : {Zero, TagTable, TagHeader, Root}) {
        SCOPED_TRACE(int(where));
        Fixture fx(kMdx);
        std::string bytes = testutil::ReadFileBytes(fx.index);
        const uint32_t page = where == Zero       ? 0
                              : where == TagTable ? 1
                              : where == TagHeader ? MdxTagHeaderPage(bytes)
                                                   : uint32_t(kMdx.root(bytes) / 512);
        PutU32(bytes, 32, page);
        testutil::WriteFileBytes(fx.index, bytes);
        auto t = fx.Open();
        int i = 0;
        std::string refusal;
        for (; i < 300 && refusal.empty(); ++i) {
            const auto before = fx.Bytes();
            try {
                t->Append(NameIs(Name("A", 99999 - i)));
            } catch (const Error& e) {
                refusal = e.what();
                EXPECT_EQ(fx.Bytes(), before) << "a refused change wrote";
            }
        }
        if (where == Zero) {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(t->CheckIndexes(), std::vector<std::string>{});
            size_t n = 0;
            t->ForEachInOrder(0, [&](uint32_t) { return ++n > 0; });
            EXPECT_EQ(n, size_t(kRecords + 300));
            continue;
        }
        ASSERT_NE(refusal, "") << "a stale next free page was handed out";
        EXPECT_NE(refusal.find(kMdx.file), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("page " + std::to_string(page)), std::string::npos) << refusal;
        EXPECT_TRUE(t->ReadOnly());
        t.reset();
        auto again = fx.Open();
        again->Reindex();
        for (int k = 0; k < 100; ++k) again->Append(NameIs(Name("B", 99999 - k)));
        EXPECT_EQ(again->CheckIndexes(), std::vector<std::string>{});
    }
}

// A header that claims four billion pages (found by fuzzing): the check
// names it and looks only at the pages the file has.
TEST(MdxCheck, AHugePageCountInTheHeaderIsNamedQuickly) {
    Fixture fx(kMdx);
    std::string bytes = testutil::ReadFileBytes(fx.index);
    PutU32(bytes, 32, 0xFFFFFFF0u);
    testutil::WriteFileBytes(fx.index, bytes);
    const auto start = std::chrono::steady_clock::now();
    auto faults = fx.Open()->CheckIndexes();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0].find("the file is shorter"), std::string::npos) << faults[0];
    EXPECT_LT(faults.size(), 30u);
}

}  // namespace
