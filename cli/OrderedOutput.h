// Text of several archives repaired at once, printed as if they had run one
// after another: each archive's lines together, in the order the archives
// were given. The archive at the head prints as it goes; the others hold
// their text until their turn.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

class TProgressLine;

class TOrderedOutput {
  public:
    // Text goes to standard output, or wherever Text says; standard error
    // goes past the progress line, when there is one.
    TOrderedOutput(size_t Archives, std::ostream& Text, TProgressLine* Line = nullptr);

    // Text for the text stream, or for standard error (after what the text
    // stream holds so far).
    void Out(size_t Archive, std::string Text);
    void Err(size_t Archive, std::string Text);
    // The archive's text is complete.
    void Finish(size_t Archive);

  private:
    struct TPart {
        bool Error;
        std::string Text;
    };
    void Add(size_t Archive, TPart Part);
    void Emit(const TPart& Part);

    std::ostream& FText;
    TProgressLine* FLine;
    std::mutex FLock;
    size_t FHead = 0;
    std::vector<std::vector<TPart>> FHeld;
    std::vector<bool> FDone;
};
