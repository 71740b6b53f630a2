// The snoop queue: events from the recorder's receiving thread to the frame loop.
//
// The receiving thread appends fixed-size records, with deep copies of their strings,
// to a list in a producer arena under a mutex; the main thread takes the whole list
// at once by swapping the producer arena with the consumer arena. A taken batch stays
// valid until the next take. Besides events, the queue carries "events were lost" and
// "recording stopped" messages. One global queue, `g_snoop_queue`.
#pragma once

#include <pthread.h>

#include "base/base_allocator.h"
#include "model/process.h"

#define SNOOP_MESSAGE_EVENT 0
#define SNOOP_MESSAGE_STOPPED 1
#define SNOOP_MESSAGE_DROPPED 2

#define SNOOP_FORK 0
#define SNOOP_EXEC 1
#define SNOOP_EXIT 2
#define SNOOP_FILE 4

struct SnoopEvent {
    SnoopEvent *next;
    U32 message;
    U8 status;      // SNOOP_MESSAGE_STOPPED: a capture status code
    U32 type;       // events: SNOOP_FORK, SNOOP_EXEC, SNOOP_EXIT, SNOOP_FILE
    I64 time;       // nanoseconds since the Unix epoch (messages: when they were sent)
    I64 pid;        // fork: the child
    I64 ppid;       // fork: the parent; otherwise the system's original parent pid
    I64 status_value; // exit: raw exit status
    ProcessResources resources; // exit: what the process cost (-1: unknown)
    Str *args;      // exec
    U32 arg_count;  // exec
    Str cwd;        // exec
    Str executable; // exec
    Str script;     // exec; empty when none
    Str path;       // file
    U8 read;        // file
    U8 write;       // file
    U8 append;      // file, with write: opened for appending
};

struct SnoopQueue {
    pthread_mutex_t mutex;
    Arena producer_arena;
    Arena consumer_arena;
    SnoopEvent *first;
    SnoopEvent *last;
};

extern SnoopQueue g_snoop_queue;

void snoop_init(void);
void snoop_push(SnoopEvent record);
SnoopEvent *snoop_take(void);
