// Names as a terminal shows them.
#include <gtest/gtest.h>

#include "TerminalText.h"

// Each raw name is paired with the text a terminal should get: printable UTF-8 passes unchanged,
// while the bytes of controls, invalid sequences and the backslash itself become \xHH, so a
// literal backslash cannot pass for an escape.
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
