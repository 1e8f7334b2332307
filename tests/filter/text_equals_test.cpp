// The dBASE driver's quick text comparison (TextEquals, which filters use for
// "=" and "<>" of a text field with a constant) against the general answer
// built on GetRaw, on records that hold what other writers leave in text
// fields: NUL padding, blanks, VFP null bits and varchar lengths. And the
// jump form of AND, OR and NOT against their plain meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/table/filtering.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/filter/fake_table.h"

namespace {

using namespace std::string_literals;

// A VFP table: NAME C(6) nullable (null bit 0), VC V(6) (length bit 1),
// PLAIN C(4), and the hidden _NullFlags byte.
struct Tricky {
    testutil::TempDir dir;
    std::unique_ptr<engine::TableDriver> driver;
    std::vector<std::string> records;

    Tricky() {
        // del | NAME (6) | VC (6) | PLAIN (4) | null flags
        records = {
            " Smith AB    Kiev\x00"s,
            " Smith AB    Kiev\x01"s,            // NAME is null
            " Sm\0ithABCD\x00\x02Ki\0v\x02"s,    // NUL inside; VC holds 2 bytes
            " \0\0\0\0\0\0AB \0\0\x05\0\0\0\0\x02"s,  // NUL padding; VC "AB \0\0"
            "       \0\0\0\0\0\x00    \x02"s,     // blanks; VC of length 0
            " Smith\0A\xC0""B   K   \x00"s,
            "  SmithAB    Kiev\x00"s,           // a leading blank counts
            " SmithyABCDE\x06Kiev\x02"s,        // full width; VC of 5 (of 5 the most)
            " SMITH AB  \0 KIEV\x00"s,
            " Smi  h      Kie \x00"s,
        };
        std::string bytes = dbftest::MakeTable(
            0x30, {{"NAME", 'C', 6, 0, 0x02}, {"VC", 'V', 6}, {"PLAIN", 'C', 4}, {"_NullFlags", '0', 1, 0, 0x05}},
            records, 0xC9, true);
        std::string path = dir.File("t.dbf");
        testutil::WriteFileBytes(path, bytes);
        driver = engine::OpenDbf(path, engine::DbfFamily::FoxPro);
    }
};

TEST(TextEquals, DbaseFastPathAgreesWithGetRaw) {
    Tricky t;
    ASSERT_EQ(t.driver->Fields().size(), 3u);
    const std::vector<std::string> constants = {
        "",       "Smith",  "Sm",     "Smithy",  "S",   "Smi",  "Smi  h", "AB",  "A",     "ABCD", "ABCDE", "ABCDEF",
        " Smith", "Smith ", "Sm\0ith"s, "SMITH", "A\xC0""B", "\xC0", "Kiev", "Ki", "K",     "KIEV", "Kie",   "Kiev\0"s,
        "Smith\0"s, "ABCDEFG",
    };
    std::vector<uint8_t> rec(t.driver->RecordSize());
    for (uint32_t slot = 0; slot < t.driver->SlotCount(); ++slot) {
        ASSERT_TRUE(t.driver->ReadRecord(slot, rec.data()));
        for (int field = 0; field < 3; ++field)
            for (const std::string& c : constants) {
                SCOPED_TRACE("record " + std::to_string(slot) + " field " + std::to_string(field) + " '" +
                             dbftest::Escape(c) + "'");
                EXPECT_EQ(t.driver->TextEquals(rec.data(), field, c),
                          t.driver->engine::TableDriver::TextEquals(rec.data(), field, c));
            }
    }
}

TEST(TextEquals, FiltersOnTrickyRecords) {
    Tricky t;
    std::vector<engine::FilterField> fields;
    for (size_t i = 0; i < t.driver->Fields().size(); ++i)
        fields.push_back(
            {t.driver->Fields()[i].Name, t.driver->Fields()[i].Type, t.driver->Fields()[i].Decimals, int(i)});
    auto passing = [&](const char* text, engine::FilterOptions options = 0) {
        auto filter = engine::CompileFilter(text, "Data", fields, *t.driver, {}, options);
        std::vector<int> out;
        std::vector<uint8_t> rec(t.driver->RecordSize());
        for (uint32_t slot = 0; slot < t.driver->SlotCount(); ++slot)
            if (t.driver->ReadRecord(slot, rec.data()) && filter->Passes(rec.data())) out.push_back(int(slot));
        return out;
    };
    using Rows = std::vector<int>;
    struct Case {
        const char* text;
        engine::FilterOptions options;
        Rows rows;
    } cases[] = {
        {"NAME='Smith'", 0, {0, 5}},
        {"NAME='Smith   '", 0, {0, 5}},
        {"NAME<>'Smith'", 0, {1, 2, 3, 4, 6, 7, 8, 9}},
        {"NAME=''", 0, {1, 3, 4}},
        {"NAME=NULL", 0, {1, 3, 4}},
        {"NAME='Sm'", 0, {2}},
        {"NAME='smith'", engine::foCaseInsensitive, {0, 5, 8}},
        {"NAME='Smi  h'", 0, {9}},
        {"VC='AB'", 0, {0, 1, 2, 3, 6, 8}},
        {"VC=''", 0, {4, 9}},
        {"VC='ABCDE'", 0, {7}},
        {"PLAIN='Kiev'", 0, {0, 1, 6, 7}},
        {"PLAIN='Ki'", 0, {2}},
        {"PLAIN=''", 0, {3, 4}},
        {"PLAIN='Kie'", 0, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(passing(c.text, c.options), c.rows);
    }
}

// AND, OR and NOT evaluated as jumps between tests give what their plain
// meaning gives, written another way.
TEST(TextEquals, ConnectivesKeepTheirMeaning) {
    testfake::FakeTable t({testfake::Def("A", engine::ftString), testfake::Def("B", engine::ftString),
                           testfake::Def("N", engine::ftInteger)});
    for (const char* a : {"x", "y", ""})
        for (const char* b : {"x", "y"})
            for (int n : {1, 5}) t.Add({engine::Value::MakeText(a), engine::Value::MakeText(b), engine::Value::MakeInt(n)});
    const std::pair<const char*, const char*> same[] = {
        {"NOT (A='x' AND B='y')", "A<>'x' OR B<>'y'"},
        {"NOT (A='x' OR N>2)", "A<>'x' AND N<=2"},
        {"NOT (NOT A='x')", "A='x'"},
        {"NOT (NOT A='x' OR NOT (B='x' AND N>2))", "A='x' AND B='x' AND N>2"},
        {"(A='x' OR A='y') AND NOT (B='y' OR N<2)", "A<>'' AND B='x' AND N>=2"},
        {"A='x' AND B='x' OR A='y' AND B='y' OR N>2 AND NOT A=''", "(A=B AND A<>'') OR (N>2 AND A<>'')"},
    };
    for (const auto& [x, y] : same) {
        SCOPED_TRACE(x);
        EXPECT_EQ(t.Passing(x), t.Passing(y));
        EXPECT_FALSE(t.Passing(x).empty());
    }
}

}  // namespace
