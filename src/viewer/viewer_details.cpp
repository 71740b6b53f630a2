// The details panel: the status lines, the sections column (exit, each exec, the
// start) and the copyable values. The file pane is in viewer_details_files.cpp.
#include "viewer/viewer_details.h"

#include <stdint.h>

#include "analysis/costs.h"
#include "analysis/recording.h"
#include "analysis/sizes.h"
#include "snoop/capture_session.h"
#include "ui/ui_elements.h"

// Turns one process of the capture into a column of titled cards, or into centred status lines
// when no process is selected or hovered. ui_details_panel picks the process and details_sections
// calls one builder per card, which fills it through the row helpers. The begin helpers push boxes
// onto the UI's parent stack, so each needs its matching end on every path out. Keys nest the same
// way, from section to row cell to value, which keeps similar rows apart. Two things last from
// frame to frame: the latest copy click, held here, and the scan for recorded costs, held in
// app->costs_seen.
CopyFeedback g_copy_feedback;

// A command of exactly this many bytes was cut by the recording system.
#define DETAILS_COMMAND_LIMIT 1024


// to - from, whatever a recording's times are.
static I64 details_span(I64 from, I64 to) { return timeline_difference(to, from); }

// The ui_label call takes text, colour and padding, so wrapping is set on the box it returns.
static UI_Box *details_label(Str text, Vec4F32 color, F32 padding, bool wrap) {
    UI_Box *box = ui_label(text, color, padding);
    box->wrap_text = wrap ? 1 : 0;
    return box;
}

// ---- Copying -------------------------------------------------------------------------

void ui_hide_text(UI_Box *box) {
    if (ui_box_is_nil(box)) return;
    // Pre-order walk through the links, without recursion.
    UI_Box *b = box;
    for (;;) {
        // Clearing the alpha alone leaves the text in the box, so the layout keeps its size while
        // the overlay is up.
        b->text_color.w = 0;
        if (!ui_box_is_nil(b->first)) {
            b = b->first;
            continue;
        }
        while (b != box && ui_box_is_nil(b->next)) b = b->parent;
        // The climb stops at the starting box, so its own siblings are not touched. A box without
        // children ends here after one pass.
        if (b == box) break;
        b = b->next;
    }
}

// Works in two steps that may fall in different frames: a click stores the key and the time, and
// any later call for the same key draws the overlay until the time is up. It expects the box whose
// text is to be covered to be the current parent. In a file row that is the path box, while the
// clicked box is the whole row.
void ui_copy_feedback(AppState *app, UI_Box *box, Str copy) {
    if (ui_signal(box) & UI_Signal_Clicked) {
        os_copy_to_pasteboard(copy);
        g_copy_feedback.last_copied_key = box->key;
        g_copy_feedback.copied_at_us = os_now_us();
    }
    // Key 0 also stands for "nothing copied yet", so without the first test a box with no key
    // would match before any click.
    if (box->key == 0 || box->key != g_copy_feedback.last_copied_key) return;
    if (os_now_us() - g_copy_feedback.copied_at_us > DETAILS_COPIED_US) return;

    UI_Box *parent = g_ui->top_parent;
    // Hiding has to come before the overlay is made: the "Copied!" label becomes a descendant of
    // the same parent, and a later walk would make it invisible too.
    ui_hide_text(parent);
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    // With x and y given, the overlay is placed at the parent's padding instead of after the
    // parent's existing children.
    desc.has_x = desc.has_y = true;
    desc.x = desc.y = parent->padding;
    desc.child_align_x = desc.child_align_y = 1;
    ui_push_parent(ui_box_make(&desc));
    details_label(str_lit("Copied!"), ui_grey(0), 0, false);
    ui_pop_parent();
    // One more frame, so that the overlay goes when its second is over.
    if (app->frames_to_draw < 1) app->frames_to_draw = 1;
}

