// Import: the sources (CSV, JSON Lines, another table), the matching of
// their fields to the table's, and the one batch that appends the records.
#include "import/import.h"

#include <algorithm>

#include "cli/values.h"
#include "engine/core/codepage.h"
#include "engine/io/file.h"
#include "export/export.h"

namespace importing {

namespace {

// A file read front to back in pieces, so that a source of any size takes
// no more memory than a piece and a record.
class PieceReader {
public:
    explicit PieceReader(const engine::File& file) : file_(file) {}
    // Bytes read so far, counted from the start of the file.
    uint64_t Offset() const { return base_ + pos_; }

protected:
    // True when no byte is left; reads the next piece when this one is used up.
    bool AtEnd() {
        if (pos_ < buf_.size()) return false;
        base_ += buf_.size();
        buf_.resize(kPiece);
        buf_.resize(file_.ReadAt(base_, buf_.data(), buf_.size()));
        pos_ = 0;
        return buf_.empty();
    }
    static constexpr size_t kPiece = size_t(1) << 20;
    const engine::File& file_;
    std::string buf_;
    size_t pos_ = 0;
    uint64_t base_ = 0;
};

// Text of the source's code page as UTF-8; UTF-8 itself is kept.
class TextOf {
public:
    explicit TextOf(int codePage)
        : cp_(codePage && codePage != 65001 ? &engine::CodePage::Get(codePage) : nullptr) {}
    std::string operator()(std::string s) const { return cp_ ? cp_->ToUtf8(s) : s; }

private:
    const engine::CodePage* cp_;
};

// Records of a CSV file: cells separated by `sep`, quoted with `quote`
// (doubled inside), records ended by CR LF, LF or CR outside quotes.
class CsvReader : public PieceReader {
public:
    CsvReader(const engine::File& file, char sep, char quote) : PieceReader(file), sep_(sep), quote_(quote) {
        if (!AtEnd() && buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    }
    // The next record's cells; false at the end.
    bool Next(std::vector<std::string>& cells) {
        size_t used = 0;
        if (AtEnd()) {
            cells.clear();
            return false;
        }
        line_ = nextLine_;
        auto cell = [&]() -> std::string& {
            if (used == cells.size()) cells.emplace_back();
            std::string& c = cells[used++];
            c.clear();
            return c;
        };
        std::string* current = &cell();
        bool quoted = false, wasQuoted = false;
        for (;;) {
            if (AtEnd()) {
                if (quoted) throw engine::Error("line " + std::to_string(line_) + ": a quote that is never closed");
                cells.resize(used);
                return true;
            }
            if (!quoted) {
                // The plain run up to the next character that means something.
                size_t end = pos_;
                while (end < buf_.size()) {
                    const char c = buf_[end];
                    if (c == sep_ || c == '\r' || c == '\n' || c == quote_) break;
                    ++end;
                }
                current->append(buf_.data() + pos_, end - pos_);
                pos_ = end;
                if (pos_ >= buf_.size()) continue;
            }
            const char c = buf_[pos_++];
            if (quoted) {
                if (c == quote_) {
                    if (!AtEnd() && buf_[pos_] == quote_) {
                        *current += quote_;
                        ++pos_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++nextLine_;
                    *current += c;
                }
            } else if (c == quote_ && !wasQuoted && current->empty()) {
                quoted = wasQuoted = true;
            } else if (c == sep_) {
                current = &cell();
                wasQuoted = false;
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && !AtEnd() && buf_[pos_] == '\n') ++pos_;
                ++nextLine_;
                cells.resize(used);
                return true;
            } else {
                *current += c;
            }
        }
    }
    size_t Line() const { return line_; }

private:
    char sep_, quote_;
    size_t line_ = 0, nextLine_ = 1;
};

// Lines of a file, without their LF.
class LineReader : public PieceReader {
public:
    using PieceReader::PieceReader;
    bool Next(std::string& line) {
        line.clear();
        if (AtEnd()) return false;
        while (!AtEnd()) {
            const size_t nl = buf_.find('\n', pos_);
            const size_t end = nl == std::string::npos ? buf_.size() : nl;
            line.append(buf_, pos_, end - pos_);
            pos_ = end;
            if (nl != std::string::npos) {
                ++pos_;
                break;
            }
        }
        return true;
    }
};

class CsvSource : public Source {
public:
    CsvSource(const std::string& path, const SourceOptions& o)
        : sep_(o.separator), quote_(o.quote), utf8_(o.codePage) {
        if (sep_ == quote_) throw engine::Error("The separator and the quote must differ");
        file_.Open(path, false);  // refuses what is not a regular file
        size_ = file_.Size();
        CsvReader reader(file_, sep_, quote_);
        std::vector<std::string> cells;
        if (!reader.Next(cells)) throw engine::Error(path + " is empty: a header line names the fields");
        for (auto& c : cells) names_.push_back(utf8_(std::move(c)));
    }
    std::vector<std::string> Names() override { return names_; }
    bool TextCells() const override { return true; }
    uint64_t Size() const override { return size_; }
    uint64_t Position() const override { return position_; }

