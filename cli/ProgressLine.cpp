#include "ProgressLine.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

constexpr auto Interval = std::chrono::milliseconds(100);
// Where standard error is no terminal (--progress into a log).
constexpr size_t DefaultColumns = 80;

constexpr std::string_view Erase = "\r\x1B[K";

}  // namespace

TProgressLine::TProgressLine(TText Text, std::chrono::milliseconds Delay, int Handle)
    : FText(std::move(Text)), FDelay(Delay), FHandle(Handle) {
    // A line asked for from the start shows even when the run is over
    // before the thread's first turn.
    if (FDelay.count() == 0) {
        Draw();
    }
    // The signals that stop a run must reach the thread waiting for its
    // input (the wait then ends with EINTR), never this one; it inherits
    // the mask blocked here.
    sigset_t All, Before;
    sigfillset(&All);
    pthread_sigmask(SIG_BLOCK, &All, &Before);
    FThread = std::jthread([this](const std::stop_token& Stop) { Run(Stop); });
    pthread_sigmask(SIG_SETMASK, &Before, nullptr);
}

void TProgressLine::Stop() {
    FThread.request_stop();
    if (FThread.joinable()) {
        FThread.join();
    }
    const std::lock_guard<std::mutex> Guard(FLock);
    if (!FShown.empty()) {
        Put(Erase);
        FShown.clear();
    }
    FStopped = true;
}

void TProgressLine::Aside(const std::function<void()>& Write, bool EndsLine) {
    const std::lock_guard<std::mutex> Guard(FLock);
    if (!FShown.empty()) {
        Put(Erase);
    }
    Write();
    FAtLineStart = EndsLine;
    if (FShown.empty()) {
        return;
    }
    if (FAtLineStart && !FStopped) {
        Put("\r" + FShown + "\x1B[K");
    } else {
        FShown.clear();
    }
}

void TProgressLine::Run(const std::stop_token& Stop) {
    std::chrono::milliseconds Wait = FDelay.count() == 0 ? Interval : FDelay;
    for (;;) {
        {
            std::unique_lock<std::mutex> Lock(FLock);
            FWake.wait_for(Lock, Stop, Wait, [] { return false; });
        }
        if (Stop.stop_requested()) {
            return;
        }
        Draw();
        Wait = Interval;
    }
}

void TProgressLine::Draw() {
    const std::string Text = FText(Columns());
    const std::lock_guard<std::mutex> Guard(FLock);
    if (FAtLineStart && !FStopped && !Text.empty() && Text != FShown) {
        Put("\r" + Text + "\x1B[K");
        FShown = Text;
    }
}

size_t TProgressLine::Columns() const {
    struct winsize Size {};
    if (::ioctl(FHandle, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) {
        return Size.ws_col;
    }
    return DefaultColumns;
}

// A line that cannot be written is no reason to stop a run.
void TProgressLine::Put(std::string_view Bytes) const {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t Written = ::write(FHandle, Bytes.data() + Done, Bytes.size() - Done);
        if (Written > 0) {
            Done += static_cast<size_t>(Written);
        } else if (Written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}
