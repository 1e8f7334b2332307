#include "tests/support/testutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
    char tmpl[] = "/tmp/varnock-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string CorpusDir() {
    const char* env = std::getenv("VARNOCK_CORPUS");
    return env && *env ? std::string(env) : std::string(VARNOCK_CORPUS);
}

bool CorpusAvailable() {
    std::error_code ec;
    return std::filesystem::is_directory(CorpusDir(), ec);
}

std::string PseudoTerminalMissing() {
    // What a pty.fork() or openpty() needs: the multiplexer, a granted and
    // unlocked pair, and the terminal side openable under /dev/pts.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return std::string("needs a pseudo-terminal, and none can be opened here (posix_openpt: ") +
               std::strerror(errno) + "; is devpts mounted at /dev/pts?)";
    std::string why;
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        why = std::string("needs a pseudo-terminal, and none can be set up here (") + std::strerror(errno) + ")";
    } else {
        const int side = open(name, O_RDWR | O_NOCTTY);
        if (side < 0)
            why = std::string("needs a pseudo-terminal, and its terminal side ") + name + " cannot be opened (" +
                  std::strerror(errno) + "; is devpts mounted at /dev/pts?)";
        else
            close(side);
    }
    close(master);
    return why;
}

bool PseudoTerminalRequired() {
    const char* v = std::getenv("VARNOCK_REQUIRE_PTY");
    return v != nullptr && std::string(v) == "1";
}

std::string CorpusPath(const std::string& relative) { return CorpusDir() + "/" + relative; }

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void CopyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

std::string CopyCorpusTable(const std::string& relative, const TempDir& dir) {
    std::string src = CorpusPath(relative);
    std::string folder = src.substr(0, src.find_last_of('/'));
    std::string base = src.substr(src.find_last_of('/') + 1);
    std::string stem = base.substr(0, base.find_last_of('.'));
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, stem.size() + 1, stem + ".") == 0) CopyFile(e.path().string(), dir.File(name));
    }
    return dir.File(base);
}

int RunCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunInChild(const std::function<void()>& fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 0;
        try {
            fn();
        } catch (...) {
            code = 1;
        }
        _exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::map<std::string, std::string> FolderBytes(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = ReadFileBytes(e.path().string());
    return out;
}

std::string SystemPython() { return "/usr/bin/python3"; }

}  // namespace testutil
