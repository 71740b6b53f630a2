// The hazard rules on recordings built by hand: each rule, and each thing that looks
// like one but is not.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "analysis/hazards.h"
#include "support/capture_events.h"

// A recording built event by event; times in milliseconds, events in time order.
struct Build {
    Capture c;
    Build() { capture_init(&c); }
    ~Build() { capture_free(&c); }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    // A process forked by `parent` (0: a top-level one) at `from`, running `exe`.
    void start(I64 parent, I64 pid, I64 from, const char *exe, std::initializer_list<const char *> args = {}) {
        add(test_fork(from * 1000000, parent ? parent : 1, pid));
        add(test_exec(&c, from * 1000000, pid, exe, args));
    }
    void exec(I64 at, I64 pid, const char *exe) { add(test_exec(&c, at * 1000000, pid, exe)); }
    void end(I64 at, I64 pid) { add(test_exit(at * 1000000, pid, 0)); }
    void read(I64 at, I64 pid, const char *path) { add(test_file(&c, at * 1000000, pid, path, true, false)); }
    void write(I64 at, I64 pid, const char *path) { add(test_file(&c, at * 1000000, pid, path, false, true)); }
    void update(I64 at, I64 pid, const char *path) { add(test_file(&c, at * 1000000, pid, path, true, true)); }
    // Marks `pid`'s write of `path` as an appending one, as the recorder does for O_APPEND.
    void appended(I64 pid, const char *path) {
        U32 index = test_string(&c, path);
        for (Process *p = c.first_root; p; p = p->next_sibling) mark(p, pid, index);
    }
    void mark(Process *p, I64 pid, U32 path) {
        if (p->pid == pid) {
            for (FileNode *f = p->files_written; f; f = f->next) {
                if (f->path == path) f->flags |= FILE_NODE_APPEND;
            }
        }
        for (Process *child = p->first_child; child; child = child->next_sibling) mark(child, pid, path);
    }

    // Every hazard as "kind path first>second @first_ms,second_ms", one a line, in the
    // order found.
    std::string hazards() {
        static const char *kinds[] = {"writes", "read", "steps"};
        ArenaTemp scratch = scratch_begin(NULL, 0);
        HazardReport report = hazards_find(scratch.arena, &c);
        std::string text;
        U64 listed = 0;
        for (U32 i = 0; i < report.file_count; i++) {
            HazardFile *file = &report.files[i];
            Str path = string_set_get(&c.strings, file->path);
            for (U32 k = 0; k < file->hazard_count; k++, listed++) {
                Hazard *h = &file->hazards[k];
                text += std::string(kinds[h->kind]) + " " + std::string((const char *)path.ptr, (size_t)path.count) +
                        " " + std::to_string(h->first->pid) + ">" + std::to_string(h->second->pid) + " @" +
                        std::to_string(h->first_time / 1000000) + "," + std::to_string(h->second_time / 1000000) +
                        "\n";
            }
        }
        EXPECT_EQ(report.total, listed) << text;
        EXPECT_EQ(report.counts[0] + report.counts[1] + report.counts[2], report.total);
        EXPECT_FALSE(report.partial);
        scratch_end(scratch);
        return text;
    }

    // For every hazard, "ancestor:first_job,second_job" by pid ("-" when it has none) and
    // the line hazard_jobs_text makes of it, one a line.
    std::string jobs() {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        HazardReport report = hazards_find(scratch.arena, &c);
        std::string text;
        for (U32 i = 0; i < report.file_count; i++) {
            for (U32 k = 0; k < report.files[i].hazard_count; k++) {
                Hazard *h = &report.files[i].hazards[k];
                if (h->ancestor) {
                    text += std::to_string(h->ancestor->pid) + ":" + std::to_string(h->first_job->pid) + "," +
                            std::to_string(h->second_job->pid);
                } else {
                    text += "-";
                    EXPECT_TRUE(!h->first_job && !h->second_job);
                }
                Str line = hazard_jobs_text(scratch.arena, &c, h);
                text += " " + std::string((const char *)line.ptr, (size_t)line.count) + "\n";
            }
        }
        scratch_end(scratch);
        return text;
    }
};