// The text shown and the text copied are separate parameters, so a caller may show a shortened
// form and still copy the full one. The key must be unique below the nearest keyed ancestor,
// because hover, press and the copy feedback are all tied to it.
void ui_copyable_text(AppState *app, Str display, Str copy, U64 key_site, U64 key_index) {
    if (display.count <= 0) return;
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fit, 0);
    desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    desc.text = display;
    desc.wrap_text = 1;
    desc.padding = 5;
    desc.corner_radius = 5;
    desc.key_site = key_site;
    desc.key_index = key_index;
    UI_Box *box = ui_box_make(&desc);
    // The box becomes the current parent before ui_copy_feedback runs, since that function hides
    // the text of the current parent and puts its overlay inside it.
    ui_push_parent(box);
    U32 signal = ui_signal(box);
    // Pressed is tested first, so a box that is both pressed and hovered takes the darker grey.
    if (signal & UI_Signal_Pressed) box->background_color = ui_grey(0.8f);
    else if (signal & UI_Signal_Hovered) box->background_color = ui_grey(0.9f);
    ui_copy_feedback(app, box, copy);
    ui_pop_parent();
}

// ---- Sections ------------------------------------------------------------------------

// A card titled `title`; its rows follow until details_section_end. Cards are keyed so
// that the rows of two "Exec" sections keep keys of their own.
static void details_section_begin(Str title, U64 key_index) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    desc.background_color = ui_grey(1);
    desc.text = title;
    desc.padding = 5;
    desc.corner_radius = 5;
    // All cards share this key site, so the index alone tells siblings apart: 0 for the exit, 1
    // for the start, 2 for the cost, and the image's address for an exec. A new card needs an
    // index of its own.
    desc.key_site = UI_KEY_SITE;
    desc.key_index = key_index;
    ui_push_parent(ui_box_make(&desc));
    ui_spacer(5);
}

// Pops the card that details_section_begin pushed. A builder that returns early must call this
// first, or the boxes that follow would land inside the card.
static void details_section_end(void) { ui_pop_parent(); }

// A row: the grey label, then the value cell, returned as the current parent until
// details_row_end. The cell is keyed, so that the mouse over it can be told.
static UI_Box *details_row_begin(Str label) {
    UI_BoxDesc row = ui_desc_base();
    row.size.width = ui_size(UI_SizeKind_Fill, 0);
    row.size.height = ui_size(UI_SizeKind_Fit, 0);
    row.layout_axis = 0;
    ui_push_parent(ui_box_make(&row));

    UI_BoxDesc name = ui_desc_base();
    name.size.width = ui_size(UI_SizeKind_Fixed, 140);
    name.size.height = ui_size(UI_SizeKind_Fit, 0);
    name.text = label;
    name.text_color = ui_grey(0.5f);
    name.text_align = TEXT_ALIGN_RIGHT;
    name.padding = 5;
    ui_box_make(&name);

    UI_BoxDesc value = ui_desc_base();
    value.size.width = ui_size(UI_SizeKind_Fill, 0);
    value.size.height = ui_size(UI_SizeKind_Fit, 0);
    value.key_site = UI_KEY_SITE;
    // The label's hash is the key, so two rows with the same label in one section would share a
    // key, and with it their mouse state.
    value.key_index = str_hash(label);
    UI_Box *cell = ui_box_make(&value);
    ui_push_parent(cell);
    return cell;
}

// Two pops, for the value cell and then for the row around it. The label box was never pushed.
static void details_row_end(void) {
    ui_pop_parent();
    ui_pop_parent();
}

static void details_value_row(Str label, Str value, bool wrap) {
    details_row_begin(label);
    details_label(value, ui_grey(0), 5, wrap);
    details_row_end();
}

// Left out when there is no value.
static void details_copyable_row(AppState *app, Str label, Str value) {
    if (value.count <= 0) return;
    details_row_begin(label);
    // Site and index are the same for every row built here. The values still get distinct keys
    // because the row's cell, keyed by its label, seeds them.
    ui_copyable_text(app, value, value, UI_KEY_SITE, 0);
    details_row_end();
}

// A duration that shows its nanoseconds too while the mouse is over it.
static void details_duration_row(Str label, I64 ns, bool wrap) {
    UI_Box *cell = details_row_begin(label);
    // The mouse is tested on the cell, which fills the rest of the row, so pointing beside the
    // text also brings out the nanoseconds.
    bool with_ns = (ui_signal(cell) & UI_Signal_MouseOver) != 0;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    details_label(format_duration_in_unit(scratch.arena, with_ns, ns), ui_grey(0), 5, wrap);
    scratch_end(scratch);
    details_row_end();
}

