// The error record every failure of the server is raised as.
//
// Low-level operations raise an SError; handlers that can name the cause catch
// it and answer with their own text; anything else ends the current message
// and reaches error recovery through the queue dispatcher (msg_ErrorReport).
#pragma once

#include <cstdint>

struct SError {
    int16_t errClass = 0;        // 1 general, 3 memory, 4 file system, 6 resources, 8 network
    int16_t code = 0;            // meaning depends on the class
    const char* source = nullptr;  // static text naming where it was raised, or none
    uint32_t line = 0;           // line in that source, 0 when none
    int32_t osError = 0;         // the operating system's errno, 0 when none
    uint32_t flags = 0;          // errFlag_Silent: never shown to the operator

    bool Is(int16_t cls, int16_t c) const { return errClass == cls && code == c; }
};

constexpr uint32_t errFlag_Silent = 0x02;

// Classes.
constexpr int16_t errClass_General = 1;
constexpr int16_t errClass_Memory = 3;
constexpr int16_t errClass_FileSys = 4;
constexpr int16_t errClass_Resource = 6;
constexpr int16_t errClass_Net = 8;

// Class 1, general.
constexpr int16_t errGen_Unknown = 1;  // unrecognised system error
constexpr int16_t errGen_BadParam = 2;
constexpr int16_t errGen_BadState = 3;
constexpr int16_t errGen_NotImplemented = 4;
constexpr int16_t errGen_BadVersion = 7;
constexpr int16_t errGen_BadFormat = 8;
constexpr int16_t errGen_TooLarge = 10;
constexpr int16_t errGen_BadIndex = 11;

// Class 3, memory.
constexpr int16_t errMem_OutOfMemory = 101;

// Class 6, resources.
constexpr int16_t errRez_NotFound = 101;

// Class 4, file system.
constexpr int16_t fsErr_DiskFull = 101;
constexpr int16_t fsErr_PathNotFound = 102;
constexpr int16_t fsErr_FileNotFound = 103;
constexpr int16_t fsErr_FolderNotFound = 104;
constexpr int16_t fsErr_NoSuchDisk = 105;
constexpr int16_t fsErr_DiskDamaged = 106;
constexpr int16_t fsErr_NotSupported = 110;
constexpr int16_t fsErr_WriteProtected = 111;
constexpr int16_t fsErr_DiskLocked = 112;
constexpr int16_t fsErr_AlreadyExists = 115;
constexpr int16_t fsErr_InUse = 116;
constexpr int16_t fsErr_AccessDenied = 117;
constexpr int16_t fsErr_BadName = 119;
constexpr int16_t fsErr_MoveIntoSelf = 122;
constexpr int16_t fsErr_NotAFile = 124;
constexpr int16_t fsErr_NotAFolder = 125;
constexpr int16_t fsErr_AliasUnresolved = 128;
constexpr int16_t fsErr_DifferentDisks = 129;

// Class 8, network.
constexpr int16_t errNet_ConnectionFailed = 100;
constexpr int16_t errNet_BadAddress = 101;
constexpr int16_t errNet_TimedOut = 103;
constexpr int16_t errNet_Refused = 104;
constexpr int16_t errNet_Unreachable = 106;
constexpr int16_t errNet_BadTransportType = 107;
constexpr int16_t errNet_AddressInUse = 112;

// Raises SError{cls, code} with no source, line 0 and no system error.
[[noreturn]] void RaiseError(int16_t cls, int16_t code);

// Raises SError{cls, code} naming the source text (static) and line.
[[noreturn]] void RaiseErrorAt(int16_t cls, int16_t code, const char* source, uint32_t line);

// Maps errno to (class, code) by the one fixed table (unknown numbers give
// class 1 code 1) and raises it, keeping the system number.
[[noreturn]] void RaiseSystemError(int osError);

// The same mapping without raising.
SError ErrorFromSystem(int osError);
