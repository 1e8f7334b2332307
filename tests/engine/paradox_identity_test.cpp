// Paradox records keep their identity while others change the table: locks
// and posts follow the record (by key, or by its bytes in unkeyed tables),
// and a record that went or changed under a lock is refused without a write.
// Two drivers on one file stand for two programs (their locks conflict as
// between processes); the last tests use real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/table/driver.h"
#include "engine/table/table.h"
#include "engine/io/file.h"
#include "engine/paradox/paradox_format.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;
namespace px = engine::paradox;

namespace {

constexpr const char* kChanged = "The record has been changed by another user.";
constexpr const char* kDeleted = "The record has been deleted by another user.";

std::string Key(int n) {
    char k[9] = {};
    snprintf(k, sizeof k, "K%04d", n);
    return std::string(k, 8);
}

std::string Record(int n) {
    std::string r = Key(n) + "xxxx";
    px::EncodeInt(n, reinterpret_cast<uint8_t*>(&r[8]), 4);
    return r;
}

// Keys K0010, K0020, ... K0200 with Val = the key's number, 8 to a block.
template <class Dir>
std::string MakeTable(const Dir& dir, bool keyed) {
    std::vector<std::string> recs;
    for (int i = 1; i <= 20; ++i) recs.push_back(Record(i * 10));
    std::string path = dir.File(keyed ? "keyed.db" : "plain.db");
    testutil::WriteFileBytes(path, pxtest::MiniTable({{px::pxAlpha, 8, "Key"}, {px::pxLong, 4, "Val"}}, recs, 1252, 8,
                                                     keyed ? 1 : 0));
    if (keyed) testutil::WriteFileBytes(dir.File("keyed.px"), pxtest::MiniPx(8));
    return path;
}

FieldChanges Set(int field, Value v) {
    FieldChanges c(2);
    c[size_t(field)] = std::move(v);
    return c;
}

// Key -> Val of every record, in chain order.
std::vector<std::pair<std::string, int64_t>> Contents(const std::string& path) {
    auto d = engine::OpenParadox(path);
    std::vector<std::pair<std::string, int64_t>> out;
    d->Scan([&](uint32_t, const uint8_t* rec) {
        engine::RawValue k, v;
        d->GetRaw(rec, 0, k);
        d->GetRaw(rec, 1, v);
        out.emplace_back(std::string(k.p, k.n), v.i);
        return true;
    });
    return out;
}

std::string Snapshot(const TempDir& dir) {
    std::string all;
    for (const char* f : {"keyed.db", "keyed.px", "plain.db"})
        if (std::filesystem::exists(dir.File(f))) all += testutil::ReadFileBytes(dir.File(f)) + "|";
    return all;
}

TEST(ParadoxIdentity, PostsFollowTheLockedRecordOrAreRefused) {
    // A locks K0060 (slot 5); B then changes the table; A posts Val = 999.
    struct Case {
        const char* name;
        bool keyed;
        std::function<void(engine::TableDriver&)> other;
        const char* refusal;  // nullptr: the post lands on K0060
    } cases[] = {
        {"keyed, inserts before it", true,
         [](engine::TableDriver& b) {
             for (int i = 0; i < 12; ++i) b.Append(Set(0, Value::MakeText("A" + std::to_string(100 + i))));
         },
         nullptr},
        {"keyed, deletes before it", true,
         [](engine::TableDriver& b) {
             b.Lock(0);
             b.Delete(0);
             b.Unlock(0);
             b.Lock(0);
             b.Delete(0);
             b.Unlock(0);
         },
         nullptr},
        {"unkeyed, deletes before it", false,
         [](engine::TableDriver& b) {
             b.Lock(1);
             b.Delete(1);
             b.Unlock(1);
         },
         nullptr},
        // Programs that do not lock: the post is refused and writes nothing.
        {"keyed, deleted", true, [](engine::TableDriver& b) { b.Delete(5); }, kDeleted},
        {"keyed, changed", true, [](engine::TableDriver& b) { b.Update(5, Set(1, Value::MakeInt(7))); }, kChanged},
        {"unkeyed, deleted", false, [](engine::TableDriver& b) { b.Delete(5); }, kDeleted},
        {"unkeyed, changed", false, [](engine::TableDriver& b) { b.Update(5, Set(1, Value::MakeInt(7))); }, kChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = MakeTable(dir, c.keyed);
        auto a = engine::OpenParadox(path), b = engine::OpenParadox(path);
        ASSERT_FALSE(a->ReadOnly());
        a->Lock(5);
        c.other(*b);
        if (c.name == std::string("keyed, inserts before it")) {
            // B cannot take the record A holds at its new place.
            EXPECT_THROW(b->Lock(17), engine::Error);
        }
        auto before = Contents(path);
        std::string bytes = Snapshot(dir);
        try {
            a->Update(5, Set(1, Value::MakeInt(999)));
            EXPECT_EQ(c.refusal, nullptr) << "posted";
        } catch (const engine::Error& e) {
            EXPECT_STREQ(e.what(), c.refusal ? c.refusal : "(no error)");
        }
        a->Unlock(5);
        auto after = Contents(path);
        if (c.refusal) {
            EXPECT_EQ(Snapshot(dir), bytes);
            continue;
        }
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            bool target = after[i].first == "K0060";
            EXPECT_EQ(after[i].second, target ? 999 : before[i].second) << after[i].first;
        }
    }
}

// Runs fn in a child process; returns its exit status (0: fn returned true).
int InChild(const std::function<bool()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = fn();
        } catch (const std::exception& e) {
            fprintf(stderr, "child: %s\n", e.what());
        }
        _exit(ok ? 0 : 1);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ParadoxIdentity, TwoProcessesAppendToAKeyedTable) {
    pxtest::MemoryDir dir;
    std::string path = MakeTable(dir, true);
    const int perProcess = 1000;
    std::vector<pid_t> kids;
    for (char who : {'P', 'Q'}) {
        kids.push_back(InChild([&, who] {
            auto d = engine::OpenParadox(path);
            for (int i = 0; i < perProcess; ++i) {
                // Interleaved keys: both processes insert all over the table.
                char k[9];
                snprintf(k, sizeof k, "%c%04d", i % 2 ? 'B' : 'M', i * 2 + (who == 'Q'));
                d->Append(Set(0, Value::MakeText(k)));
            }
            return true;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
    auto rows = Contents(path);
    EXPECT_EQ(rows.size(), size_t(20 + 2 * perProcess));
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end(),
                                 [](const auto& x, const auto& y) { return x.first == y.first; }),
              rows.end());
    EXPECT_EQ(pxtest::PxlibDump(path).substr(0, 13), "records " + std::to_string(20 + 2 * perProcess) + "\n");
}

TEST(ParadoxIdentity, TwoProcessesEditOneRecord) {
    // Each process adds 1 to K0060's Val 150 times under the record lock.
    pxtest::MemoryDir dir;
    std::string path = MakeTable(dir, true);
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
        kids.push_back(InChild([&] {
            auto d = engine::OpenParadox(path);
            std::vector<uint8_t> rec(d->RecordSize());
            for (int done = 0; done < 150;) {
                try {
                    d->Lock(5);
                } catch (const engine::Error&) {
                    usleep(200);
                    continue;
                }
                if (!d->ReadRecord(5, rec.data())) return false;
                int64_t v = d->GetValue(rec.data(), 1).i;
                d->Update(5, Set(1, Value::MakeInt(v + 1)));
                d->Unlock(5);
                ++done;
            }
            return true;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
    auto rows = Contents(path);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[5], (std::pair<std::string, int64_t>("K0060", 60 + 300)));
}

TEST(ParadoxIdentity, AnotherProcessShiftsAndDeletesUnderAHeldRecord) {
    TempDir dir;
    std::string path = MakeTable(dir, true);
    auto a = engine::OpenParadox(path);
    a->Lock(5);   // K0060
    a->Lock(10);  // K0110
    // Another process inserts keys that sort first (splitting blocks), fails
    // to take the held records, and deletes K0110 as a program that does
    // not lock would.
    EXPECT_EQ(Wait(InChild([&] {
                  auto b = engine::OpenParadox(path);
                  for (int i = 0; i < 30; ++i) b->Append(Set(0, Value::MakeText("A" + std::to_string(100 + i))));
                  try {
                      b->Lock(35);
                      return false;
                  } catch (const engine::Error& e) {
                      if (std::string(e.what()) != engine::kRecordLocked) return false;
                  }
                  b->Delete(40);
                  return true;
              })),
              0);
    a->Update(5, Set(1, Value::MakeInt(999)));
    try {
        a->Update(10, Set(1, Value::MakeInt(999)));
        ADD_FAILURE() << "posted on a deleted record";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), kDeleted);
    }
    auto rows = Contents(path);
    ASSERT_EQ(rows.size(), 49u);
    for (const auto& [key, val] : rows) EXPECT_EQ(val == 999, key == "K0060") << key;
}

// A window shows a record; another process changes the key of a later
// record so that it sorts just before the shown one (the shown record moves
// one slot on). An edit or a delete started on the stale row must land on
// the shown record or be refused, never on the other process's record.
TEST(ParadoxIdentity, AKeyMovedBeforeTheShownRecordByAnotherProcess) {
    enum Action { EditIt, DeleteIt };
    for (Action action : {EditIt, DeleteIt}) {
        SCOPED_TRACE(action == EditIt ? "edit" : "delete");
        TempDir dir;
        std::string path = MakeTable(dir, true);
        engine::Table a;
        a.SetDatabaseName(dir.Path() + "/");
        a.SetTableName("keyed.db");
        a.Open();
        a.MoveTo(4);  // K0050
        ASSERT_EQ(a.GetValue(0).s, "K0050");
        ASSERT_EQ(Wait(InChild([&] {
                      auto b = engine::OpenParadox(path);
                      b->Lock(6);  // K0070, now K0045
                      b->Update(6, Set(0, Value::MakeText("K0045")));
                      return true;
                  })),
                  0);
        const std::string before = Snapshot(dir);
        try {
            if (action == EditIt) {
                a.Edit();
                a.SetValue(1, Value::MakeInt(777));
                a.Post();
            } else {
                a.Delete();
            }
        } catch (const engine::Error& e) {
            EXPECT_STREQ(e.what(), kChanged);
            EXPECT_EQ(Snapshot(dir), before) << "a refused change wrote";
            continue;
        }
        // Carried out: on the shown record only.
        auto rows = Contents(path);
        bool sawShown = false;
        for (const auto& [key, val] : rows) {
            if (key == "K0045") {
                EXPECT_EQ(val, 70) << "the other process's record was changed";
            }
            if (key == "K0050") {
                sawShown = true;
                EXPECT_EQ(action, EditIt) << "the shown record is still there after its delete";
                EXPECT_EQ(val, 777);
            }
        }
        EXPECT_EQ(sawShown, action == EditIt);
        EXPECT_EQ(rows.size(), action == EditIt ? 20u : 19u);
    }
}

// Two processes on one keyed table: B keeps moving the keys of its records
// in among A's records and back, while A edits its own records through a
// table window's row (shown a while, edited, posted). Every post of A lands
// on the record A showed or is refused as changed by another user (the row
// moved meanwhile), none lands on B's records, and every key change of B
// lands on B's record.
TEST(ParadoxIdentity, OneProcessChangesKeysWhileTheOtherEditsOtherRecords) {
    TempDir dir;
    std::string path = MakeTable(dir, true);  // A: K0010..K0100, B: K0110..K0200 (Val: the number)
    const int rounds = 20;
    pid_t b = InChild([&] {
        auto d = engine::OpenParadox(path);
        std::vector<uint8_t> rec(d->RecordSize());
        for (int r = 0; r < rounds; ++r) {
            for (int v = 110; v <= 200; v += 10) {
                // Between A's keys (K0015..K0105) on odd rounds, back home on even ones.
                const int to = r % 2 == 0 ? v - 95 : v;
                for (int tries = 0;; ++tries) {
                    uint32_t slot = 0;
                    d->Refresh();
                    while (slot < d->SlotCount() && (d->ReadRecord(slot, rec.data()), d->GetValue(rec.data(), 1).i != v))
                        ++slot;
                    if (slot == d->SlotCount()) return false;
                    try {
                        d->Lock(slot);
                        d->Update(slot, Set(0, Value::MakeText(Key(to).substr(0, 5))));
                        d->Unlock(slot);
                        break;
                    } catch (const engine::Error&) {
                        d->Unlock(slot);
                        if (tries > 1000) return false;
                        usleep(100);
                    }
                }
            }
        }
        return true;
    });
    pid_t a = InChild([&] {
        engine::Table t;
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("keyed.db");
        t.Open();
        std::map<std::string, int> posted;
        for (int i = 0; i < 200; ++i) {
            t.Refresh();
            const std::string mine = Key(10 * (1 + i % 10)).substr(0, 5);
            int row = 0;
            for (; row < t.RecordCount(); ++row) {
                t.MoveTo(row);
                if (t.GetValue(0).s == mine) break;
            }
            if (row == t.RecordCount()) return false;
            usleep(2000);  // the row is shown a while: B moves keys meanwhile
            try {
                t.Edit();
                t.SetValue(1, Value::MakeInt(t.GetValue(1).i + 1000));
                t.Post();
                ++posted[mine];
            } catch (const engine::Error& e) {
                t.Cancel();
                if (std::string(e.what()) != kChanged && std::string(e.what()) != engine::kRecordLocked) return false;
            }
        }
        // What A posted is on A's records: each one's Val grew by 1000 per post.
        auto d = engine::OpenParadox(path);
        std::vector<uint8_t> rec(d->RecordSize());
        for (uint32_t s = 0; s < d->SlotCount(); ++s) {
            d->ReadRecord(s, rec.data());
            const std::string key = d->GetValue(rec.data(), 0).s;
            const int64_t val = d->GetValue(rec.data(), 1).i;
            if (val % 1000 >= 110) continue;  // B's; checked below
            if (val != std::stoi(key.substr(1)) + 1000 * int64_t(posted[key])) {
                fprintf(stderr, "%s holds %lld after %d posts\n", key.c_str(), (long long)val, posted[key]);
                return false;
            }
        }
        return true;
    });
    EXPECT_EQ(Wait(b), 0);
    EXPECT_EQ(Wait(a), 0);
    // B's records: their own values, under the keys B gave them last.
    auto rows = Contents(path);
    ASSERT_EQ(rows.size(), 20u);
    int bs = 0;
    for (const auto& [key, val] : rows) {
        if (val % 1000 < 110) continue;
        ++bs;
        EXPECT_EQ(val, std::stoi(key.substr(1))) << key << ": B's record changed by A, or a key change went astray";
    }
    EXPECT_EQ(bs, 10);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
}

}  // namespace
