#include "engine/io/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <string_view>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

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

// The running CRC-32: start with 0xFFFFFFFF, end with ^ 0xFFFFFFFF. Eight
// bytes a step through eight tables (each table the one before it advanced
// by a zero byte), one byte a step for the rest.
uint32_t Crc32Update(uint32_t c, const uint8_t* p, size_t n) {
    using Tables = std::array<std::array<uint32_t, 256>, 8>;
    static const Tables t = [] {
        Tables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
        return t;
    }();
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t Crc32(const uint8_t* p, size_t n) { return Crc32Update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }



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

// A journal read back from its file. Region bytes stay in the journal file
// (at `at`) and are copied over in chunks: a journal costs no memory beyond
// its entries' headers, whatever its body claims.
struct Parsed {
    struct FileEntry {
        std::string name;
        uint64_t length;
    };
    struct RegionEntry {
        size_t file;
        uint64_t offset;
        uint64_t length;
        uint64_t at;  // where its bytes lie in the journal file
    };
    std::vector<FileEntry> files;
    std::vector<RegionEntry> regions;
    std::vector<std::pair<char, std::string>> named;  // 'N' created, 'M' moved aside, 'S' swapped
    std::string decision;                              // 'D': the shared commit's decision file
};

constexpr size_t kChunk = size_t(1) << 20;

enum class Verdict : uint8_t { Whole, Torn, Void };

constexpr std::string_view kDecisionMark = "-commit-";
constexpr std::string_view kDecisionMagic = "VKCOMMIT";

// An absolute path whose name is a shared commit's decision file:
// "<name>-commit-" and 16 hex digits.
bool IsDecisionPath(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t mark = name.rfind(kDecisionMark);
    if (mark == std::string::npos || mark == 0 || name.size() != mark + kDecisionMark.size() + 16) return false;
    for (size_t i = mark + kDecisionMark.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The journals a decision file names; empty when it is not one (a link,
// not a regular file, too long, not starting with its mark).
std::vector<std::string> DecisionJournals(const std::string& path) {
    std::vector<std::string> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (64 << 10)) {
        text.resize(size_t(st.st_size));
        ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? size_t(n) : 0);
    }
    ::close(fd);
    if (text.compare(0, kDecisionMagic.size(), kDecisionMagic) != 0) return out;
    for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
        size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (!line.empty() && line.front() == '/') out.push_back(std::move(line));
        at = end;
    }
    return out;
}

// Whole: the journal checks out. Torn: it was cut short while being written
// (or is not a journal at all): its change never began. Void: whole by its
// checksums but impossible for a change to have written (`why` says what).
// The body is checked against its checksum before any entry is believed,
// read in chunks; `bound` caps the size a body may claim.
Verdict ParseJournal(const File& j, uint64_t bound, Parsed& out, std::string& why) {
    uint64_t size = j.Size();
    if (size < kHeaderSize) return Verdict::Torn;
    uint8_t h[kHeaderSize];
    j.ReadExact(0, h, kHeaderSize);
    if (std::memcmp(h, kMagic, 8) != 0 || Crc32(h, 20) != Le32(h + 20)) return Verdict::Torn;
    const uint64_t bodyLen = Le64(h + 8);
    if (bodyLen > size || size - bodyLen < kBodyStart) return Verdict::Torn;
    if (bodyLen > bound) {
        why = "it claims " + std::to_string(bodyLen) + " bytes of saved data, more than the table's files hold";
        return Verdict::Void;
    }
    {
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(bodyLen, kChunk)));
        uint32_t c = 0xFFFFFFFFu;
        for (uint64_t at = 0; at < bodyLen;) {
            size_t n = size_t(std::min<uint64_t>(bodyLen - at, buf.size()));
            j.ReadExact(kBodyStart + at, buf.data(), n);
            c = Crc32Update(c, buf.data(), n);
            at += n;
        }
        if ((c ^ 0xFFFFFFFFu) != Le32(h + 16)) return Verdict::Torn;
    }
    // Entries: a checksum that matches makes a torn body unlikely; an entry
    // that does not parse all the same is a journal that is not ours.
    uint64_t at = 0;
    auto take = [&](void* dst, size_t n) {
        if (bodyLen - at < n) return false;
        j.ReadExact(kBodyStart + at, dst, n);
        at += n;
        return true;
    };
    auto bad = [&](std::string what) {
        why = std::move(what);
        return Verdict::Void;
    };
    while (at < bodyLen) {
        uint8_t kind = 0;
        take(&kind, 1);
        if (kind == 'F') {
            uint8_t b[2];
            if (!take(b, 2)) return bad("an entry is cut short");
            std::string name(Le16(b), '\0');
            uint8_t len[8];
            if (!take(name.data(), name.size()) || !take(len, 8)) return bad("an entry is cut short");
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos)
                return bad("an entry names no file of the folder");
            out.files.push_back({std::move(name), Le64(len)});
        } else if (kind == 'N' || kind == 'M' || kind == 'S') {
            uint8_t b[2];
            if (!take(b, 2)) return bad("an entry is cut short");
            std::string name(Le16(b), '\0');
            if (!take(name.data(), name.size())) return bad("an entry is cut short");
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos)
                return bad("an entry names no file of the folder");
            out.named.emplace_back(char(kind), std::move(name));
        } else if (kind == 'D') {
            uint8_t b[2];
            if (!take(b, 2)) return bad("an entry is cut short");
            std::string path(Le16(b), '\0');
            if (!take(path.data(), path.size())) return bad("an entry is cut short");
            if (!out.decision.empty() || !IsDecisionPath(path)) return bad("an entry names no commit decision");
            out.decision = std::move(path);
        } else if (kind == 'R') {
            uint8_t b[14];
            if (!take(b, 14)) return bad("an entry is cut short");
            Parsed::RegionEntry r{Le16(b), Le64(b + 2), Le32(b + 10), kBodyStart + at};
            if (r.file >= out.files.size()) return bad("an entry refers to no file");
            if (bodyLen - at < r.length) return bad("an entry is cut short");
            // A change keeps only bytes inside a file's old length.
            if (r.offset > out.files[r.file].length || out.files[r.file].length - r.offset < r.length)
                return bad("an entry lies beyond the old end of " + out.files[r.file].name);
            at += r.length;
            out.regions.push_back(r);
        } else {
            return bad("an entry is of no known kind");
        }
    }
    return Verdict::Whole;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string StemOf(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The files of the table's own set: the table, every file of the folder
// with the table's name and another extension (memo, index files, the
// secondary indexes of Paradox), the names the driver adds, and the
// single-key index files (.ndx, .ntx, .idx), which programs name freely and
// attach to a table by name.
bool IsOwnFile(const std::string& tableName, const std::string& name, const std::vector<std::string>& extra) {
    if (name == tableName) return true;
    if (std::find(extra.begin(), extra.end(), name) != extra.end()) return true;
    if (name.find("-journal") != std::string::npos) return false;
    const std::string stem = StemOf(name);
    if (name == stem) return false;
    const std::string ext = Lower(name.substr(stem.size()));
    if (ext == ".ndx" || ext == ".ntx" || ext == ".idx") return true;
    return Lower(stem) == Lower(StemOf(tableName));
}

// What the table's own files hold together now: a journal may claim no more
// than a generous multiple of it.
uint64_t BodyBound(const std::string& dir, const std::string& tableName, const std::vector<std::string>& extra) {
    uint64_t total = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            struct stat st;
            if (!IsOwnFile(tableName, name, extra)) continue;
            if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
        }
        ::closedir(d);
    }
    // Regions saved twice (a write over a region partly saved before) and
    // the tails of files a change cut shorter stay well inside this.
    return 4 * total + (uint64_t(16) << 20);
}

