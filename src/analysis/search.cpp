#include "analysis/search.h"

#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the index works. Every distinct non-empty text a process can be found by (a
// string of the recording, or an interned summary) becomes one "text": folded to lower
// case once into `haystack`, with the list of the processes that use it (postings). A
// query is folded the same way and looked for in the whole haystack in one pass; the
// texts it is found in are its verdict, and the processes posted under them are the
// matches. A query that extends the last one (the user typed one more character) only
// looks again at the texts that matched before.
//
// The index reads the capture's event log forward and maps each event to its process
// as the capture did when it applied it: it keeps its own copy of the capture's map of
// live pids, changed by the same events, so a pid reused later still reaches the
// process it meant at the time.

struct SearchProcess {
    Process *process;
    ProcessImage *image; // the last of its images indexed
    I64 start;           // its start time when last looked at, for the order of matches
};

#define SEARCH_NONE 0xffffffffu

struct SearchPostingBlock {
    SearchPostingBlock *next;
    U32 count;
    U32 capacity;
    U32 *serials;
};

struct SearchPostings {
    SearchPostingBlock *first;
    SearchPostingBlock *last;
};

struct SearchOrderKey {
    I64 start;
    U32 serial;
};

#define SEARCH_POSTINGS_FIRST 4
#define SEARCH_POSTINGS_MAX 4096

// ---- Heap arrays ---------------------------------------------------------------------
// The arrays that are scanned or indexed as one block and grow with the recording live
// on the heap: an arena would keep every outgrown copy.

static void *search_grow(void *items, U64 *capacity, U64 needed, U64 item_size, U64 minimum) {
    if (needed <= *capacity) return items;
    U64 grown_capacity = *capacity * 2;
    if (grown_capacity < needed) grown_capacity = needed;
    if (grown_capacity < minimum) grown_capacity = minimum;
    void *grown = realloc(items, grown_capacity * item_size);
    Assert(grown && "search index memory");
    *capacity = grown_capacity;
    return grown;
}

static U64 search_hash_pointer(const void *key) {
    U64 bits;
    memcpy(&bits, key, sizeof(bits));
    return hash_mix64(bits);
}

// ---- Finding a folded needle ----------------------------------------------------------

static inline U8 search_fold(U8 c) { return c >= 'A' && c <= 'Z' ? (U8)(c + ('a' - 'A')) : c; }

// The first offset of `needle` (m >= 1 bytes) in `hay` (n bytes), or -1. Sixteen start
// positions at a time are filtered by the needle's first and last bytes; only those
// that pass are compared in full.
static I64 search_find(const U8 *hay, I64 n, const U8 *needle, I64 m) {
    if (m > n) return -1;
    if (m == 1) {
        const U8 *at = (const U8 *)memchr(hay, needle[0], (size_t)n);
        return at ? at - hay : -1;
    }
    I64 last = n - m; // the last possible start
    I64 i = 0;
#if defined(__SSE2__)
    __m128i first_byte = _mm_set1_epi8((char)needle[0]);
    __m128i last_byte = _mm_set1_epi8((char)needle[m - 1]);
    for (; i + 15 <= last; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i *)(hay + i));
        __m128i b = _mm_loadu_si128((const __m128i *)(hay + i + m - 1));
        U32 mask = (U32)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_byte), _mm_cmpeq_epi8(b, last_byte)));
        while (mask) {
            I64 at = i + __builtin_ctz(mask);
            if (memcmp(hay + at + 1, needle + 1, (size_t)(m - 2)) == 0) return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; i++) {
        if (hay[i] == needle[0] && hay[i + m - 1] == needle[m - 1] && memcmp(hay + i + 1, needle + 1, (size_t)(m - 2)) == 0)
            return i;
    }
    return -1;
}

// Whether the folded query occurs in `text` as the recording has it (not folded).
static bool search_text_contains(Str text, Str folded) {
    if (folded.count == 0 || folded.count > text.count) return false;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    U8 *lowered = push_array(scratch.arena, U8, text.count);
    for (I64 i = 0; i < text.count; i++) lowered[i] = search_fold(text.ptr[i]);
    bool found = search_find(lowered, text.count, folded.ptr, folded.count) >= 0;
    scratch_end(scratch);
    return found;
}

