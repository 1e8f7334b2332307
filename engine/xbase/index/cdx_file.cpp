// FoxPro / Visual FoxPro .cdx and compact .idx files kept right page by
// page: a change reads the root-to-leaf paths of the keys it moves, edits
// those pages (splitting full ones, freeing empty ones) and hands them back
// as page writes. A rebuild writes the whole file anew, pages packed.
//
// Layout facts used here: every tag is a B-tree of 512-byte pages whose
// interior entries hold the last key and record number of each child; keys
// are in ascending byte order, equal keys by record number, for descending
// tags too (the header's flag only tells readers to walk them backwards).
// Free pages form a list from the file header (offset 4), each free page
// holding the next one's offset in its first four bytes (0: the end, as
// Visual FoxPro writes an empty list). The header's bytes 8-11 count
// changes (big-endian).
//
// From the files Visual FoxPro wrote: a leaf packs each entry's record
// number, duplicate count and trailing count into as few whole bytes as
// the page's highest record number needs, the two counts taking the bits of
// the key length each, the record number the rest; the gap between entries
// and key bytes is free space (bytes 12-13). Leaves and interior pages of
// tags carry attribute bit 4 besides root (1) and leaf (2); the directory's
// do not. Candidate (and primary) tags set option bit 4 (0x04).
//
// A page that overflows first gives an entry to a neighbour under the same
// parent when that one has room, and splits only when neither has: with
// long keys an interior page holds two entries, and plain splits would add
// a level for every split at the right edge of the tree.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "engine/xbase/index/cdx.h"
#include "engine/core/descent.h"
#include "engine/core/coding.h"
#include "engine/core/codepage.h"
#include "engine/xbase/index/index_file.h"

namespace engine {

namespace {

constexpr uint32_t kPage = kCdxPage;
constexpr uint32_t kNone = kCdxNoPage;


std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// (key, record) order of index entries.
bool EntryLess(const std::string& ka, uint32_t ra, const std::string& kb, uint32_t rb) {
    int c = ka.compare(kb);
    return c < 0 || (c == 0 && ra < rb);
}

// The name of a collation sequence in a tag header, when it names one other
// than byte order: Visual FoxPro writes it as a word of capitals in the
// header's reserved area.
std::string CollationOf(const std::string& header) {
    for (size_t i = 16; i + 3 <= 502; ++i) {
        size_t n = 0;
        while (i + n < 502 && header[i + n] >= 'A' && header[i + n] <= 'Z') ++n;
        if (n >= 3) {
            std::string name = header.substr(i, n);
            return name == "MACHINE" ? std::string() : name;
        }
        i += n;
    }
    return {};
}

class CdxFile;

// One planned change to the file: its pages as the table's change sees them
// (a PageWork), and the free list, which is the file's own: the header's
// bytes 4-7 start it, each free page's first four bytes go on.
class CdxWork {
public:
    // While it lives, every page the file reads comes through it.
    CdxWork(CdxFile& file, Change* change);
    ~CdxWork();
    CdxWork(const CdxWork&) = delete;
    CdxWork& operator=(const CdxWork&) = delete;
    // The page at `offset`; throws naming `what` when it is no page of the
    // file.
    const std::string& Page(uint32_t offset, const std::string& what = "a page");
    std::string& Edit(uint32_t offset);
    // A page for new entries: the free list's first, or new space at the end.
    uint32_t Allocate();
    void Release(uint32_t offset);
    void Finish(IndexPlan& plan);

private:
    uint64_t PagedEnd() { return (work_.End() + kPage - 1) / kPage * kPage; }
    uint32_t& FreeHead();

    CdxFile& file_;
    PageWork work_;
    std::set<uint32_t> taken_;     // pages this change read or handed out
    std::set<uint32_t> released_;  // pages this change gave to the free list
    std::optional<uint32_t> freeHead_;
    bool edited_ = false;
};

class CdxFile : public IndexFile {
public:
    struct Tag {
        CdxTag Def;
        IndexOrder Order;
        std::optional<XbaseExpression> Key, For;
        char Fill = ' ';
        size_t InteriorCapacity() const { return (kPage - 12) / (size_t(Def.KeyLength) + 8); }
    };

    CdxFile(const std::string& path, const IndexContext& ctx);

    const std::vector<IndexOrder>& Orders() const override { return orders_; }
    void ForEachKey(size_t order, const std::function<bool(std::string_view key, uint32_t recno)>& fn) override;
    bool ForEachKeyFrom(size_t order, std::string_view from,
                        const std::function<bool(std::string_view key, uint32_t recno)>& fn) override;
    std::optional<std::string> KeyOf(size_t order, const XbaseRecord& record) override;
    void PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) override;
    void PlanRebuild(RecordSource& records, IndexPlan& plan) override;
    std::vector<std::string> Check(RecordSource* records) override;

    // A page of the file as it is now; throws naming `what` when the offset
    // is not a page of the file.
    std::string ReadPage(uint32_t offset, const std::string& what) const;
    IndexDamaged Damaged(const std::string& what, const std::string& why) const {
        return IndexDamaged("The index " + name_ + " is damaged: " + what + " " + why);
    }

private:
    Tag ReadTag(uint32_t offset, std::string name, const IndexContext& ctx);
    // The tag directory: each tag's header offset and name.
    std::vector<std::pair<uint32_t, std::string>> DirectoryEntries() const;
    // Finds each tag's header again (a rebuild, here or by another
    // program, moves them).
    void LocateTags();
    CdxNode Load(CdxWork& pages, const Tag& tag, uint32_t offset) const;
    // A page beside `of` on its level (a link or the parent's next child):
    // refused when it is `of` itself or a page of another kind.
    CdxNode Neighbour(CdxWork& pages, const Tag& tag, uint32_t offset, const CdxNode& of) const;
    void Store(CdxWork& pages, const Tag& tag, const CdxNode& node) const;
    uint32_t RootOf(CdxWork& pages, const Tag& tag) const { return Le32(pages.Page(tag.Def.HeaderOffset), 0); }

