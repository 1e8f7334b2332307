// The dBASE / FoxPro / Visual FoxPro table driver (its class: dbf_driver.h;
// this file opens the table and reads records).
//
// One DbfDriver owns the table file and its memo file. The header is read
// once at open; records are read on demand with pread. Writes touch one
// record (and the memo file's free blocks) at a time, in an order that leaves
// a file every reader can open if the process dies between any two steps:
//   update: memo data -> memo header -> fsync(memo) -> record -> date -> fsync
//   append: memo ... -> 0x1A at the new record's place -> the record's fields
//           and a new 0x1A -> fsync -> deletion flag -> fsync -> autoinc
//           counters -> count+date -> fsync
//   delete: '*' -> date -> fsync
//
// Memo values are always written to fresh blocks at the end of the memo file
// (never over the old ones), so a reader never meets a half-written memo; the
// old blocks become dead space, as FoxPro's own edits leave them.
//
// Record locks are one byte each, as the original products place them:
// FoxPro tables (VFP, FoxPro 2, or a .fpt memo) at 0x40000000 + the record's
// file offset, header/append lock at 0x40000000; dBASE tables the Clipper way
// at 1000000000 + record number, header/append lock at 1000000000.
//
// Blank values: a field whose bytes hold nothing (all blanks, NUL padding,
// the VFP null bit, a zero date-time...) reads as Null in GetValue and
#include "engine/xbase/dbf_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/core/messages.h"
#include "engine/xbase/index_keys.h"