void CopyRegion(const File& from, uint64_t at, File& to, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(length, kChunk)));
    for (uint64_t done = 0; done < length;) {
        size_t n = size_t(std::min<uint64_t>(length - done, buf.size()));
        from.ReadExact(at + done, buf.data(), n);
        to.WriteAt(offset + done, buf.data(), n);
        done += n;
    }
}

// The name a file the change removes has until the commit.
std::string AsideName(const std::string& name) { return "." + name + ".dropped"; }

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Undoes a swap: the old file, kept under `aside`, gets the name `path`
// again. When `path` is that file still (the swap stopped before the new
// one came), only the second name goes.
void PutBack(const std::string& aside, const std::string& path) {
    struct stat a, b;
    if (::lstat(aside.c_str(), &a) != 0 || !S_ISREG(a.st_mode)) return;
    if (::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        RemoveFile(aside);
    else
        RenameFile(aside, path);
}

// Keeps a void journal aside under another name, never to be applied.
std::string KeepAside(const std::string& path) {
    const std::string aside = path + ".void";
    RenameFile(path, aside);
    SyncDirectory(DirOf(path));
    return aside;
}

}  // namespace

void SetJournalEnabledForBenchmark(bool enabled) { Enabled() = enabled; }

std::string JournalPath(const std::string& tablePath) { return tablePath + "-journal"; }

