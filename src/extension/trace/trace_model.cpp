// The follow source's model: its clients, the traced processes and threads, the
// messages and their delivery.
#include "extension/trace/trace_internal.h"

#include <stdio.h>
#include <time.h>

// Keeps the records of traced processes and threads, and builds and delivers the messages about
// them. A thread record is found by its tid in g_trace.threads and also hangs on its process's
// list; a process points at its client, which counts it and must outlive it. An event takes one
// path: trace_process_wants decides, trace_message_new allocates, trace_builder_string fills in
// the strings, and trace_deliver numbers the message and hands it to the client's handler. The
// lists and most counters are plain fields changed here without taking a lock.
TraceState g_trace;
__thread bool t_trace_holds_state; // this thread holds g_trace.state_lock

void trace_state_lock(void) {
    pthread_mutex_lock(&g_trace.state_lock);
    t_trace_holds_state = true;
}

void trace_state_unlock(void) {
    // Cleared while the mutex is still held, so the flag is true only inside the locked section.
    t_trace_holds_state = false;
    pthread_mutex_unlock(&g_trace.state_lock);
}
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

// Steps back from the embedded message to the block around it, so it works only on messages that
// lie in a TraceMessageBlock.
static TraceMessageBlock *trace_block_of(const SourceMessage *message) {
    return (TraceMessageBlock *)((U8 *)message - offsetof(TraceMessageBlock, message));
}

void *trace_builder_push(TraceMessageBuilder *b, U64 size, U64 alignment) {
    // Rounds the cursor up; `alignment` must be a power of two. With the cursor at 13 and
    // alignment 8, (13 + 7) & ~7 gives 16.
    U8 *at = (U8 *)(((uintptr_t)b->cursor + alignment - 1) & ~(uintptr_t)(alignment - 1));
    Assert(at + size <= b->end);
    b->cursor = at + size;
    return at;
}

// Copies the bytes behind the cursor and adds the NUL, so `bytes` need not be terminated. With
// length 0 the source is not read and the result is an empty string.
SourceString trace_builder_string(TraceMessageBuilder *b, const void *bytes, I64 length) {
    char *at = (char *)trace_builder_push(b, TRACE_STRING_BYTES(length), 1);
    if (length > 0) memcpy(at, bytes, (size_t)length);
    at[length] = 0;
    return SourceString{at, (size_t)length};
}

void source_retain_message(const SourceMessage *message) {
    // Relaxed order is enough: the caller already holds a reference, so the block cannot go away
    // meanwhile.
    __atomic_add_fetch(&trace_block_of(message)->refcount, 1, __ATOMIC_RELAXED);
}

void source_release_message(const SourceMessage *message) {
    TraceMessageBlock *block = trace_block_of(message);
    // The release half publishes this thread's accesses and the acquire half lets the last holder
    // see those of the others before it frees.
    if (__atomic_sub_fetch(&block->refcount, 1, __ATOMIC_ACQ_REL) == 0) free(block);
}

TraceThread *trace_thread_find(I32 tid) {
    // The map takes a pointer to its key, so the tid is widened to I64 here just as it is on
    // insertion and removal.
    I64 key = tid;
    TraceThread **slot = hm_get(&g_trace.threads, &key);
    return slot ? *slot : NULL;
}

TraceThread *trace_thread_new(I32 tid) {
    TraceThread *t = (TraceThread *)calloc(1, sizeof(TraceThread));
    Assert(t);
    t->tid = tid;
    I64 key = tid;
    HashMapSlot slot = hm_get_or_put(&g_trace.threads, &key);
    // A tid may have one record only; an older one must be freed before the number is used again.
    Assert(!slot.found);
    *(TraceThread **)slot.value = t;
    g_trace.thread_count++;
    return t;
}

