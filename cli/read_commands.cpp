// fields, dump, count and info: commands that only read.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "export/export.h"
#include "cli/values.h"

namespace cli {

namespace {

void Write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) throw engine::Error("Cannot write the output");
}

void Flush() {
    if (std::fflush(stdout) != 0) throw engine::Error("Cannot write the output");
}

// Opens the table as the options ask and returns its record count; the
// reading is shown on the terminal.
int OpenFiltered(engine::Table& table, const Options& o) {
    OpenTable(table, o.file, o.codePage, o.indexes);
    TerminalProgress progress(table, "Reading");
    if (o.deleted) table.SetShowDeleted(true);
    if (o.filter) {
        table.SetFilter(*o.filter);
        table.SetFiltered(true);
    }
    if (o.order) SetOrder(table, *o.order);
    return table.RecordCount();
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// "memo-file", "index-file" or "companion-file" by the file's extension.
const char* CompanionKind(const std::string& name) {
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
    for (const char* memo : {"dbt", "fpt", "mb", "dct", "tbk"})
        if (ext == memo) return "memo-file";
    for (const char* index : {"cdx", "mdx", "ndx", "ntx", "idx", "px", "dcx"})
        if (ext == index) return "index-file";
    // Paradox secondary indexes: .Xnn/.Ynn and .XGn/.YGn.
    if (ext.size() == 3 && (ext[0] == 'x' || ext[0] == 'y')) return "index-file";
    return "companion-file";
}

}  // namespace

int Fields(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    std::string out;
    for (const engine::Field& f : table.FieldList()) {
        out += f.FieldName;
        out += '\t';
        out += engine::FieldTypeName(f.DataType);
        out += '\t';
        out += std::to_string(f.Size);
        out += '\n';
    }
    Write(out);
    Flush();
    return 0;
}

int Dump(const Options& o) {
    engine::Table table;
    const int n = OpenFiltered(table, o);
    std::string line;
    for (int row = 0; row < n; ++row) {
        line.clear();
        exporting::AppendJsonRecord(table, row, line);  // the one writer of these forms, shared with export
        if (o.deleted && table.RowDeleted(row)) {
            // The mark as one more member after the fields: {"A":1,"_deleted":true}
            const size_t close = line.rfind('}');
            if (close != std::string::npos) line.insert(close, line[close - 1] == '{' ? "\"_deleted\":true" : ",\"_deleted\":true");
        }
        Write(line);
    }
    Flush();
    return 0;
}

int Count(const Options& o) {
    engine::Table table;
    Write(std::to_string(OpenFiltered(table, o)) + "\n");
    Flush();
    return 0;
}

int Info(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    engine::TableDriver& driver = *table.Driver();
    const engine::TableFacts facts = table.Facts();
    const bool known = !facts.Format.empty();  // the driver reports facts

    uint64_t live = 0;
    driver.Scan([&](uint32_t, const uint8_t*) {
        ++live;
        return true;
    });
    const uint64_t present = known ? facts.RecordsPresent : driver.SlotCount();
    // The pages of the index files, looked at as the window does once the
    // table shows: damage makes the table read-only, naming file and page.
    if (auto check = driver.IndexDamageCheck())
        if (auto reason = check(nullptr)) driver.TurnReadOnly(*reason);

    std::string out;
    // One line per value, whatever the driver's sentences hold.
    auto line = [&](const std::string& key, std::string value) {
        for (char& c : value)
            if (c == '\n' || c == '\r') c = ' ';
        out += key + ": " + value + "\n";
    };
    line("file", o.file);
    line("format", known ? facts.Format : "unknown");
    if (known) line("version", std::to_string(facts.Version));
    line("code-page", std::to_string(driver.Codepage().Number()));
    line("code-page-source", known ? engine::CodePageSourceName(facts.CodePageFrom) : "unknown");
    line("records", std::to_string(live));
    line("records-announced", known ? std::to_string(facts.RecordsAnnounced) : "unknown");
    line("records-present", std::to_string(present));
    line("records-deleted", std::to_string(present > live ? present - live : 0));
    if (known && facts.HeaderLength) line("header-length", std::to_string(facts.HeaderLength));
    if (known && facts.RecordLength) line("record-length", std::to_string(facts.RecordLength));
    line("fields", std::to_string(table.FieldCount()));
    for (const engine::Field& f : table.FieldList())
        line("field", f.FieldName + "\t" + engine::FieldTypeName(f.DataType) + "\t" + std::to_string(f.Size) +
                          (f.StoredType.empty() ? "" : "\t" + f.StoredType));
    for (const std::string& c : facts.Companions) line(CompanionKind(c), c);
    for (const engine::TableOrder& order : table.Orders())
        line("order", order.IndexFile + ":" + order.Name + "\t" + order.KeyExpression +
                          (order.ForExpression.empty() ? "" : "\tFOR " + order.ForExpression));
    line("read-only", table.ReadOnlyTable() ? "yes" : "no");
    for (const std::string& reason : table.ReadOnlyReasons()) line("read-only-reason", reason);
    if (facts.Damage.empty()) line("damage", "none");
    for (const std::string& d : facts.Damage) line("damage", d);
    Write(out);
    Flush();
    return 0;
}

}  // namespace cli
