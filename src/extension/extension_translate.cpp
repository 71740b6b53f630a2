/*
 * Turns numbered messages from an event source into the recorder's events and hands them to a
 * sink, keeping to the processes a recording follows. extension_handle_message is the way in: it
 * checks the sequence number for losses, drops messages of unwatched processes, then builds an
 * event by message type. The capture state carries the watched pids, the last sequence number and
 * the drop counts from one message to the next, so messages must be handled in the order they
 * arrive. It must be initialised before the first message. Events borrow their strings, so a sink
 * has to finish with them, or copy them, before it returns.
 */
#include "extension/extension_translate.h"

#include <stdlib.h>

#include "extension/extension_log.h"
#include "os/os.h"

// Each type listed here has a case in extension_handle_message; one added without a case would
// only be logged as unexpected. Exec and fork have to stay, since they are what fills the watched
// set.
const U32 g_extension_subscribed_events[10] = {
    SOURCE_EVENT_EXEC, SOURCE_EVENT_FORK,  SOURCE_EVENT_EXIT,
    SOURCE_EVENT_OPEN, SOURCE_EVENT_WRITE, SOURCE_EVENT_CREATE,
    SOURCE_EVENT_MMAP, SOURCE_EVENT_CLONE, SOURCE_EVENT_TRUNCATE,
    SOURCE_EVENT_LINK,
};

// The zeroed counters matter as much as the map: with seq_num at 0, the first message is expected
// to be number 1.
void extension_capture_state_init(ExtensionCaptureState *state) {
    *state = ExtensionCaptureState{};
    hash_map_init(&state->watched_pids.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64), sizeof(U8));
}

void extension_capture_state_free(ExtensionCaptureState *state) {
    hash_map_free(&state->watched_pids.internal);
    *state = ExtensionCaptureState{};
}

// Only the pids are forgotten. seq_num and the drop counts stay, so the next message is still
// checked against the last one seen.
void extension_capture_state_clear_watched(ExtensionCaptureState *state) {
    hash_map_free(&state->watched_pids.internal);
    hash_map_init(&state->watched_pids.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64), sizeof(U8));
}

// Membership is the presence of the key; the stored byte is never looked at. Keys are I64, the
// size given to the map, so a narrower pid must be widened before its address is taken.
bool extension_capture_state_watches(ExtensionCaptureState *state, I64 pid) {
    return hm_get(&state->watched_pids, &pid) != NULL;
}

static void extension_watch(ExtensionCaptureState *state, I64 pid) { *(U8 *)hm_get_or_put(&state->watched_pids, &pid).value = 1; }
static void extension_unwatch(ExtensionCaptureState *state, I64 pid) { hm_remove(&state->watched_pids, &pid); }

// In integers: through a double, today's times would be rounded to 256 ns.
I64 extension_time_ns(struct timespec time) {
    // Unsigned, so that a time past the year 2262 wraps rather than overflows.
    return (I64)((U64)time.tv_sec * 1000000000ull + (U64)time.tv_nsec);
}

// Makes a view of the source's bytes, not a copy. A null pointer becomes the nil string, whatever
// length came with it.
static Str str_from_source(SourceString s) { return s.data ? Str{(U8 *)s.data, (I64)s.length} : str_nil(); }

Event extension_event_with_message(const SourceMessage *message, U8 type) {
    Event event;
    event_init(&event);
    event.pid = message->process.pid;
    event.original_ppid = message->process.original_ppid;
    event.type = type;
    event.timestamp = extension_time_ns(message->time);
    event.process_executable_path = str_from_source(message->process.executable.path);
    return event;
}

