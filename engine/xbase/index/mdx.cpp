// dBASE IV / dBASE 7 production indexes (.mdx).
//
// Layout. The file is cut in 512-byte pages; the tree works in blocks of
// one or more pages (the header's block size), and every page number in the
// file counts 512-byte pages. The first 2048 bytes hold the header and a
// table of up to 47 tag entries of 32 bytes from 0x220. Each tag has a
// header block (root page, key length, keys per block, key and FOR
// expressions, first and last leaf) and a B-tree of blocks that start with
// a key count and a link word (the next free block on the free list, or the
// block this one was split from), followed by entries of a record or child
// page number and the key, each padded to a multiple of four bytes. A leaf
// has a zero word after its last entry; an interior node has one child more
// than keys there, and its key i is the last key of child i's subtree.
// Character keys are padded with blanks, numbers are 12-byte decimal keys
// (MdxNumberKey), dates the Julian day as an 8-byte double. Equal keys are
// kept in record-number order.
#include "engine/xbase/index/mdx.h"
#include "engine/core/coding.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "engine/core/codepage.h"
#include "engine/core/descent.h"

namespace engine {

namespace {

// Every page number in the file, in headers, tag entries and tree blocks, counts units of this
// size, so a page's byte offset is always the page number times 512, whatever the block size.
constexpr uint32_t kPage = 512;
// The first tag entry starts at this offset; entry i lies at kTagTable plus i times the entry
// length, which the constructor reads from the header.
constexpr size_t kTagTable = 0x220;
// Both the constructor and MdxImage refuse a tag count above this, so entries always stay within
// the 2048 bytes read at open.
constexpr size_t kMaxTags = 47;
// Pages 0 to 3 are the 2048 bytes of header and tag table. Block, ReadBlock and Allocate treat any
// tree page below this as damage, and it is also the lowest page a rebuild or a new file may hand
// out.
constexpr uint32_t kFirstPage = 4;  // header and tag table
// The file header as a change reads and writes it: the counters of its
// pages and free list and the date of the last change end at 48.
constexpr size_t kHeaderBytes = 48;
// The parts of a tag header a change rewrites: root, page count, flags and
// update count in the first 24 bytes, then the leaf ends from 246 to 260.
constexpr size_t kTagHeadBytes = 24;
// The update count at byte 20 and the root at byte 0 lie in the head part. The has-keys flag
// (246), the first leaf (248) and the last leaf (252) lie in the tail part.
constexpr size_t kTagTailAt = 246;
constexpr size_t kTagTailBytes = 14;
// 260 bytes is the least of a tag header that must exist in the file: both the constructor and
// ReadTagHeader accept a shorter read only down to this length.
constexpr size_t kTagHeaderRead = kTagTailAt + kTagTailBytes;

// Stops at the first NUL, at `max` bytes or at the buffer's end, whichever comes first, then drops
// trailing blanks. For example "ORDERS  \0" read with max 11 gives "ORDERS". An out-of-range `at`
// gives an empty string.
std::string CString(const std::string& b, size_t at, size_t max) {
    std::string s;
    for (size_t i = at; i < b.size() && i < at + max && b[i] != '\0'; ++i) s += b[i];
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
// Writes three bytes: the year as counted by tm_year (years since 1900), the month from 1 to 12
// and the day. The year byte is truncated to 8 bits by the char cast.
void PutToday(std::string& b, size_t at) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The date is taken in UTC, not local time, so a change just after local midnight may still
    // stamp the previous day.
    gmtime_r(&now, &tm);
    b[at] = char(tm.tm_year);
    b[at + 1] = char(tm.tm_mon + 1);
    b[at + 2] = char(tm.tm_mday);
}

// Reads the eight key bytes as a little-endian IEEE double: byte 7 is shifted in first and ends up
// as the most significant. The caller must pass at least eight bytes; date keys are always eight.
double DateKeyValue(std::string_view k) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | uint8_t(k[size_t(i)]);
    return std::bit_cast<double>(bits);
}

// The inverse of DateKeyValue: the least significant byte of the double's bits goes first, so
// DateKeyValue(DateKey(v)) returns v bit for bit.
std::string DateKey(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    std::string k(8, '\0');
    for (int i = 0; i < 8; ++i) k[size_t(i)] = char(bits >> (8 * i));
    return k;
}

// Maps any int to -1, 0 or 1, so memcmp results and digit differences compare as plain signs.
int Sign(int v) { return (v > 0) - (v < 0); }

// Compares two numeric keys by value.
int CompareNumberKeys(std::string_view a, std::string_view b) {
    // The digit count sits in bits 2 to 6 of byte 1, and the digits are packed two per byte from
    // byte 2, high nibble first. A key whose stated digits are all zero is class 0 whatever its
    // sign bit; otherwise bit 0x80 of byte 1 makes it -1 and its absence +1.
    auto classOf = [](std::string_view k) {
        int digits = (uint8_t(k[1]) >> 2) & 0x1F;
        bool any = false;
        for (int i = 0; i < digits && i < 20; ++i) {
            uint8_t byte = uint8_t(k[2 + size_t(i / 2)]);
            if (((i % 2 == 0) ? byte >> 4 : byte & 0x0F) != 0) any = true;
        }
        if (!any) return 0;
        return (uint8_t(k[1]) & 0x80) ? -1 : 1;
    };
    int ca = classOf(a), cb = classOf(b);
    // Different classes decide the order at once: every negative key sorts before zero, and zero
    // before every positive key.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
    int m = 0;
    // Byte 0 is 52 plus the decimal point's position. For keys as MdxNumberKey builds them, with
    // no leading zero digit, a larger byte 0 means a larger magnitude: 123.45 has 55 and 9.9 has
    // 53.
    if (a[0] != b[0]) {
        m = uint8_t(a[0]) < uint8_t(b[0]) ? -1 : 1;
    } else {
        // With the same point position, the digits are compared one by one up to 20. A digit past
        // a key's own count counts as 0, so "12" and "120" at the same position compare equal, as
        // their values do.
        int da = (uint8_t(a[1]) >> 2) & 0x1F, db = (uint8_t(b[1]) >> 2) & 0x1F;
        for (int i = 0; i < 20 && m == 0; ++i) {
            auto nib = [&](std::string_view k, int n) -> int {
                if (i >= n) return 0;
                uint8_t byte = uint8_t(k[2 + size_t(i / 2)]);
                return (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
            };
            m = Sign(nib(a, da) - nib(b, db));
        }
    }
    // `m` compares magnitudes. For two negatives the larger magnitude is the smaller number, so
    // the result is flipped.
    return ca > 0 ? m : -m;
}

// One tag as read at open. itemLen is the bytes of one entry (4-byte pointer plus key, padded to a
// multiple of four), and maxKeys is the most keys a block may hold before Rebalance splits it.
struct Tag {
    IndexOrder order;
    uint32_t headerPage = 0;
    char type = 'C';
    int itemLen = 0;
    int maxKeys = 0;
    // Always set for a tag the constructor accepts. `filter` is set only when the tag has a FOR
    // expression; without it, every record gets a key.
    std::optional<XbaseExpression> key;
    std::optional<XbaseExpression> filter;
};

// The parts of a tag header a change updates.
struct TagState {
    // The tag's root as the change sees it. Finish writes it back at byte 0 of the tag header when
    // `changed` is set, so a root split or collapse takes effect only through Finish.
    uint32_t root = 0;
    std::string block;  // the tag header's first 260 bytes; only its two written parts are read
    // Set by Rebalance and PlanChange. Only tags with this flag get their head and tail written
    // and their update count raised.
    bool changed = false;
};

// A block decoded by Parse. For a leaf, ptr and keys have equal length; an interior node has one
// more ptr than keys. `link` is the word at byte 4, kept as is through Parse and Serialize.
struct Node {
    bool leaf = true;
    uint32_t link = 0;
    std::vector<uint32_t> ptr;  // leaf: record numbers; interior: child pages, one more than keys
    std::vector<std::string> keys;
};

struct Entry {
    std::string key;
    uint32_t recno = 0;
};

}  // namespace

// Example: 123.45 prints as "123.45", giving integer part "123", fraction "45", point 3 and digits
// "12345". That yields byte 0 = 55, byte 1 = (5 << 2) | 1 = 0x15, and digit bytes 0x12 0x34 0x50.
// For 0.05 the integer part strips to empty, the digits "05" lose their leading zero, and the
// point becomes -1 (byte 0 = 51).
std::string MdxNumberKey(double value) {
    std::string key(12, '\0');
    // NaN and infinities are keyed as zero, so such values sort with zero instead of failing.
    if (!std::isfinite(value)) value = 0;
    // Fixed notation of the largest double has 309 integer digits, and the smallest subnormal
    // about 326 characters, so 400 holds any finite value.
    char buf[400];
    // to_chars without a precision writes the shortest text that reads back to the same double, so
    // no binary noise digits enter the key.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed);
    std::string text(buf, res.ptr);
    size_t dot = text.find('.');
    std::string intPart = dot == std::string::npos ? text : text.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    size_t lead = intPart.find_first_not_of('0');
    intPart = lead == std::string::npos ? "" : intPart.substr(lead);
    int point = int(intPart.size());
    std::string digits = intPart + frac;
    if (intPart.empty()) {
        size_t nz = digits.find_first_not_of('0');
        if (nz == std::string::npos) digits.clear();
        else {
            point = -int(nz);
            digits = digits.substr(nz);
        }
    }
    // Zero keeps point 0: its key is byte 0 = 52 and byte 1 = 0x01, with no digits and no sign
    // bit.
    if (digits.empty()) point = 0;
    // The ten digit bytes hold 20 nibbles. Further digits are cut off, not rounded.
    if (digits.size() > 20) digits.resize(20);
    key[0] = char(52 + point);
    // Bit 0x01 is set on every key. The sign bit is set only for a negative value with digits, so
    // -0 gives the same key as 0.
    key[1] = char((std::min<size_t>(digits.size(), 31) << 2) | 0x01 | (value < 0 && !digits.empty() ? 0x80 : 0));
    for (size_t i = 0; i < digits.size(); ++i) {
        uint8_t d = uint8_t(digits[i] - '0');
        key[2 + i / 2] = char(uint8_t(key[2 + i / 2]) | (i % 2 == 0 ? d << 4 : d));
    }
    return key;
}

// Rebuilds the value as "0.<digits>e<point>" and parses it. The key of 123.45 gives "0.12345e3",
// which is 123.45. A key shorter than 12 bytes gives 0, and a key without digits gives
// "0.0e<point>", which is 0.
double MdxNumberValue(const std::string& key) {
    if (key.size() < 12) return 0;
    int digits = (uint8_t(key[1]) >> 2) & 0x1F;
    int point = int(uint8_t(key[0])) - 52;
    std::string text = "0.";
    for (int i = 0; i < digits && i < 20; ++i) {
        uint8_t byte = uint8_t(key[2 + size_t(i / 2)]);
        text += char('0' + ((i % 2 == 0) ? byte >> 4 : byte & 0x0F));
    }
    if (digits == 0) text += '0';
    text += "e" + std::to_string(point);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return (uint8_t(key[1]) & 0x80) ? -v : v;
}

namespace {

class MdxFile;

// What one planned change keeps beside its pages (which live in the
// PageWork): the file header's counters as the change makes them, the tag
// headers it updates and the blocks it took from or gave to the free list.
class TreeEdit {
public:
    // Reads the 48-byte file header at once; a file shorter than that is refused with a plain
    // Error.
    TreeEdit(MdxFile& mdx, File& f, Change* change);
    // A tree block as the change sees it.
    const std::string& Block(uint32_t page);
    // The same block, to be written with the plan.
    std::string& EditBlock(uint32_t page);
    // Hands out a zeroed block, from the free list first and otherwise from the file's end, and
    // stores `link` in its word at byte 4.
    uint32_t Allocate(uint32_t link);
    // Zeroes the block and pushes it on the free list's head, so the next Allocate in the same
    // change gets it back first.
    void Release(uint32_t page);
    TagState& State(size_t tag);
    // Must come last. Writes the changed tag headers and the file header into the PageWork and
    // adds all its pages to `plan`.
    void Finish(IndexPlan& plan);

