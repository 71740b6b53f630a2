#include "analysis/compare.h"

#include <pthread.h>
#include <stdlib.h>

#include "analysis/compile.h"
#include "analysis/costs.h"
#include "analysis/dependencies.h"
#include "analysis/recording.h"
#include "base/base_allocator.h"

// Every process, parents before children.
static Process *next_process(Process *p) {
    if (p->first_child) return p->first_child;
    while (p && !p->next_sibling) p = p->parent;
    return p ? p->next_sibling : NULL;
}

// ---- Keys ------------------------------------------------------------------------------

static bool is_digit(U8 c) { return c >= '0' && c <= '9'; }
static bool is_lower(U8 c) { return c >= 'a' && c <= 'z'; }
static bool is_upper(U8 c) { return c >= 'A' && c <= 'Z'; }
static bool is_alnum(U8 c) { return is_digit(c) || is_lower(c) || is_upper(c); }
// What a file name is made of, as far as a temporary name goes on.
static bool is_name_char(U8 c) { return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/'; }

// Letters then digits, the letters a word as people write one: all lowercase, all
// uppercase or capitalised ("file12", "README", "Main2").
static bool run_is_word(const U8 *s, I64 n) {
    I64 letters = 0;
    while (letters < n && (is_lower(s[letters]) || is_upper(s[letters]))) letters++;
    for (I64 k = letters; k < n; k++) {
        if (!is_digit(s[k])) return false;
    }
    bool rest_lower = true, all_upper = true;
    for (I64 k = 1; k < letters; k++) {
        if (is_upper(s[k])) rest_lower = false;
        else all_upper = false;
    }
    if (letters > 0 && is_upper(s[0])) return rest_lower || all_upper;
    return rest_lower;
}

// Whether a run of letters and digits in a temporary name was generated: digits alone
// (a pid, a counter), or six characters or more that do not read as a word (mkstemp's
// and gcc's "XXXXXX"). `loose`, for a name right in the temporary directory, where
// hardly anything but generated names lives: any run with a digit or of six characters
// or more ("ccabc123", whose random part happens to read as a word).
static bool run_is_generated(const U8 *s, I64 n, bool loose) {
    bool digits_only = true, has_digit = false;
    for (I64 k = 0; k < n; k++) {
        if (is_digit(s[k])) has_digit = true;
        else digits_only = false;
    }
    if (digits_only) return true;
    if (loose) return has_digit || n >= 6;
    return n >= 6 && !run_is_word(s, n);
}

// `s` with every generated run in a name under a temporary directory ("/tmp/",
// "/var/tmp/") replaced by "*"; `s` itself when it names none. `loose` applies to the
// name right in the directory; the names below it (a project kept under /tmp) are
// always judged strictly.
static Str normalize_temporary(Arena *arena, Str s, bool loose) {
    static const char marker[] = "/tmp/";
    const I64 marker_length = (I64)sizeof(marker) - 1;
    if (s.count < marker_length || !memmem(s.ptr, (size_t)s.count, marker, (size_t)marker_length)) return s;
    U8 *out = push_array(arena, U8, s.count); // a replacement is never longer than its run
    I64 n = 0, i = 0;
    while (i < s.count) {
        const U8 *at = (const U8 *)memmem(s.ptr + i, (size_t)(s.count - i), marker, (size_t)marker_length);
        I64 stop = at ? (I64)(at - s.ptr) + marker_length : s.count;
        memcpy(out + n, s.ptr + i, (size_t)(stop - i));
        n += stop - i;
        i = stop;
        bool in_directory = true;
        while (i < s.count && is_name_char(s.ptr[i])) {
            if (!is_alnum(s.ptr[i])) {
                if (s.ptr[i] == '/') in_directory = false;
                out[n++] = s.ptr[i++];
                continue;
            }
            I64 begin = i;
            while (i < s.count && is_alnum(s.ptr[i])) i++;
            if (run_is_generated(s.ptr + begin, i - begin, loose && in_directory)) {
                out[n++] = '*';
            } else {
                memcpy(out + n, s.ptr + begin, (size_t)(i - begin));
                n += i - begin;
            }
        }
    }
    return Str{out, n};
}

// `s` with every occurrence of `root` that is followed by '/' or the end replaced by a
// placeholder (a control character no path holds): "/home/a/p/x.o" and "-I/home/a/p"
// read the same as "/tmp/b/p/x.o" and "-I/tmp/b/p" when those are the roots. `s` itself
// when `root` is empty or absent.
static Str replace_root(Arena *arena, Str s, Str root) {
    if (root.count == 0 || s.count < root.count) return s;
    const U8 *at = (const U8 *)memmem(s.ptr, (size_t)s.count, root.ptr, (size_t)root.count);
    if (!at) return s;
    U8 *out = push_array(arena, U8, s.count); // the placeholder is one byte, a root at least two
    I64 n = 0, i = 0;
    while (at) {
        I64 begin = (I64)(at - s.ptr), end = begin + root.count;
        bool whole = end == s.count || s.ptr[end] == '/';
        I64 copy_to = whole ? begin : end;
        memcpy(out + n, s.ptr + i, (size_t)(copy_to - i));
        n += copy_to - i;
        if (whole) out[n++] = 0x01;
        i = end;
        at = (const U8 *)memmem(s.ptr + i, (size_t)(s.count - i), root.ptr, (size_t)root.count);
    }
    memcpy(out + n, s.ptr + i, (size_t)(s.count - i));
    return Str{out, n + s.count - i};
}

// A key's piece: the build root made a placeholder, then temporary names made alike.
static Str key_piece(Arena *arena, Str s, Str root, bool loose) {
    return normalize_temporary(arena, replace_root(arena, s, root), loose);
}

static U64 key_add(U64 h, U64 piece) { return hash_mix64(h + piece + 0x9e3779b97f4a7c15ull); }

// A process's key: what each of its images ran (the executable, which with the
// arguments makes the summary), where, with which arguments. The image a process
// started with counts only when it ran no other: a fork's says only whose fork it is,
// and the first process of a recording starts as the recorder's command (`qrl -o
// FILE.qrl ...`), which names the file. Keys are compared as 64-bit hashes; two
// different processes sharing one is far less likely than anything else that could
// make a match wrong. `root`, when the two recordings' build roots differ, is this
// recording's: paths under it key as relative to it.
static U64 process_key(Capture *capture, Process *p, Str root, bool loose) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    U64 h = 0;
    ProcessImage *first = p->first_image.next ? p->first_image.next : &p->first_image;
    for (ProcessImage *image = first; image; image = image->next) {
        // An image without a program is a fork's: its summary, set at the fork, says whose.
        Str program = image->executable ? capture_string(capture, image->executable) : image->summary;
        h = key_add(h, str_hash(key_piece(scratch.arena, program, root, loose)));
        h = key_add(h, str_hash(key_piece(scratch.arena, capture_string(capture, image->cwd), root, loose)));
        for (U32 a = 0; a < image->arg_count; a++) {
            h = key_add(h, str_hash(key_piece(scratch.arena, image->args[a], root, loose)));
        }
        h = key_add(h, image->arg_count); // where one image ends and the next begins
    }
    scratch_end(scratch);
    return h;
}

