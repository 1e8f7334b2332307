// Progress of one long piece of work (a sort, a filter, a find, choosing an
// index order, an export) and the way to cancel it.
//
// The work runs on one thread and reports how far it got; any other thread
// may read that and ask it to stop. The work looks at Cancelled() now and
// then and, when asked, stops with engine::Cancelled, leaving what it was
// changing as it was before it began.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/types.h"

namespace engine {

class Cancelled : public Error {
public:
    Cancelled() : Error("The work was cancelled") {}
};

class Progress {
public:
    // A new piece of work of `total` steps; none done yet.
    void Start(uint64_t total) {
        done_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }
    void Set(uint64_t done) { done_.store(done, std::memory_order_relaxed); }
    void Advance(uint64_t steps) { done_.fetch_add(steps, std::memory_order_relaxed); }
    void Finish() { done_.store(total_.load(std::memory_order_relaxed), std::memory_order_relaxed); }
    uint64_t Done() const { return done_.load(std::memory_order_relaxed); }
    uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
    // Done as a share of the total, 0..1 (0 while the total is not known).
    double Fraction() const {
        uint64_t t = Total(), d = Done();
        return t == 0 ? 0.0 : d >= t ? 1.0 : double(d) / double(t);
    }

    // Asks the work to stop; any thread.
    void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool IsCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // Makes the token usable for the next piece of work.
    void Reset() {
        cancelled_.store(false, std::memory_order_relaxed);
        Start(0);
    }
    void ThrowIfCancelled() const {
        if (IsCancelled()) throw Cancelled();
    }

private:
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
    std::atomic<bool> cancelled_{false};
};

}  // namespace engine