    void Read(const std::function<bool(SourceRecord&)>& fn) override {
        CsvReader reader(file_, sep_, quote_);
        std::vector<std::string> cells;
        reader.Next(cells);  // the header
        SourceRecord r;
        r.names = &names_;
        uint64_t ordinal = 0;
        while (reader.Next(cells)) {
            position_ = reader.Offset();
            if (cells.size() == 1 && cells[0].empty()) continue;  // a blank line
            ++ordinal;
            r.where = "line " + std::to_string(reader.Line());
            if (cells.size() != names_.size())
                throw RecordRefused(r.where, ordinal, "",
                                    std::to_string(cells.size()) + " cells where the header names " +
                                        std::to_string(names_.size()) + " fields");
            r.values.resize(cells.size());
            for (size_t i = 0; i < cells.size(); ++i) {
                cli::JsonValue& v = r.values[i];
                if (cells[i].empty()) {
                    v.kind = cli::JsonValue::Null;
                    v.text.clear();
                } else {
                    v.kind = cli::JsonValue::String;
                    v.text = utf8_(std::move(cells[i]));
                }
            }
            if (!fn(r)) return;
        }
        position_ = size_;
    }

private:
    engine::File file_;
    uint64_t size_ = 0;
    char sep_, quote_;
    TextOf utf8_;
    std::vector<std::string> names_;
    uint64_t position_ = 0;
};

class JsonlSource : public Source {
public:
    JsonlSource(const std::string& path, const SourceOptions& o) : utf8_(o.codePage) {
        file_.Open(path, false);  // refuses what is not a regular file
        size_ = file_.Size();
    }
    bool FixedNames() const override { return false; }
    uint64_t Size() const override { return size_; }
    uint64_t Position() const override { return position_; }

    std::vector<std::string> Names() override {
        std::vector<std::string> names;
        size_t seen = 0;
        try {
            Read([&](SourceRecord& r) {
                for (const auto& n : *r.names)
                    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
                return ++seen < 1000;
            });
        } catch (const engine::Error&) {
            // The names of the objects before the first that cannot be read.
        }
        return names;
    }

    void Read(const std::function<bool(SourceRecord&)>& fn) override {
        size_t lineNo = 0;
        uint64_t ordinal = 0;
        std::vector<std::string> names;
        SourceRecord r;
        r.names = &names;
        LineReader lines(file_);
        std::string raw;
        while (lines.Next(raw)) {
            std::string line = utf8_(std::move(raw));
            position_ = lines.Offset();
            ++lineNo;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            ++ordinal;
            r.where = "line " + std::to_string(lineNo);
            cli::JsonValue object;
            try {
                object = cli::ParseJson(line);
            } catch (const engine::Error& e) {
                throw RecordRefused(r.where, ordinal, "", e.what());
            }
            if (object.kind != cli::JsonValue::Object)
                throw RecordRefused(r.where, ordinal, "",
                                    "Expected a JSON object, not " + std::string(object.KindName()));
            names.clear();
            r.values.clear();
            for (auto& m : object.members) {
                names.push_back(std::move(m.name));
                r.values.push_back(std::move(m.value));
            }
            if (!fn(r)) return;
        }
        position_ = size_;
    }

private:
    engine::File file_;
    uint64_t size_ = 0;
    TextOf utf8_;
    uint64_t position_ = 0;
};

class TableSource : public Source {
public:
    TableSource(const std::string& path, const SourceOptions& o) {
        engine::OpenOptions options;
        options.CodePage = o.codePage;
        engine::File probe;
        probe.Open(path, false);  // not a FIFO or a device
        probe.Close();
        driver_ = engine::OpenDriver(engine::DirOf(path) + "/", engine::BaseName(path), options);
        for (const auto& f : driver_->Fields()) names_.push_back(f.Name);
    }
    std::vector<std::string> Names() override { return names_; }
    uint64_t Size() const override { return driver_->SlotCount(); }
    uint64_t Position() const override { return position_; }

