// New tables: the formats' rules for fields, the field-list reader, and the
// placing of the new files (temporary files, then names that replace nothing).
#include "engine/table/create.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>

#include "engine/core/codepage.h"
#include "engine/core/lettercase.h"
#include "engine/core/types.h"
#include "engine/io/file.h"
#include "engine/table/create_writers.h"
#include "engine/table/driver.h"
#include "engine/xbase/xbase_expr.h"

namespace engine {

namespace {

using F = NewTableFormat;

// Types: letter, name, min width, max width, default width, max decimals.
const std::vector<NewFieldType> kDbase3 = {
    {'C', "Character", 1, 254, 0, -1},
    {'N', "Numeric", 1, 19, 0, 15},
    {'D', "Date", 0, 0, 0, -1},
    {'L', "Logical", 0, 0, 0, -1},
    {'M', "Memo", 0, 0, 0, -1},
};
// Like the dBASE III types, but a Numeric may be 20 wide and Float is added with the same limits.
const std::vector<NewFieldType> kDbase4 = {
    {'C', "Character", 1, 254, 0, -1},
    {'N', "Numeric", 1, 20, 0, 15},
    {'F', "Float", 1, 20, 0, 15},
    {'D', "Date", 0, 0, 0, -1},
    {'L', "Logical", 0, 0, 0, -1},
    {'M', "Memo", 0, 0, 0, -1},
};
// The dBASE IV types plus four fixed-width types (Long, Autoincrement, Double, Timestamp);
// FixedWidth gives their record widths, so the table has 0 for them.
const std::vector<NewFieldType> kDbase7 = {
    {'C', "Character", 1, 254, 0, -1},
    {'N', "Numeric", 1, 20, 0, 15},
    {'F', "Float", 1, 20, 0, 15},
    {'D', "Date", 0, 0, 0, -1},
    {'L', "Logical", 0, 0, 0, -1},
    {'M', "Memo", 0, 0, 0, -1},
    {'I', "Long", 0, 0, 0, -1},
    {'+', "Autoincrement", 0, 0, 0, -1},
    {'O', "Double", 0, 0, 0, -1},
    {'@', "Timestamp", 0, 0, 0, -1},
};
// FoxPro 2 allows up to 18 decimals and adds General, whose record width FixedWidth gives with
// that of Memo.
const std::vector<NewFieldType> kFoxPro2 = {
    {'C', "Character", 1, 254, 0, -1},
    {'N', "Numeric", 1, 20, 0, 18},
    {'F', "Float", 1, 20, 0, 18},
    {'D', "Date", 0, 0, 0, -1},
    {'L', "Logical", 0, 0, 0, -1},
    {'M', "Memo", 0, 0, 0, -1},
    {'G', "General", 0, 0, 0, -1},
};
// Double ('B') has no width of its own but takes up to 18 decimals: CheckNewField holds it to
// FixedWidth's 8 and skips the width-minus-two rule for it, because that rule applies only where
// MaxWidth is above 0.
const std::vector<NewFieldType> kVfp = {
    {'C', "Character", 1, 254, 0, -1},
    {'N', "Numeric", 1, 20, 0, 18},
    {'F', "Float", 1, 20, 0, 18},
    {'D', "Date", 0, 0, 0, -1},
    {'L', "Logical", 0, 0, 0, -1},
    {'M', "Memo", 0, 0, 0, -1},
    {'G', "General", 0, 0, 0, -1},
    {'Y', "Currency", 0, 0, 0, -1},
    {'T', "DateTime", 0, 0, 0, -1},
    {'I', "Integer", 0, 0, 0, -1},
    {'B', "Double", 0, 0, 0, 18},
    {'V', "Varchar", 1, 254, 0, -1},
    {'Q', "Varbinary", 1, 254, 0, -1},
    {'W', "Blob", 0, 0, 0, -1},
};
// Paradox blobs: the width is the part kept in the record (the leader).
const std::vector<NewFieldType> kParadox4 = {
    {'A', "Alpha", 1, 255, 0, -1},
    {'N', "Number", 0, 0, 0, -1},
    {'$', "Money", 0, 0, 0, -1},
    {'D', "Date", 0, 0, 0, -1},
    {'S', "Short", 0, 0, 0, -1},
    {'M', "Memo", 1, 240, 10, -1, false, false},
    {'B', "Binary", 0, 240, 10, -1, false, false},
    {'F', "Formatted Memo", 0, 240, 10, -1, false, false},
    {'O', "OLE", 0, 240, 10, -1, false, false},
    {'G', "Graphic", 0, 240, 10, -1, false, false},
};
// Built by copying the Paradox 4 list and appending to it, so the Paradox 4 letters keep their
// places; NewFieldTypes hands this same list to Paradox 7.
const std::vector<NewFieldType> kParadox5 = [] {
    std::vector<NewFieldType> t = kParadox4;
    t.push_back({'I', "Long Integer", 0, 0, 0, -1});
    // For BCD the width field means its decimals (WidthIsDecimals), 0 to 32, 2 by default; in the
    // record it always takes 17 bytes, whatever the decimals (RecordBytes).
    t.push_back({'#', "BCD", 0, 32, 2, 32, true});
    t.push_back({'T', "Time", 0, 0, 0, -1});
    t.push_back({'@', "Timestamp", 0, 0, 0, -1});
    t.push_back({'L', "Logical", 0, 0, 0, -1});
    t.push_back({'+', "Autoincrement", 0, 0, 0, -1});
    // Bytes keeps its given width in the record, 1 to 255.
    t.push_back({'Y', "Bytes", 1, 255, 0, -1});
    return t;
}();
// The only CSV type; a width of 0 is allowed because CheckNewField does not ask CSV fields for a
// width.
const std::vector<NewFieldType> kCsv = {
    {'C', "Text", 0, 65535, 0, -1},
};

// The width a fixed-width type has in the record.
int FixedWidth(F format, char t) {
    // The VFP flag matters only for M and G, whose record part is 4 bytes there and 10 in the
    // other xBase formats.
    const bool vfp = format == F::VisualFoxPro;
    // Paradox types have their own widths; a blob, Alpha or BCD gets 0 here, and RecordBytes works
    // those out from the field.
    if (IsParadoxFormat(format)) {
        switch (t) {
        case 'N': case '$': case '@': return 8;
        case 'D': case 'I': case 'T': case '+': return 4;
        case 'S': return 2;
        case 'L': return 1;
        // 0 tells callers the type has no fixed width, so the field's own width counts.
        default: return 0;
        }
    }
    switch (t) {
    case 'D': return 8;
    case 'L': return 1;
    // The memo reference of a VFP record is 4 bytes; the other xBase formats keep 10.
    case 'M': case 'G': return vfp ? 4 : 10;
    case 'W': case 'I': case '+': return 4;
    case 'O': case '@': case 'Y': case 'T': case 'B': return 8;
    default: return 0;
    }
}

// Looks the letter up in the format's list, case-sensitively (ParseFieldList upper-cases the
// letters); null when the format lacks it. The pointer refers to a static list, so it stays valid.
const NewFieldType* FindType(F format, char letter) {
    for (const NewFieldType& t : NewFieldTypes(format))
        if (t.Letter == letter) return &t;
    return nullptr;
}

// Most fields and bytes per record each format allows.
int MaxFields(F format) {
    switch (format) {
    case F::Dbase3: return 128;
    case F::Dbase7: return 1024;
    case F::Csv: return 65535;
    // dBASE IV, FoxPro 2, Visual FoxPro and every Paradox format share the limit of 255 fields.
    default: return 255;
    }
}
// The most bytes the fields of one record may add up to, as CheckNewTable totals them with
// RecordBytes.
int MaxRecordLength(F format) {
    switch (format) {
    case F::Dbase3: case F::Dbase4: return 4000;
    case F::Dbase7: return 32767;
    case F::FoxPro2: case F::VisualFoxPro: return 65500;
    // Paradox 4 and 5 leave 4090 bytes for the fields, Paradox 7 32762.
    case F::Paradox4: case F::Paradox5: return 4096 - 6;
    case F::Paradox7: return 32768 - 6;
    case F::Csv: return 1 << 30;
    }
    // Reached only by a value outside the enumeration; then any record counts as too long.
    return 0;
}

// Counted in characters (CheckNewField takes Utf8Length), not bytes.
int MaxNameLength(F format) {
    if (IsParadoxFormat(format)) return 25;
    if (format == F::Dbase7) return 31;
    if (format == F::Csv) return 255;
    return 10;
}

// Wraps the name in single quotes for messages; quotes inside the name stay as they are.
std::string Quoted(const std::string& name) { return "'" + name + "'"; }

// The bytes a field occupies in the record.
int RecordBytes(F format, const NewField& f) {
    // Fixed widths come first; after that Paradox BCD takes 17 bytes and a Paradox blob its leader
    // plus 10, e.g. a Paradox M(10) takes 20 bytes, while anything else takes its width, e.g. an
    // N(8,2) takes 8.
    if (int w = FixedWidth(format, f.Type)) return w;
    if (IsParadoxFormat(format)) {
        if (f.Type == '#') return 17;
        if (f.Type == 'M' || f.Type == 'B' || f.Type == 'F' || f.Type == 'O' || f.Type == 'G') return f.Width + 10;
    }
    return f.Width;
}

// Folds each code point's case, so that names are told apart without regard to letter case beyond
// ASCII too; NextCodePoint moves i forward.
std::string FoldName(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) AppendUtf8(FoldCase(NextCodePoint(name, i)), out);
    return out;
}

}  // namespace

