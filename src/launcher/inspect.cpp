/*
 * Prints a recording in one of three forms: an indented process tree, a JSON object, or the tree
 * cut down to what a search text matches. Each entry point opens the recording into a Capture,
 * puts an OutBuffer in that capture's arena, walks the processes parent before child, and writes
 * through the buffer to the FILE it was given. Because the buffer lives in the capture's arena,
 * the last flush has to come before capture_free. The two tree forms share print_process_line,
 * with times counted from the start of the first root, while the JSON form writes raw times.
 */
#include "launcher/inspect.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/dependencies.h"
#include "analysis/recording.h"
#include "analysis/search.h"
#include "launcher/report.h"
#include "model/arg_parse.h"
#include "model/save_open.h"

// Nesting deeper than this is shown with a depth marker instead of more indentation.
#define PRINT_MAX_INDENT 40

// ---- Output buffer ----------------------------------------------------------------

struct OutBuffer {
    FILE *file;
    U8 bytes[1 << 16];
    // Bytes waiting at the front of the array, from 0 to its full size. Each entry point sets this
    // to 0 itself before the first write; the array needs no initial value, since only this many
    // bytes are read.
    I64 used;
};

// Hands the pending bytes to stdio, which may hold them longer; the FILE is neither flushed nor
// closed here, so that stays with the caller.
static void out_flush(OutBuffer *o) {
    if (o->used > 0) fwrite(o->bytes, 1, (size_t)o->used, o->file);
    o->used = 0;
}

// Splits the input over as many buffer fills as it takes, so a count larger than the buffer works.
// With 65530 bytes used and 10 to write, the first pass copies 6, the second flushes and copies
// the other 4. A full buffer is flushed only when more bytes arrive, hence the explicit flush at
// the end of each print.
static void out_write(OutBuffer *o, const void *bytes, I64 count) {
    const U8 *p = (const U8 *)bytes;
    while (count > 0) {
        if (o->used == (I64)sizeof(o->bytes)) out_flush(o);
        I64 n = (I64)sizeof(o->bytes) - o->used;
        if (n > count) n = count;
        memcpy(o->bytes + o->used, p, (size_t)n);
        o->used += n;
        p += n;
        count -= n;
    }
}

// Adapter with the signature fmt_format calls back with; ctx has to be the OutBuffer.
static void out_sink(void *ctx, const U8 *bytes, I64 count) { out_write((OutBuffer *)ctx, bytes, count); }

// Takes the formats of fmt_format, so besides the printf ones a Str can be passed for %v and %#v.
static void outf(OutBuffer *o, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fmt_format(out_sink, o, format, args);
    va_end(args);
}

// ---- Opening -----------------------------------------------------------------------