    PageWork work;
    // Byte 32 holds the next page past the file's blocks, byte 36 the head of the free list (0
    // when empty), and byte 44 the three-byte date. Allocate and Release change these counters
    // only here, and Finish writes them out.
    std::string header;  // the first 48 bytes
    bool headerChanged = false;

private:
    MdxFile& mdx_;
    void Take(uint32_t page);
    bool Taken(uint32_t page) const;

    // Set by any EditBlock, so Finish rewrites the file header's date even when no tag state is
    // marked changed.
    bool wrote_ = false;
    // Kept sorted and free of duplicates by Take, so Taken can binary-search it. Allocate refuses
    // a free-list block found here unless this change released it itself.
    std::vector<uint32_t> taken_;  // blocks this change read or handed out, in order
    std::set<uint32_t> released_;  // blocks this change gave to the free list
    // Filled lazily by State, one entry per tag this change touches, and written back by Finish in
    // tag order.
    std::map<size_t, TagState> tags_;
};

class MdxFile : public IndexFile {
public:
    MdxFile(const std::string& path, const IndexContext& ctx);

    const std::vector<IndexOrder>& Orders() const override { return orders_; }
    void ForEachKey(size_t order, const std::function<bool(std::string_view, uint32_t)>& fn) override;
    std::optional<std::string> KeyOf(size_t order, const XbaseRecord& record) override;
    void PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) override;
    void PlanRebuild(RecordSource& records, IndexPlan& plan) override;
    std::vector<std::string> Check(RecordSource* records) override;

    // Reads one block; throws the damage error when it lies beyond the file.
    std::string ReadBlock(size_t tag, uint32_t page) const;
    std::string ReadTagHeader(size_t tag) const;
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t Factor() const { return blockSize_ / kPage; }
    // Pages a tag header takes: one block, and never less than 1024 bytes
    // (its FOR expression lies at 762).
    uint32_t HeaderSpan() const { return std::max<uint32_t>(Factor(), 2); }
    [[noreturn]] void Damaged(size_t tag, const std::string& what) const;
    const Tag& TagAt(size_t i) const { return tags_[i]; }
    size_t TagCount() const { return tags_.size(); }

    Node Parse(size_t tag, const std::string& block, uint32_t page) const;
    std::string Serialize(size_t tag, const Node& node) const;
    int CompareKeys(const Tag& t, std::string_view a, std::string_view b) const;
    // Index order of two entries: the tag's key order, then record numbers.
    bool Before(const Tag& t, const std::string& ka, uint32_t ra, const std::string& kb, uint32_t rb) const {
        int c = CompareKeys(t, ka, kb);
        return c != 0 ? c < 0 : ra < rb;
    }

private:
    // idx is the child followed in an interior node, or the entry position in the leaf. changed
    // tells Rebalance that the node must be serialized again.
    struct Step {
        uint32_t page = 0;
        Node node;
        size_t idx = 0;
        bool changed = false;
    };
    using Trail = std::vector<Step>;

    // A block on a change's way, checked before the change builds on it.
    Node Load(TreeEdit& s, size_t tag, uint32_t page) {
        // Never a tag's header: a change writes parts of those itself.
        for (size_t t = 0; t < tags_.size(); ++t)
            if (page <= tags_[t].headerPage && tags_[t].headerPage < page + Factor())
                Damaged(tag, "page " + std::to_string(page) + " is the header of tag " + tags_[t].order.Name);
        // Checks the order of keys only, not of record numbers: equal keys pass here whatever
        // records they carry.
        Node n = Parse(tag, s.Block(page), page);
        for (size_t i = 1; i < n.keys.size(); ++i)
            if (CompareKeys(tags_[tag], n.keys[i - 1], n.keys[i]) > 0)
                Damaged(tag, "page " + std::to_string(page) + " holds its keys out of order");
        // A child below page 4 or pointing back to its own page would make a descent read the
        // header or loop. Deeper loops are caught by Descent in Take.
        if (!n.leaf)
            for (uint32_t child : n.ptr)
                if (child < kFirstPage || child == page)
                    Damaged(tag, "page " + std::to_string(page) + " points to page " + std::to_string(child));
        return n;
    }
    // Takes `page` as the next step of `down`; a loop or a path deeper
    // than any tree is damage.
    void Take(Descent& down, size_t tag, uint32_t page) const {
        if (PageFault fault = down.Enter(page); fault != PageFault::None)
            Damaged(tag, "the tree " + PageFaultText(fault, page));
    }
    void DescendLeftmost(TreeEdit& s, size_t tag, Trail& path, uint32_t page);
    bool NextLeaf(TreeEdit& s, size_t tag, Trail& path);
    Trail LowerBound(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno);
    bool Contains(TreeEdit& s, size_t tag, const std::string& key);
    std::optional<Entry> LastEntry(TreeEdit& s, size_t tag, uint32_t page, size_t above);
    void Insert(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno);
    void Remove(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno);
    void Rebalance(TreeEdit& s, size_t tag, Trail& path, std::optional<std::string> last);
    void UpdateLeafEnds(TreeEdit& s, size_t tag);
    std::string EncodeKey(const Tag& t, const XbaseValue& v) const;

