// The dBASE tables the benchmarks run on, written once under /tmp and reused
// while their size is right.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Column {
    const char* name;
    char type;
    int len, dec;
};

// Writes a dBASE III table of `records` records to `path` (through a
// temporary file renamed at the end) unless the file there already has the
// table's size. fillRecord(i, rec) fills record i, deletion flag first;
// rec holds the record length in blanks.
inline void WriteTable(const std::string& path, uint32_t records, const std::vector<Column>& columns,
                       uint8_t languageDriver, const std::function<void(uint32_t, char*)>& fillRecord) {
    int reclen = 1;
    for (const Column& c : columns) reclen += c.len;
    const int hlen = 32 + 32 * int(columns.size()) + 1;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == uint64_t(hlen) + uint64_t(records) * reclen + 1)
        return;
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) std::abort();
    std::string h(size_t(hlen), '\0');
    h[0] = 0x03;
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    for (int i = 0; i < 4; ++i) h[size_t(4 + i)] = char(records >> (8 * i));
    h[8] = char(hlen & 0xFF);
    h[9] = char(hlen >> 8);
    h[10] = char(reclen & 0xFF);
    h[11] = char(reclen >> 8);
    h[29] = char(languageDriver);
    for (size_t i = 0; i < columns.size(); ++i) {
        char* d = &h[32 + 32 * i];
        std::memcpy(d, columns[i].name, std::strlen(columns[i].name));
        d[11] = columns[i].type;
        d[16] = char(columns[i].len);
        d[17] = char(columns[i].dec);
    }
    h[size_t(hlen - 1)] = 0x0D;
    std::fwrite(h.data(), 1, h.size(), f);
    std::string rec(size_t(reclen), ' ');
    for (uint32_t i = 0; i < records; ++i) {
        std::memset(rec.data(), ' ', size_t(reclen));
        fillRecord(i, rec.data());
        std::fwrite(rec.data(), 1, size_t(reclen), f);
    }
    std::fputc(0x1A, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// The people table: [ID N8,] NAME C20, CITY C15, AGE N3, SALARY N10.2,
// HIRED D, ACTIVE L (58 bytes a record, 66 with ID). Without ID every 97th
// record is deleted.
inline void WritePeople(const std::string& path, uint32_t records, bool withId, uint8_t languageDriver) {
    std::vector<Column> columns = {{"NAME", 'C', 20, 0},   {"CITY", 'C', 15, 0}, {"AGE", 'N', 3, 0},
                                   {"SALARY", 'N', 10, 2}, {"HIRED", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}};
    if (withId) columns.insert(columns.begin(), {"ID", 'N', 8, 0});
    WriteTable(path, records, columns, languageDriver, [&](uint32_t i, char* rec) {
        static const char* const cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
        static const char* const names[] = {"Smith", "Ivanov", "Petrov", "Sidorov", "Brown", "Kuznetsov"};
        char id[16] = "", line[96];
        if (withId) std::snprintf(id, sizeof id, "%8u", i + 1);
        int n = std::snprintf(line, sizeof line, "%c%s%-20s%-15s%3u%10.2f%04u%02u%02u%c", !withId && i % 97 == 0 ? '*' : ' ',
                              id, names[i % 6], cities[(i / 7) % 7], 18 + i % 60, 1000.0 + (i % 10000) * 1.25,
                              1990 + i % 30, 1 + i % 12, 1 + i % 28, i % 2 ? 'T' : 'F');
        std::memcpy(rec, line, size_t(n));
    });
}

inline std::string TablePath(uint32_t records) { return "/tmp/varnock_bench_dbf_" + std::to_string(records) + ".dbf"; }

// The people table without ID in code page 1251, at TablePath(records).
inline const std::string& Table(uint32_t records) {
    static std::string paths[2];
    std::string& path = paths[records >= 1000000 ? 1 : 0];
    if (!path.empty()) return path;
    path = TablePath(records);
    WritePeople(path, records, false, 0xC9);
    return path;
}

}  // namespace bench