// Opens a path to read without waiting: a FIFO put where the file was must not hang us.
static int open_without_waiting(const char *cpath) { return open(cpath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }

// On true the caller owns the capture and must call capture_free. On false the one-line error is
// already on stderr, and callers just return 1.
bool inspect_open_or_report(Str path, Capture *capture) {
    if (path.count <= 0) {
        print_stderr("qrl: no recording file given\n");
        return false;
    }
    CaptureFileError error;
    if (capture_open(path, capture, &error) == 0) return true;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    print_stderr("qrl: cannot open '%#v': %#v\n", path, capture_file_error_text(scratch.arena, &error));
    scratch_end(scratch);
    return false;
}

// ---- Walking the forest in depth-first order without recursion ----------------------

static Process *next_in_depth_first_order(Process *p, I64 *depth) {
    // Steps down before sideways, so a parent comes before its children. The caller starts with
    // depth 0 at the first root and passes the same variable each time, as it is only adjusted
    // relative to the last step.
    if (p->first_child) {
        *depth += 1;
        return p->first_child;
    }
    // Climbs until some ancestor, or the process itself, has a next sibling. From a last child at
    // depth 2 whose parent has a sibling, one climb gives that sibling at depth 1. Roots are
    // linked as siblings too, so the walk ends only after the last root, where depth is left at
    // -1.
    while (p) {
        if (p->next_sibling) return p->next_sibling;
        p = p->parent;
        *depth -= 1;
    }
    return NULL;
}

static I64 process_lifetime_end(Capture *capture, Process *p) {
    // A process still running or stopped has no final end, so its lifetime reaches to the last
    // time the capture knows, or to its own end_time if that is later.
    if (p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED) {
        return p->end_time > capture->last_event_time_or_current_time ? p->end_time
                                                                      : capture->last_event_time_or_current_time;
    }
    return p->end_time;
}

// Difference of two times, saturating instead of overflowing on extreme values.
static I64 time_difference(I64 a, I64 b) {
    I64 d;
    // Overflow means the true difference does not fit, and comparing the operands gives its sign:
    // I64_MAX minus -1 yields I64_MAX, I64_MIN minus 1 yields I64_MIN.
    if (__builtin_sub_overflow(a, b, &d)) return a > b ? I64_MAX : I64_MIN;
    return d;
}

// ---- --print -------------------------------------------------------------------------

// One process as --print shows it: indented by depth, then pid, start (from `origin`),
// lifetime, how it ended and the summary of each of its images.
static void print_process_line(OutBuffer *o, Capture *capture, Process *p, I64 depth, I64 origin) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    I64 indent = depth < PRINT_MAX_INDENT ? depth : PRINT_MAX_INDENT;
    for (I64 i = 0; i < indent; i++) out_write(o, "  ", 2);
    // At depth 43 the line has 80 spaces and then "[depth 43]", so the true depth is still
    // readable.
    if (depth > PRINT_MAX_INDENT) outf(o, "[depth %lld] ", (long long)depth);

    I64 start = process_start_time(p);
    Str offset = format_duration_readable(scratch.arena, time_difference(start, origin));
    Str lifetime = format_duration_readable(scratch.arena, time_difference(process_lifetime_end(capture, p), start));
    // Stays in place for EXIT_KIND_RUNNING and for any kind the switch does not name.
    const char *exit_word = "running";
    switch (p->exit_kind) {
    case EXIT_KIND_EXITED: exit_word = "exit"; break;
    case EXIT_KIND_SIGNALED: exit_word = "signal"; break;
    case EXIT_KIND_STOPPED: exit_word = "stopped"; break;
    default: break;
    }
    outf(o, "%lld  +%v  %v  %s", (long long)p->pid, offset, lifetime, exit_word);
    if (p->exit_kind != EXIT_KIND_RUNNING) outf(o, " %lld", (long long)p->exit_value);
    const char *separator = "  ";
    // The first image is embedded in the process, so the loop runs at least once; later ones hang
    // off next. Three images print as "  a | b | c".
    for (ProcessImage *image = &p->first_image; image; image = image->next) {
        outf(o, "%s%#v", separator, process_image_summary(capture, image));
        separator = " | ";
    }
    out_write(o, "\n", 1);
    scratch_end(scratch);
}

int inspect_print(Str path, FILE *file) {
    Capture capture;
    if (!inspect_open_or_report(path, &capture)) return 1;
    // The struct holds 64 KiB, so it goes in the arena rather than on the stack, and is released
    // along with the capture.
    OutBuffer *o = (OutBuffer *)arena_push(&capture.arena, sizeof(OutBuffer), 8);
    o->file = file;
    o->used = 0;

    // A recording without processes has no first root; the origin is then 0, the loop does not
    // run, and only the totals line is printed.
    I64 origin = capture.first_root ? process_start_time(capture.first_root) : 0;
    I64 depth = 0;
    for (Process *p = capture.first_root; p; p = next_in_depth_first_order(p, &depth)) {
        print_process_line(o, &capture, p, depth, origin);
    }
    outf(o, "processes: %llu, events: %llu, dropped events: %s", (unsigned long long)capture.process_count,
         (unsigned long long)capture.events_count, capture.has_dropped_events ? "yes" : "no");
    if (capture.cut_short) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        I64 since = capture.first_root ? time_difference(capture.cut_short_time, origin) : 0;
        outf(o, " (the recorder went away at +%v; what ran after is missing)", format_duration_readable(scratch.arena, since));
        scratch_end(scratch);
    }
    out_write(o, "\n", 1);
    out_flush(o);
    capture_free(&capture);
    return 0;
}

