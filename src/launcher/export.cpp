#include "launcher/export.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/compile.h"
#include "analysis/costs.h"
#include "analysis/dependencies.h"
#include "analysis/recording.h"
#include "launcher/inspect.h"
#include "model/save_open.h"

// ---- Buffered output to a temporary file beside the target ----------------------------

#define EXPORT_BUFFER_SIZE (1 << 18)

struct ExportOut {
    int fd;
    U8 *buffer;
    I64 used;
    U64 total; // bytes handed to the file so far
    int error; // errno of the first failed write; 0 while all is well
};

struct ExportFile {
    ExportOut out;
    Str target;
    FILE *temp_file; // null when the target is standard output
    Str temp_path;
};

static void out_flush(ExportOut *o) {
    I64 done = 0;
    while (done < o->used && o->error == 0) {
        ssize_t n = write(o->fd, o->buffer + done, (size_t)(o->used - done));
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            o->error = EIO;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Standard output may be a pipe another program made non-blocking: wait for room.
            struct pollfd ready = {o->fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            o->error = errno;
        }
    }
    o->total += (U64)o->used;
    o->used = 0;
}

static inline void out_reserve(ExportOut *o, I64 n) {
    if (o->used + n > EXPORT_BUFFER_SIZE) out_flush(o);
}

static void out_bytes(ExportOut *o, const void *bytes, I64 count) {
    const U8 *p = (const U8 *)bytes;
    while (count > 0) {
        if (o->used == EXPORT_BUFFER_SIZE) out_flush(o);
        I64 n = EXPORT_BUFFER_SIZE - o->used;
        if (n > count) n = count;
        memcpy(o->buffer + o->used, p, (size_t)n);
        o->used += n;
        p += n;
        count -= n;
    }
}

#define out_lit(o, s) out_bytes((o), (s), (I64)sizeof(s) - 1)

static inline void out_byte(ExportOut *o, U8 c) {
    out_reserve(o, 1);
    o->buffer[o->used++] = c;
}

static void out_u64(ExportOut *o, U64 v) {
    U8 digits[20];
    int n = 0;
    do {
        digits[n++] = (U8)('0' + v % 10);
        v /= 10;
    } while (v);
    out_reserve(o, n);
    while (n > 0) o->buffer[o->used++] = digits[--n];
}

static void out_i64(ExportOut *o, I64 v) {
    if (v < 0) {
        out_byte(o, '-');
        out_u64(o, (U64)0 - (U64)v);
    } else {
        out_u64(o, (U64)v);
    }
}

// Nanoseconds as microseconds, exactly: whole microseconds and up to three decimals.
static void out_micros(ExportOut *o, U64 ns) {
    out_u64(o, ns / 1000);
    U32 rest = (U32)(ns % 1000);
    if (rest == 0) return;
    out_reserve(o, 4);
    U8 *p = o->buffer + o->used;
    p[0] = '.';
    p[1] = (U8)('0' + rest / 100);
    p[2] = (U8)('0' + rest / 10 % 10);
    p[3] = (U8)('0' + rest % 10);
    o->used += 4;
}

