// The shared write layer: byte codecs, atomic replacement, refusal of
// non-regular files, the rollback journal (in-process rollback, recovery
// after a kill at every call, torn journals, read-only folders) and the
// fault injection the crash tests stand on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/core/coding.h"
#include "engine/table/driver.h"
#include "engine/io/change.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/types.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

using Folder = std::map<std::string, std::string>;

TEST(Coding, ReadsAndWritesBothByteOrders) {
    const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(Le16(bytes), 0x0201);
    EXPECT_EQ(Be16(bytes), 0x0102);
    EXPECT_EQ(Le32(bytes), 0x04030201u);
    EXPECT_EQ(Be32(bytes), 0x01020304u);
    EXPECT_EQ(Le64(bytes), 0x8807060504030201ull);
    EXPECT_EQ(Be64(bytes), 0x0102030405060788ull);
    uint8_t out[8] = {};
    PutLe64(out, Le64(bytes));
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    PutBe64(out, Be64(bytes));
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    PutBe32(out, 0xA1B2C3D4u);
    PutLe16(out + 4, 0xBEEF);
    PutBe16(out + 6, 0xBEEF);
    const uint8_t want[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xEF, 0xBE, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
}

TEST(FileLayer, PathsAndNonRegularFiles) {
    EXPECT_EQ(BaseName("/a/b/c.dbf"), "c.dbf");
    EXPECT_EQ(DirOf("/a/b/c.dbf"), "/a/b");
    EXPECT_EQ(DirOf("c.dbf"), ".");
    EXPECT_EQ(DirOf("/c.dbf"), "/");

    // A FIFO with no writer would block an ordinary open for reading; it is
    // refused at once, for reading and for writing alike.
    // Every format's driver opens through it.
    testutil::TempDir dir;
    for (const char* name : {"t.dbf", "t.db", "t.txt"}) {
        std::string fifo = dir.File(name);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        int code = testutil::RunInChild([&] {
            ::alarm(5);  // a blocked open ends the child by SIGALRM
            for (bool write : {false, true}) {
                File f;
                try {
                    f.Open(fifo, write);
                    _exit(2);
                } catch (const Error& e) {
                    if (!std::strstr(e.what(), "not a regular file")) _exit(3);
                }
            }
            try {
                OpenDriver(dir.Path(), name);
                _exit(4);
            } catch (const Error&) {
            }
        });
        EXPECT_EQ(code, 0) << name;
    }
}

TEST(FileLayer, AtomicReplaceLeavesTheOldFileOrTheNewOneAndNoTemporaryFile) {
    testutil::TempDir dir;
    std::string path = dir.File("t.csv");
    testutil::WriteFileBytes(path, "old");
    ::chmod(path.c_str(), 0640);
    ArmFaultsForTesting({});
    ReplaceFileAtomically(path, "new contents");
    uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    EXPECT_EQ(testutil::FolderBytes(dir.Path()), Folder({{"t.csv", "new contents"}}));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_GE(calls, 3u);  // write, fsync, rename, fsync of the folder

    for (uint64_t k = 0; k < calls; ++k) {
        testutil::WriteFileBytes(path, "old");
        ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC});
        bool failed = false;
        try {
            ReplaceFileAtomically(path, "new contents");
        } catch (const Error& e) {
            failed = true;
            EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
        }
        DisarmFaultsForTesting();
        Folder now = testutil::FolderBytes(dir.Path());
        // The folder fsync comes after the rename: by then the new file is in
        // place, and the replacement is reported as done.
        if (k + 1 == calls) {
            EXPECT_FALSE(failed) << "a failure reported after the rename";
            EXPECT_EQ(now, Folder({{"t.csv", "new contents"}}));
        } else {
            EXPECT_TRUE(failed) << "call " << k;
            EXPECT_EQ(now, Folder({{"t.csv", "old"}})) << "call " << k;
        }
    }
}

