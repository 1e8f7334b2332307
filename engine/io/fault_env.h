// Fault injection for crash and full-disk tests, as an io environment
// (env.h). Every call that changes a file counts as one call, numbered from
// 0 since the last ArmFaultsForTesting. Not for production use.
#pragma once

#include <cstdint>

namespace engine {

struct FaultPlan {
    enum Action : uint8_t {
        Count,       // count the calls only
        Fail,        // call number `At` fails with `Errno` (once)
        Exit,        // the process ends (_exit(kFaultExitCode)) instead of call `At`
        CutAndExit,  // call `At`, a write, stops at the first 4 KiB page boundary
                     // inside it, then the process ends; other calls: as Exit
    };
    Action Act = Count;
    uint64_t At = 0;
    int Errno = 0;
    // false: fsync calls are counted but not made. A killed process loses
    // nothing that reached the page cache, so kill tests need no real fsync.
    bool RealSyncs = true;
};
inline constexpr int kFaultExitCode = 86;
// Installs the fault environment with `plan` (the count starts at 0).
void ArmFaultsForTesting(const FaultPlan& plan);
// Back to the plain calls.
void DisarmFaultsForTesting();
uint64_t FaultCallsForTesting();  // calls counted since the plan was armed

}  // namespace engine
