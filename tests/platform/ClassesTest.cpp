// Streams and components.
#include <gtest/gtest.h>
#include <unistd.h>

#include "TempDir.h"
#include "platform/Classes.h"

// Holds the streams to real files in a temporary folder, and components to their rules of
// ownership. Each file test makes its own TTempDir, so no test depends on files of another. Where
// a test writes through a stream, an inner scope destroys that stream before the file is read
// back.
TEST(TMemoryStream, LoadsAWholeOpenFile) {
    TTempDir Dir;
    // The length is given because the text holds a zero byte; built from the pointer alone, the
    // string would end after 12 characters instead of 20.
    const std::string Content("PK\3\4 with a \0 inside", 20);
    TTempDir::WriteFile(Dir / "in.zip", Content);
    TFileStream File(Dir / "in.zip", TFileStream::TMode::OpenRead);
    TMemoryStream Stream;
    Stream.LoadFromStream(File);
    ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Content.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Stream.Memory()), Content.size()), Content);
    EXPECT_EQ(Stream.Position(), 0);
}

TEST(TFileStream, OpeningNamesTheFileAndTheReason) {
    TTempDir Dir;
    const std::pair<std::string, std::string> Cases[] = {
        {Dir / "missing.zip",
         "Cannot open file " + (Dir / "missing.zip") + ": No such file or directory"},
        {Dir.Path().string(), "Cannot open file " + Dir.Path().string() + ": Is a directory"},
    };
    // ADD_FAILURE records a failure without leaving the test, so the second path is tried even if
    // the first one opens.
    for (const auto& [Path, Message] : Cases) {
        try {
            TFileStream Stream(Path, TFileStream::TMode::OpenRead);
            ADD_FAILURE() << "opened " << Path;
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
        // The new text is shorter than the old, so any bytes left from "old content" would show in
        // the comparison.
        TFileStream Stream(Dir / "out.zip", TFileStream::TMode::Create);
        EXPECT_EQ(Stream.Write("new", 3), 3);
        EXPECT_EQ(Stream.Position(), 3);
    }
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "new");
}

TEST(TFileStream, SetSizeCutsAFileBackAndWritesGoOnFromThere) {
    TTempDir Dir;
    {
        TFileStream Stream(Dir / "out.zip", TFileStream::TMode::Create);
        ASSERT_TRUE(Stream.CanSetSize());
        Stream.Write("0123456789", 10);
        // The position must come back from 10 to 4 along with the size. Were it left at 10, "ab"
        // would land behind a gap and the file would not read "0123ab".
        Stream.SetSize(4);
        EXPECT_EQ(Stream.Position(), 4);
        Stream.Write("ab", 2);
    }
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "0123ab");

    // A pipe, as standard output may be, cannot be cut back.
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    TFileStream Reader(Pipe[0], "pipe");
    TFileStream Writer(Pipe[1], "pipe");
    EXPECT_FALSE(Writer.CanSetSize());
    EXPECT_FALSE(TMemoryStream().CanSetSize());
}

TEST(TComponent, TheOwnerFreesWhatItOwnsUnlessFreedBefore) {
    struct TCounted : TComponent {
        TCounted(TComponent* Owner, int& Alive) : TComponent(Owner), FAlive(Alive) { ++FAlive; }
        ~TCounted() override { --FAlive; }
        int& FAlive;
    };
    // Declared outside the scope because the destructors of the counted objects still write to it
    // while Owner is destroyed.
    int Alive = 0;
    {
        TComponent Owner(nullptr);
        new TCounted(&Owner, Alive);
        // If the destructor did not take the object off the list, Owner would delete it a second
        // time at the end of the scope.
        delete new TCounted(&Owner, Alive);  // freed early: off the owner's list
        auto* Last = new TCounted(&Owner, Alive);
        // Three were made and one deleted, which leaves 2.
        EXPECT_EQ(Alive, 2);
        EXPECT_EQ(Last->Owner(), &Owner);
    }
    EXPECT_EQ(Alive, 0);
}