// Joins the arguments with single spaces and adds no quoting: "cc", "-c" and "a b.c" give "cc -c a
// b.c", from which the argument borders can't be recovered. An image without arguments gives an
// empty string, and the callers then leave the row out.
static Str details_command(Arena *arena, const ProcessImage *image) {
    StrList list = {};
    if (image->args) {
        for (U32 i = 0; i < image->arg_count; i++) str_list_push(&list, arena, image->args[i]);
    }
    StrJoin join = {};
    join.sep = str_lit(" ");
    return str_list_join(&list, arena, join);
}

// The standard Linux signals by number; a recording from another system, or a number
// outside the table (a real-time signal), gets the number alone.
static const char *const details_linux_signals[] = {
    NULL,      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP",   "SIGABRT",  "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE",   "SIGALRM",  "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN",   "SIGTTOU",  "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",     "SIGPWR",   "SIGSYS",
};

// "9 (SIGKILL)", or "40" where the name is not known.
static Str details_signal(const Capture *c, I64 number) {
    // The bounds keep the lookup inside the table's 32 entries and off the NULL at index 0. On
    // Linux 11 gives "11 (SIGSEGV)", while 0, negative numbers and 32 upwards are printed bare.
    bool named = c->os == OS_LINUX && number > 0 && number < (I64)ARRAY_COUNT(details_linux_signals);
    if (!named) return ui_str_pushf("%lli", (long long)number);
    return ui_str_pushf("%lli (%s)", (long long)number, details_linux_signals[number]);
}

static void details_exit_section(AppState *app, Process *p) {
    details_section_begin(str_lit("Exit"), 0);
    I64 end = timeline_process_end(app, p);
    details_duration_row(str_lit("Process Lifetime"), details_span(process_start_time(p), end), false);

    details_row_begin(str_lit("Exit Status"));
    Str status = {};
    switch (p->exit_kind) {
    case EXIT_KIND_RUNNING: status = str_lit("Has Not Exited"); break;
    case EXIT_KIND_EXITED: status = ui_str_pushf("%lli", (long long)p->exit_value); break;
    case EXIT_KIND_SIGNALED: status = ui_str_pushf("Terminated with signal: %v", details_signal(&app->capture, p->exit_value)); break;
    case EXIT_KIND_STOPPED: status = ui_str_pushf("Stopped with Signal %v", details_signal(&app->capture, p->exit_value)); break;
    default: break; // not a kind we know: the cell stays empty
    }
    if (status.count > 0) details_label(status, ui_grey(0), 5, false);
    details_row_end();

    Process *parent = p->parent;
    // The parent's end time is compared only once the parent has exited or been killed by a
    // signal. The comparison is strict: a parent ending at 5 and a child at 8 gives the note,
    // equal times do not.
    if (parent && (parent->exit_kind == EXIT_KIND_EXITED || parent->exit_kind == EXIT_KIND_SIGNALED) &&
        parent->end_time < p->end_time) {
        details_value_row(str_lit("Note"), str_lit("Outlived Parent Process"), false);
    }
    details_section_end();
}

// ---- What it cost -----------------------------------------------------------------------

bool viewer_recording_lacks_costs(AppState *app) {
    // The scan resumes where the last call stopped, so calling this each frame stays cheap: after
    // 1000 events, a recording grown to 1200 has only the last 200 read.
    RecordingCostsSeen *seen = &app->costs_seen;
    Capture *c = &app->capture;
    if (seen->events_scanned > c->events_count) *seen = RecordingCostsSeen{}; // another recording
    // Once one process has costs, so has the recording: nothing more to read.
    for (U64 i = seen->events_scanned; i < c->events_count && !seen->any_resources; i++) {
        const CaptureEvent *e = capture_event_at(c, i);
        if (e->kind != CAPTURE_EVENT_EXIT) continue;
        seen->any_exit = true;
        if (e->exit.resources) seen->any_resources = true;
    }
    // This holds even if the loop stopped early, because any_resources then settles the answer
    // until the state is reset.
    seen->events_scanned = c->events_count;
    // Without any exit event there is nothing to judge by, so the answer is false and not "lacks
    // costs".
    return seen->any_exit && !seen->any_resources;
}

