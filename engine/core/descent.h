// Bounds for walking a tree of pages read from a file that may be damaged or
// hostile: a path from the root never gets deeper than any real tree of the
// formats can be, and never enters a page twice; a walk over a whole tree
// reaches every page at most once. Format-free: pages are named by whatever
// number the format's pointers hold (a block number or a file offset), and
// each format words its own refusal from the fault returned here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace engine {

// Deeper than a tree of 2^32 pages of two entries each; every index format
// kept here stays far below it.
inline constexpr size_t kMaxTreeDepth = 64;

enum class PageFault { None, TooDeep, Revisited };

// "is deeper than any index tree can be" / "reaches page N twice": the
// tail of a sentence about the tree.
inline std::string PageFaultText(PageFault fault, uint64_t page) {
    switch (fault) {
        case PageFault::TooDeep: return "is deeper than any index tree can be (a loop of pages?)";
        case PageFault::Revisited: return "reaches page " + std::to_string(page) + " twice (a loop of pages?)";
        case PageFault::None: break;
    }
    return {};
}

// One path from the root down. Enter each page as it is taken.
class Descent {
public:
    explicit Descent(size_t maxDepth = kMaxTreeDepth) : max_(maxDepth) {}
    PageFault Enter(uint64_t page) {
        if (taken_.size() >= max_) return PageFault::TooDeep;
        if (!taken_.insert(page).second) return PageFault::Revisited;
        return PageFault::None;
    }
    size_t Depth() const { return taken_.size(); }

private:
    size_t max_;
    std::unordered_set<uint64_t> taken_;
};

// A walk over many pages (a whole tree, a chain of leaves or free pages):
// each page once. `depth` is the level of the page in the walk, checked
// against the same limit as a descent.
class PageWalk {
public:
    explicit PageWalk(size_t maxDepth = kMaxTreeDepth) : max_(maxDepth) {}
    PageFault Enter(uint64_t page, size_t depth = 0) {
        if (depth >= max_) return PageFault::TooDeep;
        if (!seen_.insert(page).second) return PageFault::Revisited;
        return PageFault::None;
    }
    bool Seen(uint64_t page) const { return seen_.count(page) != 0; }
    size_t Count() const { return seen_.size(); }

private:
    size_t max_;
    std::unordered_set<uint64_t> seen_;
};

}  // namespace engine
