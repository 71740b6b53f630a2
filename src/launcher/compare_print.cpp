/*
 * Compares two recordings of a build and prints the outcome as text for a reader or as JSON for a
 * program. Both captures are opened in parallel, compare_recordings fills one Comparison from
 * them, and either printer walks that result without changing it. The Comparison points at
 * processes inside the captures, so these are freed only after printing. A step that matched is
 * named from the before recording, and a process found on one side only is named from its own. The
 * text cuts its lists to a few lines, while the JSON writes them in full.
 */
#include "launcher/compare_print.h"

#include <pthread.h>

#include "analysis/compare.h"
#include "analysis/hazards.h"
#include "analysis/recording.h"
#include "base/base_allocator.h"
#include "launcher/inspect.h"
#include "launcher/text_out.h"
#include "model/capture.h"
#include "model/save_open.h"

// The text is read from the top and mostly only its first screen: the totals, then the
// steps that changed most, then what ran in one recording only, then exit changes.
// Lists are cut to a few lines there; the JSON has them whole.
#define COMPARE_SLOWER_LINES 5
// Like the other limits here this cuts only what is printed; the headings still give the full
// count.
#define COMPARE_FASTER_LINES 3
#define COMPARE_NAMES 10      // compiles named on an "Only" line
#define COMPARE_OTHER_NAMES 4 // other steps named on an "Only" line
#define COMPARE_EXIT_LINES 5
// A threshold rather than a hard cut: it is tested between arguments, so a long argument is
// printed whole.
#define COMPARE_COMMAND_CHARACTERS 40 // of a command on an "Only" line

// ---- Output ------------------------------------------------------------------------------

static Str duration_text(Arena *arena, I64 ns) { return format_duration_readable(arena, ns); }

// "+1.2 s (+8.3 %)", "-400 ms (-2.1 %)", "0 s"; without a percentage when before is 0.
static Str difference_text(Arena *arena, I64 before, I64 after, bool duration) {
    // Positive when the after value is larger. Growth gets its "+" added below, while a negative
    // value already brings its own sign.
    I64 d = time_between(before, after);
    Str value = duration ? duration_text(arena, d) : str_pushf(arena, "%lld", (long long)d);
    if (d > 0) value = str_pushf(arena, "+%v", value);
    if (before <= 0 || d == 0) return value;
    // From 2000 to 2500 the difference is 500, shown as "+500 (+25.0 %)".
    F64 percent = (F64)d * 100.0 / (F64)before;
    // A change that rounds to nothing has no sign: "-0.0 %" reads as a loss.
    if (percent > -0.05 && percent < 0.05) return str_pushf(arena, "%v (0.0 %%)", value);
    // The + flag makes printf-style formatting write the sign for growth as well as for loss.
    return str_pushf(arena, "%v (%+.1f %%)", value, percent);
}

// Prints one row of the totals table without ending the line, so that the caller can append to it,
// as the processes row does with the matched count. A negative value means unknown: that column
// then says so, and so does the difference, since one known side is not enough to compute it.
static void put_total(FILE *out, const char *name, I64 before, I64 after, bool duration) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    out_put(out, "  %-16s", name);
    bool known = before >= 0 && after >= 0;
    Str b = before < 0 ? str_lit("unknown") : duration ? duration_text(scratch.arena, before)
                                                       : str_pushf(scratch.arena, "%lld", (long long)before);
    Str a = after < 0 ? str_lit("unknown") : duration ? duration_text(scratch.arena, after)
                                                      : str_pushf(scratch.arena, "%lld", (long long)after);
    // Wide enough for "14 min 19 s" with a space before it.
    out_right(out, b, 12);
    // The label takes 2 + 16 columns and the before value 12, so before ends at column 30 and
    // after at column 43, under the ends of their headings. A change of width here needs the same
    // change in the heading line.
    out_right(out, a, 13);
    out_put(out, "  ");
    if (known) out_put(out, "%v", difference_text(scratch.arena, before, after, duration));
    else out_put(out, "unknown");
    scratch_end(scratch);
}