// ---- --print-json ----------------------------------------------------------------------

static void json_string(OutBuffer *o, Str s) {
    // Each pass of the loop consumes at least one byte, whatever the input, and emits only valid
    // JSON string content. An empty string gives just the two quotes.
    out_write(o, "\"", 1);
    I64 i = 0;
    while (i < s.count) {
        U8 c = s.ptr[i];
        if (c == '"' || c == '\\') {
            U8 escaped[2] = {'\\', c};
            out_write(o, escaped, 2);
            i++;
        } else if (c < 0x20) {
            switch (c) {
            case '\n': out_write(o, "\\n", 2); break;
            case '\t': out_write(o, "\\t", 2); break;
            case '\r': out_write(o, "\\r", 2); break;
            default: outf(o, "\\u%04x", c); break;
            }
            i++;
        } else if (c < 0x80) {
            // Plain ASCII is copied as one run instead of byte by byte. The byte at i has already
            // passed the same tests, so the run is never empty.
            I64 run = i;
            while (run < s.count && s.ptr[run] >= 0x20 && s.ptr[run] < 0x80 && s.ptr[run] != '"' && s.ptr[run] != '\\') run++;
            out_write(o, s.ptr + i, run - i);
            i = run;
        } else {
            I64 n = utf8_valid_length(s.ptr + i, s.count - i);
            if (n > 0) {
                out_write(o, s.ptr + i, n);
                i += n;
            } else {
                out_write(o, "\\ufffd", 6);
                i++;
            }
        }
    }
    out_write(o, "\"", 1);
}

static void json_file_list(OutBuffer *o, Capture *capture, FileNode *node) {
    out_write(o, "[", 1);
    // Paths are stored as ids into the capture's string set. A null list prints as [].
    for (FileNode *f = node; f; f = f->next) {
        json_string(o, string_set_get(&capture->strings, f->path));
        if (f->next) out_write(o, ",", 1);
    }
    out_write(o, "]", 1);
}

// The format version in a recording's header (the capture keeps only what it means).
static U32 file_version(Str path) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    int fd = open_without_waiting((const char *)str_copy_str(scratch.arena, path).ptr);
    scratch_end(scratch);
    U8 header[8] = {0};
    // Reported when the header cannot be read again, for instance because the path no longer leads
    // to a regular file.
    U32 version = QRL_FILE_VERSION;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        pread(fd, header, sizeof(header), 0) == (ssize_t)sizeof(header)) {
        // Assembled byte by byte as little-endian, so the result does not depend on the host:
        // bytes 3, 0, 0, 0 give 3.
        version = (U32)header[4] | (U32)header[5] << 8 | (U32)header[6] << 16 | (U32)header[7] << 24;
    }
    if (fd >= 0) close(fd);
    return version;
}

