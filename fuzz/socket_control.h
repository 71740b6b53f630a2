// The control byte that starts every socket_fuzz input: how the peer's socket hands
// out the stream that follows it. Shared by the target and its seed maker.
//
//     bits 0-2  the most one read of the input's bytes returns (SOCKET_SPLIT_*)
//     bit 3     every other read fails with EINTR first
//     bits 4-5  how the stream ends: closed, reset by the peer, or a failed read
//     bits 6-7  how many zero bytes the peer sends after the input's bytes
#pragma once

#include <errno.h>

#include "base/base_core.h"

#define SOCKET_SPLIT_WHOLE 0 // as much as the reader asks for
#define SOCKET_SPLIT_BYTES 1
#define SOCKET_SPLIT_FEW 2
#define SOCKET_SPLIT_PAGES 5
#define SOCKET_SPLIT_BUFFER 6
#define SOCKET_INTERRUPTED 8
#define SOCKET_ENDS_RESET (1 << 4)
#define SOCKET_ENDS_FAILED (2 << 4)
#define SOCKET_ZEROS_300000 (1 << 6)
#define SOCKET_ZEROS_1MIB (2 << 6)

// Each read returns up to its limit plus 0, 1 or 2 bytes, in turn.
static const U64 g_socket_split_limits[8] = {0, 1, 2, 5, 13, 4093, 65535, 70001};
static const int g_socket_end_errnos[4] = {0, ECONNRESET, EIO, 0};
static const U64 g_socket_zero_counts[4] = {0, 300000, 1 << 20, 0};