// ---- Marks -------------------------------------------------------------------------------

static SearchProcess *search_process_at(const SearchIndex *index, U32 serial) {
    SearchIndex *mutable_index = (SearchIndex *)index;
    return sa_at(&mutable_index->processes, serial);
}

// Marks a process as a match and its ancestors as having one below. The walk up stops
// at the first ancestor already marked: everything above it is marked too. It reads
// the index's own arrays only: the processes themselves lie all over the recording's
// memory, and a query that matches most would wait for each.
static void search_mark_process(SearchIndex *index, U32 serial) {
    U8 *marks = index->marks;
    if (marks[serial] & SEARCH_MARK_MATCH) return;
    marks[serial] |= SEARCH_MARK_MATCH;
    index->match_count++;
    const U32 *parents = index->parents;
    for (U32 a = parents[serial]; a != SEARCH_NONE && !(marks[a] & SEARCH_MARK_BELOW); a = parents[a]) {
        marks[a] |= SEARCH_MARK_BELOW;
    }
    // The order of matches stays valid while matches come in order, as they do while a
    // recording grows; otherwise it is sorted again when next asked for.
    if (!index->order_valid) return;
    SearchOrderKey key = {search_process_at(index, serial)->start, serial};
    if (index->order_count > 0) {
        SearchOrderKey *before = &index->order[index->order_count - 1];
        if (before->start > key.start || (before->start == key.start && before->serial > key.serial)) {
            index->order_valid = false;
            return;
        }
    }
    index->order = (SearchOrderKey *)search_grow(index->order, &index->order_capacity, (U64)index->order_count + 1,
                                                 sizeof(SearchOrderKey), 64);
    index->order[index->order_count++] = key;
}

// A match through a posting; a process on the `rechecked` list is tested directly.
static void search_mark_posted(SearchIndex *index, U32 serial) {
    if ((index->marks[serial] & SEARCH_MARK_MATCH) || index->rechecked_flags[serial]) return;
    search_mark_process(index, serial);
}

// Whether p matches the query, from its own images and files (for processes whose
// postings cannot be trusted).
static bool search_process_matches(SearchIndex *index, Process *p) {
    Capture *capture = index->capture;
    Str q = index->folded;
    for (ProcessImage *image = &p->first_image; image; image = image->next) {
        if (search_text_contains(process_image_summary(capture, image), q)) return true;
        if (search_text_contains(capture_string(capture, image->executable), q)) return true;
        if (search_text_contains(capture_string(capture, image->cwd), q)) return true;
        for (U32 a = 0; a < image->arg_count; a++) {
            if (search_text_contains(image->args[a], q)) return true;
        }
    }
    FileNode *lists[2] = {p->files_read, p->files_written};
    for (FileNode *list : lists) {
        for (FileNode *f = list; f; f = f->next) {
            if (f->path < string_set_count(&capture->strings) &&
                search_text_contains(string_set_get(&capture->strings, f->path), q))
                return true;
        }
    }
    return false;
}

// Every mark again from the verdicts.
static void search_mark_all(SearchIndex *index) {
    if (index->mark_count > 0) memset(index->marks, 0, index->mark_count);
    index->match_count = 0;
    index->order_valid = false;
    index->order_count = 0;
    if (!search_active(index)) return;
    // Once every process that postings can mark is marked, the other lists add nothing.
    U64 markable = index->mark_count - index->rechecked_count;
    for (U32 i = 0; i < index->matched_count && index->match_count < markable; i++) {
        SearchPostings *list = sa_at(&index->postings, index->matched_texts[i]);
        for (SearchPostingBlock *block = list->first; block; block = block->next) {
            for (U32 k = 0; k < block->count; k++) search_mark_posted(index, block->serials[k]);
        }
    }
    for (U32 i = 0; i < index->rechecked_count; i++) {
        U32 serial = index->rechecked[i];
        if (search_process_matches(index, search_process_at(index, serial)->process)) search_mark_process(index, serial);
    }
}

