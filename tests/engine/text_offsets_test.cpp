// Text tables read by record offsets: every file reads as the former
// whole-file reader read it, also where a record crosses the boundary of two
// reads; appends by another process are seen on Refresh; the open's pass
// reports progress and stops when cancelled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "engine/core/messages.h"
#include "engine/table/driver.h"
#include "engine/table/table.h"
#include "tests/support/testutil.h"
#include "tests/support/text_wholefile.h"

using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;

namespace {

constexpr size_t kPiece = size_t(4) << 20;  // the reader's read size: records cross it

std::string Show(const Value& v) {
    std::ostringstream o;
    o << int(v.kind) << ':';
    switch (v.kind) {
    case Value::Null: break;
    case Value::Bool: o << v.b; break;
    case Value::Float: o << v.d << '/' << v.s; break;
    case Value::Text:
    case Value::Bytes: o << v.s; break;
    default: o << v.i; break;
    }
    return o.str();
}

// Every record of a driver as text, read one by one.
std::vector<std::string> Records(engine::TableDriver& d) {
    std::vector<std::string> out;
    std::vector<uint8_t> rec(d.RecordSize());
    for (uint32_t s = 0; s < d.SlotCount(); ++s) {
        if (!d.ReadRecord(s, rec.data())) {
            out.push_back("<none>");
            continue;
        }
        std::string line;
        for (size_t f = 0; f < d.Fields().size(); ++f) line += Show(d.GetValue(rec.data(), int(f))) + "|";
        out.push_back(line);
    }
    return out;
}

// The same, read by a scan (from `first` on).
std::vector<std::string> Scanned(engine::TableDriver& d, uint32_t first = 0) {
    std::vector<std::string> out;
    d.ScanRange(first, d.SlotCount(), [&](uint32_t, const uint8_t* rec) {
        std::string line;
        for (size_t f = 0; f < d.Fields().size(); ++f) line += Show(d.GetValue(rec, int(f))) + "|";
        out.push_back(line);
        return true;
    });
    return out;
}

std::string Describe(engine::TableDriver& d) {
    std::ostringstream o;
    for (const auto& f : d.Fields())
        o << f.Name << ' ' << int(f.Type) << ' ' << f.Size << ' ' << f.Width << ' ' << f.Decimals << ' ' << f.StoredType
          << '\n';
    o << "cp " << d.Codepage().Number() << '\n';
    engine::TableFacts facts = d.Facts();
    o << "from " << int(facts.CodePageFrom) << " present " << facts.RecordsPresent << " header " << facts.HeaderLength
      << " length " << facts.RecordLength << '\n';
    for (const auto& s : facts.Damage) o << "damage " << s << '\n';
    for (const auto& s : d.ReadOnlyReasons()) o << "read-only " << s << '\n';
    return o.str();
}

// The table at `path` read by the engine and by the whole-file reader.
void ExpectReadAsBefore(const std::string& path) {
    auto now = engine::OpenTextTable(path);
    auto before = engine::OpenWholeFileTextTable(path);
    EXPECT_EQ(Describe(*now), Describe(*before));
    ASSERT_EQ(now->SlotCount(), before->SlotCount());
    const std::vector<std::string> expected = Records(*before);
    EXPECT_EQ(Records(*now), expected);
    EXPECT_EQ(Scanned(*now), Scanned(*before));
    const uint32_t middle = now->SlotCount() / 2;
    EXPECT_EQ(Scanned(*now, middle), Scanned(*before, middle));
}

struct FileCase {
    const char* name;
    std::string file;    // the table's file name
    std::string bytes;
    std::string schema;  // a .sch beside it, when not empty
};

// Records of `n` lines each carrying a number, with a quoted line break
// every seventh record; CRLF or LF line ends.
std::string ManyRecords(size_t n, const std::string& eol) {
    std::string s = "Id,Name,Note" + eol;
    for (size_t i = 0; i < n; ++i) {
        s += std::to_string(i) + ",name " + std::to_string(i * 7919 % 1000) + ",";
        s += i % 7 == 0 ? "\"two" + eol + "lines, \"\"quoted\"\"\"" : "plain";
        s += eol;
    }
    return s;
}

// Header and filler records so that the record after them starts `before`
// bytes ahead of the boundary of the first read; then `tail`.
std::string AtBoundary(size_t before, const std::string& tail) {
    std::string s = "A,B\n";
    const std::string filler = "x,yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n";
    while (s.size() + filler.size() < kPiece - before) s += filler;
    s += std::string(kPiece - before - s.size() - 1, 'z') + "\n";
    return s + tail;
}

TEST(TextOffsets, EveryFileReadsAsTheWholeFileReaderReadIt) {
    const std::string big(kPiece + 1000, 'w');
    const std::vector<FileCase> cases = {
        {"quoted line breaks, LF", "t.txt", "A,B,C\n1,\"x\ny\",z\n2,\"\n\",\"\"\n3,\"a,b\",\"\"\"q\"\"\"\n", ""},
        {"quoted line breaks, CRLF", "t.txt", "A,B\r\n1,\"x\r\ny\"\r\n2,b\r\n", ""},
        {"LF only", "t.txt", "A,B\n1,a\n2,b\n", ""},
        {"CR only", "t.txt", "A,B\r1,a\r2,b\r", ""},
        {"last line without a line end", "t.txt", "A,B\r\n1,a\r\n2,b", ""},
        {"header only", "t.txt", "A,B\r\n", ""},
        {"header only without a line end", "t.txt", "A,B", ""},
        {"UTF-8 mark", "t.txt", "\xEF\xBB\xBFName,Город\r\nАнна,Київ\r\n", ""},
        {"UTF-8 text without a mark", "t.txt", "Name,City\nАнна,Київ\nB,Lviv\n", ""},
        {"cp1251 text", "t.txt", "Name,City\n\xCF\xF0\xE8\xE2\xE5\xF2,\xCA\xE8\xE5\xE2\n", ""},
        {"a real U+FFFD in UTF-8", "t.txt", "A\n\xEF\xBF\xBD\xD0\x96\n", ""},
        {"blank lines and an end-of-file mark", "t.txt", "A,B\n\n1,a\n\r\n\n2,b\n\n\x1A", ""},
        {"quote never closed", "t.txt", "A,B\n1,a\n2,\"open\nstill open", ""},
        {"more cells than fields", "t.txt", "A,B\n1,2,3,4\n5\n6,7,8\n", ""},
        {"semicolons in a .csv", "t.csv", "Name;Qty;When\n\"a;b\";1;01.02.2003\nc;2;3/4/2005\n", ""},
        {"a symbol separator", "t.csv", "A¦B\n1¦2\n", ""},
        {"no header line", "t.txt", "\nA,B\n1,2\n", ""},
        {"delimited schema", "goods.txt", "\"Salt\";10;12.50;31.12.1999;T\r\n\"Sugar; fine\";;0.99;01.02.2003;F\r\n",
         "[GOODS]\nFILETYPE=VARYING\nCHARSET=ascii\nDELIMITER=\"\nSEPARATOR=;\n"
         "Field1=Name,CHAR,0,00,00\nField2=Qty,LONGINT,11,00,12\nField3=Price,NUMBER,20,02,23\n"
         "Field4=Arrived,DATE,11,00,43\nField5=Ok,BOOL,1,00,54\n"},
        {"schema without a delimiter", "s.txt", " a ; 1 \n b;2\n",
         "[S]\nFILETYPE=VARYING\nCHARSET=1251\nDELIMITER=\nSEPARATOR=;\nField1=N,CHAR,0,00,0\nField2=Q,LONGINT,5,00,0\n"},
        {"fixed width", "fix.txt", "AB     1.50\r\nCD    -2.00\n\nE\n",
         "[FIX]\nFILETYPE=FIXED\nCHARSET=ANSI\nField1=Code,CHAR,4,00,00\nField2=Amount,NUMBER,8,02,4\n"},
        {"fixed width UTF-8", "fu.txt", "Жук  12\nЯ     3",
         "[FU]\nFILETYPE=FIXED\nCHARSET=UTF8\nField1=Name,CHAR,5,00,0\nField2=N,LONGINT,2,00,5\n"},
        {"many records, CRLF", "t.txt", ManyRecords(3000, "\r\n"), ""},
        {"a line end split by the read boundary", "t.txt", AtBoundary(1, "\r\n1,\"a\r\nb\"\r\n2,c\r\n"), ""},
        {"a CR LF split by the read boundary", "t.txt", AtBoundary(0, "") + "q,\"r\"\r\n2,c\r\n", ""},
        {"a quoted cell across the read boundary", "t.txt", AtBoundary(20, "1,\"" + std::string(40, 'm') + "\n" +
                                                                            std::string(40, 'n') + "\"\n2,c\n"),
         ""},
        {"a record longer than a read", "t.txt", "A,B\n1," + big + "\n2,\"" + big + "\n" + big + "\"\n3,c", ""},
        {"a multi-byte character across the read boundary", "t.txt", AtBoundary(1, "Ж,Ё\n"), ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testutil::WriteFileBytes(dir.File(c.file), c.bytes);
        if (!c.schema.empty())
            testutil::WriteFileBytes(dir.File(c.file.substr(0, c.file.rfind('.')) + ".sch"), c.schema);
        std::string refusedNow, refusedBefore;
        try {
            engine::OpenWholeFileTextTable(dir.File(c.file));
        } catch (const engine::Error& e) {
            refusedBefore = e.what();
        }
        try {
            engine::OpenTextTable(dir.File(c.file));
        } catch (const engine::Error& e) {
            refusedNow = e.what();
        }
        EXPECT_EQ(refusedNow, refusedBefore);
        if (refusedBefore.empty()) ExpectReadAsBefore(dir.File(c.file));
    }
    // An empty file names no fields, as before.
    TempDir dir;
    testutil::WriteFileBytes(dir.File("e.txt"), "");
    EXPECT_THROW(engine::OpenTextTable(dir.File("e.txt")), engine::Error);
}

void AppendBytes(const std::string& path, const std::string& bytes) {
    // Another process appends, as a logger or an export in progress would.
    int code = testutil::RunInChild([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) _exit(2);
        ::close(fd);
    });
    ASSERT_EQ(code, 0);
}

TEST(TextOffsets, RefreshSeesWhatAnotherProcessAppended) {
    struct Case {
        const char* name;
        std::string start;
        std::vector<std::string> appends;  // each followed by a Refresh
    };
    const std::vector<Case> cases = {
        {"whole lines", "A,B\n1,a\n2,b\n", {"3,c\n", "4,d\n5,e\n"}},
        {"a torn last line completed later", "A,B\n1,a\n2,b", {"x\n3,c", "\n", "4,d\n"}},
        {"a torn line of a quoted line break", "A,B\r\n1,\"a\r\n", {"b\"\r\n2,c\r", "\n3,d\r\n"}},
        {"blank lines between", "A,B\n1,a\n\n", {"\n2,b\n\n", "3,c"}},
        {"into a header only", "A,B\n", {"1,a\n"}},
        {"after a header without a line end", "A,B", {"\n1,2\n"}},
        {"a long record crossing reads", "A,B\n1,a\n", {"2," + std::string(kPiece + 5, 'v') + "\n3,c\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("log.txt");
        testutil::WriteFileBytes(path, c.start);
        auto d = engine::OpenTextTable(path);
        for (const std::string& more : c.appends) {
            SCOPED_TRACE(more.substr(0, 20));
            AppendBytes(path, more);
            d->Refresh();
            auto before = engine::OpenWholeFileTextTable(path);
            EXPECT_EQ(Records(*d), Records(*before));
            EXPECT_EQ(Scanned(*d), Scanned(*before));
            EXPECT_EQ(d->Facts().RecordsPresent, before->Facts().RecordsPresent);
            EXPECT_EQ(d->Facts().Damage, before->Facts().Damage);
        }
        if (d->ReadOnly()) continue;  // a quote never closed at open
        // The records read after the appends take changes where the file has them.
        const uint32_t last = d->SlotCount() - 1;
        FieldChanges change(d->Fields().size());
        change[0] = Value::MakeText("edited");
        d->Update(last, change);
        auto again = engine::OpenWholeFileTextTable(path);
        std::vector<std::string> records = Records(*again);
        ASSERT_EQ(records.size(), size_t(last) + 1);
        EXPECT_EQ(records.back().substr(0, 8), "4:edited");
    }
}

TEST(TextOffsets, RefreshReadsAgainWhenTheOldPartChanged) {
    // Same length, other bytes, and more after them: nothing of the old
    // offsets may be kept.
    TempDir dir;
    const std::string path = dir.File("t.txt");
    testutil::WriteFileBytes(path, "A,B\n11,a\n2,bb\n");
    auto d = engine::OpenTextTable(path);
    testutil::WriteFileBytes(path, "A,B\n1,aa\n22,b\n3,c\n");
    d->Refresh();
    auto before = engine::OpenWholeFileTextTable(path);
    EXPECT_EQ(Records(*d), Records(*before));
    // A header line without a line end, completed by another process.
    {
        TempDir other;
        const std::string torn = other.File("h.txt");
        testutil::WriteFileBytes(torn, "A,B");
        auto h = engine::OpenTextTable(torn);
        AppendBytes(torn, ",C\n1,2,3\n");
        h->Refresh();
        EXPECT_EQ(Records(*h), std::vector<std::string>{"4:1|4:2|"});
    }
    // The header changed: the fields stay as opened, a change is refused.
    testutil::WriteFileBytes(path, "X,Y,Z\n1,aa\n22,b\n3,c\n4,d\n");
    d->Refresh();
    EXPECT_EQ(d->Fields().size(), 2u);
    EXPECT_EQ(d->SlotCount(), 4u);
    EXPECT_THROW(d->Delete(0), engine::Error);
}

TEST(TextOffsets, ChangesAfterTheFileChangedInPlace) {
    // Records past the first screen are read from the file when asked. When
    // another program rewrote the file in place, their text at open is gone
    // and a change to them is refused; when it only appended, the change is
    // made.
    std::string start = "A,B\n";
    for (int i = 0; i < 200; ++i) start += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    FieldChanges change(2);
    change[1] = Value::MakeText("mine");
    {
        TempDir dir;
        const std::string path = dir.File("t.txt");
        testutil::WriteFileBytes(path, start);
        auto d = engine::OpenTextTable(path);
        std::string other = start;
        other.replace(other.find("150,v150"), 8, "150,X150");
        testutil::WriteFileBytes(path, other);  // in place, same size
        try {
            d->Update(150, change);
            ADD_FAILURE() << "not refused";
        } catch (const engine::Error& e) {
            EXPECT_EQ(std::string(e.what()).find(engine::TableReplacedMessage("t.txt")), 0u) << e.what();
        }
        EXPECT_EQ(testutil::ReadFileBytes(path), other);
        // A record read before the change is still known and found again.
        d->Update(3, change);
        EXPECT_NE(testutil::ReadFileBytes(path).find("\n3,mine\n"), std::string::npos);
    }
    {
        TempDir dir;
        const std::string path = dir.File("t.txt");
        testutil::WriteFileBytes(path, start);
        auto d = engine::OpenTextTable(path);
        AppendBytes(path, "200,v200\n");
        d->Update(150, change);
        d->Delete(199);
        std::string expected = start;
        expected.replace(expected.find("150,v150"), 8, "150,mine");
        expected.erase(expected.find("199,v199\n"), 9);
        EXPECT_EQ(testutil::ReadFileBytes(path), expected + "200,v200\n");
        // The picture shows this table's changes, not the other's, until Refresh.
        EXPECT_EQ(d->SlotCount(), 200u);
        std::vector<uint8_t> rec(d->RecordSize());
        EXPECT_FALSE(d->ReadRecord(199, rec.data()));
        ASSERT_TRUE(d->ReadRecord(150, rec.data()));
        EXPECT_EQ(d->GetValue(rec.data(), 1).s, "mine");
        d->Refresh();
        EXPECT_EQ(d->SlotCount(), 200u);
        EXPECT_EQ(Records(*d), Records(*engine::OpenWholeFileTextTable(path)));
    }    {
        // Cut short in place: what lies past the new end reads blank, and a
        // change to it is refused.
        TempDir dir;
        const std::string path = dir.File("t.txt");
        testutil::WriteFileBytes(path, start);
        auto d = engine::OpenTextTable(path);
        ASSERT_EQ(::truncate(path.c_str(), 100), 0);
        EXPECT_EQ(Records(*d).size(), 200u);
        EXPECT_EQ(Scanned(*d).size(), 200u);
        std::vector<uint8_t> rec(d->RecordSize());
        ASSERT_TRUE(d->ReadRecord(190, rec.data()));
        EXPECT_TRUE(d->GetValue(rec.data(), 0).IsNull());
        EXPECT_THROW(d->Update(190, change), engine::Error);
        EXPECT_EQ(testutil::ReadFileBytes(path), start.substr(0, 100));
    }
}

TEST(TextOffsets, TheOpenReportsProgressAndStopsWhenCancelled) {
    TempDir dir;
    const std::string path = dir.File("big.txt");
    const std::string bytes = ManyRecords(400000, "\n");  // three reads
    ASSERT_GT(bytes.size(), 2 * kPiece);
    testutil::WriteFileBytes(path, bytes);

    engine::Progress progress;
    engine::OpenOptions options;
    options.OpenProgress = &progress;
    auto d = engine::OpenTextTable(path, options);
    EXPECT_EQ(progress.Total(), bytes.size());
    EXPECT_EQ(progress.Done(), progress.Total());
    EXPECT_EQ(d->SlotCount(), 400000u);
    d.reset();

    // Cancelled: the open stops with Cancelled, through the data set too, and
    // leaves nothing behind.
    progress.Cancel();
    EXPECT_THROW(engine::OpenTextTable(path, options), engine::Cancelled);
    engine::Table t;
    t.SetDatabaseName(dir.Path() + "/");
    t.SetTableName("big.txt");
    {
        engine::ProgressScope scope(t, &progress);
        EXPECT_THROW(t.Open(), engine::Cancelled);
    }
    EXPECT_FALSE(t.Active());
    EXPECT_EQ(testutil::FolderBytes(dir.Path()).size(), 1u);
    progress.Reset();
    {
        engine::ProgressScope scope(t, &progress);
        t.Open();
    }
    EXPECT_EQ(t.RecordCount(), 400000);
    EXPECT_EQ(progress.Fraction(), 1.0);
}

}  // namespace
