// create: a new, empty table from a field list, with the tags of its
// structural index.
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
    // "TAG=EXPR; TAG2=EXPR2" (--index) and one tag each (--tag).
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
            definition.Tags.push_back(engine::ParseTag(item));
        }
    }
    for (const std::string& t : a.tags) {
        try {
            definition.Tags.push_back(engine::ParseTag(t));
        } catch (const engine::Error& e) {
            throw engine::Error("Cannot create " + a.file + ": " + e.what());
        }
    }
    // All or nothing: a tag that cannot be built takes the new table away.
    engine::CreateTable(a.file, definition);
    return 0;
}

}  // namespace cli