// ---- Texts and postings ---------------------------------------------------------------

static Str search_text(const SearchIndex *index, U32 text) {
    U64 begin = text == 0 ? 0 : index->text_end[text - 1] + 1;
    return Str{index->haystack + begin, (I64)(index->text_end[text] - begin)};
}

static void search_add_verdict(SearchIndex *index, U32 text) {
    index->text_match[text] = 1;
    index->matched_texts =
        (U32 *)search_grow(index->matched_texts, &index->matched_capacity, (U64)index->matched_count + 1, sizeof(U32), 256);
    index->matched_texts[index->matched_count++] = text;
}

// A new text (non-empty); judged at once when a query is active.
static U32 search_add_text(SearchIndex *index, Str s) {
    Assert(index->text_count < 0xffffffffu);
    U32 text = index->text_count;
    index->haystack = (U8 *)search_grow(index->haystack, &index->haystack_capacity,
                                        index->haystack_used + (U64)s.count + 1, 1, 1 << 16);
    U8 *to = index->haystack + index->haystack_used;
    for (I64 i = 0; i < s.count; i++) to[i] = search_fold(s.ptr[i]);
    to[s.count] = 0;
    index->haystack_used += (U64)s.count + 1;

    if (text == index->text_capacity) {
        U64 capacity = index->text_capacity;
        index->text_end = (U64 *)search_grow(index->text_end, &capacity, (U64)text + 1, sizeof(U64), 1024);
        index->text_match = (U8 *)search_grow(index->text_match, &index->text_capacity, (U64)text + 1, 1, 1024);
        Assert(capacity == index->text_capacity);
    }
    index->text_end[text] = index->haystack_used - 1;
    index->text_match[text] = 0;
    SearchPostings none = {};
    sa_push(&index->postings, &index->arena, &none, 1);
    index->text_count++;
    if (search_active(index) && search_find(to, s.count, index->folded.ptr, index->folded.count) >= 0) {
        search_add_verdict(index, text);
    }
    return text;
}

#define SEARCH_NO_TEXT 0xffffffffu

// The text of a plain string index; SEARCH_NO_TEXT for an empty string or an index the
// recording does not have.
static U32 search_text_of_string(SearchIndex *index, U32 string_index) {
    StringSet *strings = &index->capture->strings;
    if (string_index >= string_set_count(strings)) return SEARCH_NO_TEXT;
    U32 known = sa_count(&index->text_of_string);
    if (string_index >= known) {
        U32 more = string_index + 1 - known;
        sa_reserve(&index->text_of_string, &index->arena, more, true);
        sa_count(&index->text_of_string) += more;
    }
    U32 *slot = sa_at(&index->text_of_string, string_index);
    if (*slot == 0) {
        Str s = string_set_get(strings, string_index);
        if (s.count == 0) return SEARCH_NO_TEXT;
        *slot = search_add_text(index, s) + 1;
    }
    return *slot - 1;
}

// Summaries are interned, so their bytes' address names them.
static U32 search_text_of_summary(SearchIndex *index, Str summary) {
    if (summary.count == 0) return SEARCH_NO_TEXT;
    U8 *key = summary.ptr;
    U32 *found = hm_get(&index->text_of_summary, &key);
    if (found) return *found;
    U32 text = search_add_text(index, summary);
    HashMapSlot slot = hm_get_or_put(&index->text_of_summary, &key);
    *(U32 *)slot.value = text;
    return text;
}

static void search_post(SearchIndex *index, U32 text, U32 serial) {
    if (text == SEARCH_NO_TEXT) return;
    SearchPostings *list = sa_at(&index->postings, text);
    SearchPostingBlock *block = list->last;
    // A process's repeats of one text (the same directory in every image) post once.
    if (block && block->count > 0 && block->serials[block->count - 1] == serial) return;
    if (!block || block->count == block->capacity) {
        U32 capacity = !block ? SEARCH_POSTINGS_FIRST : block->capacity * 2;
        if (capacity > SEARCH_POSTINGS_MAX) capacity = SEARCH_POSTINGS_MAX;
        SearchPostingBlock *fresh = push_struct(&index->arena, SearchPostingBlock);
        fresh->next = NULL;
        fresh->count = 0;
        fresh->capacity = capacity;
        fresh->serials = push_array(&index->arena, U32, capacity);
        if (block) block->next = fresh;
        else list->first = fresh;
        list->last = fresh;
        block = fresh;
    }
    block->serials[block->count++] = serial;
    if (search_active(index) && index->text_match[text]) search_mark_posted(index, serial);
}

