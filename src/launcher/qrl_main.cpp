// qrl: records a build from a terminal, and inspects recordings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base_core.h"
#include "launcher/check_print.h"
#include "launcher/compare_print.h"
#include "launcher/export.h"
#include "launcher/inspect.h"
#include "launcher/record.h"
#include "launcher/report.h"

// Picks one action from the first argument and hands the rest of the command line to the function
// that carries it out, whose result becomes the exit status. The tests in main run top to bottom
// and each matching branch returns, so an option that shares its first word with another must be
// tested before it. Mistakes in the command line end with status 2 before a recording is opened or
// a command started. The two forms that run a command pass on the tail of argv itself, not a copy.
// This text describes the same options by hand, so a change to a branch below needs one here too.
static const char *g_help =
    "qrl - record what a build does, and inspect recordings\n"
    "\n"
    "usage:\n"
    "  qrl [--] COMMAND [ARGS...]\n"
    "      Record COMMAND in the Quorlin window: asks the application to record this\n"
    "      process and, once it records, runs COMMAND in its place. Every process the\n"
    "      command starts is recorded; the recording ends when the command exits.\n"
    "  qrl -o FILE.qrl [--report] [--] COMMAND [ARGS...]\n"
    "      Record COMMAND without the window and save the recording to FILE.qrl.\n"
    "      Shows a live status line on a terminal; Ctrl-C reaches the command as usual\n"
    "      and what ran until then is still saved. With --report, prints the report\n"
    "      of --report FILE.qrl once the recording is saved.\n"
    "  qrl --all -o FILE.qrl [--seconds N]\n"
    "      Record every process on the machine until Ctrl-C (or for N seconds), then save\n"
    "      the recording to FILE.qrl: for builds that something else starts (an IDE, a CI\n"
    "      agent). Needs the system recorder, `qrl-extension --system`, run as root; root\n"
    "      and the members of the group quorlin may use it.\n"
    "  qrl --print FILE.qrl\n"
    "      Print the recorded process tree, one process a line: pid, start offset,\n"
    "      lifetime, how it ended, and the summary of each program it ran; then totals.\n"
    "  qrl --print --search TEXT FILE.qrl\n"
    "      Print the processes that match TEXT, each under its ancestors: TEXT is found,\n"
    "      ignoring case, in a summary, program path, argument, working directory or a\n"
    "      file read or written, as the window's search finds it. Exit status 1 when\n"
    "      nothing matched.\n"
    "  qrl --print-json FILE.qrl\n"
    "      Print the whole recording as one JSON object.\n"
    "  qrl --report FILE.qrl\n"
    "      Print a report of the build in plain text: wall time, processes, processor\n"
    "      time and processors busy (on average and over time), how many processes were\n"
    "      at work over time, time by tool kind, the longest processes, the most\n"
    "      processor time and memory, the slowest compiles, the files read by the most\n"
    "      processes, the failed processes, the critical path by jobs, the hazards\n"
    "      of --check, and whether events were dropped.\n"
    "  qrl --export-trace OUT.json FILE.qrl\n"
    "      Write the recording as a trace in the Trace Event Format, for Perfetto\n"
    "      (ui.perfetto.dev) or chrome://tracing: one thread per row of the timeline,\n"
    "      each process shown there a slice on its row (with what it cost), each later\n"
    "      exec an instant, the critical path as flow arrows and processors busy as a\n"
    "      counter. Processes the timeline hides (short forks ended by a hangup) or\n"
    "      folds into their parent's row (what clang++ or rustc starts) are left out\n"
    "      likewise.\n"
    "  qrl --compile-commands OUT.json FILE.qrl\n"
    "      Write a compile_commands.json (for clangd, clang-tidy) with one entry per\n"
    "      source the recorded compilers compiled, the last compile of each source and\n"
    "      output winning. Each entry compiles its source alone: a compile of several\n"
    "      sources, or one that also links, gives -c entries without the other sources,\n"
    "      inputs or -o. OUT.json - writes either export to standard output.\n"
    "  qrl --compare BEFORE.qrl AFTER.qrl\n"
    "      Compare two recordings of a build, matching processes by what they ran (not\n"
    "      by pid): wall time, processor time and critical path of both with the\n"
    "      difference, the steps that got slower or faster the most, the steps that ran\n"
    "      in only one of them, and the processes whose exit status changed.\n"
    "  qrl --compare-json BEFORE.qrl AFTER.qrl\n"
    "      The same as one JSON object: lists whole, times in nanoseconds.\n"
    "  qrl --check FILE.qrl\n"
    "      Look for hazards a parallel build got away with: two processes the build does\n"
    "      not order writing one file, a file read without depending on its writer, a\n"
    "      file produced by two steps. Exit status 1 when a hazard is found, 0 when\n"
    "      none, 2 when the recording cannot be opened.\n"
    "  qrl --help\n"
    "\n"
    "The exit status is the command's (128 + N when a signal N killed it, 127 when it\n"
    "was not found, 126 when it could not be run). Recording needs the recorder\n"
    "qrl-extension, which qrl starts from its own directory when none is running.\n";