// A change over two files: the table is patched in place and shortened at
// its end after a grown middle, the memo grows; with a 4 KiB boundary inside
// the large write.
struct TwoFiles {
    testutil::TempDir dir;
    std::string table = dir.File("t.dbf");
    std::string memo = dir.File("t.dbt");
    TwoFiles() {
        testutil::WriteFileBytes(table, std::string(10000, 'a'));
        testutil::WriteFileBytes(memo, std::string(700, 'm'));
    }
    // How the change writes: each write at once; held in memory until the
    // commit; held but spilled to the files whenever more than 4 KiB is held.
    enum Mode { Direct, Held, Spilled };
    static constexpr Mode kModes[] = {Direct, Held, Spilled};
    static void Change(const std::string& table, const std::string& memo, Mode mode = Direct) {
        File t, m;
        t.Open(table, true);
        m.Open(memo, true);
        Journal j(table);
        j.Track(m);
        if (mode != Direct) j.HoldWrites(mode == Held ? Journal::kHeldBound : 4096);
        j.Save(t, 100, 10);
        j.Write(m, 1024, std::string(5000, 'N').data(), 5000);
        j.Write(t, 100, "0123456789", 10);
        j.Write(t, 3000, std::string(2000, 'B').data(), 2000);  // not declared: saved on the way
        j.Truncate(t, 9000);
        j.Write(m, 0, "HEAD", 4);
        j.Commit();
    }
    Folder Old() const { return {{"t.dbf", std::string(10000, 'a')}, {"t.dbt", std::string(700, 'm')}}; }
    Folder New() const {
        std::string t(9000, 'a');
        t.replace(100, 10, "0123456789");
        t.replace(3000, 2000, std::string(2000, 'B'));
        std::string m = "HEAD" + std::string(696, 'm') + std::string(1024 - 700, '\0') + std::string(5000, 'N');
        return {{"t.dbf", t}, {"t.dbt", m}};
    }
};

uint64_t CountCalls(const std::function<void()>& fn) {
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    fn();
    uint64_t n = FaultCallsForTesting();
    DisarmFaultsForTesting();
    return n;
}

TEST(Journal, CommitWritesTheChangeAndRemovesTheJournal) {
    for (auto mode : TwoFiles::kModes) {
        TwoFiles fx;
        TwoFiles::Change(fx.table, fx.memo, mode);
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.New()) << mode;
        EXPECT_EQ(RecoverJournal(fx.table), Recovery::None);
    }
}

TEST(Journal, HeldWritesAreSeenByTheirFileAndReachTheDiskOnlyAtTheCommit) {
    TwoFiles fx;
    File t, m;
    t.Open(fx.table, true);
    m.Open(fx.memo, true);
    auto j = std::make_unique<Journal>(fx.table);
    j->HoldWrites();
    j->Write(t, 9990, "0123456789ABCDEF", 16);  // across the end
    j->Truncate(m, 100);
    j->Write(m, 8000, "Z", 1);                   // a hole after a cut reads as zeros
    std::string t16(16, '\0'), mAll(8001, '?');
    EXPECT_EQ(t.ReadAt(9990, t16.data(), 16), 16u);
    EXPECT_EQ(t16, "0123456789ABCDEF");
    EXPECT_EQ(t.Size(), 10006u);
    EXPECT_EQ(m.ReadAt(0, mAll.data(), mAll.size()), 8001u);
    EXPECT_EQ(mAll, std::string(100, 'm') + std::string(7900, '\0') + "Z");
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old());  // nothing written, no journal yet
    // The whole change at its commit: the journal created, written and
    // synced with its folder (4 calls), one write per run of held pages and
    // the memo's cut (3), one sync per written file (2), the journal removed.
    EXPECT_EQ(CountCalls([&] { j->Commit(); }), 4u + 3u + 2u + 1u);
    EXPECT_EQ(testutil::ReadFileBytes(fx.table), std::string(9990, 'a') + "0123456789ABCDEF");
    EXPECT_EQ(testutil::ReadFileBytes(fx.memo), mAll);
    EXPECT_FALSE(t.Holding());
}