    std::vector<Tag> tags_;
    std::vector<IndexOrder> orders_;
    uint32_t blockSize_ = 1024;
};

// A tree block that passes the file's end is damage; the refusal is thrown
// from PageWork's callback itself so that it keeps its kind.
TreeEdit::TreeEdit(MdxFile& mdx, File& f, Change* change)
    : work(f, change,
           [&mdx](uint64_t offset, size_t) -> Error {
               // The callback never returns a value: it throws, so a block running past the file
               // reaches the caller as IndexDamaged, telling the page from the offset (offset /
               // 512).
               throw IndexDamaged(mdx.Path() + " is damaged: page " + std::to_string(offset / kPage) +
                                  " lies outside the file");
           }),
      mdx_(mdx) {
    if (!work.Inside(0, kHeaderBytes)) throw Error(mdx.Path() + " is damaged: its header is cut short");
    header = work.Read(0, kHeaderBytes);
}

// Pages below 4 are refused before any read, because they hold the header and tag table.
const std::string& TreeEdit::Block(uint32_t page) {
    if (page < kFirstPage)
        throw IndexDamaged(mdx_.Path() + " is damaged: page " + std::to_string(page) + " lies outside the file");
    // The reference comes from the PageWork, so a block this change has already edited is read
    // with its edits.
    const std::string& b = work.Read(uint64_t(page) * kPage, mdx_.BlockSize());
    Take(page);
    return b;
}

std::string& TreeEdit::EditBlock(uint32_t page) {
    // Calling Block first applies its page check and records the page as taken before the block is
    // opened for editing.
    Block(page);
    wrote_ = true;
    return work.Edit(uint64_t(page) * kPage, mdx_.BlockSize());
}

void TreeEdit::Take(uint32_t page) {
    auto at = std::lower_bound(taken_.begin(), taken_.end(), page);
    if (at == taken_.end() || *at != page) taken_.insert(at, page);
}

bool TreeEdit::Taken(uint32_t page) const { return std::binary_search(taken_.begin(), taken_.end(), page); }

// The link word is set to the page a split block came from (Rebalance passes it). A block from the
// free list gets its next-free pointer from its own byte 4, where Release stored it.
uint32_t TreeEdit::Allocate(uint32_t link) {
    const uint32_t f = mdx_.Factor();
    uint32_t page = Le32(header, 36);
    if (page != 0) {
        // A block of the free list lies in the file, past the header, and is
        // neither a tag's header nor a block this change read in a tree.
        bool bad = page < kFirstPage || !work.Inside(uint64_t(page) * kPage, mdx_.BlockSize());
        for (size_t t = 0; t < mdx_.TagCount() && !bad; ++t)
            bad = page + f > mdx_.TagAt(t).headerPage && page < mdx_.TagAt(t).headerPage + mdx_.HeaderSpan();
        // A page released earlier in this change may come back; any other page this change has
        // read or edited is live, so handing it out would make one block serve two places.
        if (bad || (Taken(page) && !released_.count(page)))
            throw IndexDamaged(mdx_.Path() + " is damaged: its list of free blocks names page " + std::to_string(page) +
                               ", which is in use or outside the file; reindex the table");
        // The free list's head moves on to the next free block, read from byte 4 of the block
        // being handed out.
        PutLe32(header, 36, Le32(Block(page), 4));
    } else {
        // New blocks come from the end of the file, never from inside the
        // header and tag table. The header's next free page must lie at
        // that end or past it: a stale one inside the blocks in use is
        // damage (it would hand out a live block or the tag table).
        const uint64_t next = Le32(header, 32);
        const uint64_t end = work.End();
        if (next != 0 && next * kPage < end)
            throw IndexDamaged(mdx_.Path() + " is damaged: its header names page " + std::to_string(next) +
                               " as the next free one, inside the " + std::to_string((end + kPage - 1) / kPage) +
                               " pages in use; reindex the table");
        // The new block starts at the latest of the header's next page, the file's last page
        // rounded up, and page 4, so it never lands inside the header or the tag table.
        const uint64_t from = std::max<uint64_t>({next, (end + kPage - 1) / kPage, kFirstPage});
        // Page numbers are 32-bit words, so a block whose last page would pass 0xFFFFFFFF cannot
        // be addressed.
        if (from + f > 0xFFFFFFFFull) throw Error("The index " + mdx_.Path() + " cannot grow any further");
        const uint64_t at = work.Extend(mdx_.BlockSize(), kPage, uint64_t(kFirstPage) * kPage, next * kPage);
        page = uint32_t(at / kPage);
        // The header's next free page moves past the new block, for example from page 20 to 22
        // when blocks are two pages long.
        PutLe32(header, 32, page + f);
    }
    // Once handed out again, the page counts as live: if the free list later named it a second
    // time within this change, the check above would report damage.
    released_.erase(page);
    std::string& b = EditBlock(page);
    // Zeroing gives a count of 0 and a zero word after the entries, so the new block parses as an
    // empty leaf until the caller writes its own content.
    std::fill(b.begin(), b.end(), '\0');
    PutLe32(b, 4, link);
    headerChanged = true;
    return page;
}

void TreeEdit::Release(uint32_t page) {
    released_.insert(page);
    std::string& b = EditBlock(page);
    // With byte 0 zeroed, the freed block reads as a block with no keys; only its byte 4 carries
    // the old free-list head.
    std::fill(b.begin(), b.end(), '\0');
    PutLe32(b, 4, Le32(header, 36));
    PutLe32(header, 36, page);
    headerChanged = true;
}

// Only the two parts a change writes are read from the file. The rest of the 260-byte buffer stays
// zero and is never written back.
TagState& TreeEdit::State(size_t tag) {
    auto it = tags_.find(tag);
    if (it != tags_.end()) return it->second;
    const uint64_t at = uint64_t(mdx_.TagAt(tag).headerPage) * kPage;
    // The header must have all 260 bytes in the file, as at open, before its parts are read.
    if (!work.Inside(at, kTagHeaderRead)) mdx_.Damaged(tag, "its header lies outside the file");
    TagState st;
    st.block.assign(kTagHeaderRead, '\0');
    st.block.replace(0, kTagHeadBytes, work.Read(at, kTagHeadBytes));
    st.block.replace(kTagTailAt, kTagTailBytes, work.Read(at + kTagTailAt, kTagTailBytes));
    st.root = Le32(st.block, 0);
    return tags_.emplace(tag, std::move(st)).first->second;
}

// The file header is rewritten only if something changed: a released or allocated block, an edited
// block, or a changed tag.
void TreeEdit::Finish(IndexPlan& plan) {
    bool any = headerChanged || wrote_;
    for (auto& [tag, st] : tags_) {
        if (!st.changed) continue;
        any = true;
        PutLe32(st.block, 0, st.root);
        // The count is one byte and wraps from 255 back to 0.
        st.block[20] = char(uint8_t(st.block[20]) + 1);  // the tag's update count
        const uint64_t at = uint64_t(mdx_.TagAt(tag).headerPage) * kPage;
        // Only the 24-byte head and the 14-byte tail are written, so the expressions and the other
        // fields of the tag header are never touched by a change.
        work.Edit(at, kTagHeadBytes) = st.block.substr(0, kTagHeadBytes);
        work.Edit(at + kTagTailAt, kTagTailBytes) = st.block.substr(kTagTailAt, kTagTailBytes);
    }
    if (any) {
        PutToday(header, 44);
        work.Edit(0, kHeaderBytes) = header;
    }
    // Runs whether or not anything changed, so the plan always receives this change's pages.
    work.Finish(plan);
}

MdxFile::MdxFile(const std::string& path, const IndexContext& ctx) {
    file_.Open(path, ctx.Writable);
    // Reads the header and the whole table of 47 entries of 32 bytes (2048 bytes). A shorter file
    // is accepted as long as its header and the entries it declares fit in what was read.
    std::string head(kTagTable + kMaxTags * 32, '\0');
    size_t got = file_.ReadAt(0, head.data(), head.size());
    auto damaged = [&](const std::string& what) { throw Error(path + " is damaged: " + what); };
    if (got < kTagTable) damaged("its header is cut short");
    // The block size in bytes at byte 22 is used when it is a sane multiple of 512. Otherwise the
    // pages-per-block at byte 20 times 512 is tried, so a header with 0 at byte 22 and 2 at byte
    // 20 gives 1024.
    uint32_t bs = Le16(head, 22);
    if (bs == 0 || bs % kPage != 0 || bs > 32768) bs = uint32_t(Le16(head, 20)) * kPage;
    if (bs == 0 || bs % kPage != 0 || bs > 32768) damaged("its block size is not a multiple of 512 bytes");
    blockSize_ = bs;
    size_t tagCount = Le16(head, 28);
    // The entry length at byte 26 defaults to 32 when zero, and must be at least 21 bytes so that
    // the page number and name fields fit.
    size_t entryLen = uint8_t(head[26]) ? uint8_t(head[26]) : 32;
    if (tagCount > kMaxTags || entryLen < 21 || kTagTable + tagCount * entryLen > got)
        damaged("its tag table is not readable");
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Ansi();
    for (size_t i = 0; i < tagCount; ++i) {
        size_t e = kTagTable + i * entryLen;
        Tag t;
        t.headerPage = Le32(head, e);
        t.order.Name = CString(head, e + 4, 11);
        // At least 1024 bytes are read, so that a FOR expression at 762 is read even with 512-byte
        // blocks; only the first 260 must exist.
        std::string th(std::max<uint32_t>(bs, 1024), '\0');
        if (t.headerPage < kFirstPage || file_.ReadAt(uint64_t(t.headerPage) * kPage, th.data(), th.size()) < 260)
            damaged("the header of tag " + t.order.Name + " lies outside the file");
        uint8_t fmt = uint8_t(th[8]);
        t.type = th[9];
        t.order.KeyLength = Le16(th, 12);
        t.itemLen = Le16(th, 18);
        // A tag is unique when either format bit 0x40 or byte 23 says so. A descending tag has bit
        // 0x08, and CompareKeys then negates every comparison.
        t.order.Unique = (fmt & 0x40) != 0 || th[23] != 0;
        t.order.Descending = (fmt & 0x08) != 0;
        t.order.KeyExpression = CString(th, 24, 220);
        if (th[245] != 0) t.order.ForExpression = CString(th, 762, 220);
        // Each block gives 8 bytes to its count and link and 4 to the trailing word, so 1024-byte
        // blocks with 16-byte entries fit (1024 - 12) / 16 = 63 keys. The header's own figure is
        // capped to this.
        int fit = t.itemLen > 0 ? int((bs - 12) / uint32_t(t.itemLen)) : 0;
        t.maxKeys = std::min<int>(Le16(th, 14), fit);
        if (t.type != 'C' && t.type != 'N' && t.type != 'D')
            throw Error(path + ": tag " + t.order.Name + " (key \"" + t.order.KeyExpression + "\") has keys of type '" +
                        std::string(1, t.type) + "', which Varnock does not maintain");
        // A numeric key is always 12 bytes and a date key 8; only character keys take their length
        // from the header.
        int wantLen = t.type == 'N' ? 12 : t.type == 'D' ? 8 : t.order.KeyLength;
        // At least two keys per block are needed so that splitting a full block leaves keys in
        // both halves, and each entry must hold its 4-byte pointer plus the key.
        if (t.order.KeyLength <= 0 ||
            t.order.KeyLength != wantLen || t.itemLen < t.order.KeyLength + 4 || t.itemLen % 4 != 0 ||
            t.maxKeys < 2)
            damaged("the header of tag " + t.order.Name + " is not readable");
        t.order.KeyType = t.type == 'C' ? XbaseValue::Character : t.type == 'N' ? XbaseValue::Numeric : XbaseValue::Date;
        // Wraps parse errors so the message names the tag, the expression and its role.
        auto parse = [&](const std::string& text, const char* what) {
            try {
                return XbaseExpression::Parse(text, ctx.Fields, ctx.Alias, cp);
            } catch (const Error& err) {
                throw Error(path + ": tag " + t.order.Name + " has the " + what + " \"" + text +
                            "\", which Varnock cannot evaluate: " + err.what());
            }
        };
        t.key.emplace(parse(t.order.KeyExpression, "key expression"));
        // A key expression of another type than the header's would encode keys of the wrong width
        // or order, so it is refused at open.
        if (t.key->ResultType() != t.order.KeyType)
            throw Error(path + ": tag " + t.order.Name + " has the key expression \"" + t.order.KeyExpression +
                        "\", whose value does not have the tag's key type");
        if (!t.order.ForExpression.empty()) {
            t.filter.emplace(parse(t.order.ForExpression, "FOR expression"));
            if (t.filter->ResultType() != XbaseValue::Logical)
                throw Error(path + ": tag " + t.order.Name + " has the FOR expression \"" + t.order.ForExpression +
                            "\", which is not a condition");
        }
        orders_.push_back(t.order);
        tags_.push_back(std::move(t));
    }
}

// Always throws IndexDamaged naming the tag. Callers such as Load and Parse use it to stop a
// change before it writes anything.
void MdxFile::Damaged(size_t tag, const std::string& what) const {
    throw IndexDamaged(Path() + ": the index of tag " + tags_[tag].order.Name + " is damaged (" + what +
                "); reindex the table");
}

// The read must return the whole block; a partial block at the file's end counts as outside the
// file.
std::string MdxFile::ReadBlock(size_t tag, uint32_t page) const {
    std::string b(blockSize_, '\0');
    if (page < kFirstPage || file_.ReadAt(uint64_t(page) * kPage, b.data(), b.size()) != b.size())
        Damaged(tag, "page " + std::to_string(page) + " lies outside the file");
    return b;
}

std::string MdxFile::ReadTagHeader(size_t tag) const {
    // The same at-least-1024-byte read as at open, so callers can read the FOR expression; bytes
    // past a short file stay zero.
    std::string b(std::max<uint32_t>(blockSize_, 1024), '\0');
    if (file_.ReadAt(uint64_t(tags_[tag].headerPage) * kPage, b.data(), b.size()) < 260)
        Damaged(tag, "its header lies outside the file");
    return b;
}

// The count at byte 0, the link at byte 4, then `count` entries of itemLen bytes from byte 8. Each
// entry is a 4-byte pointer followed by KeyLength key bytes; the padding is ignored.
Node MdxFile::Parse(size_t tag, const std::string& block, uint32_t page) const {
    const Tag& t = tags_[tag];
    Node n;
    uint32_t count = Le32(block, 0);
    n.link = Le32(block, 4);
    size_t item = size_t(t.itemLen);
    // The most entries that fit after the 8-byte prefix; a larger count would make the entries run
    // past the block.
    if (count > (blockSize_ - 8) / item)
        Damaged(tag, "page " + std::to_string(page) + " counts " + std::to_string(count) + " keys");
    size_t end = 8 + count * item;
    // A node is interior when a nonzero word follows its last entry. With 1024-byte blocks and
    // 16-byte entries, 63 entries end at byte 1016, and the word at 1016 is read. A full block
    // with no room for that word parses as a leaf.
    n.leaf = end + 4 > blockSize_ || Le32(block, end) == 0;
    for (size_t i = 0; i < count; ++i) {
        n.ptr.push_back(Le32(block, 8 + i * item));
        n.keys.push_back(block.substr(8 + i * item + 4, size_t(t.order.KeyLength)));
    }
    if (!n.leaf) n.ptr.push_back(Le32(block, end));
    return n;
}

// Starts from a zeroed block, so a leaf always ends with the zero word Parse expects, and padding
// bytes are zero. The caller must keep keys within maxKeys, which Rebalance does by splitting
// first.
std::string MdxFile::Serialize(size_t tag, const Node& node) const {
    const Tag& t = tags_[tag];
    std::string b(blockSize_, '\0');
    PutLe32(b, 0, uint32_t(node.keys.size()));
    PutLe32(b, 4, node.link);
    size_t item = size_t(t.itemLen);
    for (size_t i = 0; i < node.keys.size(); ++i) {
        PutLe32(b, 8 + i * item, node.ptr[i]);
        std::memcpy(b.data() + 8 + i * item + 4, node.keys[i].data(), size_t(t.order.KeyLength));
    }
    // The extra child goes in the word after the last entry; for an interior node with no keys,
    // that is byte 8.
    if (!node.leaf) PutLe32(b, 8 + node.keys.size() * item, node.ptr.back());
    return b;
}

int MdxFile::CompareKeys(const Tag& t, std::string_view a, std::string_view b) const {
    int c;
    if (t.type == 'N') {
        c = CompareNumberKeys(a, b);
    } else if (t.type == 'D') {
        double x = DateKeyValue(a), y = DateKeyValue(b);
        c = x < y ? -1 : x > y ? 1 : 0;
    } else {
        // Character keys compare as unsigned bytes over the key length. Both keys have that
        // length, because EncodeKey pads and cuts, and Parse takes KeyLength bytes.
        c = Sign(std::memcmp(a.data(), b.data(), a.size()));
    }
    // Descending order is a plain negation, so every search, split check and sort in this file
    // follows it.
    return t.order.Descending ? -c : c;
}

std::string MdxFile::EncodeKey(const Tag& t, const XbaseValue& v) const {
    if (t.type == 'N') return MdxNumberKey(v.n);
    // A blank date (day 0) is keyed as 0.0, so it sorts before every real date; any other day is
    // shifted by kJulianOfDayZero into a Julian day number.
    if (t.type == 'D') return DateKey(v.day == 0 ? 0.0 : double(v.day + kJulianOfDayZero));
    std::string k = v.s;
    // Longer values are cut and shorter ones padded with blanks, so "AB" with key length 4 becomes
    // "AB  ".
    k.resize(size_t(t.order.KeyLength), ' ');
    return k;
}

// tags_.at throws for an order number past the last tag.
std::optional<std::string> MdxFile::KeyOf(size_t order, const XbaseRecord& record) {
    const Tag& t = tags_.at(order);
    // A record failing the FOR condition has no key in the tag; PlanChange and the rebuild then
    // leave it out of the tree.
    if (t.filter && !t.filter->Evaluate(record).b) return std::nullopt;
    return EncodeKey(t, t.key->Evaluate(record));
}

// Reads the tree straight from the file, not through a change. Keys reach `fn` in tree order, left
// to right, and returning false from `fn` ends the walk at once.
void MdxFile::ForEachKey(size_t order, const std::function<bool(std::string_view, uint32_t)>& fn) {
    std::string th = ReadTagHeader(order);
    PageWalk walk;
    // Iterative walk: a stack of (node, next child).
    struct Frame {
        Node node;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto push = [&](uint32_t page) {
        if (PageFault fault = walk.Enter(page, stack.size()); fault != PageFault::None)
            Damaged(order, "the tree " + PageFaultText(fault, page));
        stack.push_back({Parse(order, ReadBlock(order, page), page), 0});
    };
    // The root page comes from the tag header as stored in the file.
    push(Le32(th, 0));
    // The first leaf sets the depth; any leaf at another stack depth is damage, as every leaf of a
    // B-tree lies on the same level.
    int leafDepth = -1;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.node.leaf) {
            if (leafDepth < 0) leafDepth = int(stack.size());
            else if (leafDepth != int(stack.size())) Damaged(order, "its leaves lie at different depths");
            for (size_t i = 0; i < f.node.keys.size(); ++i)
                if (!fn(f.node.keys[i], f.node.ptr[i])) return;
            stack.pop_back();
            continue;
        }
        if (f.next >= f.node.ptr.size()) {
            stack.pop_back();
            continue;
        }
        // Children are taken one at a time, so the stack never holds more than one path from the
        // root.
        uint32_t child = f.node.ptr[f.next++];
        push(child);
    }
}