Recovery RecoverJournal(const std::string& tablePath, const std::vector<std::string>& ownNames, std::string* voided) {
    const std::string path = JournalPath(tablePath);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Recovery::None;
    // Something else at the journal's name was not left by a change: it is
    // neither applied nor removed.
    if (S_ISLNK(st.st_mode)) throw Error(LinkRefusedMessage(path));
    if (!S_ISREG(st.st_mode)) throw Error(BaseName(path) + " is not a regular file; nothing was changed");
    const std::string dir = DirOf(tablePath);
    const std::string tableName = BaseName(tablePath);
    File j;
    j.Open(path, false, false);
    Parsed parsed;
    std::string why;
    Verdict verdict = ParseJournal(j, BodyBound(dir, tableName, ownNames), parsed, why);
    if (verdict == Verdict::Torn) {
        j.Close();
        try {
            RemoveFile(path);
        } catch (const Error&) {
            // A read-only folder: the torn journal stays; it is ignored each time.
        }
        return Recovery::Torn;
    }
    // One part of a shared commit whose decision file is gone: every part
    // committed; the files hold the new state already.
    if (!parsed.decision.empty() && !PathExists(parsed.decision) && !IsLink(parsed.decision)) {
        j.Close();
        try {
            RemoveFile(path);
            SyncDirectory(dir);
        } catch (const Error&) {
            // A read-only folder: the journal stays and is found committed each time.
        }
        return Recovery::Committed;
    }
    auto cannot = [&](const std::string& reason) {
        return Error("Cannot open " + tablePath + ": a change that was interrupted (the program writing it stopped) " +
                     "must be undone first from " + BaseName(path) + ", but " + reason +
                     ". Open the table once where its folder can be written.");
    };
    if (::access(dir.c_str(), W_OK) != 0) throw cannot("its folder " + dir + " cannot be written");
    // Every file is checked and opened before a byte is written: a journal
    // that names anything but a regular file of the table's own set is void.
    std::vector<File> files(parsed.files.size());
    // A file the change swapped is never written in place: the name gets
    // the old file back whole, so its regions and length do not apply.
    auto swapped = [&](const std::string& name) {
        return std::any_of(parsed.named.begin(), parsed.named.end(),
                           [&](const auto& n) { return n.first == 'S' && n.second == name; });
    };
    for (size_t i = 0; verdict == Verdict::Whole && i < parsed.files.size(); ++i) {
        const std::string& name = parsed.files[i].name;
        const std::string p = dir + "/" + name;
        if (!IsOwnFile(tableName, name, ownNames)) {
            verdict = Verdict::Void;
            why = "it names " + name + ", which is not one of the table's files";
            break;
        }
        if (::lstat(p.c_str(), &st) != 0) continue;  // a file deleted since: nothing to put back into
        if (swapped(name)) continue;
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
            verdict = Verdict::Void;
            why = name + (S_ISLNK(st.st_mode) ? " is a link" : " is not a regular file");
            break;
        }
        try {
            files[i].Open(p, true, false);
        } catch (const Error& e) {
            verdict = Verdict::Void;  // replaced by a link or another kind of file meanwhile
            why = e.what();
            break;
        }
        if (!files[i].Writable()) throw cannot("the file " + p + " cannot be written");
        const uint64_t now = files[i].Size();
        if (parsed.files[i].length > now && parsed.files[i].length - now > j.Size()) {
            verdict = Verdict::Void;
            why = "it would make " + name + " longer than the journal can fill";
            break;
        }
    }
    for (size_t i = 0; verdict == Verdict::Whole && i < parsed.named.size(); ++i) {
        if (!IsOwnFile(tableName, parsed.named[i].second, ownNames)) {
            verdict = Verdict::Void;
            why = "it names " + parsed.named[i].second + ", which is not one of the table's files";
        }
    }
    if (verdict == Verdict::Void) {
        files.clear();
        j.Close();
        std::string kept;
        try {
            kept = "It was kept as " + BaseName(KeepAside(path));
        } catch (const Error&) {
            kept = "It was left in place (its folder cannot be written)";
        }
        std::string message =
            "The journal beside " + tablePath + " was not applied: " + why + ". " + kept + "; nothing was changed";
        if (!voided) throw Error(message);
        *voided = std::move(message);
        return Recovery::Voided;
    }
    for (auto r = parsed.regions.rbegin(); r != parsed.regions.rend(); ++r)
        if (files[r->file].IsOpen()) CopyRegion(j, r->at, files[r->file], r->offset, r->length);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].IsOpen()) continue;
        if (files[i].Size() != parsed.files[i].length) files[i].Truncate(parsed.files[i].length);
        files[i].Sync();
    }
    // Files the change created go; files it moved aside come back.
    for (auto n = parsed.named.rbegin(); n != parsed.named.rend(); ++n) {
        const std::string p = dir + "/" + n->second;
        if (n->first == 'N') {
            if (IsRegularFile(p)) RemoveFile(p);
        } else if (n->first == 'S') {
            PutBack(dir + "/" + AsideName(n->second), p);
        } else if (IsRegularFile(dir + "/" + AsideName(n->second)) && !PathExists(p) && !IsLink(p)) {
            RenameFileNoReplace(dir + "/" + AsideName(n->second), p);
        }
    }
    j.Close();
    RemoveFile(path);
    SyncDirectory(dir);
    // The last part of an undecided shared commit to be undone takes its
    // decision file away (an earlier one leaves it: the others still need it).
    if (!parsed.decision.empty()) {
        try {
            const std::vector<std::string> journals = DecisionJournals(parsed.decision);
            bool left = false;
            for (const std::string& other : journals) left = left || PathExists(other) || IsLink(other);
            if (!journals.empty() && !left) {
                RemoveFile(parsed.decision);
                SyncDirectory(DirOf(parsed.decision));
            }
        } catch (const Error&) {
            // Left behind: a decision file no journal names any more is harmless.
        }
    }
    return Recovery::RolledBack;
}