// Names a process by the last program it ran, so one that replaced itself through exec is called
// by its final image.
static Str summary_of(Capture *capture, Process *p) { return process_image_summary(capture, p->last_image); }

// Prints at most `lines` of the steps, in the order given; the sorting is done before they get
// here. `capture` has to be the before recording, because the name of a step comes from s->before.
static void put_steps(FILE *out, Capture *capture, const CompareStep *steps, U32 count, U32 lines,
                      const char *title) {
    if (count == 0) {
        out_put(out, "%s steps: none\n", title);
        return;
    }
    out_put(out, "%s steps: %u (the largest change first)\n", title, count);
    // With 8 steps and 5 lines, five are printed and the closing line says "… and 3 more".
    U32 shown = count < lines ? count : lines;
    for (U32 i = 0; i < shown; i++) {
        const CompareStep *s = &steps[i];
        // One scratch scope per row keeps the memory for the texts from growing with the number of
        // rows.
        ArenaTemp scratch = scratch_begin(NULL, 0);
        out_put(out, "  ");
        out_right(out, duration_text(scratch.arena, s->before_ns), 10);
        out_put(out, " → ");
        out_right(out, duration_text(scratch.arena, s->after_ns), 10);
        Str d = duration_text(scratch.arena, compare_step_difference(s));
        // The same sign rule as in the totals: only growth needs a "+" put in front.
        out_right(out, compare_step_difference(s) > 0 ? str_pushf(scratch.arena, "+%v", d) : d, 11);
        out_put(out, "  ");
        out_text(out, summary_of(capture, s->before));
        fputc('\n', out);
        scratch_end(scratch);
    }
    if (count > shown) out_put(out, "  … and %u more\n", count - shown);
}

// A process's arguments, the first COMPARE_COMMAND_CHARACTERS or so of them: a process
// whose jobs matched but itself did not ran a different command ("make -k -j2" for
// "make -j2"), which its summary ("make") would not show.
static void put_command(FILE *out, ProcessImage *image) {
    // Characters printed so far, each argument counted with one more for the space after it.
    I64 shown = 0;
    for (U32 a = 0; a < image->arg_count; a++) {
        if (a > 0) out_put(out, " ");
        // Tested before an argument is printed. A first argument of 39 characters brings the count
        // to 40 and the next one still follows; one of 40 brings it to 41 and the rest becomes
        // "…".
        if (shown > COMPARE_COMMAND_CHARACTERS) {
            out_put(out, "…");
            break;
        }
        out_text(out, image->args[a]);
        // Counts characters instead of bytes, so that text outside ASCII is not cut earlier than
        // it looks.
        shown += out_characters(image->args[a]) + 1;
    }
}

// After a step named on an "Only" line, how it ended when it failed: " (exit 2)".
static void put_failure(FILE *out, Process *p) {
    // Success prints nothing, so a name without a remark either ended with 0 or has no known end.
    if (p->exit_kind == EXIT_KIND_EXITED && p->exit_value == 0) return;
    if (p->exit_kind != EXIT_KIND_EXITED && p->exit_kind != EXIT_KIND_SIGNALED) return; // running, unknown
    ArenaTemp scratch = scratch_begin(NULL, 0);
    out_put(out, " (%v)", process_exit_text(scratch.arena, p));
    scratch_end(scratch);
}

