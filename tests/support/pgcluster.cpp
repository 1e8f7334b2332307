#include "tests/support/pgcluster.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testutil.h"

namespace testutil {

namespace {

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string PgCluster::BinDir() {
    namespace fs = std::filesystem;
    if (fs::exists("/usr/lib/postgresql/15/bin/initdb")) return "/usr/lib/postgresql/15/bin";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl")) return bin.string();
    }
    return {};
}

bool PgCluster::Start(std::string& why) {
    const std::string bin = BinDir();
    if (bin.empty()) {
        why = "PostgreSQL server binaries not found";
        return false;
    }
    char tmpl[] = "/tmp/varnock-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why = "cannot make a temporary folder";
        return false;
    }
    dir_ = tmpl;
    dataDir_ = dir_ + "/data";
    socketDir_ = dir_ + "/sock";
    std::filesystem::create_directory(socketDir_);
    if (geteuid() == 0) {
        struct passwd* pw = getpwnam("nobody");
        if (!pw) {
            why = "running as root and there is no user 'nobody' to run the server";
            return false;
        }
        if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
            chown(socketDir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why = "cannot give the temporary folder to 'nobody'";
            return false;
        }
        runAs_ = "runuser -u nobody -- ";
    }

    // The watchdog stops the server when this process ends without Stop()
    // (a crash, an abort): it waits for the pipe to close.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    const std::string stop = runAs_ + Quote(bin + "/pg_ctl") + " -D " + Quote(dataDir_) +
                             " -m immediate -s stop >/dev/null 2>&1; rm -rf " + Quote(dir_);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        setsid();
        execl("/bin/sh", "sh", "-c", stop.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    watchdogPipe_ = fds[1];
    watchdog_ = pid;

    std::string log = dir_ + "/initdb.log";
    std::string initdb = runAs_ + Quote(bin + "/initdb") + " -D " + Quote(dataDir_) +
                         " -U postgres -A trust -E UTF8 --locale=C --no-sync >" + Quote(log) + " 2>&1";
    if (RunCommand(initdb) != 0) {
        why = "initdb failed: " + ReadFileBytes(log);
        return false;
    }
    std::string serverLog = dir_ + "/server.log";
    std::string start = runAs_ + Quote(bin + "/pg_ctl") + " -D " + Quote(dataDir_) + " -l " + Quote(serverLog) +
                        " -w -s -o " +
                        Quote("-c listen_addresses='' -p 5432 -k " + socketDir_ + " -c fsync=off") +
                        " start >/dev/null 2>&1";
    if (RunCommand(start) != 0) {
        why = "the server did not start: " + ReadFileBytes(serverLog);
        return false;
    }
    return true;
}

void PgCluster::Stop() {
    if (watchdogPipe_ >= 0) {
        close(watchdogPipe_);  // the watchdog stops the server and removes the folder
        watchdogPipe_ = -1;
        int status;
        waitpid(watchdog_, &status, 0);
        watchdog_ = -1;
    } else if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
}

PgCluster::~PgCluster() { Stop(); }

std::string PgCluster::Connection() const {
    return "host=" + socketDir_ + " port=5432 user=postgres dbname=postgres";
}

}  // namespace testutil
