/*
 * Opens one recording, has hazards_find search it and prints the result as text: a headline with
 * the totals, then the files, each with its hazards grouped under a heading per kind. A hazard
 * shows its two processes, with times counted from the start of the first root process. The report
 * lives in a scratch arena and its files and processes are looked up in the capture, so both must
 * stay alive until the last line is written.
 */
#include "launcher/check_print.h"

#include <stdarg.h>

#include "analysis/hazards.h"
#include "analysis/recording.h"
#include "launcher/inspect.h"
#include "launcher/text_out.h"

// One side of a hazard: what the process did, when (from the recording's start, as
// --print shows it), and which process.
static void put_side(FILE *out, Capture *capture, const char *did, I64 time, I64 origin, Process *p) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str when = format_duration_readable(scratch.arena, time_between(origin, time));
    out_put(out, "    %-13s at +%v by %lld %#v\n", did, when, (long long)p->pid, hazard_process_text(scratch.arena, capture, p));
    scratch_end(scratch);
}

int check_print_file(Str path, FILE *out) {
    Capture capture;
    if (!inspect_open_or_report(path, &capture)) return 2;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    HazardReport report = hazards_find(scratch.arena, &capture);
    // Without a root process there is no start to count from, so the origin is 0.
    I64 origin = capture.first_root ? process_start_time(capture.first_root) : 0;
    unsigned long long processes = (unsigned long long)capture.process_count;
    if (report.total == 0) {
        out_put(out, "No hazards found in %llu processes.\n", processes);
    } else {
        out_put(out, "%llu hazard%s in %u file%s (%llu processes): %v\n", (unsigned long long)report.total,
            report.total == 1 ? "" : "s", report.file_count, report.file_count == 1 ? "" : "s", processes,
            hazard_counts_text(scratch.arena, report.counts));
    }
    if (report.partial) {
        out_put(out, "The search stopped early: so many processes touch the same files that not every pair was "
                 "judged, and there may be more.\n");
    }
    for (U32 i = 0; i < report.file_count; i++) {
        HazardFile *file = &report.files[i];
        out_put(out, "\n%#v\n", string_set_get(&capture.strings, file->path));
        // Counts the hazards listed per kind, while file->counts has the full numbers: 12 counted
        // and 10 listed ends the group with "… and 2 more".
        U64 shown[HAZARD_KIND_COUNT] = {};
        for (U32 k = 0; k < file->hazard_count; k++) {
            Hazard *h = &file->hazards[k];
            // Hazards of one kind must lie next to each other, or a kind would get a second
            // heading. A change of kind first closes the group before it.
            if (k == 0 || h->kind != file->hazards[k - 1].kind) {
                U8 before = k > 0 ? file->hazards[k - 1].kind : 0;
                if (k > 0 && file->counts[before] > shown[before]) {
                    out_put(out, "  … and %llu more\n", (unsigned long long)(file->counts[before] - shown[before]));
                }
                out_put(out, "  %v:\n", hazard_kind_text(h->kind));
            }
            shown[h->kind]++;
            bool read = h->kind == HAZARD_UNORDERED_READ;
            put_side(out, &capture, "written", h->first_time, origin, h->first);
            // The first side is a write for each kind; only the verb of the second depends on it.
            put_side(out, &capture, read ? "read" : h->kind == HAZARD_TWO_STEPS ? "written again" : "written",
                     h->second_time, origin, h->second);
            // Which rule lacks the order: the two jobs of make that hold the processes.
            Str jobs = hazard_jobs_text(scratch.arena, &capture, h);
            if (jobs.count > 0) out_put(out, "    %#v\n", jobs);
        }
        // The loop closes a group when the next kind begins, so the last group is closed here.
        U8 last = file->hazards[file->hazard_count - 1].kind;
        if (file->counts[last] > shown[last]) {
            out_put(out, "  … and %llu more\n", (unsigned long long)(file->counts[last] - shown[last]));
        }
    }
    fflush(out);
    int status = report.total > 0 ? 1 : 0;
    scratch_end(scratch);
    capture_free(&capture);
    return status;
}
