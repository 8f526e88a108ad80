/*
 * Checks over one table of raw name bytes that decoding picks a single encoding for the whole
 * name, UTF-8 or else code page 437.
 */
#include <gtest/gtest.h>

#include "EntryNameText.h"

namespace {

struct TNameCase {
    const char* What;
    std::string Bytes;
    const char* Shown;  // UTF-8
};

TEST(EntryNameText, ValidUtf8IsTakenAsUtf8AndAllElseAsCodePage437) {
    // One malformed sequence sends the whole name to code page 437: in "caf\xE9.txt" the byte E9
    // lacks its continuation bytes, so it shows as Θ.
    const TNameCase Cases[] = {
        {"ascii", "docs/readme.txt", "docs/readme.txt"},
        {"utf-8", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "café/日本.txt"},
        {"utf-8 four-byte", "\xF0\x9F\x93\xA6.bin", "📦.bin"},
        {"cp437 letters", "\x80\x81\xE1.txt", "Çüß.txt"},
        {"cp437 box drawing", "\xC9\xCD\xBB", "╔═╗"},
        {"lone utf-8 lead byte", "caf\xE9.txt", "cafΘ.txt"},
        {"overlong utf-8", "\xC0\xAF", "└»"},
        {"utf-8 surrogate", "\xED\xA0\x80", "φáÇ"},
        {"byte order mark kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"empty", "", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // toStdString encodes as UTF-8, so the Shown literals must be UTF-8 too.
        EXPECT_EQ(EntryNameText(Case.Bytes).toStdString(), Case.Shown);
    }
}

}  // namespace
