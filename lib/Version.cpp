/*
 * Returns the version string that was compiled into the library.
 */
#include "arcmend/version.hpp"

const char* arcmend::version() noexcept {
    return ARCMEND_VERSION_STRING;
}