// Length of the strictly valid UTF-8 sequence at p (no overlongs, surrogates or values
// above U+10FFFF), or 0.
static I64 valid_utf8_length(const U8 *p, I64 available) {
    Utf8Decode d = utf8_decode(p, available);
    if (d.codepoint == UTF8_INVALID) return 0;
    U32 cp = d.codepoint;
    switch (d.advance) {
    case 2: return cp >= 0x80 ? 2 : 0;
    case 3: return (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    case 4: return (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    default: return 0;
    }
}

// The inside of a JSON string: quotes, backslashes and control characters escaped, every
// byte that is not part of valid UTF-8 as U+FFFD.
static void out_json_text(ExportOut *o, Str s) {
    static const char hex[] = "0123456789abcdef";
    const U8 *p = s.ptr;
    I64 n = s.count, i = 0;
    while (i < n) {
        I64 run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') run++;
        if (run > i) {
            out_bytes(o, p + i, run - i);
            i = run;
            if (i >= n) break;
        }
        U8 c = p[i];
        if (c == '"' || c == '\\') {
            U8 escaped[2] = {'\\', c};
            out_bytes(o, escaped, 2);
            i++;
        } else if (c < 0x20) {
            switch (c) {
            case '\n': out_lit(o, "\\n"); break;
            case '\t': out_lit(o, "\\t"); break;
            case '\r': out_lit(o, "\\r"); break;
            default: {
                U8 escaped[6] = {'\\', 'u', '0', '0', (U8)hex[c >> 4], (U8)hex[c & 15]};
                out_bytes(o, escaped, 6);
            } break;
            }
            i++;
        } else {
            I64 length = valid_utf8_length(p + i, n - i);
            if (length > 0) {
                out_bytes(o, p + i, length);
                i += length;
            } else {
                out_lit(o, "\\ufffd");
                i++;
            }
        }
    }
}

static void out_json_string(ExportOut *o, Str s) {
    out_byte(o, '"');
    out_json_text(o, s);
    out_byte(o, '"');
}

// An argument as a POSIX shell reads it back: bare when it holds only characters that
// mean nothing to a shell, else in single quotes.
static void out_json_shell_word(ExportOut *o, Str arg) {
    bool bare = arg.count > 0;
    for (I64 i = 0; i < arg.count && bare; i++) {
        U8 c = arg.ptr[i];
        bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@' || c == '%';
    }
    if (bare) {
        out_json_text(o, arg);
        return;
    }
    out_byte(o, '\'');
    I64 start = 0;
    for (I64 i = 0; i < arg.count; i++) {
        if (arg.ptr[i] != '\'') continue;
        out_json_text(o, Str{arg.ptr + start, i - start});
        out_lit(o, "'\\\\''");
        start = i + 1;
    }
    out_json_text(o, Str{arg.ptr + start, arg.count - start});
    out_byte(o, '\'');
}

static void out_json_command_line(ExportOut *o, ProcessImage *image) {
    out_byte(o, '"');
    for (U32 a = 0; a < image->arg_count; a++) {
        if (a > 0) out_byte(o, ' ');
        out_json_shell_word(o, image->args[a]);
    }
    out_byte(o, '"');
}

static inline bool export_to_stdout(ExportFile *f) { return f->temp_file == NULL; }

// Opens the temporary file, or takes standard output for "-"; false after a one-line error.
static bool export_begin(ExportFile *f, Arena *arena, Str target) {
    *f = ExportFile{};
    f->target = target;
    if (target.count <= 0) {
        print_stderr("qrl: no output file given\n");
        return false;
    }
    f->out.buffer = (U8 *)arena_push(arena, EXPORT_BUFFER_SIZE, 64);
    if (str_equal(target, str_lit("-"))) {
        f->out.fd = STDOUT_FILENO;
        return true;
    }
    const char *ctarget = (const char *)str_copy_str(arena, target).ptr;
    struct stat st;
    if (stat(ctarget, &st) == 0 && S_ISDIR(st.st_mode)) {
        print_stderr("qrl: cannot write '%#v': it is a directory\n", target);
        return false;
    }
    Str directory = os_path_directory(target);
    OsTempFile temp = os_create_temp_file(arena, directory);
    if (!temp.file) {
        print_stderr("qrl: cannot write '%#v': cannot create a file in '%#v': %s\n", target, directory, strerror(errno));
        return false;
    }
    f->temp_file = temp.file;
    f->temp_path = temp.path;
    f->out.fd = fileno(temp.file);
    return true;
}

// Flushes, closes and renames over the target; 0, or 1 after a one-line error (the
// temporary file removed).
static int export_end(ExportFile *f) {
    ExportOut *o = &f->out;
    out_flush(o);
    int error = o->error;
    if (export_to_stdout(f)) {
        if (error == 0) return 0;
        print_stderr("qrl: cannot write standard output: %s\n", strerror(error));
        return 1;
    }
    if (fclose(f->temp_file) != 0 && error == 0) error = errno ? errno : EIO;
    if (error == 0 && !os_rename_file(f->temp_path, f->target)) error = errno ? errno : EIO;
    if (error != 0) {
        os_delete_file(f->temp_path);
        print_stderr("qrl: cannot write '%#v': %s\n", f->target, strerror(error));
        return 1;
    }
    return 0;
}

// ---- Trace ------------------------------------------------------------------------------

// All events go in one trace process, pid 1; each row of the layout is one of its threads.
// Rows count from 0; a thread id counts from 1, which no viewer takes for anything else.
static inline U64 trace_tid_of_row(I64 row) { return (U64)row + 1; }

static void trace_event_head(ExportOut *o, Str name, const char *category, const char *phase, U64 ts) {
    out_lit(o, ",\n{\"name\":");
    out_json_string(o, name);
    out_lit(o, ",\"cat\":\"");
    out_bytes(o, category, (I64)strlen(category));
    out_lit(o, "\",\"ph\":\"");
    out_bytes(o, phase, (I64)strlen(phase));
    out_lit(o, "\",\"ts\":");
    out_micros(o, ts);
}

static void trace_event_where(ExportOut *o, I64 row) {
    out_lit(o, ",\"pid\":1,\"tid\":");
    out_u64(o, trace_tid_of_row(row));
}

static void trace_image_args(ExportOut *o, Capture *capture, Process *p, ProcessImage *image) {
    out_lit(o, "\"pid\":");
    out_i64(o, p->pid);
    out_lit(o, ",\"executable\":");
    out_json_string(o, capture_string(capture, image->executable));
    out_lit(o, ",\"cwd\":");
    out_json_string(o, capture_string(capture, image->cwd));
    out_lit(o, ",\"command\":");
    out_json_command_line(o, image);
}

static U64 file_count(FileNode *node) {
    U64 n = 0;
    for (; node; node = node->next) n++;
    return n;
}

static const char *trace_category(Process *p) {
    switch (p->exit_kind) {
    case EXIT_KIND_EXITED: return p->exit_value == 0 ? "process" : "process,failed";
    case EXIT_KIND_SIGNALED: return "process,signaled";
    default: return "process,unfinished";
    }
}

// What the process cost, the known values only.
static void trace_cost_args(ExportOut *o, const ProcessResources *r) {
    if (!r) return;
    struct {
        const char *key;
        I64 value;
    } costs[] = {{",\"cpu_user_ns\":", r->cpu_user_ns},
                 {",\"cpu_system_ns\":", r->cpu_system_ns},
                 {",\"peak_rss_bytes\":", r->peak_rss_bytes},
                 {",\"read_bytes\":", r->read_bytes},
                 {",\"written_bytes\":", r->written_bytes}};
    for (U32 i = 0; i < ARRAY_COUNT(costs); i++) {
        if (costs[i].value < 0) continue;
        out_bytes(o, costs[i].key, (I64)strlen(costs[i].key));
        out_i64(o, costs[i].value);
    }
}

// Since `origin`, never negative.
static inline U64 since(I64 origin, I64 t) { return t > origin ? (U64)t - (U64)origin : 0; }

// The complete event of a process and the instants of its later execs; how many.
static U64 trace_process(ExportOut *o, Capture *capture, Process *p, I64 row, I64 origin) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    I64 start = process_start_time(p);
    I64 end = recording_process_end(capture, p);
    if (end < start) end = start;
    ProcessImage *image = p->last_image;
    trace_event_head(o, process_image_summary(capture, image), trace_category(p), "X", since(origin, start));
    out_lit(o, ",\"dur\":");
    out_micros(o, since(origin, end) - since(origin, start));
    trace_event_where(o, row);
    out_lit(o, ",\"args\":{");
    trace_image_args(o, capture, p, image);
    out_lit(o, ",\"exit\":");
    out_json_string(o, process_exit_text(scratch.arena, p));
    out_lit(o, ",\"files_read\":");
    out_u64(o, file_count(p->files_read));
    out_lit(o, ",\"files_written\":");
    out_u64(o, file_count(p->files_written));
    trace_cost_args(o, p->resources);
    out_lit(o, "}}");
    U64 events = 1;

    // The first exec gives the process its program, where its slice starts; every later
    // exec is an instant on its row.
    ProcessImage *first_exec = p->first_image.next;
    for (ProcessImage *later = first_exec ? first_exec->next : NULL; later; later = later->next) {
        trace_event_head(o, process_image_summary(capture, later), "exec", "i", since(origin, later->time));
        out_lit(o, ",\"s\":\"t\"");
        trace_event_where(o, row);
        out_lit(o, ",\"args\":{");
        trace_image_args(o, capture, p, later);
        out_lit(o, "}}");
        events++;
    }
    scratch_end(scratch);
    return events;
}

// ---- The critical path as flows, processors busy as a counter -----------------------------

// A step of the path where the trace shows it: the slice of its process, or of the
// nearest ancestor shown when the process is not (hidden, or folded into a collapsed
// row), and the step's share of the path within that slice. Times since the origin.
struct FlowNode {
    Process *process;
    I64 row;
    U64 slice_start, slice_end;
    U64 begin, end; // the share
    U8 link;        // how its first step follows the step before (PathLink)
    U32 file;
};

// The times of a process's later execs since the origin, sorted: each is an instant on
// its row, itself a slice that a flow at the same time could bind to. Found once per
// process, on first use.
struct ExecTimes {
    U64 *times;
    U32 count;
    bool found;
};

static int compare_u64(const void *a, const void *b) {
    U64 x = *(const U64 *)a, y = *(const U64 *)b;
    return x < y ? -1 : x > y;
}

static const ExecTimes *exec_times_of(Arena *arena, ExecTimes *memo, Process *p, I64 origin) {
    ExecTimes *e = &memo[p->serial];
    if (e->found) return e;
    e->found = true;
    ProcessImage *first_exec = p->first_image.next;
    for (ProcessImage *later = first_exec ? first_exec->next : NULL; later; later = later->next) e->count++;
    e->times = push_array(arena, U64, e->count);
    U32 n = 0;
    for (ProcessImage *later = first_exec ? first_exec->next : NULL; later; later = later->next) {
        e->times[n++] = since(origin, later->time);
    }
    qsort(e->times, n, sizeof(U64), compare_u64);
    return e;
}

static bool exec_at(const ExecTimes *e, U64 t) {
    U32 lo = 0, hi = e->count;
    while (lo < hi) {
        U32 mid = lo + (hi - lo) / 2;
        if (e->times[mid] < t) lo = mid + 1;
        else hi = mid;
    }
    return lo < e->count && e->times[lo] == t;
}

// How far around its first choice a flow's time is looked for.
#define TRACE_FLOW_TRIES 16

// A time strictly inside the node's slice, near the middle of its share and not at an
// exec of its process; false when the slice is too short or no such time is near.
static bool flow_point(const FlowNode *n, const ExecTimes *execs, U64 *out) {
    if (n->slice_end - n->slice_start < 2) return false;
    U64 t = n->begin + (n->end - n->begin) / 2;
    if (t <= n->slice_start) t = n->slice_start + 1;
    if (t >= n->slice_end) t = n->slice_end - 1;
    // t, t + 1, t - 1, t + 2, t - 2...
    for (U64 k = 0; k < 2 * TRACE_FLOW_TRIES; k++) {
        U64 step = (k + 1) / 2;
        if (k % 2 == 1 ? step >= n->slice_end - t : step >= t - n->slice_start) continue;
        U64 candidate = k % 2 == 1 ? t + step : t - step;
        if (!exec_at(execs, candidate)) {
            *out = candidate;
            return true;
        }
    }
    return false;
}

static void trace_flow_event(ExportOut *o, const char *phase, U64 id, U64 ts, I64 row) {
    out_lit(o, ",\n{\"name\":\"critical path\",\"cat\":\"critical_path\",\"ph\":\"");
    out_bytes(o, phase, (I64)strlen(phase));
    out_lit(o, "\",\"id\":");
    out_u64(o, id);
    out_lit(o, ",\"ts\":");
    out_micros(o, ts);
    trace_event_where(o, row);
}

// The process whose slice shows p: p itself when shown, else its nearest shown ancestor;
// null when none is. Found once per process (found[s], shown[s]), so that a deep line of
// processes that are not shown is walked once.
static Process *shown_process(Process *p, const I64 *row_of, Process **shown, U8 *found) {
    Process *a = p;
    while (a && row_of[a->serial] < 0 && !found[a->serial]) a = a->parent;
    Process *answer = !a ? NULL : row_of[a->serial] >= 0 ? a : shown[a->serial];
    for (Process *q = p; q != a; q = q->parent) {
        shown[q->serial] = answer;
        found[q->serial] = 1;
    }
    return answer;
}

// One flow from each step of the critical path to the next ("s" in the step before,
// "f" bound to its enclosing slice in the step after); how many events.
static U64 trace_critical_path(ExportOut *o, Capture *capture, const I64 *row_of, I64 origin) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CriticalPath path = critical_path_of_capture(scratch.arena, capture);
    FlowNode *nodes = push_array(scratch.arena, FlowNode, path.step_count);
    Process **shown = push_array(scratch.arena, Process *, capture->process_count);
    U8 *found = push_array_zero(scratch.arena, U8, capture->process_count);
    U32 n = 0;
    for (U32 i = 0; i < path.step_count; i++) {
        const PathStep *step = &path.steps[i];
        Process *q = shown_process(step->process, row_of, shown, found);
        if (!q) continue;
        I64 start = process_start_time(q), end = recording_process_end(capture, q);
        if (end < start) end = start;
        FlowNode node = {q, row_of[q->serial], since(origin, start), since(origin, end),
                         since(origin, step->begin), since(origin, step->end), step->link, step->file};
        if (node.begin < node.slice_start) node.begin = node.slice_start;
        if (node.end > node.slice_end) node.end = node.slice_end;
        if (node.begin > node.end) continue;
        if (n > 0 && nodes[n - 1].process == q) {
            nodes[n - 1].end = node.end;
            continue;
        }
        nodes[n++] = node;
    }
    ExecTimes *execs = push_array_zero(scratch.arena, ExecTimes, capture->process_count);
    U64 events = 0, id = 0;
    for (U32 i = 0; i + 1 < n; i++) {
        const ExecTimes *from_execs = exec_times_of(scratch.arena, execs, nodes[i].process, origin);
        const ExecTimes *to_execs = exec_times_of(scratch.arena, execs, nodes[i + 1].process, origin);
        U64 from, to;
        if (!flow_point(&nodes[i], from_execs, &from) || !flow_point(&nodes[i + 1], to_execs, &to) || from >= to) {
            continue;
        }
        id++;
        trace_flow_event(o, "s", id, from, nodes[i].row);
        out_lit(o, ",\"args\":{}}");
        trace_flow_event(o, "f", id, to, nodes[i + 1].row);
        static const char *links[] = {"first", "fork", "child", "file"};
        out_lit(o, ",\"bp\":\"e\",\"args\":{\"link\":\"");
        out_bytes(o, links[nodes[i + 1].link], (I64)strlen(links[nodes[i + 1].link]));
        out_byte(o, '"');
        if (nodes[i + 1].link == PATH_LINK_FILE) {
            out_lit(o, ",\"file\":");
            out_json_string(o, string_set_get(&capture->strings, nodes[i + 1].file));
        }
        out_lit(o, "}}");
        events += 2;
    }
    scratch_end(scratch);
    return events;
}