    struct Step {
        CdxNode Node;
        size_t Index;
    };
    // Down from the root to the leaf where (key, recno) is or would go.
    std::vector<Step> Descend(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t recno) const;
    bool HoldsKey(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t exceptRecno) const;
    void Insert(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t recno) const;
    bool Remove(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t recno) const;
    bool Fits(const Tag& tag, const CdxNode& node) const;
    // Writes path.back()'s node (split when it no longer fits) and carries
    // its last key up to the parents.
    void Settle(CdxWork& pages, const Tag& tag, std::vector<Step>& path) const;

    std::string TagPages(const Tag& tag, std::vector<std::pair<std::string, uint32_t>>& keys, uint32_t base,
                         uint32_t& root) const;
    // The attribute bits beyond root and leaf that the tag's pages carry.
    uint16_t MarkOf(const Tag& tag) const {
        return uint16_t(Le16(ReadPage(Le32(ReadPage(tag.Def.HeaderOffset, "tag " + tag.Def.Name), 0), "tag " + tag.Def.Name),
                             0) &
                        4);
    }
    void CheckTree(const Tag& tag, std::set<uint32_t>& used, std::vector<std::string>& faults,
                   std::vector<std::pair<std::string, uint32_t>>* keys) const;

    std::string name_;
    bool compound_ = false;
    Tag directory_;
    std::vector<Tag> tags_;
    std::vector<IndexOrder> orders_;
    const std::string* snapshot_ = nullptr;  // the whole file, while Check reads it
    CdxWork* work_ = nullptr;                // the change being planned, while a plan reads
    friend class CdxWork;
};

CdxWork::CdxWork(CdxFile& file, Change* change)
    : file_(file), work_(file.Handle(), change, [&file](uint64_t offset, size_t) {
          return file.Damaged("a page", "at " + std::to_string(offset) + " points outside the file");
      }) {
    file_.work_ = this;
}

CdxWork::~CdxWork() { file_.work_ = nullptr; }

const std::string& CdxWork::Page(uint32_t offset, const std::string& what) {
    if (offset % kPage != 0 || !work_.Inside(offset, kPage)) throw file_.Damaged(what, "points outside the file");
    const std::string& page = work_.Read(offset, kPage);
    taken_.insert(offset);
    return page;
}

std::string& CdxWork::Edit(uint32_t offset) {
    Page(offset);
    edited_ = true;
    return work_.Edit(offset, kPage);
}

uint32_t& CdxWork::FreeHead() {
    if (!freeHead_) {
        freeHead_ = Le32(Page(0), 4);
        if (*freeHead_ == kNone) freeHead_ = 0;
    }
    return *freeHead_;
}

uint32_t CdxWork::Allocate() {
    uint32_t& head = FreeHead();
    uint32_t offset;
    if (head != 0) {
        offset = head;
        // A free page must be a page of the file past the header, and none
        // this change has read as part of a tree.
        if (offset % kPage != 0 || offset < 2 * kPage || uint64_t(offset) + kPage > PagedEnd() ||
            (taken_.count(offset) && !released_.count(offset)))
            throw file_.Damaged("the free list", "points to page " + std::to_string(offset) +
                                                     ", which is outside the file or in use");
        head = Le32(Edit(offset), 0);
        if (head == kNone) head = 0;
        return offset;
    }
    // New space after the header's two pages, page-aligned at the end.
    if (std::max<uint64_t>(PagedEnd(), 2 * kPage) + kPage > 0xFFFFFFFFu)
        throw Error("The index " + file_.Path() + " cannot grow beyond 4 GB");
    const uint64_t at = work_.Extend(kPage, kPage, 2 * kPage);
    if (at + kPage > 0xFFFFFFFFu) throw Error("The index " + file_.Path() + " cannot grow beyond 4 GB");
    taken_.insert(uint32_t(at));
    edited_ = true;
    return uint32_t(at);
}

void CdxWork::Release(uint32_t offset) {
    uint32_t& head = FreeHead();
    std::string& page = Edit(offset);
    page.assign(kPage, '\0');
    PutLe32(page, 0, head);
    head = offset;
    released_.insert(offset);
}

void CdxWork::Finish(IndexPlan& plan) {
    if (!edited_) return;
    const uint32_t head = FreeHead();
    std::string& header = Edit(0);
    PutLe32(header, 4, head);
    PutBe32(header, 8, Be32(header, 8) + 1);
    work_.Finish(plan);
}

CdxFile::CdxFile(const std::string& path, const IndexContext& ctx) {
    file_.Open(path, ctx.Writable);
    name_ = BaseName(path);
    if (file_.Size() < 2 * kPage) throw Error("The index " + name_ + " is damaged: it is too short");
    std::string header = ReadPage(0, "the header");
    uint8_t options = uint8_t(header[14]);
    if (!(options & kCdxCompact))
        throw Error("The index " + name_ + " is not a compact index; Varnock keeps only compact .idx and .cdx files");
    std::vector<std::pair<uint32_t, std::string>> headers;
    if (options & kCdxCompound) {
        compound_ = true;
        directory_.Def.Name = "directory";
        directory_.Def.KeyLength = Le16(header, 12);
        directory_.Fill = ' ';
        if (directory_.Def.KeyLength == 0 || directory_.Def.KeyLength > 240)
            throw Damaged("the tag directory", "has a header that is not valid");
        directory_.Order.KeyLength = directory_.Def.KeyLength;
        headers = DirectoryEntries();
        // Tags in the order they were made: the order of their headers.
        std::sort(headers.begin(), headers.end());
    } else {
        std::string base = name_.substr(0, name_.rfind('.'));
        headers.emplace_back(0, ToUpperAscii(base));
    }
    for (auto& [offset, name] : headers) {
        tags_.push_back(ReadTag(offset, name, ctx));
        orders_.push_back(tags_.back().Order);
    }
}

std::string CdxFile::ReadPage(uint32_t offset, const std::string& what) const {
    if (work_) return work_->Page(offset, what);
    const uint64_t size = snapshot_ ? snapshot_->size() : file_.Size();
    if (offset % kPage != 0 || uint64_t(offset) + kPage > size) throw Damaged(what, "points outside the file");
    if (snapshot_) return snapshot_->substr(offset, kPage);
    std::string page(kPage, '\0');
    file_.ReadExact(offset, page.data(), kPage);
    return page;
}

std::vector<std::pair<uint32_t, std::string>> CdxFile::DirectoryEntries() const {
    const std::string what = "the tag directory";
    std::vector<std::pair<uint32_t, std::string>> out;
    uint32_t page = Le32(ReadPage(0, "the header"), 0);
    std::string why;
    CdxNode node;
    // Down the first children (bounded, each page once), then along the
    // leaf chain (each leaf once).
    auto load = [&](PageFault fault, uint32_t at) {
        if (fault == PageFault::Revisited) throw Damaged(what, "has a loop of pages");
        if (fault != PageFault::None) throw Damaged(what, PageFaultText(fault, at));
        if (!DecodeCdxNode(ReadPage(at, what).data(), directory_.Def.KeyLength, ' ', node, why)) throw Damaged(what, why);
    };
    Descent down;
    for (load(down.Enter(page), page); !node.Leaf(); load(down.Enter(page), page)) {
        if (node.Entries.empty()) throw Damaged(what, "has an empty page");
        page = node.Entries.front().Child;
    }
    PageWalk along;
    along.Enter(page);
    for (;;) {
        for (const auto& e : node.Entries) out.emplace_back(e.RecNo, Trimmed(e.Key));
        if (node.Right == kNone) return out;
        load(along.Enter(node.Right), node.Right);
        if (!node.Leaf()) throw Damaged(what, "links a leaf to a page that is not a leaf");
    }
}

void CdxFile::LocateTags() {
    if (!compound_) return;
    std::vector<std::pair<uint32_t, std::string>> entries = DirectoryEntries();
    for (Tag& tag : tags_) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.second == tag.Def.Name; });
        if (it == entries.end())
            throw Error("The tag " + tag.Def.Name + " is no longer in " + name_ + "; open the table again");
        tag.Def.HeaderOffset = it->first;
    }
}