namespace {

struct BatchHolds {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, const void*> holders;  // device, inode -> the batch's open
};

BatchHolds& Holds() {
    static BatchHolds holds;
    return holds;
}

}  // namespace

BatchHold::BatchHold(const File& table) : BatchHold(table.Identity(), &table) {}

BatchHold::BatchHold(const FileId& id, const void* holder) : id_(id), holder_(holder) {
    std::lock_guard<std::mutex> lock(Holds().mutex);
    Holds().holders[{id_.Device, id_.Inode}] = holder_;
}

BatchHold::~BatchHold() {
    std::lock_guard<std::mutex> lock(Holds().mutex);
    auto it = Holds().holders.find({id_.Device, id_.Inode});
    if (it != Holds().holders.end() && it->second == holder_) Holds().holders.erase(it);
}

void RefuseWhileBatchHeld(const FileId& id, const void* holder, const std::string& path) {
    std::lock_guard<std::mutex> lock(Holds().mutex);
    auto it = Holds().holders.find({id.Device, id.Inode});
    if (it != Holds().holders.end() && it->second != holder)
        throw Error("Cannot change " + path +
                    ": this program is changing it in a batch that is still open (an SQL transaction: end it with "
                    "COMMIT or ROLLBACK)");
}

void RefuseWhileBatchHeld(const File& table) {
    {
        std::lock_guard<std::mutex> lock(Holds().mutex);
        if (Holds().holders.empty()) return;
    }
    RefuseWhileBatchHeld(table.Identity(), &table, table.Path());
}

