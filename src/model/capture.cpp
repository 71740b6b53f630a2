/*
 * Turns a stream of capture events into a forest of processes while keeping a chunked log of the
 * events. capture_add_event is the way in: it stores the event, raises the latest time seen, drops
 * an outdated entry for a process that ran before the recording, then hands the event to one
 * capture_apply function by its kind. Those functions find live processes through a pid map and
 * share the string set and the two file dedup sets. Processes, images, file nodes and log chunks
 * live in the recording's arena, so capture_init must come first and capture_free ends the life of
 * them all.
 */
#include "model/capture.h"

#include <string.h>

// The dedup sets hash on every file event: inline XXH3 instead of calling into the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "model/arg_parse.h"

// The 12 bytes are the pointer and the path, which makes the field order of IoDedupKey matter. If
// flags came before path, marking a stored key in place would change its hash and later lookups
// would miss it.
static U64 io_dedup_hash(const void *key) { return XXH3_64bits_withSeed(key, 12, 0); }

static bool io_dedup_equal(const void *a, const void *b) {
    const IoDedupKey *x = (const IoDedupKey *)a;
    const IoDedupKey *y = (const IoDedupKey *)b;
    return x->process_ptr == y->process_ptr && x->path == y->path;
}

// Overwrites the struct without releasing anything, so it must get a fresh capture or one that
// capture_free has emptied.
void capture_init(Capture *capture) {
    *capture = Capture{};
    capture->app_version = CaptureVersion{CAPTURE_APP_VERSION_MAJOR, CAPTURE_APP_VERSION_MINOR, CAPTURE_APP_VERSION_PATCH};
    OsVersion v = os_product_version();
    capture->os_version = CaptureVersion{v.major, v.minor, v.patch};
    capture->arch = CAPTURE_ARCH;
    capture->os = CAPTURE_OS;
    arena_start(&capture->arena);
    hash_map_init(&capture->existing_process_for_pid_map.internal, hash_map_hash_pid, hash_map_equal_pid,
                  sizeof(I64), sizeof(ExistingProcess *));
    hash_map_init(&capture->process_for_pid_map.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64),
                  sizeof(Process *));
    // A value size of 0 makes these two sets: only the key is stored, and its flags field carries
    // the one extra bit of state.
    hash_map_init(&capture->io_event_read_dedup_map.internal, io_dedup_hash, io_dedup_equal, sizeof(IoDedupKey), 0);
    hash_map_init(&capture->io_event_write_dedup_map.internal, io_dedup_hash, io_dedup_equal, sizeof(IoDedupKey), 0);
    string_set_init(&capture->strings);
}

void capture_free(Capture *capture) {
    hash_map_free(&capture->existing_process_for_pid_map.internal);
    hash_map_free(&capture->process_for_pid_map.internal);
    hash_map_free(&capture->io_event_read_dedup_map.internal);
    hash_map_free(&capture->io_event_write_dedup_map.internal);
    string_set_free(&capture->strings);
    arena_release(&capture->arena);
    *capture = Capture{};
}

// Calls with 500 and then 700 leave cut_short_time at 500, and the latest time is raised to 500
// only if it was below that.
void capture_mark_cut_short(Capture *capture, I64 time) {
    capture->has_dropped_events = true;
    if (capture->cut_short) return; // the first departure is when the recording ended
    capture->cut_short = true;
    capture->cut_short_time = time;
    // What still ran then ran at least that long.
    if (time > capture->last_event_time_or_current_time) capture->last_event_time_or_current_time = time;
}

// The shift lets a zeroed field mean no string: id 5 reads index 4. File paths and the entries of
// an exec's args are unshifted indices, so passing one here would give the string before the
// intended one.
Str capture_string(Capture *capture, U32 id) {
    if (id == 0) return str_empty();
    return string_set_get(&capture->strings, id - 1);
}

Str capture_summarize(Capture *capture, U32 executable, const Str *args, U32 arg_count) {
    // Keeps scratch_begin from handing out the recording's own arena, which the intern below
    // allocates from while the scratch text is still in use.
    Arena *conflict = &capture->arena;
    ArenaTemp scratch = scratch_begin(&conflict, 1);
    Str summary = summarize_command(scratch.arena, os_path_separator(capture->os), capture_string(capture, executable),
                                    args, arg_count);
    // The summary can lie in scratch memory, so it is interned before scratch_end gives that
    // memory back.
    Str interned = string_set_intern(&capture->strings, &capture->arena, summary.ptr, summary.count);
    scratch_end(scratch);
    return interned;
}