// Descends from `page` along first children down to a leaf, appending one step per level with idx
// 0.
void MdxFile::DescendLeftmost(TreeEdit& s, size_t tag, Trail& path, uint32_t page) {
    Descent down;
    // The Descent is first fed the pages already on the path, so a child pointing back to one of
    // them counts as a loop.
    for (const Step& st : path) Take(down, tag, st.page);
    for (;;) {
        Take(down, tag, page);
        Step st{page, Load(s, tag, page), 0, false};
        bool leaf = st.node.leaf;
        if (!leaf && st.node.ptr.empty()) Damaged(tag, "page " + std::to_string(page) + " has no children");
        page = leaf ? 0 : st.node.ptr[0];
        path.push_back(std::move(st));
        if (leaf) return;
    }
}

// Moves the path to the next leaf; false at the last one.
bool MdxFile::NextLeaf(TreeEdit& s, size_t tag, Trail& path) {
    // Climbs from the leaf's parent towards the root until some ancestor has a child to the right
    // of the one followed, then descends along first children from there.
    size_t d = path.size() - 1;
    while (d > 0) {
        Step& parent = path[d - 1];
        if (parent.idx + 1 < parent.node.ptr.size()) {
            if (std::any_of(path.begin() + long(d), path.end(), [](const Step& st) { return st.changed; }))
                return false;  // never leave changed pages behind
            // The steps below the ancestor are dropped before its idx moves on, so the path again
            // names one leaf and the ancestors above it.
            path.resize(d);
            ++parent.idx;
            DescendLeftmost(s, tag, path, parent.node.ptr[parent.idx]);
            return true;
        }
        --d;
    }
    return false;
}