// make (10) runs two jobs; `gen` (shell 11) writes gen.h, `use` (shell 12, with the
// compiler 13 below it) reads it. `use_from` is when make starts the second job.
static void two_jobs(Build *b, I64 use_from) {
    b->start(0, 10, 0, "/usr/bin/make", {"make", "-j2"});
    b->start(10, 11, 1, "/bin/sh", {"sh", "-c", "sleep 0.2; echo > gen.h"});
    b->write(20, 11, "/w/gen.h");
    b->end(30, 11);
    b->start(10, 12, use_from, "/bin/sh", {"sh", "-c", "sleep 0.6; cc -c use.c"});
    b->start(12, 13, use_from + 40, "/usr/bin/cc", {"cc", "-c", "use.c"});
    b->read(use_from + 45, 13, "/w/gen.h");
    b->write(use_from + 50, 13, "/w/use.o");
    b->end(use_from + 60, 13);
    b->end(use_from + 61, 12);
    b->end(use_from + 70, 10);
}

TEST(Hazards, EachRuleAndWhatIsNoHazard) {
    struct Row {
        const char *name;
        void (*build)(Build *);
        const char *hazards;
    } rows[] = {
        // The header's writer ended before the compiler read it, but make ran the two
        // jobs side by side: nothing but timing ordered them.
        {"a read the jobs do not order", [](Build *b) { two_jobs(b, 2); }, "read /w/gen.h 11>13 @20,47\n"},
        {"the same read after make waited for the writer's job", [](Build *b) { two_jobs(b, 31); }, ""},
        {"the read before the write, jobs side by side", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/cc");  b->read(5, 11, "/w/gen.h"); b->end(10, 11);
             b->start(10, 12, 2, "/bin/sh");      b->write(20, 12, "/w/gen.h"); b->end(30, 12);
             b->end(40, 10);
         },
         "read /w/gen.h 12>11 @20,5\n"},
        {"two jobs side by side write one file", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh");  b->write(5, 11, "/w/out"); b->end(10, 11);
             b->start(10, 12, 2, "/bin/sh");  b->write(8, 12, "/w/out"); b->end(30, 12);
             b->end(40, 10);
         },
         "writes /w/out 11>12 @5,8\n"},
        // A shell's child reads what the shell wrote: one job.
        {"a descendant reads what its ancestor wrote", [](Build *b) {
             b->start(0, 10, 0, "/bin/sh");
             b->write(1, 10, "/w/list");
             b->start(10, 11, 2, "/usr/bin/sort"); b->read(3, 11, "/w/list"); b->end(10, 11);
             b->end(20, 10);
         },
         ""},
        // Deep below make: the branches at make's level decide, and one ended first.
        {"deep processes of two jobs make ran one after the other", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh");  b->start(11, 12, 2, "/usr/bin/gen");
             b->write(5, 12, "/w/gen.h"); b->end(8, 12); b->end(9, 11);
             b->start(10, 13, 10, "/bin/sh"); b->start(13, 14, 11, "/usr/bin/cc");
             b->read(12, 14, "/w/gen.h"); b->end(15, 14); b->end(16, 13);
             b->end(20, 10);
         },
         ""},
        // A job's background child outlives it: the job's branch lasts until that child ends.
        {"a job whose background child outlives it", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh");  b->start(11, 12, 2, "/usr/bin/gen");
             b->end(3, 11);
             b->start(10, 13, 4, "/bin/sh");  b->read(6, 13, "/w/gen.h"); b->end(7, 13);
             b->write(5, 12, "/w/gen.h"); b->end(8, 12);
             b->end(20, 10);
         },
         "read /w/gen.h 12>13 @5,6\n"},
        {"two top-level processes one after the other", [](Build *b) {
             b->start(0, 10, 0, "/bin/sh");  b->write(1, 10, "/w/f"); b->end(5, 10);
             b->start(0, 20, 6, "/bin/cat"); b->read(7, 20, "/w/f");  b->end(8, 20);
         },
         ""},
        {"two top-level processes at once", [](Build *b) {
             b->start(0, 10, 0, "/bin/sh");  b->write(1, 10, "/w/f");
             b->start(0, 20, 2, "/bin/cat"); b->read(3, 20, "/w/f"); b->end(4, 20);
             b->end(5, 10);
         },
         "read /w/f 10>20 @1,3\n"},
        {"a file two steps produce", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/ar");  b->write(2, 11, "/w/lib.a"); b->end(3, 11);
             b->start(10, 12, 4, "/usr/bin/cp");  b->write(5, 12, "/w/lib.a"); b->end(6, 12);
             b->end(7, 10);
         },
         "steps /w/lib.a 11>12 @2,5\n"},
        {"an update in place: ranlib reads the archive first", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/ar");     b->write(2, 11, "/w/lib.a"); b->end(3, 11);
             b->start(10, 12, 4, "/usr/bin/ranlib"); b->read(5, 12, "/w/lib.a"); b->write(6, 12, "/w/lib.a");
             b->end(7, 12);
             b->end(8, 10);
         },
         ""},
        // An open for reading and writing at once is no update in place.
        {"a second step that opens the file for reading and writing", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/ld"); b->update(2, 11, "/w/prog"); b->end(3, 11);
             b->start(10, 12, 4, "/usr/bin/ld"); b->update(5, 12, "/w/prog"); b->end(6, 12);
             b->end(8, 10);
         },
         "steps /w/prog 11>12 @2,5\n"},
        {"two jobs append to one log", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh"); b->write(2, 11, "/w/build.log");
             b->start(10, 12, 1, "/bin/sh"); b->write(3, 12, "/w/build.log");
             b->start(10, 13, 1, "/usr/bin/tail"); b->read(4, 13, "/w/build.log");
             b->end(5, 11); b->end(5, 12); b->end(5, 13); b->end(8, 10);
             b->appended(11, "/w/build.log");
             b->appended(12, "/w/build.log");
         },
         ""},
        {"an appender and a job that empties the log side by side", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh"); b->write(2, 11, "/w/build.log");
             b->start(10, 12, 1, "/bin/sh"); b->write(3, 12, "/w/build.log");
             b->end(5, 11); b->end(5, 12); b->end(8, 10);
             b->appended(11, "/w/build.log");
         },
         ""},
        {"devices, /proc and /sys", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/bin/sh");
             b->write(2, 11, "/dev/null"); b->write(2, 11, "/proc/self/oom_score_adj"); b->write(2, 11, "/sys");
             b->start(10, 12, 1, "/bin/sh");
             b->write(3, 12, "/dev/null"); b->write(3, 12, "/proc/self/oom_score_adj"); b->write(3, 12, "/sys");
             b->write(3, 12, "/device.h");
             b->start(10, 13, 1, "/bin/cat"); b->read(4, 13, "/device.h");
             b->end(5, 11); b->end(5, 12); b->end(5, 13); b->end(8, 10);
         },
         "read /device.h 12>13 @3,4\n"},
        // make and the sub-makes it runs open the jobserver's fifo side by side.
        {"make's jobserver fifo", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->write(1, 10, "/tmp/GMfifo10");
             b->start(10, 11, 2, "/usr/bin/make"); b->update(3, 11, "/tmp/GMfifo10");
             b->start(10, 12, 2, "/usr/bin/make"); b->update(3, 12, "/tmp/GMfifo10");
             b->end(5, 11); b->end(5, 12); b->end(8, 10);
         },
         ""},
        // What a build tool writes counts once a program other than a build tool reads it.
        {"a build tool's file that a compiler reads", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/cmake"); b->write(2, 11, "/w/config.h");
             b->start(10, 12, 1, "/usr/bin/cc"); b->read(3, 12, "/w/config.h");
             b->end(5, 11); b->end(5, 12); b->end(8, 10);
         },
         "read /w/config.h 11>12 @2,3\n"},
        // The driver makes the temporary (mkstemp), its front end writes it, its
        // assembler reads it.
        {"a compiler's temporary", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/gcc", {"gcc", "-c", "a.c"});
             b->update(2, 11, "/tmp/ccA.s");
             b->start(11, 12, 3, "/usr/lib/gcc/cc1"); b->write(4, 12, "/tmp/ccA.s"); b->end(5, 12);
             b->start(11, 13, 6, "/usr/bin/as");      b->read(7, 13, "/tmp/ccA.s");  b->end(8, 13);
             b->end(9, 11);
             b->end(10, 10);
         },
         ""},
        // The same file once a process outside the driver reads it too.
        {"a temporary's name read outside the compile", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/gcc", {"gcc", "-c", "a.c"});
             b->update(2, 11, "/tmp/ccA.s");
             b->start(11, 12, 3, "/usr/lib/gcc/cc1"); b->write(4, 12, "/tmp/ccA.s"); b->end(5, 12);
             b->end(9, 11);
             b->start(10, 13, 6, "/bin/cat"); b->read(7, 13, "/tmp/ccA.s"); b->end(8, 13);
             b->end(10, 10);
         },
         "read /tmp/ccA.s 11>13 @2,7\nread /tmp/ccA.s 12>13 @4,7\nsteps /tmp/ccA.s 11>12 @2,4\n"},
        // A process that execs: what it wrote as make is make's, what it wrote after
        // the exec is the program's.
        {"a job forked by make writes after its exec", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make");
             b->start(10, 11, 1, "/usr/bin/make"); b->exec(2, 11, "/bin/sh"); b->write(3, 11, "/w/out");
             b->start(10, 12, 1, "/usr/bin/make"); b->exec(2, 12, "/bin/sh"); b->write(4, 12, "/w/out");
             b->end(5, 11); b->end(5, 12); b->end(8, 10);
         },
         "writes /w/out 11>12 @3,4\n"},
        {"a recording without processes", [](Build *) {}, ""},
    };
    for (const Row &row : rows) {
        Build b;
        row.build(&b);
        EXPECT_EQ(b.hazards(), row.hazards) << row.name;
    }
}