TEST(Journal, AFailedCallAnywhereLeavesEveryFileAsItWas) {
    for (auto mode : TwoFiles::kModes) {
        TwoFiles probe;
        uint64_t calls = CountCalls([&] { TwoFiles::Change(probe.table, probe.memo, mode); });
        ASSERT_GT(calls, mode == TwoFiles::Held ? 5u : 8u);
        for (int err : {ENOSPC, EIO, EROFS}) {
            for (uint64_t k = 0; k < calls; ++k) {
                TwoFiles fx;
                ArmFaultsForTesting({FaultPlan::Fail, k, err, false});
                bool failed = false;
                try {
                    TwoFiles::Change(fx.table, fx.memo, mode);
                } catch (const Error& e) {
                    failed = std::string(e.what()).find(std::strerror(err)) != std::string::npos;
                }
                DisarmFaultsForTesting();
                EXPECT_TRUE(failed) << "mode " << mode << " errno " << err << " at call " << k;
                EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old())
                    << "mode " << mode << " errno " << err << " at call " << k;
            }
        }
    }
}

TEST(Journal, AKillAtAnyCallIsUndoneByRecovery) {
    for (auto mode : TwoFiles::kModes) {
        TwoFiles probe;
        uint64_t calls = CountCalls([&] { TwoFiles::Change(probe.table, probe.memo, mode); });
        for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
            for (uint64_t k = 0; k < calls; ++k) {
                TwoFiles fx;
                int code = testutil::RunInChild([&] {
                    ArmFaultsForTesting({act, k, 0, false});
                    TwoFiles::Change(fx.table, fx.memo, mode);
                });
                ASSERT_EQ(code, kFaultExitCode) << "call " << k;
                Recovery r = RecoverAtOpen(fx.table);
                Folder now = testutil::FolderBytes(fx.dir.Path());
                // Killed before the commit: the old state; after the journal went: the new one.
                EXPECT_TRUE(now == fx.Old() || (now == fx.New() && r == Recovery::None))
                    << "mode " << mode << " kill " << int(act) << " at call " << k << " of " << calls;
            }
        }
    }
}

// A change that saves more than the journal keeps in memory (a pack or a
// change of structure rewrites the whole table): the saved bytes go to the
// journal file as they are saved, and a failure or a kill at any call still
// leaves the old files or the new ones.
struct BigChange {
    static constexpr size_t kSize = size_t(3) << 20;
    testutil::TempDir dir;
    std::string table = dir.File("t.dbf");
    std::string memo = dir.File("t.dbt");
    BigChange() {
        testutil::WriteFileBytes(table, Old().at("t.dbf"));
        testutil::WriteFileBytes(memo, Old().at("t.dbt"));
    }
    static Folder Old() {
        std::string t(kSize, 'a');
        for (size_t i = 0; i < kSize; i += 4096) t[i] = char('0' + (i / 4096) % 10);
        return {{"t.dbf", t}, {"t.dbt", std::string(3000, 'm')}};
    }
    static Folder New() { return {{"t.dbf", std::string(kSize - 1000, 'b')}, {"t.dbt", "HEAD"}}; }
    // `journalBytes`: the journal file's size just before the commit.
    static void Change(const std::string& table, const std::string& memo, bool held, uint64_t* journalBytes = nullptr) {
        File t, m;
        t.Open(table, true);
        m.Open(memo, true);
        Journal j(table);
        j.Track(m);
        if (held) j.HoldWrites();
        const std::string all(kSize, 'b');
        j.Write(t, 0, all.data(), all.size());
        j.Truncate(t, kSize - 1000);
        j.Truncate(m, 0);
        j.Write(m, 0, "HEAD", 4);
        if (journalBytes) *journalBytes = testutil::ReadFileBytes(JournalPath(table)).size();
        j.Commit();
    }
};