Recovery RecoverAtOpen(const std::string& tablePath, const std::vector<std::string>& ownNames, std::string* voided) {
    if (!PathExists(JournalPath(tablePath))) return Recovery::None;
    File table;
    table.Open(tablePath, true);
    if (!table.Writable())
        throw Error("Cannot open " + tablePath + ": a change that was interrupted (the program writing it stopped) " +
                    "must be undone first from " + BaseName(JournalPath(tablePath)) + ", but the file " + tablePath +
                    " cannot be written. Open the table once where it can be written.");
    ChangeLock lock(table);
    return RecoverJournal(tablePath, ownNames, voided);
}

Journal::Journal(const std::string& tablePath, const std::vector<std::string>& ownNames)
    : tablePath_(tablePath), path_(JournalPath(tablePath)) {
    RecoverJournal(tablePath, ownNames);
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
    saved_.emplace_back();
    if (holding_) f.Hold();
    if (Enabled()) {
        std::string name = BaseName(f.Path());
        std::string e;
        e += 'F';
        Append16(e, uint16_t(name.size()));
        e += name;
        Append64(e, files_.back().length);
        AppendBody(e.data(), e.size());
    }
    return files_.size() - 1;
}

void Journal::Track(File& f) { IndexOf(f); }

bool Journal::Covered(size_t file, uint64_t offset, uint64_t length) const {
    // The saved spans of a file are kept merged: one span covers it or none.
    const auto& spans = saved_[file];
    auto it = spans.upper_bound(offset);
    if (it == spans.begin()) return false;
    --it;
    return it->second >= offset + length;
}

void Journal::Save(File& f, uint64_t offset, uint64_t length) {
    size_t i = IndexOf(f);
    if (!Enabled()) return;
    uint64_t limit = files_[i].length;
    if (offset >= limit || length == 0) return;
    length = std::min(length, limit - offset);
    if (Covered(i, offset, length)) return;
    // Saved in pieces of at most kChunk bytes, each its own entry, so that
    // no region is ever held whole in memory.
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(length, kChunk)));
    uint64_t saved = 0;
    while (saved < length) {
        size_t n = f.ReadAt(offset + saved, buf.data(), size_t(std::min<uint64_t>(length - saved, buf.size())));
        if (n == 0) break;
        std::string e;
        e += 'R';
        Append16(e, uint16_t(i));
        Append64(e, offset + saved);
        Append32(e, uint32_t(n));
        AppendBody(e.data(), e.size());
        regions_.push_back({i, offset + saved, uint32_t(n), inFile_ + pending_.size()});
        AppendBody(buf.data(), n);
        saved += n;
    }
    if (saved == 0) return;
    // The span joins the saved spans it touches.
    auto& spans = saved_[i];
    uint64_t from = offset, to = offset + saved;
    auto it = spans.upper_bound(from);
    if (it != spans.begin() && std::prev(it)->second >= from) --it;
    while (it != spans.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = spans.erase(it);
    }
    spans.emplace(from, to);
}

void Journal::AppendBody(const void* data, size_t n) {
    crc_ = Crc32Update(crc_, static_cast<const uint8_t*>(data), n);
    pending_.append(static_cast<const char*>(data), n);
    durable_ = false;
    if (pending_.size() > kPendingBound) StreamOut();
}

void Journal::AppendNamed(const Named& n) {
    if (!Enabled()) return;
    std::string e;
    e += n.kind;
    Append16(e, uint16_t(n.name.size()));
    e += n.name;
    AppendBody(e.data(), e.size());
}

void Journal::CreateFile() {
    // Exclusive: whatever lies at the name now (recovery removed the last
    // journal under this lock) was planted there; a link is never followed.
    journal_.Create(path_, true);
    created_ = true;
}

void Journal::StreamOut() {
    // Below a header that does not count yet (a new file has none: a crash
    // now leaves a torn journal, which recovery removes without applying),
    // so no file is touched on its strength before WriteOut.
    if (!created_) CreateFile();
    journal_.WriteAt(kBodyStart + inFile_, pending_.data(), pending_.size());
    inFile_ += pending_.size();
    pending_.clear();
}