CdxFile::Tag CdxFile::ReadTag(uint32_t offset, std::string name, const IndexContext& ctx) {
    const std::string what = "tag " + name;
    std::string header = ReadPage(offset, what);
    std::string pool = ReadPage(offset + kPage, what);
    Tag t;
    CdxTag& d = t.Def;
    d.Name = name;
    d.HeaderOffset = offset;
    d.Root = Le32(header, 0);
    d.KeyLength = Le16(header, 12);
    d.Options = uint8_t(header[14]);
    d.Descending = Le16(header, 502) != 0;
    uint16_t keyLen = Le16(header, 504), forLen = Le16(header, 506);
    if (d.KeyLength == 0 || d.KeyLength > 240 || size_t(keyLen) + forLen > kPage)
        throw Damaged(what, "has a header that is not valid");
    d.KeyExpression = Trimmed(std::string(pool.data(), strnlen(pool.data(), keyLen)));
    if (forLen > 1) d.ForExpression = Trimmed(std::string(pool.data() + keyLen, strnlen(pool.data() + keyLen, forLen)));
    std::string collation = CollationOf(header);
    if (!collation.empty())
        throw Error("The tag " + name + " of " + name_ + " is ordered by the collation " + collation +
                    "; Varnock keeps only tags in machine (byte) order");
    // The root page must read; damage deeper down is found where a change
    // or a walk reaches it.
    {
        CdxNode root;
        std::string why;
        if (!DecodeCdxNode(ReadPage(d.Root, what).data(), d.KeyLength, ' ', root, why))
            throw Damaged(what, why);
    }
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Get(1252);
    auto parse = [&](const std::string& text, const char* which) {
        try {
            return XbaseExpression::Parse(text, ctx.Fields, ctx.Alias, cp);
        } catch (const Error& e) {
            throw Error("The " + std::string(which) + " expression " + text + " of tag " + name + " in " + name_ +
                        " cannot be evaluated here: " + e.what());
        }
    };
    t.Key = parse(d.KeyExpression, "key");
    if (!d.ForExpression.empty()) {
        t.For = parse(d.ForExpression, "FOR");
        if (t.For->ResultType() != XbaseValue::Logical)
            throw Error("The FOR expression " + d.ForExpression + " of tag " + name + " in " + name_ + " is not a condition");
    }
    IndexOrder& o = t.Order;
    o.Name = name;
    o.KeyExpression = d.KeyExpression;
    o.ForExpression = d.ForExpression;
    o.KeyType = t.Key->ResultType();
    o.KeyLength = d.KeyLength;
    o.Unique = d.Options & kCdxUnique;
    o.Candidate = d.Options & kCdxCandidate;
    o.Descending = d.Descending;
    const bool character = o.KeyType == XbaseValue::Character || o.KeyType == XbaseValue::Logical;
    t.Fill = character ? ' ' : '\0';
    int length = t.Key->ResultLength();
    bool fits = character ? (length < 0 || length == d.KeyLength || (o.KeyType == XbaseValue::Logical && d.KeyLength == 1))
                          : (d.KeyLength == 8 || (d.KeyLength == 4 && o.KeyType == XbaseValue::Numeric));
    if (!fits)
        throw Error("The key expression " + d.KeyExpression + " of tag " + name + " in " + name_ + " gives keys of " +
                    (character ? std::to_string(length) + " bytes" : std::string("another type")) +
                    " where the tag stores " + std::to_string(d.KeyLength) + " bytes");
    return t;
}