// Samples of the processors busy counter: at most this many, none shorter than the
// shortest slice.
#define TRACE_BUSY_SLICES 1000
#define TRACE_BUSY_SHORTEST_SLICE 10000ll

// The counter track of processors busy over time (costs_cores_busy), a sample where the
// value changes and a last one of 0 at the end; nothing when no processor time is
// known. How many events.
static U64 trace_processors_busy(ExportOut *o, Capture *capture, I64 origin) {
    bool known = false;
    for (Process *p = capture->first_root; p && !known;) {
        known = process_resources_cpu_ns(p->resources) >= 0;
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    I64 wall = capture->events_count > 0 ? time_between(origin, capture->last_event_time_or_current_time) : 0;
    if (!known || wall <= 0) return 0;
    I64 count = wall / TRACE_BUSY_SHORTEST_SLICE;
    if (count > TRACE_BUSY_SLICES) count = TRACE_BUSY_SLICES;
    if (count < 1) count = 1;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    F64 *busy = push_array(scratch.arena, F64, count);
    costs_cores_busy(capture, origin, wall, (U32)count, busy);
    U64 events = 0;
    char previous[32] = "";
    for (I64 i = 0; i <= count; i++) {
        // Never more processors than a recording's extreme values could make finite.
        F64 value = i < count && busy[i] > 0 ? busy[i] : 0.0;
        if (!(value < 1e12)) value = 1e12;
        char text[32];
        snprintf(text, sizeof(text), "%.3f", value);
        if (i > 0 && i < count && strcmp(text, previous) == 0) continue;
        memcpy(previous, text, sizeof(text));
        I64 at = origin + (I64)((__int128)wall * i / count);
        out_lit(o, ",\n{\"name\":\"processors\",\"cat\":\"costs\",\"ph\":\"C\",\"ts\":");
        out_micros(o, since(origin, at));
        out_lit(o, ",\"pid\":1,\"tid\":1,\"args\":{\"busy\":");
        out_bytes(o, text, (I64)strlen(text));
        out_lit(o, "}}");
        events++;
    }
    scratch_end(scratch);
    return events;
}

int export_trace_of(Capture *capture, Str output_path, U64 *bytes_written, U64 *events_written) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    ExportFile file;
    if (!export_begin(&file, scratch.arena, output_path)) {
        scratch_end(scratch);
        return 1;
    }
    ExportOut *o = &file.out;
    I64 origin = recording_first_event_time(capture);

    out_lit(o, "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"processes\":");
    out_u64(o, capture->process_count);
    out_lit(o, ",\"events\":");
    out_u64(o, capture->events_count);
    out_lit(o, ",\"rows\":");
    out_i64(o, capture->track_count);
    out_lit(o, ",\"dropped_events\":");
    out_bytes(o, capture->has_dropped_events ? "true" : "false", capture->has_dropped_events ? 4 : 5);
    out_lit(o, "},\n\"traceEvents\":[\n{\"name\":\"process_name\",\"cat\":\"__metadata\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
               "\"args\":{\"name\":\"build\"}}");
    U64 events = 1;
    for (I32 row = 0; row < capture->track_count; row++) {
        out_lit(o, ",\n{\"name\":\"thread_name\",\"cat\":\"__metadata\",\"ph\":\"M\"");
        trace_event_where(o, row);
        out_lit(o, ",\"args\":{\"name\":\"row ");
        out_u64(o, trace_tid_of_row(row));
        out_lit(o, "\"}},\n{\"name\":\"thread_sort_index\",\"cat\":\"__metadata\",\"ph\":\"M\"");
        trace_event_where(o, row);
        out_lit(o, ",\"args\":{\"sort_index\":");
        out_i64(o, row);
        out_lit(o, "}}");
        events += 2;
    }

    // Depth first, as the timeline draws: a process's row is its track below the row
    // after its parent's. Hidden processes (span 0) and what a collapsed process folds
    // into its row are not shown there, nor here. rows_below[d] is the first row of the
    // children at depth d + 1.
    // row_of[serial]: the row of each process shown, -1 for the others.
    SegArray(I64) rows_below = {};
    I64 *row_of = push_array(scratch.arena, I64, capture->process_count);
    for (U64 i = 0; i < capture->process_count; i++) row_of[i] = -1;
    U32 depth = 0;
    Process *p = capture->first_root;
    while (p) {
        I64 row = (depth > 0 ? *sa_at(&rows_below, depth - 1) : 0) + p->track;
        bool shown = p->track_span > 0;
        if (shown) {
            events += trace_process(o, capture, p, row, origin);
            row_of[p->serial] = row;
        }
        if (shown && p->first_child && !(p->flags & PROCESS_FLAG_COLLAPSED)) {
            I64 below = row + 1;
            if (sa_count(&rows_below) <= depth) sa_push(&rows_below, scratch.arena, &below, 1);
            else *sa_at(&rows_below, depth) = below;
            depth++;
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) {
            p = p->parent;
            if (p) depth--;
        }
        if (p) p = p->next_sibling;
    }
    events += trace_critical_path(o, capture, row_of, origin);
    events += trace_processors_busy(o, capture, origin);
    out_lit(o, "\n]}\n");
    out_flush(o);
    U64 total = o->total;
    int result = export_end(&file);
    if (bytes_written) *bytes_written = total;
    if (events_written) *events_written = events;
    scratch_end(scratch);
    return result;
}

