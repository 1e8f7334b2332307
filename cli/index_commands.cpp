// reindex and check-index, and the index order of the listing commands.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/io/file.h"

namespace cli {

namespace {

void Write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw engine::Error("Cannot write the output");
}

// The table's index files with their orders, in the order the table lists them.
std::vector<std::pair<std::string, std::vector<std::string>>> IndexFiles(const engine::Table& table) {
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (const engine::TableOrder& o : table.Orders()) {
        if (files.empty() || files.back().first != o.IndexFile) files.push_back({o.IndexFile, {}});
        files.back().second.push_back(o.Name);
    }
    return files;
}

}  // namespace

void SetOrder(engine::Table& table, const std::string& tag) {
    const std::string want = engine::ToUpperAscii(tag);
    const auto& orders = table.Orders();
    int found = -1;
    std::string names;
    for (size_t i = 0; i < orders.size(); ++i) {
        const std::string name = engine::ToUpperAscii(orders[i].Name);
        const std::string qualified = engine::ToUpperAscii(orders[i].IndexFile) + ":" + name;
        names += (names.empty() ? "" : ", ") + orders[i].IndexFile + ":" + orders[i].Name;
        if (name != want && qualified != want) continue;
        if (found >= 0)
            throw engine::Error("Two index files have an order " + tag + ": name it as FILE:TAG (" + orders[size_t(found)].IndexFile +
                                ":" + orders[size_t(found)].Name + " or " + orders[i].IndexFile + ":" + orders[i].Name + ")");
        found = int(i);
    }
    if (found < 0)
        throw engine::Error("The table has no index order " + tag +
                            (names.empty() ? std::string(" (it has no index files)") : " (its orders: " + names + ")"));
    table.SetOrder(found);
}

int Reindex(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    const auto files = IndexFiles(table);
    if (files.empty() && table.ReadOnlyReasons().empty())
        throw engine::Error("Cannot reindex " + o.file + ": the table has no index files");
    RequireWritable(table, o.file);
    table.Reindex();
    std::string out;
    for (const auto& [file, orders] : files) {
        out += "rebuilt " + file + ":";
        for (const auto& name : orders) out += " " + name;
        out += "\n";
    }
    Write(out);
    return 0;
}

int CheckIndex(const Options& o) {
    engine::Table table;
    OpenTable(table, o.file, o.codePage, o.indexes);
    const auto files = IndexFiles(table);
    const std::vector<std::string> faults = table.CheckIndexes();
    std::string out;
    for (std::string f : faults) {
        for (char& c : f)
            if (c == '\n' || c == '\r') c = ' ';
        out += f + "\n";
    }
    if (faults.empty()) {
        if (files.empty()) {
            out = o.file + " has no index files\n";
        } else {
            out = "no faults in";
            for (const auto& f : files) out += " " + f.first;
            out += "\n";
        }
    }
    Write(out);
    return faults.empty() ? 0 : 1;
}

}  // namespace cli
