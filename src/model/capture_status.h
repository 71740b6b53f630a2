// What starting or keeping a recording came to: the one-byte status codes the live
// capture reports and every front end shows (capture_status_message, model/capture.cpp).
// A low header of its own, so that the connection to the recorder (snoop) tells them
// without the rest of the recording model.
#pragma once

#include "base/base_allocator.h"

#define CAPTURE_STATUS_OK 0
#define CAPTURE_STATUS_FAILED 1
#define CAPTURE_STATUS_NOT_AUTHORIZED 2
#define CAPTURE_STATUS_TOO_MANY_CLIENTS 3
#define CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS 4
#define CAPTURE_STATUS_NO_CONNECTION 5
#define CAPTURE_STATUS_EXTENSION_OUTDATED 6

// The sentence the user is shown for `code` (a static text).
Str capture_status_message(U8 code);