// Prints what ran in one recording only, in up to two lines: compiles by their source, then the
// other steps. `capture` must be the recording that `only` was taken from, as the names are looked
// up in it. The process count can be above zero while both lists are empty, which is why that case
// has a sentence of its own.
static void put_only(FILE *out, const char *side, Capture *capture, const CompareOnly *only) {
    if (only->processes == 0) {
        out_put(out, "Only %s: nothing\n", side);
        return;
    }
    if (only->compile_count == 0 && only->other_count == 0) {
        // All of them helpers of compiles that ran in both (an assembler that ran
        // because the front end now succeeded): the compile stands for them.
        out_put(out, "Only %s: %llu process%s inside compiles that ran in both\n", side,
            (unsigned long long)only->processes, only->processes == 1 ? "" : "es");
        return;
    }
    if (only->compile_count > 0) {
        out_put(out, "Only %s: %u compile%s:", side, only->compile_count, only->compile_count == 1 ? "" : "s");
        // Each name brings its own leading space because the heading ends at the colon. With 12
        // compiles, ten are named and " … and 2 more" follows.
        for (U32 i = 0; i < only->compile_count && i < COMPARE_NAMES; i++) {
            out_put(out, " ");
            out_text(out, compare_compile_source(capture, only->compiles[i]));
            put_failure(out, only->compiles[i]);
        }
        if (only->compile_count > COMPARE_NAMES) out_put(out, " … and %u more", only->compile_count - COMPARE_NAMES);
        fputc('\n', out);
    }
    if (only->other_count > 0) {
        // The word "other" appears only when a line of compiles came before it to contrast with.
        out_put(out, "Only %s: %u %sstep%s: ", side, only->other_count, only->compile_count > 0 ? "other " : "",
            only->other_count == 1 ? "" : "s");
        for (U32 i = 0; i < only->other_count && i < COMPARE_OTHER_NAMES; i++) {
            if (i > 0) out_put(out, ", ");
            // A shell is named by its script, as the hazards name it: "sh" alone says nothing.
            ArenaTemp scratch = scratch_begin(NULL, 0);
            // other_holds_matched runs parallel to others. Where it is set, descendants of the
            // step matched but the step did not, so its arguments are shown to tell the two
            // commands apart.
            if (only->other_holds_matched[i]) put_command(out, only->others[i]->last_image);
            else out_text(out, hazard_process_text(scratch.arena, capture, only->others[i]));
            scratch_end(scratch);
            put_failure(out, only->others[i]);
        }
        if (only->other_count > COMPARE_OTHER_NAMES) {
            out_put(out, " … and %u more", only->other_count - COMPARE_OTHER_NAMES);
        }
        fputc('\n', out);
    }
}

// Lists matched processes that ended differently, as the before status, the after status and the
// name. It covers changes in both directions, so a step that now succeeds is listed too.
static void put_exit_changes(FILE *out, const Comparison *cmp) {
    if (cmp->exit_changed_count == 0) {
        out_put(out, "Exit status changed: none\n");
        return;
    }
    out_put(out, "Exit status changed: %u\n", cmp->exit_changed_count);
    U32 shown = cmp->exit_changed_count < COMPARE_EXIT_LINES ? cmp->exit_changed_count : COMPARE_EXIT_LINES;
    for (U32 i = 0; i < shown; i++) {
        const CompareStep *s = &cmp->exit_changed[i];
        ArenaTemp scratch = scratch_begin(NULL, 0);
        out_put(out, "  %v → %v  ", process_exit_text(scratch.arena, s->before),
            process_exit_text(scratch.arena, s->after));
        out_text(out, summary_of(cmp->before.capture, s->before));
        fputc('\n', out);
        scratch_end(scratch);
    }
    if (cmp->exit_changed_count > shown) out_put(out, "  … and %u more\n", cmp->exit_changed_count - shown);
}

// Fewer than a tenth of the smaller recording's processes matched: most likely two
// recordings of different things, or of one that ran differently throughout.
static bool compare_few_matched(const Comparison *cmp) {
    // Measured against the smaller side, so that a short recording compared with a long one is not
    // flagged for its size alone.
    U64 smaller = cmp->before.processes < cmp->after.processes ? cmp->before.processes : cmp->after.processes;
    // Multiplying avoids the rounding of a division: of 50 processes, 4 matched gives 40 < 50 and
    // is few, while 5 gives 50 and is not. Two empty recordings give 0 < 0, which is false.
    return cmp->matched * 10 < smaller;
}

