// The progress line on standard error: drawn by a thread of its own at most
// ten times a second, rewritten in place (a carriage return, the text, then
// an erase to the end of the line) and erased at the end ("\r\x1B[K"). Text
// written to the same terminal goes through Aside, which takes the line out
// of its way, so that the two never mix.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

class TProgressLine {
  public:
    // The line's text for a terminal of so many columns; called on the line's
    // thread.
    using TText = std::function<std::string(size_t Columns)>;
    // The first drawing comes after Delay.
    TProgressLine(TText Text, std::chrono::milliseconds Delay, int Handle = STDERR_FILENO);
    ~TProgressLine() { Stop(); }
    TProgressLine(const TProgressLine&) = delete;
    TProgressLine& operator=(const TProgressLine&) = delete;

    // Draws no more and erases the line.
    void Stop();
    // Runs Write, which puts text on the terminal of the line, with the line
    // erased; it comes back after text that ends a line (EndsLine), since
    // drawn after the rest of a line it would wipe that out.
    void Aside(const std::function<void()>& Write, bool EndsLine);

  private:
    void Run(const std::stop_token& Stop);
    void Draw();
    size_t Columns() const;
    void Put(std::string_view Bytes) const;

    const TText FText;
    const std::chrono::milliseconds FDelay;
    const int FHandle;
    std::mutex FLock;
    std::condition_variable_any FWake;
    std::string FShown;        // under FLock: the text on the terminal, empty when none
    bool FAtLineStart = true;  // under FLock: the cursor is at the start of a line
    bool FStopped = false;     // under FLock
    std::jthread FThread;
};
