// Creating an empty table of any format Varnock writes: the field list, the
// rules each format sets for names, types and widths, and the writers that
// put the new files in place.
//
// A new table appears whole or not at all: every file is written to a
// temporary file beside its target, made durable, and then moved to its
// name without replacing anything; a table or a companion file of the same
// name that exists already is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum class NewTableFormat {
    Dbase3,
    Dbase4,
    Dbase7,
    FoxPro2,
    VisualFoxPro,
    Paradox4,
    Paradox5,
    Paradox7,
    Csv,
};

// Every format, in the order a user is offered them.
const std::vector<NewTableFormat>& NewTableFormats();
// The name a user reads ("dBASE III", "Visual FoxPro", "Paradox 7", "CSV").
const char* NewTableFormatTitle(NewTableFormat format);
// The name on the command line ("dbase3", "vfp", "paradox7", "csv").
const char* NewTableFormatName(NewTableFormat format);
// Reads a command-line name (case does not matter; "foxpro" and
// "visualfoxpro" are taken too). Empty when the name is not known.
std::optional<NewTableFormat> NewTableFormatFromName(std::string_view name);
// The file extension of the table file, with its dot (".dbf", ".db", ".txt").
const char* NewTableExtension(NewTableFormat format);
bool IsParadoxFormat(NewTableFormat format);
bool IsDbfFormat(NewTableFormat format);

// One field type a format offers.
struct NewFieldType {
    char Letter = 0;           // as written in a field list: C N F D L M ... A S $ # + @
    const char* Name = "";     // "Character", "Numeric", "Alpha", ...
    int MinWidth = 0;          // width the user gives; 0/0 when the type has a fixed width
    int MaxWidth = 0;
    int DefaultWidth = 0;      // taken when no width is given (0: a width is required)
    int MaxDecimals = -1;      // -1: the type takes no decimals
    bool WidthIsDecimals = false;  // Paradox BCD: the one number given is the decimals
    bool CanBeKey = true;          // Paradox: may be a key field
};
const std::vector<NewFieldType>& NewFieldTypes(NewTableFormat format);
// True when the format marks fields that may hold NULL (Visual FoxPro).
bool FormatHasNullableFields(NewTableFormat format);
// True when the format keeps a code page mark in its files.
bool FormatHasCodePage(NewTableFormat format);

struct NewField {
    std::string Name;  // UTF-8
    char Type = 0;     // a letter of the format's types
    int Width = 0;     // 0: the type's fixed or default width
    int Decimals = 0;
    bool Nullable = false;
};

// A tag of the new table's structural index (.mdx for dBASE IV and 7, .cdx
// for FoxPro 2 and Visual FoxPro), built with the table.
struct NewTag {
    std::string Name;
    std::string KeyExpression;
    std::string ForExpression;  // empty for every record
    bool Unique = false;
    bool Descending = false;
    bool Candidate = false;     // Visual FoxPro: a repeated key is refused
};

struct NewTableDefinition {
    NewTableFormat Format = NewTableFormat::Dbase3;
    std::vector<NewField> Fields;
    int CodePage = 0;                     // 0: the format's default (dBASE/FoxPro: no mark)
    std::vector<std::string> KeyFields;   // Paradox: the key, the leading fields in order
    std::vector<NewTag> Tags;             // dBASE IV/7, FoxPro 2, Visual FoxPro: the structural index
};

// Whether the format keeps a structural index whose tags a new table can get.
bool FormatHasStructuralIndex(NewTableFormat format);
// Reads "NAME=EXPR [FOR COND] [UNIQUE] [DESCENDING] [CANDIDATE]" (the words
// in any letter case). Throws engine::Error when there is no NAME=.
NewTag ParseTag(std::string_view text);
// The faults of one tag of the definition (its name, its key and FOR
// expressions read against the definition's fields), each a sentence
// naming the tag; `others` are the tags before it, for the duplicate check.
std::vector<std::string> CheckNewTag(const NewTableDefinition& definition, const NewTag& tag,
                                     const std::vector<NewTag>& others);

// The code page the table's text will be kept in: the one chosen, else
// for Paradox the ANSI Western page 1252 (its header always names one), else
// 0 (dBASE and FoxPro tables are left without a mark).
int NewTableCodePage(const NewTableDefinition& definition);

// Reads "ID N(8,0); NAME C(30); NOTE M; X N(5,2) NULL" (entries separated by
// ';' or new lines; a name with blanks in double quotes). Throws
// engine::Error naming the entry that cannot be read.
std::vector<NewField> ParseFieldList(std::string_view text);

// The faults of one field as the user typed it (name, type, width,
// decimals), each a sentence naming the field: empty when it is fine. `others`
// are the fields before it, for the duplicate check.
std::vector<std::string> CheckNewField(NewTableFormat format, const NewField& field, int codePage,
                                       const std::vector<NewField>& others);
// Every fault of the whole definition, fields, code page and key included.
std::vector<std::string> CheckNewTable(const NewTableDefinition& definition);

// Creates the table at `path` (with its memo file where a field needs one,
// and its structural index with the definition's tags).
// Throws engine::Error with every fault of the definition, or when the table
// or one of its companion files exists, or when writing fails (nothing is
// then left at any of the names).
void CreateTable(const std::string& path, const NewTableDefinition& definition);

}  // namespace engine
