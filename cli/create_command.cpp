// create: a new, empty table from a field list.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "engine/io/file.h"
#include "engine/table/create.h"

namespace cli {

int Create(const CreateArgs& a) {
    engine::NewTableDefinition definition;
    definition.Format = a.format;
    definition.Fields = engine::ParseFieldList(a.fields);
    definition.CodePage = a.codePage;
    definition.KeyFields = a.keys;
    // "TAG=EXPR; TAG2=EXPR2": the tags of a structural index.
    std::vector<engine::IndexDefinition> tags;
    for (const std::string& list : a.indexes) {
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(start, end - start);
            start = end + 1;
            const size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
            if (first == std::string::npos) continue;
            item = item.substr(first, last - first + 1);
            const size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0)
                throw engine::Error("Cannot create " + a.file + ": --index takes TAG=EXPR items separated by ';' (" + item + ")");
            engine::IndexDefinition d;
            d.Tag = item.substr(0, eq);
            while (!d.Tag.empty() && d.Tag.back() == ' ') d.Tag.pop_back();
            d.KeyExpression = item.substr(eq + 1);
            tags.push_back(d);
        }
    }
    const bool xbase = a.format != engine::NewTableFormat::Csv && a.format != engine::NewTableFormat::Paradox4 &&
                       a.format != engine::NewTableFormat::Paradox5 && a.format != engine::NewTableFormat::Paradox7;
    if (!tags.empty() && (!xbase || a.format == engine::NewTableFormat::Dbase3))
        throw engine::Error("Cannot create " + a.file + ": only dBASE IV, dBASE 7, FoxPro and Visual FoxPro tables have a structural index");
    // Files of the table's name that exist now are not this command's to remove.
    const std::string dir = engine::DirOf(a.file);
    std::string stem = engine::BaseName(a.file);
    stem = stem.substr(0, stem.size() - engine::ExtensionOf(stem).size());
    std::vector<std::string> companions;
    for (const char* ext : {".dbt", ".fpt", ".cdx", ".mdx", ".DBT", ".FPT", ".CDX", ".MDX"})
        if (!engine::PathExists(dir + "/" + stem + ext)) companions.push_back(dir + "/" + stem + ext);
    engine::CreateTable(a.file, definition);
    if (tags.empty()) return 0;
    try {
        engine::Table table;
        OpenTable(table, a.file, 0);
        const bool fox = a.format == engine::NewTableFormat::FoxPro2 || a.format == engine::NewTableFormat::VisualFoxPro;
        for (auto t : tags) {
            // A FoxPro 2 table without memo fields has the version byte of a
            // dBASE table: its index is named.
            t.File = stem + (fox ? ".cdx" : ".mdx");
            table.CreateIndex(t);
        }
    } catch (...) {
        // All or nothing: the new table goes with the refused tag.
        engine::RemoveFile(a.file);
        for (const std::string& c : companions) engine::RemoveFile(c);
        throw;
    }
    return 0;
}

}  // namespace cli