// Returns the path to the first entry not before (key, recno) in index order. The leaf step's idx
// is that position, which may equal the leaf's size when no such entry is there.
MdxFile::Trail MdxFile::LowerBound(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno) {
    const Tag& t = tags_[tag];
    Trail path;
    Descent down;
    uint32_t page = s.State(tag).root;
    for (;;) {
        Take(down, tag, page);
        Step st{page, Load(s, tag, page), 0, false};
        if (st.node.leaf) {
            path.push_back(std::move(st));
            break;
        }
        if (st.node.ptr.empty()) Damaged(tag, "page " + std::to_string(page) + " has no children");
        const auto& keys = st.node.keys;
        // Binary search over the interior keys by key alone: i is the first child whose last key
        // is not below `key`.
        size_t i = size_t(std::lower_bound(keys.begin(), keys.end(), key, [&](const std::string& a, const std::string& b) {
                              return CompareKeys(t, a, b) < 0;
                          }) - keys.begin());
        if (i < keys.size() && CompareKeys(t, keys[i], key) == 0) {
            // A run of children ending with this key: the record number
            // decides, by the last entry of each child.
            size_t hi = i;
            while (hi < keys.size() && CompareKeys(t, keys[hi], key) == 0) ++hi;
            while (i < hi) {
                size_t mid = i + (hi - i) / 2;
                // down.Depth() is the number of levels already descended, so LastEntry's own
                // descent gets only the remaining depth budget.
                std::optional<Entry> e = LastEntry(s, tag, st.node.ptr[mid], down.Depth());
                // An empty child has no last entry and so never counts as before the target; the
                // search stops at it.
                if (e && Before(t, e->key, e->recno, key, recno)) i = mid + 1;
                else hi = mid;
            }
        }
        st.idx = i;
        page = st.node.ptr[i];
        path.push_back(std::move(st));
    }
    for (;;) {
        Step& leaf = path.back();
        size_t pos = 0;
        while (pos < leaf.node.keys.size() && Before(t, leaf.node.keys[pos], leaf.node.ptr[pos], key, recno)) ++pos;
        leaf.idx = pos;
        if (pos < leaf.node.keys.size()) return path;
        // Equal keys may go on in the next leaf.
        Trail next = path;
        // At the last leaf of the tree, the position past its end is the answer.
        if (!NextLeaf(s, tag, next)) return path;
        const Node& n = next.back().node;
        // The next leaf is taken only when its first entry is not after the target, so a run of
        // equal keys spanning leaves is followed.
        if (n.keys.empty() || Before(t, key, recno, n.keys[0], n.ptr[0])) return path;
        path = std::move(next);
    }
}

// The last entry under `page`, `above` levels below the root: a descent of
// its own over the levels left (a way back up into the path loops until
// they run out).
std::optional<Entry> MdxFile::LastEntry(TreeEdit& s, size_t tag, uint32_t page, size_t above) {
    // The budget is what remains of kMaxTreeDepth after the levels above `page`; at 0 the first
    // Take already fails.
    Descent down(kMaxTreeDepth > above ? kMaxTreeDepth - above : 0);
    for (;;) {
        Take(down, tag, page);
        Node n = Load(s, tag, page);
        if (n.leaf) {
            if (n.keys.empty()) return std::nullopt;
            // The last entry of a leaf is the largest in index order, and so the largest of the
            // whole subtree along this rightmost path.
            return Entry{n.keys.back(), n.ptr.back()};
        }
        if (n.ptr.empty()) Damaged(tag, "page " + std::to_string(page) + " has no children");
        // The rightmost child holds the largest entries below an interior node.
        page = n.ptr.back();
    }
}

// Record number 0 comes before every real record (the rebuild numbers them from 1), so the path
// lands on the first entry with this key if there is one.
bool MdxFile::Contains(TreeEdit& s, size_t tag, const std::string& key) {
    Trail path = LowerBound(s, tag, key, 0);
    const Step& leaf = path.back();
    if (leaf.idx < leaf.node.keys.size()) return CompareKeys(tags_[tag], leaf.node.keys[leaf.idx], key) == 0;
    // The lower bound may lie past the leaf's end, and the first key of the next leaf then
    // decides.
    if (!NextLeaf(s, tag, path)) return false;
    const Node& n = path.back().node;
    return !n.keys.empty() && CompareKeys(tags_[tag], n.keys[0], key) == 0;
}

void MdxFile::Insert(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno) {
    // Inserting at the lower bound keeps equal keys in record-number order.
    Trail path = LowerBound(s, tag, key, recno);
    Step& leaf = path.back();
    size_t pos = leaf.idx;
    leaf.node.keys.insert(leaf.node.keys.begin() + long(pos), key);
    leaf.node.ptr.insert(leaf.node.ptr.begin() + long(pos), recno);
    leaf.changed = true;
    std::optional<std::string> last;
    // Only a new last entry changes the key that bounds this leaf in its parent.
    if (pos + 1 == leaf.node.keys.size()) last = key;
    Rebalance(s, tag, path, last);
}

void MdxFile::Remove(TreeEdit& s, size_t tag, const std::string& key, uint32_t recno) {
    const Tag& t = tags_[tag];
    Trail path = LowerBound(s, tag, key, recno);
    Step& leaf = path.back();
    size_t pos = leaf.idx;
    // The entry at the lower bound must match the record number and the key exactly, or the tree
    // does not hold this record under this key.
    if (pos >= leaf.node.keys.size() || leaf.node.ptr[pos] != recno || CompareKeys(t, leaf.node.keys[pos], key) != 0) {
        // A unique tag keeps one record per key and leaves the others out;
        // any other tag that lacks the key no longer matches the table.
        if (t.order.Unique) return;
        // A non-unique tag missing the entry is out of step with the table; the change fails with
        // StaleIndexMessage's text and writes nothing.
        throw Error(StaleIndexMessage(BaseName(Path()), t.order.Name, recno));
    }
    leaf.node.keys.erase(leaf.node.keys.begin() + long(pos));
    leaf.node.ptr.erase(leaf.node.ptr.begin() + long(pos));
    leaf.changed = true;
    std::optional<std::string> last;
    // Removing the leaf's last entry makes the one before it the new bound for the parent. A leaf
    // left empty is released by Rebalance instead.
    if (pos == leaf.node.keys.size() && !leaf.node.keys.empty()) last = leaf.node.keys.back();
    Rebalance(s, tag, path, last);
}