    void Read(const std::function<bool(SourceRecord&)>& fn) override {
        SourceRecord r;
        r.names = &names_;
        r.values.resize(names_.size());
        uint64_t ordinal = 0;
        std::string json;
        driver_->Scan([&](uint32_t slot, const uint8_t* rec) {
            ++ordinal;
            position_ = uint64_t(slot) + 1;
            r.where = "record " + std::to_string(ordinal);
            for (size_t i = 0; i < names_.size(); ++i) {
                // The value as dump writes it, read back as append reads it.
                json.clear();
                exporting::AppendJsonValue(driver_->GetValue(rec, int(i)), json);
                r.values[i] = cli::ParseJson(json);
            }
            return fn(r);
        });
        position_ = Size();
    }

private:
    std::unique_ptr<engine::TableDriver> driver_;
    std::vector<std::string> names_;
    uint64_t position_ = 0;
};

// A CSV cell for a logical field: the common spellings of true and false.
void ReadLogical(cli::JsonValue& v) {
    if (v.kind != cli::JsonValue::String) return;
    const std::string up = engine::ToUpperAscii(v.text);
    if (up == "TRUE" || up == "T" || up == "Y" || up == "YES" || up == "1") {
        v.kind = cli::JsonValue::Bool;
        v.b = true;
    } else if (up == "FALSE" || up == "F" || up == "N" || up == "NO" || up == "0") {
        v.kind = cli::JsonValue::Bool;
        v.b = false;
    }
}

std::string AsText(const cli::JsonValue& v) {
    switch (v.kind) {
    case cli::JsonValue::Null: return "";
    case cli::JsonValue::Bool: return v.b ? "true" : "false";
    case cli::JsonValue::Number:
    case cli::JsonValue::String: return v.text;
    default: return std::string("(") + v.KindName() + ")";
    }
}

}  // namespace

SourceFormat FormatOfPath(const std::string& path) {
    const std::string ext = engine::ToUpperAscii(engine::ExtensionOf(engine::BaseName(path)));
    if (ext == ".CSV") return SourceFormat::Csv;
    if (ext == ".JSONL" || ext == ".NDJSON" || ext == ".JSON") return SourceFormat::Jsonl;
    return SourceFormat::Table;
}

std::unique_ptr<Source> OpenSource(const std::string& path, const SourceOptions& options) {
    switch (options.format) {
    case SourceFormat::Csv: return std::make_unique<CsvSource>(path, options);
    case SourceFormat::Jsonl: return std::make_unique<JsonlSource>(path, options);
    case SourceFormat::Table: break;
    }
    return std::make_unique<TableSource>(path, options);
}

Preview PreviewSource(Source& source, size_t rows) {
    Preview p;
    p.names = source.Names();
    if (rows == 0) return p;
    try {
        source.Read([&](SourceRecord& r) {
            std::vector<std::string> row(p.names.size());
            for (size_t i = 0; i < r.names->size() && i < r.values.size(); ++i) {
                auto at = std::find(p.names.begin(), p.names.end(), (*r.names)[i]);
                if (at != p.names.end()) row[size_t(at - p.names.begin())] = AsText(r.values[i]);
            }
            p.rows.push_back(std::move(row));
            return p.rows.size() < rows;
        });
    } catch (const engine::Error& e) {
        p.error = e.what();
    }
    return p;
}

std::vector<int> MatchFields(const engine::Table& target, const std::vector<std::string>& names,
                             const Mapping& mapping, bool fixedNames, const std::string& tableName) {
    std::vector<int> to(names.size(), -1);
    std::vector<std::string> missing;
    std::vector<int> seenFrom(size_t(target.FieldCount()), -1);
    if (fixedNames)
        for (const auto& [src, dst] : mapping.map)
            if (std::find(names.begin(), names.end(), src) == names.end())
                throw engine::Error("--map " + src + "=" + dst + ": the source has no field '" + src + "'");
    for (size_t i = 0; i < names.size(); ++i) {
        std::string want = names[i];
        for (const auto& [src, dst] : mapping.map)
            if (src == names[i]) want = dst;
        if (want.empty()) continue;  // left out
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
    if (!missing.empty() && !mapping.ignoreUnmatched) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        throw engine::Error("The table " + tableName + " has no field for " + list +
                            " of the source (--map SRC=DST names the field, --ignore-extra leaves them out)");
    }
    return to;
}

RecordRefused::RecordRefused(std::string where, uint64_t record, std::string field, std::string reason)
    : engine::Error(where + ": " + reason + " (nothing was imported)"),
      where_(std::move(where)),
      record_(record),
      field_(std::move(field)),
      reason_(std::move(reason)) {}

uint64_t Import(engine::Table& target, Source& source, const Mapping& mapping, engine::Progress* progress,
                const std::string& tableName) {
    engine::TableDriver& d = *target.Driver();
    const bool fixed = source.FixedNames(), text = source.TextCells();
    std::vector<int> to;
    std::vector<std::string> matched;  // the names `to` was made for (JSON Lines)
    if (fixed) {
        matched = source.Names();
        to = MatchFields(target, matched, mapping, true, tableName);
    }
    if (progress) progress->Start(source.Size());
    uint64_t ordinal = 0;
    engine::FieldChanges changes(d.Fields().size());
    engine::WriteBatch batch(d);
    source.Read([&](SourceRecord& r) {
        ++ordinal;
        if (progress && (ordinal & 1023) == 0) {
            progress->ThrowIfCancelled();
            progress->Set(source.Position());
        }
        int f = -1;
        try {
            if (!fixed && *r.names != matched) {
                matched = *r.names;
                to = MatchFields(target, matched, mapping, false, tableName);
            }
            for (auto& c : changes) c.reset();
            for (size_t i = 0; i < to.size() && i < r.values.size(); ++i) {
                f = to[i];
                if (f < 0) continue;
                const engine::Field& field = target.Fields(f);
                if (text && field.DataType == engine::ftBoolean) ReadLogical(r.values[i]);
                engine::Value v = cli::ValueFromJson(field, r.values[i]);
                if (field.ReadOnly) {
                    if (v.IsNull()) continue;  // filled in by the table
                    throw engine::Error("Field '" + field.FieldName + "' cannot be modified");
                }
                changes[size_t(f)] = std::move(v);
            }
            f = -1;
            try {
                d.Append(changes);  // checks every value before it writes
            } catch (const engine::Error& e) {
                // The field whose value the table refuses, for the message;
                // the batch goes back whole in any case.
                for (size_t k = 0; k < changes.size(); ++k) {
                    if (!changes[k]) continue;
                    try {
                        d.CheckValue(int(k), *changes[k]);
                    } catch (const engine::Error& fault) {
                        throw RecordRefused(r.where, ordinal, target.Fields(int(k)).FieldName, fault.what());
                    }
                }
                throw;
            }
        } catch (const engine::Cancelled&) {
            throw;
        } catch (const RecordRefused&) {
            throw;
        } catch (const engine::Error& e) {
            throw RecordRefused(r.where, ordinal, f >= 0 ? target.Fields(f).FieldName : std::string(), e.what());
        }
        return true;
    });
    if (progress) progress->ThrowIfCancelled();
    batch.Commit();
    if (progress) progress->Finish();
    return ordinal;
}

}  // namespace importing
