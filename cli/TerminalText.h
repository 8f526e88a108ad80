// Showing archive bytes on a terminal.
#pragma once

#include <string>

// Entry names are raw archive bytes. On a terminal, bytes that are not
// printable UTF-8 (control characters, broken sequences) are shown as \xNN so
// that a hostile name cannot move the cursor or recolour the screen.
std::string EscapeForTerminal(const std::string& Bytes);
