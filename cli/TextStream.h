// Text for a standard stream, written with write(2) so that a failed write
// is seen: iostreams over stdio would keep its reason to themselves.
#pragma once

#include <streambuf>
#include <string>

class TProgressLine;

class TTextStreamBuf : public std::streambuf {
  public:
    // Text for a terminal that shows a progress line goes past it (Line).
    explicit TTextStreamBuf(int Handle, TProgressLine* Line = nullptr);
    ~TTextStreamBuf() override;
    TTextStreamBuf(const TTextStreamBuf&) = delete;
    TTextStreamBuf& operator=(const TTextStreamBuf&) = delete;

    // The errno of the first write that failed, or 0. Text after it is
    // dropped: the stream stays usable, so that a run never stops for it.
    int Error() const { return FError; }

  protected:
    int_type overflow(int_type Ch) override;
    std::streamsize xsputn(const char* Text, std::streamsize Count) override;
    int sync() override;

  private:
    void Drain();
    void WriteAll();

    int FHandle;
    TProgressLine* FLine;
    std::string FBuffer;
    int FError = 0;
};
