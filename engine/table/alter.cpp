// Changing a table's structure: the plan, the conversion of every value,
// the loss report and the new files written over the old ones in one change.
//
// The new table is built in a private folder beside the table (the same
// file names, so that memo headers and structural indexes match): created
// empty with the new fields, filled with the converted records in one batch,
// its kept index files copied in and rebuilt. Then, with the old table to
// this process alone (no other open, no record lock), every old file's bytes
// are saved to the table's journal and the new bytes written over them; the
// journal's removal is the commit. A kill before it leaves the old files (the
// next open undoes the journal), after it the new ones. Files the new table
// no longer has (a memo file, dropped index files) are removed after the
// commit.
#include "engine/table/alter.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "engine/core/codepage.h"
#include "engine/core/lettercase.h"
#include "engine/io/file.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "engine/paradox/paradox_secondary.h"
#include "engine/table/driver.h"
#include "engine/text/text_alter.h"

namespace engine {

namespace {

using F = NewTableFormat;

bool IsTextType(char t) { return t == 'C' || t == 'V' || t == 'A'; }
bool IsMemoText(char t) { return t == 'M'; }
bool IsBinaryBlob(char t) { return t == 'G' || t == 'W' || t == 'Q'; }

// The format of an open dBASE / FoxPro table, from what the driver reports.
std::optional<F> DbfFormatOf(const TableFacts& facts, const std::vector<FieldDef>& fields) {
    switch (facts.Version) {
    case 0x30: case 0x31: case 0x32: return F::VisualFoxPro;
    case 0xF5: return F::FoxPro2;
    case 0x04: case 0x8C: return F::Dbase7;
    case 0x8B: return F::Dbase4;
    case 0x83: return F::Dbase3;
    case 0x03: {
        if (facts.Format == "FoxPro 2") return F::FoxPro2;
        for (const FieldDef& f : fields)
            if (!f.StoredType.empty() && f.StoredType[0] == 'F') return F::Dbase4;
        for (const std::string& c : facts.Companions)
            if (ToUpperAscii(ExtensionOf(c)) == ".MDX") return F::Dbase4;
        return F::Dbase3;
    }
    default: return std::nullopt;
    }
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

int FindField(const std::vector<AlterField>& fields, const std::string& name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (SameIgnoringCase(fields[i].Field.Name, name)) return int(i);
    return -1;
}

// The names an xBase key or FOR expression mentions: identifiers outside
// quotes that are not called as functions, the part after "->" for an alias.
std::vector<std::string> NamesIn(const std::string& expr) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < expr.size()) {
        const char c = expr[i];
        if (c == '"' || c == '\'') {
            const size_t close = expr.find(c, i + 1);
            i = close == std::string::npos ? expr.size() : close + 1;
            continue;
        }
        if (c == '[') {
            const size_t close = expr.find(']', i + 1);
            i = close == std::string::npos ? expr.size() : close + 1;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t s = i;
            while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '_')) ++i;
            size_t j = i;
            while (j < expr.size() && expr[j] == ' ') ++j;
            if (j < expr.size() && expr[j] == '(') continue;             // a function
            if (j + 1 < expr.size() && expr[j] == '-' && expr[j + 1] == '>') continue;  // an alias
            names.push_back(expr.substr(s, i - s));
            continue;
        }
        ++i;
    }
    return names;
}

// Text cut to `chars` code points.
std::string CutText(const std::string& s, size_t chars) {
    size_t i = 0, n = 0;
    while (i < s.size() && n < chars) {
        NextCodePoint(s, i);
        ++n;
    }
    return s.substr(0, i);
}

std::string TrimBlanks(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// A number as neutral text, with every digit it holds.
std::string NumberText(const Value& v) {
    if (v.kind == Value::Int) return std::to_string(v.i);
    if (!v.s.empty()) {
        // Stored digits: trailing zeros after the point say nothing.
        std::string t = v.s;
        if (t.find('.') != std::string::npos) {
            while (!t.empty() && t.back() == '0') t.pop_back();
            if (!t.empty() && t.back() == '.') t.pop_back();
        }
        return t;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v.d);
    return buf;
}

int DecimalsIn(const std::string& neutral) {
    const size_t dot = neutral.find('.');
    if (dot == std::string::npos || neutral.find_first_of("eE") != std::string::npos) return 0;
    return int(neutral.size() - dot - 1);
}

// Number types of the xBase formats (B: the Visual FoxPro double, O: dBASE 7's).
bool IsNumberType(char t) {
    return t == 'N' || t == 'F' || t == 'I' || t == '+' || t == 'Y' || t == 'B' || t == 'O';
}

bool IsIntegerTarget(char t) { return t == 'I' || t == '+'; }

// Reads a number from text: the neutral form first, then the regional one.
bool TextToNumber(const std::string& text, const RegionalSettings& rs, double& out, std::string& neutral) {
    const std::string t = TrimBlanks(text);
    if (t.empty()) return false;
    int64_t i = 0;
    if (ParseInteger(t, i)) {
        out = double(i);
        neutral = std::to_string(i);
        return true;
    }
    if (ParseFloat(t, RegionalSettings::Dot(), out) || ParseFloat(t, rs, out)) {
        std::string n = t;
        for (char& c : n)
            if (c == ',') c = '.';
        neutral = n;
        return std::isfinite(out);
    }
    return false;
}

}  // namespace