static void search_post_string_id(SearchIndex *index, U32 id, U32 serial) {
    if (id != 0) search_post(index, search_text_of_string(index, id - 1), serial);
}

// An image's texts; `args` are the plain string indices of its arguments.
static void search_index_image(SearchIndex *index, U32 serial, ProcessImage *image, const U32 *args, U32 arg_count) {
    search_post(index, search_text_of_summary(index, process_image_summary(index->capture, image)), serial);
    search_post_string_id(index, image->executable, serial);
    search_post_string_id(index, image->cwd, serial);
    for (U32 a = 0; a < arg_count; a++) search_post(index, search_text_of_string(index, args[a]), serial);
}

// ---- Processes -----------------------------------------------------------------------

static U32 search_add_process(SearchIndex *index, Process *p) {
    Assert(p->serial == index->mark_count);
    SearchProcess sp = {p, &p->first_image, process_start_time(p)};
    sa_push(&index->processes, &index->arena, &sp, 1);
    U64 n = index->mark_count;
    if (n == index->marks_capacity) {
        U64 capacity = index->marks_capacity;
        index->parents = (U32 *)search_grow(index->parents, &capacity, n + 1, sizeof(U32), 1024);
        capacity = index->marks_capacity;
        index->rechecked_flags = (U8 *)search_grow(index->rechecked_flags, &capacity, n + 1, 1, 1024);
        index->marks = (U8 *)search_grow(index->marks, &index->marks_capacity, n + 1, 1, 1024);
    }
    index->marks[n] = 0;
    index->parents[n] = p->parent ? p->parent->serial : SEARCH_NONE;
    index->rechecked_flags[n] = 0;
    index->mark_count++;
    return p->serial;
}

// Its first image was replaced after it was indexed: from now on it is tested directly.
static void search_recheck(SearchIndex *index, U32 serial) {
    if (!index->rechecked_flags[serial]) {
        index->rechecked_flags[serial] = 1;
        index->rechecked = (U32 *)search_grow(index->rechecked, &index->rechecked_capacity,
                                              (U64)index->rechecked_count + 1, sizeof(U32), 16);
        index->rechecked[index->rechecked_count++] = serial;
    }
    index->remark_needed = true;
}

// An event may move a process's start time earlier; a match's place in the order then changes.
static void search_touch(SearchIndex *index, U32 serial) {
    SearchProcess *sp = search_process_at(index, serial);
    I64 start = process_start_time(sp->process);
    if (start == sp->start) return;
    sp->start = start;
    if (index->marks[serial] & SEARCH_MARK_MATCH) index->order_valid = false;
}

// ---- Reading new events -------------------------------------------------------------------
// In two passes. The first maps every new event to the serial of its process (and of
// the parent, for a fork) through the index's copy of the pid map, and learns of each
// new process its pid, parent and start time (the earliest event that touched it, as
// process_touch makes it). Then each new process is found: through the capture's pid
// map while it is still that pid's live process, otherwise among its parent's children
// (or the roots), which are ordered by start time: one walk back from the newest child
// per parent finds all of its new children that ended since. The second pass indexes.

struct SearchEventMap {
    U32 serial; // SEARCH_NONE: the capture applied the event to no process
    U32 parent; // for a fork or attach: the parent's serial, or SEARCH_NONE
    bool created;
};

struct SearchNewProcess {
    I64 pid;
    I64 start;
    U32 parent;      // serial, or SEARCH_NONE for a root
    Process *process;
};

struct SearchWalk {
    U32 parent; // serial, or SEARCH_NONE for the roots
    U32 unused;
    I64 earliest; // the earliest start among its new children not found by pid
    bool walked;
};

