// The main screen: the top bar with the recording and zoom controls, the timeline and
// the details area under a splitter; while a recording waits for its first process, a
// waiting card; otherwise the start card with the launcher instructions and the
// version lines. Buttons raise frame requests, which viewer_frame applies after the
// frame is laid out.
#include <math.h>

#include "build_info.h"
#include "os/os.h"
#include "snoop/capture_session.h"
#include "snoop/snoop_connection.h"
#include "ui/ui_elements.h"
#include "viewer/viewer.h"
#include "viewer/viewer_details.h"
#include "viewer/viewer_ruler.h"
#include "viewer/viewer_tracks.h"

// Rebuilds the window's boxes from AppState each frame: a helper fills a UI_BoxDesc, makes the box
// and reads clicks from that same box, so drawing and input share one pass. viewer_frame drives
// this. It clears g_frame_requests, refreshes the derived views, has ui_main_screen build the
// boxes, lays them out and renders them, and only then applies collapsing, selection and the
// toggles, so a click halfway through the build does not change the tree under boxes still to
// come. The zoom buttons and the splitter write to AppState during the build instead. The hooks in
// g_viewer_shell are optional and are tested before each call.
ViewerShell g_viewer_shell;

static UI_Size fit(void) { return UI_Size{UI_SizeKind_Fit, 0}; }
static UI_Size fill(void) { return UI_Size{UI_SizeKind_Fill, 0}; }
static UI_Size fixed(F32 v) { return UI_Size{UI_SizeKind_Fixed, v}; }

// A label as wide as its parent, its text wrapped and centred or left.
static UI_Box *ui_wrapped_label(U64 key_site, Str text, Vec4F32 color, U8 align) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fill(), d.size.height = fit();
    d.text = text;
    d.text_color = color;
    d.text_align = align;
    d.wrap_text = 1;
    d.key_site = key_site;
    return ui_box_make(&d);
}

// `outer` is the whole space wanted on each side of the text and `inner` the part of it that
// belongs to the label's own box; the spacers make up the rest. With 8 and 2, a spacer of 6 and a
// padding of 2 stand on either side. `inner` must not exceed `outer`, or the spacers go negative.
void ui_padded_label(Str text, F32 outer, F32 inner, Vec4F32 color) {
    ui_spacer(outer - inner);
    ui_label(text, color, inner);
    ui_spacer(outer - inner);
}

bool ui_toolbar_button(U64 key_site, Str text, bool enabled) {
    // Buttons separate themselves: a divider is made only when the current parent already has a
    // child, so the first button of a group has none before it. This relies on the caller having
    // pushed the group's box as the parent.
    if (!ui_box_is_nil(g_ui->top_parent->first)) {
        UI_BoxDesc divider = ui_desc_base();
        divider.size.width = fixed(1), divider.size.height = fixed(14);
        divider.background_color = ui_grey(0.8f);
        ui_box_make(&divider);
    }
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fit(), d.size.height = fit();
    d.corner_radius = 3;
    d.layout_axis = 0;
    d.key_site = key_site;
    UI_Box *button = ui_box_make(&d);
    ui_push_parent(button);
    ui_padded_label(text, 8, 2, ui_grey(enabled ? 0.15f : 0.7f));
    ui_pop_parent();
    // A disabled button leaves before its signal is read, so it neither shades under the mouse nor
    // reports a click. Callers may therefore use inside the `if` whatever `enabled` vouched for.
    if (!enabled) return false;
    U32 signal = ui_signal(button);
    // The shade can be set only after the box is made, because the signal is read from the box. It
    // still shows in this frame, since rendering comes after the whole build.
    if (signal & UI_Signal_Pressed) button->background_color = ui_grey(0.86f);
    else if (signal & UI_Signal_Hovered) button->background_color = ui_grey(0.93f);
    return (signal & UI_Signal_Clicked) != 0;
}

// ---- The top bar --------------------------------------------------------------------------

