// The run-time helpers the engine and its front ends share: the one
// exception class, file names, and the wording of the messages that name a
// file.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

// The one exception class. Its message is what the user is shown.
class Exception : public std::exception {
  public:
    explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
    // A failure of the file the message names. The name, and the system's
    // error number when the reason is the system's (0 when it is not), let a
    // program that links the engine tell failures apart without reading the
    // message.
    Exception(std::string Msg, std::string FileName, int ErrorNumber = 0)
        : FMessage(std::move(Msg)), FFileName(std::move(FileName)), FErrorNumber(ErrorNumber) {}
    const std::string& Message() const { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    // Empty when the failure is of no one file.
    const std::string& FileName() const { return FFileName; }
    int ErrorNumber() const { return FErrorNumber; }

  private:
    std::string FMessage;
    std::string FFileName;
    int FErrorNumber = 0;
};

// A path's last component ('/' separates them), and the folder that holds
// it: "." for a bare name, "/" for a name in the root.
std::string ExtractFileName(const std::string& FileName);
std::string ExtractFileDir(const std::string& FileName);
// The file name with its extension replaced by Extension. The extension is
// what follows the last dot of the last path component.
std::string ChangeFileExt(const std::string& FileName, const std::string& Extension);

// Runs Expand, which grows a block of memory, and raises "Out of memory while
// expanding memory stream" when memory runs out.
template <typename TExpand>
void ExpandMemory(TExpand&& Expand) {
    try {
        Expand();
    } catch (const std::bad_alloc&) {
        throw Exception("Out of memory while expanding memory stream");
    } catch (const std::length_error&) {
        throw Exception("Out of memory while expanding memory stream");
    }
}

// Value as 8 lowercase hex digits, as CRC-32s are shown: "0a1b2c3d".
std::string Hex32(uint32_t Value);

// The folder for files that hold what does not fit in memory: $TMPDIR, or
// /var/tmp.
std::string TemporaryFolder();
// An unlinked file open for reading and writing in Folder: it disappears
// with its last descriptor, also when the process is killed. Stem names it
// for the moment it has a name, on file systems without O_TMPFILE. Returns
// -1, with errno set, when it cannot be made.
int CreateUnlinkedFile(const std::string& Folder, const std::string& Stem);

// "What went wrong: the system's reason" from errno.
std::string SystemReason(int ErrorNumber);
// "Cannot open file FileName: Reason", for every input that cannot be read.
std::string CannotOpenMessage(const std::string& FileName, const std::string& Reason);
// "Cannot create file FileName: Reason", for the repaired archive and the
// report alike. Failures while writing are worded by the writer: the stream
// says "Cannot write to file", the report "Cannot write file".
std::string CannotCreateMessage(const std::string& FileName, const std::string& Reason);

// The failures of a file for the system's reason ErrorNumber (errno), worded
// as above: "Cannot open file FileName: Reason", "Cannot create file ...",
// "Cannot read file ...", "Cannot write to file ...".
Exception CannotOpenError(const std::string& FileName, int ErrorNumber);
Exception CannotCreateError(const std::string& FileName, int ErrorNumber);
Exception CannotReadError(const std::string& FileName, int ErrorNumber);
Exception CannotWriteError(const std::string& FileName, int ErrorNumber);

// An exception's message as it is shown to the user: with a full stop
// appended when it ends in a character that sorts after '.'.
std::string DisplayMessage(const std::string& Message);
