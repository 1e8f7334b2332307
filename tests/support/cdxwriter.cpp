#include "tests/support/cdxwriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/xbase/index/cdx.h"

namespace testutil {

namespace {

using engine::kCdxPage;

void PutLe16(std::string& b, size_t o, uint16_t v) {
    b[o] = char(v & 0xFF);
    b[o + 1] = char(v >> 8);
}
void PutLe32(std::string& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// A tag header with its expression pool (two pages at `at`).
void Header(std::string& b, size_t at, uint32_t root, int keyLength, uint8_t options, bool descending,
            const std::string& key, const std::string& forClause) {
    PutLe32(b, at, root);
    PutLe16(b, at + 12, uint16_t(keyLength));
    b[at + 14] = char(options);
    b[at + 15] = 1;
    PutLe16(b, at + 502, descending ? 1 : 0);
    PutLe16(b, at + 504, uint16_t(key.size() + 1));
    PutLe16(b, at + 506, uint16_t(forClause.size() + 1));
    PutLe16(b, at + 510, uint16_t(key.size() + 1));
    std::memcpy(b.data() + at + 512, key.data(), key.size());
    std::memcpy(b.data() + at + 512 + key.size() + 1, forClause.data(), forClause.size());
}

std::string Page(const engine::CdxNode& node, size_t keyLength, char fill) {
    std::string page;
    if (!engine::EncodeCdxNode(node, keyLength, fill, page)) std::abort();
    return page;
}

uint8_t Options(const CdxTagSpec& t, uint8_t kind) {
    return uint8_t(t.options | engine::kCdxCompact | kind | (t.forClause.empty() ? 0 : engine::kCdxFor));
}

}  // namespace

std::string EmptyCdx(const std::vector<CdxTagSpec>& tags) {
    std::string file(2 * kCdxPage, '\0');
    Header(file, 0, 0, 10, engine::kCdxCompact | engine::kCdxCompound | engine::kCdxStructural, false, "", "");
    engine::CdxNode directory, empty;
    directory.Attributes = empty.Attributes = 3;
    for (const CdxTagSpec& t : tags) {
        uint32_t at = uint32_t(file.size());
        file.append(2 * kCdxPage, '\0');
        Header(file, at, at + 2 * kCdxPage, t.keyLength, Options(t, engine::kCdxCompound), t.descending, t.key,
               t.forClause);
        file += Page(empty, size_t(t.keyLength), t.character ? ' ' : '\0');
        std::string name = t.name;
        name.resize(10, ' ');
        directory.Entries.push_back({name, at, 0});
    }
    std::sort(directory.Entries.begin(), directory.Entries.end(),
              [](const auto& a, const auto& b) { return a.Key < b.Key; });
    PutLe32(file, 0, uint32_t(file.size()));
    return file + Page(directory, 10, ' ');
}

std::string EmptyIdx(const CdxTagSpec& t) {
    std::string file(2 * kCdxPage, '\0');
    Header(file, 0, 2 * kCdxPage, t.keyLength, Options(t, 0), t.descending, t.key, t.forClause);
    engine::CdxNode empty;
    empty.Attributes = 3;
    return file + Page(empty, size_t(t.keyLength), t.character ? ' ' : '\0');
}

}  // namespace testutil
