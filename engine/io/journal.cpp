#include "engine/io/journal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include "engine/core/coding.h"
#include "engine/core/types.h"

namespace engine {

namespace {

constexpr char kMagic[8] = {'V', 'K', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t kHeaderSize = 24;
constexpr uint64_t kBodyStart = 512;

std::atomic<bool>& Enabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t Crc32(const std::string& s) { return Crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void Append16(std::string& s, uint16_t v) {
    uint8_t b[2];
    PutLe16(b, v);
    s.append(reinterpret_cast<char*>(b), 2);
}
void Append32(std::string& s, uint32_t v) {
    uint8_t b[4];
    PutLe32(b, v);
    s.append(reinterpret_cast<char*>(b), 4);
}
void Append64(std::string& s, uint64_t v) {
    uint8_t b[8];
    PutLe64(b, v);
    s.append(reinterpret_cast<char*>(b), 8);
}

// A journal read back from its file.
struct Parsed {
    struct FileEntry {
        std::string name;
        uint64_t length;
    };
    struct RegionEntry {
        size_t file;
        uint64_t offset;
        std::string bytes;
    };
    std::vector<FileEntry> files;
    std::vector<RegionEntry> regions;
};

// False when the journal was torn (or is not ours): its change never began.
bool ParseJournal(const File& j, Parsed& out) {
    uint64_t size = j.Size();
    if (size < kHeaderSize) return false;
    uint8_t h[kHeaderSize];
    j.ReadExact(0, h, kHeaderSize);
    if (std::memcmp(h, kMagic, 8) != 0 || Crc32(h, 20) != Le32(h + 20)) return false;
    uint64_t bodyLen = Le64(h + 8);
    if (bodyLen > size || size - bodyLen < kBodyStart) return false;
    std::string body(size_t(bodyLen), '\0');
    j.ReadExact(kBodyStart, body.data(), body.size());
    if (Crc32(body) != Le32(h + 16)) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(body.data());
    size_t at = 0, n = body.size();
    while (at < n) {
        uint8_t kind = p[at++];
        if (kind == 'F') {
            if (n - at < 2) return false;
            size_t len = Le16(p + at);
            at += 2;
            if (n - at < len + 8) return false;
            Parsed::FileEntry f{std::string(body, at, len), Le64(p + at + len)};
            at += len + 8;
            if (f.name.empty() || f.name.find('/') != std::string::npos) return false;
            out.files.push_back(std::move(f));
        } else if (kind == 'R') {
            if (n - at < 14) return false;
            size_t file = Le16(p + at);
            uint64_t offset = Le64(p + at + 2);
            size_t len = Le32(p + at + 10);
            at += 14;
            if (file >= out.files.size() || n - at < len) return false;
            out.regions.push_back({file, offset, std::string(body, at, len)});
            at += len;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void SetJournalEnabledForBenchmark(bool enabled) { Enabled() = enabled; }

std::string JournalPath(const std::string& tablePath) { return tablePath + "-journal"; }

Recovery RecoverJournal(const std::string& tablePath) {
    const std::string path = JournalPath(tablePath);
    if (!PathExists(path)) return Recovery::None;
    const std::string dir = DirOf(tablePath);
    File j;
    j.Open(path, false);
    Parsed parsed;
    if (!ParseJournal(j, parsed)) {
        j.Close();
        try {
            RemoveFile(path);
        } catch (const Error&) {
            // A read-only folder: the torn journal stays; it is ignored each time.
        }
        return Recovery::Torn;
    }
    auto cannot = [&](const std::string& why) {
        return Error("Cannot open " + tablePath + ": a change that was interrupted (the program writing it stopped) " +
                     "must be undone first from " + BaseName(path) + ", but " + why +
                     ". Open the table once where its folder can be written.");
    };
    if (::access(dir.c_str(), W_OK) != 0) throw cannot("its folder " + dir + " cannot be written");
    std::vector<File> files(parsed.files.size());
    for (size_t i = 0; i < parsed.files.size(); ++i) {
        std::string p = dir + "/" + parsed.files[i].name;
        if (!PathExists(p)) continue;  // a file deleted since: nothing to put back into
        files[i].Open(p, true);
        if (!files[i].Writable()) throw cannot("the file " + p + " cannot be written");
    }
    for (auto r = parsed.regions.rbegin(); r != parsed.regions.rend(); ++r)
        if (files[r->file].IsOpen()) files[r->file].WriteAt(r->offset, r->bytes.data(), r->bytes.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].IsOpen()) continue;
        if (files[i].Size() != parsed.files[i].length) files[i].Truncate(parsed.files[i].length);
        files[i].Sync();
    }
    j.Close();
    RemoveFile(path);
    SyncDirectory(dir);
    return Recovery::RolledBack;
}

Recovery RecoverAtOpen(const std::string& tablePath) {
    if (!PathExists(JournalPath(tablePath))) return Recovery::None;
    File table;
    table.Open(tablePath, true);
    if (!table.Writable())
        throw Error("Cannot open " + tablePath + ": a change that was interrupted (the program writing it stopped) " +
                    "must be undone first from " + BaseName(JournalPath(tablePath)) + ", but the file " + tablePath +
                    " cannot be written. Open the table once where it can be written.");
    ChangeLock lock(table);
    return RecoverJournal(tablePath);
}

Journal::Journal(const std::string& tablePath) : tablePath_(tablePath), path_(JournalPath(tablePath)) {
    RecoverJournal(tablePath);
}

Journal::~Journal() {
    if (state_ == State::Open) Rollback();
}

size_t Journal::IndexOf(File& f) {
    for (size_t i = 0; i < files_.size(); ++i)
        if (files_[i].file == &f) return i;
    if (DirOf(f.Path()) != DirOf(tablePath_))
        throw Error("Cannot write " + f.Path() + ": it is not in the folder of " + tablePath_);
    files_.push_back({&f, f.Size()});
    durable_ = false;
    return files_.size() - 1;
}

void Journal::Track(File& f) { IndexOf(f); }

bool Journal::Covered(size_t file, uint64_t offset, uint64_t length) const {
    // Walks the saved regions of the file in offset order over [offset, end).
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& r : regions_)
        if (r.file == file) spans.emplace_back(r.offset, r.offset + r.bytes.size());
    std::sort(spans.begin(), spans.end());
    uint64_t at = offset, end = offset + length;
    for (const auto& [from, to] : spans) {
        if (from > at) break;
        at = std::max(at, to);
        if (at >= end) return true;
    }
    return at >= end;
}

void Journal::Save(File& f, uint64_t offset, uint64_t length) {
    size_t i = IndexOf(f);
    if (!Enabled()) return;
    uint64_t limit = files_[i].length;
    if (offset >= limit || length == 0) return;
    length = std::min(length, limit - offset);
    if (Covered(i, offset, length)) return;
    if (length > std::numeric_limits<uint32_t>::max()) throw Error("Cannot write " + f.Path() + ": the change is too large");
    Region r{i, offset, std::string(size_t(length), '\0')};
    r.bytes.resize(f.ReadAt(offset, r.bytes.data(), r.bytes.size()));
    regions_.push_back(std::move(r));
    durable_ = false;
}

void Journal::Flush() {
    if (durable_ || !Enabled()) return;
    const size_t oldLen = body_.size();
    for (; flushedFiles_ < files_.size(); ++flushedFiles_) {
        std::string name = BaseName(files_[flushedFiles_].file->Path());
        body_ += 'F';
        Append16(body_, uint16_t(name.size()));
        body_ += name;
        Append64(body_, files_[flushedFiles_].length);
    }
    for (; flushedRegions_ < regions_.size(); ++flushedRegions_) {
        const Region& r = regions_[flushedRegions_];
        body_ += 'R';
        Append16(body_, uint16_t(r.file));
        Append64(body_, r.offset);
        Append32(body_, uint32_t(r.bytes.size()));
        body_ += r.bytes;
    }
    uint8_t h[kHeaderSize];
    std::memcpy(h, kMagic, 8);
    PutLe64(h + 8, body_.size());
    PutLe32(h + 16, Crc32(body_));
    PutLe32(h + 20, Crc32(h, 20));
    if (!created_) {
        // A new journal: header and body in one write and one fsync. The
        // header's checksum covers the body, so a journal torn anywhere in
        // that write does not count, and no file is touched before it is whole.
        journal_.Create(path_, false);
        created_ = true;
        std::string all(size_t(kBodyStart), '\0');
        std::memcpy(all.data(), h, kHeaderSize);
        all += body_;
        journal_.WriteAt(0, all.data(), all.size());
        journal_.Sync();
        SyncDirectory(DirOf(path_));
    } else {
        // Entries added to a journal that already counts: the body first and
        // durable, then the header that makes it count (the old header stays
        // valid for the old body until then).
        journal_.WriteAt(kBodyStart + oldLen, body_.data() + oldLen, body_.size() - oldLen);
        journal_.Sync();
        journal_.WriteAt(0, h, kHeaderSize);
        journal_.Sync();
    }
    durable_ = true;
}

void Journal::Write(File& f, uint64_t offset, const void* data, size_t n) {
    size_t i = IndexOf(f);
    Save(f, offset, n);
    Flush();
    files_[i].written = true;
    f.WriteAt(offset, data, n);
}

void Journal::Truncate(File& f, uint64_t size) {
    size_t i = IndexOf(f);
    Save(f, size, std::numeric_limits<uint64_t>::max() - size);
    Flush();
    files_[i].written = true;
    f.Truncate(size);
}

void Journal::Commit() {
    if (state_ != State::Open) throw Error("Cannot write " + tablePath_ + ": the change is already finished");
    for (auto& t : files_)
        if (t.written) t.file->Sync();
    if (created_) {
        // The commit point. The folder is not synced after it (as SQLite's
        // default journal mode does): a power cut right after a commit may
        // bring the journal back, and the next open then undoes that last
        // change whole. A killed process loses nothing of it.
        journal_.Close();
        RemoveFile(path_);
        created_ = false;
    }
    state_ = State::Committed;
}

void Journal::Rollback() noexcept {
    if (state_ != State::Open) return;
    state_ = State::RolledBack;
    try {
        for (auto r = regions_.rbegin(); r != regions_.rend(); ++r)
            if (files_[r->file].written) files_[r->file].file->WriteAt(r->offset, r->bytes.data(), r->bytes.size());
        for (auto& t : files_) {
            if (!t.written) continue;
            if (t.file->Size() != t.length) t.file->Truncate(t.length);
            t.file->Sync();
        }
        if (created_) {
            journal_.Close();
            RemoveFile(path_);
            created_ = false;
            SyncDirectory(DirOf(path_));
        }
    } catch (const Error&) {
        // The journal (when it was made durable) stays for the next recovery.
    }
}

}  // namespace engine