static void ui_stop_pill(AppState *app) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fit(), d.size.height = fit();
    d.border_color = Vec4F32{0.9f, 0.6f, 0.6f, 1};
    d.border_thickness = 1;
    d.corner_radius = 5;
    d.layout_axis = 0;
    d.child_align_y = 1;
    d.key_site = UI_KEY_SITE;
    UI_Box *pill = ui_box_make(&d);
    ui_push_parent(pill);
    ui_spacer(9);
    UI_BoxDesc dot = ui_desc_base();
    dot.size.width = fixed(8), dot.size.height = fixed(8);
    dot.corner_radius = 4;
    // The angle grows by one radian every 120,000 microseconds, so a pulse lasts 2π × 0.12 s,
    // about 0.75 s, and the opacity swings between 0.65 - 0.35 = 0.3 and 0.65 + 0.35 = 1.
    F32 pulse = 0.65f + 0.35f * (F32)sin((F64)os_now_us() / 120000.0);
    dot.background_color = Vec4F32{0.75f, 0.1f, 0.1f, pulse};
    ui_box_make(&dot);
    ui_label(str_lit("Stop Recording"), Vec4F32{0.75f, 0.1f, 0.1f, 1}, 4);
    ui_spacer(6);
    ui_pop_parent();
    U32 signal = ui_signal(pill);
    pill->background_color = signal & UI_Signal_Pressed   ? Vec4F32{0.97f, 0.84f, 0.84f, 1}
                             : signal & UI_Signal_Hovered ? Vec4F32{1, 0.91f, 0.91f, 1}
                                                          : Vec4F32{1, 0.96f, 0.96f, 1};
    if (signal & UI_Signal_Clicked) g_frame_requests.toggle_recording = true;
    // The dot pulses at whatever rate the window draws a recording: it asks for no
    // frames of its own, which a machine without a GPU would pay for.
    (void)app;
}

// A recording whose recorder went away misses what ran after: said where it is always
// seen, timed as the timeline is, from its first process.
// A narrow window shortens it rather than cutting it off mid-word.
static void ui_cut_short_note(AppState *app, F32 width) {
    Capture *c = &app->capture;
    // Without a first process there is no origin to count from, so the time is given as zero.
    I64 since = c->first_root ? timeline_difference(c->cut_short_time, process_start_time(c->first_root)) : 0;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str when = format_duration_in_unit(scratch.arena, false, since);
    // The steps go by the window's width, not by the room left in the bar: at 1000 the whole
    // sentence is shown, at 800 only the time, at 600 neither. A wording that grows, or another
    // button in the bar, may need these limits moved.
    Str text = width >= 900 ? ui_str_pushf("Cut short: the recorder went away at %v", when)
               : width >= 680 ? ui_str_pushf("Cut short at %v", when)
                              : str_lit("Cut short");
    ui_label(text, Vec4F32{0.75f, 0.1f, 0.1f, 1}, 4);
    scratch_end(scratch);
}

// A button of the top bar with a frame of its own; `on` shows a toggle that is on.
// True when clicked.
static bool ui_framed_button(U64 key_site, Str text, bool enabled, bool on) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fit(), d.size.height = fit();
    d.background_color = on ? Vec4F32{0.9f, 0.91f, 0.98f, 1} : Vec4F32{1, 1, 1, 1};
    d.border_color = on ? track_color_critical : ui_grey(0.8f);
    d.border_thickness = 1;
    d.corner_radius = 5;
    d.layout_axis = 0;
    d.key_site = key_site;
    UI_Box *button = ui_box_make(&d);
    ui_push_parent(button);
    ui_padded_label(text, 10, 4, on ? track_color_critical : ui_grey(enabled ? 0.15f : 0.7f));
    ui_pop_parent();
    // As in ui_toolbar_button, a disabled button never reports a click, nor does it shade.
    if (!enabled) return false;
    U32 signal = ui_signal(button);
    if (signal & UI_Signal_Pressed) button->background_color = on ? Vec4F32{0.82f, 0.84f, 0.95f, 1} : ui_grey(0.88f);
    else if (signal & UI_Signal_Hovered) button->background_color = on ? Vec4F32{0.86f, 0.88f, 0.97f, 1} : ui_grey(0.95f);
    return (signal & UI_Signal_Clicked) != 0;
}

