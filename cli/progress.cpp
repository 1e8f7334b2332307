/*
 * Draws a percent line on stderr from a background thread while a table's long work runs. The
 * constructor starts the thread only when stderr is a terminal. Show waits half a second, then
 * redraws every 200 ms. The destructor sets done_ under the mutex, wakes and joins the thread, and
 * then blanks the line if it was ever drawn.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cli {

TerminalProgress::TerminalProgress(engine::Table& table, const char* what)
    : scope_(table, &progress_), what_(what) {
    if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { Show(); });
}

TerminalProgress::~TerminalProgress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) {
        // Forty spaces between carriage returns blank the "<what> NN%" line and leave the cursor
        // at its start, so the summary that follows starts on a clean line.
        std::fprintf(stderr, "\r%*s\r", 40, "");
        std::fflush(stderr);
    }
}

void TerminalProgress::Show() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, 500ms, [this] { return done_; })) return;
    do {
        std::fprintf(stderr, "\r%s %3d%%", what_, int(progress_.Fraction() * 100));
        std::fflush(stderr);
        shown_ = true;
    } while (!wake_.wait_for(lock, 200ms, [this] { return done_; }));
}

}  // namespace cli