int inspect_print_json(Str path, FILE *file) {
    Capture capture;
    if (!inspect_open_or_report(path, &capture)) return 1;
    U32 version = file_version(path);
    OutBuffer *o = (OutBuffer *)arena_push(&capture.arena, sizeof(OutBuffer), 8);
    o->file = file;
    o->used = 0;

    outf(o,
         "{\"version\":%u,\"os\":%u,\"arch\":%u,\"app_version\":[%u,%u,%u],\"os_version\":[%u,%u,%u],"
         "\"has_dropped_events\":%s,\"events_count\":%llu,\"process_count\":%llu,\"track_count\":%d,\"processes\":[",
         version, capture.os, capture.arch, capture.app_version.major, capture.app_version.minor,
         capture.app_version.patch, capture.os_version.major, capture.os_version.minor, capture.os_version.patch,
         capture.has_dropped_events ? "true" : "false", (unsigned long long)capture.events_count,
         (unsigned long long)capture.process_count, capture.track_count);

    // index_stack[d] is the index of the ancestor at depth d of the current process.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    SegArray(I64) index_stack = {};
    // Maps a process's serial to its index in the output, which the critical path steps need
    // further down. Each serial has to be below process_count.
    I64 *index_of_serial = push_array(scratch.arena, I64, capture.process_count);
    I64 depth = 0, index = 0;
    for (Process *p = capture.first_root; p; p = next_in_depth_first_order(p, &depth)) {
        index_of_serial[p->serial] = index;
        I64 parent_index = depth > 0 ? *sa_at(&index_stack, (U32)(depth - 1)) : -1;
        // Depth grows by at most one per step, so one push is always enough. With root A (0) and
        // children B (1) and C (2), C overwrites entry 1 while entry 0 still names A as the
        // parent. Deeper entries left from an earlier subtree are overwritten before a child reads
        // them.
        if ((U64)sa_count(&index_stack) <= (U64)depth) sa_push(&index_stack, scratch.arena, &index, 1);
        else *sa_at(&index_stack, (U32)depth) = index;

        if (index > 0) out_write(o, ",", 1);
        outf(o,
             "\n{\"index\":%lld,\"parent\":%lld,\"pid\":%lld,\"start_time\":%lld,\"end_time\":%lld,\"exit_kind\":%u,"
             "\"exit_value\":%lld,\"track\":%d,\"track_span\":%d,\"collapsed\":%s,\"outlived\":%s,\"images\":[",
             (long long)index, (long long)parent_index, (long long)p->pid, (long long)process_start_time(p),
             (long long)p->end_time, p->exit_kind, (long long)p->exit_value, p->track, p->track_span,
             (p->flags & PROCESS_FLAG_COLLAPSED) ? "true" : "false", (p->flags & PROCESS_FLAG_OUTLIVED) ? "true" : "false");
        for (ProcessImage *image = &p->first_image; image; image = image->next) {
            outf(o, "{\"time\":%lld,\"executable\":", (long long)image->time);
            json_string(o, capture_string(&capture, image->executable));
            out_write(o, ",\"cwd\":", 7);
            json_string(o, capture_string(&capture, image->cwd));
            out_write(o, ",\"args\":[", 9);
            for (U32 a = 0; a < image->arg_count; a++) {
                if (a > 0) out_write(o, ",", 1);
                json_string(o, image->args[a]);
            }
            outf(o, "],\"tool_kind\":%u,\"summary\":", image->tool_kind);
            json_string(o, process_image_summary(&capture, image));
            out_write(o, image->next ? "}," : "}", image->next ? 2 : 1);
        }
        const ProcessResources *r = p->resources;
        // A negative cost means unknown and is written as null, which keeps it apart from a
        // measured 0. The order here, in known and in cost_keys must stay the same.
        I64 costs[5] = {-1, -1, -1, -1, -1};
        if (r) {
            I64 known[5] = {r->cpu_user_ns, r->cpu_system_ns, r->peak_rss_bytes, r->read_bytes, r->written_bytes};
            memcpy(costs, known, sizeof(costs));
        }
        static const char *cost_keys[5] = {"cpu_user_ns", "cpu_system_ns", "peak_rss_bytes", "read_bytes",
                                           "written_bytes"};
        out_write(o, "]", 1);
        for (int c = 0; c < 5; c++) {
            if (costs[c] >= 0) outf(o, ",\"%s\":%lld", cost_keys[c], (long long)costs[c]);
            else outf(o, ",\"%s\":null", cost_keys[c]);
        }
        out_write(o, ",\"files_read\":", 14);
        json_file_list(o, &capture, p->files_read);
        out_write(o, ",\"files_written\":", 17);
        json_file_list(o, &capture, p->files_written);
        out_write(o, "}", 1);
        index++;
    }
    // The critical path: its pids, and its steps with the processes' indices above.
    CriticalPath critical = critical_path_of_capture(scratch.arena, &capture);
    out_write(o, "\n],\"critical_path\":[", 20);
    for (U32 i = 0; i < critical.step_count; i++) {
        outf(o, i > 0 ? ",%lld" : "%lld", (long long)critical.steps[i].process->pid);
    }
    // Indexed by step->link, so the order must follow the values of that enum, and a new kind of
    // link needs an entry here.
    static const char *links[] = {"first", "fork", "child", "file"};
    out_write(o, "],\"critical_path_steps\":[", 25);
    for (U32 i = 0; i < critical.step_count; i++) {
        PathStep *step = &critical.steps[i];
        outf(o, "%s\n{\"index\":%lld,\"pid\":%lld,\"begin\":%lld,\"end\":%lld,\"link\":\"%s\"", i > 0 ? "," : "",
             (long long)index_of_serial[step->process->serial], (long long)step->process->pid, (long long)step->begin,
             (long long)step->end, links[step->link]);
        if (step->link == PATH_LINK_FILE) {
            out_write(o, ",\"file\":", 8);
            json_string(o, string_set_get(&capture.strings, step->file));
        }
        out_write(o, "}", 1);
    }
    out_write(o, "\n]}\n", 4);
    out_flush(o);
    // The critical path and the index map were allocated in this scratch arena, so it stays open
    // until the last step is written.
    scratch_end(scratch);
    capture_free(&capture);
    return 0;
}

