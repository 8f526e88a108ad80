#include "job/OutputName.h"

#include "platform/SysUtils.h"

std::string FixedFileName(const std::string& InputPath) {
    return ChangeFileExt(InputPath, "_fixed.zip");
}