// Which jobs of their common ancestor hold the two processes: what the user must order.
TEST(Hazards, TheJobsThatHoldTheProcessesAreNamed) {
    struct Row {
        const char *name;
        void (*build)(Build *);
        const char *jobs;
    } rows[] = {
        // The writer is a job itself, the reader the compiler below the other job.
        {"a compiler below a job reads what another job wrote", [](Build *b) { two_jobs(b, 2); },
         "10:11,12 jobs of make (pid 10) that nothing orders: `sh -c 'sleep 0.2; echo > gen.h'` and "
         "`sh -c 'sleep 0.6; cc -c use.c'`\n"},
        {"make runs both programs itself", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make", {"make"});
             b->start(10, 11, 1, "/usr/bin/gen", {"gen"}); b->write(5, 11, "/w/out"); b->end(10, 11);
             b->start(10, 12, 2, "/usr/bin/gen", {"gen"}); b->write(8, 12, "/w/out"); b->end(30, 12);
             b->end(40, 10);
         },
         "10:11,12 both are jobs of make (pid 10) that nothing orders\n"},
        // A sub-make's jobs: the rule that lacks the order is in the sub-make's Makefile.
        {"two jobs of a sub-make", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make", {"make"});
             b->start(10, 11, 1, "/bin/sh", {"sh", "-c", "make -C lib"});
             b->start(11, 12, 2, "/usr/bin/make", {"make", "-C", "lib"});
             b->start(12, 13, 3, "/bin/sh", {"sh", "-c", "./mkconfig > config.h"});
             b->start(13, 14, 4, "/usr/bin/mkconfig", {"./mkconfig"});
             b->write(5, 14, "/w/lib/config.h"); b->end(6, 14); b->end(7, 13);
             b->start(12, 15, 3, "/usr/bin/cc", {"cc", "-c", "lib.c"});
             b->read(8, 15, "/w/lib/config.h"); b->end(9, 15);
             b->end(10, 12); b->end(11, 11); b->end(12, 10);
         },
         "12:13,15 jobs of make (pid 12) that nothing orders: `sh -c './mkconfig > config.h'` and `lib.c`\n"},
        // The background child is still the job's: the job's shell is named.
        {"a job's background child outlives it", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make", {"make"});
             b->start(10, 11, 1, "/bin/sh", {"sh", "-c", "gen &"});  b->start(11, 12, 2, "/usr/bin/gen", {"gen"});
             b->end(3, 11);
             b->start(10, 13, 4, "/usr/bin/cat", {"cat", "gen.h"});  b->read(6, 13, "/w/gen.h"); b->end(7, 13);
             b->write(5, 12, "/w/gen.h"); b->end(8, 12);
             b->end(20, 10);
         },
         "10:11,13 jobs of make (pid 10) that nothing orders: `sh -c 'gen &'` and `cat`\n"},
        // Nothing holds two top-level processes: nothing more to say.
        {"two top-level processes at once", [](Build *b) {
             b->start(0, 10, 0, "/bin/sh", {"sh"});  b->write(1, 10, "/w/f");
             b->start(0, 20, 2, "/bin/cat", {"cat"}); b->read(3, 20, "/w/f"); b->end(4, 20);
             b->end(5, 10);
         },
         "- \n"},
        // Two ordered steps: their jobs are known, but nothing is unordered.
        {"a file two steps produce", [](Build *b) {
             b->start(0, 10, 0, "/usr/bin/make", {"make"});
             b->start(10, 11, 1, "/usr/bin/ar", {"ar"});  b->write(2, 11, "/w/lib.a"); b->end(3, 11);
             b->start(10, 12, 4, "/usr/bin/cp", {"cp"});  b->write(5, 12, "/w/lib.a"); b->end(6, 12);
             b->end(7, 10);
         },
         "10:11,12 \n"},
    };
    for (const Row &row : rows) {
        Build b;
        row.build(&b);
        EXPECT_EQ(b.jobs(), row.jobs) << row.name;
    }
}

