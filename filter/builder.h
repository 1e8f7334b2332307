// The filter builder: composes a filter text from the user's choices of
// field, operator, join word and value, one condition at a time. It knows
// nothing of field types, never looks inside the value or the text it
// extends, and never fails. A field name the filter reader cannot read bare
// is written in brackets.
//
// The filter dialog mirrors the state below in its widgets: FieldNames in the
// field list, the three choices as item indexes (-1: nothing chosen), Value in
// the value box, Result in the result box, JoinEnabled as the join-word list's
// enabled state. The dialog copies its widgets into the builder before calling
// Activate/Add/Clear and copies the builder back afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace filter {

// True when the next Add starts a new expression instead of extending the
// result text. One for the whole program; false at start-up.
extern bool FirstCondition;

// The operator list, in the order the dialog shows it, and the join words.
inline constexpr const char* kOperators[] = {"=", "<", ">", "<>"};
inline constexpr int kOperatorCount = 4;
inline constexpr const char* kJoinWords[] = {"AND", "OR"};
inline constexpr int kJoinWordCount = 2;

// Splits a field list ("CITY;AGE;": every name followed by ";") into names.
// Empty names are kept; whatever follows the last ";" is ignored.
std::vector<std::string> ReadFieldList(std::string_view list);

// True when the filter reader reads `name` bare, as one field name.
bool ReadsBare(std::string_view name);
// The field name as a condition writes it: bare where the reader reads it
// so (existing texts keep their look), in brackets otherwise (Cyrillic
// names, names with blanks or "-", the grammar's words).
std::string FieldNameInText(const std::string& name);

class FilterBuilder {
public:
    std::vector<std::string> FieldNames;
    int FieldIndex = -1;     // into FieldNames
    int OperatorIndex = -1;  // into kOperators
    int JoinIndex = -1;      // into kJoinWords
    std::string Value;
    std::string Result;
    bool JoinEnabled = false;

    // Each showing of the dialog: refills the field names from the list and
    // resets the choices and the value.
    void Activate(std::string_view fieldList);
    // Adds one condition (nothing happens while no field is chosen).
    void Add();
    // Empties the result and starts anew.
    void Clear();
};

}  // namespace filter
