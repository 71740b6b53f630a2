/*
 * Hands events from one thread to another through a mutex-guarded list whose memory lives in one
 * of two arenas. snoop_push copies a record and its strings into the producer arena; snoop_take
 * swaps the arenas and returns the detached list. snoop_init must run before both, as their
 * asserts check for a started arena.
 */
#include "snoop/snoop.h"

#include <string.h>

SnoopQueue g_snoop_queue;

void snoop_init(void) {
    Assert(g_snoop_queue.producer_arena.first == NULL);
    memset(&g_snoop_queue, 0, sizeof(g_snoop_queue));
    pthread_mutex_init(&g_snoop_queue.mutex, NULL);
    arena_start(&g_snoop_queue.producer_arena);
    arena_start(&g_snoop_queue.consumer_arena);
}

void snoop_push(SnoopEvent record) {
    SnoopQueue *queue = &g_snoop_queue;
    pthread_mutex_lock(&queue->mutex);
    Assert(queue->producer_arena.first != NULL);
    Arena *arena = &queue->producer_arena;
    SnoopEvent *e = push_struct_zero(arena, SnoopEvent);
    *e = record;
    e->next = NULL;
    if (e->message == SNOOP_MESSAGE_EVENT) {
        if (e->type == SNOOP_FILE) {
            e->path = str_copy_str(arena, record.path);
        } else if (e->type == SNOOP_EXEC) {
            e->executable = str_copy_str(arena, record.executable);
            e->cwd = str_copy_str(arena, record.cwd);
            e->script = str_copy_str(arena, record.script);
            // The array of arguments is copied as well as the strings, so the caller's array may
            // go once the push returns.
            e->args = push_array_zero(arena, Str, record.arg_count);
            for (U32 i = 0; i < record.arg_count; i++) e->args[i] = str_copy_str(arena, record.args[i]);
        }
    }
    if (queue->last) queue->last->next = e;
    else queue->first = e;
    queue->last = e;
    pthread_mutex_unlock(&queue->mutex);
}

SnoopEvent *snoop_take(void) {
    SnoopQueue *queue = &g_snoop_queue;
    Assert(queue->producer_arena.first != NULL);
    // Here the batch of the previous take dies: its arena is emptied to become the next producer
    // arena. No lock is needed yet, since pushes touch the producer arena alone.
    queue->consumer_arena.current = queue->consumer_arena.first;
    queue->consumer_arena.memory_position = 0;
    pthread_mutex_lock(&queue->mutex);
    Arena swap = queue->producer_arena;
    queue->producer_arena = queue->consumer_arena;
    queue->consumer_arena = swap;
    SnoopEvent *list = queue->first;
    queue->first = NULL;
    queue->last = NULL;
    pthread_mutex_unlock(&queue->mutex);
    return list;
}
