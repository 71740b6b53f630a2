// The window and its frame loop (SDL2, OpenGL 3.3 core).
#pragma once

#include "base/base_core.h"

// Opens the window "Quorlin" and sets up drawing and text; false, with the reason on
// standard error, when there is no display or no OpenGL 3.3.
bool app_window_open(void);
// Runs frames and input until the application quits.
void app_window_run(void);
void app_window_close(void);
// From any thread: a launch URL (malloc'd; the loop frees it) for the controller.
void app_window_post_url(char *url);
