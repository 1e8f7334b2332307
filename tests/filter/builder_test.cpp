// The filter builder, exercised without a window.
#include <gtest/gtest.h>

#include "filter/builder.h"
#include "filter/reader.h"

using filter::FilterBuilder;
using filter::FirstCondition;

namespace {

enum Op { None = -1, Eq = 0, Lt = 1, Gt = 2, Ne = 3 };
enum Join { NoJoin = -1, And = 0, Or = 1 };

void Choose(FilterBuilder& b, int field, int op, int join, const std::string& value) {
    b.FieldIndex = field;
    b.OperatorIndex = op;
    b.JoinIndex = join;
    b.Value = value;
}

}  // namespace

TEST(FilterBuilder, FieldLists) {
    using V = std::vector<std::string>;
    EXPECT_EQ(filter::ReadFieldList("CITY;AGE;"), (V{"CITY", "AGE"}));
    EXPECT_EQ(filter::ReadFieldList("A;;B;"), (V{"A", "", "B"}));
    EXPECT_EQ(filter::ReadFieldList("A;B"), (V{"A"}));
    EXPECT_EQ(filter::ReadFieldList(""), (V{}));
    EXPECT_EQ(filter::ReadFieldList(";"), (V{""}));
    EXPECT_EQ(filter::ReadFieldList("X;X; A ;"), (V{"X", "X", " A "}));
    EXPECT_EQ(filter::ReadFieldList("ГОРОД;LAST NAME;"), (V{"ГОРОД", "LAST NAME"}));
}

TEST(FilterBuilder, WorkedSequence) {
    FirstCondition = false;  // as at program start
    FilterBuilder b;
    b.Result = "";
    b.FieldIndex = 1;
    b.Value = "old";
    b.Activate("CITY;AGE;");
    EXPECT_EQ(b.FieldNames, (std::vector<std::string>{"CITY", "AGE"}));
    EXPECT_EQ(b.FieldIndex, -1);
    EXPECT_EQ(b.OperatorIndex, -1);
    EXPECT_EQ(b.JoinIndex, -1);
    EXPECT_EQ(b.Value, "");
    EXPECT_TRUE(FirstCondition);
    EXPECT_FALSE(b.JoinEnabled);

    struct Step {
        int field, op, join;
        const char* value;
        const char* result;
    } steps[] = {
        {0, Eq, NoJoin, "Kiev", "CITY='Kiev'"},
        {1, Gt, NoJoin, "30", "AGE>'30'"},
        {0, Eq, And, "Kiev", "AGE>'30' AND CITY='Kiev'"},
        {1, Lt, Or, "60", "AGE>'30' AND CITY='Kiev' OR AGE<'60'"},
    };
    for (const Step& s : steps) {
        Choose(b, s.field, s.op, s.join, s.value);
        b.Add();
        EXPECT_EQ(b.Result, s.result);
        EXPECT_FALSE(FirstCondition);
        EXPECT_TRUE(b.JoinEnabled);
        // Add leaves its inputs alone.
        EXPECT_EQ(b.FieldIndex, s.field);
        EXPECT_EQ(b.JoinIndex, s.join);
        EXPECT_EQ(b.Value, s.value);
    }

    b.Clear();
    EXPECT_EQ(b.Result, "");
    EXPECT_TRUE(FirstCondition);
    EXPECT_FALSE(b.JoinEnabled);
    EXPECT_EQ(b.JoinIndex, Or);  // still selected

    Choose(b, 0, Eq, Or, "Lviv");
    b.Add();
    EXPECT_EQ(b.Result, "CITY='Lviv'");  // a new expression although OR is selected
    Choose(b, 1, Lt, Or, "60");
    b.Add();
    EXPECT_EQ(b.Result, "CITY='Lviv' OR AGE<'60'");
    EXPECT_FALSE(FirstCondition);
    EXPECT_TRUE(b.JoinEnabled);
}