static void search_new_touch(SearchNewProcess *fresh, U32 base, U32 serial, I64 time) {
    if (serial == SEARCH_NONE || serial < base) return;
    SearchNewProcess *n = &fresh[serial - base];
    if (time < n->start) n->start = time;
}

static Process *search_process_of_serial(SearchIndex *index, SearchNewProcess *fresh, U32 base, U32 serial) {
    return serial < base ? search_process_at(index, serial)->process : fresh[serial - base].process;
}

static U64 search_hash_u32(const void *key) {
    U32 v;
    memcpy(&v, key, sizeof(v));
    return hash_mix64(v);
}

// Finds every new process; `fresh` has `count` of them from serial `base` on.
static void search_find_new_processes(SearchIndex *index, SearchNewProcess *fresh, U32 base, U32 count) {
    Capture *capture = index->capture;
    HashMap(U32, SearchWalk) walks;
    hash_map_init(&walks.internal, search_hash_u32, NULL, sizeof(U32), sizeof(SearchWalk));
    for (U32 i = 0; i < count; i++) {
        SearchNewProcess *n = &fresh[i];
        I64 pid = n->pid;
        Process **live = hm_get(&capture->process_for_pid_map, &pid);
        if (live && (*live)->serial == base + i) {
            n->process = *live;
            continue;
        }
        HashMapSlot slot = hm_get_or_put(&walks, &n->parent);
        SearchWalk *walk = (SearchWalk *)slot.value;
        if (!slot.found) *walk = SearchWalk{n->parent, 0, n->start, false};
        else if (n->start < walk->earliest) walk->earliest = n->start;
    }
    for (U32 i = 0; i < count; i++) {
        SearchNewProcess *n = &fresh[i];
        if (n->process) continue;
        SearchWalk *walk = hm_get(&walks, &n->parent);
        Assert(walk && !walk->walked);
        walk->walked = true;
        // The parent has a smaller serial: it is found by now.
        Process *last = n->parent == SEARCH_NONE ? capture->last_root
                                                 : search_process_of_serial(index, fresh, base, n->parent)->last_child;
        for (Process *c = last; c && process_start_time(c) >= walk->earliest; c = c->prev_sibling) {
            if (c->serial >= base && c->serial - base < count && !fresh[c->serial - base].process) {
                fresh[c->serial - base].process = c;
            }
        }
        Assert(n->process && "the capture created a process where the search index finds none");
    }
    hash_map_free(&walks.internal);
}

// Pass one for one event: `map` gets its serials, `fresh` the processes it creates.
static void search_map_event(SearchIndex *index, const CaptureEvent *e, SearchEventMap *map, SearchNewProcess *fresh,
                             U32 base, U32 *fresh_count) {
    I64 pid = e->pid;
    *map = SearchEventMap{SEARCH_NONE, SEARCH_NONE, false};
    switch (e->kind) {
    case CAPTURE_EVENT_FORK:
    case CAPTURE_EVENT_ATTACH: {
        I64 parent_pid = e->kind == CAPTURE_EVENT_FORK ? e->fork.parent_pid : e->attach.parent_pid;
        U32 *parent = hm_get(&index->serial_for_pid, &parent_pid);
        map->parent = parent ? *parent : SEARCH_NONE;
        HashMapSlot slot = hm_get_or_put(&index->serial_for_pid, &pid);
        if (slot.found) {
            map->serial = *(U32 *)slot.value;
        } else {
            U32 serial = base + *fresh_count;
            fresh[*fresh_count] = SearchNewProcess{pid, I64_MAX, map->parent, NULL};
            *fresh_count += 1;
            *(U32 *)slot.value = serial;
            map->serial = serial;
            map->created = true;
        }
        search_new_touch(fresh, base, map->parent, e->time);
        break;
    }
    case CAPTURE_EVENT_EXIT: {
        U32 *found = hm_remove(&index->serial_for_pid, &pid);
        if (found) map->serial = *found;
        break;
    }
    case CAPTURE_EVENT_EXEC:
    case CAPTURE_EVENT_FILE: {
        U32 *found = hm_get(&index->serial_for_pid, &pid);
        if (found) map->serial = *found;
        break;
    }
    default: break; // CAPTURE_EVENT_EXISTING makes no process
    }
    search_new_touch(fresh, base, map->serial, e->time);
}