Str process_image_summary(Capture *capture, ProcessImage *image) {
    // A null pointer means not worked out yet. The result is kept in the image, so executable and
    // args must be final before the first call; later changes to them would not show.
    if (image->summary.ptr) return image->summary;
    image->summary = capture_summarize(capture, image->executable, image->args, image->arg_count);
    return image->summary;
}

Str capture_status_message(U8 code) {
    switch (code) {
    case CAPTURE_STATUS_OK: return str_lit("");
    case CAPTURE_STATUS_FAILED: return str_lit("Recording failed.");
    case CAPTURE_STATUS_NOT_AUTHORIZED: return str_lit("Couldn't start recording: The application lacks authorization.");
    case CAPTURE_STATUS_TOO_MANY_CLIENTS:
        return str_lit("Couldn't start recording: There are too many clients capturing events.");
    case CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS:
        return str_lit("Couldn't start recording: the recorder is not permitted to trace these processes. See "
                       "Permissions in the README.");
    case CAPTURE_STATUS_NO_CONNECTION: return str_lit("Couldn't connect to the recorder (qrl-extension).");
    case CAPTURE_STATUS_EXTENSION_OUTDATED: return str_lit("The recorder (qrl-extension) needs to be updated.");
    default: Unreachable();
    }
}

CaptureEvent *capture_event_at(Capture *capture, U64 i) {
    Assert(i < capture->events_count);
    // Works because capture_add_event fills a chunk before it starts the next. With 64 events per
    // chunk, event 130 is in chunk 2 at slot 2.
    EventsChunk *chunk = *sa_at(&capture->event_chunks, (U32)(i / EVENTS_PER_CHUNK));
    return &chunk->events[i % EVENTS_PER_CHUNK];
}

Process *capture_get_or_create_process(Capture *capture, Process *parent, I64 pid) {
    // The slot is claimed before the process exists, so its value has to be written before
    // anything else uses this map. For a pid that is already live, parent is ignored and the
    // process keeps its place.
    HashMapSlot slot = hm_get_or_put(&capture->process_for_pid_map, &pid);
    if (slot.found) return *(Process **)slot.value;
    Process *p = push_struct(&capture->arena, Process);
    process_init(p, pid);
    *(Process **)slot.value = p;
    Assert(capture->process_count < 0xffffffffull); // memory runs out long before
    // Serials count from 0 in order of creation. A pid that comes back after an exit gets a new
    // process with a new serial.
    p->serial = (U32)capture->process_count;
    if (parent) {
        process_add_child(parent, p);
    } else {
        // Roots have no parent to hold their list, so its two ends are kept in the capture and a
        // new root is linked at the end.
        p->prev_sibling = capture->last_root;
        if (capture->last_root) capture->last_root->next_sibling = p;
        else capture->first_root = p;
        capture->last_root = p;
    }
    capture->process_count++;
    return p;
}

// Null for a pid that was never added to the forest and for one that has exited, since
// capture_apply_exit takes it out of the map.
static Process *capture_process_of(Capture *capture, I64 pid) {
    Process **p = hm_get(&capture->process_for_pid_map, &pid);
    return p ? *p : NULL;
}

// The texts of arg_count plain string indices, in the recording's arena.
static Str *capture_resolve_args(Capture *capture, const U32 *args, U32 arg_count) {
    if (arg_count == 0) return NULL;
    Str *texts = push_array(&capture->arena, Str, arg_count);
    for (U32 i = 0; i < arg_count; i++) texts[i] = string_set_get(&capture->strings, args[i]);
    return texts;
}

// A one-element argument array holding a whole command line.
static Str *capture_command_line_args(Capture *capture, U32 command_line) {
    Str *args = push_struct(&capture->arena, Str);
    args[0] = capture_string(capture, command_line);
    return args;
}

static U8 capture_tool_kind_of(Capture *capture, Str executable) {
    return tool_kind_from_name(str_after_last(executable, os_path_separator(capture->os)));
}

// A changed collapse bit changes the process's own block, which the layout may have kept.
static void capture_set_collapsed(Process *p, bool collapsed) {
    bool was = (p->flags & PROCESS_FLAG_COLLAPSED) != 0;
    if (was == collapsed) return;
    if (collapsed) p->flags |= PROCESS_FLAG_COLLAPSED;
    else p->flags &= (U8)~PROCESS_FLAG_COLLAPSED;
    process_clear_final_upwards(p);
}