namespace engine::dbf {

// ---------------------------------------------------------------------------
// Opening

void DbfDriver::Open(const std::string& path, DbfFamily family, const OpenOptions& options) {
    path_ = path;
    options_ = options;
    options_.OpenProgress = nullptr;
    for (const std::string& attached : options.Indexes) ownNames_.push_back(BaseName(attached));
    std::string voided;
    RecoverAtOpen(path, ownNames_, &voided);  // a change left half done by a crash is undone first
    file_.Open(path, true);
    file_.Lock(locks::kOpenLockByte, 1, false);  // a pack waits for no open; it refuses while one exists
    // A change of structure that held the table while this open waited may
    // have put a new file under its name: the name's file is the table.
    for (FileId now; PathIdentity(path, now) && !(now == file_.Identity());) {
        file_.Open(path, true);
        file_.Lock(locks::kOpenLockByte, 1, false);
    }
    if (!file_.Writable()) ReadOnlyBecause(BaseName(path_) + " is not writable");
    if (!voided.empty()) ReadOnlyBecause(voided);
    // Any header fits in the first 64 KiB (its length is 16 bits) plus the
    // dBASE II header. The header is read before the file's size: writers
    // extend the file before they count a new record, so a size taken after
    // the count always holds the records the count announces, even while
    // another program appends.
    std::vector<uint8_t> head(65536 + 1024);
    head.resize(file_.ReadAt(0, head.data(), head.size()));
    const uint64_t size = std::max<uint64_t>(file_.Size(), head.size());
    dbf::Header h;
    try {
        h = dbf::ParseHeader(head, size);
    } catch (const Error& e) {
        throw Error("Cannot open " + path_ + ": " + e.what());
    }
    level_ = h.level;
    version_ = h.version;
    dataStart_ = h.headerLength;
    reclen_ = h.recordLength;
    headerCount_ = h.recordCount;
    std::memcpy(date_, h.date, 3);
    headerFlags_ = h.flags;
    hasNullFlags_ = h.hasNullFlags;
    nullFlagsOff_ = h.nullFlagsOffset;
    nullFlagsWidth_ = h.nullFlagsWidth;
    cols_ = std::move(h.columns);
    for (auto& r : h.readOnlyReasons) ReadOnlyBecause(r);
    damage_ = h.damage;

    if (level_ == Level::Vfp) FindDataStart(size, h.terminator);
    ChooseCodePage(h, options.CodePage);
    for (auto& c : cols_) {
        if (c.enc == Enc::None) {
            // Nothing unseen gets damaged.
            std::string type = dbf::StoredTypeName(c, level_);
            if (std::string_view(type).ends_with(" Unknown"))
                ReadOnlyBecause("unknown column type '" + type.substr(0, type.size() - 8) + "' in field " + c.name);
            else
                ReadOnlyBecause("field " + c.name + " of type '" + std::string(1, c.type) + "' has a width of " +
                                std::to_string(c.width) + " that Varnock cannot read");
        }
        if (c.memo) memoNeeded_ = true;
    }
    foxLocks_ = level_ == Level::Vfp || version_ == 0xF5 || version_ == 0xFB || family == DbfFamily::FoxPro;
    OpenMemo(family);
    BuildFields();
    if (fields_.empty() && !cols_.empty())
        throw Error("Cannot open " + path_ + ": none of its fields is of a type Varnock can read" +
                    (reasons_.empty() ? std::string() : " (" + reasons_.back() + ")"));
    CountSlots(size);
    FindIndexes(options);  // expressions are read against the fields
    if (headerCount_ > LockRecordLimit())
        ReadOnlyBecause("the table has " + std::to_string(headerCount_) + " records, more than its record locks can tell apart (" +
                        std::to_string(LockRecordLimit()) + ")");
    if (!readOnly_) {
        tableId_ = file_.Identity();
        if (memo_) memoId_ = memo_->Handle().Identity();
        layout_ = Layout(head);
    }
}

// A known damage of Visual FoxPro tables: a header length that leaves out
// (part of) the backlink although the bytes are there, so every record would
// be read too early. Recognised when the file holds exactly the header's
// records after a run of zero bytes, and nothing else.
void DbfDriver::FindDataStart(uint64_t size, uint32_t terminator) {
    const uint32_t hlen = dataStart_;
    const uint64_t records = uint64_t(headerCount_) * reclen_;
    if (hlen != terminator + 1 || headerCount_ == 0 || size <= hlen + records + 1) return;
    uint8_t last = 0;
    file_.ReadAt(size - 1, &last, 1);
    for (uint64_t start : {size - 1 - records, size - records}) {
        if (start == size - 1 - records && last != 0x1A) continue;
        if (start <= hlen || start > uint64_t(hlen) + 263) continue;
        std::vector<uint8_t> gap(size_t(start - hlen) + 1);
        if (file_.ReadAt(hlen, gap.data(), gap.size()) != gap.size()) continue;
        uint8_t flag = gap.back();
        if (!AllZero(gap.data(), gap.size() - 1) || (flag != ' ' && flag != '*')) continue;
        dataStart_ = uint32_t(start);
        damage_.push_back("the header length (" + std::to_string(hlen) +
                          ") leaves out the database container link; the records start at byte " +
                          std::to_string(start));
        ReadOnlyBecause("the header length does not match where the records start");
        break;
    }
}

// Text from the character fields of the first records, for the guess.
int DbfDriver::GuessCodePageFromRecords() const {
    if (reclen_ == 0 || headerCount_ == 0) return 0;
    std::vector<uint8_t> sample(size_t(std::min<uint64_t>(uint64_t(reclen_) * headerCount_, 256 * 1024)));
    size_t got = file_.ReadAt(dataStart_, sample.data(), sample.size());
    std::vector<std::string_view> values;
    for (size_t r = 0; r + reclen_ <= got; r += reclen_) {
        for (const Column& c : cols_) {
            if ((c.enc != Enc::Char && c.enc != Enc::Varchar) || c.offset + c.width > reclen_) continue;
            const uint8_t* p = sample.data() + r + c.offset;
            // A short varchar keeps its length in its last byte.
            const uint32_t w = c.enc == Enc::Varchar && c.width > 0 ? c.width - 1 : c.width;
            values.emplace_back(reinterpret_cast<const char*>(p), TrimBlanks(p, w));
        }
    }
    return GuessCodePage(values);
}

// The code page comes from, strongest first: the user's choice, a .cpg file
// beside the table (GIS programs write a generic mark in the header and the
// real code page there), the header's mark, a guess from the text, and the
// program's ANSI code page. The header's mark is never changed.
void DbfDriver::ChooseCodePage(const dbf::Header& h, int chosen) {
    int number = 0;
    if (chosen != 0) {
        number = chosen;
        cpFrom_ = CodePageSource::Chosen;
    }
    std::string cpg = FindCompanion(path_, ".cpg");
    if (!cpg.empty()) {
        companions_.push_back(BaseName(cpg));
        if (number == 0) {
            File f;
            std::string text(256, '\0');
            try {
                f.Open(cpg, false);
                text.resize(f.ReadAt(0, text.data(), text.size()));
            } catch (const Error&) {
                text.clear();
            }
            number = CodePageFromName(text);
            if (number != 0)
                cpFrom_ = CodePageSource::CpgFile;
            else
                ReadOnlyBecause(BaseName(cpg) + " names a code page Varnock does not know");
        }
    }
    if (number == 0 && (number = h.MarkedCodePage()) != 0) cpFrom_ = CodePageSource::Marked;
    if (number == 0 && level_ != Level::Dbase2) {
        number = GuessCodePageFromRecords();
        if (number == 0) {
            // No text to go by: names written in UTF-8 (some modern writers
            // do this) mean the whole table is UTF-8.
            std::vector<std::string_view> names;
            for (auto& c : cols_) names.emplace_back(c.rawName);
            if (GuessCodePage(names) == 65001) number = 65001;
        }
        if (number != 0) cpFrom_ = CodePageSource::Guessed;
    }
    if (number == 0) {
        number = CodePage::Ansi().Number();
        cpFrom_ = CodePageSource::Default;
    }
    cp_ = &CodePage::Get(number);
    if (!cp_->Convertible()) ReadOnlyBecause("no converter for code page " + std::to_string(number));
    for (auto& c : cols_) c.name = cp_->ToUtf8(c.rawName);
}

void DbfDriver::OpenMemo(DbfFamily family) {
    if (!memoNeeded_) return;
    std::string ext = ToUpperAscii(ExtensionOf(path_));
    bool upper = !ExtensionOf(path_).empty() && ExtensionOf(path_) == ext;
    auto name = [&](const char* e) {
        std::string base = BaseName(path_);
        auto dot = base.rfind('.');
        if (dot != std::string::npos && dot != 0) base.resize(dot);
        return base + (upper ? ToUpperAscii(e) : std::string(e));
    };
    std::string fptExt = ext == ".DBC" ? ".dct" : ".fpt";
    std::string found;
    std::string wanted;
    MemoFile::Kind kind = MemoFile::Fpt;
    if (version_ == 0xE5) {
        // SIx .smt memos: values show blank, the table stays untouched.
        ReadOnlyBecause("the memo file (.smt) is of a kind Varnock cannot read");
        return;
    }
    if (version_ == 0x83 || version_ == 0x84 || version_ == 0x8B || version_ == 0xCB || level_ == Level::Dbase7) {
        wanted = name(".dbt");
        found = FindCompanion(path_, ".dbt");
        kind = version_ == 0x83 ? MemoFile::DbtIII : MemoFile::DbtIV;
    } else if (level_ == Level::Vfp || version_ == 0xF5 || version_ == 0xFB) {
        wanted = name(fptExt.c_str());
        found = FindCompanion(path_, fptExt);
        kind = MemoFile::Fpt;
    } else {
        // The version byte does not say: the family chooses which file to look for first.
        bool fox = family == DbfFamily::FoxPro;
        wanted = name(fox ? fptExt.c_str() : ".dbt");
        found = FindCompanion(path_, fox ? fptExt : ".dbt");
        bool foundFpt = fox;
        if (found.empty()) {
            found = FindCompanion(path_, fox ? ".dbt" : fptExt);
            foundFpt = !fox;
        }
        if (foundFpt) {
            kind = MemoFile::Fpt;
        } else {
            kind = MemoFile::DbtIII;
            if (!found.empty()) {
                // A level-4 style .dbt names its block size at bytes 20-21.
                File probe;
                probe.Open(found, false);
                uint8_t h[22] = {};
                if (probe.ReadAt(0, h, sizeof h) == sizeof h && (h[20] | h[21])) kind = MemoFile::DbtIV;
            }
        }
        foxLocks_ = foxLocks_ || foundFpt;
    }
    if (found.empty()) throw Error("Cannot open " + path_ + ": the memo file " + wanted + " is missing");
    memo_ = std::make_unique<MemoFile>();
    try {
        memo_->Open(found, kind, !readOnly_);
    } catch (const Error& e) {
        throw Error("Cannot open " + path_ + ": the memo file cannot be read. " + e.what());
    }
    companions_.push_back(BaseName(found));
    if (!memo_->Writable() && !readOnly_)
        ReadOnlyBecause(access(found.c_str(), W_OK) != 0 ? BaseName(found) + " is not writable"
                                                          : BaseName(found) + " has a header Varnock does not write after");
}

// Index files are kept right with the table: the structural .cdx/.mdx, the
// .ndx/.ntx/.idx of the table's own name and the files the caller attaches.
// One that cannot be kept right exactly leaves the table read-only, since a
// change would make it stale.
void DbfDriver::FindIndexes(const OpenOptions& options) {
    std::vector<std::string> paths;
    bool cdx = false, mdx = false;  // a structural index's file lies beside
    for (const char* ext : {".cdx", ".mdx", ".ndx", ".ntx", ".idx"}) {
        std::string index = FindCompanion(path_, ext);
        if (index.empty()) continue;
        cdx = cdx || ext[1] == 'c';
        mdx = mdx || ext[1] == 'm';
        paths.push_back(std::move(index));
    }
    const std::string dir = DirOf(path_);
    std::string alias = BaseName(path_);
    alias.resize(alias.size() - ExtensionOf(alias).size());
    if ((headerFlags_ & 0x01) && level_ != Level::Dbase2 && !cdx && !mdx) {
        // The flag without the file: name the file the format keeps such an index in.
        const std::string ext = ExtensionOf(BaseName(path_));
        std::string index = foxLocks_ ? ".cdx" : ".mdx";
        if (!ext.empty() && ext == ToUpperAscii(ext)) index = ToUpperAscii(index);
        ReadOnlyBecause("the header announces a structural index " + alias + index + ", which is missing");
    }
    cdxLocks_ = foxLocks_ && (headerFlags_ & 0x01) && cdx;
    for (const std::string& attached : options.Indexes) {
        if (!PathExists(attached)) throw Error("Cannot open the index " + attached + ": there is no such file");
        FileId folder, indexFolder;
        if (!PathIdentity(dir, folder) || !PathIdentity(DirOf(attached), indexFolder) || !(folder == indexFolder))
            throw Error("Cannot attach the index " + attached + " to " + path_ +
                        ": an index file must lie in the table's folder");
        // Named from the table's folder, as the change journal names it.
        paths.push_back(path_.find('/') == std::string::npos ? BaseName(attached) : dir + "/" + BaseName(attached));
    }
    if (paths.empty()) return;
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(*this);
    ctx.Alias = alias;
    ctx.Codepage = cp_;
    ctx.Writable = !readOnly_;
    for (const std::string& index : paths) {
        const std::string name = BaseName(index);
        if (std::find(companions_.begin(), companions_.end(), name) == companions_.end()) companions_.push_back(name);
        if (auto why = indexes_.Add(index, ctx)) ReadOnlyBecause(*why);
    }
}

void DbfDriver::BuildFields() {
    fields_.clear();
    fieldCol_.clear();
    for (size_t i = 0; i < cols_.size(); ++i) {
        const Column& c = cols_[i];
        if (c.enc == Enc::None) continue;
        FieldDef f;
        f.Name = c.name;
        f.Type = c.ft;
        f.Width = int(c.width);
        f.Size = (c.ft == ftString || c.ft == ftVarBytes) ? int(c.width) : 0;
        f.Decimals = c.enc == Enc::Number || c.enc == Enc::Double ? c.dec : c.enc == Enc::Currency ? 4 : 0;
        f.ReadOnly = c.autoinc;
        f.StoredType = dbf::StoredTypeName(c, level_);
        f.Nullable = c.nullBit >= 0;
        fields_.push_back(std::move(f));
        fieldCol_.push_back(int(i));
    }
}

void DbfDriver::CountSlots(uint64_t size) {
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    if (avail > kMaxSlots && headerCount_ > kMaxSlots) {
        // A (sparse) file announcing more records than rows can number.
        damage_.push_back("the header announces " + std::to_string(headerCount_) + " records; the first " +
                          std::to_string(kMaxSlots) + " are shown");
        ReadOnlyBecause("the table announces more records than can be shown (" + std::to_string(kMaxSlots) + ")");
        avail = kMaxSlots;
    }
    recordsInFile_ = std::min<uint64_t>(avail, headerCount_);
    if (headerCount_ > avail && avail < kMaxSlots) {
        // A truncated file: show the whole records that are there.
        slotCount_ = uint32_t(avail);
        damage_.push_back("the file ends after " + std::to_string(avail) + " of the " + std::to_string(headerCount_) +
                          " records its header announces");
        ReadOnlyBecause("the file holds fewer records than its header announces");
    } else {
        slotCount_ = uint32_t(std::min<uint64_t>(headerCount_, avail));
    }
}

TableFacts DbfDriver::Facts() const {
    TableFacts f;
    f.Version = version_;
    const bool memo = memo_ != nullptr;
    switch (version_) {
    case 0x02: f.Format = level_ == Level::Dbase2 ? "dBASE II" : "FoxBASE"; break;
    case 0x03: f.Format = foxLocks_ ? "FoxPro 2" : "dBASE III"; break;
    case 0x83: f.Format = "dBASE III with memo"; break;
    case 0x04: f.Format = "dBASE 7"; break;
    case 0x8C: f.Format = "dBASE 7 with memo"; break;
    case 0x05: f.Format = "dBASE 5"; break;
    case 0x43: case 0x63: case 0xCB: f.Format = "dBASE IV SQL table"; break;
    case 0x84: case 0x8B: f.Format = "dBASE IV with memo"; break;
    case 0xE5: f.Format = "Clipper with SMT memo"; break;
    case 0xF5: f.Format = "FoxPro 2 with memo"; break;
    case 0xFB: f.Format = "FoxBASE"; break;
    case 0x30: f.Format = "Visual FoxPro"; break;
    case 0x31: f.Format = "Visual FoxPro with autoincrement"; break;
    case 0x32: f.Format = "Visual FoxPro with varchar or varbinary"; break;
    default: {
        char buf[48];
        std::snprintf(buf, sizeof buf, "dBASE III variant 0x%02X", version_);
        f.Format = buf;
    }
    }
    if (memo && version_ == 0x03) f.Format += " with memo";
    f.CodePageFrom = cpFrom_;
    f.RecordsAnnounced = headerCount_;
    f.RecordsPresent = recordsInFile_;
    f.HeaderLength = dataStart_;
    f.RecordLength = reclen_;
    f.Companions = companions_;
    f.Damage = damage_;
    return f;
}

void DbfDriver::Refresh() {
    uint8_t head[8] = {};
    if (file_.ReadAt(0, head, sizeof head) != sizeof head) {
        slotCount_ = 0;
        return;
    }
    const uint64_t size = file_.Size();  // after the count (see Open)
    headerCount_ = level_ == Level::Dbase2 ? Le16(head + 1) : Le32(head + 4);
    if (level_ != Level::Dbase2) std::memcpy(date_, head + 1, 3);
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    slotCount_ = uint32_t(std::min<uint64_t>({headerCount_, avail, kMaxSlots}));
    recordsInFile_ = slotCount_;
}

// ---------------------------------------------------------------------------
// Reading

bool DbfDriver::ReadRecord(uint32_t slot, uint8_t* buf) {
    if (slot >= slotCount_) return false;
    if (file_.ReadAt(RecordPos(slot), buf, reclen_) != reclen_) return false;
    return includeDeleted_ || buf[0] != '*';
}

bool DbfDriver::ReadSlot(uint32_t slot, uint8_t* buf, bool& deleted) {
    deleted = false;
    if (slot >= slotCount_ || file_.ReadAt(RecordPos(slot), buf, reclen_) != reclen_) return false;
    deleted = buf[0] == '*';
    return true;
}

uint32_t DbfDriver::DeletedCount() {
    const bool was = includeDeleted_;
    includeDeleted_ = true;
    uint32_t n = 0;
    try {
        ScanRange(0, slotCount_, [&](uint32_t, const uint8_t* rec) { return n += rec[0] == '*', true; });
    } catch (...) {
        includeDeleted_ = was;
        throw;
    }
    includeDeleted_ = was;
    return n;
}

void DbfDriver::Scan(const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) {
    ScanRange(0, slotCount_, fn);
}

void DbfDriver::ScanRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) {
    const size_t perChunk = std::max<size_t>(1, (size_t(1) << 20) / reclen_);
    scanBuf_.resize(perChunk * reclen_);
    uint32_t slot = first;
    const uint32_t count = std::min(last, slotCount_);
    while (slot < count) {
        size_t want = std::min<size_t>(perChunk, count - slot);
        size_t got = file_.ReadAt(RecordPos(slot), scanBuf_.data(), want * reclen_) / reclen_;
        for (size_t k = 0; k < got; ++k) {
            const uint8_t* rec = scanBuf_.data() + k * reclen_;
            if ((includeDeleted_ || rec[0] != '*') && !fn(slot + uint32_t(k), rec)) return;
        }
        if (got < want) return;  // the file got shorter under us
        slot += uint32_t(got);
    }
}

uint64_t DbfDriver::MemoRef(const Column& c, const uint8_t* rec) const { return dbf::MemoReference(c, rec); }

}  // namespace engine::dbf

namespace engine {

std::unique_ptr<TableDriver> OpenDbf(const std::string& path, DbfFamily family, const OpenOptions& options) {
    if (path.empty()) throw Error("Table name is empty");
    auto driver = std::make_unique<dbf::DbfDriver>();
    driver->Open(path, family, options);
    return driver;
}

}  // namespace engine