TEST(Journal, SavedBytesOfALargeChangeGoToTheJournalFileAndStayWhole) {
    for (bool held : {false, true}) {
        {
            BigChange fx;
            uint64_t journalBytes = 0;
            BigChange::Change(fx.table, fx.memo, held, &journalBytes);
            EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), BigChange::New()) << held;
            // Held writes make nothing durable before the commit, yet the
            // saved bytes are already in the journal file, not in memory.
            EXPECT_GE(journalBytes, uint64_t(BigChange::kSize) - (uint64_t(2) << 20)) << held;
        }
        BigChange probe;
        uint64_t calls = CountCalls([&] { BigChange::Change(probe.table, probe.memo, held); });
        for (uint64_t k = 0; k < calls; ++k) {
            BigChange fx;
            ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC, false});
            bool failed = false;
            try {
                BigChange::Change(fx.table, fx.memo, held);
            } catch (const Error&) {
                failed = true;
            }
            DisarmFaultsForTesting();
            EXPECT_TRUE(failed) << "held " << held << " call " << k;
            EXPECT_TRUE(testutil::FolderBytes(fx.dir.Path()) == BigChange::Old()) << "held " << held << " call " << k;
        }
        for (uint64_t k = 0; k < calls; ++k) {
            BigChange fx;
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
                BigChange::Change(fx.table, fx.memo, held);
            });
            ASSERT_EQ(code, kFaultExitCode) << "call " << k;
            Recovery r = RecoverAtOpen(fx.table);
            Folder now = testutil::FolderBytes(fx.dir.Path());
            EXPECT_TRUE(now == BigChange::Old() || (now == BigChange::New() && r == Recovery::None))
                << "held " << held << " kill at call " << k << " of " << calls;
        }
    }
}

// A change that replaces the table file whole by a new one (swapped in by
// name, the old one kept under a second name until the commit) and writes
// the memo in place: a failure or a kill at any call, the swap's link and
// rename included, leaves the old files or the new ones, and nothing beside.
struct SwapChange {
    testutil::TempDir dir, work;
    std::string table = dir.File("t.dbf");
    std::string memo = dir.File("t.dbt");
    std::string fresh = work.File("t.dbf");
    SwapChange() {
        testutil::WriteFileBytes(table, Old().at("t.dbf"));
        testutil::WriteFileBytes(memo, Old().at("t.dbt"));
        testutil::WriteFileBytes(fresh, New().at("t.dbf"));
        ::chmod(table.c_str(), 0640);
    }
    static Folder Old() { return {{"t.dbf", std::string(9000, 'a')}, {"t.dbt", std::string(3000, 'm')}}; }
    static Folder New() { return {{"t.dbf", std::string(5000, 'b')}, {"t.dbt", "HEAD" + std::string(2996, 'm')}}; }
    void Change() {
        File t, m;
        t.Open(table, true);
        m.Open(memo, true);
        Journal j(table);
        j.Write(m, 0, "HEAD", 4);
        if (!j.SwapIn(t, fresh)) throw Error("not swapped");
        j.Commit();
    }
};

TEST(Journal, AFileSwappedInWholeIsUndoneAfterAFailureOrAKillAtAnyCall) {
    {
        SwapChange fx;
        fx.Change();
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), SwapChange::New());
        struct stat st;
        ASSERT_EQ(::stat(fx.table.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // the old file's permissions
    }
    {
        // A file of two names is not swapped: its other name would keep the old bytes.
        SwapChange fx;
        ASSERT_EQ(::link(fx.table.c_str(), fx.work.File("other").c_str()), 0);
        File t;
        t.Open(fx.table, true);
        Journal j(fx.table);
        EXPECT_FALSE(j.SwapIn(t, fx.fresh));
        j.Rollback();
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), SwapChange::Old());
    }
    SwapChange probe;
    const uint64_t calls = CountCalls([&] { probe.Change(); });
    ASSERT_GT(calls, 8u);
    for (uint64_t k = 0; k < calls; ++k) {
        SwapChange fx;
        ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC, false});
        bool failed = false;
        try {
            fx.Change();
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        const Folder now = testutil::FolderBytes(fx.dir.Path());
        // Only the removal of the old file's second name comes after the commit.
        if (failed)
            EXPECT_EQ(now, SwapChange::Old()) << "call " << k;
        else
            EXPECT_EQ(now.at("t.dbf"), SwapChange::New().at("t.dbf")) << "call " << k;
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        for (uint64_t k = 0; k < calls; ++k) {
            SwapChange fx;
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, k, 0, false});
                fx.Change();
            });
            ASSERT_EQ(code, kFaultExitCode) << "call " << k;
            Recovery r = RecoverAtOpen(fx.table);
            Folder now = testutil::FolderBytes(fx.dir.Path());
            now.erase(".t.dbf.dropped");  // a kill after the commit leaves the old file's second name
            EXPECT_TRUE(now == SwapChange::Old() || (now == SwapChange::New() && r == Recovery::None))
                << "kill " << int(act) << " at call " << k << " of " << calls;
        }
    }
}