// ---- Matching --------------------------------------------------------------------------

#define NO_PARENT 0xffffffffu

struct MatchEntry {
    U64 key;
    U32 parent; // the parent's serial, or NO_PARENT
    U32 serial;
    I64 start;  // relative to the recording's first event
    Process *p;
};

static int order_by_start(const void *x, const void *y) {
    const MatchEntry *a = (const MatchEntry *)x, *b = (const MatchEntry *)y;
    if (a->start != b->start) return a->start < b->start ? -1 : 1;
    return a->serial < b->serial ? -1 : a->serial > b->serial;
}

static int order_by_key(const void *x, const void *y) {
    const MatchEntry *a = (const MatchEntry *)x, *b = (const MatchEntry *)y;
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    return order_by_start(x, y);
}

static int order_by_key_and_parent(const void *x, const void *y) {
    const MatchEntry *a = (const MatchEntry *)x, *b = (const MatchEntry *)y;
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    if (a->parent != b->parent) return a->parent < b->parent ? -1 : 1;
    return order_by_start(x, y);
}

// Entries sorted one way, each group of equal (key, parent) with a cursor at its first
// entry not yet matched.
struct MatchIndex {
    MatchEntry *entries;
    U32 *cursor; // [count]: at a group's first index, the group's next candidate
    U32 count;
    bool by_parent;
};

