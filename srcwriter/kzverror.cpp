// kzverror module: the error context of an open file.
#include "kzverror.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

// Keeps one failure per context as a code, a text and a source position: a new report overwrites
// the last, and clearing restores the no-error values. Strings are held as bare pointers, so they
// must outlive their use here.
static_assert(std::is_standard_layout_v<KZVE_Context> && std::is_trivially_copyable_v<KZVE_Context>,
              "shared with C callers");

extern "C" {
KZV_API int KZVE_abort = 0;
}

extern "C" KZVE_Context* KZVE_createContext(const char* name) noexcept {
    std::unique_ptr<KZVE_Context> err{new (std::nothrow) KZVE_Context{}};
    if (!err) return nullptr;
    err->name = name;
    KZVE_clearContext(err.get());
    return err.release();
}

extern "C" void KZVE_destroyContext(KZVE_Context* err) noexcept {
    // Frees the record only on return, so the resets below still write to live memory; err must
    // not be null.
    std::unique_ptr<KZVE_Context> owned{err};
    err->name = nullptr;
    KZVE_clearContext(err);
}

extern "C" void KZVE__setContextDescription(KZVE_Context* err, int code, const char* desc,
                                            const char* srcfile, int srcline) noexcept {
    err->code = code;
    err->description = desc;
    err->srcfile = srcfile;
    err->srcline = srcline;
    // A nonzero switch makes any report fatal, after the fields are set.
    if (KZVE_abort != 0) {
        std::fprintf(stderr, "%s:%i - error #%i: %s\n", srcfile, srcline, code, desc);
        std::fflush(stderr);
        std::abort();
    }
}

extern "C" const char* KZVE_getContextDescription(const KZVE_Context* err) noexcept {
    return err->description;
}

extern "C" int KZVE_getContextCode(const KZVE_Context* err) noexcept { return err->code; }

// Leaves name alone, which lets creation set it before calling this.
extern "C" void KZVE_clearContext(KZVE_Context* err) noexcept {
    err->code = KZV_ERR_NONE;
    err->description = nullptr;
    err->srcline = -1;
    err->srcfile = nullptr;
}