// Writes the report from the most general to the most detailed. Each put_total leaves its line
// open, so the newline after it belongs to the row.
static void compare_print_text(const Comparison *cmp, Str before_name, Str after_name, FILE *out) {
    out_put(out, "Comparing ");
    out_text(out, before_name);
    out_put(out, " (before) with ");
    out_text(out, after_name);
    out_put(out, " (after)\n");
    out_put(out, "                        before        after  difference\n");
    const CompareSide *b = &cmp->before, *a = &cmp->after;
    put_total(out, "wall time", b->wall_ns, a->wall_ns, true);
    out_put(out, "\n");
    put_total(out, "processor time", b->cpu_ns, a->cpu_ns, true);
    out_put(out, "\n");
    put_total(out, "critical path", b->critical_path_ns, a->critical_path_ns, true);
    out_put(out, "\n");
    put_total(out, "processes", (I64)b->processes, (I64)a->processes, false);
    out_put(out, "; %llu matched\n", (unsigned long long)cmp->matched);
    // Too few matches make the step lists below say little, so the build directories are shown: a
    // wrong one makes relative paths differ and keeps processes from matching.
    if (compare_few_matched(cmp)) {
        out_put(out, "Few processes matched: processes match by program, arguments and working directory (relative "
                 "to the build's directory)\n  build directories: ");
        out_text(out, b->root);
        out_put(out, " before, ");
        out_text(out, a->root);
        out_put(out, " after\n");
    }
    out_put(out, "\n");
    put_steps(out, b->capture, cmp->slower, cmp->slower_count, COMPARE_SLOWER_LINES, "Slower");
    put_steps(out, b->capture, cmp->faster, cmp->faster_count, COMPARE_FASTER_LINES, "Faster");
    put_only(out, "before", b->capture, &cmp->only_before);
    put_only(out, "after", a->capture, &cmp->only_after);
    put_exit_changes(out, cmp);
}

// ---- JSON ----------------------------------------------------------------------------------

// A JSON string; bytes that are not UTF-8 become U+FFFD.
static void json_string(FILE *out, Str s) {
    fputc('"', out);
    // The index moves inside the branches, because one round consumes either a single byte or a
    // whole UTF-8 sequence.
    for (I64 i = 0; i < s.count;) {
        U8 c = s.ptr[i];
        if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            out_put(out, "\\u%04x", c);
            i++;
        } else if (c < 0x80) {
            fputc(c, out);
            i++;
        } else {
            I64 n = utf8_valid_length(s.ptr + i, s.count - i);
            if (n > 0) fwrite(s.ptr + i, 1, (size_t)n, out);
            else out_put(out, "\\ufffd");
            i += n > 0 ? n : 1;
        }
    }
    fputc('"', out);
}

// `known` is passed separately because a difference may rightly be negative, so the sign of the
// value cannot mark it as unknown.
static void json_number_or_null(FILE *out, I64 value, bool known) {
    if (known) out_put(out, "%lld", (long long)value);
    else out_put(out, "null");
}

static void json_side(FILE *out, const CompareSide *side, Str name) {
    out_put(out, "{\"file\":");
    json_string(out, name);
    out_put(out, ",\"wall_ns\":%lld,\"cpu_ns\":", (long long)side->wall_ns);
    // A negative processor time means unknown and becomes null, so that a reader does not take it
    // for a measurement.
    json_number_or_null(out, side->cpu_ns, side->cpu_ns >= 0);
    out_put(out, ",\"critical_path_ns\":%lld,\"processes\":%llu}", (long long)side->critical_path_ns,
        (unsigned long long)side->processes);
}