TEST(Journal, ATornJournalIsIgnoredAndRemoved) {
    TwoFiles fx;
    std::string journal = JournalPath(fx.table);
    EXPECT_EQ(journal, fx.table + "-journal");
    // Killed while writing the journal itself: the header is written last.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no header yet", std::string(512, '\0') + "F\x05\0t.dbf"},
        {"foreign", std::string(600, 'x')},
    };
    for (const auto& c : cases) {
        testutil::WriteFileBytes(journal, c.bytes);
        EXPECT_EQ(RecoverJournal(fx.table), Recovery::Torn) << c.what;
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old()) << c.what;
    }
    // A real journal whose body lost its last bytes no longer matches its header.
    int code = testutil::RunInChild([&] {
        File t;
        t.Open(fx.table, true);
        Journal j(fx.table);
        j.Save(t, 0, 5000);
        j.Flush();
        _exit(kFaultExitCode);
    });
    ASSERT_EQ(code, kFaultExitCode);
    std::string bytes = testutil::ReadFileBytes(journal);
    ASSERT_GT(bytes.size(), 5000u);
    std::string valid = bytes;
    bytes.resize(bytes.size() - 1);
    testutil::WriteFileBytes(journal, bytes);
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::Torn);
    // Whole, it is applied: the table had not been touched, so nothing changes.
    testutil::WriteFileBytes(journal, valid);
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::RolledBack);
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old());
}

// A process that dies after the first bytes of a change: its journal stays.
int DieInAChange(const std::string& table) {
    return testutil::RunInChild([&] {
        File t;
        t.Open(table, true);
        Journal j(table);
        j.Write(t, 0, "ZZZZ", 4);
        _exit(kFaultExitCode);
    });
}

TEST(Journal, ALeftoverJournalInAReadOnlyFolderIsRefusedWithAClearMessage) {
    TwoFiles fx;
    ASSERT_EQ(DieInAChange(fx.table), kFaultExitCode);
    Folder damaged = testutil::FolderBytes(fx.dir.Path());
    ::chmod(fx.dir.Path().c_str(), 0555);
    // As an ordinary user (root writes anywhere).
    int code = testutil::RunInChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
        try {
            RecoverJournal(fx.table);
            _exit(3);
        } catch (const Error& e) {
            std::string m = e.what();
            if (m.find("interrupted") == std::string::npos || m.find("cannot be written") == std::string::npos) _exit(4);
        }
    });
    ::chmod(fx.dir.Path().c_str(), 0700);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), damaged);
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::RolledBack);
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old());
}

TEST(Journal, ANewChangeFirstUndoesALeftoverJournal) {
    TwoFiles fx;
    ASSERT_EQ(DieInAChange(fx.table), kFaultExitCode);
    {
        File t;
        t.Open(fx.table, true);
        Journal j(fx.table);  // recovers first
        j.Write(t, 9999, "!", 1);
        j.Commit();
    }
    Folder want = fx.Old();
    want["t.dbf"][9999] = '!';
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), want);
}

}  // namespace

