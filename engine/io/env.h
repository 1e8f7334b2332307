// The io layer's view of the calls that change files. File, the folder
// helpers and the journal make every create, write, fsync (of files and
// folders), truncate, rename and unlink through it, so that a test can put
// an environment of its own underneath (fault_env.h counts the calls and
// fails or ends the process at one). Without one, the calls are made as they
// are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

class Env {
public:
    virtual ~Env() = default;
    // Before a call that changes a file: 0 to make it, or the errno it fails
    // with. A write passes its descriptor, offset and bytes; the others pass
    // (-1, 0, nullptr, 0).
    virtual int BeforeChange(int fd, uint64_t offset, const void* buf, size_t n) = 0;
    // False: fsync calls are counted but not made.
    virtual bool RealSyncs() const = 0;
};

// The environment in force, or nullptr for the plain calls.
Env* CurrentEnv();
// Puts `env` underneath the io layer (nullptr: the plain calls again). The
// caller keeps it alive while it is installed.
void InstallEnv(Env* env);

}  // namespace engine