// Writes one step as an object on a line of its own. The comma between two steps is left to
// json_steps, and the statuses are added only for the list of exit changes.
static void json_step(FILE *out, const Comparison *cmp, const CompareStep *s, bool with_status) {
    out_put(out, "\n{\"summary\":");
    json_string(out, summary_of(cmp->before.capture, s->before));
    out_put(out, ",\"before_pid\":%lld,\"after_pid\":%lld,\"before_ns\":%lld,\"after_ns\":%lld,\"difference_ns\":%lld",
        (long long)s->before->pid, (long long)s->after->pid, (long long)s->before_ns, (long long)s->after_ns,
        (long long)compare_step_difference(s));
    if (with_status) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        out_put(out, ",\"before_status\":");
        json_string(out, process_exit_text(scratch.arena, s->before));
        out_put(out, ",\"after_status\":");
        json_string(out, process_exit_text(scratch.arena, s->after));
        scratch_end(scratch);
    }
    out_put(out, "}");
}

// Writes the comma before its key, so it can only follow another member of the same object. An
// empty list still gives the key with [].
static void json_steps(FILE *out, const Comparison *cmp, const char *key, const CompareStep *steps, U32 count,
                       bool with_status) {
    out_put(out, ",\"%s\":[", key);
    for (U32 i = 0; i < count; i++) {
        if (i > 0) out_put(out, ",");
        json_step(out, cmp, &steps[i], with_status);
    }
    out_put(out, "]");
}

// Also starts with a comma and writes its lists uncut. A program can compare the process count
// with the list lengths to see how many processes are not listed one by one.
static void json_only(FILE *out, const char *key, Capture *capture, const CompareOnly *only) {
    out_put(out, ",\"%s\":{\"processes\":%llu,\"compiles\":[", key, (unsigned long long)only->processes);
    for (U32 i = 0; i < only->compile_count; i++) {
        out_put(out, "%s\n{\"pid\":%lld,\"source\":", i > 0 ? "," : "", (long long)only->compiles[i]->pid);
        json_string(out, compare_compile_source(capture, only->compiles[i]));
        out_put(out, ",\"summary\":");
        json_string(out, summary_of(capture, only->compiles[i]));
        out_put(out, "}");
    }
    out_put(out, "],\"others\":[");
    for (U32 i = 0; i < only->other_count; i++) {
        // The arguments and the summary both come from the last image, so they describe the same
        // program.
        ProcessImage *image = only->others[i]->last_image;
        out_put(out, "%s\n{\"pid\":%lld,\"summary\":", i > 0 ? "," : "", (long long)only->others[i]->pid);
        json_string(out, summary_of(capture, only->others[i]));
        out_put(out, ",\"arguments\":[");
        for (U32 a = 0; a < image->arg_count; a++) {
            if (a > 0) out_put(out, ",");
            json_string(out, image->args[a]);
        }
        out_put(out, "],\"descendants_matched\":%s}", only->other_holds_matched[i] ? "true" : "false");
    }
    out_put(out, "]}");
}

// Writes one object whose members are put together by the helpers. Those that start with their own
// comma rely on "before" being written first.
static void compare_print_json(const Comparison *cmp, Str before_name, Str after_name, FILE *out) {
    const CompareSide *b = &cmp->before, *a = &cmp->after;
    out_put(out, "{\"before\":");
    json_side(out, b, before_name);
    out_put(out, ",\n\"after\":");
    json_side(out, a, after_name);
    out_put(out, ",\n\"difference\":{\"wall_ns\":%lld,\"cpu_ns\":", (long long)time_between(b->wall_ns, a->wall_ns));
    // The difference means something only when both sides are known; otherwise it is null, even
    // though a number was computed.
    json_number_or_null(out, time_between(b->cpu_ns, a->cpu_ns), b->cpu_ns >= 0 && a->cpu_ns >= 0);
    // The process counts are made signed before the subtraction: going from 100 to 90 has to give
    // -10 and not wrap to a huge unsigned number.
    out_put(out, ",\"critical_path_ns\":%lld,\"processes\":%lld},\n\"matched\":%llu,\"few_matched\":%s",
        (long long)time_between(b->critical_path_ns, a->critical_path_ns),
        (long long)a->processes - (long long)b->processes, (unsigned long long)cmp->matched,
        compare_few_matched(cmp) ? "true" : "false");
    out_put(out, ",\"root_before\":");
    json_string(out, b->root);
    out_put(out, ",\"root_after\":");
    json_string(out, a->root);
    json_steps(out, cmp, "slower", cmp->slower, cmp->slower_count, false);
    json_steps(out, cmp, "faster", cmp->faster, cmp->faster_count, false);
    json_only(out, "only_before", b->capture, &cmp->only_before);
    json_only(out, "only_after", a->capture, &cmp->only_after);
    json_steps(out, cmp, "exit_changed", cmp->exit_changed, cmp->exit_changed_count, true);
    out_put(out, "}\n");
}