// `t` must be on the unclaimed list: a record without a predecessor is taken for the head, and the
// list would be lost.
void trace_unclaimed_unlink(TraceThread *t) {
    if (t->prev_unclaimed) t->prev_unclaimed->next_unclaimed = t->next_unclaimed;
    else g_trace.unclaimed = t->next_unclaimed;
    if (t->next_unclaimed) t->next_unclaimed->prev_unclaimed = t->prev_unclaimed;
    t->next_unclaimed = t->prev_unclaimed = NULL;
}

// Puts `t` at the head of the list without leaving a former one, so `t` must belong to no process
// yet.
void trace_thread_attach(TraceThread *t, TraceProcess *p) {
    t->process = p;
    t->prev_in_process = NULL;
    t->next_in_process = p->threads;
    if (p->threads) p->threads->prev_in_process = t;
    p->threads = t;
}

static void trace_thread_detach(TraceThread *t) {
    TraceProcess *p = t->process;
    if (!p) return;
    if (t->prev_in_process) t->prev_in_process->next_in_process = t->next_in_process;
    else p->threads = t->next_in_process;
    if (t->next_in_process) t->next_in_process->prev_in_process = t->prev_in_process;
    t->next_in_process = t->prev_in_process = NULL;
    t->process = NULL;
}

void trace_thread_forget_exec(TraceThread *t) {
    free(t->exec_path);
    free(t->exec_base);
    t->exec_path = NULL;
    t->exec_base = NULL;
}

// The flag makes the client's count drop once per retrace, however often this is called.
void trace_thread_end_retrace(TraceThread *t) {
    if (!t->retrace) return;
    t->retrace = false;
    SourceClient *client = t->process ? t->process->client : NULL;
    if (client) __atomic_sub_fetch(&client->retraces, 1, __ATOMIC_RELAXED);
}

void trace_thread_free(TraceThread *t) {
    // Comes before the detach, since the client's counter is reached through t->process.
    trace_thread_end_retrace(t);
    if (t->state == TRACE_THREAD_UNCLAIMED) trace_unclaimed_unlink(t);
    trace_thread_detach(t);
    trace_thread_forget_exec(t);
    I64 key = t->tid;
    hm_remove(&g_trace.threads, &key);
    g_trace.thread_count--;
    free(t);
}

char *trace_strdup(const char *bytes, I64 length) {
    char *copy = (char *)malloc((size_t)length + 1);
    Assert(copy);
    if (length > 0) memcpy(copy, bytes, (size_t)length);
    copy[length] = 0;
    return copy;
}

TraceProcess *trace_process_new(I32 pid, I32 original_ppid, const char *exe, I64 exe_length, SourceClient *client) {
    TraceProcess *p = (TraceProcess *)calloc(1, sizeof(TraceProcess));
    Assert(p);
    p->pid = pid;
    // -1 marks a figure that is not known, as 0 could be a real cost.
    p->cost = SourceCost{-1, -1, -1, -1, -1};
    // 0 is a valid descriptor, so -1 stands for none.
    p->proc_dir = -1;
    p->original_ppid = original_ppid;
    p->exe = trace_strdup(exe, exe_length);
    p->exe_length = exe_length;
    p->client = client;
    if (client) client->process_count++;
    g_trace.process_count++;
    return p;
}

void trace_client_free_if_done(SourceClient *client) {
    // The client may be gone after this call, so callers must not touch it again.
    if (client->deleted && client->process_count == 0 && !client->listening) free(client);
}

static void trace_client_release_process(SourceClient *client) {
    if (!client) return;
    Assert(client->process_count > 0);
    client->process_count--;
    trace_client_free_if_done(client);
}

// Ends a process: its remaining thread records only await their own death.
void trace_process_free(TraceProcess *p) {
    // Each detach moves p->threads on, which ends the loop. The records stay in the map, where
    // their tids can still be found.
    while (p->threads) {
        TraceThread *t = p->threads;
        trace_thread_end_retrace(t);
        trace_thread_detach(t);
        t->state = TRACE_THREAD_ORPHANED;
        t->call = 0;
    }
    // Comes after the loop, which still counts down the client's retraces; this may free the
    // client.
    trace_client_release_process(p->client);
    g_trace.process_count--;
    if (p->proc_dir >= 0) close(p->proc_dir);
    free(p->exe);
    free(p);
}