static void ui_collapse_button(AppState *app) {
    Process *selected = app->selected_process;
    // The wording follows the flag as it stands before this frame's click is applied. A process
    // without children leaves the button disabled, as there is nothing under it to fold.
    bool collapsed = selected && (selected->flags & PROCESS_FLAG_COLLAPSED);
    bool enabled = selected && selected->first_child;
    Str text = collapsed ? str_lit("Expand Process") : str_lit("Collapse Process");
    // viewer_frame applies this to the process selected before the frame, the one the button's
    // text described, and only afterwards takes over a newly clicked process.
    if (ui_framed_button(UI_KEY_SITE, text, enabled, false)) g_frame_requests.toggle_collapse = true;
}

static void ui_zoom_group(AppState *app, F32 width) {
    UI_BoxDesc group = ui_desc_base();
    group.size.width = fit(), group.size.height = fit();
    group.child_gap = 6;
    group.layout_axis = 0;
    group.child_align_y = 1;
    group.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&group));
    ui_label(str_lit("Zoom"), ui_grey(0.45f), 0);
    UI_BoxDesc segment = ui_desc_base();
    segment.size.width = fit(), segment.size.height = fit();
    segment.background_color = Vec4F32{1, 1, 1, 1};
    segment.border_color = ui_grey(0.8f);
    segment.border_thickness = 1;
    segment.corner_radius = 5;
    segment.padding = 2;
    segment.child_gap = 1;
    segment.layout_axis = 0;
    segment.child_align_y = 1;
    segment.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&segment));
    Process *selected = app->selected_process;
    // Aims the automatic zoom at the selection and allows it again, where panning, wheel zooming
    // and viewer_reveal_process set prevent_auto_zoom. `selected` needs no null test in here:
    // without a selection the button is disabled and returns false.
    if (ui_toolbar_button(UI_KEY_SITE, str_lit("Selected"), selected != NULL)) {
        app->auto_zoom_process = selected;
        app->prevent_auto_zoom = false;
        timeline_show_range(app, process_start_time(selected), timeline_process_end(app, selected), width);
    }
    // These act at once instead of raising requests. The top bar is built before the timeline, so
    // the ruler and tracks of this same frame already use the new scale.
    if (ui_toolbar_button(UI_KEY_SITE, str_lit("\xE2\x88\x92"), true)) viewer_zoom_out(app, width);
    if (ui_toolbar_button(UI_KEY_SITE, str_lit("+"), true)) viewer_zoom_in(app, width);
    if (ui_toolbar_button(UI_KEY_SITE, str_lit("All"), true)) timeline_zoom_all(app, width);
    ui_pop_parent();
    ui_pop_parent();
}

// The top bar; returns its height as laid out last frame.
static F32 ui_top_bar(AppState *app, F32 width) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fill(), d.size.height = fit();
    d.background_color = Vec4F32{0.965f, 0.961f, 0.953f, 1};
    d.padding = 8;
    d.child_gap = 8;
    d.layout_axis = 0;
    d.child_align_y = 1;
    d.key_site = UI_KEY_SITE;
    UI_Box *bar = ui_box_make(&d);
    // Read before this frame's layout, which runs only once the whole screen is built. The
    // splitter's limit in ui_main_screen is worked out from it and so can lag a frame behind a
    // change in the bar.
    F32 height = bar->final_size.y;
    ui_push_parent(bar);
    if (g_viewer_shell.menu_button) g_viewer_shell.menu_button(app);
    if (g_capture_session.recording) ui_stop_pill(app);
    if (app->capture.cut_short) ui_cut_short_note(app, width);
    ui_spacer(-1);
    // These controls act on processes and their timeline, so while a recording still waits for its
    // first process the bar goes without them.
    if (app->capture.first_root) {
        ui_collapse_button(app);
        if (ui_framed_button(UI_KEY_SITE, str_lit("Critical Path"), true, app->critical.shown)) {
            g_frame_requests.toggle_critical_path = true;
        }
        if (ui_framed_button(UI_KEY_SITE, str_lit("Failed"), true, app->failed.shown)) g_frame_requests.toggle_failed = true;
        ui_search_field(app, width);
        ui_zoom_group(app, width);
    }
    ui_pop_parent();
    ui_separator();
    return height;
}