int export_trace(Str recording_path, Str output_path) {
    Capture capture;
    if (!inspect_open_or_report(recording_path, &capture)) return 1;
    int result = export_trace_of(&capture, output_path, NULL, NULL);
    capture_free(&capture);
    return result;
}

// `path` against `directory` when relative, with "." and ".." parts and repeated
// slashes taken out (lexically: what identifies the file for the entries).
static Str path_key(Arena *arena, Str directory, Str path) {
    Str joined = path;
    if (path.count == 0 || path.ptr[0] != '/') {
        Str pieces[3] = {directory, str_lit("/"), path};
        joined = str_concat(arena, 3, pieces);
    }
    U8 *outp = push_array(arena, U8, joined.count + 2);
    I64 n = 0;
    I64 i = 0;
    bool absolute = joined.count > 0 && joined.ptr[0] == '/';
    if (absolute) outp[n++] = '/';
    while (i < joined.count) {
        while (i < joined.count && joined.ptr[i] == '/') i++;
        I64 start = i;
        while (i < joined.count && joined.ptr[i] != '/') i++;
        Str part = {joined.ptr + start, i - start};
        if (part.count == 0 || str_equal(part, str_lit("."))) continue;
        I64 root = absolute ? 1 : 0;
        if (str_equal(part, str_lit(".."))) {
            // Back to the previous part, unless there is none (or it is itself "..").
            I64 k = n;
            while (k > root && outp[k - 1] != '/') k--;
            Str last = {outp + k, n - k};
            if (n > root && !str_equal(last, str_lit(".."))) {
                n = k > root ? k - 1 : root;
                continue;
            }
            if (absolute) continue;
        }
        if (n > root) outp[n++] = '/';
        memcpy(outp + n, part.ptr, (size_t)part.count);
        n += part.count;
    }
    outp[n] = 0;
    return Str{outp, n};
}

