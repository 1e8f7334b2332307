// Fuzz target: the input is a Paradox table and its blob file. The first two
// bytes give the length of the .DB part (little-endian); the rest is the .MB.
// Opening and reading every value must never crash, hang or allocate without
// bound.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/core/session.h"

namespace {

void WriteAll(const std::string& path, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (n) std::fwrite(data, 1, n, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/varnock-fuzz-px-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    static bool once = [] {
        engine::Session::Default().AddPassword("123");
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    size_t dbLen = size_t(data[0]) | (size_t(data[1]) << 8);
    data += 2;
    size -= 2;
    if (dbLen > size) dbLen = size;
    WriteAll(dir + "/t.db", data, dbLen);
    WriteAll(dir + "/t.mb", data + dbLen, size - dbLen);
    try {
        auto d = engine::OpenParadox(dir + "/t.db");
        std::vector<uint8_t> rec(d->RecordSize());
        for (uint32_t s = 0; s < d->SlotCount(); ++s) {
            if (!d->ReadRecord(s, rec.data())) continue;
            for (size_t f = 0; f < d->Fields().size(); ++f) {
                engine::RawValue r;
                d->GetRaw(rec.data(), int(f), r);
                (void)d->GetValue(rec.data(), int(f));
            }
        }
    } catch (const engine::Error&) {
    }
    return 0;
}
