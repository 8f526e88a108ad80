// Entry names as the user reads them.
#pragma once

#include <QString>
#include <string>

// An entry name holds the archive's bytes. Writers that set the UTF-8 flag
// (bit 11), and most current ones without it, store UTF-8; older DOS and
// Windows tools store code page 437, the format's default. Names that are
// valid UTF-8 are taken as UTF-8, all others are decoded from code page 437.
QString EntryNameText(const std::string& Bytes);