// Files most severe first, each file's hazards by kind and time; a file with many of one
// kind keeps a few and counts them all.
TEST(Hazards, GroupedByFileMostSevereFirst) {
    Build b;
    b.start(0, 10, 0, "/usr/bin/make");
    b.start(10, 11, 1, "/bin/sh");
    b.write(2, 11, "/w/a.h");
    b.write(2, 11, "/w/b.h");
    b.start(10, 12, 1, "/bin/sh");
    b.write(3, 12, "/w/b.h");
    const I64 readers = HAZARDS_KEPT_PER_FILE + 8;
    // The later a reader reads, the earlier it starts: the latest are found first.
    for (I64 i = readers; i-- > 0;) b.start(10, 100 + i, 4 + readers - i, "/usr/bin/cc");
    for (I64 i = 0; i < readers; i++) b.read(50 + i, 100 + i, "/w/a.h");
    for (I64 i = 0; i < readers; i++) b.end(100, 100 + i);
    b.end(100, 11);
    b.end(100, 12);
    b.end(110, 10);

    ArenaTemp scratch = scratch_begin(NULL, 0);
    HazardReport report = hazards_find(scratch.arena, &b.c);
    ASSERT_EQ(report.file_count, 2u);
    // b.h: both jobs wrote it, and read nowhere; a.h: read by every compile.
    EXPECT_TRUE(str_equal_cstr(string_set_get(&b.c.strings, report.files[0].path), "/w/b.h"));
    EXPECT_EQ(report.files[0].worst, HAZARD_UNORDERED_WRITES);
    EXPECT_TRUE(str_equal_cstr(string_set_get(&b.c.strings, report.files[1].path), "/w/a.h"));
    EXPECT_EQ(report.files[1].counts[HAZARD_UNORDERED_READ], (U64)readers);
    EXPECT_EQ(report.files[1].hazard_count, (U32)HAZARDS_KEPT_PER_FILE);
    // The earliest reads are kept, in time order.
    for (U32 k = 0; k < report.files[1].hazard_count; k++) EXPECT_LT(report.files[1].hazards[k].second_time, (50 + HAZARDS_KEPT_PER_FILE) * 1000000);
    for (U32 k = 1; k < report.files[1].hazard_count; k++) {
        EXPECT_LE(report.files[1].hazards[k - 1].second_time, report.files[1].hazards[k].second_time);
    }
    EXPECT_EQ(report.counts[HAZARD_UNORDERED_WRITES], 1u);
    EXPECT_EQ(report.counts[HAZARD_UNORDERED_READ], (U64)readers);
    EXPECT_EQ(report.counts[HAZARD_TWO_STEPS], 0u);
    EXPECT_EQ(report.total, (U64)readers + 1);
    // The kinds found, with their counts; none of two steps, so they are not named.
    Str counts = hazard_counts_text(scratch.arena, report.counts);
    EXPECT_EQ(std::string((const char *)counts.ptr, (size_t)counts.count),
              "1 written by two unordered processes, " + std::to_string(readers) +
                  " read without depending on its writer");
    scratch_end(scratch);
}

