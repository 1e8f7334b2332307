// varnock-cli: the table engine from the command line.
//
//   varnock-cli fields FILE                 one line per field: NAME<TAB>TYPE<TAB>SIZE
//   varnock-cli dump [--filter TEXT] FILE   JSON Lines, one object per visible record
//
// Any failure: exit status 1 and one line on stderr, the engine's message.
#include <cmath>
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/localesettings.h"
#include "engine/session.h"
#include "engine/table.h"

namespace {

constexpr const char* kUsage = "usage: varnock-cli fields FILE | varnock-cli dump [--filter TEXT] FILE\n";

void AppendJsonString(std::string_view s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

std::string Base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    r.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        r += abc[v >> 18];
        r += abc[(v >> 12) & 63];
        r += abc[(v >> 6) & 63];
        r += abc[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        r += abc[v >> 18];
        r += abc[(v >> 12) & 63];
        r += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        r += '=';
    }
    return r;
}

void AppendJsonValue(const engine::Value& v, std::string& out) {
    using engine::Value;
    switch (v.kind) {
    case Value::Null: out += "null"; break;
    case Value::Bool: out += v.b ? "true" : "false"; break;
    case Value::Int: out += std::to_string(v.i); break;
    case Value::Float: {
        if (!std::isfinite(v.d)) {
            out += "null";
            break;
        }
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.d);
        out.append(buf, r.ptr);
        break;
    }
    case Value::Text: {
        // Stored texts carry no meaning in their trailing blanks.
        std::string_view s = v.s;
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        AppendJsonString(s, out);
        break;
    }
    case Value::Date: AppendJsonString(engine::IsoDate(int32_t(v.i)), out); break;
    case Value::Time: AppendJsonString(engine::IsoTime(v.i), out); break;
    case Value::DateTime: AppendJsonString(engine::IsoDateTime(v.i), out); break;
    case Value::Bytes: AppendJsonString(Base64(v.s), out); break;
    }
}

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

// Reads one line from the terminal with echo off. False when there is no
// terminal to ask.
bool AskPassword(const std::string& tablePath, std::string& password) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    std::string prompt = "Password for " + tablePath + ": ";
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        ::close(fd);
        return false;
    }
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    password.clear();
    char c;
    bool got = false;
    while (::read(fd, &c, 1) == 1) {
        got = true;
        if (c == '\n' || c == '\r') break;
        password += c;
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    if (::write(fd, "\n", 1) < 0) {
    }
    ::close(fd);
    return got;
}

// Passwords come from VARNOCK_PASSWORD first, then from the terminal; never
// from the arguments, where other users could read them.
void InstallPasswordProvider() {
    engine::SetPasswordProvider([triedEnvironment = false](engine::Session& session,
                                                             const std::string& tablePath) mutable {
        if (!triedEnvironment) {
            triedEnvironment = true;
            if (const char* env = std::getenv("VARNOCK_PASSWORD"); env && *env) {
                session.AddPassword(env);
                return true;
            }
        }
        std::string password;
        if (!AskPassword(tablePath, password) || password.empty()) return false;
        session.AddPassword(password);
        engine::WipeString(password);
        return true;
    });
}

void OpenTable(engine::Table& table, const std::string& path) {
    std::string dir, file;
    SplitPath(path, dir, file);
    table.Settings = SystemRegionalSettings();
    table.SetDatabaseName(dir);
    table.SetTableName(file);
    table.Open();
}

int Fields(const std::string& path) {
    engine::Table table;
    OpenTable(table, path);
    std::string out;
    for (const engine::Field& f : table.FieldList()) {
        out += f.FieldName;
        out += '\t';
        out += engine::FieldTypeName(f.DataType);
        out += '\t';
        out += std::to_string(f.Size);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int Dump(const std::string& path, const std::string* filter) {
    engine::Table table;
    OpenTable(table, path);
    if (filter) {
        table.SetFilter(*filter);
        table.SetFiltered(true);
    }
    std::string line;
    int n = table.RecordCount();
    int fields = table.FieldCount();
    for (int row = 0; row < n; ++row) {
        line.clear();
        line += '{';
        for (int f = 0; f < fields; ++f) {
            if (f) line += ',';
            AppendJsonString(table.Fields(f).FieldName, line);
            line += ':';
            AppendJsonValue(table.GetValue(row, f), line);
        }
        line += "}\n";
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) throw engine::Error("Cannot write the output");
    }
    if (std::fflush(stdout) != 0) throw engine::Error("Cannot write the output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        InstallPasswordProvider();
        std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "fields" && argc == 3) return Fields(argv[2]);
        if (cmd == "dump") {
            if (argc == 3) return Dump(argv[2], nullptr);
            if (argc == 5 && std::string(argv[2]) == "--filter") {
                std::string text = argv[3];
                return Dump(argv[4], &text);
            }
        }
        std::fputs(kUsage, stderr);
        return 1;
    } catch (const std::exception& e) {
        std::string msg = e.what();
        for (char& c : msg)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(stderr, "%s\n", msg.c_str());
        return 1;
    }
}