static bool same_group(const MatchIndex *index, const MatchEntry *e, U64 key, U32 parent) {
    return e->key == key && (!index->by_parent || e->parent == parent);
}

// The earliest unmatched entry of group (key, parent), or null.
static Process *match_index_take(MatchIndex *index, Process **after_match, U64 key, U32 parent) {
    U32 lo = 0, hi = index->count;
    while (lo < hi) {
        U32 mid = lo + (hi - lo) / 2;
        const MatchEntry *e = &index->entries[mid];
        bool below = e->key < key || (e->key == key && index->by_parent && e->parent < parent);
        if (below) lo = mid + 1;
        else hi = mid;
    }
    if (lo == index->count || !same_group(index, &index->entries[lo], key, parent)) return NULL;
    U32 at = index->cursor[lo];
    while (at < index->count && same_group(index, &index->entries[at], key, parent) &&
           after_match[index->entries[at].serial]) {
        at++;
    }
    index->cursor[lo] = at;
    if (at == index->count || !same_group(index, &index->entries[at], key, parent)) return NULL;
    return index->entries[at].p;
}

static MatchIndex match_index_make(Arena *arena, const MatchEntry *entries, U32 count, bool by_parent) {
    MatchIndex index = {push_array(arena, MatchEntry, count), push_array(arena, U32, count), count, by_parent};
    if (count > 0) memcpy(index.entries, entries, sizeof(MatchEntry) * count);
    qsort(index.entries, count, sizeof(MatchEntry), by_parent ? order_by_key_and_parent : order_by_key);
    for (U32 i = 0; i < count; i++) index.cursor[i] = i;
    return index;
}

// One matching pass: `before_order` (by start) and `after_entries` hold the processes
// still unmatched with their keys.
static U64 match_pass(Comparison *cmp, const MatchEntry *before_order, U32 before_count,
                      const MatchEntry *after_entries, U32 after_count) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    MatchIndex by_key = match_index_make(scratch.arena, after_entries, after_count, false);
    MatchIndex by_parent = match_index_make(scratch.arena, after_entries, after_count, true);
    U64 matched = 0;
    for (U32 i = 0; i < before_count; i++) {
        Process *p = before_order[i].p;
        U64 key = before_order[i].key;
        Process *other = NULL;
        Process *parent_match = p->parent ? cmp->before.match[p->parent->serial] : NULL;
        if (parent_match) other = match_index_take(&by_parent, cmp->after.match, key, parent_match->serial);
        if (!other) other = match_index_take(&by_key, cmp->after.match, key, NO_PARENT);
        if (!other) continue;
        cmp->before.match[p->serial] = other;
        cmp->after.match[other->serial] = p;
        matched++;
    }
    scratch_end(scratch);
    return matched;
}

// The entries of `entries` still unmatched, with their loose keys.
static U32 unmatched_with_loose_keys(Arena *arena, const CompareSide *side, const MatchEntry *entries, U32 count,
                                     MatchEntry **out) {
    *out = push_array(arena, MatchEntry, count);
    U32 n = 0;
    for (U32 i = 0; i < count; i++) {
        if (side->match[entries[i].serial]) continue;
        (*out)[n] = entries[i];
        (*out)[n].key = process_key(side->capture, entries[i].p, side->key_root, true);
        n++;
    }
    return n;
}

// ---- Totals ----------------------------------------------------------------------------