TEST(Hazards, ProcessesAreNamedByWhatTheyRan) {
    Build b;
    b.start(0, 10, 0, "/bin/sh", {"sh", "-c", "printf '#define N 1\\n' > gen.h"});
    b.start(0, 11, 0, "/bin/sh",
            {"sh", "-c", "for f in one two three four five six seven eight nine ten; do echo $f; done > list"});
    b.start(0, 12, 0, "/usr/bin/cc", {"cc", "-c", "use.c", "-o", "use.o"});
    b.start(12, 13, 1, "/usr/lib/gcc/cc1", {"cc1", "use.c"});
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Process *p[4] = {};
    for (Process *r = b.c.first_root; r; r = r->next_sibling) {
        if (r->pid == 10) p[0] = r;
        if (r->pid == 11) p[1] = r;
        if (r->pid == 12) p[2] = r, p[3] = r->first_child;
    }
    auto text = [&](Process *q) {
        Str s = hazard_process_text(scratch.arena, &b.c, q);
        return std::string((const char *)s.ptr, (size_t)s.count);
    };
    EXPECT_EQ(text(p[0]), "sh -c 'printf '\\''#define N 1\\n'\\'' > gen.h'");
    EXPECT_EQ(text(p[1]), "sh -c 'for f in one two three four five six seven eight nine ten;…'");
    EXPECT_EQ(text(p[2]), "use.c");
    EXPECT_EQ(text(p[3]), "cc1 (for use.c)");
    scratch_end(scratch);
}

