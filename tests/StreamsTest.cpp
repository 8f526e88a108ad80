// The platform layer: file names, streams, components and message texts.
#include <gtest/gtest.h>

#include <tuple>

#include "RepairJob.h"
#include "TempDir.h"
#include "TerminalText.h"

// The extension is looked for after the last slash, so the dot of "some.dir/archive" does not
// count and "_fixed.zip" goes at the end. A leading dot does count: ".hidden" has an empty stem
// and becomes "_fixed.zip". An existing "_fixed" is not recognised, so a second repair gets a
// second suffix.
TEST(FixedFileName, ReplacesTheLastExtensionOfTheFileName) {
    const std::pair<const char*, const char*> Cases[] = {
        {"old.zip", "old_fixed.zip"},
        {"setup.exe", "setup_fixed.zip"},
        {"archive.tar.gz", "archive.tar_fixed.zip"},
        {"archive", "archive_fixed.zip"},
        {"some.dir/archive", "some.dir/archive_fixed.zip"},
        {"name.", "name_fixed.zip"},
        {"x_fixed.zip", "x_fixed_fixed.zip"},
        {"/home/me/back:up.zip", "/home/me/back:up_fixed.zip"},  // ':' is a plain character
        {"dir\\name", "dir\\name_fixed.zip"},                    // so is '\'
        {".hidden", "_fixed.zip"},
    };
    for (const auto& [Input, Output] : Cases) {
        EXPECT_EQ(FixedFileName(Input), Output) << Input;
    }
}

// A path without a slash has the folder ".", which can be opened as it stands. The root keeps its
// slash, since an empty folder for "/a.zip" would mean something else, and a trailing slash leaves
// an empty file name.
TEST(ExtractFileDir, SplitsAtTheLastSlash) {
    const std::tuple<const char*, const char*, const char*> Cases[] = {
        {"a.zip", ".", "a.zip"},  {"dir/a.zip", "dir", "a.zip"},
        {"/a.zip", "/", "a.zip"}, {"/x/y.d/a", "/x/y.d", "a"},
        {"dir/", "dir", ""},      {"dir\\a.zip", ".", "dir\\a.zip"},  // '\' is a plain character
    };
    for (const auto& [Path, Folder, Name] : Cases) {
        EXPECT_EQ(ExtractFileDir(Path), Folder) << Path;
        EXPECT_EQ(ExtractFileName(Path), Name) << Path;
    }
}

// The last character is compared with '.' (0x2E) by its code. Letters and digits are above it and
// get the full stop; '!', ')' and the space are below it and get none, nor does a '.' itself. An
// empty message stays empty.
TEST(DisplayMessage, AddsAFullStopAfterCharactersThatSortAfterIt) {
    const std::pair<const char*, const char*> Cases[] = {
        {"Cannot open file /home/me/x.zip", "Cannot open file /home/me/x.zip."},
        {"Stream read error.", "Stream read error."},
        {"Done!", "Done!"},
        {"ends in a space ", "ends in a space "},
        {"(parenthesised)", "(parenthesised)"},
        {"digit 7", "digit 7."},
        {"", ""},
    };
    for (const auto& [Message, Shown] : Cases) {
        EXPECT_EQ(DisplayMessage(Message), Shown) << Message;
    }
}

TEST(LogLines, MatchTheWindowsLog) {
    EXPECT_EQ(BrokenFileLine("a.zip"), "Broken File: a.zip");
    EXPECT_EQ(FixedFileLine("a_fixed.zip"), "Fixed File: a_fixed.zip");
    EXPECT_EQ(EntryLine("dir/f.txt", true), "dir/f.txt\t seems to be OK");
    EXPECT_EQ(EntryLine("f", false), "f\t is corrupted");
    EXPECT_EQ(EntryLine("", false), "??filename??\t is corrupted");
    EXPECT_EQ(SummaryLine(3, 12), "3 out of 12 files were OK");
}