// Every format once, in a fixed order; NewTableFormatFromName tries the names in this order.
const std::vector<NewTableFormat>& NewTableFormats() {
    static const std::vector<NewTableFormat> all = {F::Dbase3,   F::Dbase4,   F::Dbase7,   F::FoxPro2, F::VisualFoxPro,
                                                    F::Paradox4, F::Paradox5, F::Paradox7, F::Csv};
    return all;
}

// The format's title as messages show it.
const char* NewTableFormatTitle(NewTableFormat format) {
    switch (format) {
    case F::Dbase3: return "dBASE III";
    case F::Dbase4: return "dBASE IV";
    case F::Dbase7: return "dBASE 7";
    case F::FoxPro2: return "FoxPro 2";
    case F::VisualFoxPro: return "Visual FoxPro";
    case F::Paradox4: return "Paradox 4";
    case F::Paradox5: return "Paradox 5";
    case F::Paradox7: return "Paradox 7";
    case F::Csv: return "CSV";
    }
    return "";
}

// The short name a command line gives; NewTableFormatFromName accepts it back.
const char* NewTableFormatName(NewTableFormat format) {
    switch (format) {
    case F::Dbase3: return "dbase3";
    case F::Dbase4: return "dbase4";
    case F::Dbase7: return "dbase7";
    case F::FoxPro2: return "foxpro2";
    case F::VisualFoxPro: return "vfp";
    case F::Paradox4: return "paradox4";
    case F::Paradox5: return "paradox5";
    case F::Paradox7: return "paradox7";
    case F::Csv: return "csv";
    }
    return "";
}

