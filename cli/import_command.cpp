// varnock-cli import: appends the records of a CSV file, a JSON Lines file
// or another table to a table, as one batch of its driver: every record or
// none. Fields are matched by name (as the target finds its own names), the
// values converted by the rules of append.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/values.h"
#include "engine/core/codepage.h"
#include "engine/io/file.h"
#include "export/export.h"

namespace cli {

namespace {

constexpr const char* kImportUsage =
    "usage: varnock-cli import [--format csv|jsonl|dbf|db|auto] [--separator C] [--quote C]\n"
    "                          [--codepage CP] [--encoding CP] [--map SRC=DST]... [--ignore-extra]\n"
    "                          [--index FILE]... SRC FILE\n"
    "  appends the records of SRC (a CSV file with a header line, JSON Lines, or\n"
    "  a table of any format) to the table FILE, all of them or none\n";

class ImportUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Source { Csv, Jsonl, Table };

struct ImportArgs {
    Source source = Source::Csv;
    char separator = ',';
    char quote = '"';
    int sourceCodePage = 0;  // 0: UTF-8 for CSV and JSON Lines, the table's own for tables
    int codePage = 0;        // --encoding of the target
    std::vector<std::pair<std::string, std::string>> map;
    bool ignoreExtra = false;
    std::vector<std::string> indexes;
    std::string from, file;
};

char OneChar(const std::string& option, const std::string& value) {
    if (value == "\\t" || value == "tab") return '\t';
    if (value.size() != 1) throw ImportUsage(option + " takes one character");
    return value[0];
}

Source SourceOf(const std::string& format, const std::string& path) {
    if (format == "csv") return Source::Csv;
    if (format == "jsonl") return Source::Jsonl;
    if (format == "dbf" || format == "db") return Source::Table;
    if (format != "auto") throw ImportUsage("--format is csv, jsonl, dbf, db or auto");
    const std::string ext = engine::ToUpperAscii(engine::ExtensionOf(engine::BaseName(path)));
    if (ext == ".CSV") return Source::Csv;
    if (ext == ".JSONL" || ext == ".NDJSON" || ext == ".JSON") return Source::Jsonl;
    return Source::Table;
}

ImportArgs ParseImport(const std::vector<std::string>& args) {
    ImportArgs a;
    std::string format = "auto";
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--ignore-extra") {
            a.ignoreExtra = true;
            continue;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        if (eq != std::string::npos && arg.rfind("--map", 0) != 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.rfind("--map=", 0) == 0) {
            name = "--map";
            value = arg.substr(6);
        } else {
            if (i + 1 >= args.size()) throw ImportUsage(arg + " needs a value");
            value = args[++i];
        }
        if (name == "--format") {
            format = value;
        } else if (name == "--separator") {
            a.separator = OneChar(name, value);
        } else if (name == "--quote") {
            a.quote = OneChar(name, value);
        } else if (name == "--codepage" || name == "--encoding") {
            int cp = CodePageFromName(value);
            if (cp == 0) throw ImportUsage("unknown code page '" + value + "'");
            (name == "--codepage" ? a.sourceCodePage : a.codePage) = cp;
        } else if (name == "--map") {
            size_t at = value.find('=');
            if (at == std::string::npos || at == 0 || at + 1 == value.size())
                throw ImportUsage("--map takes SRC=DST, the source field's name and the table's");
            a.map.emplace_back(value.substr(0, at), value.substr(at + 1));
        } else if (name == "--index") {
            a.indexes.push_back(value);
        } else {
            throw ImportUsage("import takes no " + name);
        }
    }
    if (positional.size() != 2) throw ImportUsage("import takes SRC and FILE");
    a.from = positional[0];
    a.file = positional[1];
    a.source = SourceOf(format, a.from);
    if (a.separator == a.quote) throw ImportUsage("--separator and --quote must differ");
    return a;
}

std::string ReadAll(const std::string& path) {
    engine::File f;
    f.Open(path, false);  // refuses what is not a regular file
    std::string bytes(size_t(f.Size()), '\0');
    bytes.resize(f.ReadAt(0, bytes.data(), bytes.size()));
    return bytes;
}

// Records of a CSV text: cells separated by `sep`, quoted with `quote`
// (doubled inside), records ended by CR LF, LF or CR outside quotes.
class CsvReader {
public:
    CsvReader(std::string_view text, char sep, char quote) : text_(text), sep_(sep), quote_(quote) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }
    // The next record's cells; false at the end.
    bool Next(std::vector<std::string>& cells) {
        cells.clear();
        if (pos_ >= text_.size()) return false;
        line_ = nextLine_;
        std::string cell;
        bool quoted = false, wasQuoted = false;
        for (;;) {
            if (pos_ >= text_.size()) {
                if (quoted) throw engine::Error("line " + std::to_string(line_) + ": a quote that is never closed");
                cells.push_back(std::move(cell));
                return true;
            }
            const char c = text_[pos_++];
            if (quoted) {
                if (c == quote_) {
                    if (pos_ < text_.size() && text_[pos_] == quote_) {
                        cell += quote_;
                        ++pos_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++nextLine_;
                    cell += c;
                }
            } else if (c == quote_ && !wasQuoted && cell.empty()) {
                quoted = wasQuoted = true;
            } else if (c == sep_) {
                cells.push_back(std::move(cell));
                cell.clear();
                wasQuoted = false;
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
                ++nextLine_;
                cells.push_back(std::move(cell));
                return true;
            } else {
                cell += c;
            }
        }
    }
    size_t Line() const { return line_; }
    size_t Offset() const { return pos_; }

private:
    std::string_view text_;
    char sep_, quote_;
    size_t pos_ = 0;
    size_t line_ = 0, nextLine_ = 1;
};

// A CSV cell as the JSON value append would be given for the field: empty
// is blank, a logical reads the common spellings, everything else is text
// (numbers, dates and times in the forms append reads).
JsonValue CellValue(const engine::Field& field, std::string cell) {
    JsonValue j;
    if (cell.empty()) return j;
    if (field.DataType == engine::ftBoolean) {
        std::string up = engine::ToUpperAscii(cell);
        if (up == "TRUE" || up == "T" || up == "Y" || up == "YES" || up == "1") {
            j.kind = JsonValue::Bool;
            j.b = true;
            return j;
        }
        if (up == "FALSE" || up == "F" || up == "N" || up == "NO" || up == "0") {
            j.kind = JsonValue::Bool;
            return j;
        }
    }
    j.kind = JsonValue::String;
    j.text = std::move(cell);
    return j;
}

// Where each source field goes in the target: the target's field, or -1
// for a field left out. Refuses a source field the target lacks unless
// asked to leave such fields out, and a target field given twice.
std::vector<int> MatchFields(engine::Table& target, const std::vector<std::string>& names, const ImportArgs& a) {
    std::vector<int> to(names.size(), -1);
    std::vector<std::string> missing;
    std::vector<int> seenFrom(size_t(target.FieldCount()), -1);
    for (const auto& [src, dst] : a.map)
        if (std::find(names.begin(), names.end(), src) == names.end())
            throw engine::Error("--map " + src + "=" + dst + ": the source has no field '" + src + "'");
    for (size_t i = 0; i < names.size(); ++i) {
        std::string want = names[i];
        for (const auto& [src, dst] : a.map)
            if (src == names[i]) want = dst;
        int f = target.FindField(want);
        if (f < 0) {
            missing.push_back(names[i]);
            continue;
        }
        if (seenFrom[size_t(f)] >= 0)
            throw engine::Error("Field '" + target.Fields(f).FieldName + "' is given twice, by '" +
                                names[size_t(seenFrom[size_t(f)])] + "' and '" + names[i] + "'");
        seenFrom[size_t(f)] = int(i);
        to[i] = f;
    }
    if (!missing.empty() && !a.ignoreExtra) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        throw engine::Error("The table " + a.file + " has no field for " + list +
                            " of the source (--map SRC=DST names the field, --ignore-extra leaves them out)");
    }
    return to;
}