void extension_add_io_event(ExtensionEventSink *sink, const SourceMessage *message, Str path, bool read, bool write,
                            bool append) {
    // With no path there is nothing to report, so callers may pass a missing one without checking.
    if (str_is_nil(path) || path.count == 0) return;
    Event event = extension_event_with_message(message, EVENT_FILE);
    event.path = path;
    event.io_write = write;
    event.io_read = read;
    // Append counts only along with write: a file opened for reading with the append flag is
    // reported as a plain read.
    event.io_append = write && append;
    sink->event_occured(&event, sink->context);
}

static void extension_handle_exec(const SourceMessage *message, ExtensionEventSink *sink) {
    const SourceExec *exec = &message->event.exec;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    StrArray args = str_array_empty();
    if (exec->arg_count > 0) {
        // The array lives in scratch memory that is released at the end of this function, and its
        // strings still point into the message. The sink is therefore called before scratch_end.
        args.items = push_array(scratch.arena, Str, exec->arg_count);
        args.count = exec->arg_count;
        for (U32 i = 0; i < exec->arg_count; i++) args.items[i] = str_from_source(exec->args[i]);
    }
    Event event = extension_event_with_message(message, EVENT_EXEC);
    if (message->version > 2) event.exec_cwd = str_from_source(exec->cwd.path);
    event.exec_args2 = args;
    // exec_path is read just below and needs message version 7 or later. An older exec message
    // ends the whole process, not just this recording.
    if (message->version < 7) {
        ext_log("assert failed line %i: '%s'\n\n%v", 323,
                "msg->version >= 7 && \"msg->event.exec.dyld_exec_path requires version >= 7\"",
                current_thread_description(scratch.arena));
        abort();
    }
    event.exec_dyld_exec_path = str_from_source(exec->exec_path);
    if (exec->script) event.exec_script_path = str_from_source(exec->script->path);
    sink->event_occured(&event, sink->context);
    scratch_end(scratch);
}

// A lossy recording may have a gap at every message: the log has a line a second at most.
#define EXTENSION_DROP_LOG_US 1000000ull

// The sink hears of every gap at once; only the log line is held back.
static void extension_note_dropped(ExtensionCaptureState *state, U64 count, ExtensionEventSink *sink) {
    // The sink takes an I32, so a larger gap is reported to it as INT32_MAX, while the totals
    // below keep the full count.
    sink->events_dropped(count > (U64)INT32_MAX ? INT32_MAX : (I32)count, sink->context);
    state->dropped_total += count;
    state->dropped_unlogged += count;
    U64 now = os_now_us();
    // A drop_logged_us of 0 means nothing has been logged yet, so the first gap is logged
    // immediately. For example, with gaps of 3, 2 and 5 messages at 5.0 s, 5.4 s and 6.2 s, the
    // first logs 3, the second only adds to dropped_unlogged, and the third logs 7 with a total of
    // 10.
    if (state->drop_logged_us != 0 && now - state->drop_logged_us < EXTENSION_DROP_LOG_US) return;
    ext_log("dropped %llu messages (%llu on this connection)", (unsigned long long)state->dropped_unlogged,
            (unsigned long long)state->dropped_total);
    state->dropped_unlogged = 0;
    state->drop_logged_us = now;
}