// Processor time ÷ lifetime: a share of one processor ("45%", "4.5%"), or for a process
// that kept more than one busy, how many ("1.8 processors").
static Str details_processor_use(I64 cpu_ns, I64 lifetime_ns) {
    // The lifetime must be above zero, which details_cost_section checks before calling.
    F64 ratio = (F64)cpu_ns / (F64)lifetime_ns;
    if (ratio < 0.995) {
        F64 percent = ratio * 100;
        // The limits follow the rounding. 9.94 prints as "9.9%", while 9.96 would become "10.0%"
        // with a decimal and so is printed as "10%".
        return percent < 9.95 ? ui_str_pushf("%.1f%%", percent) : ui_str_pushf("%.0f%%", percent);
    }
    // Ratios from 0.995 up to 1.05 all read "100%", so the count of processors starts at "1.1
    // processors" and "1.0 processors" does not appear.
    if (ratio < 1.05) return str_lit("100%");
    return ui_str_pushf("%.1f processors", ratio);
}

// Why a process has no costs, in a few words.
static Str details_costs_unknown(AppState *app, Process *p) {
    bool live = g_capture_session.recording && g_capture_session.capture == &app->capture;
    // Goes from the particular to the general: a process that has not ended explains itself, and
    // only for the others is the whole recording looked at.
    switch (p->exit_kind) {
    case EXIT_KIND_RUNNING: return live ? str_lit("Still running") : str_lit("Still running when the recording ended");
    case EXIT_KIND_STOPPED: return live ? str_lit("Stopped, not ended") : str_lit("Stopped when the recording ended");
    default: break;
    }
    if (viewer_recording_lacks_costs(app)) {
        if (!costs_kept_by_maker(&app->capture)) {
            return str_lit("Not recorded: this recording was made before Quorlin kept what processes cost");
        }
        return str_lit("Not recorded: the recorder sent none (an older qrl-extension than this Quorlin?)");
    }
    return str_lit("Not known: the recorder could not read it");
}

static void details_cost_section(AppState *app, Process *p) {
    details_section_begin(str_lit("Cost"), 2);
    const ProcessResources *r = p->resources;
    if (!r) {
        details_label(details_costs_unknown(app, p), ui_grey(0.35f), 5, true);
        details_section_end();
        return;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Arena *a = scratch.arena;
    Str unknown = str_lit("not known");
    I64 cpu = process_resources_cpu_ns(r);
    // A negative value stands for "not known" in these fields, and zero is a real measurement that
    // is shown.
    Str cpu_text = cpu < 0 ? unknown
                           : ui_str_pushf("%v (user %v, system %v)", format_duration_readable(a, cpu),
                                          format_duration_readable(a, r->cpu_user_ns),
                                          format_duration_readable(a, r->cpu_system_ns));
    details_value_row(str_lit("Processor Time"), cpu_text, true);
    I64 lifetime = details_span(process_start_time(p), timeline_process_end(app, p));
    if (cpu >= 0 && lifetime > 0) details_value_row(str_lit("Processor Use"), details_processor_use(cpu, lifetime), false);
    Str peak = r->peak_rss_bytes < 0 ? unknown : ui_str_pushf("%v", format_bytes_readable(a, r->peak_rss_bytes));
    details_value_row(str_lit("Peak Memory"), peak, false);
    // Unlike processor time and peak memory, an unknown byte count drops its row instead of saying
    // so.
    if (r->read_bytes >= 0) details_value_row(str_lit("Bytes Read"), ui_str_pushf("%v", format_bytes_readable(a, r->read_bytes)), false);
    if (r->written_bytes >= 0) {
        details_value_row(str_lit("Bytes Written"), ui_str_pushf("%v", format_bytes_readable(a, r->written_bytes)), false);
    }
    scratch_end(scratch);
    details_section_end();
}

static void details_exec_section(AppState *app, Process *p, ProcessImage *image) {
    Capture *c = &app->capture;
    details_section_begin(str_lit("Exec"), (U64)(uintptr_t)image);
    // An image lasts until the next one replaces it, and the last one until the process ends. With
    // execs at 10 and 25 and an end at 60, the durations are 15 and 35.
    I64 end = image->next ? image->next->time : timeline_process_end(app, p);
    details_duration_row(str_lit("Duration"), details_span(image->time, end), true);
    details_copyable_row(app, str_lit("Working Directory"), capture_string(c, image->cwd));
    details_copyable_row(app, str_lit("Executable"), capture_string(c, image->executable));
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str command = details_command(scratch.arena, image);
    if (command.count > 0) details_copyable_row(app, str_lit("Command"), command);
    scratch_end(scratch);
    details_section_end();
}

static void details_start_section(AppState *app, Process *p) {
    Capture *c = &app->capture;
    ProcessImage *first = &p->first_image;
    Str pid = ui_str_pushf("%lli", (long long)p->pid);
    if (c->os != OS_WINDOWS) {
        details_section_begin(str_lit("Fork"), 1);
        // A process that never ran another program has no second image, so there is no time to
        // show.
        if (first->next) {
            details_duration_row(str_lit("Time To First Exec"), details_span(first->time, first->next->time), true);
        }
        Str executable = capture_string(c, first->executable);
        if (executable.count <= 0) executable = str_lit("unknown");
        details_copyable_row(app, str_lit("Forking Executable"), executable);
        details_copyable_row(app, str_lit("Process ID"), pid);
        details_section_end();
        return;
    }

    details_section_begin(str_lit("Process Start"), 1);
    details_copyable_row(app, str_lit("Executable"), capture_string(c, first->executable));
    details_copyable_row(app, str_lit("Working Directory"), capture_string(c, first->cwd));
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str command = details_command(scratch.arena, first);
    if (command.count > 0) {
        // The row is put together by hand, not with details_copyable_row, so that the truncation
        // note can sit in the same cell under the command.
        details_row_begin(str_lit("Command"));
        ui_copyable_text(app, command, command, UI_KEY_SITE, 0);
        // The test is for equality on the joined text: 1024 bytes bring the note, 1023 or 1025 do
        // not.
        if (command.count == DETAILS_COMMAND_LIMIT) {
            details_label(str_lit("(command truncated)"), ui_grey(0), 5, true);
        }
        details_row_end();
    }
    scratch_end(scratch);
    details_copyable_row(app, str_lit("Process ID"), pid);
    details_section_end();
}

static void details_sections(AppState *app, Process *p) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    desc.flags = UI_BoxFlag_OverflowY;
    desc.background_color = ui_grey(0.94f);
    desc.padding = 7;
    desc.child_gap = 7;
    // Keyed with the process: another process starts at the top.
    ui_scroll_area(UI_KEY_SITE, (U64)(uintptr_t)p, &desc);
    details_exit_section(app, p);
    details_cost_section(app, p);
    if (app->capture.os != OS_WINDOWS) {
        // Runs from the newest image back, so the column reads from the end of the process to its
        // start. It stops before first_image, which is part of the Process itself and is shown by
        // details_start_section.
        for (ProcessImage *image = p->last_image; image && image != &p->first_image; image = image->prev) {
            details_exec_section(app, p, image);
        }
    }
    details_start_section(app, p);
    ui_pop_parent(); // the inner box
    ui_pop_parent(); // the clipping outer box
}

