#include "ReportFile.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/Classes.h"
#include "JsonReport.h"

bool WriteReport(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version) {
    const std::string Text = ReportJson(Archives, Verify, Version);
    if (Destination == "-") {
        std::cout << Text;
        std::cout.flush();
        return true;
    }
    std::FILE* File = std::fopen(Destination.c_str(), "wb");
    if (File == nullptr) {
        std::cerr << "arcmend: Cannot create file " << Destination << ": " << SystemReason(errno)
                  << ".\n";
        return false;
    }
    const bool Written = std::fwrite(Text.data(), 1, Text.size(), File) == Text.size();
    const int WriteError = errno;
    if (std::fclose(File) != 0 || !Written) {
        std::cerr << "arcmend: Cannot write file " << Destination << ": "
                  << SystemReason(Written ? errno : WriteError) << ".\n";
        return false;
    }
    return true;
}
