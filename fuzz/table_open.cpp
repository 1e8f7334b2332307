// libFuzzer target: open a dBASE/FoxPro table (with a memo file) from the
// input and read every record and value. Input: one control byte (bit 7:
// FoxPro family), a 16-bit little-endian length of the table bytes, the
// table bytes, then the memo bytes (written as both .fpt and .dbt).
//   build with -DVARNOCK_FUZZ=ON (clang), then:
//   build/fuzz_table_open -max_total_time=60 -rss_limit_mb=512 -malloc_limit_mb=256
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/table/driver.h"

namespace {

const std::string& Folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/varnock-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl);
    }();
    return dir;
}

void Write(const std::string& path, const uint8_t* p, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (n) std::fwrite(p, 1, n, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t control = data[0];
    size_t split = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (split > size) split = size;
    const std::string table = Folder() + "/t.dbf";
    Write(table, data, split);
    Write(Folder() + "/t.fpt", data + split, size - split);
    Write(Folder() + "/t.dbt", data + split, size - split);
    try {
        auto d = engine::OpenDbf(table, control & 0x80 ? engine::DbfFamily::FoxPro : engine::DbfFamily::dBASE);
        std::vector<uint8_t> rec(d->RecordSize());
        const int fields = int(d->Fields().size());
        uint32_t live = 0;
        for (uint32_t s = 0; s < d->SlotCount() && s < 10000; ++s) {
            if (!d->ReadRecord(s, rec.data())) continue;
            ++live;
            for (int f = 0; f < fields; ++f) {
                engine::RawValue raw;
                d->GetRaw(rec.data(), f, raw);
                engine::Value v = d->GetValue(rec.data(), f);
                if (raw.kind == engine::Value::Null && !v.IsNull()) abort();  // blank must agree
            }
        }
        uint32_t scanned = 0;
        d->Scan([&](uint32_t, const uint8_t* r) {
            for (int f = 0; f < fields; ++f) {
                engine::RawValue raw;
                d->GetRaw(r, f, raw);
            }
            return ++scanned < 10000;
        });
        d->Refresh();
    } catch (const engine::Error&) {
    }
    return 0;
}
