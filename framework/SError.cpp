/*
 * Turns operating-system error numbers into the program's own class and code pairs, and throws
 * error records. One constant table holds the mapping; the system-error raiser goes through the
 * same lookup as callers who only want the record, so both give the same answer. The other raisers
 * take the class and code as given and leave the system error at 0.
 */
#include "framework/SError.h"

#include <cerrno>

namespace {

// One row of the mapping; the lookup takes the first row whose number matches, so a second row for
// the same number would have no effect.
struct SErrnoRow {
    int osError;
    int16_t errClass;
    // Only meaningful together with the class: 101 is out of memory in class 3, disk full in class
    // 4 and a bad address in class 8.
    int16_t code;
};

// The one table from operating-system error numbers to error classes and codes.
constexpr SErrnoRow kErrnoTable[] = {
    // Network.
    {EADDRINUSE, errClass_Net, errNet_AddressInUse},
    {EADDRNOTAVAIL, errClass_Net, errNet_AddressInUse},
    {ENETDOWN, errClass_Net, errNet_Unreachable},
    {ENETUNREACH, errClass_Net, errNet_Unreachable},
    {ENETRESET, errClass_Net, errNet_Unreachable},
    {EHOSTUNREACH, errClass_Net, errNet_Unreachable},
    {ECONNABORTED, errClass_Net, errNet_ConnectionFailed},
    {ECONNRESET, errClass_Net, errNet_ConnectionFailed},
    {ENOBUFS, errClass_Net, errNet_ConnectionFailed},
    {EISCONN, errClass_Net, errNet_ConnectionFailed},
    {ENOTCONN, errClass_Net, errNet_ConnectionFailed},
    {EPIPE, errClass_Net, errNet_ConnectionFailed},
    {ESHUTDOWN, errClass_Net, errNet_ConnectionFailed},
    {ETOOMANYREFS, errClass_Net, errNet_ConnectionFailed},
    {ETIMEDOUT, errClass_Net, errNet_TimedOut},
    {EHOSTDOWN, errClass_Net, errNet_TimedOut},
    {ECONNREFUSED, errClass_Net, errNet_Refused},
    {EAFNOSUPPORT, errClass_Net, errNet_BadAddress},
    {EDESTADDRREQ, errClass_Net, errNet_BadAddress},
    // Memory.
    {ENOMEM, errClass_Memory, errMem_OutOfMemory},
    // File system.
    {ENOSPC, errClass_FileSys, fsErr_DiskFull},
    {EDQUOT, errClass_FileSys, fsErr_DiskFull},
    {EFBIG, errClass_FileSys, fsErr_DiskFull},
    {ENOENT, errClass_FileSys, fsErr_FileNotFound},
    {ENOTDIR, errClass_FileSys, fsErr_PathNotFound},
    {ELOOP, errClass_FileSys, fsErr_PathNotFound},  // a path through links that loop
    {ENXIO, errClass_FileSys, fsErr_NoSuchDisk},
    {ENODEV, errClass_FileSys, fsErr_NoSuchDisk},
    {EIO, errClass_FileSys, fsErr_DiskDamaged},
    {EUCLEAN, errClass_FileSys, fsErr_DiskDamaged},
    {ENOTSUP, errClass_FileSys, fsErr_NotSupported},
    {ENOSYS, errClass_FileSys, fsErr_NotSupported},
    {EROFS, errClass_FileSys, fsErr_WriteProtected},
    {EEXIST, errClass_FileSys, fsErr_AlreadyExists},
    {ENOTEMPTY, errClass_FileSys, fsErr_AlreadyExists},
    {EBUSY, errClass_FileSys, fsErr_InUse},
    {ETXTBSY, errClass_FileSys, fsErr_InUse},
    {EACCES, errClass_FileSys, fsErr_AccessDenied},
    {EPERM, errClass_FileSys, fsErr_AccessDenied},
    {ENAMETOOLONG, errClass_FileSys, fsErr_BadName},
    {EINVAL, errClass_FileSys, fsErr_BadName},
    {EXDEV, errClass_FileSys, fsErr_DifferentDisks},
    {EISDIR, errClass_FileSys, fsErr_NotAFile},
};

}  // namespace

SError ErrorFromSystem(int osError) {
    SError e;
    // Set before the search, so a number with no row keeps this general pair while osError still
    // tells which number it was.
    e.errClass = errClass_General;
    e.code = errGen_Unknown;
    e.osError = osError;
    // For example, ENOSPC ends as class 4, code 101, with ENOSPC itself kept in osError.
    for (const SErrnoRow& row : kErrnoTable) {
        if (row.osError == osError) {
            e.errClass = row.errClass;
            e.code = row.code;
            break;
        }
    }
    return e;
}

void RaiseError(int16_t cls, int16_t code) {
    SError e;
    e.errClass = cls;
    e.code = code;
    throw e;
}

void RaiseErrorAt(int16_t cls, int16_t code, const char* source, uint32_t line) {
    SError e;
    e.errClass = cls;
    e.code = code;
    // Only the pointer is stored, so the text must outlive the throw and every copy of the record;
    // a string literal does.
    e.source = source;
    e.line = line;
    throw e;
}

// Takes the number as an argument instead of reading errno, so a caller can save it before cleanup
// that might change errno. The record carries no source or line.
void RaiseSystemError(int osError) { throw ErrorFromSystem(osError); }