static void side_totals(CompareSide *side) {
    Capture *capture = side->capture;
    side->processes = capture->process_count;
    CostTotals totals;
    costs_totals(capture, &totals);
    side->origin = totals.origin;
    side->wall_ns = totals.wall_ns;
    I64 cpu;
    if (__builtin_add_overflow(totals.cpu_user_ns, totals.cpu_system_ns, &cpu)) cpu = I64_MAX;
    side->cpu_ns = totals.known > 0 ? cpu : -1;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CriticalPath path = critical_path_of_capture(scratch.arena, capture);
    side->critical_path_ns = critical_path_total(&path);
    scratch_end(scratch);
}

// ---- What each process is --------------------------------------------------------------

#define ROLE_COMPILE 0x1    // a compile
#define ROLE_IN_COMPILE 0x2 // below a compiler driver: its front end, assembler, linker
#define ROLE_DRIVER 0x10    // a compiler driver: a compile, or a link by the driver
#define ROLE_COVERED 0x4    // unmatched, wholly so below, with an unmatched compile at or below it
#define ROLE_LISTED 0x8     // unmatched, neither compile nor in one, not covered
#define ROLE_MATCHED_BELOW 0x20   // a descendant is matched
#define ROLE_UNMATCHED_BELOW 0x40 // a descendant outside any compile is unmatched

// What the later passes need of each process, by serial, gathered in one walk.
struct ProcessFacts {
    I64 lifetime;
    I64 exit_value;
    U32 parent; // serial, or NO_PARENT
    U8 exit_kind;
    U8 roles;   // ROLE_*
};

static bool exit_changed(const ProcessFacts *before_facts, const ProcessFacts *after_facts, U32 before, U32 after) {
    const ProcessFacts *b = &before_facts[before], *a = &after_facts[after];
    return b->exit_kind != a->exit_kind || b->exit_value != a->exit_value;
}

static I64 lifetime_of(Capture *capture, Process *p) {
    I64 d = time_between(process_start_time(p), recording_process_end(capture, p));
    return d > 0 ? d : 0;
}

// One recording's share of the work, done for both recordings at once.
struct SideWork {
    CompareSide *side;
    ProcessFacts *facts; // [process_count], by serial
    MatchEntry *entries; // [process_count]: every process with its key, in depth-first order
};

static void side_prepare(SideWork *w) {
    CompareSide *side = w->side;
    Capture *capture = side->capture;
    side_totals(side);
    ProcessFacts *facts = w->facts;
    U32 n = 0;
    for (Process *p = capture->first_root; p; p = next_process(p)) {
        ProcessFacts *f = &facts[p->serial];
        *f = ProcessFacts{lifetime_of(capture, p), p->exit_value, p->parent ? p->parent->serial : NO_PARENT,
                          p->exit_kind, 0};
        if (f->parent != NO_PARENT && (facts[f->parent].roles & (ROLE_DRIVER | ROLE_IN_COMPILE))) f->roles |= ROLE_IN_COMPILE;
        ProcessImage *image = p->last_image;
        Str program = str_after_last(capture_string(capture, image->executable), '/');
        if (compile_is_driver_name(program) ||
            (image->arg_count > 0 && compile_is_driver_name(str_after_last(image->args[0], '/')))) {
            f->roles |= ROLE_DRIVER;
            ArenaTemp scratch = scratch_begin(NULL, 0);
            CompileCommand compile;
            if (compile_command_of(scratch.arena, capture, image, &compile)) f->roles |= ROLE_COMPILE;
            scratch_end(scratch);
        }
        w->entries[n++] = MatchEntry{process_key(capture, p, side->key_root, false), f->parent, p->serial,
                                     time_between(side->origin, process_start_time(p)), p};
    }
    Assert(n == capture->process_count);
}

static void *side_prepare_thread(void *w) {
    side_prepare((SideWork *)w);
    arena_release(scratch_arena_of_thread(0));
    arena_release(scratch_arena_of_thread(1));
    return NULL;
}

