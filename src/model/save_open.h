// Recording files (".qrl"): header, string data, string table, event records.
//
// Saving writes the event log and the strings through a temporary file in the
// target's directory and renames it over the target only when all was written.
// Opening validates every length, count and reference, replays the log through
// `capture_add_event` and leaves an all-zero capture on any error.
#pragma once

#include "model/capture.h"

#define QRL_FILE_MAGIC "QRLB"
#define QRL_FILE_VERSION 9
#define QRL_FILE_OLDEST_VERSION 4
#define QRL_FILE_HEADER_SIZE 46

// ---- Types -------------------------------------------------------------------------

// Why a recording file did not open or save.
enum CaptureFileErrorKind : U8 {
    CAPTURE_FILE_OK = 0,
    CAPTURE_FILE_SYSTEM,        // the system refused (os_errno): missing, no permission, disk full...
    CAPTURE_FILE_NOT_REGULAR,   // a directory (os_errno EISDIR), a device, a FIFO (never opened, so never blocks)
    CAPTURE_FILE_NOT_RECORDING, // no QRLB magic: not a Quorlin recording
    CAPTURE_FILE_TRUNCATED,     // the file ends before what its header and records promise
    CAPTURE_FILE_NEWER_VERSION, // version above QRL_FILE_VERSION (version holds it)
    CAPTURE_FILE_OLDER_VERSION, // version below QRL_FILE_OLDEST_VERSION (version holds it)
    CAPTURE_FILE_DAMAGED,       // a count, reference, kind or order that does not hold
};

struct CaptureFileError {
    U8 kind;       // CaptureFileErrorKind
    I32 os_errno;  // for CAPTURE_FILE_SYSTEM, and EISDIR for a directory
    U32 version;   // the file's format version once it was read, else 0
};

// ---- Functions ---------------------------------------------------------------------

// 0 on success, 1 on failure; `error` (optional) says why.
int capture_save(Str path, Capture *capture, CaptureFileError *error = NULL);
int capture_open(Str path, Capture *capture, CaptureFileError *error = NULL);
// Opens a recording already in memory; the same checks as capture_open.
int capture_open_bytes(Str bytes, Capture *capture, CaptureFileError *error = NULL);

// A short reason in words, to follow "Couldn't open “NAME”: ": the system's message
// ("No such file or directory"), "not a Quorlin recording", "truncated (the file ends
// before the recording does)", "made by a newer version of Quorlin (file version 9;
// this version reads 4 to 8)", "it is a directory"...
Str capture_file_error_text(Arena *arena, const CaptureFileError *error);
