#include "tests/support/dbfwriter.h"

#include <cstring>

#include "tests/support/testutil.h"

namespace testutil {

std::string DbfFixture::Bytes() const {
    size_t recLen = 1;
    for (const auto& c : columns) recLen += size_t(c.width);
    size_t headerLen = 32 + 32 * columns.size() + 1;
    std::string out(headerLen, '\0');
    out[0] = char(version);
    out[1] = char(124);
    out[2] = char(5);
    out[3] = char(17);
    uint32_t n = uint32_t(records.size());
    std::memcpy(&out[4], &n, 4);
    uint16_t hl = uint16_t(headerLen), rl = uint16_t(recLen);
    std::memcpy(&out[8], &hl, 2);
    std::memcpy(&out[10], &rl, 2);
    out[29] = char(languageDriver);
    for (size_t i = 0; i < columns.size(); ++i) {
        char* d = &out[32 + 32 * i];
        std::memcpy(d, columns[i].name.data(), std::min<size_t>(columns[i].name.size(), 10));
        d[11] = columns[i].type;
        d[16] = char(columns[i].width);
        d[17] = char(columns[i].decimals);
    }
    out[headerLen - 1] = '\r';
    for (size_t r = 0; r < records.size(); ++r) {
        out += (r < deleted.size() && deleted[r]) ? '*' : ' ';
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string v = i < records[r].size() ? records[r][i] : "";
            size_t w = size_t(columns[i].width);
            if (v.size() > w) v.resize(w);
            bool right = columns[i].type == 'N' || columns[i].type == 'F';
            std::string pad(w - v.size(), ' ');
            out += right ? pad + v : v + pad;
        }
    }
    out += '\x1a';
    return out;
}

void DbfFixture::Write(const std::string& path) const { WriteFileBytes(path, Bytes()); }

}  // namespace testutil