static bool trace_client_wants(SourceClient *client, U32 event_type) {
    if (!client || client->deleted) return false;
    // One bit for each event type: a mask of 10 (binary 1010) wants types 1 and 3.
    return (__atomic_load_n(&client->subscribed, __ATOMIC_RELAXED) >> event_type) & 1;
}

bool trace_process_wants(TraceProcess *p, U32 event_type) { return p && trace_client_wants(p->client, event_type); }

// A new message about `p` with `payload` bytes of room for its strings and arrays.
SourceMessage *trace_message_new(TraceProcess *p, U32 event_type, U64 payload, TraceMessageBuilder *b) {
    // The executable's path is added here, so callers count only their own strings. The 16 spare
    // bytes can take up alignment padding.
    U64 size = sizeof(TraceMessageBlock) + payload + TRACE_STRING_BYTES(p->exe_length) + 16;
    TraceMessageBlock *block = (TraceMessageBlock *)malloc(size);
    Assert(block);
    // Only the block is zeroed; the payload behind it holds garbage until it is pushed and
    // written.
    memset(block, 0, sizeof(TraceMessageBlock));
    // This first reference is the one trace_deliver drops.
    block->refcount = 1;
    b->cursor = (U8 *)(block + 1);
    b->end = (U8 *)block + size;
    SourceMessage *m = &block->message;
    m->version = SOURCE_MESSAGE_VERSION;
    clock_gettime(CLOCK_REALTIME, &m->time);
    m->process.pid = p->pid;
    m->process.original_ppid = p->original_ppid;
    m->process.executable.path = trace_builder_string(b, p->exe, p->exe_length);
    m->event_type = event_type;
    return m;
}

// Leaves a gap in the client's message numbers: its recording is told that events
// were lost, where an event cannot be made.
void trace_client_count_lost(SourceClient *client) {
    // After message 7, one loss moves seq to 8 and the next message is numbered 9.
    if (client && !client->deleted) client->seq++;
}

// A call of `p` reached us through the launcher's filter.
void trace_note_filter(TraceProcess *p) {
    if (p && p->client && p->pid == p->client->root_pid) p->client->filter_seen = true;
}

// The process must have a client, which the senders ensure by asking trace_process_wants first.
void trace_deliver(TraceProcess *p, SourceMessage *m) {
    SourceClient *client = p->client;
    m->global_seq_num = ++client->seq;
    client->handler(client, m, client->context);
    // A handler that keeps the message must have retained it; otherwise it is freed here, strings
    // included.
    source_release_message(m);
}

U64 trace_now_ns(void) {
    struct timespec ts;
    // Monotonic time does not jump when the wall clock is set, but cannot be compared with a
    // message's time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (U64)ts.tv_sec * 1000000000ull + (U64)ts.tv_nsec;
}

// ---- Events -------------------------------------------------------------------

void trace_send_fork(TraceProcess *parent, TraceProcess *child) {
    // The parent's client is asked, and the message is about the parent; the child travels in the
    // event.
    if (!trace_process_wants(parent, SOURCE_EVENT_FORK)) return;
    TraceMessageBuilder b;
    SourceMessage *m = trace_message_new(parent, SOURCE_EVENT_FORK, TRACE_STRING_BYTES(child->exe_length), &b);
    m->event.fork.child.pid = child->pid;
    m->event.fork.child.original_ppid = child->original_ppid;
    m->event.fork.child.executable.path = trace_builder_string(&b, child->exe, child->exe_length);
    trace_deliver(parent, m);
}