// Each level of forks without an exec adds "fork of " to the name; past
// CAPTURE_FORK_NAME_MAX_DEPTH levels a child shares its parent's name, so a deep chain of
// forks cannot need quadratic memory.
static bool capture_fork_name_is_deep(Str name) {
    Str prefix = str_lit("fork of ");
    // Each pass strips one prefix, so a long name costs at most 32 comparisons. A parent name with
    // 31 prefixes returns false and the child gets the 32nd; that child's own forks then find 32
    // and share its name.
    for (int i = 0; i < CAPTURE_FORK_NAME_MAX_DEPTH; i++) {
        if (!str_starts_with(name, prefix)) return false;
        name = str_skip(name, prefix.count);
    }
    return true;
}

static void capture_apply_fork(Capture *capture, const CaptureEvent *event) {
    Arena *conflict = &capture->arena;
    ArenaTemp scratch = scratch_begin(&conflict, 1);
    Process *parent = capture_process_of(capture, event->fork.parent_pid);
    Process *child = capture_get_or_create_process(capture, parent, event->pid);
    Str name = {};
    if (parent) {
        // Until it execs, the child runs what the parent runs now, which is the parent's last
        // image and not its first.
        child->first_image.executable = parent->last_image->executable;
        child->first_image.tool_kind = parent->last_image->tool_kind;
        name = process_image_summary(capture, parent->last_image);
    } else {
        I64 parent_pid = event->fork.parent_pid;
        ExistingProcess **found = hm_get(&capture->existing_process_for_pid_map, &parent_pid);
        // A parent known only from an EXISTING event has no node, so the child has become a root
        // and takes its details from that entry.
        if (found) {
            ExistingProcess *existing = *found;
            child->first_image.executable = existing->executable;
            child->first_image.cwd = existing->cwd;
            child->first_image.tool_kind = existing->tool_kind;
            // Worked out at the first fork that needs it and kept for later ones, until an exec of
            // the existing process resets it.
            if (!existing->summary.ptr) {
                existing->summary = capture_summarize(capture, existing->executable, existing->args, existing->arg_count);
            }
            name = existing->summary;
        }
    }
    if (capture_fork_name_is_deep(name)) {
        // The name is already interned text, so sharing it needs no copy.
        child->first_image.summary = name;
    } else {
        // A child of "make" becomes "fork of make", and its own fork "fork of fork of make". With
        // no known parent the name is empty and the result is "fork of unknown".
        Str pieces[2] = {str_lit("fork of "), name.count > 0 ? name : str_lit("unknown")};
        Str summary = str_concat(scratch.arena, 2, pieces);
        child->first_image.summary = string_set_intern(&capture->strings, &capture->arena, summary.ptr, summary.count);
    }
    scratch_end(scratch);
    if (parent) process_touch(capture, parent, event->time);
    process_touch(capture, child, event->time);
}

static void capture_remove_dedup(HashMapRaw *set, Process *p, FileNode *files) {
    for (FileNode *node = files; node; node = node->next) {
        // The flags are 0 here whatever the stored key has; the key still matches because flags
        // are neither hashed nor compared.
        IoDedupKey key = {p, node->path, 0};
        hash_map_remove(set, &key);
    }
}

ProcessResources *capture_push_resources(Capture *capture, const ProcessResources *r) {
    // A negative value means unknown and 0 is a real measurement, so a single value of 0 or more
    // is enough to keep the copy.
    if (r->cpu_user_ns < 0 && r->cpu_system_ns < 0 && r->peak_rss_bytes < 0 && r->read_bytes < 0 &&
        r->written_bytes < 0)
        return NULL;
    ProcessResources *copy = push_array(&capture->arena, ProcessResources, 1);
    *copy = *r;
    return copy;
}

static void capture_apply_exit(Capture *capture, const CaptureEvent *event) {
    I64 pid = event->pid;
    // Taking the pid out of the map lets a later fork reuse the number for a new process. An exit
    // for a pid with no live process changes nothing in the forest, though the event stays in the
    // log.
    Process **removed = hm_remove(&capture->process_for_pid_map, &pid);
    if (!removed) return;
    Process *p = *removed;
    // Decoded by the recording's own os field, because the raw number has its meaning on the
    // machine that recorded it.
    OsExitStatus status = os_decode_exit_status(capture->os, event->exit.status);
    p->exit_kind = status.kind;
    p->exit_value = status.value;
    p->resources = event->exit.resources;
    // Once out of the pid map the process gets no more file events, so its keys would only take up
    // space. The node lists stay, and they are what tells which keys to remove.
    capture_remove_dedup(&capture->io_event_read_dedup_map.internal, p, p->files_read);
    capture_remove_dedup(&capture->io_event_write_dedup_map.internal, p, p->files_written);
    process_touch(capture, p, event->time);
    // A running process can be a kept layout block (its children all ended); how it ended
    // decides whether it is outlived and where its block ends, so its block is redone.
    process_clear_final_upwards(p);
}

