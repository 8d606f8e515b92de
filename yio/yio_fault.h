/*
 * yio_fault.h - fault injection for the stream layer, in test builds only.
 *
 * The library target yio_faulty is yio.cpp built with YIO_FAULT_INJECTION:
 * it counts every call of each operation family and can make the n-th call
 * of a family fail as the operation's own failure would:
 *
 *   open   YIO_open and YIO_fdopen return NULL (YIO_open creates no file;
 *          YIO_fdopen closes the descriptor it was given);
 *   putc   YIO_putc returns -1;
 *   write  YIO_write stores half of the bytes and returns that short count;
 *   read   YIO_read returns 0 bytes;
 *   close  YIO_close releases everything as usual and returns -1.
 *
 * A failed putc, write or read leaves its stream failed, as a failing device
 * does: every later write on it fails and its YIO_close returns -1.
 *
 * Counters are process-wide and meant for single-threaded tests.
 */
#ifndef YIO_FAULT_H
#define YIO_FAULT_H

#include "yio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The operation families that can be made to fail. */
typedef enum YIO_FAULT_OP {
  YIO_FAULT_OPEN = 0,
  YIO_FAULT_PUTC = 1,
  YIO_FAULT_WRITE = 2,
  YIO_FAULT_READ = 3,
  YIO_FAULT_CLOSE = 4,
  YIO_FAULT_COUNT = 5
} YIO_FAULT_OP;

/** Sets every call counter to 0 and cancels every planned fault. */
void YIO_faultReset(void) YIO_NOEXCEPT;

/** Makes the N-th call of OP counted from the last reset fail (N from 1);
 *  N = 0 cancels the fault planned for OP. */
void YIO_faultAt(int op, long n) YIO_NOEXCEPT;

/** The number of calls of OP since the last reset. */
long YIO_faultCalls(int op) YIO_NOEXCEPT;

/** The number of faults injected since the last reset. */
long YIO_faultsInjected(void) YIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* YIO_FAULT_H */
