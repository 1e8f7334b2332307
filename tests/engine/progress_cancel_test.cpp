// Long work on a table reports progress and can be cancelled: a cancelled
// sort, order or filter leaves the view, the current record and the settings
// as they were; work run to its end reports all of its steps. The table is
// large enough for the sort to split its work between threads, so the order
// that sort gives is checked against a plain reference here as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/table/table.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::Progress;
using engine::ProgressScope;
using engine::SortOrder;
using engine::Table;
using testutil::DbfFixture;
using testutil::TempDir;

namespace {

constexpr int kRecords = 70000;

// ID numbers the records 0..; NAME takes many distinct texts with repeats,
// AMOUNT few distinct numbers (long runs of ties), negative ones among them;
// every 97th record is deleted.
DbfFixture Large() {
    DbfFixture f;
    f.columns = {{"ID", 'N', 7}, {"NAME", 'C', 8}, {"AMOUNT", 'N', 9, 2}};
    uint32_t x = 12345;
    auto next = [&] { return x = x * 1103515245u + 12345u; };
    for (int i = 0; i < kRecords; ++i) {
        std::string name;
        uint32_t r = next() >> 8;
        int len = int(r % 6) + 1;
        for (int k = 0; k < len; ++k) name += char('A' + (next() >> 12) % 26);
        if (i % 13 == 0) name.clear();  // blanks come first
        char amount[16];
        std::snprintf(amount, sizeof amount, "%.2f", double(int((next() >> 10) % 2000) - 1000) / 4);
        f.records.push_back({std::to_string(i), name, i % 11 == 0 ? "" : amount});
        f.deleted.push_back(i % 97 == 5);
    }
    return f;
}

struct Opened {
    TempDir dir;
    Table t;
    Opened() {
        Large().Write(dir.File("t.dbf"));
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.dbf");
        t.Open();
    }
    // The IDs in row order, and everything a cancelled change must leave.
    struct Snapshot {
        std::vector<long> ids;
        int recNo, sortField, order;
        SortOrder sortOrder;
        std::string filter;
        bool filtered;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot Take() {
        Snapshot s{{}, t.RecNo(), t.SortField(), t.CurrentOrder(), t.GetSortOrder(), t.Filter(), t.Filtered()};
        const int id = t.FindField("ID");
        const int n = t.RecordCount();
        s.ids.reserve(size_t(n));
        for (int r = 0; r < n; ++r) s.ids.push_back(long(t.GetValue(r, id).i));
        return s;
    }
};

struct Operation {
    const char* name;
    std::function<void(Table&)> run;
};

// Each of the long operations, starting from a view that is filtered, sorted
// and away from its first row.
const Operation kOperations[] = {
    {"sort by text", [](Table& t) { t.Sort(t.FindField("NAME"), SortOrder::Ascending); }},
    {"sort by number", [](Table& t) { t.Sort(t.FindField("AMOUNT"), SortOrder::Descending); }},
    {"back to table order", [](Table& t) { t.Sort(-1, SortOrder::None); }},
    {"new filter text", [](Table& t) { t.SetFilter("AMOUNT<'0'"); }},
    {"filter off", [](Table& t) { t.SetFiltered(false); }},
    {"filter options", [](Table& t) { t.SetFilterOptions(engine::foCaseInsensitive); }},
};

void Prepare(Table& t) {
    t.SetFilter("AMOUNT>'-100'");
    t.SetFiltered(true);
    t.Sort(t.FindField("AMOUNT"), SortOrder::Ascending);
    t.MoveTo(1234);
}

}  // namespace

TEST(TableProgress, CancelledWorkLeavesTheViewAsItWasAndFinishedWorkReachesTheEnd) {
    Opened o;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        Prepare(o.t);
        const Opened::Snapshot before = o.Take();
        ASSERT_EQ(before.recNo, 1234);

        Progress progress;
        progress.Cancel();
        {
            ProgressScope scope(o.t, &progress);
            EXPECT_THROW(op.run(o.t), engine::Cancelled);
        }
        EXPECT_TRUE(o.Take() == before);

        progress.Reset();
        {
            ProgressScope scope(o.t, &progress);
            op.run(o.t);
        }
        EXPECT_GT(progress.Total(), 0u);
        EXPECT_EQ(progress.Done(), progress.Total());
        EXPECT_FALSE(o.Take() == before);
    }
}

TEST(TableProgress, ASortCancelledHalfwayKeepsTheOldOrder) {
    // The collation runs between reading the keys and putting the records in
    // order: cancelling there stops the sort after half of its work.
    Opened o;
    Prepare(o.t);
    const Opened::Snapshot before = o.Take();
    Progress progress;
    uint64_t doneAtCollation = 0;
    o.t.SetTextCollation([&](const std::vector<std::string_view>& texts) {
        doneAtCollation = progress.Done();
        progress.Cancel();
        std::vector<uint32_t> ranks(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) ranks[i] = uint32_t(i);
        return ranks;
    });
    {
        ProgressScope scope(o.t, &progress);
        EXPECT_THROW(o.t.Sort(o.t.FindField("NAME"), SortOrder::Descending), engine::Cancelled);
    }
    EXPECT_EQ(doneAtCollation * 2, progress.Total());
    EXPECT_TRUE(o.Take() == before);
    EXPECT_EQ(o.t.GetText(o.t.FindField("ID")), std::to_string(before.ids[1234]));
}

