// append, update and delete. Each record is one change through the table,
// as a table window makes it (Insert/SetValue/Post, Edit/Post, Delete), with
// the same locks. The first refused record ends the run: one line naming
// the input line or the record, the engine's message, and how many records
// were written before it.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/values.h"
#include "export/export.h"

namespace cli {

namespace {

using FieldValues = std::vector<std::pair<int, engine::Value>>;

// "line 3" or "record 4" with the message and the count so far.
[[noreturn]] void Refused(const std::string& where, const std::string& message, size_t written) {
    throw engine::Error(where + ": " + message + " (" + std::to_string(written) + (written == 1 ? " record" : " records") +
                        " written before it)");
}

// The fields an object names, with their values. Null for a field filled in
// automatically is taken as "leave it to the table".
FieldValues ValuesOf(engine::Table& table, const JsonValue& object) {
    if (object.kind != JsonValue::Object) throw engine::Error("Expected a JSON object, not " + std::string(object.KindName()));
    FieldValues values;
    std::vector<bool> seen(size_t(table.FieldCount()), false);
    for (const auto& [name, json] : object.members) {
        int f = table.FindField(name);
        if (f < 0) throw engine::Error("Field '" + name + "' not found");
        if (seen[size_t(f)]) throw engine::Error("Field '" + table.Fields(f).FieldName + "' is given twice");
        seen[size_t(f)] = true;
        engine::Value v = ValueFromJson(table.Fields(f), json);
        if (table.Fields(f).ReadOnly && v.IsNull()) continue;
        values.emplace_back(f, std::move(v));
    }
    return values;
}

// Sets the values in the edit buffer and posts; on any refusal the record
// is left as it was.
void PostValues(engine::Table& table, const FieldValues& values) {
    try {
        for (const auto& [f, v] : values) table.SetValue(f, v);
        table.Post();
    } catch (...) {
        table.Cancel();
        throw;
    }
}

// What identifies a record of a keyed table among the others: the values
// of its fields that are kept in the record (the key is among them).
std::string Identity(engine::Table& table, int row) {
    std::string id;
    for (int f = 0; f < table.FieldCount(); ++f) {
        if (engine::IsBlobType(table.Fields(f).DataType)) continue;
        exporting::AppendJsonValue(table.GetValue(row, f), id);
        id += '\x1F';
    }
    return id;
}

void OpenForWriting(engine::Table& table, const Options& o) {
    OpenTable(table, o.file, o.codePage, o.indexes);
    RequireWritable(table, o.file);
    if (o.filter) {
        table.SetFilter(*o.filter);
        table.SetFiltered(true);
    }
}

}  // namespace

void RequireWritable(engine::Table& table, const std::string& file) {
    if (!table.ReadOnlyTable()) return;
    std::string why;
    for (const std::string& r : table.ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
    throw engine::Error("Cannot change " + file + ": the table is read-only" + (why.empty() ? "" : " (" + why + ")"));
}

int Append(const Options& o) {
    engine::Table table;
    OpenForWriting(table, o);
    std::ios::sync_with_stdio(false);
    std::string text;
    size_t lineNo = 0, written = 0;
    while (std::getline(std::cin, text)) {
        ++lineNo;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            FieldValues values = ValuesOf(table, ParseJson(text));
            table.Insert();
            PostValues(table, values);
        } catch (const engine::Error& e) {
            Refused("line " + std::to_string(lineNo), e.what(), written);
        }
        ++written;
    }
    if (std::cin.bad()) throw engine::Error("Cannot read standard input (" + std::to_string(written) + " records written)");
    return 0;
}

int Update(const Options& o) {
    engine::Table table;
    OpenForWriting(table, o);
    FieldValues values = ValuesOf(table, ParseJson(*o.set));
    size_t written = 0;
    auto post = [&](int row, size_t ordinal) {
        try {
            table.MoveTo(row);
            table.Edit();
            PostValues(table, values);
        } catch (const engine::Error& e) {
            Refused("record " + std::to_string(ordinal), e.what(), written);
        }
        ++written;
    };
    if (table.Driver()->StableSlots()) {
        // Records stay in their rows until the view is rebuilt, even when
        // they no longer pass the filter.
        int n = table.RecordCount();
        for (int row = 0; row < n; ++row) post(row, size_t(row) + 1);
        return 0;
    }
    // In a keyed table a post rebuilds the view: a record may leave it or
    // move when its key changes. So the records to write are first noted by
    // what they hold (keys are unique), then found again one by one in the
    // whole table, each near where the one before it was.
    std::vector<std::string> targets;
    int n = table.RecordCount();
    targets.reserve(size_t(n));
    for (int row = 0; row < n; ++row) targets.push_back(Identity(table, row));
    if (o.filter) table.SetFiltered(false);
    int hint = 0;
    for (size_t k = 0; k < targets.size(); ++k) {
        int total = table.RecordCount(), found = -1;
        for (int step = 0; step < total && found < 0; ++step) {
            int row = (hint + step) % total;
            if (Identity(table, row) == targets[k]) found = row;
        }
        if (found < 0) Refused("record " + std::to_string(k + 1), "The record has been changed by another user.", written);
        post(found, k + 1);
        hint = found;
    }
    return 0;
}

int Delete(const Options& o) {
    engine::Table table;
    OpenForWriting(table, o);
    // From the last record back: a table that closes the gap a deleted
    // record leaves (Paradox) moves only records that are already done.
    const int n = table.RecordCount();
    size_t written = 0;
    for (int row = n - 1; row >= 0; --row) {
        try {
            table.MoveTo(row);
            table.Delete();
        } catch (const engine::Error& e) {
            Refused("record " + std::to_string(row + 1), e.what(), written);
        }
        ++written;
    }
    return 0;
}

}  // namespace cli