void Journal::Declare(File& f, const PageWrites& plan) {
    if (plan.Empty()) return;
    Track(f);
    for (const auto& w : plan.Writes) Save(f, w.Offset, w.Bytes.size());
    // A cut keeps the bytes it removes.
    if (plan.NewLength) Save(f, *plan.NewLength, UINT64_MAX - *plan.NewLength);
}

void Journal::Flush() {
    if (!holding_) WriteOut();  // held writes need the journal only when they go to the files
}

void Journal::WriteOut() {
    if (durable_ || !Enabled()) return;
    uint8_t h[kHeaderSize];
    std::memcpy(h, kMagic, 8);
    PutLe64(h + 8, inFile_ + pending_.size());
    PutLe32(h + 16, crc_ ^ 0xFFFFFFFFu);
    PutLe32(h + 20, Crc32(h, 20));
    if (!created_) {
        // A new journal: header and body in one write and one fsync. The
        // header's checksum covers the body, so a journal torn anywhere in
        // that write does not count, and no file is touched before it is whole.
        CreateFile();
        std::string all(size_t(kBodyStart), '\0');
        std::memcpy(all.data(), h, kHeaderSize);
        all += pending_;
        journal_.WriteAt(0, all.data(), all.size());
        journal_.Sync();
    } else {
        // Entries added to a journal file that exists: the body first and
        // durable, then the header that makes it count (an old header stays
        // valid for the old body until then).
        if (!pending_.empty()) journal_.WriteAt(kBodyStart + inFile_, pending_.data(), pending_.size());
        journal_.Sync();
        journal_.WriteAt(0, h, kHeaderSize);
        journal_.Sync();
    }
    inFile_ += pending_.size();
    pending_.clear();
    if (!folderSynced_) {
        SyncDirectory(DirOf(path_));
        folderSynced_ = true;
    }
    durable_ = true;
}

void Journal::CopyBack(uint64_t at, uint64_t n, File& to, uint64_t offset) {
    if (at < inFile_) {
        uint64_t fromFile = std::min(n, inFile_ - at);
        CopyRegion(journal_, kBodyStart + at, to, offset, fromFile);
        at += fromFile;
        offset += fromFile;
        n -= fromFile;
    }
    if (n > 0) to.WriteAt(offset, pending_.data() + (at - inFile_), size_t(n));
}

void Journal::HoldWrites(uint64_t bound) {
    holding_ = true;
    heldBound_ = bound;
    for (auto& t : files_) t.file->Hold();
}

void Journal::Spill() {
    bool any = false;
    for (const auto& t : files_) any = any || t.held;
    if (!any) return;
    WriteOut();
    for (auto& t : files_) {
        if (!t.held) continue;
        t.written = true;  // before the first byte: a rollback puts back what a failed write left
        t.held = false;
        t.file->WriteHeld();
    }
}

void Journal::Write(File& f, uint64_t offset, const void* data, size_t n) {
    size_t i = IndexOf(f);
    Save(f, offset, n);
    if (holding_) {
        files_[i].held = true;
        f.WriteAt(offset, data, n);
        uint64_t held = 0;
        for (const auto& t : files_) held += t.file->HeldBytes();
        if (held > heldBound_) Spill();
        return;
    }
    Flush();
    files_[i].written = true;
    f.WriteAt(offset, data, n);
}

void Journal::Truncate(File& f, uint64_t size) {
    size_t i = IndexOf(f);
    Save(f, size, std::numeric_limits<uint64_t>::max() - size);
    if (holding_) {
        files_[i].held = true;
        f.Truncate(size);
        return;
    }
    Flush();
    files_[i].written = true;
    f.Truncate(size);
}