// Whether a listed process `parent` stands for its children in the "only" lists: it
// does when none of its descendants matched.
static bool only_stands_for(const ProcessFacts *facts, U32 parent) {
    return parent != NO_PARENT && (facts[parent].roles & ROLE_LISTED) && !(facts[parent].roles & ROLE_MATCHED_BELOW);
}

// Marks, by serial, the processes with a matched descendant and those with an
// unmatched one (helpers inside a compile aside: the compile stands for them).
// `entries`: every process in depth-first order, so children come after their parent.
static void subtrees_of(const CompareSide *side, const MatchEntry *entries, U32 count, ProcessFacts *facts) {
    for (U32 i = count; i-- > 0;) {
        U32 s = entries[i].serial, parent = entries[i].parent;
        if (parent == NO_PARENT) continue;
        U8 role = facts[s].roles;
        if (side->match[s] || (role & ROLE_MATCHED_BELOW)) facts[parent].roles |= ROLE_MATCHED_BELOW;
        if ((!side->match[s] && !(role & ROLE_IN_COMPILE)) || (role & ROLE_UNMATCHED_BELOW)) {
            facts[parent].roles |= ROLE_UNMATCHED_BELOW;
        }
    }
}

// The processes that ran in one recording only. `entries`: every process in
// depth-first order; `facts` by serial, with subtrees_of's marks, whose roles gain
// COVERED and LISTED here.
//
// An unmatched process stands for its descendants only when none of them matched: a
// `make -k` in place of a `make` whose jobs all matched is listed itself, as a
// different command, and the jobs that ran under one of them only are listed on their
// own.
static void only_of(Arena *arena, const CompareSide *side, const MatchEntry *entries, U32 count, ProcessFacts *facts,
                    CompareOnly *out) {
    *out = CompareOnly{};
    // An unmatched compile covers its wholly unmatched ancestors (a make recipe's
    // shell); each is marked once.
    for (U32 i = 0; i < count; i++) {
        U32 s = entries[i].serial;
        if (side->match[s]) continue;
        out->processes++;
        U8 role = facts[s].roles;
        if (!(role & ROLE_COMPILE) || (role & ROLE_IN_COMPILE)) continue;
        out->compile_count++;
        for (U32 a = s; a != NO_PARENT && !side->match[a] && !(facts[a].roles & (ROLE_COVERED | ROLE_MATCHED_BELOW));
             a = facts[a].parent) {
            facts[a].roles |= ROLE_COVERED;
        }
    }
    out->compiles = push_array(arena, Process *, out->compile_count);
    U32 compiles = 0;
    for (U32 i = 0; i < count; i++) {
        U32 s = entries[i].serial, parent = entries[i].parent;
        if (side->match[s]) continue;
        U8 role = facts[s].roles;
        if (role & ROLE_IN_COMPILE) continue;
        if (role & ROLE_COMPILE) {
            out->compiles[compiles++] = entries[i].p;
        } else if (!(role & ROLE_COVERED)) {
            facts[s].roles |= ROLE_LISTED;
            if (!only_stands_for(facts, parent)) out->other_count++;
        }
    }
    out->others = push_array(arena, Process *, out->other_count);
    out->other_holds_matched = push_array(arena, bool, out->other_count);
    U32 others = 0;
    for (U32 i = 0; i < count; i++) {
        U32 s = entries[i].serial, parent = entries[i].parent;
        if ((facts[s].roles & ROLE_LISTED) && !only_stands_for(facts, parent)) {
            out->other_holds_matched[others] = (facts[s].roles & ROLE_MATCHED_BELOW) != 0;
            out->others[others++] = entries[i].p;
        }
    }
}

// ---- Slower and faster -------------------------------------------------------------------

static I64 magnitude(I64 x) { return x < 0 ? (x == I64_MIN ? I64_MAX : -x) : x; }

static int order_slower(const void *x, const void *y) {
    I64 a = compare_step_difference((const CompareStep *)x), b = compare_step_difference((const CompareStep *)y);
    return a > b ? -1 : a < b;
}

static int order_faster(const void *x, const void *y) { return order_slower(y, x); }