// ---- Cards ---------------------------------------------------------------------------------

static UI_Box *ui_card(U64 key_site, F32 width) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fixed(width), d.size.height = fit();
    d.background_color = Vec4F32{1, 1, 1, 1};
    d.border_color = ui_grey(0.875f);
    d.border_thickness = 1;
    d.flags = UI_BoxFlag_DropShadow;
    d.padding = 24;
    d.corner_radius = 8;
    d.child_gap = 16;
    d.child_align_x = 1;
    d.key_site = key_site;
    // The card is not pushed here: the caller makes it the parent, fills it and pops it.
    return ui_box_make(&d);
}

// Has no control of its own, as the top bar is present during a recording and carries the stop
// button. It gives way to the timeline in the first frame that finds a first root.
static void ui_waiting_card(F32 width) {
    ui_push_parent(ui_card(UI_KEY_SITE, width));
    UI_BoxDesc row = ui_desc_base();
    row.size.width = fit(), row.size.height = fit();
    row.child_gap = 8;
    row.layout_axis = 0;
    row.child_align_y = 1;
    row.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&row));
    UI_BoxDesc dot = ui_desc_base();
    dot.size.width = fixed(10), dot.size.height = fixed(10);
    dot.background_color = Vec4F32{215 / 255.0f, 40 / 255.0f, 40 / 255.0f, 1};
    dot.corner_radius = 5;
    ui_box_make(&dot);
    ui_label(str_lit("Recording"), Vec4F32{0, 0, 0, 1}, 0);
    ui_pop_parent();
    ui_wrapped_label(0, str_lit("Waiting for a process to start"), ui_grey(0.4f), TEXT_ALIGN_CENTER);
    ui_pop_parent();
}

// The launcher's path for a shell: a backslash before every space, nothing else.
static Str viewer_shell_escaped(Arena *arena, Str path) {
    // A first pass counts the spaces so that one allocation fits exactly: the path, a backslash
    // for each space and a final zero. "/My App/x" has 9 bytes and one space, so 11 bytes are
    // taken and the result is 10 long.
    I64 spaces = 0;
    for (I64 i = 0; i < path.count; i++) spaces += path.ptr[i] == ' ';
    U8 *out = (U8 *)arena_push(arena, (U64)(path.count + spaces + 1), 1);
    I64 n = 0;
    for (I64 i = 0; i < path.count; i++) {
        if (path.ptr[i] == ' ') out[n++] = '\\';
        out[n++] = path.ptr[i];
    }
    // The zero is left out of the returned count. An empty path gives a count of 0 and just this
    // byte.
    out[n] = 0;
    return Str{out, n};
}

static void ui_launcher_instructions(AppState *app) {
    UI_BoxDesc divider = ui_desc_base();
    divider.size.width = fill(), divider.size.height = fit();
    divider.child_gap = 10;
    divider.layout_axis = 0;
    divider.child_align_y = 1;
    divider.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&divider));
    // Makes a line, the word and a second line. Both lines have Fill width and share what the word
    // leaves, which keeps it in the middle.
    for (int side = 0; side < 2; side++) {
        UI_BoxDesc line = ui_desc_base();
        line.size.width = fill(), line.size.height = fixed(1);
        line.background_color = ui_grey(0.875f);
        ui_box_make(&line);
        if (side == 0) ui_label(str_lit("or"), ui_grey(0.6f), 0);
    }
    ui_pop_parent();

    // The text has to last until the boxes are rendered, well after this function returns, so it
    // goes into the UI's build arena and not a scratch one. The low bit of build_index picks one
    // of the two arenas.
    Arena *arena = &g_ui->build_arenas[g_ui->build_index & 1];
    Str escaped = viewer_shell_escaped(arena, g_viewer_shell.launcher_path);
    UI_BoxDesc column = ui_desc_base();
    column.size.width = fill(), column.size.height = fit();
    column.child_gap = 6;
    column.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&column));
    ui_wrapped_label(0, ui_str_pushf("Start recording from the %s with:", "terminal"), ui_grey(0.4f), TEXT_ALIGN_LEFT);
    UI_BoxDesc command = ui_desc_base();
    command.size.width = fill(), command.size.height = fit();
    command.background_color = ui_grey(0.965f);
    command.border_color = ui_grey(0.875f);
    command.border_thickness = 1;
    command.padding = 2;
    command.corner_radius = 5;
    command.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&command));
    // The placeholder is only in the text on display; the escaped path is passed separately
    // without it.
    ui_copyable_text(app, ui_str_pushf("%v <your build command>", escaped), escaped, UI_KEY_SITE, 0);
    ui_pop_parent();
    ui_wrapped_label(0, str_lit("Click the command to copy it."), ui_grey(0.6f), TEXT_ALIGN_LEFT);
    ui_pop_parent();
}

