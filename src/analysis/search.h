// Finding processes by text, for the window's search field and `qrl --print --search`.
//
// A process matches when the query is a substring, ignoring ASCII case, of one of its
// programs' summaries, program paths, arguments (each argument on its own) or working
// directories, or of a file it read or wrote. The index is built once per recording
// and read forward as the recording grows, so that a keystroke costs a look at the
// recording's distinct strings and not at its events.
#pragma once

#include "model/capture.h"

#define SEARCH_MARK_MATCH 0x1 // the process matches
#define SEARCH_MARK_BELOW 0x2 // a descendant matches

struct SearchProcess;
struct SearchPostings;
struct SearchOrderKey;

struct SearchIndex {
    Capture *capture; // the recording indexed; null before the first update
    // Implementation state (strings seen, processes by serial, postings, the query's
    // verdict per string) follows; read it through the functions below.
    U8 *marks;          // SEARCH_MARK_* by process serial, `mark_count` of them
    U64 mark_count;
    U32 match_count;    // processes marked SEARCH_MARK_MATCH
    Str query;          // as given, in memory of the index

    Arena arena;                 // processes, postings, string and summary lookups
    U64 events_read;             // the capture's events applied so far
    EventsChunk *first_chunk;    // the capture's first event chunk when they were read
    CaptureEvent first_read, last_read; // events 0 and events_read - 1 as they were read
    HashMap(I64, U32) serial_for_pid; // the capture's live pids as it had them at events_read
    SegArray(SearchProcess) processes; // by serial, `mark_count` of them
    U64 marks_capacity;          // also of the two arrays below
    U32 *parents;                // each process's parent's serial (0xffffffff: a root)
    U8 *rechecked_flags;         // 1: on the `rechecked` list
    // Texts: every distinct non-empty string or summary a process uses, folded to lower
    // case once, each followed by a NUL in one buffer that a query scans in one pass.
    U8 *haystack;
    U64 haystack_used, haystack_capacity;
    U64 *text_end;               // offset in `haystack` of the NUL after each text
    U8 *text_match;              // the current query's verdict per text
    U32 text_count;
    U64 text_capacity;
    SegArray(SearchPostings) postings; // the processes that use each text
    SegArray(U32) text_of_string;      // string index -> text + 1 (0: none yet)
    HashMap(U8 *, U32) text_of_summary; // an interned summary's bytes -> text
    U32 *matched_texts;          // texts whose verdict is a match
    U32 matched_count;
    U64 matched_capacity;
    U8 *query_bytes;             // the query as given, then folded, one allocation
    U64 query_capacity;
    Str folded;                  // the query folded to lower case
    Str verdict_query;           // what `text_match` was computed for (folded)
    U64 verdict_capacity;        // of the verdict query's own allocation
    // Processes whose first image was replaced after they were indexed (an event for a
    // pid the capture still had): their postings may be stale, so they are tested
    // directly whenever marks are made.
    U32 *rechecked;
    U32 rechecked_count;
    U64 rechecked_capacity;
    bool remark_needed;          // marks are made again after the events being read
    SearchOrderKey *order;       // the matches by start time, then serial
    U32 order_count;
    U64 order_capacity;
    bool order_valid;
};

void search_index_init(SearchIndex *index);
void search_index_free(SearchIndex *index);
// Brings the index up to date with `capture`: what was added since the last call. A
// different capture, or one emptied since, starts the index over. The marks of the
// current query are kept up to date.
void search_index_update(SearchIndex *index, Capture *capture);
// Sets the query; an empty one matches nothing and clears every mark.
void search_set_query(SearchIndex *index, Str text);
inline bool search_active(const SearchIndex *index) { return index->query.count > 0; }
inline U8 search_mark(const SearchIndex *index, const Process *p) {
    return p->serial < index->mark_count ? index->marks[p->serial] : 0;
}
// The match after `from` (before it when `backward`) in the order of start time, then
// serial, wrapping around; from the first (last) match when `from` is null. Null
// when nothing matches.
Process *search_step(const SearchIndex *index, const Process *from, bool backward);
// Where p is among the matches in that order, from 1; 0 when p does not match.
U32 search_rank(const SearchIndex *index, const Process *p);