namespace hostile {

using namespace engine;

uint32_t Crc(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

std::string Le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// A journal whose header and checksums are right, written by hand: a body
// that names `file` (old length `length`) and puts `bytes` back at 0.
// `claimed` overrides the body length the header announces.
std::string MakeJournal(const std::string& body, uint64_t claimed = ~0ull, uint32_t crc = 0) {
    std::string h = "VKJRNL01" + Le(claimed == ~0ull ? body.size() : claimed, 8) + Le(crc ? crc : Crc(body), 4);
    h += Le(Crc(h), 4);
    return h + std::string(512 - h.size(), '\0') + body;
}
std::string Entries(const std::string& file, uint64_t length, const std::string& bytes) {
    return "F" + Le(file.size(), 2) + file + Le(length, 8) + "R" + Le(0, 2) + Le(0, 8) + Le(bytes.size(), 4) + bytes;
}

// The folder's files but the journal and what is kept of it (a sparse
// journal of 64 GiB is not read).
Folder AllButJournals(const std::string& dir) {
    Folder out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("t.dbf-journal", 0) != 0) out[name] = testutil::ReadFileBytes(e.path().string());
    }
    return out;
}

// A file outside the table's folder that a planted journal aims at.
struct Outside {
    testutil::TempDir dir;
    std::string victim = dir.File("victim");
    Outside() { testutil::WriteFileBytes(victim, "precious contents"); }
    bool Intact() const { return testutil::ReadFileBytes(victim) == "precious contents"; }
};

// A change that made a file and set another aside, undone: the new file
// goes, the one set aside comes back under its name.
TEST(Journal, RecoveryRemovesCreatedFilesAndPutsBackFilesSetAside) {
    TwoFiles fx;
    testutil::WriteFileBytes(fx.dir.File("t.ndx"), "new index");
    testutil::WriteFileBytes(fx.dir.File(".t.cdx.dropped"), "old index");
    testutil::WriteFileBytes(JournalPath(fx.table),
                             MakeJournal("N" + Le(5, 2) + "t.ndx" + "M" + Le(5, 2) + "t.cdx"));
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::RolledBack);
    EXPECT_FALSE(std::filesystem::exists(fx.dir.File("t.ndx")));
    EXPECT_FALSE(std::filesystem::exists(fx.dir.File(".t.cdx.dropped")));
    EXPECT_EQ(testutil::ReadFileBytes(fx.dir.File("t.cdx")), "old index");
    // A file of that name made since is not replaced by the one set aside.
    testutil::WriteFileBytes(fx.dir.File(".t.cdx.dropped"), "older");
    testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal("M" + Le(5, 2) + "t.cdx"));
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::RolledBack);
    EXPECT_EQ(testutil::ReadFileBytes(fx.dir.File("t.cdx")), "old index");
}

