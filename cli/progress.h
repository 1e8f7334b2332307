// How far a table's long work (a filter, an index order, reading the whole
// table) has got, shown on the terminal while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/table/table.h"

namespace cli {

// While it lives, the table reports to a token of its own, and when stderr
// is a terminal and the work has run for half a second a line there shows
// "<what> NN%"; the line is cleared again at the end. Nothing is shown when
// stderr is not a terminal.
class TerminalProgress {
public:
    TerminalProgress(engine::Table& table, const char* what);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;
    // The token the line shows, for work that counts its own steps.
    engine::Progress& Token() { return progress_; }

private:
    void Show();

    engine::Progress progress_;
    engine::ProgressScope scope_;
    const char* what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace cli