TEST(TableProgress, FindAndExportStopWhenCancelled) {
    Opened o;
    const int name = o.t.FindField("NAME");
    Progress progress;
    progress.Cancel();
    ProgressScope scope(o.t, &progress);
    EXPECT_THROW(o.t.Find("QQQQQQ", {name}, 0), engine::Cancelled);
    EXPECT_THROW(o.t.ScanRows(0, 1000, [](int, const uint8_t*) { return true; }), engine::Cancelled);

    progress.Reset();
    EXPECT_EQ(o.t.Find("no such text", {name}, 0), -1);
    EXPECT_EQ(progress.Done(), progress.Total());
    EXPECT_GT(progress.Total(), 0u);
}

TEST(TableSort, ALargeSortSplitBetweenThreadsGivesTheStableOrder) {
    Opened o;
    Table& t = o.t;
    const int id = t.FindField("ID"), name = t.FindField("NAME"), amount = t.FindField("AMOUNT");
    struct Row {
        long id;
        std::string name;
        double amount;
        bool amountBlank;
    };
    std::vector<Row> rows;
    t.ScanRows(0, t.RecordCount(), [&](int, const uint8_t* rec) {
        engine::Value a = t.Driver()->GetValue(rec, amount);
        engine::Value n = t.Driver()->GetValue(rec, name);
        rows.push_back({long(t.Driver()->GetValue(rec, id).i), n.kind == engine::Value::Null ? "" : n.s,
                        a.kind == engine::Value::Float ? a.d : double(a.i), a.kind == engine::Value::Null});
        return true;
    });
    ASSERT_EQ(int(rows.size()), kRecords - (kRecords + 91) / 97);

    auto idsOf = [](const std::vector<Row>& r) {
        std::vector<long> ids;
        for (const Row& x : r) ids.push_back(x.id);
        return ids;
    };
    auto viewIds = [&] { return o.Take().ids; };

    std::vector<Row> byName = rows;
    std::stable_sort(byName.begin(), byName.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    t.Sort(name, SortOrder::Ascending);
    EXPECT_TRUE(viewIds() == idsOf(byName));

    std::vector<Row> byAmountDown = rows;
    std::stable_sort(byAmountDown.begin(), byAmountDown.end(), [](const Row& a, const Row& b) {
        if (a.amountBlank != b.amountBlank) return b.amountBlank;  // blanks last when descending
        return !a.amountBlank && a.amount > b.amount;
    });
    t.Sort(amount, SortOrder::Descending);
    EXPECT_TRUE(viewIds() == idsOf(byAmountDown));
}

namespace {

struct Recorder : engine::TableObserver {
    std::vector<engine::TableEvent> events;
    void TableChanged(Table&, engine::TableEvent event) override { events.push_back(event); }
};

}  // namespace

TEST(TableWork, WorkOnAnotherThreadIsCancelledFromHereAndToldWhenItEnds) {
    Opened o;
    Prepare(o.t);
    const Opened::Snapshot before = o.Take();
    Recorder recorder;
    o.t.AddObserver(&recorder);

    // The worker's sort waits in the collation until this thread has asked
    // it to stop.
    Progress progress;
    std::promise<void> reached, cancelled;
    o.t.SetTextCollation([&](const std::vector<std::string_view>& texts) {
        reached.set_value();
        cancelled.get_future().wait();
        return std::vector<uint32_t>(texts.size(), 0);
    });
    o.t.BeginWork();
    std::exception_ptr failure;
    std::thread worker([&] {
        ProgressScope scope(o.t, &progress);
        try {
            o.t.Sort(o.t.FindField("NAME"), SortOrder::Ascending);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    reached.get_future().wait();
    EXPECT_TRUE(o.t.Busy());
    progress.Cancel();
    cancelled.set_value();
    worker.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), engine::Cancelled);
    o.t.EndWork();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(o.Take() == before);

    // Finished work is told once it ends, not before.
    o.t.SetTextCollation({});
    o.t.BeginWork();
    std::thread([&] { o.t.Sort(o.t.FindField("AMOUNT"), SortOrder::Descending); }).join();
    EXPECT_TRUE(recorder.events.empty());
    o.t.EndWork();
    EXPECT_FALSE(o.t.Busy());
    EXPECT_EQ(recorder.events, std::vector<engine::TableEvent>{engine::TableEvent::DataSetChanged});
    o.t.RemoveObserver(&recorder);
}