void Journal::CreateNewFile(File& f, const std::string& path) {
    if (DirOf(path) != DirOf(tablePath_)) throw Error("Cannot write " + path + ": it is not in the folder of " + tablePath_);
    if (PathExists(path) || IsLink(path)) throw Error("Cannot create " + path + ": a file of that name exists");
    named_.push_back({'N', BaseName(path)});
    AppendNamed(named_.back());
    WriteOut();  // the journal names the file before it exists
    f.Create(path, true);
    named_.back().done = true;
    IndexOf(f);
}

void Journal::DropFile(const std::string& path) {
    if (DirOf(path) != DirOf(tablePath_)) throw Error("Cannot remove " + path + ": it is not in the folder of " + tablePath_);
    if (IsLink(path)) throw Error(LinkRefusedMessage(path));
    const std::string aside = DirOf(path) + "/" + AsideName(BaseName(path));
    if (PathExists(aside) || IsLink(aside)) engine::RemoveFile(aside);  // left by a change that finished
    named_.push_back({'M', BaseName(path)});
    AppendNamed(named_.back());
    WriteOut();
    RenameFileNoReplace(path, aside);
    named_.back().done = true;
}

bool Journal::SwapIn(File& target, const std::string& from) {
    const std::string path = target.Path();
    const std::string name = BaseName(path);
    if (DirOf(path) != DirOf(tablePath_)) throw Error("Cannot replace " + path + ": it is not in the folder of " + tablePath_);
    for (const Tracked& t : files_)
        if (t.file == &target && (t.written || t.held))
            throw Error("Cannot replace " + path + ": the change has written into it already");
    if (IsLink(path)) throw Error(LinkRefusedMessage(path));
    struct stat st;
    FileId now;
    if (::lstat(path.c_str(), &st) != 0 || !PathIdentity(path, now) || !(now == target.Identity()))
        throw Error("Cannot replace " + path + ": another file has taken its name meanwhile");
    if (st.st_nlink != 1) return false;  // its other names would keep the old bytes
    File fresh;
    fresh.Open(from, true, false);
    if (!fresh.Writable()) throw Error("Cannot replace " + path + ": " + from + " cannot be written");
    ::fchmod(fresh.Fd(), st.st_mode & 07777);
    fresh.Sync();
    fresh.Lock(kChangeLockByte, 1, true);
    const std::string aside = DirOf(path) + "/" + AsideName(name);
    if (PathExists(aside) || IsLink(aside)) engine::RemoveFile(aside);  // left by a change that finished
    named_.push_back({'S', name});
    AppendNamed(named_.back());
    WriteOut();
    if (!LinkFile(path, aside)) return false;  // the entry stays; with no second name it undoes nothing
    named_.back().done = true;
    RenameFile(from, path);
    swapped_.push_back(std::move(fresh));
    return true;
}

void Journal::Commit() {
    if (state_ != State::Open) throw Error("Cannot write " + tablePath_ + ": the change is already finished");
    if (prepared_) {
        // Prepared, and the shared commit decided: the files hold the change
        // durably and the journal counts as committed whether it goes now
        // or at the next recovery. Nothing here may undo it.
        if (created_) {
            try {
                RemoveFile(path_);
            } catch (const Error&) {
            }
            journal_.Close();
            created_ = false;
        }
        state_ = State::Committed;
        if (holding_)
            for (auto& t : files_) t.file->DropHeld();
        return;
    }
    if (holding_) Spill();
    for (auto& t : files_)
        if (t.written) t.file->Sync();
    if (!named_.empty()) SyncDirectory(DirOf(path_));  // new and moved names count before the commit
    if (created_) {
        // The commit point. The folder is not synced after it (as SQLite's
        // default journal mode does): a power cut right after a commit may
        // bring the journal back, and the next open then undoes that last
        // change whole. A killed process loses nothing of it. The journal
        // stays open until its name is gone: a rollback after a failed
        // removal reads the saved bytes from it.
        RemoveFile(path_);
        journal_.Close();
        created_ = false;
    }
    state_ = State::Committed;
    if (holding_)
        for (auto& t : files_) t.file->DropHeld();
    bool removed = false;
    for (const Named& n : named_)
        if ((n.kind == 'M' || n.kind == 'S') && n.done) {
            try {
                RemoveFile(DirOf(path_) + "/" + AsideName(n.name));
                removed = true;
            } catch (const Error&) {
                // Committed all the same: the file is out of the set under its aside name.
            }
        }
    if (removed) {
        try {
            SyncDirectory(DirOf(path_));
        } catch (const Error&) {
        }
    }
}

