// A throw-away PostgreSQL cluster for tests: Debian's server binaries, initdb
// in a temporary folder, a Unix socket only, trust authentication. When the
// test process runs as root the server runs as the unprivileged user
// "nobody" (initdb refuses root). The cluster is stopped and removed when the
// object goes, and by a watchdog process when the test process dies.
#pragma once

#include <string>
#include <sys/types.h>

namespace testutil {

class PgCluster {
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The folder of initdb and pg_ctl, or empty when the server is not
    // installed.
    static std::string BinDir();
    // Starts the cluster. False with a reason when it could not start.
    bool Start(std::string& why);
    void Stop();

    // A libpq connection string for the cluster's "postgres" database.
    std::string Connection() const;
    const std::string& SocketDir() const { return socketDir_; }

private:
    std::string dir_;
    std::string socketDir_;
    std::string dataDir_;
    std::string runAs_;  // "runuser -u nobody -- " when root
    int watchdogPipe_ = -1;
    pid_t watchdog_ = -1;
};

}  // namespace testutil

// At the start of a test suite's set-up: a missing server skips the tests on
// a developer's machine and fails them in CI (CI=true).
#define VARNOCK_REQUIRE_POSTGRES_BINARIES()                                                     \
    do {                                                                                        \
        if (::testutil::PgCluster::BinDir().empty()) {                                          \
            const char* ci = std::getenv("CI");                                                 \
            if (ci && std::string(ci) == "true")                                                \
                GTEST_FAIL() << "PostgreSQL server binaries not found in /usr/lib/postgresql/*/bin " \
                                "(install Debian's postgresql package)";                        \
            GTEST_SKIP() << "PostgreSQL server binaries not found in /usr/lib/postgresql/*/bin " \
                            "(install Debian's postgresql package to run these tests)";        \
        }                                                                                       \
    } while (0)
