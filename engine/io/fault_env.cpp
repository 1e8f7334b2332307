/*
 * Keeps one process-wide FaultEnv that numbers each file-changing call the io layer reports. At
 * the armed number it lets the call pass, fails it with an errno, or ends the process, optionally
 * after writing a write's first page. Arming resets the count and installs it; disarming removes
 * it only while it is the installed environment.
 */
#include "engine/io/fault_env.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "engine/io/env.h"

namespace engine {

namespace {

constexpr uint64_t kPage = 4096;

class FaultEnv final : public Env {
public:
    void Arm(const FaultPlan& plan) {
        plan_ = plan;
        calls_ = 0;
    }
    uint64_t Calls() const { return calls_.load(); }

    int BeforeChange(int fd, uint64_t offset, const void* buf, size_t n) override {
        // fetch_add returns the count before the increment, so the first call after Arm is number
        // 0.
        uint64_t call = calls_.fetch_add(1);
        if (call != plan_.At) return 0;
        switch (plan_.Act) {
        case FaultPlan::Count:
            return 0;
        case FaultPlan::Fail:
            return plan_.Errno ? plan_.Errno : EIO;
        case FaultPlan::CutAndExit:
            // What a kill inside a large write leaves: its first pages.
            if (buf && n > 0) {
                // Offset 5000, n 10000: the boundary is 8192, so 3192 bytes are written; a write
                // inside one page writes nothing.
                uint64_t boundary = (offset / kPage + 1) * kPage;
                if (boundary < offset + n) {
                    ssize_t r = ::pwrite(fd, buf, size_t(boundary - offset), off_t(offset));
                    (void)r;
                }
            }
            _exit(kFaultExitCode);
        case FaultPlan::Exit:
            _exit(kFaultExitCode);
        }
        return 0;
    }
    bool RealSyncs() const override { return plan_.RealSyncs; }

private:
    FaultPlan plan_;
    std::atomic<uint64_t> calls_{0};
};

FaultEnv& Faults() {
    static FaultEnv env;
    return env;
}

}  // namespace

void ArmFaultsForTesting(const FaultPlan& plan) {
    Faults().Arm(plan);
    InstallEnv(&Faults());
}

void DisarmFaultsForTesting() {
    if (CurrentEnv() == &Faults()) InstallEnv(nullptr);
}

uint64_t FaultCallsForTesting() { return Faults().Calls(); }

}  // namespace engine