static CompareStep *steps_copy(Arena *arena, const CompareStep *steps, U32 count) {
    CompareStep *copy = push_array(arena, CompareStep, count);
    if (count > 0) memcpy(copy, steps, sizeof(CompareStep) * count);
    return copy;
}

// The slower and faster steps and the exit changes. `order`: the before's processes by
// start; facts by serial of each recording, with subtrees_of's marks.
static void changes_of(Arena *arena, Comparison *cmp, const MatchEntry *order, U32 count,
                       const ProcessFacts *before_facts, const ProcessFacts *after_facts) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    U32 serials = (U32)cmp->before.capture->process_count;
    I64 *difference = push_array_zero(scratch.arena, I64, serials);
    U8 *explained = push_array_zero(scratch.arena, U8, serials);
    for (U32 i = 0; i < count; i++) {
        U32 s = order[i].serial;
        Process *q = cmp->before.match[s];
        if (q) difference[s] = time_between(before_facts[s].lifetime, after_facts[q->serial].lifetime);
    }
    // A process is explained by its children when their changes the same way add up to
    // nearly its own: a make, a script, a recipe's shell is a container whose change its
    // steps say. A compiler driver never is, its helpers being part of it.
    __int128 *same_way = push_array_zero(scratch.arena, __int128, serials); // by parent: the children's changes its way
    for (U32 i = 0; i < count; i++) {
        U32 s = order[i].serial, parent = order[i].parent;
        if (parent == NO_PARENT || !cmp->before.match[s] || !cmp->before.match[parent]) continue;
        if (before_facts[parent].roles & (ROLE_DRIVER | ROLE_IN_COMPILE)) continue;
        I64 d = difference[s], dp = difference[parent];
        if ((d > 0 && dp > 0) || (d < 0 && dp < 0)) same_way[parent] += magnitude(d);
    }
    for (U32 s = 0; s < serials; s++) {
        if (same_way[s] > 0 && same_way[s] * 1000 >= (__int128)magnitude(difference[s]) * COMPARE_EXPLAINED_PERMILLE) {
            explained[s] = 1;
        }
    }
    // Gathered in scratch memory, then copied out at their size.
    CompareStep *slower = push_array(scratch.arena, CompareStep, count);
    CompareStep *faster = push_array(scratch.arena, CompareStep, count);
    CompareStep *changed = push_array(scratch.arena, CompareStep, count);
    U32 slower_count = 0, faster_count = 0, changed_count = 0;
    for (U32 i = 0; i < count; i++) {
        U32 s = order[i].serial;
        Process *q = cmp->before.match[s];
        if (!q) continue;
        const ProcessFacts *fb = &before_facts[s], *fa = &after_facts[q->serial];
        CompareStep step = {order[i].p, q, fb->lifetime, fa->lifetime};
        // A step that ended differently is said there, not also as slower or faster; a
        // compile's front end or assembler only when its driver did not change with it.
        if (exit_changed(before_facts, after_facts, s, q->serial)) {
            U32 parent = fb->parent;
            Process *parent_match = parent != NO_PARENT ? cmp->before.match[parent] : NULL;
            bool said_by_parent = (fb->roles & ROLE_IN_COMPILE) && parent_match &&
                                  exit_changed(before_facts, after_facts, parent, parent_match->serial);
            if (!said_by_parent) changed[changed_count++] = step;
            continue;
        }
        // One with a descendant that ran in one recording only changed by that, which
        // the "only" lists say.
        if ((fb->roles & ROLE_IN_COMPILE) || explained[s]) continue;
        if ((fb->roles & ROLE_UNMATCHED_BELOW) || (fa->roles & ROLE_UNMATCHED_BELOW)) continue;
        I64 d = difference[s];
        I64 longer = step.before_ns > step.after_ns ? step.before_ns : step.after_ns;
        if (magnitude(d) < COMPARE_MIN_DIFFERENCE_NS ||
            (__int128)magnitude(d) * 1000 < (__int128)longer * COMPARE_MIN_PERMILLE) {
            continue;
        }
        if (d > 0) slower[slower_count++] = step;
        else faster[faster_count++] = step;
    }
    cmp->slower = steps_copy(arena, slower, slower_count);
    cmp->slower_count = slower_count;
    cmp->faster = steps_copy(arena, faster, faster_count);
    cmp->faster_count = faster_count;
    cmp->exit_changed = steps_copy(arena, changed, changed_count); // in start order already
    cmp->exit_changed_count = changed_count;
    qsort(cmp->slower, slower_count, sizeof(CompareStep), order_slower);
    qsort(cmp->faster, faster_count, sizeof(CompareStep), order_faster);
    scratch_end(scratch);
}

