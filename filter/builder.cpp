#include "filter/builder.h"

namespace filter {

bool FirstCondition = false;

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
    std::string condition = FieldNames[size_t(FieldIndex)];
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