// Pass two for one event.
static void search_apply(SearchIndex *index, const CaptureEvent *e, const SearchEventMap *map, SearchNewProcess *fresh,
                         U32 base) {
    U32 serial = map->serial;
    if (serial == SEARCH_NONE) return;
    switch (e->kind) {
    case CAPTURE_EVENT_FORK:
    case CAPTURE_EVENT_ATTACH: {
        if (!map->created) {
            // The capture kept the live process of that pid and wrote over its first image.
            search_recheck(index, serial);
        } else {
            Process *p = fresh[serial - base].process;
            search_add_process(index, p);
            if (e->kind == CAPTURE_EVENT_ATTACH && e->attach.command_line != 0) {
                U32 command_line = e->attach.command_line - 1;
                search_index_image(index, serial, &p->first_image, &command_line, 1);
            } else {
                search_index_image(index, serial, &p->first_image, NULL, 0);
            }
        }
        if (map->parent != SEARCH_NONE) search_touch(index, map->parent);
        break;
    }
    case CAPTURE_EVENT_EXEC: {
        SearchProcess *sp = search_process_at(index, serial);
        ProcessImage *image = sp->image->next;
        Assert(image && "an exec the capture applied without an image");
        sp->image = image;
        search_index_image(index, serial, image, e->exec.args, e->exec.arg_count);
        if (index->rechecked_flags[serial]) index->remark_needed = true;
        break;
    }
    case CAPTURE_EVENT_FILE: {
        if (e->file.read == 1 || e->file.write == 1) {
            search_post(index, search_text_of_string(index, e->file.path), serial);
            if (index->rechecked_flags[serial]) index->remark_needed = true;
        }
        break;
    }
    default: break;
    }
    search_touch(index, serial);
}

// ---- The index's life -------------------------------------------------------------------

static void search_state_init(SearchIndex *index) {
    arena_start(&index->arena);
    hash_map_init(&index->serial_for_pid.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64), sizeof(U32));
    hash_map_init(&index->text_of_summary.internal, search_hash_pointer, NULL, sizeof(U8 *), sizeof(U32));
}

// Frees all but the query.
static void search_state_free(SearchIndex *index) {
    hash_map_free(&index->serial_for_pid.internal);
    hash_map_free(&index->text_of_summary.internal);
    arena_release(&index->arena);
    free(index->marks);
    free(index->parents);
    free(index->rechecked_flags);
    free(index->haystack);
    free(index->text_end);
    free(index->text_match);
    free(index->matched_texts);
    free(index->rechecked);
    free(index->order);
}

void search_index_init(SearchIndex *index) {
    *index = SearchIndex{};
    index->query = str_empty();
    index->folded = str_empty();
    index->verdict_query = str_empty();
    search_state_init(index);
}

void search_index_free(SearchIndex *index) {
    search_state_free(index);
    free(index->query_bytes);
    if (index->verdict_capacity > 0) free(index->verdict_query.ptr);
    *index = SearchIndex{};
}

// What the verdicts were made for: the folded query, or nothing.
static void search_set_verdict_query(SearchIndex *index, Str folded) {
    U8 *bytes = index->verdict_capacity > 0 ? index->verdict_query.ptr : NULL;
    bytes = (U8 *)search_grow(bytes, &index->verdict_capacity, (U64)folded.count, 1, 64);
    if (folded.count > 0) memcpy(bytes, folded.ptr, (size_t)folded.count);
    index->verdict_query = Str{bytes, folded.count};
}