TEST(HostileJournal, NothingOutsideTheTablesOwnFilesIsWritten) {
    struct Case {
        const char* what;
        std::function<void(TwoFiles&, Outside&)> plant;  // makes the folder and the journal
        const char* message;
    } cases[] = {
        {"an entry through a link to a file elsewhere",
         [](TwoFiles& fx, Outside& out) {
             std::filesystem::remove(fx.memo);
             std::filesystem::create_symlink(out.victim, fx.memo);
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("t.dbt", 3, "XYZ")));
         },
         "t.dbt is a link"},
        {"an entry naming a file of the folder that is not the table's",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(fx.dir.File("notes.txt"), "keep me");
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("notes.txt", 0, "")));
         },
         "notes.txt, which is not one of the table's files"},
        {"an entry naming the parent folder's file",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("..", 0, "")));
         },
         "names no file"},
        {"a created file that is not the table's",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(fx.dir.File("notes.txt"), "keep me");
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal("N" + Le(9, 2) + "notes.txt"));
         },
         "notes.txt, which is not one of the table's files"},
        {"a file set aside in the parent folder",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal("M" + Le(2, 2) + ".."));
         },
         "names no file"},
        {"a region past the file's old end",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("t.dbf", 2, "ABCDEFGH")));
         },
         "beyond the old end of t.dbf"},
        {"an old length far beyond what the journal can fill",
         [](TwoFiles& fx, Outside&) {
             testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("t.dbf", 1ull << 40, "")));
         },
         "longer than the journal can fill"},
        {"a sparse body of 64 GiB",
         [](TwoFiles& fx, Outside&) {
             const std::string j = JournalPath(fx.table);
             testutil::WriteFileBytes(j, MakeJournal("", 64ull << 30, 1));
             ASSERT_EQ(::truncate(j.c_str(), off_t((64ll << 30) + 512)), 0);
         },
         "claims 68719476736 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoFiles fx;
        Outside out;
        c.plant(fx, out);
        const Folder planted = AllButJournals(fx.dir.Path());
        std::string message;
        EXPECT_EQ(RecoverJournal(fx.table, {}, &message), Recovery::Voided);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find("kept as t.dbf-journal.void"), std::string::npos) << message;
        EXPECT_TRUE(out.Intact());
        // Nothing applied, the journal kept aside and never seen again.
        EXPECT_TRUE(std::filesystem::exists(fx.dir.File("t.dbf-journal.void")));
        EXPECT_FALSE(std::filesystem::exists(fx.dir.File("t.dbf-journal")));
        EXPECT_EQ(AllButJournals(fx.dir.Path()), planted);
        EXPECT_EQ(RecoverJournal(fx.table), Recovery::None);
    }
    // A table opened with such a journal beside it opens read-only, saying why.
    TwoFiles fx;
    testutil::WriteFileBytes(fx.dir.File("notes.txt"), "keep me");
    testutil::WriteFileBytes(JournalPath(fx.table), MakeJournal(Entries("notes.txt", 0, "")));
    testutil::WriteFileBytes(fx.table, dbftest::MakeTable(0x03, {{"NAME", 'C', 10}}, {" one       "}));
    try {
        auto d = OpenDriver(fx.dir.Path() + "/", "t.dbf");
        std::string reasons;
        for (const auto& r : d->ReadOnlyReasons()) reasons += r;
        EXPECT_NE(reasons.find("notes.txt"), std::string::npos) << reasons;
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("notes.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testutil::ReadFileBytes(fx.dir.File("notes.txt")), "keep me");
}

TEST(HostileJournal, SomethingElseAtTheJournalsNameIsNamedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string& journal, Outside&)> plant;
        const char* message;
    } cases[] = {
        {"a dangling link", [](const std::string& j, Outside& out) {
             std::filesystem::create_symlink(out.dir.File("nothing"), j);
         }, "t.dbf-journal is a link; nothing was changed"},
        {"a link to a valid journal elsewhere", [](const std::string& j, Outside& out) {
             testutil::WriteFileBytes(out.victim, MakeJournal(Entries("t.dbf", 10000, "ZZZZ")));
             std::filesystem::create_symlink(out.victim, j);
         }, "t.dbf-journal is a link; nothing was changed"},
        {"a FIFO", [](const std::string& j, Outside&) { ASSERT_EQ(::mkfifo(j.c_str(), 0666), 0); },
         "t.dbf-journal is not a regular file"},
        {"a folder", [](const std::string& j, Outside&) { std::filesystem::create_directory(j); },
         "t.dbf-journal is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoFiles fx;
        Outside out;
        const std::string journal = JournalPath(fx.table);
        c.plant(journal, out);
        const std::string victim = testutil::ReadFileBytes(out.victim);
        int code = testutil::RunInChild([&] {
            ::alarm(5);  // a FIFO opened for reading must not block
            try {
                RecoverAtOpen(fx.table);
                _exit(2);
            } catch (const Error& e) {
                if (!std::strstr(e.what(), c.message)) _exit(3);
            }
            // A table's open says the same, not that the table is missing.
            try {
                OpenDriver(fx.dir.Path() + "/", "t.dbf");
                _exit(4);
            } catch (const Error& e) {
                if (!std::strstr(e.what(), c.message)) _exit(5);
            }
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(testutil::ReadFileBytes(out.victim), victim);
        EXPECT_EQ(testutil::ReadFileBytes(fx.table), fx.Old()["t.dbf"]);
        struct stat st;
        EXPECT_EQ(::lstat(journal.c_str(), &st), 0) << "left where it was";
    }
}

TEST(HostileJournal, ALinkPlantedAtTheJournalsNameBeforeItIsCreatedIsNeverFollowed) {
    TwoFiles fx;
    Outside out;
    File t;
    t.Open(fx.table, true);
    Journal j(fx.table);  // nothing to recover
    std::filesystem::create_symlink(out.victim, JournalPath(fx.table));
    try {
        j.Write(t, 0, "ZZZZ", 4);
        ADD_FAILURE() << "written through a link";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("t.dbf-journal is a link; nothing was changed"), std::string::npos)
            << e.what();
    }
    j.Rollback();
    EXPECT_TRUE(out.Intact());
    EXPECT_EQ(testutil::ReadFileBytes(fx.table), fx.Old()["t.dbf"]);
    // A plain file planted there is not taken over either.
    std::filesystem::remove(JournalPath(fx.table));
    Journal k(fx.table, {});
    testutil::WriteFileBytes(JournalPath(fx.table), "planted");
    EXPECT_THROW(k.Write(t, 0, "ZZZZ", 4), Error);
    k.Rollback();
    EXPECT_EQ(testutil::ReadFileBytes(JournalPath(fx.table)), "planted");
    EXPECT_EQ(testutil::ReadFileBytes(fx.table), fx.Old()["t.dbf"]);
}

}  // namespace hostile

