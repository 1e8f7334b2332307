#include "filter/builder.h"

#include "filter/reader.h"

namespace filter {

bool FirstCondition = false;

bool ReadsBare(std::string_view name) {
    // The reader's own lexer decides: the name must come back as one plain
    // name token, and not be one of the words the grammar gives a meaning.
    try {
        Lexer lexer(name);
        Token token = lexer.Next();
        if (token.kind != TokenKind::Name || token.value != name) return false;
        if (lexer.Next().kind != TokenKind::End) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const char* word : {"AND", "OR", "NOT", "NULL", "TRUE", "FALSE"})
        if (upper == word) return false;
    return true;
}

std::string FieldNameInText(const std::string& name) {
    // An empty name stays empty, and a name holding "]" has no written form
    // the reader takes: both go in as they are.
    if (name.empty() || ReadsBare(name) || name.find(']') != std::string::npos) return name;
    return '[' + name + ']';
}

std::vector<std::string> ReadFieldList(std::string_view list) {
    std::vector<std::string> names;
    std::string current;
    for (char c : list) {
        if (c == ';') {
            names.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    return names;
}

void FilterBuilder::Activate(std::string_view fieldList) {
    FieldNames = ReadFieldList(fieldList);
    Value.clear();
    OperatorIndex = -1;
    FieldIndex = -1;
    JoinIndex = -1;
    if (Result.empty()) FirstCondition = true;
    JoinEnabled = false;
}

void FilterBuilder::Add() {
    if (FieldIndex < 0 || FieldIndex >= int(FieldNames.size())) return;
    std::string condition = FieldNameInText(FieldNames[size_t(FieldIndex)]);
    if (OperatorIndex >= 0 && OperatorIndex < kOperatorCount) condition += kOperators[OperatorIndex];
    condition += '\'';
    condition += Value;
    condition += '\'';
    bool join = JoinIndex >= 0 && JoinIndex < kJoinWordCount;
    if (FirstCondition || !join) {
        Result = std::move(condition);
    } else {
        Result += ' ';
        Result += kJoinWords[JoinIndex];
        Result += ' ';
        Result += condition;
    }
    FirstCondition = false;
    JoinEnabled = true;
}

void FilterBuilder::Clear() {
    Result.clear();
    FirstCondition = true;
    JoinEnabled = false;
}

}  // namespace filter