// Drops blanks, hyphens and underscores and lowers ASCII letters before matching, e.g.
// "Visual-FoxPro" becomes "visualfoxpro" and "dBASE 3" becomes "dbase3"; an unknown name gives
// nullopt.
std::optional<NewTableFormat> NewTableFormatFromName(std::string_view name) {
    std::string n;
    for (char c : name)
        if (c != ' ' && c != '-' && c != '_') n += char(std::tolower(static_cast<unsigned char>(c)));
    for (F f : NewTableFormats())
        if (n == NewTableFormatName(f)) return f;
    if (n == "foxpro") return F::FoxPro2;
    if (n == "visualfoxpro") return F::VisualFoxPro;
    return std::nullopt;
}

const char* NewTableExtension(NewTableFormat format) {
    if (IsParadoxFormat(format)) return ".db";
    if (format == F::Csv) return ".txt";
    return ".dbf";
}

bool IsParadoxFormat(NewTableFormat format) {
    return format == F::Paradox4 || format == F::Paradox5 || format == F::Paradox7;
}

// The five xBase formats: everything except the three Paradox ones and CSV.
bool IsDbfFormat(NewTableFormat format) { return !IsParadoxFormat(format) && format != F::Csv; }

const std::vector<NewFieldType>& NewFieldTypes(NewTableFormat format) {
    switch (format) {
    case F::Dbase3: return kDbase3;
    case F::Dbase4: return kDbase4;
    case F::Dbase7: return kDbase7;
    case F::FoxPro2: return kFoxPro2;
    case F::VisualFoxPro: return kVfp;
    case F::Paradox4: return kParadox4;
    // Paradox 7 offers the same field types as Paradox 5.
    case F::Paradox5: case F::Paradox7: return kParadox5;
    case F::Csv: return kCsv;
    }
    return kCsv;
}

// A code page that is given always stays; only a Paradox table without one gets 1252, e.g.
// {Paradox5, 0} gives 1252, {Dbase3, 0} stays 0 and {Paradox7, 866} stays 866.
int NewTableCodePage(const NewTableDefinition& definition) {
    return definition.CodePage || !IsParadoxFormat(definition.Format) ? definition.CodePage : 1252;
}

bool FormatHasNullableFields(NewTableFormat format) { return format == F::VisualFoxPro; }
bool FormatHasCodePage(NewTableFormat format) { return format != F::Csv; }

