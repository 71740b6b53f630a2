/*
 * Turns an `Event` into archive entries and back, and computes the encoded size in advance.
 * Encoding and sizing walk the same fields under the same conditions, so a change to one must be
 * made in the other, or the size stops matching the bytes. The exit's costs take a shared path:
 * one table pairs keys with values, and encoding, sizing and decoding all loop over it.
 */
#include "ipc/ipc_event.h"

void event_init(Event *event) {
    *event = Event{};
    // 0 is a real wait status (a normal exit with code 0), so "none" needs a value of its own.
    event->exit_status = EVENT_NO_EXIT_STATUS;
    // 0 is a possible measurement, so unknown is -1; `event_encode` leaves negative costs out.
    event->cpu_user_ns = -1;
    event->cpu_system_ns = -1;
    event->peak_rss_bytes = -1;
    event->read_bytes = -1;
    event->written_bytes = -1;
}

// The exit's costs, in key order.
struct EventCost {
    const char *key;
    I64 value;
};

// The row order must match that of `fields` in `event_decode`, which stores the value read for key
// i through pointer i. Swapping two rows here alone would decode one cost into another's field.
static void event_costs(const Event *e, EventCost out[5]) {
    out[0] = {EVENT_KEY_CPU_USER_NS, e->cpu_user_ns};
    out[1] = {EVENT_KEY_CPU_SYSTEM_NS, e->cpu_system_ns};
    out[2] = {EVENT_KEY_PEAK_RSS_BYTES, e->peak_rss_bytes};
    out[3] = {EVENT_KEY_READ_BYTES, e->read_bytes};
    out[4] = {EVENT_KEY_WRITTEN_BYTES, e->written_bytes};
}

void event_encode(IpcBuffer *out, const Event *e) {
    ipc_archive_put_i64(out, EVENT_KEY_TIME, e->timestamp);
    ipc_archive_put_i32(out, EVENT_KEY_CHILD_PID, e->fork_child_pid);
    ipc_archive_put_i32(out, EVENT_KEY_PID, e->pid);
    ipc_archive_put_i32(out, EVENT_KEY_PPID, e->original_ppid);
    ipc_archive_put_i32(out, EVENT_KEY_TYPE, (I32)e->type);
    ipc_archive_put_string(out, EVENT_KEY_PATH, e->path);
    ipc_archive_put_string_array(out, EVENT_KEY_EXEC_ARGS, e->exec_args2);
    ipc_archive_put_string(out, EVENT_KEY_EXEC_CWD, e->exec_cwd);
    ipc_archive_put_string(out, EVENT_KEY_PROCESS_EXECUTABLE_PATH, e->process_executable_path);
    ipc_archive_put_i64(out, EVENT_KEY_EXIT_STATUS, e->exit_status);
    ipc_archive_put_string(out, EVENT_KEY_EXEC_DYLD_EXEC_PATH, e->exec_dyld_exec_path);
    ipc_archive_put_string(out, EVENT_KEY_EXEC_SCRIPT, e->exec_script_path);
    // A flag that is not set needs no entry, because `event_decode` reads a missing key as false.
    if (e->io_read) ipc_archive_put_bool(out, EVENT_KEY_IO_READ, true);
    if (e->io_write) ipc_archive_put_bool(out, EVENT_KEY_IO_WRITE, true);
    if (e->io_append) ipc_archive_put_bool(out, EVENT_KEY_IO_APPEND, true);
    EventCost costs[5];
    event_costs(e, costs);
    for (int i = 0; i < 5; i++) {
        // The test is for >= 0, not > 0: a measured 0 is sent, and only -1 is left out.
        if (costs[i].value >= 0) ipc_archive_put_i64(out, costs[i].key, costs[i].value);
    }
}