void extension_handle_message(ExtensionCaptureState *state, const SourceMessage *message, ExtensionEventSink *sink) {
    I64 pid = message->process.pid;

    // Sources number a client's messages from 1: a gap before the first is a loss too.
    U64 expected = state->seq_num + 1;
    // If the last number was 4 and this one is 8, expected is 5 and 3 messages (5, 6 and 7) were
    // lost. The comparison also keeps the unsigned subtraction from wrapping. This runs before the
    // pid filter because messages of unwatched processes use up numbers too.
    if (message->global_seq_num > expected) extension_note_dropped(state, message->global_seq_num - expected, sink);
    state->seq_num = message->global_seq_num;

    U32 type = message->event_type;
    // Exec and fork pass for any pid, since they are how a process comes to be watched; the rest
    // need a pid already in the set.
    if (!extension_capture_state_watches(state, pid) && type != SOURCE_EVENT_EXEC &&
        type != SOURCE_EVENT_FORK) {
        return;
    }

    switch (type) {
    case SOURCE_EVENT_EXEC:
        extension_watch(state, pid);
        extension_handle_exec(message, sink);
        break;
    case SOURCE_EVENT_FORK: {
        I32 child = message->event.fork.child.pid;
        // The child is watched from its fork, so its file activity is reported even if it never
        // execs. The parent is not added here.
        extension_watch(state, child);
        Event event = extension_event_with_message(message, EVENT_FORK);
        event.fork_child_pid = child;
        sink->event_occured(&event, sink->context);
        break;
    }
    case SOURCE_EVENT_EXIT: {
        // Later messages with this pid are ignored until an exec or fork brings it back, which
        // keeps a reused pid from inheriting the watch. The exit event is still sent, as it is
        // built from the message alone.
        extension_unwatch(state, pid);
        Event event = extension_event_with_message(message, EVENT_EXIT);
        event.exit_status = (I64)message->event.exit.stat;
        const SourceCost *cost = &message->event.exit.cost;
        event.cpu_user_ns = cost->cpu_user_ns;
        event.cpu_system_ns = cost->cpu_system_ns;
        event.peak_rss_bytes = cost->peak_rss_bytes;
        event.read_bytes = cost->read_bytes;
        event.written_bytes = cost->written_bytes;
        sink->event_occured(&event, sink->context);
        break;
    }
    case SOURCE_EVENT_OPEN: {
        const SourceOpen *open = &message->event.open;
        // Reports the access asked for, not reads or writes that followed: an fflag of 0x3 gives
        // one event with both read and write set.
        extension_add_io_event(sink, message, str_from_source(open->file.path), (open->fflag & 0x1) != 0,
                               (open->fflag & 0x2) != 0, (open->fflag & SOURCE_OPEN_APPEND) != 0);
        break;
    }
    case SOURCE_EVENT_WRITE:
        extension_add_io_event(sink, message, str_from_source(message->event.write.target.path), false, true);
        break;
    case SOURCE_EVENT_CREATE: {
        const SourceCreate *create = &message->event.create;
        if (create->destination_type == SOURCE_DESTINATION_EXISTING_FILE) {
            extension_add_io_event(sink, message, str_from_source(create->existing_file.path), false, true);
        } else if (create->destination_type == SOURCE_DESTINATION_NEW_PATH) {
            extension_add_io_event(sink, message, str_from_source(create->new_path.filename), false, true);
        } else {
            // An unknown destination type leaves no path that could be trusted to be filled in, so
            // it is logged and no event is sent.
            ext_log("Unexpected SOURCE_EVENT_CREATE destination type: %d\n", (int)create->destination_type);
        }
        break;
    }
    case SOURCE_EVENT_MMAP: {
        const SourceMmap *mmap = &message->event.mmap;
        bool read = (mmap->flags & 0x2) || (mmap->flags & 0x4);
        bool write = (mmap->flags & 0x2) && (mmap->protection & 0x1);
        extension_add_io_event(sink, message, str_from_source(mmap->source.path), read, write);
        break;
    }
    case SOURCE_EVENT_CLONE:
        // One clone becomes up to two events, a read of the source and a write at the target
        // directory; either is left out on its own if its path is empty.
        extension_add_io_event(sink, message, str_from_source(message->event.clone.source.path), true, false);
        extension_add_io_event(sink, message, str_from_source(message->event.clone.target_dir.path), false, true);
        break;
    case SOURCE_EVENT_TRUNCATE:
        extension_add_io_event(sink, message, str_from_source(message->event.truncate.target.path), false, true);
        break;
    case SOURCE_EVENT_LINK:
        extension_add_io_event(sink, message, str_from_source(message->event.link.source.path), false, true);
        break;
    default: ext_log("Unexpected event type encountered: %d\n", (int)type); break;
    }
}