Value ConvertValue(const Value& v, const NewField& from, const NewField& to, const RegionalSettings& regional,
                   ConvertLoss& loss) {
    (void)from;
    loss = ConvertLoss::None;
    if (v.IsNull()) return v;
    const char t = to.Type;
    // Text and memo targets: every value has a text form.
    if (IsTextType(t) || IsMemoText(t)) {
        std::string text;
        switch (v.kind) {
        case Value::Text: text = v.s; break;
        case Value::Int: case Value::Float: text = NumberText(v); break;
        case Value::Bool: text = v.b ? "T" : "F"; break;
        case Value::Date: text = IsoDate(int32_t(v.i)); break;
        case Value::Time: text = IsoTime(v.i); break;
        case Value::DateTime: text = IsoDateTime(v.i); break;
        case Value::Bytes: loss = ConvertLoss::NotConvertible; return Value::MakeNull();
        default: break;
        }
        if (IsTextType(t) && to.Width > 0 && Utf8Length(text) > size_t(to.Width)) {
            loss = ConvertLoss::Cut;
            text = CutText(text, size_t(to.Width));
        }
        return Value::MakeText(std::move(text));
    }
    if (t == 'D') {
        switch (v.kind) {
        case Value::Date: return v;
        case Value::DateTime: {
            const int64_t day = v.i >= 0 ? v.i / kMsPerDay : -((-v.i + kMsPerDay - 1) / kMsPerDay);
            if (v.i - day * kMsPerDay != 0) loss = ConvertLoss::Cut;
            return Value::MakeDate(int32_t(day));
        }
        case Value::Text: {
            int32_t day = 0;
            const std::string s = TrimBlanks(v.s);
            if (ParseIsoDate(s, day) || ParseDate(s, regional, day)) return Value::MakeDate(day);
            int64_t ms = 0;
            if (ParseIsoDateTime(s, ms) || ParseDateTime(s, regional, ms)) {
                Value dt = Value::MakeDateTime(ms);
                return ConvertValue(dt, from, to, regional, loss);
            }
            break;
        }
        default: break;
        }
        loss = ConvertLoss::NotConvertible;
        return Value::MakeNull();
    }
    if (t == 'T' || t == '@') {
        switch (v.kind) {
        case Value::DateTime: return v;
        case Value::Date: return Value::MakeDateTime(v.i * kMsPerDay);
        case Value::Text: {
            int64_t ms = 0;
            int32_t day = 0;
            const std::string s = TrimBlanks(v.s);
            if (ParseIsoDateTime(s, ms) || ParseDateTime(s, regional, ms)) return Value::MakeDateTime(ms);
            if (ParseDate(s, regional, day)) return Value::MakeDateTime(int64_t(day) * kMsPerDay);
            break;
        }
        default: break;
        }
        loss = ConvertLoss::NotConvertible;
        return Value::MakeNull();
    }
    if (t == kTimeOfDay) {
        switch (v.kind) {
        case Value::Time: return v;
        case Value::DateTime: {
            const int64_t day = v.i >= 0 ? v.i / kMsPerDay : -((-v.i + kMsPerDay - 1) / kMsPerDay);
            loss = ConvertLoss::Cut;  // the day goes
            return Value::MakeTime(v.i - day * kMsPerDay);
        }
        case Value::Text: {
            int64_t ms = 0;
            const std::string s = TrimBlanks(v.s);
            if ((ParseIsoTime(s, ms) || ParseTime(s, regional, ms)) && ms >= 0 && ms < kMsPerDay)
                return Value::MakeTime(ms);
            break;
        }
        default: break;
        }
        loss = ConvertLoss::NotConvertible;
        return Value::MakeNull();
    }
    if (t == 'L') {
        if (v.kind == Value::Bool) return v;
        bool b = false;
        if (v.kind == Value::Text && ParseBool(TrimBlanks(v.s), b)) return Value::MakeBool(b);
        if (v.kind == Value::Int && (v.i == 0 || v.i == 1)) return Value::MakeBool(v.i == 1);
        loss = ConvertLoss::NotConvertible;
        return Value::MakeNull();
    }
    if (IsNumberType(t)) {
        std::string neutral;
        double d = 0;
        if (v.kind == Value::Int || v.kind == Value::Float) {
            neutral = NumberText(v);
            d = v.kind == Value::Int ? double(v.i) : v.d;
        } else if (v.kind == Value::Bool) {
            neutral = v.b ? "1" : "0";
            d = v.b ? 1 : 0;
        } else if (v.kind != Value::Text || !TextToNumber(v.s, regional, d, neutral)) {
            loss = ConvertLoss::NotConvertible;
            return Value::MakeNull();
        }
        int keep = -1;  // decimals the new field keeps (-1: as many as it can)
        if (t == 'N' || t == 'F') keep = to.Decimals;
        else if (IsIntegerTarget(t)) keep = 0;
        else if (t == 'Y') keep = 4;
        if (keep >= 0 && DecimalsIn(neutral) > keep) {
            loss = ConvertLoss::Cut;
            const double scale = std::pow(10.0, keep);
            d = std::round(d * scale) / scale;
        }
        if (IsIntegerTarget(t)) {
            if (!(std::fabs(d) < 9.2e18)) {
                loss = ConvertLoss::NotConvertible;
                return Value::MakeNull();
            }
            return Value::MakeInt(int64_t(std::llround(d)));
        }
        if (v.kind == Value::Int && loss == ConvertLoss::None) return v;
        return Value::MakeFloat(d);
    }
    // Binary targets take binary values only.
    if (IsBinaryBlob(t) && v.kind == Value::Bytes) return v;
    loss = ConvertLoss::NotConvertible;
    return Value::MakeNull();
}

NewField ConversionField(NewTableFormat format, const NewField& field) {
    if (!IsParadoxFormat(format)) return field;
    NewField f = field;
    f.Width = 0;
    f.Decimals = 0;
    switch (field.Type) {
    case 'A': f.Type = 'C', f.Width = field.Width; break;
    case 'N': case '$': f.Type = 'B'; break;
    case 'S': case 'I': case '+': f.Type = 'I'; break;
    case '#': f.Type = 'N', f.Decimals = field.Width; break;  // the one number of a BCD field is its decimals
    case 'D': f.Type = 'D'; break;
    case 'T': f.Type = kTimeOfDay; break;
    case '@': f.Type = 'T'; break;
    case 'L': f.Type = 'L'; break;
    case 'M': case 'F': f.Type = 'M'; break;
    case 'B': case 'O': case 'G': f.Type = 'G'; break;
    case 'Y': f.Type = 'Q'; break;
    default: break;
    }
    return f;
}

AlterPlan CurrentStructure(TableDriver& table) {
    AlterPlan plan;
    const TableFacts facts = table.Facts();
    std::optional<F> format;
    const std::string& name = facts.Format;
    if (name.rfind("dBASE", 0) == 0 || name.rfind("FoxPro", 0) == 0 || name.rfind("Visual FoxPro", 0) == 0)
        format = DbfFormatOf(facts, table.Fields());
    if (name.rfind("Paradox", 0) == 0) {
        // The levels Varnock writes; a Paradox 3 table would come back as a
        // table its own programs cannot read.
        if (facts.Version <= 4)
            throw Error("The structure of " + name + " tables cannot be changed (Paradox 4, 5 and 7 tables can)");
        format = facts.Version <= 9 ? F::Paradox4 : facts.Version <= 11 ? F::Paradox5 : F::Paradox7;
    }
    if (name == "Text") {
        if (!facts.Companions.empty())
            throw Error("The structure of a text table described by a schema file (" + facts.Companions[0] +
                        ") cannot be changed here; change the schema file");
        format = F::Csv;
    }
    if (!format)
        throw Error("The structure of " + (name.empty() ? std::string("such") : name) +
                    " tables cannot be changed yet (dBASE III, IV and 7, FoxPro 2, Visual FoxPro, Paradox 4, 5 and 7"
                    " and CSV tables can)");
    plan.Format = *format;
    const bool paradox = IsParadoxFormat(plan.Format);
    int index = 0;
    for (const FieldDef& f : table.Fields()) {
        NewField n;
        n.Name = f.Name;
        n.Type = f.StoredType.empty() ? '?' : f.StoredType[0];
        n.Width = f.Width;
        n.Decimals = f.Decimals;
        n.Nullable = f.Nullable;
        if (paradox && (n.Type == 'M' || n.Type == 'B' || n.Type == 'F' || n.Type == 'O' || n.Type == 'G'))
            n.Width = f.Size;  // the part kept in the record
        if (paradox && n.Type == '#') n.Width = f.Decimals, n.Decimals = 0;
        if (plan.Format == F::Csv) n.Type = 'C', n.Width = 0, n.Decimals = 0;
        // Fixed-width types are given without a width, as a field list names them.
        for (const NewFieldType& type : NewFieldTypes(plan.Format))
            if (type.Letter == n.Type && type.MaxWidth == 0) {
                n.Width = 0;
                if (type.MaxDecimals < 0) n.Decimals = 0;
            }
        plan.OldFields.push_back(n);
        plan.Fields.push_back({n, index++});
    }
    if (paradox) {
        // The key: the leading fields the primary order names.
        for (const TableOrder& o : table.Orders()) {
            if (o.Name != "Primary key") continue;
            std::string names;
            for (size_t k = 0; k < plan.OldFields.size(); ++k) {
                names += (k ? ", " : "") + plan.OldFields[k].Name;
                if (names == o.KeyExpression) plan.KeyFields = int(k + 1);
            }
            if (!plan.KeyFields)
                throw Error("The structure of this table cannot be changed: its key (" + o.KeyExpression +
                            ") is not made of fields Varnock shows");
        }
    }
    return plan;
}

