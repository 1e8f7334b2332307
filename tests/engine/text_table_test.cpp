// Text tables: comma-separated text with a header line, and .SCH schemas for
// delimited and fixed-width files; edits rewrite the file whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/driver.h"
#include "engine/file.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;

namespace {

Value Get(engine::TableDriver& d, uint32_t slot, int field) {
    std::vector<uint8_t> rec(d.RecordSize());
    EXPECT_TRUE(d.ReadRecord(slot, rec.data()));
    return d.GetValue(rec.data(), field);
}

FieldChanges Changes(engine::TableDriver& d, std::initializer_list<std::pair<int, Value>> list) {
    FieldChanges c(d.Fields().size());
    for (const auto& [f, v] : list) c[size_t(f)] = v;
    return c;
}

TEST(TextTable, Rfc4180WithAHeaderLine) {
    TempDir dir;
    std::string path = dir.File("people.txt");
    testutil::WriteFileBytes(path,
                             "Name,\"City, Country\",Note\r\n"
                             "Анна,\"Москва, Россия\",\"said \"\"hi\"\"\"\r\n"
                             "Boris,,\"two\r\nlines\"\r\n"
                             "\r\n"
                             "Vera,Kyiv\r\n");
    auto d = engine::OpenDriver(dir.Path() + "/", "people.txt");
    ASSERT_EQ(d->Fields().size(), 3u);
    EXPECT_EQ(d->Fields()[1].Name, "City, Country");
    for (const auto& f : d->Fields()) EXPECT_EQ(f.Type, engine::ftString);
    EXPECT_EQ(d->Codepage().Number(), 65001);
    ASSERT_EQ(d->SlotCount(), 3u);
    EXPECT_EQ(Get(*d, 0, 0).s, "Анна");
    EXPECT_EQ(Get(*d, 0, 2).s, "said \"hi\"");
    EXPECT_TRUE(Get(*d, 1, 1).IsNull());
    EXPECT_EQ(Get(*d, 1, 2).s, "two\r\nlines");
    EXPECT_TRUE(Get(*d, 2, 2).IsNull());  // short line: missing cells blank

    // Edits rewrite the file; the result reads back the same.
    d->Update(2, Changes(*d, {{2, Value::MakeText("a, b")}}));
    d->Append(Changes(*d, {{0, Value::MakeText("Олег")}, {1, Value::MakeText("\"Q\"")}}));
    d->Delete(1);
    auto again = engine::OpenTextTable(path);
    ASSERT_EQ(again->SlotCount(), 3u);
    EXPECT_EQ(Get(*again, 1, 2).s, "a, b");
    EXPECT_EQ(Get(*again, 2, 0).s, "Олег");
    EXPECT_EQ(Get(*again, 2, 1).s, "\"Q\"");
    EXPECT_EQ(Get(*again, 0, 1).s, "Москва, Россия");
    // No temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".vk-tmp"));
}

TEST(TextTable, AnsiTextWithoutHeaderProblems) {
    TempDir dir;
    std::string path = dir.File("ansi.TXT");
    testutil::WriteFileBytes(path, "A,B\n\xCF\xF0\xE8\xE2\xE5\xF2,1\n");  // "Привет" in cp1251
    auto d = engine::OpenTextTable(path);
    EXPECT_EQ(d->Codepage().Number(), 1251);
    EXPECT_EQ(Get(*d, 0, 0).s, "Привет");
    d->Update(0, Changes(*d, {{1, Value::MakeText("2")}}));
    EXPECT_EQ(testutil::ReadFileBytes(path), "A,B\n\xCF\xF0\xE8\xE2\xE5\xF2,2\n");  // line ends kept
    // An empty file names no fields.
    testutil::WriteFileBytes(dir.File("empty.txt"), "");
    EXPECT_THROW(engine::OpenTextTable(dir.File("empty.txt")), engine::Error);
}

TEST(TextTable, DelimitedSchema) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("goods.sch"),
                             "[GOODS]\r\nFILETYPE=VARYING\r\nCHARSET=ascii\r\nDELIMITER=\"\r\nSEPARATOR=;\r\n"
                             "Field1=Name,CHAR,12,00,00\r\nField2=Qty,LONGINT,11,00,12\r\n"
                             "Field3=Price,NUMBER,20,02,23\r\nField4=Arrived,DATE,11,00,43\r\n"
                             "Field5=Ok,BOOL,1,00,54\r\n");
    // cp866 text.
    testutil::WriteFileBytes(dir.File("GOODS.TXT"),
                             "\"\x91\xa0\xe5\xa0\xe0\";10;12.50;31.12.1999;T\r\n\"Salt; fine\";;0.99;01.02.2003;F\r\n");
    auto d = engine::OpenTextTable(dir.File("GOODS.TXT"));
    ASSERT_EQ(d->Fields().size(), 5u);
    EXPECT_EQ(d->Codepage().Number(), 866);
    EXPECT_EQ(d->Fields()[1].Type, engine::ftInteger);
    EXPECT_EQ(d->Fields()[2].Type, engine::ftFloat);
    EXPECT_EQ(d->Fields()[3].Type, engine::ftDate);
    EXPECT_EQ(d->Fields()[4].Type, engine::ftBoolean);
    EXPECT_EQ(d->Fields()[0].Size, 12);
    EXPECT_EQ(Get(*d, 0, 0).s, "Сахар");
    EXPECT_EQ(Get(*d, 0, 1).i, 10);
    EXPECT_EQ(Get(*d, 0, 2).d, 12.5);
    EXPECT_EQ(Get(*d, 0, 3).i, engine::DayNumber(1999, 12, 31));
    EXPECT_TRUE(Get(*d, 0, 4).b);
    EXPECT_EQ(Get(*d, 1, 0).s, "Salt; fine");
    EXPECT_TRUE(Get(*d, 1, 1).IsNull());
    EXPECT_THROW(d->CheckValue(0, Value::MakeText("far too long a name")), engine::Error);
    EXPECT_THROW(d->CheckValue(1, Value::MakeText("x")), engine::Error);
    d->Update(1, Changes(*d, {{1, Value::MakeInt(7)}, {3, Value::MakeDate(engine::DayNumber(2024, 2, 29))}}));
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("GOODS.TXT")),
              "\"\x91\xa0\xe5\xa0\xe0\";10;12.50;31.12.1999;T\r\n\"Salt; fine\";7;0.99;29.02.2024;F\r\n");
}