// Writes the changed nodes of `path` bottom-up: splits full nodes, drops
// empty ones, and keeps every parent key equal to the last key of its child.
// `last` is the new last key of the leaf when it changed.
void MdxFile::Rebalance(TreeEdit& s, size_t tag, Trail& path, std::optional<std::string> last) {
    const Tag& t = tags_[tag];
    TagState& ts = s.State(tag);
    bool removed = false, split = false;
    std::string leftLast;
    uint32_t rightPage = 0;
    // The tag header's page count at byte 4 moves by one block's worth of pages, 2 per block when
    // blocks are 1024 bytes.
    auto setSize = [&](int delta) {
        PutLe32(ts.block, 4, uint32_t(int64_t(Le32(ts.block, 4)) + int64_t(delta) * int64_t(Factor())));
        ts.changed = true;
    };
    // Goes from the leaf up to the root. removed, split, leftLast, rightPage and last carry one
    // level's outcome to its parent.
    for (size_t d = path.size(); d-- > 0;) {
        Step& st = path[d];
        Node& n = st.node;
        if (d + 1 < path.size()) {
            size_t c = st.idx;
            if (removed) {
                // Key c was the removed child's bound, so it goes with the child. The next child's
                // own key still bounds it, so nothing above changes.
                if (c + 1 < n.ptr.size()) {
                    n.ptr.erase(n.ptr.begin() + long(c));
                    n.keys.erase(n.keys.begin() + long(c));
                    last.reset();
                } else {
                    n.ptr.pop_back();
                    if (!n.keys.empty()) {
                        last = n.keys.back();
                        n.keys.pop_back();
                    }
                }
                st.changed = true;
            } else if (split) {
                // The left half stays at the old page under the new key leftLast; the right half
                // is inserted after it and takes the old key c, which still bounds the entries now
                // on the right.
                n.keys.insert(n.keys.begin() + long(c), leftLast);
                n.ptr.insert(n.ptr.begin() + long(c) + 1, rightPage);
                // A new last key of the leaf now belongs to the right half, whose key is c + 1.
                // When the right half is the last child, there is no such key and `last` goes on
                // upward.
                if (last && c + 1 < n.keys.size()) {
                    n.keys[c + 1] = *last;
                    last.reset();
                }
                st.changed = true;
            } else if (last) {
                // When c is the last child, the node has no key for it, and `last` passes up to
                // the next level unchanged.
                if (c < n.keys.size()) {
                    if (n.keys[c] != *last) st.changed = true;
                    n.keys[c] = *last;
                    last.reset();
                }
            }
        }
        removed = split = false;
        if (!st.changed) {
            // An unchanged node with no new bound to pass up means no level above is affected, so
            // the remaining steps are not rewritten.
            if (!last) return;  // nothing above changes
            continue;
        }
        bool isRoot = d == 0;
        bool empty = n.leaf ? n.keys.empty() : n.ptr.empty();
        if (empty && !isRoot) {
            // The emptied block goes to the free list, and its parent drops the pointer at the
            // next level.
            s.Release(st.page);
            setSize(-1);
            removed = true;
            continue;
        }
        if (empty) n = Node{};  // an empty tree: the root is an empty leaf
        // A node holding one key more than maxKeys is split in two; a change never adds more than
        // one key per level.
        if (int(n.keys.size()) > t.maxKeys) {
            Node right;
            right.leaf = n.leaf;
            // Example: a full leaf of 64 keys gives 32 left and 32 right. For an interior node of
            // 64 keys and 65 children, key 32 moves up: the left keeps keys 0..31 and children
            // 0..32, and the right gets keys 33..63 and children 33..64.
            size_t m = n.keys.size() / 2;
            if (n.leaf) {
                right.keys.assign(n.keys.begin() + long(m), n.keys.end());
                right.ptr.assign(n.ptr.begin() + long(m), n.ptr.end());
                n.keys.resize(m);
                n.ptr.resize(m);
                leftLast = n.keys.back();
            } else {
                leftLast = n.keys[m];
                right.keys.assign(n.keys.begin() + long(m) + 1, n.keys.end());
                right.ptr.assign(n.ptr.begin() + long(m) + 1, n.ptr.end());
                n.keys.resize(m);
                n.ptr.resize(m + 1);
            }
            // The right half gets a new block linked to the page it was split from; the left half
            // keeps its page, so the parent's existing pointer to it stays right.
            rightPage = s.Allocate(st.page);
            setSize(1);
            right.link = st.page;
            s.EditBlock(rightPage) = Serialize(tag, right);
            split = true;
        }
        s.EditBlock(st.page) = Serialize(tag, n);
        // A split root gets a new root above it with the two halves as children and leftLast as
        // the only key, and the tree grows one level.
        if (isRoot && split) {
            Node root;
            root.leaf = false;
            root.ptr = {st.page, rightPage};
            root.keys = {leftLast};
            uint32_t page = s.Allocate(rightPage);
            setSize(1);
            root.link = rightPage;
            s.EditBlock(page) = Serialize(tag, root);
            ts.root = page;
            ts.changed = true;
        }
        // Seen only after removals have left the root with a single child; the tree then loses one
        // level.
        if (isRoot && !split && !n.leaf && n.keys.empty() && n.ptr.size() == 1) {
            // A root with one child gives way to the child.
            ts.root = n.ptr[0];
            s.Release(st.page);
            setSize(-1);
            ts.changed = true;
        }
    }
}

// Sets the tag header's first and last leaf and whether it has keys.
void MdxFile::UpdateLeafEnds(TreeEdit& s, size_t tag) {
    // Fills the tag state's tail buffer, which Finish writes at bytes 246 to 260 of the tag
    // header.
    TagState& ts = s.State(tag);
    const Node root = Load(s, tag, ts.root);
    // An interior root always has keys below it, because Rebalance releases empty nodes and
    // collapses a root with one child.
    const bool hasKeys = !root.leaf || !root.keys.empty();
    // The first and the last leaf, each at the end of a descent of its own.
    auto end = [&](bool last) {
        Descent down;
        uint32_t page = ts.root;
        Take(down, tag, page);
        Node below;
        for (const Node* n = &root; !n->leaf; n = &below) {
            if (n->ptr.empty()) Damaged(tag, "page " + std::to_string(page) + " has no children");
            page = last ? n->ptr.back() : n->ptr.front();
            Take(down, tag, page);
            below = Load(s, tag, page);
        }
        return page;
    };
    // For a tree that is a single leaf, both ends are the root page.
    const uint32_t first = end(false), lastPage = end(true);
    ts.block[246] = hasKeys ? 1 : 0;
    PutLe32(ts.block, 248, first);
    PutLe32(ts.block, 252, lastPage);
}

void MdxFile::PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) {
    // One TreeEdit serves all tags, so the free list, the file header and the blocks every tag
    // touches are shared and land in one plan.
    TreeEdit s(*this, file_, change_);
    for (size_t i = 0; i < tags_.size(); ++i) {
        // An absent before or after record, or a FOR condition that fails, gives no key. An
        // insert, a delete and a change of FOR result are thus all handled as a pair of optional
        // keys.
        std::optional<std::string> oldKey = before ? KeyOf(i, *before) : std::nullopt;
        std::optional<std::string> newKey = after ? KeyOf(i, *after) : std::nullopt;
        // Equal keys, including both absent, leave the tag untouched.
        if (oldKey == newKey) continue;
        // The old entry goes first, so a unique tag whose record keeps its key but moves in and
        // out of it can take the key again.
        if (oldKey) Remove(s, i, *oldKey, recno);
        // A unique tag keeps the first record with a key; a later record with the same key is left
        // out.
        if (newKey && !(tags_[i].order.Unique && Contains(s, i, *newKey))) Insert(s, i, *newKey, recno);
        TagState& ts = s.State(i);
        // Marked changed even without a root change, so Finish raises the update count and writes
        // the new leaf ends.
        ts.changed = true;
        UpdateLeafEnds(s, i);
    }
    s.Finish(plan);
}

// Rebuilds every tag from the records alone, ignoring the old trees and the free list. It writes
// fresh blocks from the first block after the tag table and cuts the file after the last one.
void MdxFile::PlanRebuild(RecordSource& records, IndexPlan& plan) {
    PageWork work(file_, change_);
    if (!work.Inside(0, kHeaderBytes)) throw Error(Path() + " is damaged: its header is cut short");
    std::string header = work.Read(0, kHeaderBytes);
    std::vector<std::vector<Entry>> entries(tags_.size());
    SourceRecord rec(records);
    // Record numbers are slots plus one, so record 1 is slot 0.
    for (uint32_t slot = 0; rec.Read(slot); ++slot) {
        for (size_t i = 0; i < tags_.size(); ++i)
            if (auto k = KeyOf(i, rec)) entries[i].push_back({std::move(*k), slot + 1});
    }
    std::set<uint32_t> headerPages;
    for (const Tag& t : tags_)
        for (uint32_t p = 0; p < HeaderSpan(); ++p) headerPages.insert(t.headerPage + p);
    uint32_t f = Factor();
    // Blocks start at the first multiple of the factor at or after page 4: page 4 for 1024-byte
    // blocks, page 6 for 3072-byte blocks.
    uint32_t next = (kFirstPage + f - 1) / f * f;
    auto allocate = [&]() {
        while (headerPages.count(next)) next += f;
        uint32_t p = next;
        next += f;
        return p;
    };
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        auto& es = entries[i];
        // A stable sort by key and record number; Before already breaks ties by record, so the
        // order is fully defined.
        std::stable_sort(es.begin(), es.end(), [&](const Entry& a, const Entry& b) {
            return Before(t, a.key, a.recno, b.key, b.recno);
        });
        // After sorting, the first entry of each key has the lowest record number, and std::unique
        // keeps exactly that one.
        if (t.order.Unique)
            es.erase(std::unique(es.begin(), es.end(),
                                 [&](const Entry& a, const Entry& b) { return CompareKeys(t, a.key, b.key) == 0; }),
                     es.end());
        // Leaves filled evenly, then each level of parents above them.
        struct Built {
            uint32_t page;
            std::string last;
        };
        std::vector<Built> level;
        uint32_t pages = 0;
        size_t per = size_t(t.maxKeys);
        // At least one leaf, so an empty tag still has an empty leaf as its root. With 100 keys
        // and 63 per block, two leaves are made.
        size_t leaves = std::max<size_t>(1, (es.size() + per - 1) / per);
        uint32_t firstLeaf = 0, lastLeaf = 0;
        for (size_t l = 0; l < leaves; ++l) {
            // Keys are spread evenly: 100 keys in 2 leaves give 50 each, not 63 and 37.
            size_t from = es.size() * l / leaves, to = es.size() * (l + 1) / leaves;
            Node n;
            for (size_t j = from; j < to; ++j) {
                n.keys.push_back(es[j].key);
                n.ptr.push_back(es[j].recno);
            }
            uint32_t page = allocate();
            ++pages;
            work.Put(uint64_t(page) * kPage, Serialize(i, n));
            level.push_back({page, n.keys.empty() ? std::string() : n.keys.back()});
            if (l == 0) firstLeaf = page;
            lastLeaf = page;
        }
        while (level.size() > 1) {
            // An interior node holds up to maxKeys keys and one child more. Example: 130 leaves
            // with 64 children per node give 3 parents of 43, 43 and 44 children.
            size_t fan = per + 1;
            size_t parents = (level.size() + fan - 1) / fan;
            std::vector<Built> up;
            for (size_t p = 0; p < parents; ++p) {
                size_t from = level.size() * p / parents, to = level.size() * (p + 1) / parents;
                Node n;
                n.leaf = false;
                for (size_t j = from; j < to; ++j) {
                    n.ptr.push_back(level[j].page);
                    // Each key is the last key of its child; the last child takes no key, as the
                    // parent one level up holds its bound.
                    if (j + 1 < to) n.keys.push_back(level[j].last);
                }
                uint32_t page = allocate();
                ++pages;
                work.Put(uint64_t(page) * kPage, Serialize(i, n));
                // A parent's bound is the last key of its last child, passed up for the next
                // level.
                up.push_back({page, level[to - 1].last});
            }
            level = std::move(up);
        }
        const uint64_t at = uint64_t(t.headerPage) * kPage;
        if (!work.Inside(at, kTagHeaderRead)) Damaged(i, "its header lies outside the file");
        std::string& head = work.Edit(at, kTagHeadBytes);
        // After the loop one node is left, and it is the root.
        PutLe32(head, 0, level[0].page);
        // The page count holds only tree blocks, in pages, matching what Check expects.
        PutLe32(head, 4, pages * f);
        head[20] = char(uint8_t(head[20]) + 1);
        std::string& tail = work.Edit(at + kTagTailAt, kTagTailBytes);
        // The has-keys flag at 246 is 0 only for a tag with no keys at all.
        tail[0] = es.empty() ? 0 : 1;
        PutLe32(tail, 248 - kTagTailAt, firstLeaf);
        PutLe32(tail, 252 - kTagTailAt, lastLeaf);
    }
    // The file's end is raised past every tag header's span, so headers placed after the last tree
    // block stay in the file.
    for (uint32_t hp : headerPages) next = std::max(next, (hp + f) / f * f);
    PutLe32(header, 32, next);
    // The rebuild left no free blocks, so the free list is empty.
    PutLe32(header, 36, 0);
    PutLe32(header, 40, 0);
    PutToday(header, 44);
    work.Edit(0, kHeaderBytes) = header;
    const uint64_t length = uint64_t(next) * kPage;
    // Blocks of the old trees past the new end are cut off.
    if (work.End() > length) work.CutTo(length);
    work.Finish(plan);
}

