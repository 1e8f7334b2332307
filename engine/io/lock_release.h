// Gives up a lock taken on a range of a file when the holder goes out of
// scope, whichever way the work ends.
#pragma once

#include <cstdint>

#include "engine/core/types.h"
#include "engine/io/file.h"

namespace engine {

class LockRelease {
public:
    enum class To { Unlocked, Shared };  // what the range goes back to
    LockRelease(File& f, uint64_t at, uint64_t length, To to = To::Unlocked)
        : file_(f), at_(at), length_(length), to_(to) {}
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;
    ~LockRelease() {
        try {
            if (to_ == To::Shared)
                file_.Lock(at_, length_, false);
            else
                file_.Unlock(at_, length_);
        } catch (const Error&) {
        }
    }

private:
    File& file_;
    uint64_t at_, length_;
    To to_;
};

}  // namespace engine