// Keeps the query, forgets the recording.
static void search_index_restart(SearchIndex *index, Capture *capture) {
    search_state_free(index);
    SearchIndex kept = *index;
    *index = SearchIndex{};
    index->query_bytes = kept.query_bytes;
    index->query_capacity = kept.query_capacity;
    index->query = kept.query;
    index->folded = kept.folded;
    index->verdict_query = kept.verdict_query;
    index->verdict_capacity = kept.verdict_capacity;
    // No texts yet: the verdict (none) holds for the current query.
    search_set_verdict_query(index, index->folded);
    search_state_init(index);
    index->capture = capture;
}

static bool search_same_event(const CaptureEvent *a, const CaptureEvent *b) {
    return a->kind == b->kind && a->pid == b->pid && a->time == b->time;
}

// Whether the capture still holds the events read: emptied and filled again since, it
// may even hold more of them, at the same addresses.
static bool search_still_holds(SearchIndex *index, Capture *capture) {
    if (index->events_read == 0) return true;
    if (capture->events_count < index->events_read || capture->first_event_chunk != index->first_chunk) return false;
    return search_same_event(capture_event_at(capture, 0), &index->first_read) &&
           search_same_event(capture_event_at(capture, index->events_read - 1), &index->last_read);
}

void search_index_update(SearchIndex *index, Capture *capture) {
    if (index->capture != capture || !search_still_holds(index, capture)) search_index_restart(index, capture);
    U64 from = index->events_read, to = capture->events_count;
    if (from == to) return;
    Assert(capture->process_count < 0xffffffffull);
    U32 base = (U32)index->mark_count;
    U32 most = (U32)(capture->process_count - index->mark_count);

    ArenaTemp scratch = scratch_begin(NULL, 0);
    SearchEventMap *maps = push_array(scratch.arena, SearchEventMap, to - from);
    SearchNewProcess *fresh = push_array(scratch.arena, SearchNewProcess, most);
    U32 fresh_count = 0;
    for (U64 i = from; i < to; i++) {
        search_map_event(index, capture_event_at(capture, i), &maps[i - from], fresh, base, &fresh_count);
    }
    Assert(fresh_count == most);
    search_find_new_processes(index, fresh, base, fresh_count);
    for (U64 i = from; i < to; i++) search_apply(index, capture_event_at(capture, i), &maps[i - from], fresh, base);
    scratch_end(scratch);

    index->events_read = to;
    index->first_chunk = capture->first_event_chunk;
    index->first_read = *capture_event_at(capture, 0);
    index->last_read = *capture_event_at(capture, to - 1);
    if (index->remark_needed) {
        index->remark_needed = false;
        if (search_active(index)) search_mark_all(index);
    }
}

// The verdict of every text for the folded query.
static void search_judge(SearchIndex *index) {
    Str q = index->folded;
    Str before = index->verdict_query;
    if (before.count > 0 && search_find(q.ptr, q.count, before.ptr, before.count) >= 0) {
        // Every text that has q has the query before it: only those can match.
        U32 kept = 0;
        for (U32 i = 0; i < index->matched_count; i++) {
            U32 text = index->matched_texts[i];
            Str s = search_text(index, text);
            if (search_find(s.ptr, s.count, q.ptr, q.count) >= 0) index->matched_texts[kept++] = text;
            else index->text_match[text] = 0;
        }
        index->matched_count = kept;
    } else {
        if (index->text_count > 0) memset(index->text_match, 0, index->text_count);
        index->matched_count = 0;
        if (memchr(q.ptr, 0, (size_t)q.count)) {
            // The separator itself: text by text.
            for (U32 text = 0; text < index->text_count; text++) {
                Str s = search_text(index, text);
                if (search_find(s.ptr, s.count, q.ptr, q.count) >= 0) search_add_verdict(index, text);
            }
        } else {
            // One pass over every text: a hit lies inside one text (the query has no
            // NUL); the scan goes on after that text's end.
            const U8 *hay = index->haystack;
            I64 n = (I64)index->haystack_used;
            I64 at = 0;
            U32 text = 0;
            while (at < n) {
                I64 found = search_find(hay + at, n - at, q.ptr, q.count);
                if (found < 0) break;
                I64 position = at + found;
                while ((I64)index->text_end[text] <= position) text++;
                search_add_verdict(index, text);
                at = (I64)index->text_end[text] + 1;
            }
        }
    }
    search_set_verdict_query(index, q);
}