// Reads entries split by ';' or line breaks, each NAME TYPE[(WIDTH[,DECIMALS])] [NULL | NOT NULL],
// e.g. "id N(8,2); \"first name\" C(30) NULL" gives two fields; the first entry it cannot read
// throws an Error naming that entry.
std::vector<NewField> ParseFieldList(std::string_view text) {
    std::vector<NewField> fields;
    size_t start = 0;
    int number = 0;
    // The <= lets an entry that ends the text without a separator be read; the loop ends after it,
    // or at the break for a blank last entry.
    while (start <= text.size()) {
        size_t end = text.find_first_of(";\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        size_t i = 0;
        auto skip = [&]() {
            while (i < entry.size() && (entry[i] == ' ' || entry[i] == '\t' || entry[i] == '\r')) ++i;
        };
        skip();
        // Blank entries (e.g. from ";;" or a closing newline) are skipped and do not count as
        // fields.
        if (i == entry.size()) {
            if (end == text.size()) break;
            continue;
        }
        // Only entries that hold something are numbered, so "Field 3" in a message is the third
        // field as the user wrote them.
        ++number;
        // The message shows the entry with its leading and trailing blanks taken off; the entry
        // holds a character that is not blank, so the search for it always finds one.
        auto bad = [&](const std::string& why) -> Error {
            std::string shown(entry);
            while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\r')) shown.pop_back();
            return Error("Field " + std::to_string(number) + " (\"" + shown.substr(shown.find_first_not_of(" \t")) +
                         "\"): " + why);
        };
        NewField f;
        // A quoted name may hold blanks; it ends at the next quote, so a name cannot hold a quote.
        if (entry[i] == '"') {
            size_t close = entry.find('"', i + 1);
            if (close == std::string_view::npos) throw bad("the quoted name has no closing quote");
            f.Name = std::string(entry.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            // An unquoted name runs up to the next blank or tab.
            size_t s = i;
            while (i < entry.size() && entry[i] != ' ' && entry[i] != '\t') ++i;
            f.Name = std::string(entry.substr(s, i - s));
        }
        skip();
        if (i == entry.size()) throw bad("a type is missing after the name");
        // The type is the single character after the name, upper-cased, e.g. "c(30)" gives 'C';
        // "name Char" takes 'C' and then refuses "har" as the rest.
        f.Type = char(std::toupper(static_cast<unsigned char>(entry[i])));
        ++i;
        skip();
        // At most 6 digits, so from_chars cannot overflow an int; "(1234567)" is refused.
        auto number_at = [&](int& out) {
            size_t s = i;
            while (i < entry.size() && std::isdigit(static_cast<unsigned char>(entry[i]))) ++i;
            if (s == i || i - s > 6) throw bad("a width or decimals must be a number");
            std::from_chars(entry.data() + s, entry.data() + i, out);
        };
        // Width and decimals are optional; without them CheckNewField applies the type's fixed or
        // default width, or asks for one.
        if (i < entry.size() && entry[i] == '(') {
            ++i;
            skip();
            number_at(f.Width);
            skip();
            if (i < entry.size() && entry[i] == ',') {
                ++i;
                skip();
                number_at(f.Decimals);
                skip();
            }
            if (i >= entry.size() || entry[i] != ')') throw bad("the width needs a closing ')'");
            ++i;
            skip();
            // An explicit width of 0 is refused here, because 0 elsewhere means no width was
            // given.
            if (f.Width == 0) throw bad("a width of 0 is not a width");
        }
        // All that may follow is NULL, NOT NULL or nothing, in any letter case; "NOT  NULL" with
        // two blanks is not understood.
        std::string rest(entry.substr(i));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
        std::string upper = ToUpperAscii(rest);
        if (upper == "NULL") f.Nullable = true;
        else if (upper == "NOT NULL" || upper.empty()) f.Nullable = false;
        else throw bad("'" + rest + "' is not understood (a type is one letter, e.g. C(30) or N(8,2))");
        fields.push_back(std::move(f));
    }
    return fields;
}

// Collects all faults of one field rather than stopping at the first; `others` holds the fields
// before it, for the duplicate check, and an unknown type ends the checks because the width rules
// need it.
std::vector<std::string> CheckNewField(NewTableFormat format, const NewField& field, int codePage,
                                       const std::vector<NewField>& others) {
    std::vector<std::string> faults;
    const std::string name = field.Name;
    const std::string who = "Field " + Quoted(name);
    // Name.
    if (name.empty()) {
        faults.push_back("A field has no name");
    } else if (IsDbfFormat(format)) {
        // Bytes of 0x80 and above are refused outright, whatever isalnum and isalpha say of them
        // in the current locale.
        const unsigned char first = static_cast<unsigned char>(name[0]);
        bool chars = true;
        for (unsigned char c : name)
            if (!(std::isalnum(c) || c == '_') || c >= 0x80) chars = false;
        if (!chars || !std::isalpha(first) || first >= 0x80)
            faults.push_back(who + ": a name starts with a letter and holds only letters A-Z, digits and '_'");
    } else if (IsParadoxFormat(format)) {
        // Paradox names may hold blanks and other signs, but not a leading blank, '#' alone,
        // brackets, braces, parentheses, quotes or "->".
        if (name[0] == ' ') faults.push_back(who + ": a name cannot start with a blank");
        if (name == "#") faults.push_back(who + ": '#' alone is not a name");
        if (name.find_first_of("[]{}()\"") != std::string::npos || name.find("->") != std::string::npos)
            faults.push_back(who + ": a name cannot hold [ ] { } ( ) \" or ->");
    } else if (name.find_first_of("\"\r\n") != std::string::npos) {
        faults.push_back(who + ": a name cannot hold quotes or line breaks");
    }
    // A name is measured in characters, e.g. a Paradox name may hold 25 of them, whatever their
    // UTF-8 length.
    if (!name.empty() && int(Utf8Length(name)) > MaxNameLength(format))
        faults.push_back(who + ": a name of " + NewTableFormatTitle(format) + " has at most " +
                         std::to_string(MaxNameLength(format)) + " characters");
    // CheckNewTable passes NewTableCodePage, which is never 0 for Paradox, so a Paradox name from
    // there is always checked against a code page.
    if (!name.empty() && IsParadoxFormat(format) && codePage) {
        std::string bytes;
        if (!CodePage::Get(codePage).FromUtf8(name, bytes))
            faults.push_back(who + ": the name has characters code page " + std::to_string(codePage) + " cannot hold");
    }
    // Matching goes by folded case, so "Name" after "NAME" is a duplicate; the break keeps it to
    // one fault per field.
    const std::string folded = FoldName(name);
    for (const NewField& o : others)
        if (!name.empty() && FoldName(o.Name) == folded) {
            faults.push_back(who + " is there twice (letter case does not tell names apart)");
            break;
        }
    // Type and width.
    const NewFieldType* type = FindType(format, field.Type);
    // An unknown letter lists the format's letters, e.g. "(its types: C N D L M)" for dBASE III.
    if (!type) {
        std::string letters;
        for (const NewFieldType& t : NewFieldTypes(format)) letters += std::string(letters.empty() ? "" : " ") + t.Letter;
        faults.push_back(who + ": " + NewTableFormatTitle(format) + " has no type '" + std::string(1, field.Type) +
                         "' (its types: " + letters + ")");
        return faults;
    }
    const std::string typeName = std::string(type->Name) + " (" + type->Letter + ")";
    // BCD takes one number, its decimals, written as the width, so a second number is refused.
    if (type->WidthIsDecimals) {
        if (field.Decimals) faults.push_back(who + ": " + typeName + " takes one number, its decimals");
        if (field.Width > type->MaxWidth)
            faults.push_back(who + ": " + typeName + " has at most " + std::to_string(type->MaxWidth) + " decimals");
    } else if (type->MaxWidth == 0) {
        const int fixed = FixedWidth(format, type->Letter);
        if (field.Width && field.Width != fixed)
            faults.push_back(who + ": " + typeName + " has the fixed width " + std::to_string(fixed));
    } else if (field.Width == 0 && type->DefaultWidth == 0 && format != F::Csv) {
        faults.push_back(who + ": " + typeName + " needs a width, e.g. " + type->Letter + "(" +
                         std::to_string(std::min(type->MaxWidth, 10)) + ")");
    } else if (field.Width && (field.Width < type->MinWidth || field.Width > type->MaxWidth)) {
        faults.push_back(who + ": the width of " + typeName + " is " + std::to_string(type->MinWidth) + " to " +
                         std::to_string(type->MaxWidth));
    }
    // Decimals must fit the type and leave room for the point and one digit, e.g. N(5,4) is
    // refused (4 > 5 - 2) and N(6,4) passes; types without a width range, such as Double, skip the
    // room check.
    if (!type->WidthIsDecimals && field.Decimals) {
        if (type->MaxDecimals < 0) {
            faults.push_back(who + ": " + typeName + " takes no decimals");
        } else if (field.Decimals > type->MaxDecimals) {
            faults.push_back(who + ": " + typeName + " has at most " + std::to_string(type->MaxDecimals) + " decimals");
        } else if (type->MaxWidth > 0 && field.Width && field.Decimals > field.Width - 2) {
            faults.push_back(who + ": " + std::to_string(field.Decimals) + " decimals need a width of at least " +
                             std::to_string(field.Decimals + 2) + " (the point and a digit before it)");
        }
    }
    // Only Visual FoxPro fields can be NULL.
    if (field.Nullable && !FormatHasNullableFields(format))
        faults.push_back(who + ": " + NewTableFormatTitle(format) + " has no fields that hold NULL");
    return faults;
}

// All faults of the definition at once: field count, code page, every field, record length, key
// fields and tags.
std::vector<std::string> CheckNewTable(const NewTableDefinition& definition) {
    std::vector<std::string> faults;
    const F format = definition.Format;
    if (definition.Fields.empty()) faults.push_back("A table needs at least one field");
    if (int(definition.Fields.size()) > MaxFields(format))
        faults.push_back(std::string(NewTableFormatTitle(format)) + " has at most " + std::to_string(MaxFields(format)) +
                         " fields");
    // A code page is checked only when one is given: it must be known, xBase tables must have a
    // language driver for it, and Paradox tables need one byte per character.
    if (definition.CodePage) {
        if (!CodePage::Supported(definition.CodePage)) {
            faults.push_back("Code page " + std::to_string(definition.CodePage) + " is not known");
        } else if (IsDbfFormat(format) && !LanguageDriverFromCodePage(definition.CodePage)) {
            faults.push_back(std::string(NewTableFormatTitle(format)) + " tables cannot name code page " +
                             std::to_string(definition.CodePage));
        } else if (IsParadoxFormat(format) && !CodePage::Get(definition.CodePage).SingleByte()) {
            faults.push_back("Paradox tables take a code page of one byte per character, not " +
                             std::to_string(definition.CodePage));
        }
    }
    // Each field is checked against the fields before it only, so a duplicate is reported at its
    // second appearance.
    std::vector<NewField> before;
    long record = 0;
    for (const NewField& f : definition.Fields) {
        for (std::string& s : CheckNewField(format, f, NewTableCodePage(definition), before)) faults.push_back(std::move(s));
        before.push_back(f);
        // The record length is the sum of RecordBytes, e.g. 16 dBASE III C(254) fields make 4064
        // bytes, above its 4000.
        record += RecordBytes(format, f);
    }
    if (record > MaxRecordLength(format))
        faults.push_back("The record of " + std::to_string(record) + " bytes is longer than " +
                         NewTableFormatTitle(format) + " allows (" + std::to_string(MaxRecordLength(format)) + ")");
    // Key fields must be the table's first fields in the same order (letter case aside); the first
    // mismatch ends the check, and each key's type must allow keys.
    if (!definition.KeyFields.empty() && !IsParadoxFormat(format)) {
        faults.push_back("Only Paradox tables have key fields");
    } else {
        for (size_t k = 0; k < definition.KeyFields.size(); ++k) {
            const std::string& key = definition.KeyFields[k];
            if (k >= definition.Fields.size() || !SameIgnoringCase(definition.Fields[k].Name, key)) {
                faults.push_back("Key field " + Quoted(key) +
                                 ": the key fields are the first fields of the table, in their order");
                break;
            }
            const NewFieldType* t = FindType(format, definition.Fields[k].Type);
            if (t && !t->CanBeKey) faults.push_back("Key field " + Quoted(key) + ": a " + t->Name + " field cannot be a key");
        }
    }
    // Each tag is checked against the tags before it, so a repeated name is reported at its later
    // tag.
    std::vector<NewTag> earlierTags;
    for (const NewTag& tag : definition.Tags) {
        for (std::string& f : CheckNewTag(definition, tag, earlierTags)) faults.push_back(std::move(f));
        earlierTags.push_back(tag);
    }
    return faults;
}

namespace {

// The files of the table and the names they go to, each written to a
// temporary file first. Whatever does not reach Publish is removed again.
class NewFileSet {
public:
    // Unlinks temporary files not yet renamed and targets already renamed while Publish has not
    // ended, so a failure leaves none of the new files behind.
    ~NewFileSet() {
        for (auto& p : pending_) ::unlink(p.temp.c_str());
        for (auto& p : placed_) ::unlink(p.c_str());
    }
    // Writes the bytes to a hidden temporary file in the target's own folder, so the later rename
    // happens within one folder; the serial is shared by every set in the process.
    void Add(const std::string& target, const std::string& bytes) {
        static std::atomic<uint32_t> serial{0};
        Pending p;
        p.target = target;
        // pid and serial make the name unique among live writers; a leftover
        // of a killed process that had the same pid is stepped over.
        for (int attempt = 0; attempt < 100; ++attempt) {
            p.temp = DirOf(target) + "/." + BaseName(target) + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(serial.fetch_add(1)) + ".new";
            if (!PathExists(p.temp)) break;
        }
        File f;
        f.Create(p.temp, true);  // exclusive: never through a link, never over a file
        // Recorded right after the file is made and before the write, so a failed write or sync
        // still has its temporary file removed by the destructor.
        pending_.push_back(p);
        f.WriteAt(0, bytes.data(), bytes.size());
        // The bytes reach the disk before any name points at them.
        f.Sync();
    }
    // Gives every file its name, the table (added first) last, so that the
    // table never shows without its companions.
    void Publish() {
        // Renames in reverse order of Add; popping each entry leaves pending_ with just the files
        // not yet renamed, and placed_ records each target as soon as it has its name.
        for (size_t i = pending_.size(); i-- > 0;) {
            // The rename does not replace a file, so one that appeared under the target's name in
            // the meantime stays and the rename fails.
            RenameFileNoReplace(pending_[i].temp, pending_[i].target);
            placed_.push_back(pending_[i].target);
            pending_.pop_back();
        }
        // Makes the renames durable; CreateTable puts every target in one folder, so syncing the
        // first one's folder covers all.
        SyncDirectory(DirOf(placed_.front()));
        // From here the files are kept: the destructor finds nothing to remove.
        placed_.clear();
    }

private:
    struct Pending {
        std::string target, temp;
    };
    std::vector<Pending> pending_;
    std::vector<std::string> placed_;
};

// The name without its last extension, e.g. "a.b.dbf" gives "a.b"; a name whose only dot leads,
// like ".dbf", stays whole.
std::string StemOf(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// A file beside the table that the new table would take for its own (its
// memo, an index, a second copy of its name in other letter case).
std::string ClashingFile(const std::string& path, NewTableFormat format) {
    const std::string dir = DirOf(path);
    // Stems and extensions compare in ASCII upper case, so "ORDERS.CDX" belongs to "orders.dbf".
    const std::string stem = ToUpperAscii(StemOf(BaseName(path)));
    const std::string ownExt = ToUpperAscii(ExtensionOf(BaseName(path)));
    // The unique_ptr closes the folder on every way out, the throws included.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) throw Error("Cannot create " + path + ": cannot read the folder " + dir);
    while (dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (ToUpperAscii(StemOf(name)) != stem) continue;
        const std::string ext = ToUpperAscii(ExtensionOf(name));
        // The table's own extension in another letter case clashes too; the exact name was already
        // refused by CreateTable.
        bool clash = ext == ownExt;
        if (IsDbfFormat(format))
            for (const char* x : {".DBT", ".FPT", ".CDX", ".MDX", ".NDX", ".NTX", ".IDX", ".CPG"}) clash |= ext == x;
        if (IsParadoxFormat(format)) {
            for (const char* x : {".MB", ".PX", ".VAL"}) clash |= ext == x;
            // The extension includes its dot, so ext[1] is its first letter, e.g. ".X02" or ".Y01"
            // clashes.
            clash |= ext.size() == 4 && (ext[1] == 'X' || ext[1] == 'Y');
        }
        if (format == F::Csv) clash |= ext == ".SCH";
        // The first clash in the folder's listing order is returned; an empty string means none.
        if (clash) return dir + "/" + name;
    }
    return {};
}

// The only line of a new CSV file: names joined by commas, a name holding a comma, quote or blank
// put in quotes, e.g. ID and "first name" give ID,"first name" and CRLF.
std::string CsvHeader(const NewTableDefinition& definition) {
    std::string line;
    for (const NewField& f : definition.Fields) {
        if (!line.empty()) line += ',';
        bool quote = f.Name.find_first_of(",\" ") != std::string::npos;
        line += quote ? "\"" + f.Name + "\"" : f.Name;
    }
    line += "\r\n";
    // Code page 0 and 65001 keep the UTF-8 text; any other needs every character converted or the
    // header is refused.
    if (definition.CodePage && definition.CodePage != 65001) {
        std::string bytes;
        if (!CodePage::Get(definition.CodePage).FromUtf8(line, bytes))
            throw Error("The field names have characters code page " + std::to_string(definition.CodePage) + " cannot hold");
        return bytes;
    }
    return line;
}

}  // namespace

// Refuses a faulty definition or a name that is taken before writing anything, then writes and
// publishes all files together, and only then builds the tags.
void CreateTable(const std::string& path, const NewTableDefinition& definition) {
    std::vector<std::string> faults = CheckNewTable(definition);
    if (!faults.empty()) {
        std::string text = "Cannot create " + path + ": " + faults[0];
        for (size_t i = 1; i < faults.size(); ++i) text += "; " + faults[i];
        throw Error(text);
    }
    const std::string base = BaseName(path);
    // A path ending in a slash, "." or ".." names no file.
    if (base.empty() || base == "." || base == "..") throw Error("Cannot create " + path + ": the name is not a file name");
    if (PathExists(path)) throw Error("Cannot create " + path + ": a file of that name exists");
    if (std::string other = ClashingFile(path, definition.Format); !other.empty())
        throw Error("Cannot create " + path + ": " + other + " exists and would belong to the new table");

    std::vector<NewFile> files;
    // An empty extension in a NewFile means the table's own path; the others are companions named
    // from the stem.
    if (IsDbfFormat(definition.Format)) files = dbf::NewDbfFiles(definition, StemOf(base));
    else if (IsParadoxFormat(definition.Format)) {
        files.push_back({"", paradox::NewParadoxTable(definition, StemOf(base))});
        // A single .mb holds every blob field, so the break stops after the first one found.
        for (const NewField& f : definition.Fields)
            if (f.Type == 'M' || f.Type == 'B' || f.Type == 'F' || f.Type == 'O' || f.Type == 'G') {
                files.push_back({".mb", paradox::NewParadoxBlobFile()});
                break;
            }
    }
    else files.push_back({"", CsvHeader(definition)});

    // Companions take the letter case of the table's extension.
    const std::string ext = ExtensionOf(base);
    // An extension in upper case gives upper-case companions, e.g. "ORDERS.DB" gets "ORDERS.MB"; a
    // lower-case, mixed-case or missing extension keeps them lower case.
    const bool upper = !ext.empty() && ext == ToUpperAscii(ext);
    const std::string stemPath = path.substr(0, path.size() - ext.size());
    // Its destructor removes every file it made if an Add or Publish throws.
    NewFileSet set;
    for (const NewFile& f : files) {
        std::string target = path;
        if (!f.Extension.empty()) target = stemPath + (upper ? ToUpperAscii(f.Extension) : f.Extension);
        set.Add(target, f.Bytes);
    }
    set.Publish();
    // Tags pass CheckNewTag only for formats with a structural index, so from here the table is an
    // xBase one.
    if (definition.Tags.empty()) return;
    // The tags, built into the new table's structural index; a tag that
    // cannot be built takes the new files away again.
    std::vector<std::string> made;
    // Every published file plus the structural index the tags create, so that a failed tag removes
    // the whole new table.
    for (const NewFile& f : files)
        made.push_back(f.Extension.empty() ? path : stemPath + (upper ? ToUpperAscii(f.Extension) : f.Extension));
    const bool fox = definition.Format == F::FoxPro2 || definition.Format == F::VisualFoxPro;
    made.push_back(stemPath + (upper ? (fox ? ".CDX" : ".MDX") : (fox ? ".cdx" : ".mdx")));
    try {
        // The family as chosen: a FoxPro table without a memo file has nothing
        // else that tells it from a dBASE one.
        std::unique_ptr<TableDriver> driver = OpenDbf(path, fox ? DbfFamily::FoxPro : DbfFamily::dBASE);
        // Each tag is built in turn into the structural index, without progress reporting.
        for (const NewTag& tag : definition.Tags) {
            IndexDefinition d;
            d.Tag = tag.Name;
            d.KeyExpression = tag.KeyExpression;
            d.ForExpression = tag.ForExpression;
            d.Unique = tag.Unique;
            d.Descending = tag.Descending;
            d.Candidate = tag.Candidate;
            driver->CreateIndex(d, nullptr);
        }
    } catch (...) {
        // The driver lived inside the try, so it is already closed here; each removal's Error is
        // ignored (the index may not exist yet) and the first exception is rethrown.
        for (const std::string& p : made) {
            try {
                RemoveFile(p);
            } catch (const Error&) {
            }
        }
        throw;
    }
}

bool FormatHasStructuralIndex(NewTableFormat format) {
    return format == F::Dbase4 || format == F::Dbase7 || format == F::FoxPro2 || format == F::VisualFoxPro;
}

namespace {

// Takes blanks and tabs off both ends; a text of blanks only gives "".
std::string TrimBlanks(std::string_view s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Where the word `word` (upper case) stands alone in `text` outside quotes,
// from `from`; npos when nowhere.
size_t FindWord(const std::string& text, const std::string& word, size_t from = 0) {
    // Text in "...", '...' or [...] is skipped, and a match needs a blank, a tab or the text's
    // edge on both sides, e.g. "FOR" is found in "NAME FOR X" at 5 but not in "FORMAT" or in
    // "X='FOR'".
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'' || c == '[') {
            quote = c == '[' ? ']' : c;
            continue;
        }
        // Characters before `from` still update the quote state, so a later search start does not
        // confuse what is quoted.
        if (i < from || i + word.size() > text.size()) continue;
        if (ToUpperAscii(text.substr(i, word.size())) != word) continue;
        const bool before = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t';
        const size_t end = i + word.size();
        const bool after = end == text.size() || text[end] == ' ' || text[end] == '\t';
        if (before && after) return i;
    }
    return std::string::npos;
}

// 1 to 10 letters, digits or '_', not starting with a digit; '_' may come first.
bool ValidTagName(const std::string& name) {
    if (name.empty() || name.size() > 10 || std::isdigit(uint8_t(name[0]))) return false;
    for (char c : name)
        if (!(c == '_' || std::isalnum(uint8_t(c)))) return false;
    return true;
}

}  // namespace

// Splits at the first '=', so the name cannot hold one while the expression can, e.g.
// "BIG=AMOUNT=0" gives the tag BIG with the key "AMOUNT=0".
NewTag ParseTag(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        throw Error("Cannot read the tag '" + std::string(text) + "': write it as NAME=EXPR [FOR COND] [UNIQUE] [DESCENDING]");
    NewTag tag;
    tag.Name = TrimBlanks(text.substr(0, eq));
    std::string rest = TrimBlanks(text.substr(eq + 1));
    // The words at the end, in any order.
    for (bool more = true; more;) {
        more = false;
        for (const char* word : {"UNIQUE", "DESCENDING", "CANDIDATE"}) {
            const std::string w = word;
            const size_t at = FindWord(rest, w);
            if (at == std::string::npos || at + w.size() != rest.size()) continue;
            if (w == "UNIQUE") tag.Unique = true;
            else if (w == "DESCENDING") tag.Descending = true;
            else tag.Candidate = true;
            rest = TrimBlanks(rest.substr(0, at));
            more = true;
        }
    }
    // Whatever follows the first FOR outside quotes is the condition; what precedes it is the key.
    const size_t forAt = FindWord(rest, "FOR");
    if (forAt != std::string::npos) {
        tag.ForExpression = TrimBlanks(rest.substr(forAt + 3));
        rest = TrimBlanks(rest.substr(0, forAt));
    }
    // The key may be left empty here; CheckNewTag reports that.
    tag.KeyExpression = rest;
    return tag;
}

// All faults of one tag, with `others` the tags before it; the expressions are checked by parsing
// them against the table's fields.
std::vector<std::string> CheckNewTag(const NewTableDefinition& definition, const NewTag& tag,
                                     const std::vector<NewTag>& others) {
    std::vector<std::string> faults;
    const F format = definition.Format;
    const std::string what = "The tag " + (tag.Name.empty() ? std::string("without a name") : tag.Name);
    // A format without a structural index gets one fault and no further checks.
    if (!FormatHasStructuralIndex(format)) {
        faults.push_back(std::string(NewTableFormatTitle(format)) + " tables have no structural index for tags");
        return faults;
    }
    if (!ValidTagName(tag.Name))
        faults.push_back(what + ": a tag's name is up to 10 Latin letters, digits and _, not starting with a digit");
    // Names repeat regardless of ASCII letter case, as in "cust" after "CUST".
    for (const NewTag& o : others)
        if (!tag.Name.empty() && ToUpperAscii(o.Name) == ToUpperAscii(tag.Name))
            faults.push_back(what + ": the index has a tag of that name already");
    if (tag.Candidate && format != F::VisualFoxPro)
        faults.push_back(what + ": only a tag of a Visual FoxPro .cdx can be a candidate");
    // Unique and candidate exclude each other.
    if (tag.Candidate && tag.Unique)
        faults.push_back(what + ": a tag is either unique (repeats left out) or a candidate (repeats refused)");
    // The expressions, against the fields as the key-expression reader sees them.
    std::vector<XbaseField> fields;
    // Only fields a key can use are handed to the expression reader; memo, general and binary
    // fields are left out.
    for (const NewField& f : definition.Fields) {
        XbaseField x;
        x.Name = f.Name;
        const NewFieldType* type = FindType(format, f.Type);
        // The width is the given one, else the type's default, else its fixed width, e.g. a D
        // without width counts as 8.
        const int width = f.Width ? f.Width : type ? (type->DefaultWidth ? type->DefaultWidth : FixedWidth(format, f.Type)) : 0;
        switch (std::toupper(uint8_t(f.Type))) {
        case 'C': x.Type = XbaseValue::Character; x.Width = width; break;
        case 'N': case 'F': case 'B': case 'Y': case 'O':
            x.Type = XbaseValue::Numeric; x.Width = width; x.Decimals = f.Decimals; break;
        // Integer and autoincrement fields reach expressions as 4-byte integer numbers.
        case 'I': case '+': x.Type = XbaseValue::Numeric; x.Width = 4; x.Integer = true; break;
        case 'D': x.Type = XbaseValue::Date; x.Width = 8; break;
        case 'T': case '@': x.Type = XbaseValue::DateTime; x.Width = 8; break;
        case 'L': x.Type = XbaseValue::Logical; x.Width = 1; break;
        default: continue;  // memo, general, binary: no key takes them
        }
        fields.push_back(std::move(x));
    }
    // A table without a code page is parsed as if in 1252.
    const int cp = NewTableCodePage(definition);
    const CodePage& codepage = CodePage::Get(cp ? cp : 1252);
    if (tag.KeyExpression.empty()) {
        faults.push_back(what + ": the key needs an expression");
    } else {
        try {
            // Only a parse error matters here; the parsed expression itself is discarded.
            XbaseExpression::Parse(tag.KeyExpression, fields, "", codepage);
        } catch (const std::exception& e) {
            faults.push_back(what + ": " + e.what());
        }
    }
    if (!tag.ForExpression.empty()) {
        try {
            // A FOR condition must give a logical value; a key expression may give any type.
            if (XbaseExpression::Parse(tag.ForExpression, fields, "", codepage).ResultType() != XbaseValue::Logical)
                faults.push_back(what + ": the FOR expression must be true or false");
        } catch (const std::exception& e) {
            faults.push_back(what + ": " + e.what());
        }
    }
    return faults;
}

}  // namespace engine