static void ui_start_card(AppState *app, F32 width) {
    U8 state = g_viewer_shell.extension_state;
    // Relies on ExtensionStateError being the highest value of its enumeration; a state added
    // after it would be turned into an error here. The corrected value is stored back, so the
    // message is printed once and not on every frame.
    if (state > ExtensionStateError) {
        print_stderr("error unknown state: %i\n", (int)state);
        state = ExtensionStateError;
        g_viewer_shell.extension_state = state;
        if (g_viewer_shell.set_extension_state) g_viewer_shell.set_extension_state(state);
    }
    Str message;
    switch (state) {
    case ExtensionStateReady:
    case ExtensionStateActivated: message = str_lit("Start recording and then start your build"); break;
    case ExtensionStateAwaitingApproval:
        message = str_lit("Quorlin's Endpoint Security extension needs to be enabled in System Settings");
        break;
    case ExtensionStateRebootRequired: message = str_lit("Reboot your computer to complete system extension install"); break;
    case ExtensionStateNeedsFullDiskAccess:
        message = str_lit("The recorder is not permitted to trace processes on this system. See Permissions in the README.");
        break;
    // Takes in ExtensionStateError itself, along with any lower state that has no case of its own.
    default: message = str_lit("There was an error. Check the terminal output."); break;
    }
    ui_push_parent(ui_card(UI_KEY_SITE, width));
    ui_wrapped_label(UI_KEY_SITE, message, Vec4F32{0, 0, 0, 1}, TEXT_ALIGN_CENTER);
    // Both states allow recording and get the button and the launcher instructions. In the others
    // the detail text, if there is one, stands in their place. The footer is called in either
    // case.
    bool ready = state == ExtensionStateReady || state == ExtensionStateActivated;
    if (!ready && g_viewer_shell.extension_detail.count > 0) {
        ui_wrapped_label(UI_KEY_SITE, g_viewer_shell.extension_detail, ui_grey(0.4f), TEXT_ALIGN_CENTER);
    }
    if (ready) {
        if (ui_button_primary(UI_KEY_SITE, 0, str_lit("Start Recording"))) g_frame_requests.toggle_recording = true;
        if (!snoop_recorder_is_system()) {
            // This user's recorder follows one build's tree; every process is the system
            // recorder's, which is not the one answering.
            ui_wrapped_label(UI_KEY_SITE,
                             str_lit("Start Recording records every process on the machine, which needs the system "
                                     "recorder (sudo qrl-extension --system; see the README)."),
                             ui_grey(0.45f), TEXT_ALIGN_CENTER);
        }
        ui_launcher_instructions(app);
    }
    if (g_viewer_shell.start_card_footer) g_viewer_shell.start_card_footer(app);
    ui_pop_parent();
}