// A shell's script is quoted as a shell quotes it: the text shown, given to a real shell,
// is the script again, whatever quotes it holds; a long one is cut after a word.
TEST(Hazards, AShellScriptIsQuotedSoThatItPastesBack) {
    if (access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh to read the quoted scripts back";
    struct Row {
        const char *script;
        const char *shown; // what follows "sh -c "
    } rows[] = {
        {"printf '#define N 1\\n' > gen.h", "'printf '\\''#define N 1\\n'\\'' > gen.h'"},
        {"'", "''\\'''"},
        {"echo it\\'s ''''", "'echo it\\'\\''s '\\'''\\'''\\'''\\'''"},
        {"echo \"$HOME\" `pwd` 'a'\"b\"", "'echo \"$HOME\" `pwd` '\\''a'\\''\"b\"'"},
        {"", "''"},
        // Cut after a word ("ten"), the quotes in the part shown still escaped.
        {"echo 'one two three four five six seven' eight nine ten eleven twelve thirteen",
         "'echo '\\''one two three four five six seven'\\'' eight nine ten…'"},
    };
    for (const Row &row : rows) {
        Build b;
        b.start(0, 10, 0, "/bin/sh", {"sh", "-c", row.script});
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str s = hazard_process_text(scratch.arena, &b.c, b.c.first_root);
        std::string text((const char *)s.ptr, (size_t)s.count);
        scratch_end(scratch);
        EXPECT_EQ(text, std::string("sh -c ") + row.shown) << row.script;
        if (text.find("…") != std::string::npos || text.rfind("sh -c ", 0) != 0) continue;
        // The shell prints its one argument as it received it.
        FILE *shell = popen(("printf %s " + text.substr(6)).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string back;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) back.append(buffer, n);
        EXPECT_EQ(pclose(shell), 0) << text;
        EXPECT_EQ(back, row.script) << text;
    }
}