// Being valid UTF-8 is not enough: C2 9B is well formed but encodes a control character, so both
// of its bytes are escaped. Overlong and cut sequences are escaped byte by byte. The backslash is
// escaped too, or a name that holds the text \x1B could not be told from an escaped control byte.
TEST(EscapeForTerminal, ShowsOnlyPrintableUtf8AsItIs) {
    const std::pair<std::string, std::string> Cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {"cp437 \x82", "cp437 \\x82"},
        {"c1 \xC2\x9B", "c1 \\xC2\\x9B"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"back\\slash", "back\\x5Cslash"},
        {"del \x7F", "del \\x7F"},
    };
    for (const auto& [Bytes, Shown] : Cases) {
        EXPECT_EQ(EscapeForTerminal(Bytes), Shown) << Bytes;
    }
}

TEST(TMemoryStream, LoadsAWholeFile) {
    TTempDir Dir;
    // The length is given because the content holds a zero byte; without it the string would end
    // after 12 characters and the test would miss a load that stops there.
    const std::string Content("PK\3\4 with a \0 inside", 20);
    TTempDir::WriteFile(Dir / "in.zip", Content);
    TMemoryStream Stream;
    Stream.LoadFromFile(Dir / "in.zip");
    ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Content.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Stream.Memory()), Content.size()), Content);
    EXPECT_EQ(Stream.Position(), 0);
}

// The "name: reason" ending checked here is what ErrorOf relies on to cut the reason out of the
// message.
TEST(TMemoryStream, LoadingNamesTheFileAndTheReason) {
    TTempDir Dir;
    const std::pair<std::string, std::string> Cases[] = {
        {Dir / "missing.zip",
         "Cannot open file " + (Dir / "missing.zip") + ": No such file or directory"},
        {Dir.Path().string(), "Cannot open file " + Dir.Path().string() + ": Is a directory"},
    };
    for (const auto& [Path, Message] : Cases) {
        TMemoryStream Stream;
        try {
            Stream.LoadFromFile(Path);
            // ADD_FAILURE lets the loop go on to the next path, where FAIL would leave the test.
            ADD_FAILURE() << "loaded " << Path;
        } catch (const Exception& Error) {
            EXPECT_EQ(Error.Message(), Message);
        }
    }
}

TEST(TFileStream, CreatingInAMissingFolderNamesTheFile) {
    TTempDir Dir;
    const std::string Path = Dir / "no/such/folder/out.zip";
    try {
        TFileStream Stream(Path, TFileStream::TMode::Create);
        FAIL() << "created " << Path;
    } catch (const Exception& Error) {
        EXPECT_EQ(Error.Message(), "Cannot create file " + Path + ": No such file or directory");
    }
}

TEST(TFileStream, CreateReplacesAnExistingFile) {
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "out.zip", "old content");
    {
        // The block closes the stream before the file is read back. The new text is shorter than
        // the old on purpose: writing over the old bytes without emptying the file would leave
        // "new content".
        TFileStream Stream(Dir / "out.zip", TFileStream::TMode::Create);
        EXPECT_EQ(Stream.Write("new", 3), 3);
        EXPECT_EQ(Stream.Position(), 3);
    }
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "new");
}

TEST(TComponent, TheOwnerFreesWhatItOwnsUnlessFreedBefore) {
    struct TCounted : TComponent {
        TCounted(TComponent* Owner, int& Alive) : TComponent(Owner), FAlive(Alive) { ++FAlive; }
        ~TCounted() override { --FAlive; }
        int& FAlive;
    };
    // Declared outside the block because the components' destructors still write to it while Owner
    // is being destroyed.
    int Alive = 0;
    {
        TComponent Owner(nullptr);
        new TCounted(&Owner, Alive);
        // If the owner kept this one on its list, it would be deleted a second time at the end of
        // the block.
        delete new TCounted(&Owner, Alive);  // freed early: off the owner's list
        auto* Last = new TCounted(&Owner, Alive);
        // Three were created and one was deleted early.
        EXPECT_EQ(Alive, 2);
        EXPECT_EQ(Last->Owner(), &Owner);
    }
    EXPECT_EQ(Alive, 0);
}
