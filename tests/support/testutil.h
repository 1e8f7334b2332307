// Helpers shared by the test binaries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// At the start of a GoogleTest test that reads the corpus: skips it, naming
// the folder, when the corpus is not there.
#define VARNOCK_REQUIRE_CORPUS()                                                        \
    do {                                                                                \
        if (!::testutil::CorpusAvailable())                                             \
            GTEST_SKIP() << "corpus of real tables not found at " << ::testutil::CorpusDir() \
                         << " (set VARNOCK_CORPUS to its folder)";                      \
    } while (0)

// Tests that drive a program through a pseudo-terminal skip, saying why, where
// none can be opened (a chroot without /dev/pts, say); VARNOCK_REQUIRE_PTY=1
// makes that a failure instead.
#define VARNOCK_REQUIRE_PTY()                                                           \
    do {                                                                                \
        const std::string whyNoPty = ::testutil::PseudoTerminalMissing();               \
        if (!whyNoPty.empty()) {                                                        \
            if (::testutil::PseudoTerminalRequired()) FAIL() << whyNoPty;               \
            GTEST_SKIP() << whyNoPty;                                                   \
        }                                                                               \
    } while (0)

namespace testutil {

// "" when a pseudo-terminal can be opened here, else what is missing.
std::string PseudoTerminalMissing();
bool PseudoTerminalRequired();

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // Path of a file inside the folder.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The corpus of real tables written by other programs: $VARNOCK_CORPUS when
// set, else ../shared/corpus beside the checkout. It is optional for a local
// run; tests that read it skip when it is missing (VARNOCK_REQUIRE_CORPUS).
std::string CorpusDir();
bool CorpusAvailable();
std::string CorpusPath(const std::string& relative);  // <corpus>/<relative>
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
void CopyFile(const std::string& from, const std::string& to);
// Copies a corpus table with its companion files (same name, any extension)
// into dir; returns the copy's path.
std::string CopyCorpusTable(const std::string& relative, const TempDir& dir);
// Runs a shell command; returns its exit status and fills out with stdout.
int RunCommand(const std::string& command, std::string* out = nullptr);
// Runs fn in a forked child process and waits for it. Returns the child's
// exit code: 0 when fn returned, 1 when it threw, the code it passed to
// _exit otherwise; 128 + the signal number when a signal ended it.
int RunInChild(const std::function<void()>& fn);
// Every file of a folder (not recursing) with its bytes, by name.
std::map<std::string, std::string> FolderBytes(const std::string& dir);

// The Debian python3 (with python3-dbf and python3-dbfread), not a pyenv one.
std::string SystemPython();

}  // namespace testutil