static void capture_apply_exec(Capture *capture, const CaptureEvent *event) {
    Process *p = capture_process_of(capture, event->pid);
    // An exec by a process known only as existing adds no node. It updates the entry, so that
    // children forked later are named after the new program.
    if (!p) {
        I64 pid = event->pid;
        ExistingProcess **found = hm_get(&capture->existing_process_for_pid_map, &pid);
        if (found) {
            ExistingProcess *existing = *found;
            existing->executable = event->exec.executable;
            existing->cwd = event->exec.cwd;
            existing->tool_kind = capture_tool_kind_of(capture, capture_string(capture, event->exec.executable));
            existing->args = capture_resolve_args(capture, event->exec.args, event->exec.arg_count);
            existing->arg_count = event->exec.arg_count;
            // The old summary described the previous program; clearing it makes the next fork work
            // out a new one.
            existing->summary = Str{};
        }
        return;
    }
    Str exe = capture_string(capture, event->exec.executable);
    U8 sep = os_path_separator(capture->os);
    Str base = str_after_last(exe, sep);
    ProcessImage *image = push_struct(&capture->arena, ProcessImage);
    *image = ProcessImage{};
    image->prev = p->last_image;
    image->time = event->time;
    image->executable = event->exec.executable;
    image->cwd = event->exec.cwd;
    image->args = capture_resolve_args(capture, event->exec.args, event->exec.arg_count);
    image->arg_count = event->exec.arg_count;
    image->tool_kind = tool_kind_from_name(base);
    // The chain grows at its end: last_image is the program running now, and earlier ones stay
    // reachable through prev, which was taken from last_image before it moves on here.
    p->last_image->next = image;
    p->last_image = image;
    // The first three are compared by basename, while tool_is_rustc needs the full path. The bit
    // is only ever set here, so a process that later execs some other program stays collapsed.
    if (str_equal(base, str_lit("clang++")) || str_equal(base, str_lit("ibtool")) ||
        str_equal(base, str_lit("actool")) || tool_is_rustc(exe, sep)) {
        capture_set_collapsed(p, true);
    }
    process_touch(capture, p, event->time);
}

// For the first event of `path` by p, a new node at the front of p's `list` (which the
// dedup set `set` keys); null for a later one. `stored` gets the set's key of the pair.
static FileNode *capture_add_file(HashMapRaw *set, Arena *arena, Process *p, FileNode **list, U32 path, I64 time,
                                  IoDedupKey **stored) {
    IoDedupKey key = {p, path, 0};
    // One call both tests for the pair and inserts it. The key pointer is set for old and new
    // pairs alike, and the caller uses it before the set changes again.
    HashMapSlot slot = hash_map_get_or_put(set, &key);
    *stored = (IoDedupKey *)slot.key;
    if (slot.found) return NULL;
    FileNode *node = push_struct(arena, FileNode);
    node->next = *list;
    node->path = path;
    node->flags = 0;
    node->time = time;
    *list = node;
    return node;
}

static void capture_apply_file(Capture *capture, const CaptureEvent *event) {
    Process *p = capture_process_of(capture, event->pid);
    // Events of a process outside the forest, such as one known only as existing, are logged but
    // leave no file nodes.
    if (!p) return;
    process_touch(capture, p, event->time);
    IoDedupKey *stored;
    // Read and write are tested separately, so one event with both gives the file a node in each
    // list.
    if (event->file.read == 1) {
        capture_add_file(&capture->io_event_read_dedup_map.internal, &capture->arena, p, &p->files_read, event->file.path,
                         event->time, &stored);
    }
    if (event->file.write == 1) {
        FileNode *node = capture_add_file(&capture->io_event_write_dedup_map.internal, &capture->arena, p,
                                          &p->files_written, event->file.path, event->time, &stored);
        // A later appending open of a file written before marks the node it has: looked
        // for once, since the set's key remembers the mark (see capture.h).
        if (event->file.append && !(stored->flags & FILE_NODE_APPEND)) {
            // Runs only when the pair was already known, as a new pair has its node at once. The
            // node must be in the list, since key and node are added together. For a plain write
            // and two appending ones of the same path, the first makes the node, the second walks
            // here and marks node and key, and the third stops at the key's flag.
            for (FileNode *f = p->files_written; !node; f = f->next) {
                Assert(f);
                if (f->path == event->file.path) node = f;
            }
            node->flags |= FILE_NODE_APPEND;
            stored->flags |= FILE_NODE_APPEND;
        }
    }
}