// "line 3" or "record 4": nothing was imported.
[[noreturn]] void Refused(const std::string& where, const std::string& message) {
    throw engine::Error(where + ": " + message + " (nothing was imported)");
}

// One record's values into the target through its driver, inside the batch.
void AppendRecord(engine::Table& target, const std::vector<int>& to, std::vector<JsonValue>& values) {
    engine::TableDriver& d = *target.Driver();
    engine::FieldChanges changes(d.Fields().size());
    for (size_t i = 0; i < to.size() && i < values.size(); ++i) {
        const int f = to[i];
        if (f < 0) continue;
        engine::Value v = ValueFromJson(target.Fields(f), values[i]);
        if (target.Fields(f).ReadOnly) {
            if (v.IsNull()) continue;  // filled in by the table
            throw engine::Error("Field '" + target.Fields(f).FieldName + "' cannot be modified");
        }
        d.CheckValue(f, v);
        changes[size_t(f)] = std::move(v);
    }
    d.Append(changes);
}

}  // namespace

int Import(const std::vector<std::string>& args) {
    ImportArgs a;
    try {
        if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
            std::fputs(kImportUsage, stdout);
            return 0;
        }
        a = ParseImport(args);
    } catch (const ImportUsage& e) {
        std::fprintf(stderr, "varnock-cli: %s\n%s", e.what(), kImportUsage);
        return 2;
    }

    engine::Table target;
    OpenTable(target, a.file, a.codePage, a.indexes);
    RequireWritable(target, a.file);
    engine::TableDriver& d = *target.Driver();
    TerminalProgress shown(target, "import");
    engine::Progress* progress = &shown.Token();

    engine::WriteBatch batch(d);
    if (a.source == Source::Table) {
        engine::OpenOptions options;
        options.CodePage = a.sourceCodePage;
        engine::File probe;
        probe.Open(a.from, false);  // not a FIFO or a device
        probe.Close();
        std::unique_ptr<engine::TableDriver> src =
            engine::OpenDriver(engine::DirOf(a.from) + "/", engine::BaseName(a.from), options);
        std::vector<std::string> names;
        for (const auto& f : src->Fields()) names.push_back(f.Name);
        const std::vector<int> to = MatchFields(target, names, a);
        progress->Start(src->SlotCount());
        std::vector<JsonValue> values(names.size());
        std::string json;
        size_t ordinal = 0;
        src->Scan([&](uint32_t slot, const uint8_t* rec) {
            ++ordinal;
            try {
                for (size_t i = 0; i < names.size(); ++i) {
                    if (to[i] < 0) continue;
                    // The value as dump writes it, read back as append reads it.
                    json.clear();
                    exporting::AppendJsonValue(src->GetValue(rec, int(i)), json);
                    values[i] = ParseJson(json);
                }
                AppendRecord(target, to, values);
            } catch (const engine::Error& e) {
                Refused("record " + std::to_string(ordinal), e.what());
            }
            progress->Set(slot + 1);
            return true;
        });
    } else {
        const std::string text = ReadAll(a.from);
        const engine::CodePage* cp =
            a.sourceCodePage && a.sourceCodePage != 65001 ? &engine::CodePage::Get(a.sourceCodePage) : nullptr;
        auto utf8 = [&](std::string s) { return cp ? cp->ToUtf8(s) : s; };
        progress->Start(text.size());
        if (a.source == Source::Csv) {
            CsvReader reader(text, a.separator, a.quote);
            std::vector<std::string> cells;
            if (!reader.Next(cells)) throw engine::Error(a.from + " is empty: a header line names the fields");
            std::vector<std::string> names;
            for (auto& c : cells) names.push_back(utf8(std::move(c)));
            const std::vector<int> to = MatchFields(target, names, a);
            std::vector<JsonValue> values;
            while (reader.Next(cells)) {
                if (cells.size() == 1 && cells[0].empty()) continue;  // a blank line
                try {
                    if (cells.size() != names.size())
                        throw engine::Error(std::to_string(cells.size()) + " cells where the header names " +
                                            std::to_string(names.size()) + " fields");
                    values.resize(cells.size());
                    for (size_t i = 0; i < cells.size(); ++i)
                        if (to[i] >= 0) values[i] = CellValue(target.Fields(to[i]), utf8(std::move(cells[i])));
                    AppendRecord(target, to, values);
                } catch (const engine::Error& e) {
                    Refused("line " + std::to_string(reader.Line()), e.what());
                }
                    progress->Set(reader.Offset());
            }
        } else {
            size_t lineNo = 0, start = 0;
            std::vector<std::string> names;
            std::vector<JsonValue> values;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                std::string line = utf8(text.substr(start, end - start));
                start = end + 1;
                ++lineNo;
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                try {
                    JsonValue object = ParseJson(line);
                    if (object.kind != JsonValue::Object)
                        throw engine::Error("Expected a JSON object, not " + std::string(object.KindName()));
                    names.clear();
                    values.clear();
                    for (auto& m : object.members) {
                        names.push_back(m.name);
                        values.push_back(std::move(m.value));
                    }
                    AppendRecord(target, MatchFields(target, names, a), values);
                } catch (const engine::Error& e) {
                    Refused("line " + std::to_string(lineNo), e.what());
                }
                    progress->Set(start);
            }
        }
    }
    batch.Commit();
    progress->Finish();
    return 0;
}

}  // namespace cli