// ---- The comparison ---------------------------------------------------------------------

void compare_recordings(Arena *arena, Capture *before, Capture *after, Comparison *out) {
    *out = Comparison{};
    out->before.capture = before;
    out->after.capture = after;
    out->before.match = push_array_zero(arena, Process *, before->process_count);
    out->after.match = push_array_zero(arena, Process *, after->process_count);
    out->before.root = compare_root_of(before);
    out->after.root = compare_root_of(after);
    // Paths under the build's directory key relative to it when the two differ, so
    // that the same project checked out elsewhere matches. A root of "/" or none
    // would make every path alike, and is left alone.
    if (!str_equal(out->before.root, out->after.root) && out->before.root.count > 1 && out->after.root.count > 1) {
        out->before.key_root = out->before.root;
        out->after.key_root = out->after.root;
    }

    // Each recording's totals, critical path, roles and keys on a thread of its own: the
    // two recordings share nothing, and each thread has its own scratch arenas.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    SideWork work[2] = {
        {&out->before, push_array(scratch.arena, ProcessFacts, before->process_count),
         push_array(scratch.arena, MatchEntry, before->process_count)},
        {&out->after, push_array(scratch.arena, ProcessFacts, after->process_count),
         push_array(scratch.arena, MatchEntry, after->process_count)},
    };
    pthread_t thread;
    bool threaded = pthread_create(&thread, NULL, side_prepare_thread, &work[1]) == 0;
    side_prepare(&work[0]);
    if (threaded) pthread_join(thread, NULL);
    else side_prepare(&work[1]);

    U32 before_count = (U32)before->process_count, after_count = (U32)after->process_count;
    MatchEntry *order = push_array(scratch.arena, MatchEntry, before_count);
    if (before_count > 0) memcpy(order, work[0].entries, sizeof(MatchEntry) * before_count);
    qsort(order, before_count, sizeof(MatchEntry), order_by_start);
    out->matched = match_pass(out, order, before_count, work[1].entries, after_count);
    if (out->matched < before_count && out->matched < after_count) {
        MatchEntry *before_left, *after_left;
        U32 b = unmatched_with_loose_keys(scratch.arena, &out->before, order, before_count, &before_left);
        U32 a = unmatched_with_loose_keys(scratch.arena, &out->after, work[1].entries, after_count, &after_left);
        out->matched += match_pass(out, before_left, b, after_left, a);
    }

    subtrees_of(&out->before, work[0].entries, before_count, work[0].facts);
    subtrees_of(&out->after, work[1].entries, after_count, work[1].facts);
    changes_of(arena, out, order, before_count, work[0].facts, work[1].facts);
    only_of(arena, &out->before, work[0].entries, before_count, work[0].facts, &out->only_before);
    only_of(arena, &out->after, work[1].entries, after_count, work[1].facts, &out->only_after);
    scratch_end(scratch);
}

Str compare_root_of(Capture *capture) {
    Process *p = capture->first_root;
    if (!p) return str_empty();
    ProcessImage *command = p->first_image.next ? p->first_image.next : &p->first_image;
    return capture_string(capture, command->cwd);
}

Str compare_compile_source(Capture *capture, Process *compile) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CompileCommand command;
    Str source = str_empty();
    if (compile_command_of(scratch.arena, capture, compile->last_image, &command)) {
        source = compile->last_image->args[command.sources[0]];
    }
    scratch_end(scratch);
    return source;
}