namespace change_object {

using namespace engine;

// A change sees its own writes, hands out new space only at the end of a
// file and past its reserved start, refuses a header's stale free-space
// pointer, and undoes a journal another process left before it reads.
TEST(Change, ReadsSeeTheChangeAndSpaceIsGivenOutOnlyAtTheEnd) {
    TwoFiles fx;
    File t, m;
    t.Open(fx.table, true);
    m.Open(fx.memo, true);
    {
        Change c(t, fx.table);
        char buf[8] = {};
        ASSERT_EQ(c.Read(t, 4094, buf, 4), 4u);  // across a page boundary
        EXPECT_EQ(std::string(buf, 4), "aaaa");
        c.Write(t, 4095, "XY", 2);
        ASSERT_EQ(c.Read(t, 4094, buf, 4), 4u);
        EXPECT_EQ(std::string(buf, 4), "aXYa");
        EXPECT_EQ(c.Read(t, 9998, buf, 8), 2u);  // the end of the file
        EXPECT_THROW(c.ReadExact(t, 9998, buf, 8), Error);
        // A write past the end, leaving a gap after the page read short:
        // the gap reads as zeros, not as the end of the file.
        c.Write(t, 12288, "Q", 1);
        ASSERT_EQ(c.Read(t, 9998, buf, 8), 8u);
        EXPECT_EQ(std::string(buf, 8), std::string("aa") + std::string(6, '\0'));

        c.Track(m);
        EXPECT_EQ(c.Allocate(m, 512, 512, 0), 1024u);     // 700 rounded up
        EXPECT_EQ(c.Allocate(m, 512, 512, 0), 1536u);     // after the first, unwritten yet
        EXPECT_EQ(c.Allocate(m, 10, 1, 4096), 4096u);     // never inside the reserved start
        EXPECT_THROW(c.Allocate(t, 512, 512, 0, 512), Error);  // a header pointing into live data
        c.Write(m, 4096, "0123456789", 10);
        c.Commit();
    }
    Folder now = testutil::FolderBytes(fx.dir.Path());
    EXPECT_EQ(now["t.dbf"].substr(4094, 4), "aXYa");
    EXPECT_EQ(now["t.dbt"].size(), 4106u);
    EXPECT_EQ(now.size(), 2u);

    // Not committed: every file as it was, the lock free for the next one.
    const Folder before = testutil::FolderBytes(fx.dir.Path());
    {
        Change c(t, fx.table);
        c.Write(t, 0, "ZZZZ", 4);
        c.Truncate(m, 10);
    }
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), before);

    // A process that died in a change: the next change's first read is of
    // the old bytes.
    ASSERT_EQ(DieInAChange(fx.table), kFaultExitCode);
    ASSERT_EQ(testutil::ReadFileBytes(fx.table).substr(0, 4), "ZZZZ");
    Change c(t, fx.table);
    char head[4];
    c.ReadExact(t, 0, head, 4);
    EXPECT_EQ(std::string(head, 4), "aaaa");
}

}  // namespace change_object
