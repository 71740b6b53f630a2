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

struct SearchIndex {
    Capture *capture; // the recording indexed; null before the first update
    // Implementation state (strings seen, processes by serial, postings, the query's
    // verdict per string) follows; read it through the functions below.
    U8 *marks;          // SEARCH_MARK_* by process serial, `mark_count` of them
    U64 mark_count;
    U32 match_count;    // processes marked SEARCH_MARK_MATCH
    Str query;          // as given, in memory of the index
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