void CdxFile::ForEachKey(size_t order, const std::function<bool(std::string_view key, uint32_t recno)>& fn) {
    ForEachKeyFrom(order, {}, fn);  // every key lies at or past the empty one
}

bool CdxFile::ForEachKeyFrom(size_t order, std::string_view from,
                             const std::function<bool(std::string_view key, uint32_t recno)>& fn) {
    LocateTags();
    const Tag& tag = tags_.at(order);
    const std::string what = "tag " + tag.Def.Name;
    std::string why;
    CdxNode node;
    auto load = [&](uint32_t page) {
        if (!DecodeCdxNode(ReadPage(page, what).data(), tag.Def.KeyLength, tag.Fill, node, why)) throw Damaged(what, why);
    };
    // An interior entry holds the last key of the page below it: the first
    // entry not below `from` leads to the first key not below it.
    uint32_t page = Le32(ReadPage(tag.Def.HeaderOffset, what), 0);
    Descent down;
    for (;;) {
        if (PageFault f = down.Enter(page); f != PageFault::None) throw Damaged(what, PageFaultText(f, page));
        load(page);
        if (node.Leaf()) break;
        if (node.Entries.empty()) throw Damaged(what, "has an empty interior page");
        auto it = std::find_if(node.Entries.begin(), node.Entries.end(),
                               [&](const CdxNode::Entry& e) { return std::string_view(e.Key) >= from; });
        if (it == node.Entries.end()) return true;  // every key lies below
        page = it->Child;
    }
    PageWalk along;
    along.Enter(page);
    for (;;) {
        for (const CdxNode::Entry& e : node.Entries)
            if (std::string_view(e.Key) >= from && !fn(e.Key, e.RecNo)) return true;
        if (node.Right == kNone) return true;
        if (along.Enter(node.Right) != PageFault::None) throw Damaged(what, "has a loop of leaf pages");
        load(node.Right);
        if (!node.Leaf()) throw Damaged(what, "links a leaf to a page that is not a leaf");
    }
}

std::optional<std::string> CdxFile::KeyOf(size_t order, const XbaseRecord& record) {
    const Tag& tag = tags_.at(order);
    if (tag.For && !tag.For->Evaluate(record).b) return std::nullopt;
    return CdxKey(tag.Key->Evaluate(record), tag.Def.KeyLength);
}

CdxNode CdxFile::Load(CdxWork& pages, const Tag& tag, uint32_t offset) const {
    CdxNode node;
    std::string why;
    if (!DecodeCdxNode(pages.Page(offset).data(), tag.Def.KeyLength, tag.Fill, node, why))
        throw Damaged("tag " + tag.Def.Name, why + " (page " + std::to_string(offset) + ")");
    for (size_t i = 1; i < node.Entries.size(); ++i)
        if (!EntryLess(node.Entries[i - 1].Key, node.Entries[i - 1].RecNo, node.Entries[i].Key, node.Entries[i].RecNo))
            throw Damaged("tag " + tag.Def.Name, "has keys out of order on page " + std::to_string(offset));
    if (!node.Leaf())
        for (const CdxNode::Entry& e : node.Entries)
            if (e.Child % kPage != 0 || e.Child < 2 * kPage || e.Child == offset)
                throw Damaged("tag " + tag.Def.Name, "has a child pointer that is no page of the tree on page " +
                                                         std::to_string(offset));
    node.Offset = offset;
    return node;
}

CdxNode CdxFile::Neighbour(CdxWork& pages, const Tag& tag, uint32_t offset, const CdxNode& of) const {
    if (offset == of.Offset)
        throw Damaged("tag " + tag.Def.Name, "links page " + std::to_string(offset) + " to itself");
    CdxNode node = Load(pages, tag, offset);
    if (node.Leaf() != of.Leaf())
        throw Damaged("tag " + tag.Def.Name, "puts page " + std::to_string(offset) + " beside page " +
                                                 std::to_string(of.Offset) + ", which is on another level");
    return node;
}

void CdxFile::Store(CdxWork& pages, const Tag& tag, const CdxNode& node) const {
    std::string bytes;
    if (!EncodeCdxNode(node, tag.Def.KeyLength, tag.Fill, bytes))
        throw Error("The index " + name_ + ": a page of tag " + tag.Def.Name + " overflowed");
    pages.Edit(node.Offset) = std::move(bytes);
}

std::vector<CdxFile::Step> CdxFile::Descend(CdxWork& pages, const Tag& tag, const std::string& key,
                                            uint32_t recno) const {
    std::vector<Step> path;
    uint32_t page = RootOf(pages, tag);
    Descent descent;
    for (;;) {
        if (PageFault f = descent.Enter(page); f != PageFault::None)
            throw Damaged("tag " + tag.Def.Name, PageFaultText(f, page));
        CdxNode node = Load(pages, tag, page);
        size_t i = 0;
        while (i < node.Entries.size() && EntryLess(node.Entries[i].Key, node.Entries[i].RecNo, key, recno)) ++i;
        if (node.Leaf()) {
            path.push_back({std::move(node), i});
            return path;
        }
        if (node.Entries.empty()) throw Damaged("tag " + tag.Def.Name, "has an empty interior page");
        if (i == node.Entries.size()) i = node.Entries.size() - 1;
        page = node.Entries[i].Child;
        path.push_back({std::move(node), i});
    }
}

