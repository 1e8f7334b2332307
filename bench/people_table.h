// The FoxPro table that the pack and alter benchmarks work on: 1,000,000
// records (NAME C20, CITY C15, AGE N3, SALARY N10.2, HIRED D, NOTE M), every
// tenth deleted, a memo on every fifth record in its .fpt (64-byte blocks,
// old values left as dead blocks), and a structural .cdx of three tags
// (UPPER(NAME), SALARY, DTOS(HIRED)), built once in a folder of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/table/driver.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

namespace bench::people {

constexpr uint32_t kRecords = 1000000;
// The three files that CopyFiles copies and BaseBytes sizes; BuildBase writes each of them under
// the same names.
inline const char* const kFiles[] = {"people.dbf", "people.fpt", "people.cdx"};

// Stores v as four bytes, least significant first; PutBe32 below stores them most significant
// first.
inline void PutLe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * i));
}
inline void PutBe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * (3 - i)));
}

// The table and its memo file, written by hand; the index filled by Reindex.
inline void BuildBase(const std::string& kBase) {
    // The done marker is written only after every file and the reindex are finished, so a build
    // cut short leaves no marker and is redone from an emptied folder.
    if (std::filesystem::exists(kBase + "/done")) return;
    std::filesystem::remove_all(kBase);
    std::filesystem::create_directories(kBase);
    struct Col {
        const char* name;
        char type;
        int len, dec;
    } cols[] = {{"NAME", 'C', 20, 0}, {"CITY", 'C', 15, 0}, {"AGE", 'N', 3, 0},
                {"SALARY", 'N', 10, 2}, {"HIRED", 'D', 8, 0}, {"NOTE", 'M', 10, 0}};
    const int n = int(sizeof cols / sizeof cols[0]);
    // One leading byte holds the deletion flag, so reclen is 1 + 20 + 15 + 3 + 10 + 8 + 10 = 67.
    int reclen = 1;
    for (const Col& c : cols) reclen += c.len;
    const int hlen = 32 + 32 * n + 1;
    std::string h(size_t(hlen), '\0');
    h[0] = char(0xF5);
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    PutLe32(&h[4], kRecords);
    h[8] = char(hlen & 0xFF);
    h[9] = char(hlen >> 8);
    h[10] = char(reclen & 0xFF);
    h[11] = char(reclen >> 8);
    h[28] = 1;  // structural .cdx
    h[29] = 0x03;
    // Field offsets start at 1, past the deletion flag byte.
    int off = 1;
    for (int i = 0; i < n; ++i) {
        char* d = &h[size_t(32 + 32 * i)];
        std::memcpy(d, cols[i].name, std::strlen(cols[i].name));
        d[11] = cols[i].type;
        PutLe32(d + 12, uint32_t(off));
        d[16] = char(cols[i].len);
        d[17] = char(cols[i].dec);
        off += cols[i].len;
    }
    h[size_t(hlen - 1)] = 0x0D;
    std::string table = h, memo(512, '\0');
    // A 512-byte memo header with 64 in byte 7; the 512 bytes fill eight 64-byte blocks, so the
    // first memo starts at block 8.
    memo[7] = 64;
    uint32_t next = 8;
    // Appends one memo as an 8-byte header (type 1, then the text length, both big-endian) plus
    // the text, padded to whole 64-byte blocks. It returns its first block and advances next; a
    // 40-byte text takes 48 bytes, padded to 64, which is one block.
    auto addMemo = [&](const std::string& text) {
        std::string block(8, '\0');
        PutBe32(&block[0], 1);
        PutBe32(&block[4], uint32_t(text.size()));
        block += text;
        block.resize((block.size() + 63) / 64 * 64, '\0');
        memo += block;
        const uint32_t at = next;
        next += uint32_t(block.size() / 64);
        return at;
    };
    static const char* const cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
    static const char* const names[] = {"Smith", "Ivanov", "Petrov", "Sidorov", "Brown", "Kuznetsov"};
    table.reserve(table.size() + size_t(kRecords) * size_t(reclen) + 1);
    char rec[128];
    for (uint32_t i = 0; i < kRecords; ++i) {
        char line[128];
        // Every field but NOTE is formatted here, 57 characters in all: flag, NAME, CITY, AGE
        // 18..77, SALARY up to 99999 / 7 = 14285.71, HIRED as YYYYMMDD with days 1..28.
        std::snprintf(line, sizeof line, "%c%-20.20s%-15.15s%3u%10.2f%04u%02u%02u", i % 10 == 3 ? '*' : ' ',
                      (std::string(names[i % 6]) + " " + std::to_string((i * 7919u) % kRecords)).c_str(),
                      cities[i % 7], 18 + i % 60, double(i % 100000) / 7.0, 1970 + i % 50, 1 + i % 12, 1 + i % 28);
        // Copies only reclen - 10 = 57 bytes, leaving out snprintf's terminator, and NOTE starts
        // as ten blanks, meaning no memo.
        std::memcpy(rec, line, size_t(reclen - 10));
        std::memset(rec + reclen - 10, ' ', 10);
        if (i % 5 == 0) {
            // These memos take blocks that no record points to.
            if (i % 15 == 0) addMemo("an old value, replaced since " + std::to_string(i));  // dead space
            char ref[16];
            // The memo's first block, right-aligned in the 10-byte NOTE field.
            std::snprintf(ref, sizeof ref, "%10u", addMemo("note of record " + std::to_string(i) + ": " +
                                                            std::string(size_t(20 + i % 90), 'n')));
            std::memcpy(rec + reclen - 10, ref, 10);
        }
        table.append(rec, size_t(reclen));
    }
    table += '\x1A';
    // The first free block, after all memos, goes at the start of the memo header.
    PutBe32(&memo[0], next);
    testutil::WriteFileBytes(kBase + "/people.dbf", table);
    testutil::WriteFileBytes(kBase + "/people.fpt", memo);
    testutil::WriteFileBytes(kBase + "/people.cdx", testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 20},
                                                                        {"SALARY", "SALARY", "", 8, 0, false, false},
                                                                        {"HIRED", "DTOS(HIRED)", "", 8}}));
    // The .cdx is written with empty tags; this reindex fills them from the finished table.
    engine::OpenDbf(kBase + "/people.dbf", engine::DbfFamily::FoxPro)->Reindex();
    testutil::WriteFileBytes(kBase + "/done", "");
}

// Copies the base folder's files to `to`, each made durable.
inline void CopyFiles(const std::string& kBase, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const char* name : kFiles) {
        const std::string bytes = testutil::ReadFileBytes(kBase + "/" + name);
        const std::string path = to + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Any failed open, short write or failed fsync ends the process rather than leaving a
        // partial copy.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
        ::close(fd);
    }
}

// The total size of the three base files in bytes; the files must already exist.
inline uint64_t BaseBytes(const std::string& kBase) {
    uint64_t n = 0;
    for (const char* name : kFiles) n += std::filesystem::file_size(kBase + "/" + name);
    return n;
}

}  // namespace bench::people
