/*
 * Shared B-tree machinery for single-key index files, whose formats supply page layout, key
 * encoding, comparison and page allocation through Format hooks. Nodes caches pages parsed through
 * a PageWork and marks the ones to write back; Tree inserts and removes entries in those cached
 * nodes, splitting, merging and borrowing as pages overflow or empty; Cursor walks entries in key
 * order by keeping its path from the root. Index::PlanChange and PlanRebuild edit the tree, flush
 * changed pages into the work and finish it into an IndexPlan, with the header write added last.
 * The copies flag selects leaf-only trees, whose branch keys repeat the last key below them, over
 * trees whose entries sit once on any level.
 */
#include "engine/xbase/index/single_key_index.h"

#include <algorithm>
#include <set>

#include "engine/core/codepage.h"
#include "engine/core/descent.h"

namespace engine {
namespace single_key {

// ---------------------------------------------------------------- pages

Node& Nodes::Get(uint32_t ref) {
    auto it = nodes_.find(ref);
    if (it != nodes_.end()) return it->second.node;
    format_.CheckRef(ref);
    const uint64_t at = format_.OffsetOf(ref);
    const size_t size = format_.PageSize();
    // Reading through the work rather than the file makes pages written earlier in the same change
    // visible.
    if (!work_.Inside(at, size))
        throw IndexDamaged(format_.FilePath() + ": the page at offset " + std::to_string(at) + " is cut short");
    Node n = format_.ParseNode(ref, reinterpret_cast<const uint8_t*>(work_.Read(at, size).data()));
    // Keys within a page must already be in order, since the binary searches depend on it; order
    // across pages is checked by Walk.
    for (size_t i = 1; i < n.Items.size(); ++i)
        if (format_.Compare(n.Items[i - 1].Key, n.Items[i].Key) > 0)
            throw IndexDamaged(format_.FilePath() + ": the page at offset " + std::to_string(at) +
                               " holds its keys out of order");
    return nodes_.emplace(ref, Parsed{std::move(n)}).first->second.node;
}

uint32_t Nodes::Create() {
    uint32_t ref = format_.NewPage(work_);
    // A new page is never one this change has read as part of the tree.
    if (nodes_.count(ref) && !freed_.count(ref))
        throw IndexDamaged(format_.FilePath() + ": the next unused page, at offset " +
                           std::to_string(format_.OffsetOf(ref)) + ", is in use");
    // A page freed earlier in this change may be handed back, as the Clipper unused list does;
    // from here on it is live again.
    freed_.erase(ref);
    // The new page starts empty and marked changed, so Flush writes it even if nothing is added to
    // it.
    nodes_[ref] = Parsed{Node{}, true};
    return ref;
}

void Nodes::Free(uint32_t ref) {
    // Dropping the page from the cache keeps Flush from writing its old contents over what the
    // format's FreePage puts there, and freed_ lets Create accept the page again.
    freed_.insert(ref);
    nodes_.erase(ref);
    format_.FreePage(work_, ref);
}

void Nodes::Flush() {
    // Only pages marked changed are encoded and handed to the work; pages that were merely read
    // are left alone.
    for (const auto& [ref, parsed] : nodes_)
        if (parsed.changed) work_.Put(format_.OffsetOf(ref), format_.EncodeNode(parsed.node));
}

// ---------------------------------------------------------------- tree

namespace {

// A position below the entry count gives that entry's child; position Items.size() gives the
// trailing child.
uint32_t ChildAt(const Node& n, size_t i) { return i < n.Items.size() ? n.Items[i].Child : n.Right; }

void SetChildAt(Node& n, size_t i, uint32_t ref) {
    if (i < n.Items.size())
        n.Items[i].Child = ref;
    else
        n.Right = ref;
}

// First position whose key is greater than `key` (after equal keys).
size_t UpperPos(const Format& f, const Node& n, std::string_view key) {
    // With keys [B, D, D, F] and key D this gives 3, so a new D goes after the existing ones and
    // equal keys keep their insertion order.
    size_t lo = 0, hi = n.Items.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (f.Compare(key, n.Items[mid].Key) < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// First position whose key is not below `key` (before equal keys).
size_t LowerPos(const Format& f, const Node& n, std::string_view key) {
    // With keys [B, D, D, F] and key D this gives 1, the first D, so a search reaches every record
    // of a key.
    size_t lo = 0, hi = n.Items.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (f.Compare(n.Items[mid].Key, key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// In-order position in a tree, kept as the path from the root.
class Cursor {
public:
    // copies must match the tree: in leaf-only trees branch keys are skipped, while in other trees
    // they are entries in their own right.
    Cursor(Nodes& pages, const Format& f, bool copies) : pages_(pages), f_(f), copies_(copies) {}

    // At each level the path records the first position not below the key; in a branch, that
    // position's child holds the keys up to it. Settle then moves to the first real entry at or
    // after that point.
    void SeekLower(uint32_t root, std::string_view key) {
        path_.clear();
        uint32_t ref = root;
        for (;;) {
            Enter(ref);
            Node& n = pages_.Get(ref);
            size_t i = LowerPos(f_, n, key);
            path_.push_back({ref, i});
            if (n.Leaf()) break;
            ref = ChildAt(n, i);
        }
        Settle();
    }
    bool Valid() const { return !path_.empty(); }
    // The page is looked up again on each call, so the returned reference must not be kept across
    // edits.
    const Item& Current() { return pages_.Get(path_.back().ref).Items[path_.back().idx]; }
    // In a leaf the index simply advances, and Settle handles running off the end. A path stops on
    // a branch entry only in trees with entries on every level, where the next entry is the first
    // key of the next child's leftmost leaf.
    void Next() {
        Node& n = pages_.Get(path_.back().ref);
        if (n.Leaf()) {
            ++path_.back().idx;
        } else {
            size_t i = ++path_.back().idx;
            Descend(ChildAt(n, i));
        }
        Settle();
    }
    std::vector<Step>& Path() { return path_; }

private:
    // A cursor moving forward enters every page once, at most as deep as
    // any tree goes.
    void Enter(uint32_t ref) {
        if (PageFault f = walk_.Enter(ref, path_.size()); f != PageFault::None)
            throw IndexDamaged(pages_.Fmt().FilePath() + ": the tree " + PageFaultText(f, pages_.Fmt().OffsetOf(ref)));
    }
    // Follows first children, or the trailing child of an empty branch, down to a leaf, entering
    // each page at position 0.
    void Descend(uint32_t ref) {
        for (;;) {
            Enter(ref);
            path_.push_back({ref, 0});
            Node& n = pages_.Get(ref);
            if (n.Leaf()) return;
            ref = n.Items.empty() ? n.Right : n.Items[0].Child;
        }
    }
    // Moves up (and, for leaf-only trees, over to the next leaf) until the
    // path names an entry, or empties it at the end.
    void Settle() {
        while (!path_.empty()) {
            Step& top = path_.back();
            Node& n = pages_.Get(top.ref);
            // An entry at the top of the path is a stopping place if it lies in a leaf, or in any
            // page when branch keys are entries.
            if (top.idx < n.Items.size() && (n.Leaf() || !copies_)) return;
            // Past the end of a page the cursor pops to the parent, whose index already names the
            // entry or child after this one.
            if (n.Leaf() || !copies_) {
                path_.pop_back();
                continue;
            }
            // A branch page of a leaf-only tree: go on with its next child.
            if (top.idx < n.Items.size()) {
                // Stepping from child i to i + 1 reaches the trailing child when i + 1 equals the
                // entry count; after the trailing child the branch is finished and popped.
                ++top.idx;
                Descend(ChildAt(n, top.idx));
            } else {
                path_.pop_back();
            }
        }
    }

    Nodes& pages_;
    const Format& f_;
    bool copies_;
    std::vector<Step> path_;
    PageWalk walk_;
};

// Raises the damage error with the page's byte offset; every tree routine uses it for faults found
// on the way down.
[[noreturn]] void Refuse(const Format& f, PageFault fault, uint32_t ref) {
    throw IndexDamaged(f.FilePath() + ": the tree " + PageFaultText(fault, f.OffsetOf(ref)));
}

}  // namespace

// A sibling that is a page of the path itself (a damaged parent naming one
// page twice) would be merged into itself.
void Tree::RefuseOnPath(const std::vector<Step>& path, size_t level, uint32_t ref) const {
    // Only levels 0 to level are checked, the pages whose entries FixEmpty is about to rewrite.
    for (size_t k = 0; k <= level; ++k)
        if (path[k].ref == ref) Refuse(Pages.Fmt(), PageFault::Revisited, ref);
}

// A new entry always goes into a leaf, after any equal keys; overflow then splits pages upward
// along the recorded path.
void Tree::Insert(const std::string& key, uint32_t recno, bool appending) {
    const Format& f = Pages.Fmt();
    std::vector<Step> path;
    uint32_t ref = Root;
    bool atEnd = false;
    Descent descent;
    for (;;) {
        // Each page on the way down is checked by descent, which reports faults such as a page met
        // twice, before it is read.
        if (PageFault fault = descent.Enter(ref); fault != PageFault::None) Refuse(f, fault, ref);
        Node& n = Pages.Get(ref);
        size_t i = UpperPos(f, n, key);
        if (n.Leaf()) {
            // atEnd records whether the key went after every key of its leaf, which during an
            // append marks the right edge of a sorted load.
            atEnd = i == n.Items.size();
            n.Items.insert(n.Items.begin() + ptrdiff_t(i), Item{key, recno, 0});
            Pages.Touch(ref);
            break;
        }
        // Branch steps remember the child position taken, which is where a split's separator is
        // later inserted.
        path.push_back({ref, i});
        ref = ChildAt(n, i);
    }
    // Splits repeat while the page just changed holds more than MaxItems. Each split adds one
    // entry to the parent, which may overflow in turn.
    while (Pages.Get(ref).Items.size() > f.MaxItems()) {
        uint32_t newRef = Pages.Create();
        Node& n = Pages.Get(ref);
        Node& r = Pages.Get(newRef);
        size_t size = n.Items.size();
        // Appending in key order (a rebuild) leaves full pages behind.
        bool packed = appending && atEnd;
        Item up;
        if (Copies && n.Leaf()) {
            // A leaf of a leaf-only tree keeps its first h entries and sends a copy of its new
            // last key up, pointing at the left page. With MaxItems 4 and 5 entries, h = 3 and the
            // right page gets 2; a packed split keeps 4 and moves 1.
            size_t h = packed ? size - 1 : (size + 1) / 2;
            r.Items.assign(n.Items.begin() + ptrdiff_t(h), n.Items.end());
            n.Items.resize(h);
            up = Item{n.Items.back().Key, 0, ref};
        } else {
            // Otherwise the entry at h moves up. With 5 entries, h = 2 keeps entries 0 and 1,
            // sends entry 2 up and moves 3 and 4 right; a packed split keeps 3 and moves 1. The
            // moved entry's child becomes the left page's trailing child, and the old trailing
            // child goes to the right page.
            size_t h = packed ? size - 2 : size / 2;
            up = n.Items[h];
            r.Items.assign(n.Items.begin() + ptrdiff_t(h) + 1, n.Items.end());
            r.Right = n.Right;
            n.Right = up.Child;
            n.Items.resize(h);
            up.Child = ref;
            // Branch keys of a leaf-only tree carry no record number.
            if (Copies) up.RecNo = 0;
        }
        Pages.Touch(ref);
        Pages.Touch(newRef);
        // Splitting the root grows the tree by one level: a new root gets one entry pointing at
        // the old page, with the new page as its trailing child.
        if (path.empty()) {
            uint32_t rootRef = Pages.Create();
            Node& root = Pages.Get(rootRef);
            root.Items.push_back(up);
            root.Right = newRef;
            Root = rootRef;
            return;
        }
        Step s = path.back();
        path.pop_back();
        Node& p = Pages.Get(s.ref);
        // Packed splits continue upward only while the separator lands at the end of its parent,
        // the right edge of the tree.
        atEnd = s.idx == p.Items.size();
        p.Items.insert(p.Items.begin() + ptrdiff_t(s.idx), up);
        // The separator takes the position that pointed at the split page and points at its left
        // half, so the position after it now names the new right page.
        SetChildAt(p, s.idx + 1, newRef);
        Pages.Touch(s.ref);
        ref = s.ref;
    }
}

bool Tree::Contains(const std::string& key) {
    Cursor c(Pages, Pages.Fmt(), Copies);
    c.SeekLower(Root, key);
    // The first key not below the given key is tested for equality; a unique index uses this to
    // keep only the first record of a key.
    return c.Valid() && Pages.Fmt().Compare(c.Current().Key, key) == 0;
}

bool Tree::Remove(const std::string& key, uint32_t recno) {
    const Format& f = Pages.Fmt();
    Cursor c(Pages, f, Copies);
    c.SeekLower(Root, key);
    // Equal keys may span several pages, so the cursor walks forward through them until it meets
    // the record number, a greater key or the end.
    for (;; c.Next()) {
        if (!c.Valid()) return false;
        const Item& it = c.Current();
        int r = f.Compare(it.Key, key);
        if (r > 0) return false;
        if (r == 0 && it.RecNo == recno) break;
    }
    // The cursor's path names the entry found; the removal routines edit this copy of it.
    std::vector<Step> path = c.Path();
    if (Copies)
        RemoveFromLeaf(path);
    else
        RemoveEntry(path);
    return true;
}

// Leaf-only trees: a branch key is the last key below it. A page that loses
// its last key hands the new last key up; an empty leaf leaves its parent.
void Tree::RemoveFromLeaf(std::vector<Step>& path) {
    size_t level = path.size() - 1;
    Node& leaf = Pages.Get(path[level].ref);
    size_t pos = path[level].idx;
    // Removing a leaf's last key changes the key its ancestors repeat, so this must be known
    // before the erase.
    bool wasLast = pos + 1 == leaf.Items.size();
    leaf.Items.erase(leaf.Items.begin() + ptrdiff_t(pos));
    Pages.Touch(path[level].ref);
    if (!leaf.Items.empty()) {
        if (wasLast) NewLastKey(path, level, leaf.Items.back().Key);
        return;
    }
    // An empty root leaf is simply an empty index.
    if (level == 0) return;  // the index is empty
    Step& ps = path[level - 1];
    Node& p = Pages.Get(ps.ref);
    Pages.Free(path[level].ref);
    std::optional<std::string> newLast;
    // A leaf reached through entry i loses that parent entry, key and pointer together, and the
    // keys it covered fall to the next child, whose bound already lies above them.
    if (ps.idx < p.Items.size()) {
        p.Items.erase(p.Items.begin() + ptrdiff_t(ps.idx));
    } else {
        // A leaf that was the trailing child is replaced by the last entry's child. That entry's
        // key was the last key below the parent, so it becomes the parent's new last key and is
        // passed up.
        p.Right = p.Items.back().Child;
        newLast = p.Items.back().Key;
        p.Items.pop_back();
    }
    Pages.Touch(ps.ref);
    if (newLast) NewLastKey(path, level - 1, *newLast);
    // The parent may now be empty too.
    FixEmpty(path, level - 1);
}

void Tree::NewLastKey(const std::vector<Step>& path, size_t level, const std::string& key) {
    // Walks upward from the parent level. The first step that goes through an entry, rather than
    // the trailing child, names the branch key bounding this subtree; if every step is a trailing
    // child, the subtree is the right edge and no key repeats it.
    for (size_t k = level; k-- > 0;) {
        const Step& s = path[k];
        Node& n = Pages.Get(s.ref);
        if (s.idx < n.Items.size()) {
            n.Items[s.idx].Key = key;
            Pages.Touch(s.ref);
            return;
        }
    }
}

// Trees with entries on every level: a branch entry is replaced by the last
// entry before it, taken from a leaf.
void Tree::RemoveEntry(std::vector<Step>& path) {
    {
        Step top = path.back();
        Node& n = Pages.Get(top.ref);
        // A leaf entry is simply erased; an emptied page is repaired below.
        if (n.Leaf()) {
            n.Items.erase(n.Items.begin() + ptrdiff_t(top.idx));
            Pages.Touch(top.ref);
        } else {
            // A branch entry is replaced by its predecessor, the last entry of the rightmost leaf
            // under its left child, so the branch keeps its entry count.
            uint32_t ref = n.Items[top.idx].Child;
            Descent descent;
            // The descent is seeded with the path already walked, so a page that leads back into
            // it is refused.
            for (const Step& s : path) descent.Enter(s.ref);
            for (;;) {
                if (PageFault fault = descent.Enter(ref); fault != PageFault::None) Refuse(Pages.Fmt(), fault, ref);
                Node& m = Pages.Get(ref);
                // Each step records the trailing position, the child taken next, which FixEmpty
                // later uses to find the page's place in its parent.
                path.push_back({ref, m.Items.size()});
                if (m.Leaf()) break;
                ref = m.Right;
            }
            Node& leaf = Pages.Get(path.back().ref);
            Item pred = leaf.Items.back();
            leaf.Items.pop_back();
            Pages.Touch(path.back().ref);
            // The owner page is fetched again after the leaf's edit before its entry is
            // overwritten.
            Node& owner = Pages.Get(top.ref);
            owner.Items[top.idx].Key = pred.Key;
            owner.Items[top.idx].RecNo = pred.RecNo;
            Pages.Touch(top.ref);
        }
    }
    // Repair starts at the deepest page on the path, the leaf that lost an entry.
    FixEmpty(path, path.size() - 1);
}

// A page left without entries (a leaf, or a branch with one child) is
// merged into a sibling with the parent's entry between them, or borrows one
// through the parent when the sibling is full; a parent that loses its last
// entry the same way in turn. An empty branch root gives way to its child.
// In leaf-only trees the parent's key is the last key below its left side,
// so it moves with that side.
void Tree::FixEmpty(std::vector<Step>& path, size_t level) {
    const Format& f = Pages.Fmt();
    for (;; --level) {
        uint32_t eref = path[level].ref;
        Node& e = Pages.Get(eref);
        // A page that still has entries ends the repair, since no page above it lost one.
        if (!e.Items.empty()) return;
        if (level == 0) {
            // An empty branch root has only its trailing child, which becomes the root; an empty
            // leaf root is kept as an empty index.
            if (!e.Leaf()) {
                Root = e.Right;
                Pages.Free(eref);
            }
            return;
        }
        const Step& ps = path[level - 1];
        Node& p = Pages.Get(ps.ref);
        size_t j = ps.idx;
        Pages.Touch(ps.ref);
        // When the empty page is child j below an entry, the right sibling at j + 1 is used;
        // otherwise the empty page is the trailing child and the left sibling is used.
        if (j < p.Items.size()) {
            uint32_t sref = ChildAt(p, j + 1);
            RefuseOnPath(path, level, sref);
            Node& s = Pages.Get(sref);
            Item sep = p.Items[j];
            Pages.Touch(sref);
            // Merge: the separator comes down in front of the sibling's entries, carrying the
            // empty page's only child, and the parent's entry goes, so position j names the
            // sibling. Example: separator K over empty e with child x, and sibling [A, ...], gives
            // [K→x, A, ...].
            if (s.Items.size() < f.MaxItems()) {
                s.Items.insert(s.Items.begin(), Item{sep.Key, sep.RecNo, e.Right});
                p.Items.erase(p.Items.begin() + ptrdiff_t(j));
                Pages.Free(eref);
            } else {
                // Borrow: the separator comes down into the empty page, the sibling's first child
                // becomes the empty page's trailing child, and the sibling's first entry replaces
                // the separator.
                e.Items.push_back(Item{sep.Key, sep.RecNo, e.Right});
                e.Right = s.Items.front().Child;
                p.Items[j].Key = s.Items.front().Key;
                p.Items[j].RecNo = s.Items.front().RecNo;
                s.Items.erase(s.Items.begin());
                Pages.Touch(eref);
            }
        } else {
            uint32_t sref = p.Items[j - 1].Child;
            RefuseOnPath(path, level, sref);
            Node& s = Pages.Get(sref);
            Item sep = p.Items[j - 1];
            Pages.Touch(sref);
            if (s.Items.size() < f.MaxItems()) {
                // Merge to the left: the separator goes after the sibling's entries with the
                // sibling's old trailing child, the empty page's child becomes the sibling's
                // trailing child, and the sibling becomes the parent's trailing child.
                s.Items.push_back(Item{sep.Key, sep.RecNo, s.Right});
                s.Right = e.Right;
                p.Items.pop_back();
                p.Right = sref;
                Pages.Free(eref);
            } else {
                // Borrow from the left: the separator enters the empty page pointing at the
                // sibling's trailing child, and the sibling's last entry replaces the separator,
                // leaving its child as the sibling's new trailing child.
                e.Items.insert(e.Items.begin(), Item{sep.Key, sep.RecNo, s.Right});
                p.Items[j - 1].Key = s.Items.back().Key;
                p.Items[j - 1].RecNo = s.Items.back().RecNo;
                s.Right = s.Items.back().Child;
                s.Items.pop_back();
                Pages.Touch(eref);
            }
        }
    }
}

// ---------------------------------------------------------------- index

std::string Index::Fail(const std::string& what) const { return file_.Path() + ": " + what; }

void Index::ParseExpressions(const std::string& key, const std::string& forExpr, const IndexContext& ctx) {
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Ansi();
    try {
        key_.emplace(XbaseExpression::Parse(key, ctx.Fields, ctx.Alias, cp));
    } catch (const Error& e) {
        throw Error(Fail("the key expression " + key + " cannot be kept: " + e.what()));
    }
    // A FOR expression of spaces only counts as no FOR clause.
    if (forExpr.find_first_not_of(' ') != std::string::npos) {
        try {
            for_.emplace(XbaseExpression::Parse(forExpr, ctx.Fields, ctx.Alias, cp));
        } catch (const Error& e) {
            throw Error(Fail("the FOR expression " + forExpr + " cannot be kept: " + e.what()));
        }
        // The FOR clause must be a condition, since KeyOf reads its result as a logical.
        if (for_->ResultType() != XbaseValue::Logical)
            throw Error(Fail("the FOR expression " + forExpr + " is not a condition"));
    }
}

void Index::SetOrder(int keyLength, bool unique, bool descending) {
    std::string name = BaseName(file_.Path());
    size_t dot = name.rfind('.');
    IndexOrder o;
    // The order is named after the file without its extension: "CUST.NTX" gives "CUST", while a
    // name whose only dot leads it is kept whole.
    o.Name = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    o.KeyExpression = key_->Text();
    o.ForExpression = for_ ? for_->Text() : std::string();
    o.KeyType = key_->ResultType();
    o.KeyLength = keyLength;
    o.Unique = unique;
    o.Descending = descending;
    // These files always hold exactly one order.
    orders_.assign(1, o);
}

std::string Index::ShowKey(std::string_view key) const {
    // Trailing padding is dropped and control bytes become '?', so a key of "AB" padded with
    // spaces shows as "AB" in quotes.
    std::string s(key);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    for (char& c : s)
        if (uint8_t(c) < 0x20) c = '?';
    return "\"" + s + "\"";
}

std::optional<std::string> Index::KeyOf(size_t, const XbaseRecord& record) {
    // A record that the FOR clause rejects has no key and is left out of the index.
    if (for_ && !for_->Evaluate(record).b) return std::nullopt;
    return EncodeKey(key_->Evaluate(record));
}

std::string Index::HeaderBytes(PageWork* work, size_t size, const std::string& tooShort) {
    // With a work, the whole first page is read as the pending change sees it and then cut to size
    // bytes.
    if (work) {
        if (!work->Inside(0, PageSize())) throw IndexDamaged(Fail(tooShort));
        return work->Read(0, PageSize()).substr(0, size);
    }
    std::string h(size, '\0');
    if (file_.ReadAt(0, h.data(), size) < size) throw IndexDamaged(Fail(tooShort));
    return h;
}

uint64_t Index::RebuildPage(PageWork& work) const {
    // Rebuild pages are zeroed pages appended at the work's current end, one after another.
    const uint64_t at = work.End();
    work.Put(at, std::string(PageSize(), '\0'));
    return at;
}

void Index::ForEachKey(size_t, const std::function<bool(std::string_view key, uint32_t recno)>& fn) {
    // The header is reloaded on each call, so a root moved since opening is followed.
    LoadHeader(nullptr);
    std::map<uint32_t, bool> pages;
    // Without a fault list, Walk throws on the first fault.
    Walk(fn, nullptr, &pages);
}

bool Index::ForEachKeyFrom(size_t, std::string_view from,
                           const std::function<bool(std::string_view key, uint32_t recno)>& fn) {
    LoadHeader(nullptr);
    PageWork work(file_, nullptr);
    Nodes pages(*this, work);
    Cursor c(pages, *this, copies_);
    // Starts at the first key not below from and calls fn in key order until it returns false or
    // the keys run out.
    c.SeekLower(root_, from);
    for (; c.Valid(); c.Next()) {
        const Item& it = c.Current();
        if (!fn(it.Key, it.RecNo)) break;
    }
    return true;
}

void Index::PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) {
    // A missing record, or one the FOR clause rejects, gives no key.
    std::optional<std::string> oldKey = before ? KeyOf(0, *before) : std::nullopt;
    std::optional<std::string> newKey = after ? KeyOf(0, *after) : std::nullopt;
    // Equal keys, or no key on either side, leave the index as it is, and nothing is planned.
    if (oldKey == newKey) return;
    PageWork work(file_, change_);
    // The header is read through the work, like the pages, so the tree is walked from the root as
    // this change sees it.
    LoadHeader(&work);
    Nodes pages(*this, work);
    Tree tree{pages, root_, copies_};
    bool changed = false;
    if (oldKey) {
        changed = tree.Remove(*oldKey, recno);
        // A unique index leaves out every record after the first of a key.
        if (!changed && !orders_[0].Unique) throw Error(StaleIndexMessage(BaseName(file_.Path()), orders_[0].Name, recno));
    }
    // A unique index keeps the first record of a key and leaves the others
    // out, as its owners do.
    if (newKey && !(orders_[0].Unique && tree.Contains(*newKey))) {
        tree.Insert(*newKey, recno, false);
        changed = true;
    }
    // A unique index may end with nothing changed, when the old key was left out and the new key
    // is already present.
    if (!changed) return;
    // Changed pages go into the work first, the work then records its writes into the plan, and
    // the header write comes last, after the pages it points to.
    pages.Flush();
    work.Finish(plan);
    EmitHeader(plan);
}

void Index::PlanRebuild(RecordSource& records, IndexPlan& plan) {
    struct Entry {
        std::string key;
        uint32_t recno;
    };
    std::vector<Entry> entries;
    SourceRecord rec(records);
    // Record numbers are 1-based: slot 0 is record 1.
    for (uint32_t slot = 0; rec.Read(slot); ++slot) {
        std::optional<std::string> k = KeyOf(0, rec);
        if (k) entries.push_back({std::move(*k), slot + 1});
    }
    // The stable sort keeps equal keys in record order, so a unique index keeps the lowest record
    // number of each key.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return Compare(a.key, b.key) < 0; });
    // The file is written anew after its header (whatever its bookkeeping
    // said: a rebuild is how a damaged index is mended).
    PageWork work(file_, change_);
    // Cutting to one page keeps only the header; every tree page is then appended afresh.
    work.CutTo(PageSize());
    ResetForRebuild();
    rebuilding_ = true;
    // Clears rebuilding_ however the function ends, an exception included, so later NewPage calls
    // go back to normal allocation.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{rebuilding_};
    Nodes pages(*this, work);
    // The first page created is the root, an empty leaf.
    root_ = pages.Create();
    Tree tree{pages, root_, copies_};
    const std::string* last = nullptr;
    for (const Entry& e : entries) {
        if (orders_[0].Unique && last && Compare(*last, e.key) == 0) continue;
        // Keys arrive in order, so each insert lands at the right edge and splits leave packed
        // pages behind.
        tree.Insert(e.key, e.recno, true);
        last = &e.key;
    }
    pages.Flush();
    PutRebuiltHeader(work);
    work.CutTo(work.End());
    work.Finish(plan);
}

void Index::Walk(const std::function<bool(std::string_view, uint32_t)>& fn, std::vector<std::string>* faults,
                 std::map<uint32_t, bool>* pages) {
    // leafDepth holds the level of the first leaf met, and last holds the greatest key passed to
    // fn so far, across the whole walk.
    int leafDepth = -1;
    std::string last;
    bool haveLast = false, stop = false;
    WalkNode(root_, 0, leafDepth, nullptr, nullptr, fn, faults, *pages, last, haveLast, stop);
}

void Index::WalkNode(uint32_t ref, int depth, int& leafDepth, const std::string* lo, const std::string* hi,
                     const std::function<bool(std::string_view, uint32_t)>& fn, std::vector<std::string>* faults,
                     std::map<uint32_t, bool>& pages, std::string& last, bool& haveLast, bool& stop) {
    auto fault = [&](const std::string& what) {
        // Without a fault list the first fault throws; with one, faults are gathered and the walk
        // carries on where it can.
        if (!faults) throw Error(Fail(what));
        faults->push_back(Fail(what));
    };
    ThrowIfCancelled();
    std::string where = "the page at offset " + std::to_string(OffsetOf(ref));
    if (size_t(depth) >= kMaxTreeDepth) return fault("the tree " + PageFaultText(PageFault::TooDeep, ref));
    // A page met twice means a loop or a page shared by two parents, and it is not read again.
    if (pages.count(ref)) return fault(where + " is reached twice in the tree");
    pages[ref] = true;
    Node n;
    try {
        n = ReadNode(ref);
    } catch (const Error& e) {
        // A page that cannot be read is recorded as a fault and its subtree is skipped.
        if (!faults) throw;
        faults->push_back(e.what());
        return;
    }
    if (n.Leaf()) {
        // Every leaf must sit on the level of the first leaf found.
        if (leafDepth < 0)
            leafDepth = depth;
        else if (leafDepth != depth)
            fault(where + " is a leaf on another level than the first leaf");
    } else if (copies_ && n.Items.empty()) {
        fault(where + " is a branch page without keys");
    }
    for (size_t i = 0; i <= n.Items.size(); ++i) {
        if (!n.Leaf()) {
            // In a leaf-only tree, child i holds the keys between the keys of entries i - 1 and i.
            // Other trees pass the parent's bounds down unchanged and rely on the running order
            // check.
            const std::string* clo = copies_ && i > 0 ? &n.Items[i - 1].Key : lo;
            const std::string* chi = copies_ && i < n.Items.size() ? &n.Items[i].Key : hi;
            WalkNode(ChildAt(n, i), depth + 1, leafDepth, clo, chi, fn, faults, pages, last, haveLast, stop);
            if (stop) return;
        }
        if (i == n.Items.size()) break;
        const Item& it = n.Items[i];
        // Branch keys of a leaf-only tree are bounds only: they are range-checked but never passed
        // to fn.
        if (copies_ && !n.Leaf()) {
            if ((lo && Compare(it.Key, *lo) < 0) || (hi && Compare(it.Key, *hi) > 0))
                fault(where + " has the branch key " + ShowKey(it.Key) + " outside the range its parent gives");
            continue;
        }
        if ((lo && Compare(it.Key, *lo) < 0) || (hi && Compare(it.Key, *hi) > 0))
            fault(where + " holds the key " + ShowKey(it.Key) + " outside the range its parent gives");
        // In-order visiting makes last the previous entry even across pages, so any decrease is a
        // fault.
        if (haveLast && Compare(last, it.Key) > 0)
            fault(where + " holds the key " + ShowKey(it.Key) + " after the greater key " + ShowKey(last));
        if (it.RecNo == 0) fault(where + " holds the key " + ShowKey(it.Key) + " without a record number");
        last = it.Key;
        haveLast = true;
        // fn returning false stops the whole walk through the stop flag.
        if (!fn(it.Key, it.RecNo)) {
            stop = true;
            return;
        }
    }
}

std::vector<std::string> Index::Check(RecordSource* records) {
    std::vector<std::string> faults;
    try {
        LoadHeader(nullptr);
    } catch (const Error& e) {
        // A damaged header ends the check with that single fault, since the tree cannot be
        // located.
        return {e.what()};
    }
    std::vector<std::pair<std::string, uint32_t>> entries;
    std::map<uint32_t, bool> pages;
    Walk(
        [&](std::string_view k, uint32_t r) {
            entries.emplace_back(std::string(k), r);
            return true;
        },
        &faults, &pages);
    // The pages reached go to the format's own check, which for Clipper files matches them against
    // the unused list.
    CheckPages(pages, faults);
    bool unique = orders_[0].Unique;
    // Entries arrive in key order, so duplicates in a unique index sit next to each other.
    if (unique)
        for (size_t i = 1; i < entries.size(); ++i)
            if (Compare(entries[i - 1].first, entries[i].first) == 0)
                faults.push_back(Fail("the unique index holds the key " + ShowKey(entries[i].first) + " twice"));
    if (records) {
        SourceRecord rec(*records);
        std::vector<std::optional<std::string>> want;
        // want[i] is the key that record i + 1 should have, empty when the FOR clause leaves the
        // record out.
        for (uint32_t slot = 0; rec.Read(slot); ++slot) want.push_back(KeyOf(0, rec));
        std::vector<int> seen(want.size(), 0);
        std::set<std::string> present;
        for (const auto& [key, recno] : entries) {
            present.insert(key);
            std::string who = "record " + std::to_string(recno);
            // Record numbers outside the range 1 to the table's record count are reported and not
            // counted.
            if (recno == 0 || recno > want.size()) {
                faults.push_back(Fail("holds " + who + ", which the table does not have"));
                continue;
            }
            ++seen[recno - 1];
            if (!want[recno - 1])
                faults.push_back(Fail("holds " + who + ", which the FOR clause leaves out"));
            else if (*want[recno - 1] != key)
                faults.push_back(Fail("holds the key " + ShowKey(key) + " for " + who + ", whose key is " +
                                      ShowKey(*want[recno - 1])));
        }
        std::set<std::string> reported;
        for (size_t i = 0; i < want.size(); ++i) {
            std::string who = "record " + std::to_string(i + 1);
            if (seen[i] > 1) faults.push_back(Fail("holds " + who + " " + std::to_string(seen[i]) + " times"));
            if (!want[i] || seen[i] > 0) continue;
            // A unique index may lack a record whose key another record holds, so only a key
            // absent altogether is reported, and only once per key.
            if (!unique)
                faults.push_back(Fail("lacks the key " + ShowKey(*want[i]) + " of " + who));
            else if (!present.count(*want[i]) && reported.insert(*want[i]).second)
                faults.push_back(Fail("lacks the key " + ShowKey(*want[i]) + " of " + who +
                                      " (a unique index keeps the first record of each key)"));
        }
    }
    constexpr size_t kMaxFaults = 50;
    // Reports are capped at 50 plus a summary line: 73 faults give 50 reports and "and 23 more
    // faults".
    if (faults.size() > kMaxFaults) {
        size_t more = faults.size() - kMaxFaults;
        faults.resize(kMaxFaults);
        faults.push_back(Fail("and " + std::to_string(more) + " more faults"));
    }
    return faults;
}

}  // namespace single_key
}  // namespace engine