static void capture_apply_attach(Capture *capture, const CaptureEvent *event) {
    Process *parent = capture_process_of(capture, event->attach.parent_pid);
    Process *p = capture_get_or_create_process(capture, parent, event->pid);
    Str exe = capture_string(capture, event->attach.executable);
    U8 sep = os_path_separator(capture->os);
    p->first_image.executable = event->attach.executable;
    p->first_image.cwd = event->attach.cwd;
    // The command line is kept whole as a single argument and is not split into words.
    p->first_image.arg_count = 1;
    p->first_image.args = capture_command_line_args(capture, event->attach.command_line);
    p->first_image.tool_kind = tool_kind_from_name(str_after_last(exe, sep));
    // Unlike an exec, this also clears the bit when the program is not rustc.
    capture_set_collapsed(p, tool_is_rustc(exe, sep));
    if (parent) process_touch(capture, parent, event->time);
    process_touch(capture, p, event->time);
}

// Remembers a process that was running already without putting it in the forest. The entry matters
// only if that process later forks or execs.
static void capture_apply_existing(Capture *capture, const CaptureEvent *event) {
    ExistingProcess *existing = push_struct(&capture->arena, ExistingProcess);
    *existing = ExistingProcess{};
    existing->executable = event->attach.executable;
    existing->cwd = event->attach.cwd;
    existing->tool_kind = capture_tool_kind_of(capture, capture_string(capture, event->attach.executable));
    // Without a command line the entry keeps null args and a count of 0, whereas an attach with id
    // 0 gets one empty argument.
    if (event->attach.command_line != 0) {
        existing->arg_count = 1;
        existing->args = capture_command_line_args(capture, event->attach.command_line);
    }
    I64 pid = event->pid;
    // A second event for the same pid replaces the entry; the old one stays in the arena until
    // capture_free.
    HashMapSlot slot = hm_get_or_put(&capture->existing_process_for_pid_map, &pid);
    *(ExistingProcess **)slot.value = existing;
}

void capture_add_event(Capture *capture, const CaptureEvent *event) {
    EventsChunk *chunk = capture->last_event_chunk;
    // Slot 0 means the last chunk is full or there is none yet: event 64 opens the second chunk
    // and event 65 goes into its slot 1.
    U64 slot = capture->events_count % EVENTS_PER_CHUNK;
    if (slot == 0) {
        EventsChunk *fresh = push_struct(&capture->arena, EventsChunk);
        fresh->next = NULL;
        if (chunk) chunk->next = fresh;
        else capture->first_event_chunk = fresh;
        capture->last_event_chunk = fresh;
        // The chunk joins both the linked list and the index array; capture_event_at relies on the
        // array having one entry per chunk, in order.
        sa_push(&capture->event_chunks, &capture->arena, &fresh, 1);
        chunk = fresh;
    } else {
        Assert(chunk);
    }
    chunk->events[slot] = *event;
    capture->events_count++;

    // Takes the larger value, so an event that arrives with an earlier time does not move the end
    // of the recording back.
    if (event->time > capture->last_event_time_or_current_time) capture->last_event_time_or_current_time = event->time;

    // After a fork or attach the pid names a process in the forest, and after an exit it names
    // none, so an older entry would describe the wrong process. An exec is left out because it
    // updates the entry. A fork still finds its parent's entry, as only the child's pid is
    // dropped.
    bool forgets_existing = event->kind == CAPTURE_EVENT_FORK || event->kind == CAPTURE_EVENT_EXIT ||
                            event->kind == CAPTURE_EVENT_ATTACH;
    if (forgets_existing && capture->existing_process_for_pid_map.internal.value_count > 0) {
        I64 pid = event->pid;
        hm_remove(&capture->existing_process_for_pid_map, &pid);
    }

    // The event is already in the log at this point. A kind without a case here must not be passed
    // in, so a new kind needs its own apply step.
    switch (event->kind) {
    case CAPTURE_EVENT_FORK: capture_apply_fork(capture, event); break;
    case CAPTURE_EVENT_EXIT: capture_apply_exit(capture, event); break;
    case CAPTURE_EVENT_EXEC: capture_apply_exec(capture, event); break;
    case CAPTURE_EVENT_FILE: capture_apply_file(capture, event); break;
    case CAPTURE_EVENT_ATTACH: capture_apply_attach(capture, event); break;
    case CAPTURE_EVENT_EXISTING: capture_apply_existing(capture, event); break;
    default: Unreachable();
    }
}
