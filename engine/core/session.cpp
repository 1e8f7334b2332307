#include "engine/core/session.h"

#include <algorithm>

namespace engine {

void WipeString(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

Session& Session::Default() {
    static Session session;
    return session;
}

void Session::AddPassword(const std::string& password) {
    if (password.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end())
        passwords_.push_back(password);
}

void Session::RemovePassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = passwords_.begin(); it != passwords_.end();) {
        if (*it == password) {
            WipeString(*it);
            it = passwords_.erase(it);
        } else {
            ++it;
        }
    }
}

void Session::RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : passwords_) WipeString(p);
    passwords_.clear();
}

size_t Session::PasswordCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passwords_.size();
}

void Session::SetPasswordProvider(PasswordProvider provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    provider_ = std::move(provider);
}

bool Session::FindPassword(const std::string& tablePath,
                           const std::function<bool(const std::string&)>& accepts, std::string& found) {
    // The provider may be asked many times; a provider that keeps answering
    // OK without giving a right password is stopped after a while so that a
    // script cannot loop for ever.
    for (int round = 0; round < 100; ++round) {
        PasswordProvider provider;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& p : passwords_) {
                if (accepts(p)) {
                    found = p;
                    return true;
                }
            }
            provider = provider_;
        }
        if (!provider || !provider(*this, tablePath)) return false;
    }
    return false;
}

void SetPasswordProvider(Session::PasswordProvider provider) {
    Session::Default().SetPasswordProvider(std::move(provider));
}

}  // namespace engine
