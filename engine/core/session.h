// The session: passwords for protected tables, kept in memory only for the
// life of the program (never logged, never written anywhere), and the
// provider that is asked for one when a table needs a password that the
// session does not hold.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

class Session {
public:
    // Asked when a table (full path given) cannot be opened with the
    // session's passwords. The provider may add or remove passwords (an
    // "Enter password" dialog); it returns true to try the open again (OK)
    // and false to give up (Cancel), which fails the open.
    using PasswordProvider = std::function<bool(Session& session, const std::string& tablePath)>;

    // The program's one session.
    static Session& Default();

    void AddPassword(const std::string& password);
    void RemovePassword(const std::string& password);
    void RemoveAll();
    size_t PasswordCount() const;

    void SetPasswordProvider(PasswordProvider provider);

    // For drivers: returns the first password that `accepts` takes, asking
    // the provider while none does. Returns false when the provider is
    // missing or gives up. `accepts` must not call back into the session.
    bool FindPassword(const std::string& tablePath,
                      const std::function<bool(const std::string& password)>& accepts,
                      std::string& found);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> passwords_;
    PasswordProvider provider_;
};

// Installs the provider of the default session (the GUI's dialog, the
// command line's VARNOCK_PASSWORD / terminal prompt).
void SetPasswordProvider(Session::PasswordProvider provider);

// Overwrites a string's bytes before it is released.
void WipeString(std::string& s);

}  // namespace engine