// Reports faults as text instead of throwing, covering the header, every tag's tree, the free list
// and pages owned by nothing. With `records`, it also compares each tag's keys with the table.
std::vector<std::string> MdxFile::Check(RecordSource* records) {
    std::vector<std::string> faults;
    std::string header(48, '\0');
    if (file_.ReadAt(0, header.data(), header.size()) != header.size()) return {Path() + ": the header is cut short"};
    // The header's next free page doubles as the count of pages the file should have; any page at
    // or past it counts as outside.
    uint32_t pageCount = Le32(header, 32);
    uint32_t f = Factor();
    if (uint64_t(pageCount) * kPage > file_.Size())
        faults.push_back(Path() + ": the header counts " + std::to_string(pageCount) +
                         " pages but the file is shorter");
    std::map<uint32_t, std::string> owner;  // page -> what holds it
    // Each page may have one owner. A second claim reports both owners and returns false, so the
    // caller skips that page's subtree or ends the free list there.
    auto claim = [&](uint32_t page, const std::string& who) {
        if (page < kFirstPage || page >= pageCount) {
            faults.push_back(Path() + ": " + who + " uses page " + std::to_string(page) + " outside the file's pages");
            return false;
        }
        auto [it, fresh] = owner.emplace(page, who);
        if (!fresh) {
            faults.push_back(Path() + ": page " + std::to_string(page) + " is used by " + it->second + " and by " + who);
            return false;
        }
        return true;
    };
    for (const Tag& t : tags_) claim(t.headerPage, "the header of tag " + t.order.Name);

    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        std::string who = "tag " + t.order.Name;
        std::string th;
        try {
            th = ReadTagHeader(i);
        } catch (const Error& e) {
            faults.push_back(e.what());
            continue;
        }
        // Faults before this point belong to other tags; the counts and leaf ends below are
        // checked only if this tag's walk added none.
        size_t before = faults.size();
        std::vector<Entry> keys;
        std::vector<uint32_t> leafPages;
        uint32_t pages = 0;
        int leafDepth = -1;
        // Each page of the tag once and no deeper than any tree can be: the
        // recursion below is bounded by the walk, a loop ends at its first
        // repeated page.
        PageWalk pageWalk;
        bool stopped = false;
        // Walks the subtree at `page`; returns its last key.
        std::function<std::optional<std::string>(uint32_t, int)> walk = [&](uint32_t page,
                                                                           int depth) -> std::optional<std::string> {
            if (stopped) return std::nullopt;
            ThrowIfCancelled();
            if (PageFault pf = pageWalk.Enter(page, size_t(depth)); pf != PageFault::None) {
                faults.push_back(Path() + ": " + who + " " + PageFaultText(pf, page));
                stopped = true;
                return std::nullopt;
            }
            // A page claimed twice within the same tag also ends here, so a subtree is never
            // walked twice.
            if (!claim(page, who)) return std::nullopt;
            ++pages;
            Node n;
            try {
                n = Parse(i, ReadBlock(i, page), page);
            } catch (const Error& e) {
                faults.push_back(e.what());
                return std::nullopt;
            }
            bool root = depth == 0;
            if (int(n.keys.size()) > t.maxKeys)
                faults.push_back(Path() + ": " + who + ", page " + std::to_string(page) + " holds more keys than a page may");
            if (n.leaf) {
                if (leafDepth < 0) leafDepth = depth;
                else if (leafDepth != depth) faults.push_back(Path() + ": " + who + " has leaves at different depths");
                if (n.keys.empty() && !root) faults.push_back(Path() + ": " + who + ", page " + std::to_string(page) + " is an empty leaf");
                leafPages.push_back(page);
                for (size_t k = 0; k < n.keys.size(); ++k) keys.push_back({n.keys[k], n.ptr[k]});
                if (n.keys.empty()) return std::nullopt;
                return n.keys.back();
            }
            // Key c bounds child c from above and child c + 1 from below.
            std::optional<std::string> last;
            for (size_t c = 0; c < n.ptr.size(); ++c) {
                size_t firstKey = keys.size();
                last = walk(n.ptr[c], depth + 1);
                // low means child c's last key is above its bound, key c. high means its first key
                // is below the previous bound, key c - 1. Either breaks the search order that
                // LowerBound relies on.
                bool low = c < n.keys.size() && last && CompareKeys(t, *last, n.keys[c]) > 0;
                bool high = c > 0 && keys.size() > firstKey && CompareKeys(t, keys[firstKey].key, n.keys[c - 1]) < 0;
                if (low || high)
                    faults.push_back(Path() + ": " + who + ", page " + std::to_string(page) + " key " +
                                     std::to_string(low ? c : c - 1) + " does not separate its children's keys");
            }
            return last;
        };
        walk(Le32(th, 0), 0);
        // Over all leaves in order: each entry must follow the one before by key and record
        // number, and an exact repeat of both is also a fault. Only the first fault of each kind
        // is reported.
        for (size_t k = 1; k < keys.size(); ++k) {
            if (Before(t, keys[k].key, keys[k].recno, keys[k - 1].key, keys[k - 1].recno) ||
                (keys[k].recno == keys[k - 1].recno && keys[k].key == keys[k - 1].key)) {
                faults.push_back(Path() + ": " + who + " has keys out of order at key " + std::to_string(k + 1));
                break;
            }
            // In a unique tag, any two adjacent equal keys are a fault, whatever their records.
            if (t.order.Unique && CompareKeys(t, keys[k].key, keys[k - 1].key) == 0) {
                faults.push_back(Path() + ": " + who + " is UNIQUE but holds a key twice (records " +
                                 std::to_string(keys[k - 1].recno) + " and " + std::to_string(keys[k].recno) + ")");
                break;
            }
        }
        if (faults.size() == before) {
            if (Le32(th, 4) != pages * f)
                faults.push_back(Path() + ": " + who + " counts " + std::to_string(Le32(th, 4)) +
                                 " pages in its header but uses " + std::to_string(pages * f));
            // An empty walk leaves no leaves, and then the leaf ends are not compared.
            if (!leafPages.empty() && (Le32(th, 248) != leafPages.front() || Le32(th, 252) != leafPages.back()))
                faults.push_back(Path() + ": " + who + " names the wrong first or last leaf in its header");
        }
        if (!records) continue;
        // Each record's key, as the tag should hold it.
        std::vector<Entry> want;
        std::map<uint32_t, std::string> keyOfRecord;
        SourceRecord rec(*records);
        for (uint32_t slot = 0; rec.Read(slot); ++slot)
            if (auto k = KeyOf(i, rec)) keyOfRecord[slot + 1] = *k;
        // For a unique tag, only the held entries are checked against their records' keys; a
        // record whose key is absent is not reported, because a change may leave it out.
        if (t.order.Unique) {
            // dBASE keeps the first record of a key; a later change may leave
            // a key whose record was removed out until the next reindex.
            for (const Entry& e : keys) {
                auto it = keyOfRecord.find(e.recno);
                if (it == keyOfRecord.end() || CompareKeys(t, it->second, e.key) != 0)
                    faults.push_back(Path() + ": " + who + " holds a key for record " + std::to_string(e.recno) +
                                     " that is not the record's key");
            }
            continue;
        }
        std::vector<Entry> have = keys;
        auto byRec = [](const Entry& a, const Entry& b) { return a.recno < b.recno; };
        // Sorting the held entries by record number lets one merge pass compare them with the
        // record map, which is already ordered by record number.
        std::sort(have.begin(), have.end(), byRec);
        size_t h = 0;
        for (const auto& [recno, key] : keyOfRecord) {
            // Held entries whose record number comes before the next expected one have no key in
            // the table, for example a record that fails the FOR condition.
            while (h < have.size() && have[h].recno < recno) {
                faults.push_back(Path() + ": " + who + " holds a key for record " + std::to_string(have[h].recno) +
                                 ", which the tag should not hold");
                ++h;
            }
            if (h < have.size() && have[h].recno == recno) {
                if (CompareKeys(t, have[h].key, key) != 0)
                    faults.push_back(Path() + ": " + who + " holds a stale key for record " + std::to_string(recno));
                ++h;
                // After the first entry for a record, any further ones are reported once as a
                // duplicate and skipped.
                if (h < have.size() && have[h].recno == recno)
                    faults.push_back(Path() + ": " + who + " holds record " + std::to_string(recno) + " twice");
                while (h < have.size() && have[h].recno == recno) ++h;
            } else {
                faults.push_back(Path() + ": " + who + " lacks the key of record " + std::to_string(recno));
            }
        }
        for (; h < have.size(); ++h)
            faults.push_back(Path() + ": " + who + " holds a key for record " + std::to_string(have[h].recno) +
                             ", which the tag should not hold");
    }
    // The free list.
    uint32_t page = Le32(header, 36);
    while (page != 0) {
        // Claiming each free block also ends a looping free list, because a repeated page fails
        // its claim.
        if (!claim(page, "the free list")) break;
        std::string b(4, '\0');
        // Only the link word at byte 4 of each free block is read.
        file_.ReadAt(uint64_t(page) * kPage + 4, b.data(), 4);
        page = Le32(b, 0);
    }
    // With 512-byte blocks a tag header goes on into the page after it
    // (its FOR expression), unless the file uses that page otherwise.
    for (const Tag& t : tags_)
        for (uint32_t p = t.headerPage + f; p < t.headerPage + HeaderSpan(); p += f) owner.emplace(p, "a tag header");
    // Only pages the file has: a header may claim billions more.
    const uint64_t inFile = std::min<uint64_t>(pageCount, (file_.Size() + kPage - 1) / kPage);
    size_t strays = 0;
    // Only block starts are checked, from the first block at or after page 4; the other pages of a
    // block belong to it.
    for (uint64_t p = (kFirstPage + f - 1) / f * f; p < inFile; p += f)
        if (!owner.count(uint32_t(p)) && ++strays <= 20)
            faults.push_back(Path() + ": page " + std::to_string(p) + " belongs to no tag and is not free");
    if (strays > 20) faults.push_back(Path() + ": and " + std::to_string(strays - 20) + " more such pages");
    return faults;
}

}  // namespace