bool CdxFile::HoldsKey(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t exceptRecno) const {
    std::vector<Step> path = Descend(pages, tag, key, 0);
    CdxNode node = std::move(path.back().Node);
    size_t i = path.back().Index;
    PageWalk along;  // the leaf chain: each leaf once
    along.Enter(node.Offset);
    for (;;) {
        for (; i < node.Entries.size(); ++i) {
            if (node.Entries[i].Key != key) return false;
            if (node.Entries[i].RecNo != exceptRecno) return true;
        }
        if (node.Right == kNone) return false;
        if (along.Enter(node.Right) != PageFault::None)
            throw Damaged("tag " + tag.Def.Name, "has a loop of leaf pages at page " + std::to_string(node.Right));
        node = Neighbour(pages, tag, node.Right, node);
        i = 0;
    }
}

void CdxFile::Insert(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t recno) const {
    std::vector<Step> path = Descend(pages, tag, key, recno);
    Step& leaf = path.back();
    CdxNode::Entry e;
    e.Key = key;
    e.RecNo = recno;
    leaf.Node.Entries.insert(leaf.Node.Entries.begin() + ptrdiff_t(leaf.Index), std::move(e));
    Settle(pages, tag, path);
}

bool CdxFile::Fits(const Tag& tag, const CdxNode& node) const {
    if (!node.Leaf()) return node.Entries.size() <= tag.InteriorCapacity();
    std::string bytes;
    return EncodeCdxNode(node, tag.Def.KeyLength, tag.Fill, bytes);
}

void CdxFile::Settle(CdxWork& pages, const Tag& tag, std::vector<Step>& path) const {
    auto carryUp = [](Step& parent, size_t index, const CdxNode& child) {
        CdxNode::Entry& up = parent.Node.Entries[index];
        const CdxNode::Entry& last = child.Entries.back();
        bool changed = up.Key != last.Key || up.RecNo != last.RecNo;
        up.Key = last.Key;
        up.RecNo = last.RecNo;
        return changed;
    };
    while (!path.empty()) {
        CdxNode& node = path.back().Node;
        if (Fits(tag, node)) {
            Store(pages, tag, node);
            if (path.size() == 1 || node.Entries.empty()) return;
            Step& parent = path[path.size() - 2];
            if (!carryUp(parent, parent.Index, node)) return;
            path.pop_back();
            continue;
        }
        if (path.size() > 1) {
            // A neighbour under the same parent with room takes one entry:
            // pages stay full, and trees whose interior pages hold two
            // entries do not grow a level per split.
            Step& parent = path[path.size() - 2];
            const size_t at = parent.Index;
            if (at > 0) {
                CdxNode left = Neighbour(pages, tag, parent.Node.Entries[at - 1].Child, node);
                left.Entries.push_back(node.Entries.front());
                CdxNode rest = node;
                rest.Entries.erase(rest.Entries.begin());
                if (Fits(tag, left) && Fits(tag, rest)) {
                    node = std::move(rest);
                    Store(pages, tag, left);
                    Store(pages, tag, node);
                    carryUp(parent, at - 1, left);
                    carryUp(parent, at, node);
                    path.pop_back();
                    continue;  // the parent is written next
                }
            }
            if (at + 1 < parent.Node.Entries.size()) {
                CdxNode right = Neighbour(pages, tag, parent.Node.Entries[at + 1].Child, node);
                right.Entries.insert(right.Entries.begin(), node.Entries.back());
                CdxNode rest = node;
                rest.Entries.pop_back();
                if (Fits(tag, right) && Fits(tag, rest)) {
                    node = std::move(rest);
                    Store(pages, tag, right);
                    // The parent changes in any case now: write it too.
                    carryUp(parent, at, node);
                    Store(pages, tag, node);
                    path.pop_back();
                    continue;
                }
            }
        }
        // Split: the first half stays, the second half goes to a new page
        // to the right.
        CdxNode right;
        right.Attributes = uint16_t(node.Attributes & ~1);
        size_t cut = (node.Entries.size() + 1) / 2;
        if (node.Leaf()) {
            // Move the cut until both halves fit.
            auto fitsRange = [&](size_t from, size_t to) {
                CdxNode probe;
                probe.Attributes = 2;
                probe.Entries.assign(node.Entries.begin() + ptrdiff_t(from), node.Entries.begin() + ptrdiff_t(to));
                std::string b;
                return EncodeCdxNode(probe, tag.Def.KeyLength, tag.Fill, b);
            };
            while (cut > 1 && !fitsRange(0, cut)) --cut;
            while (cut + 1 < node.Entries.size() && !fitsRange(cut, node.Entries.size())) ++cut;
        }
        right.Entries.assign(node.Entries.begin() + ptrdiff_t(cut), node.Entries.end());
        node.Entries.resize(cut);
        node.Attributes = uint16_t(node.Attributes & ~1);
        right.Offset = pages.Allocate();
        right.Left = node.Offset;
        right.Right = node.Right;
        if (node.Right != kNone) {
            CdxNode next = Neighbour(pages, tag, node.Right, node);
            next.Left = right.Offset;
            Store(pages, tag, next);
        }
        node.Right = right.Offset;
        Store(pages, tag, node);
        Store(pages, tag, right);
        auto entryFor = [](const CdxNode& n) {
            CdxNode::Entry e = n.Entries.back();
            e.Child = n.Offset;
            return e;
        };
        if (path.size() == 1) {
            CdxNode root;
            root.Attributes = uint16_t(1 | (node.Attributes & 4));
            root.Offset = pages.Allocate();
            root.Entries = {entryFor(node), entryFor(right)};
            Store(pages, tag, root);
            PutLe32(pages.Edit(tag.Def.HeaderOffset), 0, root.Offset);
            return;
        }
        Step& parent = path[path.size() - 2];
        parent.Node.Entries[parent.Index] = entryFor(node);
        parent.Node.Entries.insert(parent.Node.Entries.begin() + ptrdiff_t(parent.Index) + 1, entryFor(right));
        path.pop_back();
    }
}

