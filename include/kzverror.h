/*
 * kzverror.h - the error context of an open KZV file.
 *
 * Each file owns one context holding the last failure reported by any module
 * while working on it: its class (KZV_ERROR_CODE), its message, and the source
 * module and line that reported it. The library never clears a context, so
 * it describes the most recent failure on the file.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVERROR_H
#define KZVERROR_H

#include "kzvdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The last failure reported on one file. All texts are referenced, never
 *  copied: messages are static texts of the reporting module. */
typedef struct KZVE_Context {
  const char *name;        /**< what the context belongs to (the file name); not owned */
  const char *description; /**< message of the last report; NULL when clear */
  int code;                /**< class of the last report; KZV_ERR_NONE when clear */
  const char *srcfile;     /**< reporting module ("kzvwriter", "kzvtype", ...); NULL when clear */
  int srcline;             /**< source line of the report; -1 when clear */
} KZVE_Context;

/** When non-zero, every report prints "srcfile:srcline - error #code: desc"
 *  to stderr and aborts the process. Initially 0; set it before work begins. */
KZV_API extern int KZVE_abort;

/** A new, clear context that stores NAME as given. NULL when memory is exhausted. */
KZV_API KZVE_Context *KZVE_createContext(const char *name) KZV_NOEXCEPT;

/** Releases ERR (not NULL). */
KZV_API void KZVE_destroyContext(KZVE_Context *err) KZV_NOEXCEPT;

/** Records a failure, overwriting the previous one. DESC and SRCFILE are not
 *  NULL and must outlive the context; SRCLINE is at least 0. Does not return
 *  when KZVE_abort is set. */
KZV_API void KZVE__setContextDescription(KZVE_Context *err, int code, const char *desc,
                                         const char *srcfile, int srcline) KZV_NOEXCEPT;

/** The message of the last report, NULL when clear. */
KZV_API const char *KZVE_getContextDescription(const KZVE_Context *err) KZV_NOEXCEPT;

/** The class of the last report, KZV_ERR_NONE when clear. */
KZV_API int KZVE_getContextCode(const KZVE_Context *err) KZV_NOEXCEPT;

/** Clears the report; the name is kept. */
KZV_API void KZVE_clearContext(KZVE_Context *err) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVERROR_H */
