// kzvwriter module
#include "kzvwriter.h"

// ---- Version ----

extern "C" const char* KZV_getVersion(int* major, int* minor, int* patch) noexcept {
    // The macros as this library was built, not as the caller's headers say.
    if (major) *major = KZV_VERSION_MAJOR;
    if (minor) *minor = KZV_VERSION_MINOR;
    if (patch) *patch = KZV_VERSION_PATCH;
    return KZV_VERSION_STRING;
}
