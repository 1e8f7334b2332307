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
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/types.h"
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
        EXPECT_TRUE(failed) << "call " << k;
        Folder now = testutil::FolderBytes(dir.Path());
        // The folder fsync comes after the rename: by then the new file is in place.
        EXPECT_TRUE(now == Folder({{"t.csv", "old"}}) || (k + 1 == calls && now == Folder({{"t.csv", "new contents"}})))
            << "call " << k;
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
    static void Change(const std::string& table, const std::string& memo) {
        File t, m;
        t.Open(table, true);
        m.Open(memo, true);
        Journal j(table);
        j.Track(m);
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
    TwoFiles fx;
    TwoFiles::Change(fx.table, fx.memo);
    EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.New());
    EXPECT_EQ(RecoverJournal(fx.table), Recovery::None);
}

TEST(Journal, AFailedCallAnywhereLeavesEveryFileAsItWas) {
    TwoFiles probe;
    uint64_t calls = CountCalls([&] { TwoFiles::Change(probe.table, probe.memo); });
    ASSERT_GT(calls, 8u);
    for (int err : {ENOSPC, EIO, EROFS}) {
        for (uint64_t k = 0; k < calls; ++k) {
            TwoFiles fx;
            ArmFaultsForTesting({FaultPlan::Fail, k, err, false});
            bool failed = false;
            try {
                TwoFiles::Change(fx.table, fx.memo);
            } catch (const Error& e) {
                failed = std::string(e.what()).find(std::strerror(err)) != std::string::npos;
            }
            DisarmFaultsForTesting();
            EXPECT_TRUE(failed) << "errno " << err << " at call " << k;
            EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), fx.Old()) << "errno " << err << " at call " << k;
        }
    }
}

TEST(Journal, AKillAtAnyCallIsUndoneByRecovery) {
    TwoFiles probe;
    uint64_t calls = CountCalls([&] { TwoFiles::Change(probe.table, probe.memo); });
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        for (uint64_t k = 0; k < calls; ++k) {
            TwoFiles fx;
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, k, 0, false});
                TwoFiles::Change(fx.table, fx.memo);
            });
            ASSERT_EQ(code, kFaultExitCode) << "call " << k;
            Recovery r = RecoverAtOpen(fx.table);
            Folder now = testutil::FolderBytes(fx.dir.Path());
            // Killed before the commit: the old state; after the journal went: the new one.
            EXPECT_TRUE(now == fx.Old() || (now == fx.New() && r == Recovery::None))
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
