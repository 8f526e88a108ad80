// File names and the wording of messages.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/SysUtils.h"

// Runs path splitting and message punctuation over tables of inputs and expected results. Each
// row's input is streamed into the failure text, so a failing row can be told from the others.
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

TEST(DisplayMessage, AddsAFullStopAfterCharactersThatSortAfterIt) {
    // The full stop is 0x2E in ASCII: '7' (0x37) and letters come after it and get one, while '!'
    // (0x21), ')' (0x29) and the space come before it and do not.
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