void ApplyEdits(AlterPlan& plan, const std::vector<AlterEdit>& edits) {
    for (const AlterEdit& e : edits) {
        switch (e.What) {
        case AlterEdit::Add: {
            if (FindField(plan.Fields, e.Field.Name) >= 0)
                throw Error("Cannot add the field " + Quoted(e.Field.Name) + ": the table has a field of that name");
            size_t at = plan.Fields.size();
            if (!e.After.empty()) {
                const int after = FindField(plan.Fields, e.After);
                if (after < 0)
                    throw Error("Cannot add the field " + Quoted(e.Field.Name) + " after " + Quoted(e.After) +
                                ": the table has no such field");
                at = size_t(after) + 1;
            }
            plan.Fields.insert(plan.Fields.begin() + long(at), AlterField{e.Field, -1});
            break;
        }
        case AlterEdit::Drop: {
            const int at = FindField(plan.Fields, e.Name);
            if (at < 0) throw Error("Cannot remove the field " + Quoted(e.Name) + ": the table has no such field");
            plan.Fields.erase(plan.Fields.begin() + at);
            break;
        }
        case AlterEdit::Rename: {
            const int at = FindField(plan.Fields, e.Name);
            if (at < 0) throw Error("Cannot rename the field " + Quoted(e.Name) + ": the table has no such field");
            const int clash = FindField(plan.Fields, e.NewName);
            if (clash >= 0 && clash != at)
                throw Error("Cannot rename the field " + Quoted(e.Name) + " to " + Quoted(e.NewName) +
                            ": the table has a field of that name");
            plan.Fields[size_t(at)].Field.Name = e.NewName;
            break;
        }
        case AlterEdit::Retype: {
            const int at = FindField(plan.Fields, e.Field.Name);
            if (at < 0)
                throw Error("Cannot change the type of " + Quoted(e.Field.Name) + ": the table has no such field");
            NewField& f = plan.Fields[size_t(at)].Field;
            const std::string name = f.Name;
            f = e.Field;
            f.Name = name;
            break;
        }
        }
    }
}

std::vector<std::string> CheckAlterPlan(const AlterPlan& plan) {
    NewTableDefinition d;
    d.Format = plan.Format;
    for (const AlterField& f : plan.Fields) {
        if (f.From >= int(plan.OldFields.size())) return {"A field takes its values from a field the table does not have"};
        d.Fields.push_back(f.Field);
    }
    std::vector<std::string> faults = CheckNewTable(d);
    if (plan.KeyFields > int(plan.OldFields.size())) return {"The key names more fields than the table has"};
    // A keyed table keeps its key as it is: its records stay in their order,
    // no two of them come to the same key, and the indexes built on it stay.
    for (int k = 0; k < plan.KeyFields; ++k) {
        const NewField& old = plan.OldFields[size_t(k)];
        const int at = [&] {
            for (size_t i = 0; i < plan.Fields.size(); ++i)
                if (plan.Fields[i].From == k) return int(i);
            return -1;
        }();
        const std::string who = "Key field " + Quoted(old.Name);
        if (at < 0) {
            faults.push_back(who + " cannot be removed: the key fields of a keyed table stay");
        } else if (at != k) {
            faults.push_back(who + " cannot be moved: the key fields stay the first fields, in their order");
        } else {
            const NewField& now = plan.Fields[size_t(at)].Field;
            if (now.Type != old.Type || now.Width != old.Width || now.Decimals != old.Decimals)
                faults.push_back(who + " keeps its type and width: the key of a keyed table does not change");
        }
    }
    return faults;
}

std::vector<std::string> DescribeAlterReport(const AlterReport& report) {
    std::vector<std::string> lines;
    for (const AlterLoss& l : report.Losses) {
        std::string line = "Field " + Quoted(l.Field) + ":";
        std::string parts;
        auto part = [&](uint64_t n, const char* what) {
            if (!n) return;
            parts += (parts.empty() ? " " : ", ") + std::to_string(n) + " " + what;
        };
        part(l.Dropped, l.Dropped == 1 ? "value removed with the field" : "values removed with the field");
        part(l.Cut, l.Cut == 1 ? "value cut" : "values cut");
        part(l.TooLarge, l.TooLarge == 1 ? "number too large for the field (left blank)"
                                         : "numbers too large for the field (left blank)");
        part(l.NotConvertible, l.NotConvertible == 1 ? "value not convertible (left blank)"
                                                     : "values not convertible (left blank)");
        line += parts;
        if (!l.FirstRecords.empty()) {
            line += l.Total() > l.FirstRecords.size() ? "; first records " : (l.FirstRecords.size() == 1 ? "; record " : "; records ");
            for (size_t i = 0; i < l.FirstRecords.size(); ++i)
                line += (i ? ", " : "") + std::to_string(l.FirstRecords[i]);
        }
        lines.push_back(line);
    }
    for (const AlterTag& t : report.DroppedTags)
        lines.push_back("Index tag " + t.IndexFile + ":" + t.Tag + " goes: " + t.Why);
    return lines;
}

namespace {

void RemoveFolder(const std::string& path);

// A private folder beside the table for the new files; removed with all it
// holds when the alter ends, whichever way.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& near) {
        static std::atomic<uint32_t> serial{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = near + "/.varnock-alter-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
            if (::mkdir(path_.c_str(), 0700) == 0) return;
            if (errno != EEXIST) break;
        }
        throw Error("Cannot change the table: cannot make a working folder in " + near + ": " + std::strerror(errno));
    }
    ~WorkFolder() { RemoveFolder(path_); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Removes what a folder holds, then the folder.
void RemoveFolder(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") ::unlink((path + "/" + n).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// Working folders that an alter killed before its end left in `dir`: the
// process named in the folder's name is gone.
void RemoveLeftWorkFolders(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    const std::string prefix = ".varnock-alter-";
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        const size_t dash = n.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size()) continue;
        const std::string digits = n.substr(prefix.size(), dash - prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = pid_t(std::stol(digits));
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) stale.push_back(dir + "/" + n);
    }
    ::closedir(d);
    for (const std::string& f : stale) RemoveFolder(f);
}

std::string TempFolder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

void CopyFile(const std::string& from, const std::string& to) {
    File in;
    in.Open(from, false);
    File out;
    out.Create(to, true);
    std::vector<char> buf(1 << 20);
    for (uint64_t at = 0;;) {
        const size_t n = in.ReadAt(at, buf.data(), buf.size());
        if (n == 0) break;
        out.WriteAt(at, buf.data(), n);
        at += n;
    }
}