// Names the reader takes bare stay bare; every other name goes in brackets,
// and the text the builder writes then reads back to that very field.
TEST(FilterBuilder, BracketsOnlyNamesTheReaderCannotReadBare) {
    struct C {
        const char* name;
        const char* written;
    } cases[] = {
        {"CITY", "CITY"},
        {"city_2", "city_2"},
        {"_X", "_X"},
        {"ГОРОД", "[ГОРОД]"},
        {"Command Sub-type", "[Command Sub-type]"},
        {"Pop-2000", "[Pop-2000]"},
        {"2ND", "[2ND]"},
        {"AND", "[AND]"},
        {"or", "[or]"},
        {"Not", "[Not]"},
        {"NULL", "[NULL]"},
        {"TRUE", "[TRUE]"},
        {"false", "[false]"},
        {"ANDY", "ANDY"},
        {"O'K", "[O'K]"},
        {"NAMEГ", "[NAMEГ]"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        FilterBuilder b;
        b.Activate(std::string(c.name) + ";");
        Choose(b, 0, Eq, NoJoin, "Киев");
        b.Add();
        EXPECT_EQ(b.Result, std::string(c.written) + "='Киев'");
        std::vector<filter::FieldRef> fields = {{c.name, engine::ftString}};
        EXPECT_NO_THROW(filter::ReadFilter(b.Result, fields, "Data", engine::RegionalSettings{}));
    }
}

TEST(FilterBuilder, ConditionsAreComposedVerbatim) {
    struct C {
        const char* list;
        int field, op;
        const char* value;
        const char* result;
    } cases[] = {
        {"CITY;", 0, None, "Kiev", "CITY'Kiev'"},
        {"CITY;", 0, Eq, "", "CITY=''"},
        {"NAME;", 0, Eq, "O'Brien", "NAME='O'Brien'"},
        {"A;;B;", 1, Eq, "x", "='x'"},
        {"LAST NAME;", 0, Ne, " x ", "[LAST NAME]<>' x '"},
        {"AGE;", 0, Gt, "30", "AGE>'30'"},
        {"AGE;", 0, Lt, "30", "AGE<'30'"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.result);
        FilterBuilder b;
        b.Activate(c.list);
        Choose(b, c.field, c.op, NoJoin, c.value);
        b.Add();
        EXPECT_EQ(b.Result, c.result);
    }
}

TEST(FilterBuilder, AddWithoutAFieldChangesNothing) {
    FilterBuilder b;
    b.Activate("CITY;");
    Choose(b, 0, Eq, NoJoin, "Kiev");
    b.Add();
    Choose(b, -1, Gt, And, "30");
    b.Add();
    EXPECT_EQ(b.Result, "CITY='Kiev'");
    EXPECT_FALSE(FirstCondition);
    EXPECT_TRUE(b.JoinEnabled);

    b.Clear();
    b.Add();
    EXPECT_EQ(b.Result, "");
    EXPECT_TRUE(FirstCondition);
    EXPECT_FALSE(b.JoinEnabled);

    // An empty field list offers no field: every Add does nothing.
    FilterBuilder empty;
    empty.Result = "kept";
    empty.Activate("");
    EXPECT_TRUE(empty.FieldNames.empty());
    Choose(empty, 0, Eq, And, "x");
    empty.Add();
    EXPECT_EQ(empty.Result, "kept");
}

TEST(FilterBuilder, ActivationAndTheFirstAdd) {
    // A result of blanks is not empty: FirstCondition stays as it was, and the
    // first Add still replaces the text because no join word can be chosen.
    FirstCondition = false;
    FilterBuilder b;
    b.Result = "   ";
    b.Activate("X;");
    EXPECT_FALSE(FirstCondition);
    EXPECT_FALSE(b.JoinEnabled);
    Choose(b, 0, Eq, NoJoin, "1");
    b.Add();
    EXPECT_EQ(b.Result, "X='1'");

    // Text from an earlier showing or typed by the user is replaced too.
    b.Result = "typed by hand";
    b.Activate("X;");
    Choose(b, 0, Eq, NoJoin, "1");
    b.Add();
    EXPECT_EQ(b.Result, "X='1'");

    // With a join word chosen, Add repeats the same condition.
    b.JoinIndex = And;
    b.Add();
    EXPECT_EQ(b.Result, "X='1' AND X='1'");
    b.Add();
    EXPECT_EQ(b.Result, "X='1' AND X='1' AND X='1'");

    // Emptied by hand (not with Clear): the next Add appends to nothing.
    b.Result = "";
    b.FieldNames = {"AGE"};
    Choose(b, 0, Gt, And, "30");
    b.Add();
    EXPECT_EQ(b.Result, " AND AGE>'30'");

    // Activation with a non-empty result keeps FirstCondition false; with an
    // empty one it sets it.
    b.Activate("AGE;");
    EXPECT_FALSE(FirstCondition);
    b.Result = "";
    b.Activate("AGE;");
    EXPECT_TRUE(FirstCondition);
}

TEST(FilterBuilder, FirstConditionIsSharedByAllBuilders) {
    FilterBuilder one, two;
    one.Activate("A;");
    two.Result = "kept";
    two.Activate("A;");
    Choose(one, 0, Eq, NoJoin, "1");
    one.Add();
    EXPECT_FALSE(FirstCondition);
    Choose(two, 0, Eq, And, "2");
    two.Add();
    EXPECT_EQ(two.Result, "kept AND A='2'");
}
