// A rewrite of a whole Paradox table (a change of its structure): the work
// runs inside one change of the table, with the table to this driver alone.
#include "engine/core/coding.h"
#include "engine/core/messages.h"
#include "engine/io/lock_release.h"
#include "engine/io/locks.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

void ParadoxDriver::RewriteWhole(const std::string& what, const std::function<void(Change&, File&, File*)>& work) {
    if (batch_) throw Error("Cannot " + what + " " + path_ + ": a batch of changes to the table is open");
    if (ReadOnly()) throw Error("Cannot modify a read-only table: " + path_);
    if (key_)
        throw Error("Cannot " + what + " " + path_ +
                    ": the table is protected by a password, and Varnock writes the new table only without one");
    // Every open of the table holds the open lock shared; the layout changes
    // under them all, so nobody else may have the table open.
    if (!db_.TryLock(locks::kOpenLockByte, 1, true))
        throw Error("Cannot " + what + " " + path_ + ": the table is open in another window or program; close it there first");
    LockRelease shared(db_, locks::kOpenLockByte, 1, LockRelease::To::Shared);
    // Every record's lock range at once: refused while a record is locked
    // elsewhere, and none can be locked there until the work is done.
    if (!db_.TryLock(kRecordLockBase, kRecordLockSpan, true))
        throw Error("Cannot " + what + " " + path_ + ": " + std::string(kRecordLocked));
    LockRelease records(db_, kRecordLockBase, kRecordLockSpan);
    {
        Change change(db_, path_);  // a change another program left half done is undone first
        CatchUpForRewrite();
        work(change, db_, mb_.IsOpen() ? &mb_ : nullptr);
        change.Commit();
    }
    held_.clear();
    // The files now hold another layout than the one read at open.
    ReadOnlyBecause("the table's structure was changed; open it again");
}

void ParadoxDriver::CatchUpForRewrite() {
    // The records as they are under the change lock (another program may
    // have written since the table was read); a table whose layout changed
    // is no longer the one the work was planned for.
    std::vector<uint8_t> fixed(0x58);
    db_.ReadExact(0, fixed.data(), fixed.size());
    if (Le16(fixed.data()) != recordSize_ || Le16(fixed.data() + 2) != headerSize_)
        throw Error(TableReplacedMessage(BaseName(path_)));
    Refresh();
}

}  // namespace engine::paradox