// Header bytes of the old table that the new one keeps: the language
// driver (byte 29, and dBASE 7's driver name) and the structural index
// flag (when its index file stays).
void KeepHeaderMarks(const std::string& oldPath, const std::string& newPath, F format, bool structural) {
    File oldFile;
    oldFile.Open(oldPath, false);
    uint8_t head[68] = {};
    const size_t got = oldFile.ReadAt(0, head, sizeof head);
    File nf;
    nf.Open(newPath, true);
    uint8_t now[32] = {};
    nf.ReadExact(0, now, sizeof now);
    uint8_t flags = uint8_t(now[28] & ~0x01);
    if (structural) flags |= 0x01;
    if (got >= 30) {
        const uint8_t bytes[2] = {flags, head[29]};
        nf.WriteAt(28, bytes, 2);
    }
    if (format == F::Dbase7 && got >= 64) nf.WriteAt(32, head + 32, 32);
}

struct IndexChoice {
    std::vector<std::string> keptFiles;     // file names in the table's folder
    std::vector<std::string> droppedFiles;  // the same
    std::vector<AlterTag> droppedTags;
    // Kept files of several tags that lose some of them: file -> the tags
    // taken out (the others stay and are rebuilt).
    std::map<std::string, std::vector<std::string>> trimmed;
    bool structuralKept = false;
    bool structuralDropped = false;
};

// Which index files and tags stay (rebuilt) and which go: a tag goes when
// its key or FOR expression names a field that is removed, renamed or
// changes its type or width; a file goes when every tag it holds goes (a
// single-key file with its one order), else it stays without those tags.
IndexChoice ChooseIndexes(TableDriver& table, const AlterPlan& plan, const std::string& tablePath) {
    IndexChoice c;
    // Old field names whose values do not reach a field of the same name and kind.
    std::vector<std::pair<std::string, std::string>> touched;  // name, why
    for (size_t i = 0; i < plan.OldFields.size(); ++i) {
        const NewField& old = plan.OldFields[i];
        const AlterField* now = nullptr;
        for (const AlterField& f : plan.Fields)
            if (f.From == int(i)) now = &f;
        if (!now) touched.push_back({old.Name, "its key names " + old.Name + ", which is removed"});
        else if (!SameIgnoringCase(now->Field.Name, old.Name))
            touched.push_back({old.Name, "its key names " + old.Name + ", which is renamed to " + now->Field.Name});
        else if (now->Field.Type != old.Type || now->Field.Width != old.Width || now->Field.Decimals != old.Decimals ||
                 now->Field.Nullable != old.Nullable)
            touched.push_back({old.Name, "its key names " + old.Name + ", whose type or width changes"});
    }
    const std::string stem = [&] {
        std::string b = BaseName(tablePath);
        return ToUpperAscii(b.substr(0, b.size() - ExtensionOf(b).size()));
    }();
    std::vector<std::string> files;
    std::vector<std::string> goes;
    for (const TableOrder& o : table.Orders()) {
        if (std::find(files.begin(), files.end(), o.IndexFile) == files.end()) files.push_back(o.IndexFile);
        std::string why;
        for (const std::string& n : NamesIn(o.KeyExpression + " " + o.ForExpression))
            for (const auto& [name, reason] : touched)
                if (why.empty() && SameIgnoringCase(n, name)) why = reason;
        if (!why.empty()) {
            c.droppedTags.push_back({o.IndexFile, o.Name, why});
            if (std::find(goes.begin(), goes.end(), o.IndexFile) == goes.end()) goes.push_back(o.IndexFile);
        }
    }
    // A file keeps the tags that stay; one left without any goes whole.
    for (const std::string& f : goes) {
        std::vector<std::string> out;
        bool othersStay = false;
        for (const TableOrder& o : table.Orders()) {
            if (o.IndexFile != f) continue;
            bool listed = false;
            for (const AlterTag& t : c.droppedTags) listed |= t.IndexFile == f && t.Tag == o.Name;
            if (listed) out.push_back(o.Name);
            else othersStay = true;
        }
        const std::string ext = ToUpperAscii(ExtensionOf(f));
        if (othersStay && (ext == ".CDX" || ext == ".MDX")) c.trimmed[f] = out;
    }
    std::erase_if(goes, [&](const std::string& f) { return c.trimmed.count(f) > 0; });
    for (const std::string& f : files) {
        const std::string ext = ToUpperAscii(ExtensionOf(f));
        const bool structural = (ext == ".CDX" || ext == ".MDX") &&
                                ToUpperAscii(f.substr(0, f.size() - ext.size())) == stem;
        if (std::find(goes.begin(), goes.end(), f) != goes.end()) {
            c.droppedFiles.push_back(f);
            c.structuralDropped |= structural;
        } else {
            c.keptFiles.push_back(f);
            c.structuralKept |= structural;
        }
    }
    return c;
}

