// libFuzzer target: a dBASE/FoxPro table with an index file from the input,
// then every order read, the index checked, and one post, one append and one
// delete. A change that is refused must leave every file byte for byte as it
// was. Input: one control byte (bits 0-2: the index format, .cdx .idx .mdx
// .ndx .ntx; bit 7: FoxPro family), a 16-bit little-endian length of the
// table bytes (0: a built-in table of 40 records, NAME C10 and AGE N3), the
// table bytes, then the index bytes.
//   build with -DVARNOCK_FUZZ=ON (clang), then:
//   build/fuzz_index_write -max_total_time=60 -rss_limit_mb=1024 fuzz/seeds/index_write
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/driver.h"

namespace {

const std::string& Folder() {
    static std::string dir = [] {
        // A memory file system where there is one: every change syncs.
        char shm[] = "/dev/shm/varnock-fuzz-XXXXXX";
        if (mkdtemp(shm)) return std::string(shm);
        char tmpl[] = "/tmp/varnock-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl);
    }();
    return dir;
}

void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string Read(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

std::string BuiltInTable() {
    std::string h(32 + 2 * 32 + 1, '\0');
    h[0] = 0x03;
    h[1] = 126, h[2] = 1, h[3] = 1;
    h[4] = 40;
    h[8] = char(h.size());
    h[10] = 14;
    const char* names[] = {"NAME", "AGE"};
    const char types[] = {'C', 'N'};
    const int widths[] = {10, 3};
    for (int i = 0, at = 1; i < 2; at += widths[i], ++i) {
        char* d = &h[32 + 32 * size_t(i)];
        std::snprintf(d, 11, "%s", names[i]);
        d[11] = types[i];
        d[12] = char(at);
        d[16] = char(widths[i]);
    }
    h.back() = '\r';
    for (int i = 0; i < 40; ++i) {
        char rec[16];
        std::snprintf(rec, sizeof rec, " N%08d%3d", (i * 37) % 40, i);
        h.append(rec, 14);
    }
    h += '\x1A';
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* const kExt[] = {".cdx", ".idx", ".mdx", ".ndx", ".ntx"};
    const uint8_t control = data[0];
    size_t split = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (split > size) split = size;
    const std::string dir = Folder();
    const std::string table = dir + "/t.dbf";
    const std::string index = dir + "/t" + kExt[(control & 7) % 5];
    for (const char* ext : kExt) unlink((dir + "/t" + ext).c_str());
    unlink((table + "-journal").c_str());
    Write(table, split ? std::string(reinterpret_cast<const char*>(data), split) : BuiltInTable());
    Write(index, std::string(reinterpret_cast<const char*>(data + split), size - split));

    engine::OpenOptions options;
    options.Indexes = {index};
    std::unique_ptr<engine::TableDriver> d;
    try {
        d = engine::OpenDbf(table, control & 0x80 ? engine::DbfFamily::FoxPro : engine::DbfFamily::dBASE, options);
    } catch (const engine::Error&) {
        return 0;
    }
    for (size_t o = 0; o < d->Orders().size(); ++o) {
        uint32_t n = 0;
        try {
            d->ForEachInOrder(o, [&](uint32_t) { return ++n < 100000; });
        } catch (const engine::Error&) {
        }
    }
    try {
        d->CheckIndexes();
    } catch (const engine::Error&) {
    }
    if (d->Fields().empty()) return 0;
    engine::FieldChanges change(d->Fields().size());
    change[0] = engine::Value::MakeText("M");
    const std::vector<std::function<void()>> changes = {
        [&] { d->Update(0, change); },
        [&] { d->Append(change); },
        [&] { d->Delete(d->SlotCount() > 1 ? 1 : 0); },
    };
    for (const auto& run : changes) {
        const std::string t = Read(table), i = Read(index);
        try {
            run();
        } catch (const engine::Error&) {
            if (Read(table) != t || Read(index) != i) abort();  // a refused change wrote
        }
    }
    return 0;
}
