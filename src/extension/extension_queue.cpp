/*
 * Passes work from many threads to one loop through two arrays that trade places: posts append to
 * one under the mutex while the loop runs the other without it. The eventfd is rung only when the
 * waiting array stops being empty. There must be a single taker, done with its batch before it
 * takes again, since that array is then freed or refilled.
 */
#include "extension/extension_queue.h"

#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

void extension_queue_init(ExtensionQueue *queue) {
    *queue = ExtensionQueue{};
    pthread_mutex_init(&queue->mutex, NULL);
    queue->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Assert(queue->event_fd >= 0 && "cannot create the main queue's eventfd");
}

void extension_queue_post(ExtensionQueue *queue, const ExtensionWork *work) {
    pthread_mutex_lock(&queue->mutex);
    if (queue->count == queue->capacity) {
        U64 capacity = queue->capacity ? queue->capacity * 2 : 256;
        ExtensionWork *items = (ExtensionWork *)realloc(queue->items, capacity * sizeof(ExtensionWork));
        Assert(items && "out of memory for the main queue");
        queue->items = items;
        queue->capacity = capacity;
    }
    queue->items[queue->count++] = *work;
    bool wake = queue->count == 1;
    pthread_mutex_unlock(&queue->mutex);
    if (wake) {
        U64 one = 1;
        ssize_t n = write(queue->event_fd, &one, sizeof(one));
        (void)n; // a full counter still wakes the loop
    }
}

// The items an array may hold and still be kept for the next batch: a burst's larger
// one is freed once it has been run.
#define EXTENSION_QUEUE_KEPT_ITEMS 4096

U64 extension_queue_take(ExtensionQueue *queue, ExtensionWork **items) {
    // Read before the swap: read after it, this could swallow the ring of an item just posted, and
    // later posts, finding the count above zero, would not ring again.
    U64 value;
    ssize_t n = read(queue->event_fd, &value, sizeof(value));
    (void)n;
    pthread_mutex_lock(&queue->mutex);
    // Capacities double from 256, so an array of 4096 is kept and one of 8192 freed.
    if (queue->taken_capacity > EXTENSION_QUEUE_KEPT_ITEMS) {
        free(queue->taken);
        queue->taken = NULL;
        queue->taken_capacity = 0;
    }
    ExtensionWork *batch = queue->items;
    U64 count = queue->count;
    U64 capacity = queue->capacity;
    queue->items = queue->taken;
    queue->capacity = queue->taken_capacity;
    queue->count = 0;
    queue->taken = batch;
    queue->taken_capacity = capacity;
    pthread_mutex_unlock(&queue->mutex);
    *items = batch;
    return count;
}