void search_set_query(SearchIndex *index, Str text) {
    if (text.count < 0) text.count = 0;
    if (str_equal(text, index->query)) return;
    // The query and its folded form in one allocation (text may point into the old one).
    index->query_bytes = (U8 *)search_grow(index->query_bytes, &index->query_capacity, (U64)text.count * 2, 1, 64);
    if (text.count > 0) memmove(index->query_bytes, text.ptr, (size_t)text.count);
    for (I64 i = 0; i < text.count; i++) index->query_bytes[text.count + i] = search_fold(index->query_bytes[i]);
    index->query = Str{index->query_bytes, text.count};
    index->folded = Str{index->query_bytes + text.count, text.count};
    if (text.count == 0) {
        // The verdicts are not kept up to date without a query: the next one judges afresh.
        index->verdict_query.count = 0;
    } else {
        search_judge(index);
    }
    search_mark_all(index);
}

// ---- Stepping through the matches ---------------------------------------------------------

static bool search_key_before(SearchOrderKey a, SearchOrderKey b) {
    return a.start < b.start || (a.start == b.start && a.serial < b.serial);
}

static int search_key_compare(const void *a, const void *b) {
    SearchOrderKey x = *(const SearchOrderKey *)a, y = *(const SearchOrderKey *)b;
    return search_key_before(x, y) ? -1 : search_key_before(y, x) ? 1 : 0;
}

// The matches in order, sorted again when new matches came out of order or a match's
// start time moved. A cache: built on demand from const callers.
static void search_order_make(const SearchIndex *const_index) {
    SearchIndex *index = (SearchIndex *)const_index;
    if (index->order_valid) return;
    index->order = (SearchOrderKey *)search_grow(index->order, &index->order_capacity, index->match_count,
                                                 sizeof(SearchOrderKey), 64);
    U32 count = 0;
    bool sorted = true;
    for (U64 serial = 0; serial < index->mark_count; serial++) {
        if (!(index->marks[serial] & SEARCH_MARK_MATCH)) continue;
        SearchOrderKey key = {search_process_at(index, (U32)serial)->start, (U32)serial};
        if (count > 0 && search_key_before(key, index->order[count - 1])) sorted = false;
        index->order[count++] = key;
    }
    Assert(count == index->match_count);
    // Serial order is usually start order already: a recording's processes start as
    // they are seen.
    if (!sorted) qsort(index->order, count, sizeof(SearchOrderKey), search_key_compare);
    index->order_count = count;
    index->order_valid = true;
}

// The first position whose key is not before `key`.
static U32 search_order_lower_bound(const SearchIndex *index, SearchOrderKey key) {
    U32 lo = 0, hi = index->order_count;
    while (lo < hi) {
        U32 mid = lo + (hi - lo) / 2;
        if (search_key_before(index->order[mid], key)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

Process *search_step(const SearchIndex *index, const Process *from, bool backward) {
    if (index->match_count == 0) return NULL;
    search_order_make(index);
    U32 n = index->order_count;
    U32 at;
    if (!from) {
        at = backward ? n - 1 : 0;
    } else {
        SearchOrderKey key = {process_start_time(from), from->serial};
        if (from->serial < index->mark_count) key.start = search_process_at(index, from->serial)->start;
        U32 lo = search_order_lower_bound(index, key);
        if (backward) {
            at = lo == 0 ? n - 1 : lo - 1;
        } else {
            U32 after = lo < n && index->order[lo].serial == key.serial ? lo + 1 : lo;
            at = after == n ? 0 : after;
        }
    }
    return search_process_at(index, index->order[at].serial)->process;
}

U32 search_rank(const SearchIndex *index, const Process *p) {
    if (!(search_mark(index, p) & SEARCH_MARK_MATCH)) return 0;
    search_order_make(index);
    SearchOrderKey key = {search_process_at(index, p->serial)->start, p->serial};
    U32 at = search_order_lower_bound(index, key);
    if (at < index->order_count && index->order[at].serial == p->serial) return at + 1;
    return 0;
}