// ---- --print --search ---------------------------------------------------------------------

// The matches under their ancestors, each line as --print has it after a column that
// tells a match ("* ") from an ancestor shown for the path to it ("  "). Subtrees
// without a match are not entered.
int inspect_print_search(Str path, Str text, FILE *file) {
    Capture capture;
    if (!inspect_open_or_report(path, &capture)) return 1;
    OutBuffer *o = (OutBuffer *)arena_push(&capture.arena, sizeof(OutBuffer), 8);
    o->file = file;
    o->used = 0;
    SearchIndex index;
    // The marks read in the loop depend on all three calls: the index is set up, filled from the
    // capture, then given the query.
    search_index_init(&index);
    search_index_update(&index, &capture);
    search_set_query(&index, text);

    I64 origin = capture.first_root ? process_start_time(capture.first_root) : 0;
    I64 depth = 0;
    Process *p = capture.first_root;
    while (p) {
        U8 mark = search_mark(&index, p);
        if (mark) {
            out_write(o, (mark & SEARCH_MARK_MATCH) ? "* " : "  ", 2);
            print_process_line(o, &capture, p, depth, origin);
        }
        // Children are entered only when a match lies below, which is why this loop does not use
        // next_in_depth_first_order, as that enters them regardless.
        if ((mark & SEARCH_MARK_BELOW) && p->first_child) {
            depth++;
            p = p->first_child;
            continue;
        }
        // Climbs to the nearest process with a next sibling; running out of parents makes p null
        // and ends the outer loop.
        while (p && !p->next_sibling) {
            p = p->parent;
            depth--;
        }
        if (p) p = p->next_sibling;
    }
    U32 matches = index.match_count;
    outf(o, "%u of %llu processes match \"%#v\"\n", matches, (unsigned long long)capture.process_count, text);
    out_flush(o);
    search_index_free(&index);
    capture_free(&capture);
    // Finding nothing returns 1, the same as a recording that could not be opened, though the
    // totals line is still printed.
    return matches > 0 ? 0 : 1;
}
