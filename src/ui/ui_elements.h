// Ready-made widgets built from boxes: spacers, separators, a splitter bar, two kinds
// of push button, scroll areas with wheel scrolling, and scroll bars. Each is one call
// per frame that creates its boxes under the current parent, reads the signals of the
// previous frame's input, restyles itself and returns the result. The viewer builds
// its screens from these and from plain boxes.
#pragma once

#include "ui/ui_core.h"

// ---- Functions -----------------------------------------------------------------

// Fixed `size` along the parent's layout axis when > 0, else filling it; 0 across.
void ui_spacer(F32 size);
// A label without a key, as large as its text plus `padding` on every side.
UI_Box *ui_label(Str text, Vec4F32 color, F32 padding);
// A 1-point grey line across the parent's layout axis.
UI_Box *ui_separator(void);
bool ui_button(U64 key_site, U64 key_index, Str text);         // true when clicked
bool ui_button_primary(U64 key_site, U64 key_index, Str text); // true when clicked
// A 5-point bar: while it is pressed the caller moves the split with the mouse.
UI_Box *ui_splitter(U64 key_site, U64 key_index);
// The clipping outer box (made the parent) and its inner box, returned.
UI_Box *ui_scroll_area_begin(U64 key_site, U64 key_index, const UI_BoxDesc *desc);
// As above, with wheel scrolling and scroll bars on the inner box's overflow axes; the
// inner box becomes the parent. The caller fills it, then restores the parent to the
// outer box's parent.
UI_Box *ui_scroll_area(U64 key_site, U64 key_index, const UI_BoxDesc *desc);
// The scroll bar of `area` on `axis`, under the current parent (a scroll area's outer
// box), shown while the mouse is over it or its thumb is dragged. `value` is the
// scroll offset in points; true while the thumb is dragged.
bool ui_scrollbar(UI_Box *area, U8 axis, F64 *value, F64 content_length);