static void ui_version_lines(AppState *app, UI_Box *main_area) {
    static const char *const lines[2] = {QRL_BUILD_VERSION_LINE, QRL_BUILD_REVISION};
    // One height serves for both lines, as they are drawn in the same font.
    F32 h = g_ui->text_measure_func(str_from_cstr(lines[0]), false, 0).y;
    UI_BoxDesc d = ui_desc_base();
    d.size.width = fit(), d.size.height = fit();
    d.has_x = d.has_y = true;
    d.x = 5;
    // Works up from the bottom edge: 5 points of margin, then two lines of text height plus 3
    // points of padding above and below. With h = 14 and an area 600 high, y = 600 - 5 - 40 = 555.
    // The area's height is the one from the last layout.
    d.y = main_area->final_size.y - 5 - 2 * (h + 6);
    ui_push_parent(ui_box_make(&d));
    for (U64 i = 0; i < 2; i++) {
        UI_BoxDesc line = ui_desc_base();
        line.size.width = fit(), line.size.height = fit();
        line.text = str_from_cstr(lines[i]);
        line.text_color = ui_grey(0.85f);
        line.padding = 3;
        line.corner_radius = 4;
        line.key_site = UI_KEY_SITE;
        // Both boxes come from the same key site in the loop, so the index is what tells their
        // keys, and with them hovering and clicks, apart.
        line.key_index = i;
        UI_Box *box = ui_box_make(&line);
        if (ui_signal(box) & UI_Signal_Hovered) box->background_color = ui_grey(0.96f);
        ui_push_parent(box);
        ui_copy_feedback(app, box, box->text);
        ui_pop_parent();
    }
    ui_pop_parent();
}

// ---- The screen -----------------------------------------------------------------------------

void ui_main_screen(AppState *app, F32 width, F32 height) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    // The cards keep 16 points free on each side until they reach their full width. In a window
    // 500 wide the start card gets 468, while the waiting card already has its full 460.
    F32 card_a = width - 32 < 600 ? width - 32 : 600;
    F32 card_b = width - 32 < 460 ? width - 32 : 460;
    bool has_root = app->capture.first_root != NULL;
    bool recording = g_capture_session.recording;

    UI_BoxDesc r = ui_desc_base();
    r.size.width = fixed(width), r.size.height = fixed(height);
    r.has_x = r.has_y = true;
    r.key_site = UI_KEY_SITE;
    UI_Box *root = ui_box_make(&r);
    root->background_color = ui_grey(0.99f);
    // Set by hand ahead of the layout because the timeline reads the root's width during the build
    // to limit panning. Without it, the limit would follow the previous size for a frame after a
    // resize.
    root->final_size = Vec2F32{width, height};
    ui_push_parent(root);

    F32 top_bar_height = 0;
    if (has_root || recording) top_bar_height = ui_top_bar(app, width);
    if (g_viewer_shell.notice_bar && (has_root || recording)) g_viewer_shell.notice_bar(app);

    UI_BoxDesc m = ui_desc_base();
    m.size.width = fill(), m.size.height = fill();
    m.key_site = UI_KEY_SITE;
    // Centres the cards. The timeline fills the area and has to start at its top left, so it keeps
    // the default alignment.
    if (!has_root) m.child_align_x = m.child_align_y = 1;
    UI_Box *main_area = ui_box_make(&m);
    ui_push_parent(main_area);
    if (has_root) {
        ui_timeline_area(app, Vec2F32{width, height});
    } else if (recording) {
        ui_waiting_card(card_b);
    } else {
        ui_version_lines(app, main_area);
        ui_start_card(app, card_a);
    }
    ui_pop_parent();

    if (has_root) {
        UI_Box *splitter = ui_splitter(UI_KEY_SITE, 0);
        // Leaves at least 50 points to the timeline. With a window 800 high, a top bar of 40 and a
        // splitter of 5, the details area may take 705.
        F32 max = height - top_bar_height - splitter->final_size.y - 50;
        I32 h;
        // A zero key means that no box is pressed, so it is ruled out before the comparison.
        // During a drag the height follows the mouse, measured up from the window's bottom: at y =
        // 500 in a window 800 high it is 800 - 500 - 4 = 296.
        if (g_ui->mouse_down_box != 0 && g_ui->mouse_down_box == splitter->key) {
            h = (I32)(height - (g_ui->mouse.y - root->position.y) - 4);
            app->split_height = h;
        } else {
            h = app->split_height;
        }
        // The lower limit wins in a window too low for both: if `max` comes to 20, fmaxf raises it
        // to 50 and the details area stays at 50. That value also counts as closed: viewer_frame
        // and viewer_reveal_process open the area to 200 from 50 or less.
        if (h < 50) h = 50;
        else h = (I32)fminf(fmaxf(max, 50), (F32)h);
        // The limited height is stored, so a window made lower and then higher again keeps the
        // smaller details area.
        app->split_height = h;
        ui_details_panel(app);
    }
    if (!has_root && !recording && g_viewer_shell.menu_button) {
        // Without the top bar the button floats at the top left, over the main area
        // (after it, so that it also takes the clicks there).
        UI_BoxDesc corner = ui_desc_base();
        corner.size.width = fit(), corner.size.height = fit();
        corner.has_x = corner.has_y = true;
        corner.x = corner.y = 8;
        corner.key_site = UI_KEY_SITE;
        ui_push_parent(ui_box_make(&corner));
        g_viewer_shell.menu_button(app);
        ui_pop_parent();
    }
    // Built after everything else under the root so that it lies over the rest and gets the clicks
    // first.
    if (g_viewer_shell.menu_overlay) g_viewer_shell.menu_overlay(app, width, height);
    ui_pop_parent();
    scratch_end(scratch);
}