// Mirrors `event_encode` entry by entry, including the conditions on flags and costs, because
// `ipc_event_frame_size` relies on it before anything is encoded.
U64 event_encoded_size(const Event *e) {
    U64 size = ipc_archive_size_i64(EVENT_KEY_TIME) + ipc_archive_size_i32(EVENT_KEY_CHILD_PID) +
               ipc_archive_size_i32(EVENT_KEY_PID) + ipc_archive_size_i32(EVENT_KEY_PPID) +
               ipc_archive_size_i32(EVENT_KEY_TYPE) + ipc_archive_size_string(EVENT_KEY_PATH, e->path) +
               ipc_archive_size_string_array(EVENT_KEY_EXEC_ARGS, e->exec_args2) +
               ipc_archive_size_string(EVENT_KEY_EXEC_CWD, e->exec_cwd) +
               ipc_archive_size_string(EVENT_KEY_PROCESS_EXECUTABLE_PATH, e->process_executable_path) +
               ipc_archive_size_i64(EVENT_KEY_EXIT_STATUS) +
               ipc_archive_size_string(EVENT_KEY_EXEC_DYLD_EXEC_PATH, e->exec_dyld_exec_path) +
               ipc_archive_size_string(EVENT_KEY_EXEC_SCRIPT, e->exec_script_path);
    if (e->io_read) size += ipc_archive_size_bool(EVENT_KEY_IO_READ);
    if (e->io_write) size += ipc_archive_size_bool(EVENT_KEY_IO_WRITE);
    if (e->io_append) size += ipc_archive_size_bool(EVENT_KEY_IO_APPEND);
    EventCost costs[5];
    event_costs(e, costs);
    for (int i = 0; i < 5; i++) {
        if (costs[i].value >= 0) size += ipc_archive_size_i64(costs[i].key);
    }
    return size;
}

// The strings are taken without the arena and point into the archive's bytes, so those bytes must
// outlive the event. Only the argument array is given the arena.
void event_decode(Arena *arena, const IpcArchive *a, Event *e) {
    *e = Event{};
    e->timestamp = ipc_archive_get_i64(a, EVENT_KEY_TIME);
    e->fork_child_pid = ipc_archive_get_i32(a, EVENT_KEY_CHILD_PID);
    e->pid = ipc_archive_get_i32(a, EVENT_KEY_PID);
    e->original_ppid = ipc_archive_get_i32(a, EVENT_KEY_PPID);
    e->type = (U8)ipc_archive_get_i32(a, EVENT_KEY_TYPE);
    e->path = ipc_archive_get_string(a, EVENT_KEY_PATH);
    e->exec_args2 = ipc_archive_get_string_array(arena, a, EVENT_KEY_EXEC_ARGS);
    e->exec_cwd = ipc_archive_get_string(a, EVENT_KEY_EXEC_CWD);
    e->process_executable_path = ipc_archive_get_string(a, EVENT_KEY_PROCESS_EXECUTABLE_PATH);
    e->exit_status = ipc_archive_get_i64(a, EVENT_KEY_EXIT_STATUS);
    e->exec_dyld_exec_path = ipc_archive_get_string(a, EVENT_KEY_EXEC_DYLD_EXEC_PATH);
    e->exec_script_path = ipc_archive_get_string(a, EVENT_KEY_EXEC_SCRIPT);
    e->io_read = ipc_archive_get_bool(a, EVENT_KEY_IO_READ);
    e->io_write = ipc_archive_get_bool(a, EVENT_KEY_IO_WRITE);
    e->io_append = ipc_archive_get_bool(a, EVENT_KEY_IO_APPEND);
    // A negative value from a peer is as good as none.
    I64 *fields[5] = {&e->cpu_user_ns, &e->cpu_system_ns, &e->peak_rss_bytes, &e->read_bytes, &e->written_bytes};
    EventCost costs[5];
    // Called for the keys alone; the values it copies are still the zeros set at the top and are
    // not used.
    event_costs(e, costs);
    for (int i = 0; i < 5; i++) {
        // The default of -1 keeps a missing cost apart from a measured one: a sent 0 stays 0,
        // while a missing key or a sent -7 ends as -1.
        I64 v = ipc_archive_get_i64_or(a, costs[i].key, -1);
        *fields[i] = v >= 0 ? v : -1;
    }
}