TEST(TextTable, FixedWidthSchema) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("fix.sch"),
                             "[FIX]\nFILETYPE=FIXED\nCHARSET=ANSI\n"
                             "Field1=Code,CHAR,4,00,00\nField2=Amount,NUMBER,8,02,4\n");
    testutil::WriteFileBytes(dir.File("fix.txt"), "AB     1.50\nCD    -2.00\nE\n");
    auto d = engine::OpenTextTable(dir.File("fix.txt"));
    ASSERT_EQ(d->SlotCount(), 3u);
    EXPECT_EQ(Get(*d, 0, 0).s, "AB");
    EXPECT_EQ(Get(*d, 1, 1).d, -2.0);
    EXPECT_TRUE(Get(*d, 2, 1).IsNull());
    d->Append(Changes(*d, {{0, Value::MakeText("Ж")}, {1, Value::MakeFloat(3.25)}}));
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("fix.txt")), "AB      1.50\nCD     -2.00\nE           \n\xC6       3.25\n");
    EXPECT_THROW(d->Update(0, Changes(*d, {{0, Value::MakeText("TOOLONG")}})), engine::Error);
}

TEST(TextTable, ChangedByAnotherProgramIsNotOverwritten) {
    TempDir dir;
    std::string path = dir.File("t.txt");
    testutil::WriteFileBytes(path, "A\n1\n");
    auto d = engine::OpenTextTable(path);
    testutil::WriteFileBytes(path, "A\n1\n2\n");
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    EXPECT_THROW(d->Append(Changes(*d, {{0, Value::MakeText("3")}})), engine::Error);
    EXPECT_EQ(testutil::ReadFileBytes(path), "A\n1\n2\n");
    EXPECT_EQ(d->SlotCount(), 2u);
    d->Append(Changes(*d, {{0, Value::MakeText("3")}}));
    EXPECT_EQ(testutil::ReadFileBytes(path), "A\n1\n2\n3\n");
}

}  // namespace