struct CompileEntry {
    ProcessImage *image;
    U8 *arg_kinds;
    U32 source; // index into the image's args
    Str output;
    I64 time;
    bool alone; // the source's own compile: the other sources and inputs and -o left out
    bool links; // the command linked too: written with -c
    bool wins;
};

static U64 compile_key_hash(const void *key) { return str_hash(*(const Str *)key); }
static bool compile_key_equal(const void *a, const void *b) { return str_equal(*(const Str *)a, *(const Str *)b); }

int export_compile_commands_of(Capture *capture, Str output_path, U64 *entries_written) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Arena *arena = scratch.arena;

    // Every compiled source, in the order of the forest; the last compile of each
    // (file, output) pair in time wins.
    SegArray(CompileEntry) entries = {};
    HashMap(Str, U32) latest;
    hash_map_init(&latest.internal, compile_key_hash, compile_key_equal, sizeof(Str), sizeof(U32));
    Process *p = capture->first_root;
    while (p) {
        for (ProcessImage *image = &p->first_image; image; image = image->next) {
            ArenaTemp parse = arena_temp_begin(arena);
            CompileCommand command;
            if (!compile_command_of(arena, capture, image, &command)) {
                arena_temp_end(parse);
                continue;
            }
            // A tool reads one compile job from an entry: not several sources, not a link.
            bool alone = command.links || command.source_count > 1;
            Str output = alone ? str_empty() : command.output;
            Str directory = capture_string(capture, image->cwd);
            Str output_key = output.count > 0 ? path_key(arena, directory, output) : str_empty();
            for (U32 s = 0; s < command.source_count; s++) {
                Str file_key = path_key(arena, directory, image->args[command.sources[s]]);
                Str pieces[3] = {file_key, Str{(U8 *)"", 1}, output_key};
                Str key = str_concat(arena, 3, pieces);
                CompileEntry entry = {image, command.arg_kinds, command.sources[s], output,
                                      image->time, alone, command.links, true};
                U32 index = sa_count(&entries);
                sa_push(&entries, arena, &entry, 1);
                HashMapSlot slot = hm_get_or_put(&latest, &key);
                if (slot.found) {
                    U32 *other = (U32 *)slot.value;
                    CompileEntry *before = sa_at(&entries, *other);
                    if (before->time <= entry.time) {
                        before->wins = false;
                        *other = index;
                    } else {
                        sa_at(&entries, index)->wins = false;
                    }
                } else {
                    *(U32 *)slot.value = index;
                }
            }
        }
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    hash_map_free(&latest.internal);

    ExportFile file;
    if (!export_begin(&file, arena, output_path)) {
        scratch_end(scratch);
        return 1;
    }
    ExportOut *o = &file.out;
    out_byte(o, '[');
    U64 written = 0;
    for (U32 i = 0; i < sa_count(&entries); i++) {
        CompileEntry *e = sa_at(&entries, i);
        if (!e->wins) continue;
        if (written > 0) out_byte(o, ',');
        out_lit(o, "\n{\"directory\":");
        out_json_string(o, capture_string(capture, e->image->cwd));
        out_lit(o, ",\"arguments\":[");
        for (U32 a = 0; a < e->image->arg_count; a++) {
            if (e->alone && a != e->source && e->arg_kinds[a] != COMPILE_ARG_OTHER) continue;
            if (a > 0) out_byte(o, ',');
            out_json_string(o, e->image->args[a]);
            if (a == 0 && e->links) out_lit(o, ",\"-c\"");
        }
        out_lit(o, "],\"file\":");
        out_json_string(o, e->image->args[e->source]);
        if (e->output.count > 0) {
            out_lit(o, ",\"output\":");
            out_json_string(o, e->output);
        }
        out_byte(o, '}');
        written++;
    }
    out_lit(o, "\n]\n");
    int result = export_end(&file);
    if (entries_written) *entries_written = written;
    scratch_end(scratch);
    return result;
}

int export_compile_commands(Str recording_path, Str output_path) {
    Capture capture;
    if (!inspect_open_or_report(recording_path, &capture)) return 1;
    int result = export_compile_commands_of(&capture, output_path, NULL);
    capture_free(&capture);
    return result;
}