// The index file `file` of the table at `path` without the tags `tags`,
// written to `to`: the tags are dropped from a copy of it beside an empty
// table of the old fields (where their expressions still read), so that
// the file keeps its other tags, rebuilt later for the new records.
void TrimIndexFile(const std::string& path, const AlterPlan& plan, const std::string& file,
                   const std::vector<std::string>& tags, const OpenOptions& text, const std::string& to) {
    const std::string dir = DirOf(path);
    const std::string name = BaseName(path);
    WorkFolder scratch(dir);
    const std::string oldPath = scratch.Path() + "/" + name;
    NewTableDefinition d;
    d.Format = plan.Format;
    d.Fields = plan.OldFields;
    CreateTable(oldPath, d);
    CopyFile(dir + "/" + file, scratch.Path() + "/" + file);
    auto stem = [](const std::string& n) { return ToUpperAscii(n.substr(0, n.size() - ExtensionOf(n).size())); };
    const bool structural = stem(file) == stem(name);
    KeepHeaderMarks(path, oldPath, plan.Format, structural);
    OpenOptions o = text;
    if (!structural) o.Indexes.push_back(scratch.Path() + "/" + file);
    {
        auto old = OpenDriver(scratch.Path() + "/", name, o);
        if (old->ReadOnly()) {
            std::string why;
            for (const std::string& r : old->ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
            throw Error("Cannot change " + path + ": the index file " + file + " cannot keep its other tags (" + why + ")");
        }
        for (const std::string& tag : tags) {
            IndexDefinition def;
            def.File = structural ? "" : file;
            def.Tag = tag;
            old->DropIndex(def);
        }
    }
    CopyFile(scratch.Path() + "/" + file, to);
}

struct Converter {
    const AlterPlan& plan;
    const AlterOptions& options;
    AlterReport report;
    std::vector<AlterLoss> losses;       // per new field, then per old field removed
    std::vector<int> droppedOld;         // old fields no new field takes values from
    std::vector<bool> readOnlyTarget;    // new fields the table fills in itself

    Converter(const AlterPlan& p, const AlterOptions& o, TableDriver& target) : plan(p), options(o) {
        for (const AlterField& f : plan.Fields) {
            losses.push_back({});
            losses.back().Field = f.Field.Name;
        }
        for (size_t i = 0; i < plan.OldFields.size(); ++i) {
            bool used = false;
            for (const AlterField& f : plan.Fields) used |= f.From == int(i);
            if (!used) {
                droppedOld.push_back(int(i));
                losses.push_back({});
                losses.back().Field = plan.OldFields[i].Name;
            }
        }
        for (const FieldDef& f : target.Fields()) readOnlyTarget.push_back(f.ReadOnly);
        if (readOnlyTarget.size() != plan.Fields.size())
            throw Error("Cannot change the table: the new table does not show the fields it was given");
    }

    static void Note(AlterLoss& l, uint64_t& counter, uint64_t recno) {
        ++counter;
        if (l.FirstRecords.size() < AlterLoss::kFirstRecords &&
            (l.FirstRecords.empty() || l.FirstRecords.back() != recno))
            l.FirstRecords.push_back(recno);
    }

    // The new record's values from the old record's.
    void Convert(TableDriver& source, const uint8_t* rec, uint64_t recno, TableDriver& target, FieldChanges& out) {
        out.assign(plan.Fields.size(), std::nullopt);
        for (size_t k = 0; k < plan.Fields.size(); ++k) {
            const AlterField& f = plan.Fields[k];
            if (f.From < 0 || readOnlyTarget[k]) continue;
            const Value old = source.GetValue(rec, f.From);
            if (old.IsNull()) continue;
            ConvertLoss loss = ConvertLoss::None;
            Value v = ConvertValue(old, ConversionField(plan.Format, plan.OldFields[size_t(f.From)]),
                                   ConversionField(plan.Format, f.Field), options.Regional, loss);
            AlterLoss& l = losses[k];
            if (loss == ConvertLoss::NotConvertible) {
                Note(l, l.NotConvertible, recno);
                continue;
            }
            bool fits = true;
            try {
                target.CheckValue(int(k), v);
            } catch (const Error&) {
                fits = false;
            }
            if (!fits && v.kind == Value::Text) {
                // Text that takes more bytes than characters in the code page.
                std::string s = v.s;
                while (!fits && !s.empty()) {
                    s = CutText(s, Utf8Length(s) - 1);
                    v = Value::MakeText(s);
                    try {
                        target.CheckValue(int(k), v);
                        fits = true;
                        loss = ConvertLoss::Cut;
                    } catch (const Error&) {
                    }
                }
                if (!fits) {
                    Note(l, l.NotConvertible, recno);
                    continue;
                }
            } else if (!fits) {
                if (v.kind == Value::Int || v.kind == Value::Float) Note(l, l.TooLarge, recno);
                else Note(l, l.NotConvertible, recno);
                continue;
            }
            if (loss == ConvertLoss::Cut) Note(l, l.Cut, recno);
            out[k] = std::move(v);
        }
        for (size_t j = 0; j < droppedOld.size(); ++j)
            if (!source.GetValue(rec, droppedOld[j]).IsNull()) {
                AlterLoss& l = losses[plan.Fields.size() + j];
                Note(l, l.Dropped, recno);
            }
    }

    AlterReport Finish() {
        for (AlterLoss& l : losses)
            if (l.Total()) report.Losses.push_back(std::move(l));
        return std::move(report);
    }
};

// A Paradox autoincrement field that keeps the values of one: built as a
// long integer so that the values are written as they are, and made an
// autoincrement again afterwards (PatchParadoxCounter).
bool KeepsAutoIncrement(const AlterPlan& plan, const AlterField& f) {
    return IsParadoxFormat(plan.Format) && f.Field.Type == '+' && f.From >= 0 &&
           plan.OldFields[size_t(f.From)].Type == '+';
}

// The new table's definition. `codePage`: the one its text is kept in
// (Paradox tables name it in their header; 0 leaves the format's default).
NewTableDefinition DefinitionOf(const AlterPlan& plan, int codePage = 0) {
    NewTableDefinition d;
    d.Format = plan.Format;
    for (const AlterField& f : plan.Fields) {
        d.Fields.push_back(f.Field);
        if (KeepsAutoIncrement(plan, f)) d.Fields.back().Type = 'I';
    }
    if (IsParadoxFormat(plan.Format)) {
        d.CodePage = codePage;
        for (int k = 0; k < plan.KeyFields && k < int(plan.Fields.size()); ++k)
            d.KeyFields.push_back(plan.Fields[size_t(k)].Field.Name);
    }
    return d;
}

void CheckPlanOrThrow(const AlterPlan& plan, const std::string& path) {
    std::vector<std::string> faults = CheckAlterPlan(plan);
    if (faults.empty()) return;
    std::string text = "Cannot change " + path + ": " + faults[0];
    for (size_t i = 1; i < faults.size(); ++i) text += "; " + faults[i];
    throw Error(text);
}

OpenOptions OpenOptionsOf(const AlterOptions& options) {
    OpenOptions o;
    o.Indexes = options.Indexes;
    o.CodePage = options.CodePage;
    return o;
}

// Every record of `source` through the converter, in slot order, deleted
// ones included; `each` gets the new values and the deletion mark.
void ForEachConverted(TableDriver& source, TableDriver& target, Converter& conv, Progress* progress,
                      const std::function<void(const FieldChanges&, bool deleted)>& each) {
    source.Refresh();
    const uint32_t count = source.SlotCount();
    if (progress) progress->Start(uint64_t(count) + 1);
    FieldChanges values;
    // Read in large pieces, deleted records in their places.
    source.SetIncludeDeleted(true);
    struct Back {
        TableDriver& d;
        ~Back() { d.SetIncludeDeleted(false); }
    } back{source};
    source.ScanRange(0, count, [&](uint32_t slot, const uint8_t* rec) {
        conv.Convert(source, rec, uint64_t(slot) + 1, target, values);
        each(values, source.RecordDeleted(rec));
        ++conv.report.Records;
        if (progress && (slot & 1023) == 0) {
            progress->ThrowIfCancelled();
            progress->Set(slot);
        }
        return true;
    });
    if (progress) progress->ThrowIfCancelled();
}

// Throws when the table's fields are no longer the ones the plan was made
// from (another program changed the structure since).
void CheckSameFields(TableDriver& table, const AlterPlan& plan, const std::string& path) {
    const AlterPlan now = CurrentStructure(table);
    bool same = now.Format == plan.Format && now.OldFields.size() == plan.OldFields.size();
    for (size_t i = 0; same && i < now.OldFields.size(); ++i) {
        const NewField& a = now.OldFields[i];
        const NewField& b = plan.OldFields[i];
        same = a.Name == b.Name && a.Type == b.Type && a.Width == b.Width && a.Decimals == b.Decimals &&
               a.Nullable == b.Nullable;
    }
    if (!same) throw Error("Cannot change " + path + ": its fields are no longer the ones the change was planned for");
}

// The new table keeps its text in the code page the old one is read in
// (marked, guessed or chosen), whatever its own header says.
OpenOptions SameText(TableDriver& source) {
    OpenOptions o;
    o.CodePage = source.Codepage().Number();
    return o;
}

constexpr uint64_t kPiece = 1u << 20;
constexpr uint64_t kSavePiece = 1u << 30;

// Refuses an alter that would drop index tags without leave to.
void RefuseDroppedTags(const IndexChoice& indexes, const AlterOptions& options, const std::string& path) {
    if (indexes.droppedTags.empty() || options.DropTags) return;
    std::string text = "Cannot change " + path + ": ";
    for (size_t i = 0; i < indexes.droppedTags.size(); ++i) {
        const AlterTag& t = indexes.droppedTags[i];
        text += (i ? "; " : "") + std::string("index tag ") + t.IndexFile + ":" + t.Tag + " would go (" + t.Why + ")";
    }
    throw Error(text + "; allow dropping them to go ahead");
}

// ---- Paradox tables ------------------------------------------------------------

// Why an index on each old field cannot stay (empty: it can): the field is
// removed, renamed, or changes its type or width.
std::vector<std::string> FieldChangeReasons(const AlterPlan& plan) {
    std::vector<std::string> why(plan.OldFields.size());
    for (size_t i = 0; i < plan.OldFields.size(); ++i) {
        const NewField& old = plan.OldFields[i];
        const AlterField* now = nullptr;
        for (const AlterField& f : plan.Fields)
            if (f.From == int(i)) now = &f;
        if (!now) why[i] = "its key names " + old.Name + ", which is removed";
        else if (!SameIgnoringCase(now->Field.Name, old.Name))
            why[i] = "its key names " + old.Name + ", which is renamed to " + now->Field.Name;
        else if (now->Field.Type != old.Type || now->Field.Width != old.Width || now->Field.Decimals != old.Decimals)
            why[i] = "its key names " + old.Name + ", whose type or width changes";
    }
    return why;
}

paradox::TableHeader ParadoxHeaderOf(const std::string& path) {
    File f;
    f.Open(path, false);
    const uint64_t size = f.Size();
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(size, 0xFFFF)));
    f.ReadExact(0, bytes.data(), bytes.size());
    return paradox::ParseTableHeader(bytes.data(), bytes.size(), size);
}

