// Opening tables from the command line: the file check, the regional
// settings and the password provider.
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/localesettings.h"
#include "engine/core/session.h"

namespace cli {

namespace {

// The directory part of a name runs up to and including its last "/".
void SplitPath(const std::string& path, std::string& dir, std::string& file) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        file = path;
    } else {
        dir = path.substr(0, slash + 1);
        file = path.substr(slash + 1);
    }
}

void WriteAll(int fd, const std::string& s) {
    if (::write(fd, s.data(), s.size()) < 0) {
        // Nothing to do: the prompt is a courtesy, the read decides.
    }
}

// Reads one line from the terminal with echo off. False when there is no
// terminal to ask or the user gives an empty line or end of input.
bool AskPassword(const std::string& note, const std::string& tablePath, std::string& password) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    WriteAll(fd, note + "Password for " + tablePath + ": ");
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    password.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') break;
        password += c;
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    WriteAll(fd, "\n");
    ::close(fd);
    return !password.empty();
}

}  // namespace

void InstallPasswordProvider() {
    // The session copies its provider for every search, so what the provider
    // has tried lives outside it: the environment's password is offered once,
    // then the terminal is asked a few times.
    struct Tried {
        bool environment = false;
        std::string environmentPassword;
        int terminal = 0;
    };
    auto tried = std::make_shared<Tried>();
    engine::SetPasswordProvider([tried](engine::Session& session, const std::string& tablePath) {
        if (!tried->environment) {
            tried->environment = true;
            if (const char* env = std::getenv("VARNOCK_PASSWORD"); env && *env) {
                tried->environmentPassword = env;
                session.AddPassword(env);
                return true;
            }
        }
        std::string note;
        if (!tried->environmentPassword.empty()) {
            session.RemovePassword(tried->environmentPassword);
            engine::WipeString(tried->environmentPassword);
            note = "The password in VARNOCK_PASSWORD does not open this table.\n";
        }
        if (++tried->terminal > 3) return false;
        std::string password;
        if (!AskPassword(note, tablePath, password)) return false;
        session.AddPassword(password);
        engine::WipeString(password);
        return true;
    });
}

void OpenTable(engine::Table& table, const std::string& path, int codePage, const std::vector<std::string>& indexes) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw engine::Error("Cannot open " + path + ": " + (S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file"));
    std::string dir, file;
    SplitPath(path, dir, file);
    table.Settings = SystemRegionalSettings();
    table.SetDatabaseName(dir);
    table.SetTableName(file);
    table.SetOpenOptions(engine::OpenOptions{codePage, indexes});
    table.Open();
}

}  // namespace cli