// The ids of the threads of `p` into `tids` (room for TRACE_COST_THREADS_MAX), whose
// own reads and writes add up to the process's: how many, 0 when they do not (a thread
// of it ended, or it has too many). A thread not yet claimed (trace_report) has not run.
U32 trace_process_io_threads(const TraceProcess *p, I32 *tids) {
    if (p->thread_ended) return 0;
    U32 count = 0;
    for (const TraceThread *t = p->threads; t; t = t->next_in_process) {
        // Checked before storing, so exactly TRACE_COST_THREADS_MAX threads still fit and one more
        // gives 0.
        if (count == TRACE_COST_THREADS_MAX) return 0;
        tids[count++] = t->tid;
    }
    return count;
}

// What `p` cost, read at its exit_group call (trace_cost_read, which opened `dir`), for
// its exit event. Memory it shares with the process that made it is that one's: its
// peak is not told.
void trace_process_note_cost(TraceProcess *p, const SourceCost *cost, int dir) {
    p->cost = *cost;
    if (!p->own_memory) p->cost.peak_rss_bytes = -1;
    if (p->proc_dir >= 0) close(p->proc_dir);
    // The process now owns `dir`; it is closed by the next note or by trace_process_free.
    p->proc_dir = dir;
}

// At the death report of `p`'s leader: the process has ended.
void trace_send_exit(TraceProcess *p, int status) {
    if (!trace_process_wants(p, SOURCE_EVENT_EXIT)) return;
    // Must precede the copy of p->cost into the message, which would otherwise miss the final
    // figures.
    if (p->proc_dir >= 0) trace_read_final_cpu(p->pid, p->proc_dir, &p->cost);
    TraceMessageBuilder b;
    SourceMessage *m = trace_message_new(p, SOURCE_EVENT_EXIT, 0, &b);
    m->event.exit.stat = status;
    m->event.exit.cost = p->cost;
    trace_deliver(p, m);
}

// A message whose payload is one path: open, create, truncate.
void trace_send_path(TraceProcess *p, U32 event_type, const TracePath *path, I32 fflag) {
    // `fflag` matters to open events only. A type outside the three cases below must not be
    // passed.
    if (!trace_process_wants(p, event_type)) return;
    TraceMessageBuilder b;
    SourceMessage *m = trace_message_new(p, event_type, TRACE_STRING_BYTES(path->length), &b);
    SourceString s = trace_builder_string(&b, path->bytes, path->length);
    switch (event_type) {
    case SOURCE_EVENT_OPEN:
        m->event.open.file.path = s;
        m->event.open.fflag = fflag;
        break;
    case SOURCE_EVENT_CREATE:
        m->event.create.destination_type = SOURCE_DESTINATION_EXISTING_FILE;
        m->event.create.existing_file.path = s;
        break;
    case SOURCE_EVENT_TRUNCATE: m->event.truncate.target.path = s; break;
    default: Unreachable();
    }
    trace_deliver(p, m);
}

void trace_send_link(TraceProcess *p, const TracePath *source, const TracePath *target) {
    if (!trace_process_wants(p, SOURCE_EVENT_LINK)) return;
    // Finds the last slash of an absolute target. For "/a/b" it is at 2: the directory is the
    // first 2 bytes, "/a", and the name is the 1 byte after it, "b".
    I64 slash = target->length - 1;
    while (slash > 0 && target->bytes[slash] != '/') slash--;
    I64 dir_length = slash > 0 ? slash : 1; // the parent of "/name" is "/"
    const char *name = target->bytes + slash + 1;
    I64 name_length = target->length - slash - 1;
    TraceMessageBuilder b;
    // Must cover each string pushed below, or the builder's assertion fails.
    U64 payload = TRACE_STRING_BYTES(source->length) + TRACE_STRING_BYTES(dir_length) + TRACE_STRING_BYTES(name_length);
    SourceMessage *m = trace_message_new(p, SOURCE_EVENT_LINK, payload, &b);
    m->event.link.source.path = trace_builder_string(&b, source->bytes, source->length);
    m->event.link.target_dir.path = trace_builder_string(&b, target->bytes, dir_length);
    m->event.link.target_filename = trace_builder_string(&b, name, name_length);
    trace_deliver(p, m);
}