// The index files of a Paradox table: the .PX stays (its key does), each
// secondary index stays when the fields it holds keep their name, type and
// width (a single-field .Xnn names its field by its place: that too), and
// goes otherwise, .X and .Y together.
IndexChoice ChooseParadoxIndexes(const std::string& path, const AlterPlan& plan, const CodePage& cp) {
    IndexChoice c;
    const paradox::TableHeader th = ParadoxHeaderOf(path);
    const std::string px = FindCompanion(path, ".px");
    if (th.keyed && !px.empty()) c.keptFiles.push_back(BaseName(px));
    const std::vector<std::string> why = FieldChangeReasons(plan);
    const std::string dir = DirOf(path);
    for (const std::string& name : paradox::SecondaryIndexes(path)) {
        if (ToUpperAscii(name)[name.size() - 3] != 'X') continue;  // a tree: goes or stays with its .X
        paradox::SecondaryIndex s;
        try {
            s = paradox::ReadSecondaryIndex(dir + "/" + name, th);
        } catch (const Error& e) {
            // Such a table opens read-only and is refused before any of this.
            c.droppedTags.push_back({name, name, e.what()});
            c.droppedFiles.push_back(name);
            continue;
        }
        const bool single = s.fileType == 3 || s.fileType == 5;
        std::string reason;
        for (int i = 0; i < s.indexed && reason.empty(); ++i) {
            const int col = s.fields[size_t(i)].column;
            if (col < 0 || size_t(col) >= plan.OldFields.size()) {
                reason = "it names a field Varnock does not show";
                continue;
            }
            reason = why[size_t(col)];
            if (reason.empty() && single && (size_t(col) >= plan.Fields.size() || plan.Fields[size_t(col)].From != col))
                reason = "its key names " + plan.OldFields[size_t(col)].Name + ", which moves to another place";
        }
        std::vector<std::string> files = {name};
        if (!s.yPath.empty()) files.push_back(BaseName(s.yPath));
        if (reason.empty()) {
            c.keptFiles.insert(c.keptFiles.end(), files.begin(), files.end());
        } else {
            c.droppedTags.push_back({name, cp.ToUtf8(s.name), reason});
            c.droppedFiles.insert(c.droppedFiles.end(), files.begin(), files.end());
        }
    }
    return c;
}

// After the records went in: each kept autoincrement field (built as a long
// integer, its values written as they were) made an autoincrement again,
// and the table's counter set to the old table's. The primary index built
// on the long integer goes; the rebuild after makes it anew.
void PatchParadoxAutoIncrement(const std::string& oldPath, const std::string& newPath, const AlterPlan& plan) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < plan.Fields.size(); ++i)
        if (KeepsAutoIncrement(plan, plan.Fields[i])) kept.push_back(i);
    if (kept.empty()) return;
    uint8_t counter[4] = {};
    {
        File old;
        old.Open(oldPath, false);
        old.ReadExact(0x49, counter, 4);
    }
    File nf;
    nf.Open(newPath, true);
    uint8_t head[0x80] = {};
    nf.ReadExact(0, head, sizeof head);
    const uint64_t descriptors = head[0x39] >= 5 ? 0x78 : 0x58;
    const uint8_t code = paradox::pxAutoInc;
    for (size_t i : kept) nf.WriteAt(descriptors + 2 * i, &code, 1);
    nf.WriteAt(0x49, counter, 4);
    nf.Sync();
    nf.Close();
    const std::string px = FindCompanion(newPath, ".px");
    if (!px.empty()) RemoveFile(px);
}