bool CdxFile::Remove(CdxWork& pages, const Tag& tag, const std::string& key, uint32_t recno) const {
    std::vector<Step> path = Descend(pages, tag, key, recno);
    Step& leaf = path.back();
    if (leaf.Index >= leaf.Node.Entries.size() || leaf.Node.Entries[leaf.Index].Key != key ||
        leaf.Node.Entries[leaf.Index].RecNo != recno)
        return false;
    leaf.Node.Entries.erase(leaf.Node.Entries.begin() + ptrdiff_t(leaf.Index));
    // Empty pages below the root leave the tree: unlinked from their
    // neighbours and given to the free list.
    while (path.size() > 1 && path.back().Node.Entries.empty()) {
        const CdxNode& gone = path.back().Node;
        if (gone.Left != kNone) {
            CdxNode n = Neighbour(pages, tag, gone.Left, gone);
            n.Right = gone.Right;
            Store(pages, tag, n);
        }
        if (gone.Right != kNone) {
            CdxNode n = Neighbour(pages, tag, gone.Right, gone);
            n.Left = gone.Left;
            Store(pages, tag, n);
        }
        pages.Release(gone.Offset);
        path.pop_back();
        Step& parent = path.back();
        parent.Node.Entries.erase(parent.Node.Entries.begin() + ptrdiff_t(parent.Index));
    }
    CdxNode& top = path.back().Node;
    if (path.size() == 1 && top.Entries.empty() && !top.Leaf()) top.Attributes |= 3;  // the tree is empty
    // A parent whose last child went now ends with the previous child: its
    // own entry above is carried up by Settle.
    Settle(pages, tag, path);
    return true;
}

void CdxFile::PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) {
    struct Move {
        const Tag* tag;
        std::optional<std::string> from, to;
    };
    std::vector<Move> moves;
    for (size_t i = 0; i < tags_.size(); ++i) {
        Move m{&tags_[i], before ? KeyOf(i, *before) : std::nullopt, after ? KeyOf(i, *after) : std::nullopt};
        if (m.from != m.to) moves.push_back(std::move(m));
    }
    if (moves.empty()) return;
    CdxWork pages(*this, change_);
    LocateTags();
    for (const Move& m : moves)
        if (m.tag->Order.Candidate && m.to && HoldsKey(pages, *m.tag, *m.to, recno))
            throw Error("This change would repeat the key of candidate tag " + m.tag->Def.Name + " in " + name_ +
                        "; another record already has it");
    for (const Move& m : moves) {
        if (m.from && !Remove(pages, *m.tag, *m.from, recno) && !m.tag->Order.Unique)
            throw Error(StaleIndexMessage(name_, m.tag->Def.Name, recno));
        // A unique tag keeps the first record of each key; a record whose
        // key is there already stays out, as the owning programs do.
        if (m.to && !(m.tag->Order.Unique && HoldsKey(pages, *m.tag, *m.to, 0))) Insert(pages, *m.tag, *m.to, recno);
    }
    pages.Finish(plan);
}

// Pages of one tree packed from `keys` (sorted), the first at `base`:
// leaves, then each level of interior pages up to the root.
std::string CdxFile::TagPages(const Tag& tag, std::vector<std::pair<std::string, uint32_t>>& keys, uint32_t base,
                              uint32_t& root) const {
    const uint16_t mark = MarkOf(tag);
    std::vector<CdxNode> level;
    {
        size_t i = 0;
        do {
            CdxNode leaf;
            leaf.Attributes = uint16_t(2 | mark);
            CdxLeafSizer sizer(tag.Def.KeyLength, tag.Fill);
            for (; i < keys.size() && sizer.Add(keys[i].first, keys[i].second); ++i)
                leaf.Entries.push_back({keys[i].first, keys[i].second, 0});
            level.push_back(std::move(leaf));
        } while (i < keys.size());
    }
    std::vector<CdxNode> all;
    for (;;) {
        for (size_t i = 0; i < level.size(); ++i) {
            level[i].Offset = base + uint32_t(all.size() + i) * kPage;
            if (i > 0) level[i].Left = level[i - 1].Offset, level[i - 1].Right = level[i].Offset;
        }
        if (level.size() == 1) {
            level[0].Attributes |= 1;
            root = level[0].Offset;
            all.push_back(std::move(level[0]));
            break;
        }
        std::vector<CdxNode> up;
        const size_t capacity = tag.InteriorCapacity();
        for (size_t i = 0; i < level.size(); i += capacity) {
            CdxNode n;
            n.Attributes = mark;
            for (size_t j = i; j < std::min(level.size(), i + capacity); ++j) {
                CdxNode::Entry e = level[j].Entries.back();
                e.Child = level[j].Offset;
                n.Entries.push_back(std::move(e));
            }
            up.push_back(std::move(n));
        }
        for (CdxNode& n : level) all.push_back(std::move(n));
        level = std::move(up);
    }
    std::string out;
    std::string page;
    for (const CdxNode& n : all) {
        if (!EncodeCdxNode(n, tag.Def.KeyLength, tag.Fill, page))
            throw Error("The index " + name_ + ": a page of tag " + tag.Def.Name + " overflowed");
        out += page;
    }
    return out;
}