void Journal::Prepare(const std::string& decision) {
    if (state_ != State::Open) throw Error("Cannot write " + tablePath_ + ": the change is already finished");
    if (!IsDecisionPath(decision)) throw Error("Cannot write " + tablePath_ + ": " + decision + " is no commit decision");
    bool any = false;
    for (const auto& t : files_) any = any || t.written || t.held;
    if (!any || !Enabled()) return;
    if (!prepared_) {
        std::string e;
        e += 'D';
        Append16(e, uint16_t(decision.size()));
        e += decision;
        AppendBody(e.data(), e.size());
        prepared_ = true;
    }
    WriteOut();
    if (holding_) Spill();
    for (auto& t : files_)
        if (t.written) t.file->Sync();
    if (!named_.empty()) SyncDirectory(DirOf(path_));
}

void Journal::Rollback() noexcept {
    if (state_ != State::Open) return;
    state_ = State::RolledBack;
    if (holding_)
        for (auto& t : files_) t.file->DropHeld();  // what never reached the files is forgotten
    try {
        for (auto r = regions_.rbegin(); r != regions_.rend(); ++r)
            if (files_[r->file].written) CopyBack(r->at, r->length, *files_[r->file].file, r->offset);
        for (auto& t : files_) {
            if (!t.written) continue;
            if (t.file->Size() != t.length) t.file->Truncate(t.length);
            t.file->Sync();
        }
        for (auto n = named_.rbegin(); n != named_.rend(); ++n) {
            if (!n->done) continue;
            const std::string p = DirOf(path_) + "/" + n->name;
            if (n->kind == 'N')
                RemoveFile(p);
            else if (n->kind == 'S')
                PutBack(DirOf(path_) + "/" + AsideName(n->name), p);
            else
                RenameFileNoReplace(DirOf(path_) + "/" + AsideName(n->name), p);
        }
        if (!named_.empty()) SyncDirectory(DirOf(path_));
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

SharedCommit::SharedCommit(const std::vector<std::string>& tables) {
    if (tables.empty()) throw Error("A shared commit needs its tables");
    std::string dir = DirOf(tables.front());
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!real) throw Error("Cannot commit " + tables.front() + ": its folder cannot be found");
    dir = real;
    std::free(real);
    std::string text(kDecisionMagic);
    text += '\n';
    for (const std::string& t : tables) {
        std::string tdir = DirOf(t);
        char* r = ::realpath(tdir.empty() ? "." : tdir.c_str(), nullptr);
        if (!r) throw Error("Cannot commit " + t + ": its folder cannot be found");
        text += std::string(r) + "/" + BaseName(JournalPath(t)) + "\n";
        std::free(r);
    }
    std::random_device rd;
    const uint64_t token = (uint64_t(rd()) << 32) ^ uint64_t(rd()) ^
                           uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (uint64_t(::getpid()) << 20);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token));
    path_ = dir + "/" + BaseName(tables.front()) + std::string(kDecisionMark) + hex;
    File f;
    f.Create(path_, true);  // exclusive, never through a link
    present_ = true;
    try {
        f.WriteAt(0, text.data(), text.size());
        f.Sync();
        f.Close();
        SyncDirectory(dir);
    } catch (...) {
        f.Close();
        try {
            RemoveFile(path_);
        } catch (const Error&) {
        }
        present_ = false;
        throw;
    }
}

SharedCommit::~SharedCommit() {
    if (!present_) return;
    try {
        RemoveFile(path_);
        SyncDirectory(DirOf(path_));
    } catch (const Error&) {
        // Left behind: the journals that name it are undone at their tables' next open.
    }
}

void SharedCommit::Decide() {
    if (!present_) throw Error("The shared commit is already decided");
    RemoveFile(path_);
    present_ = false;
    try {
        SyncDirectory(DirOf(path_));
    } catch (const Error&) {
        // Decided all the same: the name is gone for every process.
    }
}

}  // namespace engine
