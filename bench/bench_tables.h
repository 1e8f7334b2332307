// The dBASE tables the benchmarks run on, written once to
// /tmp/varnock_bench_dbf_<records>.dbf and reused while their size is right.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

inline std::string TablePath(uint32_t records) { return "/tmp/varnock_bench_dbf_" + std::to_string(records) + ".dbf"; }

// NAME C20, CITY C15, AGE N3, SALARY N10.2, HIRED D, ACTIVE L: 58-byte records.
inline const std::string& Table(uint32_t records) {
    static std::string paths[2];
    std::string& path = paths[records >= 1000000 ? 1 : 0];
    if (!path.empty()) return path;
    path = TablePath(records);
    struct stat st;
    struct F {
        const char* name;
        char type;
        int len, dec;
    } fields[] = {{"NAME", 'C', 20, 0}, {"CITY", 'C', 15, 0}, {"AGE", 'N', 3, 0},
                  {"SALARY", 'N', 10, 2}, {"HIRED", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}};
    const int n = 6, reclen = 58, hlen = 32 + 32 * n + 1;
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == uint64_t(hlen) + uint64_t(records) * reclen + 1)
        return path;
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) std::abort();
    std::string h(size_t(hlen), '\0');
    h[0] = 0x03;
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    std::memcpy(&h[4], &records, 4);
    h[8] = char(hlen & 0xFF);
    h[9] = char(hlen >> 8);
    h[10] = char(reclen);
    h[29] = char(0xC9);
    for (int i = 0; i < n; ++i) {
        std::memcpy(&h[size_t(32 + 32 * i)], fields[i].name, std::strlen(fields[i].name));
        h[size_t(32 + 32 * i + 11)] = fields[i].type;
        h[size_t(32 + 32 * i + 16)] = char(fields[i].len);
        h[size_t(32 + 32 * i + 17)] = char(fields[i].dec);
    }
    h[size_t(hlen - 1)] = 0x0D;
    std::fwrite(h.data(), 1, h.size(), f);
    const char* cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
    const char* names[] = {"Smith", "Ivanov", "Petrov", "Sidorov", "Brown", "Kuznetsov"};
    char rec[64];
    for (uint32_t i = 0; i < records; ++i) {
        std::snprintf(rec, sizeof rec, "%c%-20s%-15s%3u%10.2f%04u%02u%02u%c", i % 97 == 0 ? '*' : ' ', names[i % 6],
                      cities[(i / 7) % 7], 18 + i % 60, 1000.0 + (i % 10000) * 1.25, 1990 + i % 30, 1 + i % 12,
                      1 + i % 28, i % 2 ? 'T' : 'F');
        std::fwrite(rec, 1, reclen, f);
    }
    std::fputc(0x1A, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
    return path;
}

}  // namespace bench