// The steps depend on their order: refresh, build, layout, render, then changes. Sizes read during
// the build are those of the previous layout, and what the requests change is seen in the next
// frame.
void viewer_frame(AppState *app, F32 view_width, F32 view_height) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    FrameRequests *q = &g_frame_requests;
    *q = FrameRequests{};
    // Starts as the present selection so that a frame without a click leaves it alone. It has to
    // be filled in before the build, where a click can replace it; a null left here clears the
    // selection below.
    q->clicked_process = app->selected_process;
    viewer_critical_path_refresh(app);
    // Passing false lets a costly search wait until viewer_marks_due allows it, so the marks may
    // be slightly old during a recording. viewer_toggle_failed passes true and does not wait.
    viewer_failed_refresh(app, false);
    viewer_search_refresh(app);

    ui_begin_frame();
    ui_main_screen(app, view_width, view_height);
    ui_layout();
    ui_render(g_ui->root, 0, 0, 32000, 32000);
    ui_end_frame();

    if (q->toggle_collapse && app->selected_process) {
        Process *p = app->selected_process;
        p->flags ^= PROCESS_FLAG_COLLAPSED;
        // Folding changes the rows taken up by the process and by every ancestor, so the flag is
        // cleared all the way to the root before capture_layout runs. The cast is needed because ~
        // yields an int.
        for (Process *a = p; a; a = a->parent) a->flags &= (U8)~PROCESS_FLAG_LAYOUT_FINAL;
        q->relayout_tracks = true;
    }
    // Collapsing goes through the same flag, so the layout runs at most once a frame. More frames
    // are asked for because the one just rendered was built from the old rows.
    if (q->relayout_tracks) {
        capture_layout(&app->capture);
        q->relayout_tracks = false;
        app->frames_to_draw = 4;
    }
    // The zoom message and a selected process exclude each other, and a click on the message wins
    // over a process clicked in the same frame.
    if (q->zoom_message_clicked) {
        app->show_zoom_message = true;
        app->selected_process = NULL;
        if (app->split_height < 51) app->split_height = 200;
    } else {
        Process *previous = app->selected_process;
        if (q->clicked_process) {
            app->show_zoom_message = false;
            // Opens the details area only when the selection changes. clicked_process is also set
            // in frames without a click, so without the comparison an area the user had dragged
            // shut would spring open again in the next frame.
            if (q->clicked_process != previous && app->split_height <= 50) app->split_height = 200;
        }
        app->selected_process = q->clicked_process;
    }
    // These run after the selection is settled. viewer_toggle_failed searches at once, so the next
    // frame has its marks.
    if (q->toggle_critical_path) viewer_toggle_critical_path(app);
    if (q->toggle_failed) viewer_toggle_failed(app);
    // The stop button and the start card raise the same request; whether a recording is running
    // decides which way it goes.
    if (q->toggle_recording) {
        if (g_capture_session.recording) viewer_stop_recording(app, view_width);
        else viewer_start_recording(app, 0);
    }
    scratch_end(scratch);
}
