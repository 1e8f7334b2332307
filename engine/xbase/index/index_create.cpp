/*
 * Builds and removes index orders by producing a whole index file image in memory and writing it
 * through the change. IndexTargetPath picks the file. CreateIndexOrder and DropIndexOrder check
 * the request against that file's format and the orders it already holds, then build an image
 * whose trees are empty. WriteAndFill saves the file's old bytes in the change, writes the image
 * over them, reopens the file read-only and writes the rebuild plan that fills every order from
 * the table's records. For a structural compound file, the table header's flag bit is set or
 * cleared in the same change.
 */
#include "engine/xbase/index/index_create.h"

#include <algorithm>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/io/change.h"
#include "engine/xbase/index/cdx.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"

namespace engine::dbf {

namespace {

// The number of tags an existing .mdx may already hold before a new tag is refused: with 47
// present, a 48th fails.
constexpr size_t kMaxMdxTags = 47;
// Upper bound on a character key's stored length in a .cdx/.idx; CdxKeyLength refuses longer keys.
constexpr int kMaxCdxKey = 240;
constexpr uint64_t kSavePiece = 1u << 30;  // the journal keeps regions below 4 GiB

enum class Kind { Cdx, Mdx, Ndx, Ntx, Idx };

// Maps the extension, in any letter case, to a format and throws for anything else, so callers
// also use it just to check a path.
Kind KindOf(const std::string& path) {
    const std::string ext = ToUpperAscii(ExtensionOf(BaseName(path)));
    if (ext == ".CDX") return Kind::Cdx;
    if (ext == ".MDX") return Kind::Mdx;
    if (ext == ".NDX") return Kind::Ndx;
    if (ext == ".NTX") return Kind::Ntx;
    if (ext == ".IDX") return Kind::Idx;
    throw Error("Cannot use " + BaseName(path) + " as an index file: its extension names no index format (.cdx, .mdx, "
                ".ndx, .ntx, .idx)");
}

// Only .cdx and .mdx hold several named tags; every other kind holds one order per file.
bool Compound(Kind k) { return k == Kind::Cdx || k == Kind::Mdx; }

// The base name without its extension: "/d/Cust.dbf" gives "Cust".
std::string StemOf(const std::string& path) {
    std::string name = BaseName(path);
    return name.substr(0, name.size() - ExtensionOf(name).size());
}

// Case-insensitive over ASCII letters only.
bool SameName(const std::string& a, const std::string& b) { return ToUpperAscii(a) == ToUpperAscii(b); }

// A compound file of the table's own name: what the header's flag announces
// (a table of version 0x03 may be a FoxPro table as well as a dBASE one).
bool Structural(const IndexChangeJob& job, const std::string& path) {
    return Compound(KindOf(path)) && SameName(StemOf(path), StemOf(job.tablePath));
}

// Compares file identities rather than path text, so another spelling of the same file still
// matches; a path whose identity cannot be read is never in the set.
bool InSet(const IndexChangeJob& job, const std::string& path) {
    FileId id, other;
    if (!PathIdentity(path, id)) return false;
    for (const std::string& p : job.openIndexes)
        if (PathIdentity(p, other) && other == id) return true;
    return false;
}

// Little-endian stores at an offset into a byte string that the caller has already sized to hold
// them.
void PutLe16(std::string& b, size_t at, uint16_t v) { engine::PutLe16(reinterpret_cast<uint8_t*>(b.data()) + at, v); }
void PutLe32(std::string& b, size_t at, uint32_t v) { engine::PutLe32(reinterpret_cast<uint8_t*>(b.data()) + at, v); }

// ---------------------------------------------------------------- .cdx/.idx

struct CdxDef {
    std::string Name;
    std::string Key, For;
    // Bytes of one stored key, from CdxKeyLength or from the existing order.
    int KeyLength = 0;
    bool Character = true;  // keys compressed by blanks, else by zero bytes
    bool Unique = false, Candidate = false, Descending = false;
};

// A tag header and its expression pool: two pages at `at`.
void CdxHeader(std::string& b, size_t at, uint32_t root, int keyLength, uint8_t options, bool descending,
               const std::string& key, const std::string& forClause) {
    // The caller has zero-filled both pages. The key text goes at the start of the second page (at
    // + 512), followed by that zero byte and then the FOR text, and the size fields count the
    // terminator.
    PutLe32(b, at, root);
    PutLe16(b, at + 12, uint16_t(keyLength));
    b[at + 14] = char(options);
    b[at + 15] = 1;
    PutLe16(b, at + 502, descending ? 1 : 0);
    PutLe16(b, at + 504, uint16_t(key.size() + 1));
    PutLe16(b, at + 506, uint16_t(forClause.size() + 1));
    PutLe16(b, at + 510, uint16_t(key.size() + 1));
    std::memcpy(b.data() + at + 512, key.data(), key.size());
    std::memcpy(b.data() + at + 512 + key.size() + 1, forClause.data(), forClause.size());
}

// Encodes one node into a page, padding keys with `fill`; a node whose entries do not fit throws
// rather than being cut short.
std::string CdxPage(const CdxNode& node, size_t keyLength, char fill) {
    std::string page;
    if (!EncodeCdxNode(node, keyLength, fill, page)) throw Error("An index page overflowed");
    return page;
}

// Always compact; `kind` adds the compound bit for tags inside a .cdx and is 0 for a standalone
// .idx, and a non-empty FOR sets the FOR bit.
uint8_t CdxOptions(const CdxDef& d, uint8_t kind) {
    return uint8_t(kCdxCompact | kind | (d.Unique ? kCdxUnique : 0) | (d.Candidate ? kCdxCandidate : 0) |
                   (d.For.empty() ? 0 : kCdxFor));
}

// Key and FOR each take their text plus a terminator within one page: a 400-byte key leaves room
// for a FOR of at most 110 bytes (400+1+110+1 = 512).
void CheckPool(const CdxDef& d) {
    if (d.Key.size() + 1 + d.For.size() + 1 > kCdxPage)
        throw Error("The key and FOR expressions of tag " + d.Name + " are too long for a .cdx (512 bytes together)");
}

// A compound file with every tag's tree an empty root leaf, for a rebuild
// to fill.
std::string CdxImage(const std::vector<CdxDef>& tags, bool structural) {
    // The file's own header pair comes first; its root is patched once the directory's offset is
    // known.
    std::string file(2 * kCdxPage, '\0');
    // The directory's keys are 10-byte tag names, so the file header declares key length 10.
    CdxHeader(file, 0, 0, 10, uint8_t(kCdxCompact | kCdxCompound | (structural ? kCdxStructural : 0)), false, "", "");
    CdxNode directory, empty;
    directory.Attributes = empty.Attributes = 3;
    for (const CdxDef& t : tags) {
        CheckPool(t);
        // Each tag takes a header pair at `at` and its empty leaf right after it, at at + 2 pages,
        // which becomes its root. With one tag, its header is at 2 pages, its leaf at 4 and the
        // directory at 5.
        const uint32_t at = uint32_t(file.size());
        file.append(2 * kCdxPage, '\0');
        CdxHeader(file, at, at + 2 * kCdxPage, t.KeyLength, CdxOptions(t, kCdxCompound), t.Descending, t.Key, t.For);
        file += CdxPage(empty, size_t(t.KeyLength), t.Character ? ' ' : '\0');
        // Directory keys are upper-cased names padded with blanks to 10 bytes, which matches the
        // directory's key length and its blank fill.
        std::string name = ToUpperAscii(t.Name);
        name.resize(10, ' ');
        directory.Entries.push_back({name, at, 0});
    }
    // The directory leaf must be in key order whatever order the tags came in, so existing and new
    // tags are sorted together.
    std::sort(directory.Entries.begin(), directory.Entries.end(),
              [](const auto& a, const auto& b) { return a.Key < b.Key; });
    // The directory is appended last, so the current size is its offset and becomes the file
    // header's root.
    PutLe32(file, 0, uint32_t(file.size()));
    return file + CdxPage(directory, 10, ' ');
}

// A standalone .idx: one header pair without the compound bit, and its root leaf at 2 pages.
std::string IdxImage(const CdxDef& t) {
    CheckPool(t);
    std::string file(2 * kCdxPage, '\0');
    CdxHeader(file, 0, 2 * kCdxPage, t.KeyLength, CdxOptions(t, 0), t.Descending, t.Key, t.For);
    CdxNode empty;
    empty.Attributes = 3;
    return file + CdxPage(empty, size_t(t.KeyLength), t.Character ? ' ' : '\0');
}

CdxDef CdxDefOf(const IndexOrder& o) {
    CdxDef d;
    d.Name = o.Name;
    d.Key = o.KeyExpression;
    d.For = o.ForExpression;
    d.KeyLength = o.KeyLength;
    // Logical keys are stored as one character, so they take blank padding like character keys.
    d.Character = o.KeyType == XbaseValue::Character || o.KeyType == XbaseValue::Logical;
    d.Unique = o.Unique;
    d.Candidate = o.Candidate;
    d.Descending = o.Descending;
    return d;
}

MdxTagDef MdxDefOf(const IndexOrder& o) {
    MdxTagDef d;
    d.Name = o.Name;
    d.KeyExpression = o.KeyExpression;
    d.ForExpression = o.ForExpression;
    d.Unique = o.Unique;
    d.Descending = o.Descending;
    d.KeyLength = o.KeyType == XbaseValue::Character ? o.KeyLength : 0;
    return d;
}

// ---------------------------------------------------------------- checks

XbaseExpression ParseKey(const IndexChangeJob& job, const std::string& text, const std::string& what) {
    // Without a code page from the table, expressions are read against the Ansi one.
    const CodePage& cp = job.ctx.Codepage ? *job.ctx.Codepage : CodePage::Ansi();
    // A key of only blanks and tabs is refused before parsing; parse errors are thrown again with
    // the order named.
    if (text.find_first_not_of(" \t") == std::string::npos) throw Error("Cannot create " + what + ": the key expression is empty");
    try {
        return XbaseExpression::Parse(text, job.ctx.Fields, job.ctx.Alias, cp);
    } catch (const Error& e) {
        throw Error("Cannot create " + what + ": " + e.what());
    }
}

void CheckFor(const IndexChangeJob& job, const std::string& text, const std::string& what) {
    // An empty FOR means no condition and is accepted without parsing.
    if (text.empty()) return;
    const CodePage& cp = job.ctx.Codepage ? *job.ctx.Codepage : CodePage::Ansi();
    std::optional<XbaseExpression> e;
    try {
        e.emplace(XbaseExpression::Parse(text, job.ctx.Fields, job.ctx.Alias, cp));
    } catch (const Error& err) {
        throw Error("Cannot create " + what + ": the FOR condition: " + err.what());
    }
    // A FOR must give a logical value, so an expression that parses, such as a numeric field, is
    // still refused.
    if (e->ResultType() != XbaseValue::Logical)
        throw Error("Cannot create " + what + ": the FOR expression " + text + " is not a condition (true or false)");
}

// The stored key length of a .cdx/.idx key.
int CdxKeyLength(const XbaseExpression& key, const std::string& what) {
    // Character keys keep the length the expression declares; logical keys take 1 byte; numeric,
    // date and datetime keys take 8. A character length below 1 cannot be fixed ahead of the data,
    // and one above 240 is refused.
    switch (key.ResultType()) {
    case XbaseValue::Character: {
        const int n = key.ResultLength();
        if (n < 1) throw Error("Cannot create " + what + ": the length of the key " + key.Text() + " depends on the data");
        if (n > kMaxCdxKey)
            throw Error("Cannot create " + what + ": its keys would be " + std::to_string(n) +
                        " bytes long; a FoxPro index holds at most 240");
        return n;
    }
    case XbaseValue::Logical: return 1;
    case XbaseValue::Numeric:
    case XbaseValue::Date:
    case XbaseValue::DateTime: return 8;
    default: throw Error("Cannot create " + what + ": the key " + key.Text() + " is of a type no index holds");
    }
}

// Writes `image` over the file f (through the change), then fills every
// order from the table's records and writes that too.
void WriteAndFill(Change& change, const IndexChangeJob& job, File& f, const std::string& path,
                  const std::string& image) {
    Progress* progress = job.progress;
    const uint64_t old = f.Size();
    // Old bytes are saved in pieces of at most 1 GiB: a 2.5 GiB file is saved at 0, 1 GiB and 2
    // GiB, the last piece 0.5 GiB.
    for (uint64_t at = 0; at < old; at += kSavePiece) change.Save(f, at, std::min(kSavePiece, old - at));
    change.Write(f, 0, image.data(), image.size());
    // A shorter image would otherwise leave the old file's tail after it.
    if (old > image.size()) change.Truncate(f, image.size());
    // Each of the three stages advances the progress that the callers started with 3 steps, and
    // each offers a point to cancel before the next write.
    if (progress) {
        progress->ThrowIfCancelled();
        progress->Advance(1);
    }
    // The file just given the image is reopened read-only to plan the fill, with the table
    // driver's records as the source.
    IndexContext ctx = job.ctx;
    ctx.Writable = false;
    std::unique_ptr<IndexFile> index = OpenIndexFile(path, ctx);
    IndexPlan plan;
    DriverRecordSource records(*job.driver);
    index->PlanRebuild(records, plan);
    if (progress) {
        progress->ThrowIfCancelled();
        progress->Advance(1);
    }
    // The rebuild's page writes go through the same change as the image.
    for (const IndexPlan::Write& w : plan.Writes) change.Write(f, w.Offset, w.Bytes.data(), w.Bytes.size());
    // Truncates only when the plan names a length other than the current size.
    if (plan.NewLength && *plan.NewLength != f.Size()) change.Truncate(f, *plan.NewLength);
    if (progress) {
        progress->ThrowIfCancelled();
        progress->Advance(1);
    }
}

// Sets or clears bit 0x01 of the table header's byte 28; when the byte already holds the wanted
// value, nothing is saved or written.
void SetStructuralFlag(Change& change, File& table, bool on) {
    uint8_t flag = 0;
    change.ReadExact(table, 28, &flag, 1);
    const uint8_t want = on ? uint8_t(flag | 0x01) : uint8_t(flag & ~0x01);
    if (want == flag) return;
    change.Save(table, 28, 1);
    change.Write(table, 28, &want, 1);
}

std::unique_ptr<IndexFile> OpenForReading(const IndexChangeJob& job, const std::string& path) {
    IndexContext ctx = job.ctx;
    ctx.Writable = false;
    return OpenIndexFile(path, ctx);
}

// Comma-separated names for error messages; empty when there are no orders.
std::string OrderNames(const std::vector<IndexOrder>& orders) {
    std::string out;
    for (const auto& o : orders) out += (out.empty() ? "" : ", ") + o.Name;
    return out;
}

}  // namespace

// A name must be 1 to 10 characters, start with a Latin letter or _, and hold only Latin letters,
// digits or _. "2ND" fails on its first character and "ORDER_DATE1" on its length of 11.
std::string TagNameProblem(const std::string& name, const std::string& extension) {
    const std::string kind = ToUpperAscii(extension) == ".MDX" ? "an .mdx" : "a .cdx";
    if (name.empty()) return "a tag needs a name";
    if (name.size() > 10) return "the tag name " + name + " is longer than the 10 characters " + kind + " holds";
    const char c0 = name[0];
    if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_'))
        return "the tag name " + name + " must begin with a Latin letter or _";
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return "the tag name " + name + " may hold only Latin letters, digits and _";
    return {};
}

std::string IndexTargetPath(const IndexChangeJob& job, const IndexDefinition& def) {
    const std::string dir = DirOf(job.tablePath);
    // With no file named, an existing companion of the preferred format (.cdx for FoxPro, else
    // .mdx) wins, then one of the other format. Failing both, a new name is built from the table's
    // stem.
    if (def.File.empty()) {
        const std::string ext = job.fox ? ".cdx" : ".mdx";
        for (const char* e : {ext.c_str(), job.fox ? ".mdx" : ".cdx"}) {
            std::string found = FindCompanion(job.tablePath, e);
            if (!found.empty()) return found;
        }
        const std::string tableExt = ExtensionOf(BaseName(job.tablePath));
        // The new extension follows the letter case of the table's: a FoxPro table CUST.DBF gives
        // CUST.CDX, cust.dbf gives cust.cdx.
        const bool upper = !tableExt.empty() && tableExt == ToUpperAscii(tableExt);
        return dir + "/" + StemOf(job.tablePath) + (upper ? ToUpperAscii(ext) : ext);
    }
    // A named file with a folder part must lie in the table's folder, compared by identity; a bare
    // name is taken to lie there.
    if (def.File.find('/') != std::string::npos) {
        FileId a, b;
        if (!PathIdentity(dir, a) || !PathIdentity(DirOf(def.File), b) || !(a == b))
            throw Error("Cannot use the index " + def.File + " for " + job.tablePath +
                        ": an index file must lie in the table's folder");
    }
    const std::string path = dir + "/" + BaseName(def.File);
    // Called only for its check: an unknown extension throws here.
    KindOf(path);
    return path;
}

IndexChangeResult CreateIndexOrder(Change& change, const IndexChangeJob& job, const IndexDefinition& def) {
    const std::string path = IndexTargetPath(job, def);
    const Kind kind = KindOf(path);
    const std::string fileName = BaseName(path);
    // A link counts as existing even when its target is missing, and any link is refused.
    const bool exists = PathExists(path) || IsLink(path);
    if (IsLink(path)) throw Error(LinkRefusedMessage(path));
    const bool structural = Structural(job, path);
    IndexChangeResult result;
    result.path = path;
    result.created = !exists;
    // Three progress steps, matching WriteAndFill's three stages.
    if (job.progress) job.progress->Start(3);

    if (!Compound(kind)) {
        // A new single-key file, named after itself.
        const std::string name = StemOf(path);
        const std::string what = "the index " + fileName;
        // Single-key files are only created new. Their order is named after the file's stem, so a
        // tag naming anything else is refused.
        if (exists) throw Error("Cannot create " + what + ": a file of that name exists; drop it first");
        if (!def.Tag.empty() && !SameName(def.Tag, name))
            throw Error("Cannot create " + what + ": a single-key index is named after its file (" + name + ")");
        if (def.Candidate) throw Error("Cannot create " + what + ": only a tag of a Visual FoxPro .cdx can be a candidate");
        XbaseExpression key = ParseKey(job, def.KeyExpression, what);
        std::string image;
        if (kind == Kind::Idx) {
            CheckFor(job, def.ForExpression, what);
            CdxDef d;
            d.Name = name;
            d.Key = key.Text();
            d.For = def.ForExpression;
            d.KeyLength = CdxKeyLength(key, what);
            d.Character = key.ResultType() == XbaseValue::Character || key.ResultType() == XbaseValue::Logical;
            d.Unique = def.Unique;
            d.Descending = def.Descending;
            image = IdxImage(d);
        } else {
            const char* format = kind == Kind::Ndx ? "a dBASE .ndx" : "a Clipper .ntx";
            if (!def.ForExpression.empty())
                throw Error("Cannot create " + what + ": " + format + " holds no FOR condition; use a tag of a .cdx/.mdx");
            if (def.Descending) throw Error("Cannot create " + what + ": Varnock writes " + format + " in ascending order only");
            try {
                image = kind == Kind::Ndx ? NdxImage(def.KeyExpression, job.ctx, def.Unique)
                                          : NtxImage(def.KeyExpression, job.ctx, def.Unique);
            } catch (const Error& e) {
                throw Error("Cannot create " + what + ": " + e.what());
            }
        }
        File& f = *job.indexFile;
        // The change learns of the new file before anything is written to it.
        change.CreateNewFile(f, path);
        WriteAndFill(change, job, f, path, image);
        return result;
    }

    // A tag of a compound file.
    const std::string ext = kind == Kind::Cdx ? ".cdx" : ".mdx";
    const std::string what = "the tag " + def.Tag + " in " + fileName;
    if (std::string why = TagNameProblem(def.Tag, ext); !why.empty()) throw Error("Cannot create " + what + ": " + why);
    // A compound file must be either the table's structural one, created when missing, or an
    // existing file the table keeps. An existing structural file must also be in the set.
    if (!structural && !(exists && InSet(job, path)))
        throw Error("Cannot create " + what + ": a compound index other than the table's structural one (" +
                    BaseName(IndexTargetPath(job, IndexDefinition{})) +
                    ") must be attached to the table first; Varnock creates new compound files only as the structural one");
    if (exists && !InSet(job, path))
        throw Error("Cannot create " + what + ": the file is not one the table keeps (it could not be opened)");
    std::vector<IndexOrder> orders;
    // The existing orders are read so the whole file can be laid out again with them plus the new
    // one.
    if (exists) orders = OpenForReading(job, path)->Orders();
    for (const IndexOrder& o : orders)
        if (SameName(o.Name, def.Tag)) throw Error("Cannot create " + what + ": the file has a tag of that name already");
    XbaseExpression key = ParseKey(job, def.KeyExpression, what);
    CheckFor(job, def.ForExpression, what);
    // Candidate tags need a .cdx of a Visual FoxPro table and cannot also be unique.
    if (def.Candidate && (kind != Kind::Cdx || !job.vfp))
        throw Error("Cannot create " + what + ": only a tag of a Visual FoxPro .cdx can be a candidate");
    if (def.Candidate && def.Unique)
        throw Error("Cannot create " + what + ": a tag is either unique (repeats left out) or a candidate (repeats refused)");

    std::string image;
    if (kind == Kind::Cdx) {
        std::vector<CdxDef> defs;
        for (const IndexOrder& o : orders) defs.push_back(CdxDefOf(o));
        CdxDef d;
        // Tag names are stored upper-cased, which is why the duplicate check above ignores case.
        d.Name = ToUpperAscii(def.Tag);
        d.Key = key.Text();
        d.For = def.ForExpression;
        d.KeyLength = CdxKeyLength(key, what);
        d.Character = key.ResultType() == XbaseValue::Character || key.ResultType() == XbaseValue::Logical;
        d.Unique = def.Unique;
        d.Candidate = def.Candidate;
        d.Descending = def.Descending;
        defs.push_back(d);
        image = CdxImage(defs, structural);
    } else {
        // With 47 tags already present, a 48th is refused.
        if (orders.size() >= kMaxMdxTags)
            throw Error("Cannot create " + what + ": an .mdx holds at most 47 tags, and this one has " +
                        std::to_string(orders.size()));
        std::vector<MdxTagDef> defs;
        for (const IndexOrder& o : orders) defs.push_back(MdxDefOf(o));
        MdxTagDef d;
        d.Name = ToUpperAscii(def.Tag);
        d.KeyExpression = key.Text();
        d.ForExpression = def.ForExpression;
        d.Unique = def.Unique;
        d.Descending = def.Descending;
        defs.push_back(d);
        // An existing .mdx keeps its block size, read from bytes 22 and 23, when that is a
        // multiple of 512 no smaller than 512; otherwise 1024 is used. For example, 2048 is kept
        // and 1000 falls back to 1024.
        int blockSize = 1024;
        if (exists) {
            File old;
            old.Open(path, false, false);
            uint8_t b[2] = {};
            if (old.ReadAt(22, b, 2) == 2 && Le16(b) >= 512 && Le16(b) % 512 == 0) blockSize = Le16(b);
        }
        try {
            image = MdxImage(StemOf(job.tablePath), defs, job.ctx, blockSize);
        } catch (const Error& e) {
            throw Error("Cannot create " + what + ": " + e.what());
        }
    }
    File& f = *job.indexFile;
    // An existing file is opened for writing in place; a new one is created through the change.
    if (exists)
        f.Open(path, true, false);
    else
        change.CreateNewFile(f, path);
    if (!f.Writable()) throw Error("Cannot create " + what + ": " + fileName + " is not writable");
    // The table header is marked in the same change, before the index is written.
    if (structural) SetStructuralFlag(change, *job.table, true);
    WriteAndFill(change, job, f, path, image);
    return result;
}

IndexChangeResult DropIndexOrder(Change& change, const IndexChangeJob& job, const IndexDefinition& def) {
    const std::string path = IndexTargetPath(job, def);
    const Kind kind = KindOf(path);
    const std::string fileName = BaseName(path);
    IndexChangeResult result;
    result.path = path;
    if (IsLink(path)) throw Error(LinkRefusedMessage(path));
    if (!PathExists(path)) throw Error("Cannot drop an index order: there is no " + fileName);
    if (!InSet(job, path)) throw Error("Cannot drop an index order of " + fileName + ": the table does not keep that file");
    if (job.progress) job.progress->Start(3);
    if (!Compound(kind)) {
        if (!def.Tag.empty() && !SameName(def.Tag, StemOf(path)))
            throw Error("Cannot drop the tag " + def.Tag + ": " + fileName + " holds one order, " + StemOf(path));
        // A single-key file holds one order, so dropping that order drops the file.
        change.DropFile(path);
        result.removed = true;
        return result;
    }
    if (def.Tag.empty()) throw Error("Cannot drop an index order of " + fileName + ": name the tag");
    std::vector<IndexOrder> orders = OpenForReading(job, path)->Orders();
    // Tag names compare without regard to case; the error lists the tags present.
    auto it = std::find_if(orders.begin(), orders.end(), [&](const IndexOrder& o) { return SameName(o.Name, def.Tag); });
    if (it == orders.end())
        throw Error("Cannot drop the tag " + def.Tag + ": " + fileName + " has no such tag (its tags: " +
                    OrderNames(orders) + ")");
    orders.erase(it);
    const bool structural = Structural(job, path);
    if (orders.empty()) {
        // The last tag: the file goes, and the table no longer announces it.
        if (structural) SetStructuralFlag(change, *job.table, false);
        change.DropFile(path);
        result.removed = true;
        return result;
    }
    // The remaining orders are laid out anew and refilled from the records, as on create.
    std::string image;
    if (kind == Kind::Cdx) {
        std::vector<CdxDef> defs;
        for (const IndexOrder& o : orders) defs.push_back(CdxDefOf(o));
        image = CdxImage(defs, structural);
    } else {
        std::vector<MdxTagDef> defs;
        for (const IndexOrder& o : orders) defs.push_back(MdxDefOf(o));
        // The same block size rule as on create: the old file's value when it is a multiple of
        // 512, otherwise 1024.
        int blockSize = 1024;
        {
            File old;
            old.Open(path, false, false);
            uint8_t b[2] = {};
            if (old.ReadAt(22, b, 2) == 2 && Le16(b) >= 512 && Le16(b) % 512 == 0) blockSize = Le16(b);
        }
        image = MdxImage(StemOf(job.tablePath), defs, job.ctx, blockSize);
    }
    File& f = *job.indexFile;
    f.Open(path, true, false);
    if (!f.Writable()) throw Error("Cannot drop the tag " + def.Tag + ": " + fileName + " is not writable");
    WriteAndFill(change, job, f, path, image);
    return result;
}

}  // namespace engine::dbf