// Returns the status as well as printing, so that a branch can end with `return usage_error(...)`.
// A NULL `detail` prints as nothing.
static int usage_error(const char *message, const char *detail) {
    print_stderr("qrl: %s%#s (see qrl --help)\n", message, detail ? detail : "");
    return 2;
}

int main(int argc, char **argv) {
    // Comes before any output: from here on, writing to a closed pipe gives an error instead of
    // ending the process. It runs once only, because it also saves the disposition that the
    // recorded command gets back before its exec; a second call would save "ignore" as the
    // original.
    record_ignore_sigpipe();
    // Without arguments the help is an error message (standard error, status 2); asked for with
    // --help it is the output (standard output, status 0).
    if (argc < 2) {
        fputs(g_help, stderr);
        return 2;
    }
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        fputs(g_help, stdout);
        return 0;
    }
    // Must stay ahead of the plain --print branch, which takes exactly one file and would refuse
    // these five arguments. A recording that is itself named `--search` is therefore reached as
    // `./--search`.
    if (strcmp(first, "--print") == 0 && argc >= 3 && strcmp(argv[2], "--search") == 0) {
        if (argc != 5) return usage_error("--print --search takes a text and one recording file", NULL);
        if (argv[3][0] == 0) return usage_error("--print --search needs a text to look for", NULL);
        // The text comes before the file on the command line, but the function takes the path
        // first.
        return inspect_print_search(str_from_cstr(argv[4]), str_from_cstr(argv[3]), stdout);
    }
    if (strcmp(first, "--compare") == 0 || strcmp(first, "--compare-json") == 0) {
        if (argc != 4) {
            print_stderr("qrl: %s takes two recording files, before and after (see qrl --help)\n", first);
            return 2;
        }
        // The whole word is compared, so `--compare` and `--compare-json` can't be mistaken for
        // each other in either order.
        bool json = strcmp(first, "--compare-json") == 0;
        return compare_print_files(str_from_cstr(argv[2]), str_from_cstr(argv[3]), stdout, json);
    }
    if (strcmp(first, "--check") == 0) {
        if (argc != 3) return usage_error("--check takes one recording file", NULL);
        return check_print_file(str_from_cstr(argv[2]), stdout);
    }
    if (strcmp(first, "--print") == 0 || strcmp(first, "--print-json") == 0) {
        if (argc != 3) {
            print_stderr("qrl: %s takes one recording file (see qrl --help)\n", first);
            return 2;
        }
        Str path = str_from_cstr(argv[2]);
        if (strcmp(first, "--print") == 0) return inspect_print(path, stdout);
        return inspect_print_json(path, stdout);
    }
    if (strcmp(first, "--report") == 0) {
        if (argc != 3) return usage_error("--report takes one recording file", NULL);
        return report_print_file(str_from_cstr(argv[2]), stdout);
    }
    if (strcmp(first, "--export-trace") == 0 || strcmp(first, "--compile-commands") == 0) {
        if (argc != 4) {
            print_stderr("qrl: %s takes an output file and a recording file (see qrl --help)\n", first);
            return 2;
        }
        // The command line names the output first, while both export functions take the recording
        // first. An output of `-` is passed on as it is.
        Str output = str_from_cstr(argv[2]), recording = str_from_cstr(argv[3]);
        if (strcmp(first, "--export-trace") == 0) return export_trace(recording, output);
        return export_compile_commands(recording, output);
    }
    if (strcmp(first, "--all") == 0) {
        const char *output = NULL;
        // Zero means no time limit. An explicit `--seconds 0` is refused below, so zero can only
        // mean that the option was not given.
        long long seconds = 0;
        // Options may come in any order, and the last one wins when repeated. An option that needs
        // a value but stands last fails the `i + 1 < argc` test and ends in the error branch. The
        // value is taken whatever it looks like: `--all -o --seconds 5` names the file `--seconds`
        // and then refuses `5`.
        for (int i = 2; i < argc; i++) {
            if ((strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--output") == 0) && i + 1 < argc) {
                output = argv[++i];
            } else if (strncmp(argv[i], "--output=", 9) == 0) {
                output = argv[i] + 9;
            } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
                char *end = NULL;
                seconds = strtoll(argv[++i], &end, 10);
                // `10s` stops at the `s` and is refused by `*end`; an empty value parses as 0 and
                // is refused by the range. The upper bound also catches numbers too large for
                // strtoll, which come back as its maximum, and keeps the later conversion to
                // microseconds far from overflow.
                if (*end != 0 || seconds <= 0 || seconds > 31536000) return usage_error("--seconds takes a whole number of seconds, 1 or more", NULL);
            } else {
                print_stderr("qrl: --all takes -o FILE.qrl and --seconds N only, not '%#s' (see qrl --help)\n", argv[i]);
                return 2;
            }
        }
        // Catches a missing option as well as an empty name, as in `--output=`.
        if (!output || output[0] == 0) return usage_error("--all needs -o FILE.qrl", NULL);
        return record_all(str_from_cstr(output), (I64)seconds);
    }
    // Only the long form takes its value after an equals sign; `-oFILE` does not match here and
    // ends as an unknown option.
    if (strcmp(first, "-o") == 0 || strcmp(first, "--output") == 0 || strncmp(first, "--output=", 9) == 0) {
        const char *output;
        int next;
        // Of the three spellings that get here only `-o` ends at index 2, so this separates the
        // forms with the name in the next argument from `--output=FILE`.
        if (first[2] == 0 || strcmp(first, "--output") == 0) {
            if (argc < 3) return usage_error("-o needs a file name", NULL);
            output = argv[2];
            // `next` is the index of the first argument not yet used. For `qrl -o out.qrl --report
            // -- make -j8` it goes from 3 to 4 past `--report`, to 5 past `--`, and the command
            // starts at `make`.
            next = 3;
        } else {
            output = first + 9;
            next = 2;
        }
        if (output[0] == 0) return usage_error("-o needs a file name", NULL);
        bool report = false;
        // Looked for only directly after the file name. Later it belongs to the command: `qrl -o
        // out.qrl make --report` gives it to make.
        if (next < argc && strcmp(argv[next], "--report") == 0) {
            report = true;
            next++;
        }
        if (next < argc && strcmp(argv[next], "--") == 0) next++;
        if (next >= argc) return usage_error("no command to record", NULL);
        // The tail still ends with the NULL that closes argv, which execvp needs to find the end
        // of the arguments.
        return record_headless(str_from_cstr(output), argv + next, report);
    }
    if (strcmp(first, "--search") == 0) return usage_error("--search goes after --print: qrl --print --search TEXT FILE.qrl", NULL);
    int next = 1;
    // After `--` the command may begin with a dash; without it, a leading dash is taken for a
    // mistyped option and nothing is run.
    if (strcmp(first, "--") == 0) next = 2;
    else if (first[0] == '-') {
        print_stderr("qrl: unknown option '%#s' (see qrl --help)\n", first);
        return 2;
    }
    if (next >= argc) return usage_error("no command to record", NULL);
    // Returns only when the command did not run: on success this process becomes the command,
    // whose own exit status the caller then sees.
    return record_with_app(argv + next);
}