// The table an alter reads, after the plan is checked: refused while it is
// read-only, with the reasons.
std::unique_ptr<TableDriver> OpenForAlter(const std::string& path, const AlterPlan& plan, const AlterOptions& options) {
    CheckPlanOrThrow(plan, path);
    auto source = OpenDriver(DirOf(path) + "/", BaseName(path), OpenOptionsOf(options));
    if (source->ReadOnly()) {
        std::string why;
        for (const std::string& r : source->ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
        throw Error("Cannot change " + path + ": the table is read-only (" + why + ")");
    }
    return source;
}

// A file of the new table in the working folder and the file of the table
// it goes into.
struct NewFileTarget {
    File* file = nullptr;
    std::string from;      // the new file in the working folder
    bool created = false;  // made by this change (it held nothing before)
};

// Writes each new file over its target inside the change: the targets' old
// bytes are saved first, so that undoing the change puts them back.
void WriteOver(Change& change, std::vector<NewFileTarget>& targets, const std::string& path) {
    for (NewFileTarget& t : targets) {
        change.Track(*t.file);
        if (t.created) continue;
        const uint64_t size = t.file->Size();
        for (uint64_t at = 0; at < size; at += kSavePiece) change.Save(*t.file, at, std::min(kSavePiece, size - at));
    }
    std::vector<char> buf(kPiece);
    for (NewFileTarget& t : targets) {
        File in;
        in.Open(t.from, false);
        const uint64_t newSize = in.Size();
        for (uint64_t at = 0; at < newSize;) {
            const size_t n = in.ReadAt(at, buf.data(), size_t(std::min<uint64_t>(kPiece, newSize - at)));
            if (n == 0) throw Error("Cannot change " + path + ": the new file " + t.from + " could not be read");
            change.Write(*t.file, at, buf.data(), n);
            at += n;
        }
        if (t.file->Size() != newSize) change.Truncate(*t.file, newSize);
    }
}

// The new files of a Paradox table over its old ones, inside the change the
// table's journal records: each file the old table has and the new one too
// is written over (its old bytes saved first), a file only the new one has
// is created under the journal, and an index file only the old one has is
// taken out under it (put back when the change is undone).
void SwapInParadoxFiles(Change& change, File& tableFile, File* memoFile, const std::string& path,
                        const std::string& workDir, const IndexChoice& indexes,
                        std::vector<std::unique_ptr<File>>& ownFiles, Progress* progress) {
    const std::string dir = DirOf(path);
    const std::string name = BaseName(path);
    std::vector<NewFileTarget> targets;
    targets.push_back({&tableFile, workDir + "/" + name});
    // The companions of the new table, matched with the old ones by extension.
    std::vector<std::string> newCompanions;
    if (DIR* d = ::opendir(workDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != name) newCompanions.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(newCompanions.begin(), newCompanions.end());
    const std::string stem = name.substr(0, name.size() - ExtensionOf(name).size());
    const std::string oldMemo = memoFile ? memoFile->Path() : FindCompanion(path, ".mb");
    for (const std::string& n : newCompanions) {
        const std::string ext = ExtensionOf(n);
        const std::string old = FindCompanion(path, ext);
        if (memoFile && ToUpperAscii(ext) == ".MB") {
            targets.push_back({memoFile, workDir + "/" + n});
            continue;
        }
        ownFiles.push_back(std::make_unique<File>());
        if (!old.empty()) {
            ownFiles.back()->Open(old, true, false);
            targets.push_back({ownFiles.back().get(), workDir + "/" + n});
        } else {
            targets.push_back({ownFiles.back().get(), workDir + "/" + n, true});
        }
    }
    // Files of the old set the new one lacks.
    std::vector<std::string> drop = indexes.droppedFiles;
    bool newMemo = false;
    for (const std::string& n : newCompanions) newMemo |= ToUpperAscii(ExtensionOf(n)) == ".MB";
    if (!newMemo && !oldMemo.empty()) drop.push_back(BaseName(oldMemo));
    for (const std::string& n : drop) change.DropFile(dir + "/" + n);

    for (NewFileTarget& t : targets)
        if (t.created) change.CreateNewFile(*t.file, dir + "/" + stem + ExtensionOf(BaseName(t.from)));
    WriteOver(change, targets, path);
    if (progress) progress->ThrowIfCancelled();
}

AlterReport AlterParadoxTable(const std::string& path, const AlterPlan& plan, const AlterOptions& options) {
    auto source = OpenForAlter(path, plan, options);
    Progress* progress = options.Work;
    AlterReport result;
    const std::string dir = DirOf(path);
    const std::string name = BaseName(path);
    std::unique_ptr<WorkFolder> work;
    std::vector<std::unique_ptr<File>> ownFiles;  // outlive the change: its commit and rollback use them
    source->RewriteWhole("alter", [&](Change& change, File& tableFile, File* memoFile) {
        CheckSameFields(*source, plan, path);
        const IndexChoice indexes = ChooseParadoxIndexes(path, plan, source->Codepage());
        RefuseDroppedTags(indexes, options, path);
        RemoveLeftWorkFolders(dir);
        work = std::make_unique<WorkFolder>(dir);
        const std::string newPath = work->Path() + "/" + name;
        CreateTable(newPath, DefinitionOf(plan, source->Codepage().Number()));
        {
            auto target = OpenDriver(work->Path() + "/", name, SameText(*source));
            Converter conv(plan, options, *target);
            WriteBatch batch(*target);
            ForEachConverted(*source, *target, conv, progress,
                             [&](const FieldChanges& values, bool) { target->Append(values); });
            result = conv.Finish();
            if (result.Lossy() && !options.AllowLoss) {
                std::string text = "Cannot change " + path + ": values would be lost";
                for (const std::string& line : DescribeAlterReport(result)) text += "; " + line;
                throw Error(text);
            }
            batch.Commit();
        }
        result.DroppedTags = indexes.droppedTags;
        PatchParadoxAutoIncrement(path, newPath, plan);
        // The secondary indexes that stay, and the primary one, rebuilt for
        // the new records.
        bool rebuild = plan.KeyFields > 0;
        for (const std::string& f : indexes.keptFiles) {
            if (ToUpperAscii(ExtensionOf(f)) == ".PX") continue;
            CopyFile(dir + "/" + f, work->Path() + "/" + f);
            rebuild = true;
        }
        if (rebuild) {
            auto target = OpenDriver(work->Path() + "/", name, SameText(*source));
            if (target->ReadOnly()) {
                std::string why;
                for (const std::string& r : target->ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
                throw Error("Cannot change " + path + ": the index files cannot be kept for the new fields (" + why + ")");
            }
            target->Reindex();
        }
        result.RebuiltIndexes = indexes.keptFiles;
        if (progress) progress->ThrowIfCancelled();
        SwapInParadoxFiles(change, tableFile, memoFile, path, work->Path(), indexes, ownFiles, progress);
    });
    source.reset();
    work.reset();
    if (progress) progress->Finish();
    return result;
}


// ---- text tables ---------------------------------------------------------------

// A comma-separated text table: the file written anew with the new header
// and every record's converted cells, in one replacement of the file.
AlterReport AlterTextTable(const std::string& path, const AlterPlan& plan, const AlterOptions& options) {
    auto source = OpenForAlter(path, plan, options);
    Progress* progress = options.Work;
    // An empty table of the new fields, for their own checks.
    RemoveLeftWorkFolders(DirOf(path));
    WorkFolder work(DirOf(path));
    const std::string name = BaseName(path);
    CreateTable(work.Path() + "/" + name, DefinitionOf(plan));
    auto target = OpenDriver(work.Path() + "/", name, SameText(*source));
    std::vector<std::string> names;
    for (const AlterField& f : plan.Fields) names.push_back(f.Field.Name);
    AlterReport result;
    RewriteTextTable(*source, names, [&](const TextRowSink& sink) {
        CheckSameFields(*source, plan, path);
        Converter conv(plan, options, *target);
        std::vector<std::string> cells(plan.Fields.size());
        ForEachConverted(*source, *target, conv, progress, [&](const FieldChanges& values, bool deleted) {
            if (deleted) return;
            for (size_t i = 0; i < cells.size(); ++i)
                cells[i] = values[i] && !values[i]->IsNull() ? values[i]->s : std::string();
            sink(cells);
        });
        result = conv.Finish();
        if (result.Lossy() && !options.AllowLoss) {
            std::string text = "Cannot change " + path + ": values would be lost";
            for (const std::string& line : DescribeAlterReport(result)) text += "; " + line;
            throw Error(text);
        }
        if (progress) progress->ThrowIfCancelled();
    });
    if (progress) progress->Finish();
    return result;
}
}  // namespace

AlterReport DryRunAlter(const std::string& path, const AlterPlan& plan, const AlterOptions& options) {
    CheckPlanOrThrow(plan, path);
    auto source = OpenDriver(DirOf(path) + "/", BaseName(path), OpenOptionsOf(options));
    CheckSameFields(*source, plan, path);
    // An empty table of the new layout in a private folder away from the
    // table: its own checks tell what fits.
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/varnock-alter-XXXXXX", TempFolder().c_str());
    if (!::mkdtemp(pattern)) throw Error("Cannot try out the change: cannot make a folder in " + TempFolder());
    struct Gone {
        std::string dir;
        std::vector<std::string> files;
        ~Gone() {
            if (DIR* d = ::opendir(dir.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    const std::string n = e->d_name;
                    if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
                }
                ::closedir(d);
            }
            ::rmdir(dir.c_str());
        }
    } gone{pattern, {}};
    const std::string name = BaseName(path);
    const bool paradox = IsParadoxFormat(plan.Format);
    if (paradox && ParadoxHeaderOf(path).key)
        throw Error("Cannot change " + path + ": the table is protected by a password, and Varnock writes the new table only without one");
    CreateTable(gone.dir + "/" + name, DefinitionOf(plan, paradox ? source->Codepage().Number() : 0));
    auto target = OpenDriver(gone.dir + "/", name, SameText(*source));
    Converter conv(plan, options, *target);
    ForEachConverted(*source, *target, conv, options.Work, [](const FieldChanges&, bool) {});
    AlterReport report = conv.Finish();
    const IndexChoice indexes =
        paradox ? ChooseParadoxIndexes(path, plan, source->Codepage()) : ChooseIndexes(*source, plan, path);
    report.DroppedTags = indexes.droppedTags;
    report.RebuiltIndexes = indexes.keptFiles;
    if (options.Work) options.Work->Finish();
    return report;
}

AlterReport AlterTable(const std::string& path, const AlterPlan& plan, const AlterOptions& options) {
    if (IsParadoxFormat(plan.Format)) return AlterParadoxTable(path, plan, options);
    if (plan.Format == F::Csv) return AlterTextTable(path, plan, options);
    auto source = OpenForAlter(path, plan, options);
    Progress* progress = options.Work;
    AlterReport result;
    std::vector<std::string> gone;  // files of the old table the new one does not have
    const std::string dir = DirOf(path);
    const std::string name = BaseName(path);
    std::unique_ptr<WorkFolder> work;
    // Files the change writes besides the table and its memo: they outlive
    // the change (its commit and its rollback use them).
    std::vector<std::unique_ptr<File>> ownFiles;

    source->RewriteWhole("alter", [&](Change& change, File& tableFile, File* memoFile) {
        CheckSameFields(*source, plan, path);
        const IndexChoice indexes = ChooseIndexes(*source, plan, path);
        if (!indexes.droppedTags.empty() && !options.DropTags) {
            std::string text = "Cannot change " + path + ": ";
            for (size_t i = 0; i < indexes.droppedTags.size(); ++i) {
                const AlterTag& t = indexes.droppedTags[i];
                text += (i ? "; " : "") + std::string("index tag ") + t.IndexFile + ":" + t.Tag + " would go (" + t.Why + ")";
            }
            throw Error(text + "; allow dropping them to go ahead");
        }
        RemoveLeftWorkFolders(dir);
        work = std::make_unique<WorkFolder>(dir);
        const std::string newPath = work->Path() + "/" + name;
        CreateTable(newPath, DefinitionOf(plan));
        KeepHeaderMarks(path, newPath, plan.Format, false);

        // The records, converted, in one batch of the new table.
        {
            auto target = OpenDriver(work->Path() + "/", name, SameText(*source));
            Converter conv(plan, options, *target);
            WriteBatch batch(*target);
            ForEachConverted(*source, *target, conv, progress, [&](const FieldChanges& values, bool deleted) {
                const uint32_t slot = target->Append(values);
                if (deleted) target->Delete(slot);
            });
            result = conv.Finish();
            if (result.Lossy() && !options.AllowLoss) {
                std::string text = "Cannot change " + path + ": values would be lost";
                for (const std::string& line : DescribeAlterReport(result)) text += "; " + line;
                throw Error(text);
            }
            batch.Commit();
        }
        result.DroppedTags = indexes.droppedTags;

        // The index files that stay, rebuilt for the new records.
        if (!indexes.keptFiles.empty()) {
            OpenOptions o = SameText(*source);
            for (const std::string& f : indexes.keptFiles) {
                if (auto t = indexes.trimmed.find(f); t != indexes.trimmed.end())
                    TrimIndexFile(path, plan, f, t->second, SameText(*source), work->Path() + "/" + f);
                else
                    CopyFile(dir + "/" + f, work->Path() + "/" + f);
                const std::string stem = name.substr(0, name.size() - ExtensionOf(name).size());
                const std::string fstem = f.substr(0, f.size() - ExtensionOf(f).size());
                if (ToUpperAscii(stem) != ToUpperAscii(fstem)) o.Indexes.push_back(work->Path() + "/" + f);
            }
            KeepHeaderMarks(path, newPath, plan.Format, indexes.structuralKept);
            auto target = OpenDriver(work->Path() + "/", name, o);
            if (target->ReadOnly()) {
                std::string why;
                for (const std::string& r : target->ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
                throw Error("Cannot change " + path + ": the index files cannot be kept for the new fields (" + why + ")");
            }
            target->Reindex();
            result.RebuiltIndexes = indexes.keptFiles;
        }
        if (progress) progress->ThrowIfCancelled();

        // The new files in place of the old ones.
        std::vector<NewFileTarget> targets;
        auto add = [&](File* f, const std::string& from) { targets.push_back({f, from}); };
        add(&tableFile, newPath);
        // The new memo file, if the new table has one.
        std::string newMemo;
        for (const char* ext : {".dbt", ".fpt"}) {
            std::string m = FindCompanion(newPath, ext);
            if (!m.empty()) newMemo = m;
        }
        if (!newMemo.empty()) {
            if (memoFile) {
                add(memoFile, newMemo);
            } else {
                ownFiles.push_back(std::make_unique<File>());
                const std::string target = dir + "/" + BaseName(newMemo);
                if (PathExists(target)) {
                    ownFiles.back()->Open(target, true, false);
                    add(ownFiles.back().get(), newMemo);
                } else {
                    // Created under the journal: undoing the change removes it.
                    change.CreateNewFile(*ownFiles.back(), target);
                    targets.push_back({ownFiles.back().get(), newMemo, true});
                }
            }
        } else if (memoFile) {
            gone.push_back(memoFile->Path());
        }
        for (const std::string& f : indexes.keptFiles) {
            ownFiles.push_back(std::make_unique<File>());
            ownFiles.back()->Open(dir + "/" + f, true, false);
            add(ownFiles.back().get(), work->Path() + "/" + f);
        }
        for (const std::string& f : indexes.droppedFiles) gone.push_back(dir + "/" + f);

        // Each new file takes the old one's name where it can (the old one
        // kept for a rollback under a second name); the others are written
        // over the old ones.
        std::erase_if(targets, [&](NewFileTarget& t) { return !t.created && change.SwapIn(*t.file, t.from); });
        WriteOver(change, targets, path);
        // Files the new table does not have go with the change (put back
        // when it is undone).
        for (const std::string& g : gone) change.DropFile(g);
        if (progress) progress->ThrowIfCancelled();
    });
    source.reset();
    work.reset();
    if (progress) progress->Finish();
    return result;
}

}  // namespace engine