// Opening reads and checks the header, the tag table and every tag's header and expressions, and
// throws on any of them.
std::unique_ptr<IndexFile> OpenMdxFile(const std::string& path, const IndexContext& ctx) {
    return std::make_unique<MdxFile>(path, ctx);
}

// Builds a whole new file in memory: header, tag table, and for each tag a header followed by an
// empty root leaf. Tags are laid out in the order given.
std::string MdxImage(const std::string& tableName, const std::vector<MdxTagDef>& tags, const IndexContext& ctx,
                     int blockSize) {
    if (blockSize < 512 || blockSize % 512 != 0 || blockSize > 32768)
        throw Error("An .mdx block size must be a multiple of 512 bytes");
    if (tags.empty() || tags.size() > kMaxTags) throw Error("An .mdx holds from 1 to 47 tags");
    uint32_t f = uint32_t(blockSize) / kPage;
    uint32_t bs = uint32_t(blockSize);
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Ansi();
    // With 512-byte blocks, the first tag header goes at page 4; with 1024-byte blocks also at 4;
    // with 1536-byte blocks at 6.
    uint32_t next = (kFirstPage + f - 1) / f * f;
    std::string head(2048, '\0');
    head[0] = 2;
    PutToday(head, 1);
    // The table name is upper-cased and cut to 16 bytes at byte 4; the rest stays zero.
    std::string name = ToUpperAscii(tableName).substr(0, 16);
    std::memcpy(head.data() + 4, name.data(), name.size());
    PutLe16(head, 20, uint16_t(f));
    PutLe16(head, 22, uint16_t(bs));
    head[24] = 1;
    head[25] = 48;
    head[26] = 32;
    // Tag count at byte 28, as the constructor reads it.
    PutLe16(head, 28, uint16_t(tags.size()));
    head[30] = char(tags.size() + 1);
    head[31] = 0x1B;
    std::vector<std::pair<uint32_t, std::string>> blocks;
    // Tag entries form a binary tree by name: left, right, parent (1-based).
    std::vector<int> left(tags.size()), right(tags.size()), parent(tags.size());
    for (size_t i = 1; i < tags.size(); ++i) {
        size_t at = 0;
        for (;;) {
            // Names compare upper-cased; an equal name goes to the right.
            bool less = ToUpperAscii(tags[i].Name) < ToUpperAscii(tags[at].Name);
            int& slot = less ? left[at] : right[at];
            if (slot == 0) {
                slot = int(i) + 1;
                parent[i] = int(at) + 1;
                break;
            }
            at = size_t(slot - 1);
        }
    }
    for (size_t i = 0; i < tags.size(); ++i) {
        const MdxTagDef& d = tags[i];
        XbaseExpression key = XbaseExpression::Parse(d.KeyExpression, ctx.Fields, ctx.Alias, cp);
        // The FOR expression is parsed only to refuse one that does not parse; its result type is
        // not checked here.
        if (!d.ForExpression.empty()) XbaseExpression::Parse(d.ForExpression, ctx.Fields, ctx.Alias, cp);
        char type;
        int keyLen;
        switch (key.ResultType()) {
        case XbaseValue::Character:
            type = 'C';
            keyLen = d.KeyLength > 0 ? d.KeyLength : key.ResultLength();
            // A character key must have a fixed length from 1 to 100, given or taken from the
            // expression's result length.
            if (keyLen <= 0 || keyLen > 100) throw Error("The key of tag " + d.Name + " has no fixed length up to 100");
            break;
        case XbaseValue::Numeric: type = 'N'; keyLen = 12; break;
        case XbaseValue::Date: type = 'D'; keyLen = 8; break;
        default: throw Error("The key of tag " + d.Name + " is not text, a number or a date");
        }
        // Entries are the key plus 4 bytes, rounded up to four: a 10-byte key gives 16, a number
        // 16, a date 12.
        int item = (keyLen + 4 + 3) / 4 * 4;
        uint32_t span = std::max<uint32_t>(f, 2);
        // Each tag header takes at least two pages, and its empty root block follows at once. With
        // 512-byte blocks the first tag gets header 4, root 6, and the next tag starts at 7; with
        // 1024-byte blocks, header 4, root 6, next at 8.
        uint32_t hp = next, root = next + span;
        next = root + f;
        size_t e = kTagTable + i * 32;
        PutLe32(head, e, hp);
        std::string tagName = ToUpperAscii(d.Name).substr(0, 10);
        // The tag name is upper-cased and cut to 10 bytes at byte 4 of the entry; the constructor
        // reads up to 11.
        std::memcpy(head.data() + e + 4, tagName.data(), tagName.size());
        head[e + 15] = 0x10;
        head[e + 16] = char(left[i]);
        head[e + 17] = char(right[i]);
        head[e + 18] = char(parent[i]);
        head[e + 19] = 0x02;
        head[e + 20] = type;
        std::string th(std::max<uint32_t>(bs, 1024), '\0');
        PutLe32(th, 0, root);
        // The tag's page count covers its one root block (f pages); the header is not counted, as
        // in Check and the rebuild.
        PutLe32(th, 4, f);
        th[8] = char(0x10 | (d.Descending ? 0x08 : 0) | (d.Unique ? 0x40 : 0));
        th[9] = type;
        th[11] = 0x1B;
        PutLe16(th, 12, uint16_t(keyLen));
        // The same bound the constructor computes, so a new file opens with maxKeys equal to
        // (block size - 12) / item length.
        PutLe16(th, 14, uint16_t((bs - 12) / uint32_t(item)));
        PutLe16(th, 16, type == 'D' ? 1 : 0);
        PutLe16(th, 18, uint16_t(item));
        th[20] = 1;
        th[23] = d.Unique ? 1 : 0;
        std::string expr = d.KeyExpression.substr(0, 220);
        std::memcpy(th.data() + 24, expr.data(), expr.size());
        // The empty tree's only leaf is the root, so the first and last leaf both name it, and the
        // has-keys byte at 246 stays 0.
        PutLe32(th, 248, root);
        PutLe32(th, 252, root);
        PutToday(th, 257);
        bool plainField = false;
        for (const XbaseField& fd : ctx.Fields)
            if (ToUpperAscii(fd.Name) == ToUpperAscii(d.KeyExpression)) plainField = true;
        th[480] = plainField ? 1 : 0;
        if (!d.ForExpression.empty()) {
            th[245] = 1;
            std::string fe = d.ForExpression.substr(0, 220);
            std::memcpy(th.data() + 762, fe.data(), fe.size());
        }
        th.resize(bs < 1024 ? 1024 : bs);
        blocks.push_back({hp, th});
        // An all-zero block has count 0 and a zero word after it, so it parses as an empty leaf.
        blocks.push_back({root, std::string(bs, '\0')});
    }
    PutLe32(head, 32, next);
    PutToday(head, 44);
    // The file ends right after the last tag's root block, which is also the next free page
    // written at byte 32.
    std::string bytes(uint64_t(next) * kPage, '\0');
    std::memcpy(bytes.data(), head.data(), head.size());
    for (const auto& [page, b] : blocks) std::memcpy(bytes.data() + uint64_t(page) * kPage, b.data(), b.size());
    return bytes;
}

void CreateMdx(const std::string& path, const std::string& tableName, const std::vector<MdxTagDef>& tags,
               const IndexContext& ctx, int blockSize) {
    // The whole image is built before anything is written, so an invalid tag definition throws
    // before the file is touched.
    ReplaceFileAtomically(path, MdxImage(tableName, tags, ctx, blockSize));
}

}  // namespace engine