void CdxFile::PlanRebuild(RecordSource& records, IndexPlan& plan) {
    CdxWork reads(*this, change_);  // the old file's headers, as the change sees them
    LocateTags();
    std::vector<std::vector<std::pair<std::string, uint32_t>>> keys(tags_.size());
    SourceRecord record(records);
    for (uint32_t slot = 0; record.Read(slot); ++slot)
        for (size_t i = 0; i < tags_.size(); ++i)
            if (auto k = KeyOf(i, record)) keys[i].emplace_back(std::move(*k), record.RecNo());
    std::string header = ReadPage(0, "the header") + ReadPage(kPage, "the header");
    std::string out(2 * kPage, '\0');
    std::vector<std::pair<std::string, uint32_t>> directory;
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& tag = tags_[i];
        std::sort(keys[i].begin(), keys[i].end());
        auto sameKey = [](const auto& a, const auto& b) { return a.first == b.first; };
        if (tag.Order.Unique) keys[i].erase(std::unique(keys[i].begin(), keys[i].end(), sameKey), keys[i].end());
        if (tag.Order.Candidate) {
            auto twin = std::adjacent_find(keys[i].begin(), keys[i].end(), sameKey);
            if (twin != keys[i].end())
                throw Error("Cannot reindex " + name_ + ": records " + std::to_string(twin->second) + " and " +
                            std::to_string((twin + 1)->second) + " would repeat the key of candidate tag " +
                            tag.Def.Name);
        }
        uint32_t headerAt = compound_ ? uint32_t(out.size()) : 0;
        std::string tagHeader = compound_ ? ReadPage(tag.Def.HeaderOffset, "tag " + tag.Def.Name) +
                                                ReadPage(tag.Def.HeaderOffset + kPage, "tag " + tag.Def.Name)
                                          : header;
        if (compound_) out.append(2 * kPage, '\0');
        uint32_t root = 0;
        out += TagPages(tag, keys[i], uint32_t(out.size()), root);
        PutLe32(tagHeader, 0, root);
        PutLe32(tagHeader, 4, 0);
        out.replace(headerAt, 2 * kPage, tagHeader);
        std::string name = tag.Def.Name;
        name.resize(directory_.Def.KeyLength, ' ');
        directory.emplace_back(name, headerAt);
    }
    if (compound_) {
        std::sort(directory.begin(), directory.end());
        uint32_t root = 0;
        out += TagPages(directory_, directory, uint32_t(out.size()), root);
        PutLe32(header, 0, root);
        PutLe32(header, 4, 0);
        out.replace(0, 2 * kPage, header);
    }
    // The change counter goes on from the old file's.
    PutBe32(out, 8, Be32(header, 8) + 1);
    // The new file whole, over the old one and cut to its length.
    PageWork fresh(file_, change_);
    const uint64_t length = out.size();
    fresh.Put(0, std::move(out));
    fresh.CutTo(length);
    fresh.Finish(plan);
}

void CdxFile::CheckTree(const Tag& tag, std::set<uint32_t>& used, std::vector<std::string>& faults,
                        std::vector<std::pair<std::string, uint32_t>>* keys) const {
    const std::string what = "tag " + tag.Def.Name;
    auto fault = [&](const std::string& why) { faults.push_back("The index " + name_ + ": " + what + " " + why + "."); };
    uint32_t root;
    try {
        root = Le32(ReadPage(tag.Def.HeaderOffset, what), 0);
    } catch (const Error& e) {
        faults.push_back(e.what());
        return;
    }
    std::vector<const CdxNode*> leaves;
    std::vector<std::unique_ptr<CdxNode>> store;
    int leafDepth = -1;
    // Depth first, children left to right, with an explicit stack: a
    // crafted chain of pages costs no stack. The first page that cannot be
    // followed ends the walk.
    struct Visit {
        uint32_t page;
        size_t depth;
        const CdxNode::Entry* above;
    };
    std::vector<Visit> todo{{root, 0, nullptr}};
    PageWalk walk;
    while (!todo.empty()) {
        ThrowIfCancelled();
        const Visit v = todo.back();
        todo.pop_back();
        const uint32_t page = v.page;
        if (PageFault f = walk.Enter(page, v.depth); f != PageFault::None) {
            fault(PageFaultText(f, page));
            return;
        }
        if (!used.insert(page).second) {
            fault("reaches page " + std::to_string(page) + " twice");
            return;
        }
        auto node = std::make_unique<CdxNode>();
        std::string why;
        try {
            if (!DecodeCdxNode(ReadPage(page, what).data(), tag.Def.KeyLength, tag.Fill, *node, why)) {
                fault("has a damaged page at " + std::to_string(page) + ": " + why);
                return;
            }
        } catch (const Error& e) {
            faults.push_back(e.what());
            return;
        }
        node->Offset = page;
        if (node->Root() != (v.depth == 0)) fault("has a wrong root mark on page " + std::to_string(page));
        for (size_t i = 1; i < node->Entries.size(); ++i)
            if (!EntryLess(node->Entries[i - 1].Key, node->Entries[i - 1].RecNo, node->Entries[i].Key,
                           node->Entries[i].RecNo))
                fault("has keys out of order on page " + std::to_string(page));
        if (v.above && (node->Entries.empty() || node->Entries.back().Key != v.above->Key ||
                        node->Entries.back().RecNo != v.above->RecNo))
            fault("has an interior key that is not the last key of page " + std::to_string(page));
        if (node->Leaf()) {
            if (leafDepth < 0) leafDepth = int(v.depth);
            if (leafDepth != int(v.depth)) fault("has leaves at different depths");
            if (node->Entries.empty() && v.depth > 0) fault("keeps an empty leaf at " + std::to_string(page));
            // What the page states against its own bytes: another program
            // may pack the same keys differently and still be right.
            if (node->FreeSpace != node->Gap)
                fault("states a free space of " + std::to_string(node->FreeSpace) + " bytes on page " +
                      std::to_string(page) + ", which leaves " + std::to_string(node->Gap));
            leaves.push_back(node.get());
            store.push_back(std::move(node));
            continue;
        }
        if (node->Entries.empty()) fault("has an empty interior page at " + std::to_string(page));
        const CdxNode* n = node.get();
        store.push_back(std::move(node));
        for (size_t i = n->Entries.size(); i-- > 0;) todo.push_back({n->Entries[i].Child, v.depth + 1, &n->Entries[i]});
    }
    for (size_t i = 0; i < leaves.size(); ++i) {
        uint32_t left = i == 0 ? kNone : leaves[i - 1]->Offset;
        uint32_t right = i + 1 == leaves.size() ? kNone : leaves[i + 1]->Offset;
        if (leaves[i]->Left != left || leaves[i]->Right != right)
            fault("has leaf links that skip or misplace page " + std::to_string(leaves[i]->Offset));
        if (i > 0 && !leaves[i]->Entries.empty() && !leaves[i - 1]->Entries.empty()) {
            const auto& a = leaves[i - 1]->Entries.back();
            const auto& b = leaves[i]->Entries.front();
            if (!EntryLess(a.Key, a.RecNo, b.Key, b.RecNo))
                fault("has keys out of order between pages " + std::to_string(leaves[i - 1]->Offset) + " and " +
                      std::to_string(leaves[i]->Offset));
        }
    }
    std::string previous;
    bool first = true;
    for (const CdxNode* leaf : leaves)
        for (const CdxNode::Entry& e : leaf->Entries) {
            if (!first && (tag.Order.Unique || tag.Order.Candidate) && e.Key == previous)
                fault("repeats a key although it is " + std::string(tag.Order.Unique ? "unique" : "a candidate"));
            previous = e.Key;
            first = false;
            if (keys) keys->emplace_back(e.Key, e.RecNo);
        }
}