// ---- The command ----------------------------------------------------------------------------

// The after recording opens on a thread of its own while this one opens the before.
// Failures are reported once both are done, one after the other: two threads writing
// to stderr at once would interleave their messages.
struct OpenJob {
    Str path;
    // Starts zeroed and stays that way when no path was given, so it can be freed whether or not
    // it was opened.
    Capture capture;
    CaptureFileError error;
    bool opened;
};

// Runs on the extra thread for one job and as a plain call for the other. It touches nothing but
// its own job, so the two need no lock.
static void *open_thread(void *job_pointer) {
    OpenJob *job = (OpenJob *)job_pointer;
    // An empty path is never opened; open_report tests the same condition to choose its message.
    job->opened = job->path.count > 0 && capture_open(job->path, &job->capture, &job->error) == 0;
    // Scratch arenas belong to a thread, so the extra thread has to release its own before it
    // ends. The plain call releases those of the calling thread, so the caller must not keep the
    // paths or other live data in them.
    arena_release(scratch_arena_of_thread(0));
    arena_release(scratch_arena_of_thread(1));
    return NULL;
}

// Prints nothing for a job that opened, so it can be called for both without a test.
static void open_report(const OpenJob *job) {
    if (job->opened) return;
    if (job->path.count <= 0) {
        print_stderr("qrl: no recording file given\n");
        return;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    print_stderr("qrl: cannot open '%#v': %#v\n", job->path, capture_file_error_text(scratch.arena, &job->error));
    scratch_end(scratch);
}

int compare_print_files(Str before, Str after, FILE *out, bool json) {
    OpenJob jobs[2] = {{before, {}, {}, false}, {after, {}, {}, false}};
    pthread_t thread;
    // Without a second thread the work is still done: the after recording is then opened on this
    // thread, following the first.
    bool threaded = pthread_create(&thread, NULL, open_thread, &jobs[1]) == 0;
    open_thread(&jobs[0]);
    // The join must come before any read of jobs[1], which the other thread writes until it ends.
    if (threaded) pthread_join(thread, NULL);
    else open_thread(&jobs[1]);
    // Both are reported, before first, so two bad paths show up in one run.
    open_report(&jobs[0]);
    open_report(&jobs[1]);
    int status = 1;
    if (jobs[0].opened && jobs[1].opened) {
        Arena arena = {};
        arena_start(&arena);
        Comparison cmp;
        // Results go into an arena of their own, released as a whole once the output is written.
        compare_recordings(&arena, &jobs[0].capture, &jobs[1].capture, &cmp);
        if (json) compare_print_json(&cmp, before, after, out);
        else compare_print_text(&cmp, before, after, out);
        // Flushed here so that the whole report has left the buffer before the function returns.
        fflush(out);
        arena_release(&arena);
        status = 0;
    }
    // A recording that did not open was left all zero, which frees as well.
    capture_free(&jobs[0].capture);
    capture_free(&jobs[1].capture);
    return status;
}
