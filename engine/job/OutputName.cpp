/*
 * Derives the names of a run's archives from a path's text, changing only the end so that they
 * stay in its folder.
 */
#include "job/OutputName.h"

#include "platform/SysUtils.h"

std::string FixedFileName(const std::string& InputPath) {
    return ChangeFileExt(InputPath, "_fixed.zip");
}

std::string PartialFileName(const std::string& OutputPath) {
    const std::string Name = ExtractFileName(OutputPath);
    const size_t Dot = Name.find_last_of('.');
    if (Dot == std::string::npos) {
        return OutputPath + "_partial.zip";
    }
    // Dot counts from the name's start, so the folder's length is added: "a.b/out.zip" gives 11 -
    // 7 + 3 = 7, past the folder's own dot.
    const size_t At = OutputPath.size() - Name.size() + Dot;
    return OutputPath.substr(0, At) + "_partial" + OutputPath.substr(At);
}