std::vector<std::string> CdxFile::Check(RecordSource* records) {
    std::vector<std::string> faults;
    // One read of the whole file, the pages then taken from memory.
    const uint64_t size = file_.Size();
    if (size > (uint64_t(1) << 32)) return {"The index " + name_ + " is larger than 4 GB."};
    std::string bytes(size_t(size), '\0');
    file_.ReadExact(0, bytes.data(), bytes.size());
    struct Snapshot {
        const std::string*& at;
        ~Snapshot() { at = nullptr; }
    } snapshot{snapshot_};
    snapshot_ = &bytes;
    try {
        LocateTags();
    } catch (const Error& e) {
        return {e.what()};
    }
    std::set<uint32_t> used = {0, kPage};
    if (compound_) {
        std::vector<std::pair<std::string, uint32_t>> entries;
        CheckTree(directory_, used, faults, &entries);
        for (const Tag& tag : tags_) {
            used.insert(tag.Def.HeaderOffset);
            used.insert(tag.Def.HeaderOffset + kPage);
        }
        if (entries.size() != tags_.size())
            faults.push_back("The index " + name_ + ": the tag directory lists " + std::to_string(entries.size()) +
                             " tags where " + std::to_string(tags_.size()) + " were read.");
    }
    std::vector<std::vector<std::pair<std::string, uint32_t>>> stored(tags_.size());
    for (size_t i = 0; i < tags_.size(); ++i) CheckTree(tags_[i], used, faults, &stored[i]);
    // The free list: pages of the file that no tree uses, each once.
    uint32_t free = Le32(ReadPage(0, "the header"), 4);
    while (free != 0 && free != kNone) {
        if (free % kPage != 0 || uint64_t(free) + kPage > size) {
            faults.push_back("The index " + name_ + ": the free list points outside the file.");
            break;
        }
        if (!used.insert(free).second) {
            faults.push_back("The index " + name_ + ": the free list reaches page " + std::to_string(free) +
                             ", which is in use or listed twice.");
            break;
        }
        free = Le32(ReadPage(free, "the free list"), 0);
    }
    if (!records) return faults;
    std::vector<std::vector<std::pair<std::string, uint32_t>>> want(tags_.size());
    SourceRecord record(*records);
    for (uint32_t slot = 0; record.Read(slot); ++slot)
        for (size_t i = 0; i < tags_.size(); ++i)
            if (auto k = KeyOf(i, record)) want[i].emplace_back(std::move(*k), record.RecNo());
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& tag = tags_[i];
        auto fault = [&](const std::string& why) {
            faults.push_back("The index " + name_ + ": tag " + tag.Def.Name + " " + why + ".");
        };
        std::sort(want[i].begin(), want[i].end());
        std::sort(stored[i].begin(), stored[i].end());
        if (tag.Order.Unique) {
            // One entry per key, of a record that has it; a key whose first
            // record changed may be missing, as the owning programs leave it.
            for (const auto& e : stored[i])
                if (!std::binary_search(want[i].begin(), want[i].end(), e))
                    fault("holds a key that record " + std::to_string(e.second) + " does not have");
            continue;
        }
        std::vector<std::pair<std::string, uint32_t>> missing, extra;
        std::set_difference(want[i].begin(), want[i].end(), stored[i].begin(), stored[i].end(),
                            std::back_inserter(missing));
        std::set_difference(stored[i].begin(), stored[i].end(), want[i].begin(), want[i].end(),
                            std::back_inserter(extra));
        for (size_t k = 0; k < missing.size() && k < 5; ++k)
            fault("lacks the key of record " + std::to_string(missing[k].second));
        for (size_t k = 0; k < extra.size() && k < 5; ++k)
            fault(extra[k].second > records->RecordCount()
                      ? "holds a key for record " + std::to_string(extra[k].second) + ", which the table lacks"
                      : "holds a key that record " + std::to_string(extra[k].second) + " does not have");
        if (missing.size() + extra.size() > 10)
            fault("differs from the table in " + std::to_string(missing.size() + extra.size()) + " keys in all");
    }
    return faults;
}

}  // namespace

std::unique_ptr<IndexFile> OpenCdxFile(const std::string& path, const IndexContext& ctx) {
    return std::make_unique<CdxFile>(path, ctx);
}

}  // namespace engine