// ---- Without a process ---------------------------------------------------------------

static void details_status_line(Str text, F32 padding) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    desc.text = text;
    desc.text_align = TEXT_ALIGN_CENTER;
    desc.padding = padding;
    ui_box_make(&desc);
}

static void details_status_lines(AppState *app) {
    details_status_line(app->show_zoom_message ? str_lit("Short process in this range, Zoom in to see it")
                                               : str_lit("Select or hover a process for details"),
                        20);
    details_status_line(ui_str_pushf("%llu processes in recording", (unsigned long long)app->capture.process_count), 5);
    if (app->capture.has_dropped_events) details_status_line(str_lit("Events were dropped"), 5);
}

// ---- The panel -----------------------------------------------------------------------

void ui_details_panel(AppState *app, const FrameRequests *requests) {
    // A selection wins over the mouse, so the panel stays on the selected process while others are
    // hovered.
    Process *p = app->selected_process ? app->selected_process : requests->hovered_process;
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fixed, (F32)app->split_height);
    desc.background_color = ui_grey(1);
    // With a process, the sections and the file pane stand side by side; without one, the status
    // lines are stacked.
    desc.layout_axis = p ? 0 : 1;
    // Keys are seeded by the nearest keyed ancestor, so the process goes into the key of
    // the sections column only: the file pane's scroll then carries over to the next
    // process, and the splitter has the area's last size whichever process it shows.
    desc.key_site = UI_KEY_SITE;
    desc.key_index = 0;
    ui_push_parent(ui_box_make(&desc));
    if (!p) {
        details_status_lines(app);
    } else {
        details_sections(app, p);
        // Must run while the area is still the current parent: ui_file_pane takes its width and
        // position from there to place the splitter. With both lists empty, the sections have the
        // whole width.
        if (p->files_read || p->files_written) ui_file_pane(app, p);
    }
    ui_pop_parent();
}
