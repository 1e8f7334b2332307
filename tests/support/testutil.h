// Helpers shared by the test binaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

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

std::string CorpusPath(const std::string& relative);  // ../shared/corpus/<relative>
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
void CopyFile(const std::string& from, const std::string& to);
// Runs a shell command; returns its exit status and fills out with stdout.
int RunCommand(const std::string& command, std::string* out = nullptr);
// The Debian python3 (with python3-dbf and python3-dbfread), not a pyenv one.
std::string SystemPython();

}  // namespace testutil
