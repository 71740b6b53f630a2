// Recording files (".qrl"): header, string data, string table, event records.
//
// Saving writes the event log and the strings through a temporary file in the
// target's directory and renames it over the target only when all was written.
// Opening validates every length, count and reference, replays the log through
// `capture_add_event` and leaves an all-zero capture on any error.
#pragma once

#include "model/capture.h"

#define QRL_FILE_MAGIC "QRLB"
#define QRL_FILE_VERSION 8
#define QRL_FILE_OLDEST_VERSION 4
#define QRL_FILE_HEADER_SIZE 46

// 0 on success, 1 on failure.
int capture_save(Str path, Capture *capture);
int capture_open(Str path, Capture *capture);
// Opens a recording already in memory; the same checks as capture_open.
int capture_open_bytes(Str bytes, Capture *capture);
