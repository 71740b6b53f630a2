// The details panel under the timeline: what was recorded about one process (the
// selected one, else the one under the mouse in the tracks), how it ended, what it cost
// (or why that is not known), each program it ran and how it started, beside a pane
// listing the files it read and wrote. Paths, commands and process ids are copied to
// the pasteboard with a click, and a "Copied!" overlay over the value confirms it for
// a second. Built every frame by the main screen after the tracks, so this frame's
// hovered process is known. Main thread only.
#pragma once

#include "viewer/viewer.h"

// ---- Types ---------------------------------------------------------------------

// The last click that copied something, shared by every copyable element: the
// overlay shows on that box only, for DETAILS_COPIED_US after the click.
struct CopyFeedback {
    U64 last_copied_key; // 0: nothing copied yet
    U64 copied_at_us;    // os_now_us at the click
};

#define DETAILS_COPIED_US 999999
#define DETAILS_FILE_PANE_MIN 50 // the file pane's width, and the room left beside it
#define DETAILS_FILE_HEADER_HEIGHT 28
#define DETAILS_FILE_ROW_HEIGHT 24

extern CopyFeedback g_copy_feedback;

// ---- Functions -----------------------------------------------------------------

// The details area, `split_height` high, into the current parent.
void ui_details_panel(AppState *app, const FrameRequests *requests = &g_frame_requests);
// A text box that copies `copy` when clicked; nothing for an empty `display`.
void ui_copyable_text(AppState *app, Str display, Str copy, U64 key_site, U64 key_index);
// Copies `copy` when `box` is clicked and, for a second after, hides the text of the
// current parent (`box` or a box inside it) under a "Copied!" overlay.
void ui_copy_feedback(AppState *app, UI_Box *box, Str copy);
// Makes the text of `box` and of everything below it invisible; their place stays.
void ui_hide_text(UI_Box *box);
// The splitter and the file pane beside the sections, in the details area (the
// current parent); for a process with files read or written.
void ui_file_pane(AppState *app, Process *p);
// One list of the file pane (the current parent) from `*y` on, which it advances:
// a header that sticks to the pane's top while its rows scroll under it, and a
// numbered row per node, built only where the pane shows it.
void ui_file_list(AppState *app, Str name, F32 *y, FileNode *first, F32 pane_width);
// `text` shortened in the middle with "…" to fit `width` as the UI measures it, cut
// only between UTF-8 sequences; empty when not even "…" fits. In the frame's arena.
Str ui_elide_middle(Str text, F32 width);
