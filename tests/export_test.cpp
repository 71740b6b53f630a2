// Black-box tests of `qrl --export-trace` and `qrl --compile-commands`: hand-made
// recordings saved with capture_save, a real build recorded by qrl, and every output read
// back with a strict JSON parser of our own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ipc_socket.h"
#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

// ---- A strict JSON parser (RFC 8259): validates and builds a tree ----------------------

struct Json {
    // NUL comes first and is the default, so a freshly made Json is already the null value. The
    // parser relies on this: for "null" it only checks the word and leaves kind alone.
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text; // STRING: decoded UTF-8; NUMBER: as written
    std::vector<Json> items;
    // Pairs stay in the order of the text, and a repeated key is kept rather than refused. get()
    // then answers with the first one of that name.
    std::vector<std::pair<std::string, Json>> members;

    // The pointer leads into this tree, so it holds only as long as the tree lives and its members
    // stay unchanged. A null result means the key is absent or this value is not an object.
    const Json *get(const std::string &key) const {
        for (auto &m : members) {
            if (m.first == key) return &m.second;
        }
        return nullptr;
    }
    // A missing or wrongly typed member gives a text that names the key, so a failed comparison
    // shows which field was at fault and the test needs no null check first.
    std::string str(const std::string &key) const {
        const Json *v = get(key);
        return v && v->kind == STRING ? v->text : "<missing " + key + ">";
    }
    // The fallback -1e300 equals none of the numbers the tests expect and also fails checks such
    // as "at least 0", so a missing number shows up as a failed expectation instead of a crash.
    double num(const std::string &key) const {
        const Json *v = get(key);
        return v && v->kind == NUMBER ? v->number : -1e300;
    }
};

// A recursive descent parser: value() looks at one byte, picks a rule, and each rule leaves `at`
// just past what it consumed. The text is held by reference and must outlive the parser. After a
// false result `at` and the half-built tree mean nothing, so callers pass the false straight up.
struct JsonParser {
    const std::string &s;
    size_t at = 0;
    std::string error;

    // Returns false so that callers can write `return fail(...)`. Only the first message is kept:
    // as the failure travels outwards, a later and vaguer one cannot replace the byte position
    // where the trouble began.
    bool fail(const std::string &why) {
        if (error.empty()) error = why + " at byte " + std::to_string(at);
        return false;
    }
    void space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) at++;
    }
    bool literal(const char *word) {
        size_t n = strlen(word);
        // compare() clips the range at the end of the text, so a cut-off "tru" is shorter than the
        // word and simply unequal; no separate length check is needed.
        if (s.compare(at, n, word) != 0) return fail("bad literal");
        at += n;
        return true;
    }
    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | cp >> 6), out += (char)(0x80 | (cp & 63));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | cp >> 12), out += (char)(0x80 | (cp >> 6 & 63)), out += (char)(0x80 | (cp & 63));
        } else {
            out += (char)(0xF0 | cp >> 18), out += (char)(0x80 | (cp >> 12 & 63));
            out += (char)(0x80 | (cp >> 6 & 63)), out += (char)(0x80 | (cp & 63));
        }
    }
    bool hex4(unsigned *v) {
        // All four digits must be there before the loop starts, because the loop reads s[at++]
        // without looking at the length again.
        if (at + 4 > s.size()) return fail("short \\u escape");
        *v = 0;
        for (int i = 0; i < 4; i++) {
            char c = s[at++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return fail("bad hex digit");
            *v = *v * 16 + (unsigned)d;
        }
        return true;
    }
    // One raw UTF-8 sequence, strictly valid, copied to out.
    bool utf8(std::string &out) {
        unsigned char c = (unsigned char)s[at];
        int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (n == 0 || at + n > s.size()) return fail("invalid UTF-8");
        // The lead byte gives its low five, four or three bits, and each following byte adds six
        // more. C3 A9 starts as 3 and becomes 3 << 6 | 0x29, which is 0xE9.
        unsigned cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (int i = 1; i < n; i++) {
            unsigned char k = (unsigned char)s[at + i];
            if ((k & 0xC0) != 0x80) return fail("invalid UTF-8");
            cp = cp << 6 | (k & 63);
        }
        // The value is checked once it is assembled, since the bytes alone do not show these
        // cases: a code point written longer than it needs to be, or a surrogate in three bytes.
        // Two-byte forms need no such check because their lead byte starts at C2, whose smallest
        // value is already 0x80.
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return fail("invalid UTF-8");
        out.append(s, at, n);
        at += n;
        return true;
    }
    // Expects `at` on the opening quote and leaves it after the closing one. Text is appended to
    // out, so the caller must pass an empty string. It reads both values and object keys.
    bool string(std::string &out) {
        if (at >= s.size() || s[at] != '"') return fail("expected a string");
        at++;
        for (;;) {
            if (at >= s.size()) return fail("unterminated string");
            unsigned char c = (unsigned char)s[at];
            if (c == '"') {
                at++;
                return true;
            }
            // JSON wants everything below 0x20 escaped, so a raw newline or tab inside a string is
            // an error here. 0x7F is allowed as it stands.
            if (c < 0x20) return fail("raw control character in a string");
            // This has to come before the `at++` below, because utf8() reads the lead byte at `at`
            // and moves past the whole sequence itself.
            if (c >= 0x80) {
                if (!utf8(out)) return false;
                continue;
            }
            at++;
            if (c != '\\') {
                out += (char)c;
                continue;
            }
            if (at >= s.size()) return fail("unterminated escape");
            char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned v;
                if (!hex4(&v)) return false;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    unsigned low;
                    if (s.compare(at, 2, "\\u") != 0) return fail("lone high surrogate");
                    at += 2;
                    // When hex4() itself failed, its own message is already recorded and this
                    // fail() does not overwrite it.
                    if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail("bad low surrogate");
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    return fail("lone low surrogate");
                }
                put_utf8(out, v);
            } break;
            default: return fail("bad escape");
            }
        }
    }
    bool number(Json &v) {
        size_t start = at;
        if (at < s.size() && s[at] == '-') at++;
        // A leading zero must stand alone. For "01" the number ends after the 0, and the 1 is then
        // refused by whoever called, which expects a comma, a closing bracket or the end of the
        // text.
        if (at < s.size() && s[at] == '0') {
            at++;
        } else if (at < s.size() && s[at] >= '1' && s[at] <= '9') {
            while (at < s.size() && isdigit((unsigned char)s[at])) at++;
        } else {
            return fail("bad number");
        }
        if (at < s.size() && s[at] == '.') {
            at++;
            if (at >= s.size() || !isdigit((unsigned char)s[at])) return fail("bad fraction");
            while (at < s.size() && isdigit((unsigned char)s[at])) at++;
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            at++;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) at++;
            if (at >= s.size() || !isdigit((unsigned char)s[at])) return fail("bad exponent");
            while (at < s.size() && isdigit((unsigned char)s[at])) at++;
        }
        v.kind = Json::NUMBER;
        // The spelling is kept beside the value so that tests can compare the exact digits
        // written, such as "4000001.500", which a double would lose.
        v.text = s.substr(start, at - start);
        v.number = strtod(v.text.c_str(), nullptr);
        return true;
    }
    bool value(Json &v, int depth) {
        // Bounds the recursion, so that deeply nested output ends in a failure message instead of
        // using up the stack. The outermost value has depth 0.
        if (depth > 64) return fail("nested too deep");
        space();
        if (at >= s.size()) return fail("unexpected end");
        char c = s[at];
        if (c == '{') {
            v.kind = Json::OBJECT;
            at++;
            space();
            // The empty object is settled before the loop. Inside the loop a member must follow
            // every comma, so {"a":1,} fails at the closing brace with "expected a string".
            if (at < s.size() && s[at] == '}') return at++, true;
            for (;;) {
                space();
                std::pair<std::string, Json> m;
                if (!string(m.first)) return false;
                space();
                if (at >= s.size() || s[at] != ':') return fail("expected ':'");
                at++;
                if (!value(m.second, depth + 1)) return false;
                v.members.push_back(std::move(m));
                space();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                if (at < s.size() && s[at] == '}') return at++, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = Json::ARRAY;
            at++;
            space();
            if (at < s.size() && s[at] == ']') return at++, true;
            for (;;) {
                // The element is added first and parsed in place. The reference from back() stays
                // good during the recursion, because nested calls add only to the element's own
                // vectors and not to this one.
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
                space();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                if (at < s.size() && s[at] == ']') return at++, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = Json::STRING;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = Json::BOOL;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') return literal("null");
        // Whatever starts no other kind of value ends up here, so a stray character, or the
        // bracket after a trailing comma in an array, is reported as "bad number".
        return number(v);
    }
};

// The document, or a failure naming what is wrong.
static ::testing::AssertionResult parse_json(const std::string &text, Json *out) {
    JsonParser parser{text, 0, ""};
    if (!parser.value(*out, 0)) return ::testing::AssertionFailure() << parser.error;
    // White space after the value, such as a final newline, is accepted. Anything else means that
    // the output holds more than one document or was written twice.
    parser.space();
    if (parser.at != text.size()) return ::testing::AssertionFailure() << "text after the value at " << parser.at;
    return ::testing::AssertionSuccess();
}

// ---- Running qrl -------------------------------------------------------------------------


static std::vector<std::string> directory_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened ends the loop at once and gives an empty list. The names
    // come in whatever order readdir has them, so callers sort them or put them in a map before
    // comparing.
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d) closedir(d);
    return names;
}

// Runs an export of a recording into `out`, which says nothing, and parses what it wrote.
static ::testing::AssertionResult exported_from(const char *option, const std::string &out, const std::string &recording,
                                                Json *doc) {
    // Success means more than status 0: a single word on either stream makes the export fail. The
    // file is read only after qrl has ended.
    QrlRun r = test_run_qrl({option, out, recording});
    if (r.status != 0 || r.err != "" || r.out != "") {
        return ::testing::AssertionFailure() << option << " exited with " << r.status << ": " << r.err << r.out;
    }
    return parse_json(test_read_file(out), doc);
}

// Each test fills `c` with events, calls save() to write them to `recording`, and then runs qrl on
// that file. Events added after save() do not reach the export. Recording and output lie in a
// directory of the test's own, which lets tests list it to find leftover files.
struct Export : ::testing::Test {
    Capture c;
    std::string dir, recording, out;
    void SetUp() override {
        capture_init(&c);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qrl-export-test-XXXXXX";
        dir = mkdtemp(pattern);
        recording = dir + "/build.qrl";
        out = dir + "/out.json";
    }
    void TearDown() override {
        capture_free(&c);
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    // Inside the fixture and its tests these members hide the C library functions called fork and
    // exit. Code that needs the real fork() has to stand outside the fixture, as the pipe helper
    // further down does.
    void fork(I64 t, I64 parent, I64 child) { add(test_fork(t, parent, child)); }
    void exec(I64 t, I64 pid, const char *exe, std::initializer_list<const char *> args, const char *cwd = "/src") {
        add(test_exec(&c, t, pid, exe, args, cwd));
    }
    // The status is in the form that wait() reports: the exit code sits in the high byte and a
    // signal number in the low bits. 3 << 8 is exit 3, while a plain 9 is death by signal 9.
    void exit(I64 t, I64 pid, I64 status) { add(test_exit(t, pid, status)); }
    void save() { ASSERT_EQ(capture_save(Str{(U8 *)recording.c_str(), (I64)recording.size()}, &c), 0); }

    // A failed ASSERT leaves only this helper and not the test that called it; the test is then
    // marked as failed but runs on with doc as the parser left it.
    void exported(const char *option, Json *doc) { ASSERT_TRUE(exported_from(option, out, recording, doc)); }
};

// One second in nanoseconds, the unit of the event times. The trace counts microseconds, so a
// difference of 1 * S is written there as 1000000, and 1500 ns as 1.500.
static const I64 S = 1000000000ll;

// A compile entry's arguments, joined by spaces.
static std::string joined_arguments(const Json &entry) {
    std::string joined;
    const Json *arguments = entry.get("arguments");
    // An entry without arguments gives an empty string. The conditional yields a temporary copy of
    // the list, which the range loop keeps alive until it ends.
    for (const Json &a : arguments ? arguments->items : std::vector<Json>{}) joined += (joined.empty() ? "" : " ") + a.text;
    return joined;
}

// The pointers lead into doc and keep the order of the file. The document must outlive the result
// and stay unchanged, so a temporary must not be passed.
static std::vector<const Json *> events_of(const Json &doc, const std::string &phase) {
    std::vector<const Json *> found;
    const Json *events = doc.get("traceEvents");
    if (!events) return found;
    for (const Json &e : events->items) {
        if (e.str("ph") == phase) found.push_back(&e);
    }
    return found;
}

// make (10) runs cc a.c (11), sh then cc b.c (12, exit 3), cc c.c (13, killed), clang++ d.cpp
// (14, collapsed: its front end 15 is folded into its row), 16 (still running at the end) and
// 17 (a fork ended by a hangup at once, which the timeline hides).
TEST_F(Export, TraceLaysOutEveryShownProcessOnItsRow) {
    fork(1 * S, 1, 10);
    exec(1 * S + 1000, 10, "/usr/bin/make", {"make", "-j2"});
    // Events are added process by process and not by time: the fork of 12 at 3 s comes after the
    // exit of 11 at 4 s. The expected rows therefore follow from the times, not from the order of
    // adding.
    fork(2 * S, 10, 11);
    exec(2 * S + 500, 11, "/usr/bin/cc", {"cc", "-c", "a.c", "-o", "a.o"});
    add(test_file(&c, 2 * S + 600, 11, "/src/a.c", true, false));
    add(test_file(&c, 2 * S + 700, 11, "/src/a.o", false, true));
    exit(4 * S, 11, 0);
    fork(3 * S, 10, 12);
    exec(3 * S + 500, 12, "/bin/sh", {"sh", "-c", "cc -c b.c"});
    exec(3 * S + S / 2, 12, "/usr/bin/cc", {"cc", "-c", "b.c"});
    exit(6 * S, 12, 3 << 8);
    // The odd 1500 ns test the fraction. The recording starts at 1 s, so this process begins at
    // 4000001.500 microseconds, and with its end at 5.5 s it lasts 499998.500.
    fork(5 * S + 1500, 10, 13);
    exec(5 * S + 2000, 13, "/usr/bin/cc", {"cc", "-c", "c.c"});
    exit(5 * S + S / 2, 13, 9);
    fork(6 * S + S / 2, 10, 14);
    exec(6 * S + S / 2 + 100, 14, "/usr/bin/clang++", {"clang++", "-c", "d.cpp"});
    fork(6 * S + 6 * S / 10, 14, 15);
    exec(6 * S + 6 * S / 10 + 100, 15, "/usr/bin/clang++", {"clang++", "-cc1", "d.cpp"});
    exit(7 * S, 15, 0);
    exit(7 * S + S / 5, 14, 0);
    // It neither execs nor exits. Its name therefore has to come from its parent, and its slice
    // runs to the last event at 8 s, which makes 0.5 s.
    fork(7 * S + S / 2, 10, 16);
    fork(7 * S + S / 2 + 1, 10, 17);
    // Status 1 is signal 1, the hangup, and not exit code 1. With this fork hidden and 15 folded
    // into 14, the eight recorded processes leave six complete events.
    exit(7 * S + S / 2 + 2, 17, 1);
    exit(8 * S, 10, 0);
    save();

    Json doc;
    exported("--export-trace", &doc);
    // Every event has the fields a reader may take for granted.
    for (const Json &e : doc.get("traceEvents")->items) {
        for (const char *field : {"name", "cat", "ph", "pid", "tid", "args"}) {
            EXPECT_TRUE(e.get(field)) << field << " missing in " << e.str("name");
        }
        if (e.str("ph") == "M") {
            EXPECT_EQ(e.str("cat"), "__metadata") << e.str("name");
        }
    }
    ASSERT_EQ(doc.kind, Json::OBJECT);
    EXPECT_EQ(doc.str("displayTimeUnit"), "ms");

    // The rows: make on the first; a.c, then c.c, d.cpp and 16 as each row frees; b.c below.
    struct Expected {
        // The recorded pid, used to find the event through its args; the event's own pid field is
        // something else and is 1 for each of them.
        I64 pid;
        const char *name, *cat, *exit;
        const char *ts, *dur; // microseconds since the first event, as written
        // Rows are reused once free, lowest first. a.c holds row 2 from 2 s to 4 s, so b.c at 3 s
        // has to go to row 3. c.c starts at 5 s and finds row 2 free again, as do d.cpp at 6.5 s
        // and process 16 at 7.5 s.
        int tid;
    } expected[] = {
        {10, "make", "process", "exit 0", "0", "7000000", 1},
        {11, "a.c", "process", "exit 0", "1000000", "2000000", 2},
        {12, "b.c", "process,failed", "exit 3", "2000000", "3000000", 3},
        {13, "c.c", "process,signaled", "signal 9", "4000001.500", "499998.500", 2},
        {14, "d.cpp", "process", "exit 0", "5500000", "700000", 2},
        {16, "fork of make", "process,unfinished", "running", "6500000", "500000", 2},
    };
    std::vector<const Json *> complete = events_of(doc, "X");
    ASSERT_EQ(complete.size(), std::size(expected));
    for (const Expected &x : expected) {
        const Json *e = nullptr;
        for (const Json *candidate : complete) {
            const Json *args = candidate->get("args");
            if (args && args->num("pid") == (double)x.pid) e = candidate;
        }
        ASSERT_TRUE(e) << "no complete event for pid " << x.pid;
        for (const char *field : {"ts", "dur"}) EXPECT_TRUE(e->get(field)) << field << " missing for pid " << x.pid;
        EXPECT_EQ(e->str("name"), x.name);
        EXPECT_EQ(e->str("cat"), x.cat) << x.pid;
        // Compares the digits as written and not the value: whole microseconds must have no
        // fraction, and others exactly three decimals.
        EXPECT_EQ(e->get("ts")->text, x.ts) << x.pid;
        EXPECT_EQ(e->get("dur")->text, x.dur) << x.pid;
        EXPECT_EQ(e->num("pid"), 1);
        EXPECT_EQ(e->num("tid"), x.tid) << x.pid;
        EXPECT_EQ(e->get("args")->str("exit"), x.exit) << x.pid;
    }
    // Index 1 is process 11, which relies on the complete events being written in the order of the
    // table above.
    const Json *a_args = complete[1]->get("args");
    EXPECT_EQ(a_args->str("executable"), "/usr/bin/cc");
    EXPECT_EQ(a_args->str("cwd"), "/src");
    EXPECT_EQ(a_args->str("command"), "cc -c a.c -o a.o");
    // One read and one write come from the two file events added for a.c and a.o.
    EXPECT_EQ(a_args->num("files_read"), 1);
    EXPECT_EQ(a_args->num("files_written"), 1);

    // The second exec of 12 is an instant on its row; the exec that gave it its program is not.
    std::vector<const Json *> instants = events_of(doc, "i");
    ASSERT_EQ(instants.size(), 1u);
    EXPECT_EQ(instants[0]->str("name"), "b.c");
    EXPECT_EQ(instants[0]->str("s"), "t");
    // The second exec is at 3.5 s and the recording starts at 1 s, which gives 2.5 s. Its args
    // carry the command of that exec, no longer the one of the shell before it.
    EXPECT_EQ(instants[0]->get("ts")->text, "2500000");
    EXPECT_EQ(instants[0]->num("tid"), 3);
    EXPECT_EQ(instants[0]->get("args")->str("command"), "cc -c b.c");

    // The process is named "build"; four rows (make's block: its row, two, a spare one).
    std::map<double, std::string> thread_names;
    std::string process_name;
    for (const Json *m : events_of(doc, "M")) {
        if (m->str("name") == "thread_name") thread_names[m->num("tid")] = m->get("args")->str("name");
        if (m->str("name") == "process_name") process_name = m->get("args")->str("name");
    }
    EXPECT_EQ(process_name, "build");
    EXPECT_EQ(thread_names, (std::map<double, std::string>{{1, "row 1"}, {2, "row 2"}, {3, "row 3"}, {4, "row 4"}}));

    // No costs in this recording: no processors busy, no cost in any args.
    EXPECT_TRUE(events_of(doc, "C").empty());
    for (const Json *e : complete) EXPECT_FALSE(e->get("args")->get("cpu_user_ns")) << e->str("name");
}

// ---- The critical path and the costs in the trace ---------------------------------------------

// The complete event on `tid` whose slice holds `ts` strictly inside, when exactly one does.
static const Json *slice_around(const Json &doc, double tid, double ts, std::string *why) {
    const Json *found = nullptr;
    int count = 0;
    for (const Json *x : events_of(doc, "X")) {
        if (x->num("tid") != tid) continue;
        double begin = x->num("ts"), end = begin + x->num("dur");
        // Both ends are excluded. A slice from 1000000 that lasts 2000000 holds 2000000, but not
        // 1000000 or 3000000. Where two slices touch on a row, a flow at the shared moment would
        // belong to neither for certain.
        if (begin < ts && ts < end) {
            found = x;
            count++;
        }
    }
    for (const Json *i : events_of(doc, "i")) {
        if (i->num("tid") == tid && i->num("ts") == ts) count++; // an instant there would be a slice too
    }
    if (count != 1) *why = std::to_string(count) + " slices around " + std::to_string(ts) + " on row " + std::to_string(tid);
    return count == 1 ? found : nullptr;
}

// Pids are doubles because they come straight from JSON numbers. `file` is empty when the flow's
// args carry no file.
struct TraceFlow {
    double from_pid, to_pid;
    std::string link, file;
};

// The flows of the trace as the reader binds them: an "s" and an "f" of each id, both
// named and categorised alike, the "f" later and bound to its enclosing slice, each
// strictly inside exactly one slice of its row. A failure says what is wrong.
static ::testing::AssertionResult trace_flows(const Json &doc, std::vector<TraceFlow> *out) {
    // Ordered by id, so the flows come out in rising id whatever their place in the file. The test
    // with hand-made events compares them by index and depends on this.
    std::map<double, std::pair<const Json *, const Json *>> by_id;
    for (const char *phase : {"s", "f"}) {
        for (const Json *e : events_of(doc, phase)) {
            auto &pair = by_id[e->num("id")];
            // A reference to the stored pointer: the check sees whether this half of the id is
            // already taken, and the assignment then fills it in the map.
            const Json *&slot = *phase == 's' ? pair.first : pair.second;
            if (slot) return ::testing::AssertionFailure() << "two '" << phase << "' of id " << e->num("id");
            slot = e;
        }
    }
    for (auto &[id, pair] : by_id) {
        const Json *s = pair.first, *f = pair.second;
        if (!s || !f) return ::testing::AssertionFailure() << "flow " << id << " lacks its " << (s ? "end" : "start");
        if (s->str("name") != f->str("name") || s->str("cat") != f->str("cat")) {
            return ::testing::AssertionFailure() << "flow " << id << ": name or category differ";
        }
        if (f->str("bp") != "e") return ::testing::AssertionFailure() << "flow " << id << ": no \"bp\":\"e\"";
        // Equal times are refused as well, and so is a flow whose start has no ts at all only if
        // its end has none either; written this way, the test demands a strictly later end.
        if (!(s->num("ts") < f->num("ts"))) return ::testing::AssertionFailure() << "flow " << id << " goes back in time";
        std::string why;
        const Json *from = slice_around(doc, s->num("tid"), s->num("ts"), &why);
        const Json *to = slice_around(doc, f->num("tid"), f->num("ts"), &why);
        if (!from || !to) return ::testing::AssertionFailure() << "flow " << id << ": " << why;
        const Json *args = f->get("args");
        // The pids are those of the slices found around both ends and not something the flow
        // states about itself. This shows where a reader would really attach the arrow.
        out->push_back({from->get("args")->num("pid"), to->get("args")->num("pid"), args ? args->str("link") : "",
                        args && args->get("file") ? args->str("file") : ""});
    }
    return ::testing::AssertionSuccess();
}

// The processors busy counter: (ts, value) in the order written, which must be the order
// of time, each value a number of at least 0.
static ::testing::AssertionResult trace_busy(const Json &doc, std::vector<std::pair<double, double>> *out) {
    for (const Json *c : events_of(doc, "C")) {
        const Json *busy = c->get("args") ? c->get("args")->get("busy") : nullptr;
        if (c->str("name") != "processors" || !busy || busy->kind != Json::NUMBER || busy->number < 0) {
            return ::testing::AssertionFailure() << "a counter event that is not processors busy";
        }
        // Two samples at the same moment are allowed; only a step back in time is refused.
        if (!out->empty() && c->num("ts") < out->back().first) return ::testing::AssertionFailure() << "counter out of order";
        out->push_back({c->num("ts"), busy->number});
    }
    return ::testing::AssertionSuccess();
}

// make (10) forks gen (11), which writes gen.h, and watch (13), which reads it after gen
// ended and runs on (gen execs again where its flows would be); then a fork the timeline
// hides (14, hung up at once) and serve (15), still running when make ends. The path:
// make, gen, watch (by the file), make, the hidden fork, make, serve, make; the hidden
// fork has no slice, so its steps join make's.
TEST_F(Export, TraceLinksTheCriticalPathAndCountsProcessorsBusy) {
    // The costs are pushed into the capture first, and the exit event then carries what that call
    // returned. The five values are user time, system time, peak memory, bytes read and bytes
    // written, as the table of costs below shows. -1 stands for unknown and must leave no key,
    // while 0 is a known cost and is written.
    auto exit_costing = [&](I64 t, I64 pid, ProcessResources r) {
        CaptureEvent e = test_exit(t, pid, 0);
        e.exit.resources = capture_push_resources(&c, &r);
        add(e);
    };
    // Starting at time 0 makes trace times equal to event times: 2 * S here is 2000000 there.
    fork(0, 1, 10);
    exec(0, 10, "/usr/bin/make", {"make"});
    fork(1 * S, 10, 11);
    exec(1 * S, 11, "/usr/bin/gen", {"gen"});
    // Execs where the flows through gen would go, at the middle of its share: instants
    // there, which the flows keep clear of.
    exec(2 * S, 11, "/usr/bin/gen", {"gen", "--again"});
    exec(2 * S + 1, 11, "/usr/bin/gen", {"gen", "--once more"});
    fork(1 * S, 10, 13);
    exec(1 * S, 13, "/usr/bin/watch", {"watch"});
    add(test_file(&c, 2 * S + S / 2, 11, "/w/gen.h", false, true));
    exit_costing(3 * S, 11, {2 * S, 0, 10 << 20, 100, 4096});
    // watch reads the file at 3.2 s, after gen wrote it at 2.5 s and ended at 3 s. This pair of
    // events is what makes the path step from gen to watch by the file, although neither is the
    // other's parent.
    add(test_file(&c, 3 * S + S / 5, 13, "/w/gen.h", true, false));
    exit_costing(9 * S, 13, {2 * S, 1 * S, -1, -1, -1});
    fork(9 * S + S / 5, 10, 14);
    exit(9 * S + 3 * S / 10, 14, 1);
    fork(9 * S + S / 2, 10, 15);
    exec(9 * S + S / 2, 15, "/usr/bin/serve", {"serve"});
    // make's costs are zero but known, so they appear in its args and add nothing to the counter.
    // serve has no exit at all, so its costs stay unknown.
    exit_costing(10 * S, 10, {0, 0, 2 << 20, -1, -1});
    save();

    Json doc;
    exported("--export-trace", &doc);
    std::vector<TraceFlow> flows;
    ASSERT_TRUE(trace_flows(doc, &flows));
    struct Link {
        double from, to;
        const char *link, *file;
    } expected[] = {
        {10, 11, "fork", ""}, {11, 13, "file", "/w/gen.h"}, {13, 10, "child", ""}, {10, 15, "fork", ""}, {15, 10, "child", ""},
    };
    // The visible path make, gen, watch, make, serve, make has five steps, and each gives one
    // flow. The hidden fork between watch and serve adds none.
    ASSERT_EQ(flows.size(), std::size(expected));
    for (size_t i = 0; i < flows.size(); i++) {
        EXPECT_EQ(flows[i].from_pid, expected[i].from) << i;
        EXPECT_EQ(flows[i].to_pid, expected[i].to) << i;
        EXPECT_EQ(flows[i].link, expected[i].link) << i;
        EXPECT_EQ(flows[i].file, expected[i].file) << i;
    }

    // The known costs in each complete event's args, and nothing for what is unknown.
    struct Costs {
        double pid;
        std::vector<std::pair<const char *, double>> known;
    } costs[] = {
        {10, {{"cpu_user_ns", 0}, {"cpu_system_ns", 0}, {"peak_rss_bytes", 2 << 20}}},
        {11, {{"cpu_user_ns", 2e9}, {"cpu_system_ns", 0}, {"peak_rss_bytes", 10 << 20}, {"read_bytes", 100}, {"written_bytes", 4096}}},
        {13, {{"cpu_user_ns", 2e9}, {"cpu_system_ns", 1e9}}},
        {15, {}},
    };
    std::vector<const Json *> complete = events_of(doc, "X");
    EXPECT_EQ(complete.size(), 4u);
    for (const Costs &k : costs) {
        const Json *args = nullptr;
        for (const Json *x : complete) {
            if (x->get("args")->num("pid") == k.pid) args = x->get("args");
        }
        ASSERT_TRUE(args) << k.pid;
        // Goes through all five keys for each process, so a key that should be absent is checked
        // as firmly as one that should be there.
        for (const char *key : {"cpu_user_ns", "cpu_system_ns", "peak_rss_bytes", "read_bytes", "written_bytes"}) {
            auto known = std::find_if(k.known.begin(), k.known.end(), [&](auto &kv) { return strcmp(kv.first, key) == 0; });
            if (known == k.known.end()) EXPECT_FALSE(args->get(key)) << k.pid << " " << key;
            else EXPECT_EQ(args->num(key), known->second) << k.pid << " " << key;
        }
    }

    // gen keeps a processor busy from 1 s to 3 s, watch 3 s of 8 s from 1 s to 9 s.
    std::vector<std::pair<double, double>> busy;
    ASSERT_TRUE(trace_busy(doc, &busy));
    ASSERT_FALSE(busy.empty());
    // The counter is a step function: the value at a moment is that of the last sample at or
    // before it. -1 means that no sample comes so early, which no valid counter value can match.
    auto busy_at = [&](double us) {
        double value = -1;
        for (auto &[ts, v] : busy) {
            if (ts <= us) value = v;
        }
        return value;
    };
    EXPECT_EQ(busy_at(500000), 0);
    // At 2 s both run: gen used 2 s of processor time in its 2 s, which is 1, and watch 2 s + 1 s
    // in its 8 s, which is 0.375. Both fractions are exact in binary, so the plain comparison
    // holds.
    EXPECT_EQ(busy_at(2000000), 1.375);
    EXPECT_EQ(busy_at(5000000), 0.375);
    EXPECT_EQ(busy_at(9500000), 0);
    // The last sample falls on the end of the recording and brings the counter back to 0, so the
    // graph does not stop at a stale height.
    EXPECT_EQ(busy.back(), (std::pair<double, double>{10000000, 0}));
}

// Quotes, backslashes, control characters and bytes that are not UTF-8 anywhere in a
// recording: both exports stay valid JSON and keep every valid character.
TEST_F(Export, AnyBytesGiveValidJson) {
    // Holds several ways of not being UTF-8: bytes that cannot occur at all, a three-byte sequence
    // cut short, an overlong form and an encoded surrogate. The é and the four-byte character at
    // the end are valid and have to survive.
    const char *weird = "q\"b\\s\x01\x1f\n\t\x7f caf\xC3\xA9 \xFF\xFE \xE2\x82 \xC0\xAF \xED\xA0\x80 \xF0\x9F\x98\x80";
    fork(1 * S, 1, 10);
    exec(1 * S + 10, 10, "/usr/bin/cc", {"cc", "-c", "we\"ird\\\x01\xFF.c", "-o", weird}, weird);
    add(test_file(&c, 1 * S + 20, 10, weird, true, true));
    exit(2 * S, 10, 0);
    // Random bytes, the same every run.
    unsigned seed = 12345;
    std::vector<std::string> texts;
    for (int k = 0; k < 200; k++) {
        std::string t;
        // Unsigned arithmetic wraps, so the sequence is the same on every run. The shift leaves 0
        // to 65535, which keeps the remainder from being negative, and the length is 1 to 24
        // bytes.
        int n = 1 + (int)((seed = seed * 1103515245u + 12345u) >> 16) % 24;
        for (int i = 0; i < n; i++) t += (char)((seed = seed * 1103515245u + 12345u) >> 16);
        texts.push_back(t);
    }
    // Each of the 100 rounds adds a process and a child of it, using two neighbouring texts. A
    // text may hold a zero byte, and since it is passed as a C string it then ends there.
    for (int k = 0; k < 200; k += 2) {
        fork(3 * S + k, 1, 100 + k);
        exec(3 * S + k, 100 + k, texts[k].c_str(), {"cc", "-c", (texts[k + 1] + ".c").c_str(), texts[k].c_str()},
             texts[k + 1].c_str());
        fork(3 * S + k + 1, 100 + k, 1000 + k);
        exec(3 * S + k + 1, 1000 + k, texts[k + 1].c_str(), {texts[k].c_str()});
    }
    save();

    Json trace;
    exported("--export-trace", &trace);
    const Json *first = events_of(trace, "X")[0];
    // Each byte that is not part of valid UTF-8 becomes one U+FFFD, written here as EF BF BD. The
    // cut-off pair E2 82 gives two of them and the surrogate's ED A0 80 gives three.
    const char *decoded = "q\"b\\s\x01\x1f\n\t\x7f caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
                          "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80";
    EXPECT_EQ(first->get("args")->str("cwd"), decoded);
    // One process from the hand-written command and 200 from the rounds: none may be dropped for
    // its odd name.
    EXPECT_EQ(events_of(trace, "X").size(), 201u);

    Json commands;
    exported("--compile-commands", &commands);
    ASSERT_EQ(commands.kind, Json::ARRAY);
    // Only the first entry is fixed, as it comes from the known command. How many of the random
    // commands yield an entry is left open.
    ASSERT_GE(commands.items.size(), 1u);
    EXPECT_EQ(commands.items[0].str("file"), "we\"ird\\\x01\xEF\xBF\xBD.c");
    EXPECT_EQ(commands.items[0].str("directory"), decoded);
    EXPECT_EQ(commands.items[0].str("output"), decoded);
}

TEST_F(Export, CompileCommandsHoldOneEntryPerCompiledSource) {
    I64 pid = 20;
    // Gives each command a new pid as a child of make, counting up from 20. The runs are whole
    // seconds apart and last 2 ns, so they do not overlap and their order is plain.
    auto run = [&](I64 t, const char *cwd, const char *exe, std::initializer_list<const char *> args) {
        fork(t, 10, pid);
        exec(t + 1, pid, exe, args, cwd);
        exit(t + 2, pid, 0);
        pid++;
    };
    fork(1 * S, 1, 10);
    exec(1 * S + 1, 10, "/usr/bin/make", {"make"}, "/proj");
    run(2 * S, "/proj", "/usr/bin/cc", {"cc", "-c", "a.c", "-o", "a.o"});
    run(3 * S, "/proj", "/usr/bin/cc", {"cc", "-c", "b.c"});
    // The same source in the same directory again: one entry remains, and it is the later command
    // with -DSECOND.
    run(4 * S, "/proj", "/usr/bin/cc", {"cc", "-DSECOND", "-c", "b.c"});
    run(5 * S, "/proj", "/usr/bin/cc", {"cc", "a.o", "b.o", "-o", "app"});       // a link: no entry
    run(6 * S, "/proj", "/usr/bin/cc", {"cc", "-E", "a.c"});                     // preprocessing only
    run(7 * S, "/proj/sub", "/usr/bin/cc", {"cc", "-c", "/abs/x.c", "-o", "x.o"}); // absolute as given
    run(8 * S, "/proj/d1", "/usr/bin/x86_64-linux-gnu-gcc-12", {"x86_64-linux-gnu-gcc-12", "-c", "main.c"});
    // main.c was also compiled in /proj/d1, and both entries stay, since a source is told apart by
    // its directory too. inc.c belongs to -I and must not be taken for a second source.
    run(9 * S, "/proj/d2", "/usr/bin/g++", {"g++", "-I", "inc.c", "-c", "main.c", "-o", "main.o"});
    // It names a.c in /proj, which already has an entry. If it counted as a compile, it would show
    // in place of the cc command expected for a.c.
    run(10 * S, "/proj", "/usr/bin/clang", {"clang", "-cc1", "-emit-obj", "a.c"}); // clang's front end
    run(11 * S, "/proj", "/usr/bin/ld", {"ld", "a.o", "-o", "app"});
    // Several sources, or a link as well: each source's own compile, with -c and no -o.
    run(12 * S, "/m", "/usr/bin/cc", {"cc", "-O2", "-o", "prog", "m1.c", "m2.c", "lib.a", "-lm"});
    run(13 * S, "/m", "/usr/bin/cc", {"cc", "-c", "-Wall", "m3.c", "m4.c"});
    // The output name may be joined to -o; "-oone" has to be dropped as a whole, just as the two
    // separate words are.
    run(14 * S, "/m", "/usr/bin/cc", {"cc", "-oone", "m5.c"});
    // One source and no link, so the command stays as it was: no -c is added, and the -o remains
    // along with its output.
    run(15 * S, "/m", "/usr/bin/cc", {"cc", "-fsyntax-only", "m6.c", "-o", "m6.o"});
    exit(16 * S, 10, 0);
    save();

    Json doc;
    exported("--compile-commands", &doc);
    ASSERT_EQ(doc.kind, Json::ARRAY);
    struct Entry {
        std::string directory, file, output, arguments;
    };
    std::vector<Entry> got;
    for (const Json &e : doc.items) {
        // An absent output is a valid answer and gets a mark of its own, while a missing directory
        // or file shows up as the text that str() returns.
        got.push_back({e.str("directory"), e.str("file"), e.get("output") ? e.str("output") : "(none)", joined_arguments(e)});
    }
    std::vector<Entry> expected = {
        {"/proj", "a.c", "a.o", "cc -c a.c -o a.o"},
        {"/proj", "b.c", "(none)", "cc -DSECOND -c b.c"},
        {"/proj/sub", "/abs/x.c", "x.o", "cc -c /abs/x.c -o x.o"},
        {"/proj/d1", "main.c", "(none)", "x86_64-linux-gnu-gcc-12 -c main.c"},
        {"/proj/d2", "main.c", "main.o", "g++ -I inc.c -c main.c -o main.o"},
        {"/m", "m1.c", "(none)", "cc -c -O2 m1.c -lm"},
        {"/m", "m2.c", "(none)", "cc -c -O2 m2.c -lm"},
        {"/m", "m3.c", "(none)", "cc -c -Wall m3.c"},
        {"/m", "m4.c", "(none)", "cc -c -Wall m4.c"},
        {"/m", "m5.c", "(none)", "cc -c m5.c"},
        {"/m", "m6.c", "m6.o", "cc -fsyntax-only m6.c -o m6.o"},
    };
    ASSERT_EQ(got.size(), expected.size()) << test_read_file(out);
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(got[i].directory, expected[i].directory) << i;
        EXPECT_EQ(got[i].file, expected[i].file) << i;
        EXPECT_EQ(got[i].output, expected[i].output) << i;
        EXPECT_EQ(got[i].arguments, expected[i].arguments) << i;
    }
}

TEST_F(Export, FailuresAreSaidAndLeaveNoFile) {
    fork(1 * S, 1, 10);
    // Enough compiles that the trace is larger than the file size limit set in the last row, so
    // that the write breaks off after it has begun.
    for (int i = 0; i < 300; i++) {
        fork(1 * S + i, 10, 100 + i);
        exec(1 * S + i, 100 + i, "/usr/bin/cc", {"cc", "-c", "some/longer/path/to/a/source.c", "-o", "x.o"});
    }
    save();
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0755), 0);
    struct Row {
        std::vector<std::string> args;
        // 1 is for a file that cannot be read or written, 2 for a wrong number of arguments.
        int status;
        std::string err;
        // Shell text placed before the qrl command. In the last row it ignores the signal sent at
        // the size limit; otherwise the signal would end qrl, and it could not report the failed
        // write itself.
        std::string prefix;
    } rows[] = {
        {{"--export-trace", out, dir + "/missing.qrl"}, 1, "qrl: cannot open '" + dir + "/missing.qrl': No such file or directory\n", ""},
        {{"--compile-commands", out, dir}, 1, "qrl: cannot open '" + dir + "': it is a directory\n", ""},
        {{"--export-trace", dir + "/adir", recording}, 1, "qrl: cannot write '" + dir + "/adir': it is a directory\n", ""},
        {{"--compile-commands", dir + "/no/such/out.json", recording}, 1,
         "qrl: cannot write '" + dir + "/no/such/out.json': cannot create a file in '" + dir + "/no/such/': No such file or directory\n", ""},
        {{"--export-trace", out}, 2, "qrl: --export-trace takes an output file and a recording file (see qrl --help)\n", ""},
        {{"--compile-commands", out, recording, "extra"}, 2, "qrl: --compile-commands takes an output file and a recording file (see qrl --help)\n", ""},
        // A write that fails half way (the file size limit): the old file stays as it was.
        {{"--export-trace", out, recording}, 1, "qrl: cannot write '" + out + "': File too large\n", "trap '' XFSZ; ulimit -f 16; "},
    };
    // Each row, including those that name another output, must leave this text in place. An export
    // that emptied the file before it was sure of success would be found here.
    test_write_file(out, "previous");
    for (const Row &row : rows) {
        QrlRun r = test_run_qrl(row.args, row.prefix);
        EXPECT_EQ(r.status, row.status) << row.args[0] << " " << row.args[1];
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(test_read_file(out), "previous");
    }
    // The three names are all that may be left, so a temporary file abandoned beside the output by
    // any of the failures would show up.
    std::vector<std::string> left = directory_entries(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"adir", "build.qrl", "out.json"}));
}

// Runs qrl with a non-blocking pipe as its standard output, read only after `delay_us`;
// what it wrote there, its exit status in `status`.
static std::string qrl_into_late_nonblocking_pipe(const std::vector<std::string> &args, const std::string &err_file,
                                                  useconds_t delay_us, int *status) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    // The flag belongs to the open pipe end and is therefore still set after the child has moved
    // it to its standard output. The read end is not affected, so the reads below still wait for
    // data.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The array is built before the fork and points into args and a literal. Both outlive the
    // exec, and the list has to end with a null pointer.
    std::vector<char *> argv = {(char *)QRL_BUILD_DIR "/qrl"};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fds[1], 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        // Reached only when the exec failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test program.
        _exit(127);
    }
    // The parent must give up its copy of the write end. While it is open the reads below see no
    // end of file, and the loop would wait forever once the child is done.
    close(fds[1]);
    // Lets the child run into a full pipe before anything is read. Each output is larger than
    // 300000 bytes, so its non-blocking writes have to be refused for a while.
    usleep(delay_us);
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) got.append(buffer, (size_t)n);
    }
    close(fds[0]);
    int wait_status = 0;
    // Waits only after the pipe has been read to its end. The other way round, the child would
    // wait for room in the pipe and the parent for the child.
    waitpid(child, &wait_status, 0);
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return got;
}

// "-" is standard output, written whole however many times the buffer fills and however
// full a non-blocking pipe is; a failed write is said, with status 1.
TEST_F(Export, DashWritesStandardOutput) {
    fork(1 * S, 1, 10);
    for (int i = 0; i < 3000; i++) {
        std::string source = "some/longer/path/to/source" + std::to_string(i) + ".c";
        fork(1 * S + i * 1000, 10, 100 + i);
        exec(1 * S + i * 1000 + 1, 100 + i, "/usr/bin/cc", {"cc", "-c", source.c_str(), "-o", (source + ".o").c_str()});
        exit(1 * S + i * 1000 + 2, 100 + i, 0);
    }
    save();
    for (const char *option : {"--export-trace", "--compile-commands"}) {
        QrlRun to_file = test_run_qrl({option, out, recording});
        ASSERT_EQ(to_file.status, 0) << to_file.err;
        std::string written = test_read_file(out);
        // Makes sure that the output really is too large for one buffer or one pipe; with a small
        // output the checks below would prove little.
        EXPECT_GT(written.size(), 300000u) << option;

        // Run from within the test's directory, so that a file literally called "-" would land
        // there and be seen in the listing at the end.
        QrlRun to_stdout = test_run_qrl({option, "-", recording}, "cd " + test_shell_quoted(dir) + " && ");
        EXPECT_EQ(to_stdout.status, 0) << option;
        EXPECT_EQ(to_stdout.err, "");
        // Compared through EXPECT_TRUE so that a difference prints two sizes and not two texts of
        // several hundred kilobytes.
        EXPECT_TRUE(to_stdout.out == written) << option << ": " << to_stdout.out.size() << " bytes, not " << written.size();

        int status = -1;
        std::string late = qrl_into_late_nonblocking_pipe({option, "-", recording}, dir + "/err", 200000, &status);
        EXPECT_EQ(status, 0) << option;
        EXPECT_EQ(test_read_file(dir + "/err"), "");
        EXPECT_TRUE(late == written) << option << ": " << late.size() << " bytes, not " << written.size();
        // Removed on each round, because the listing at the end accepts only the recording and the
        // output file.
        unlink((dir + "/err").c_str());

        // Every write to /dev/full fails for want of space. The shell redirects itself first, so
        // the qrl it starts inherits that standard output, while its error stream can still be
        // read.
        QrlRun full = test_run_qrl({option, "-", recording}, "exec >/dev/full; ");
        EXPECT_EQ(full.status, 1) << option;
        EXPECT_EQ(full.err, "qrl: cannot write standard output: No space left on device\n");
    }
    std::vector<std::string> left = directory_entries(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"build.qrl", "out.json"}));
}

// ---- A real build --------------------------------------------------------------------------

static std::string g_dir, g_project, g_recording, g_record_output, g_skip;
static std::string g_sources, g_sources_recording; // compiles of several sources at once

// The command's exit code, or 128 when it was ended by a signal or could not be run; callers only
// need to tell 0 from the rest, so the cause is not kept.
static int run_shell(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The builds are recorded once, and the tests of the suite only read the results. What went wrong
// on the way is kept in g_skip, and any text in it makes each test skip with that reason. The
// directory is removed even then.
struct RealBuild : ::testing::Test {
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qrl-export-build-XXXXXX";
        g_dir = mkdtemp(pattern);
        // A recorder of our own, ended with the suite.
        setenv("QRL_EXTENSION_SOCKET", (g_dir + "/recorder.sock").c_str(), 1);
        if (run_shell("command -v make >/dev/null && command -v cc >/dev/null") != 0) {
            g_skip = "make or cc is missing";
            return;
        }
        g_project = g_dir + "/project";
        g_recording = g_dir + "/build.qrl";
        std::string generate = "FUNCTIONS=3 '" QRL_SOURCE_DIR "/scripts/demo-project' '" + g_project + "' 4 >/dev/null";
        std::string record = "'" QRL_BUILD_DIR "/qrl' -o '" + g_recording + "' --report make -s -j2 -C '" + g_project +
                             "' >'" + g_dir + "/record.log' 2>&1";
        if (run_shell(generate) != 0 || run_shell(record) != 0) {
            g_skip = "the build could not be recorded: " + test_read_file(g_dir + "/record.log");
            return;
        }
        // Has to be read now: the second recording below writes its log to the same file, and the
        // report test needs the text of the first.
        g_record_output = test_read_file(g_dir + "/record.log");

        g_sources = g_dir + "/sources";
        g_sources_recording = g_dir + "/sources.qrl";
        // a.c calls b(), so it and b.c link into a program. The others hold one function each and
        // are only compiled.
        std::string sources = "mkdir '" + g_sources + "' && cd '" + g_sources + "' && "
                              "echo 'int b(void); int main(void) { return b(); }' >a.c && "
                              "for s in b c d e; do echo \"int $s(void) { return 0; }\" >$s.c; done";
        // Three shapes of command: two sources compiled and linked at once, two compiled with one
        // -c, and one plain compile with its output. The expected entries of the test below follow
        // from these.
        std::string compiles = "cc -o prog a.c b.c && cc -c c.c d.c && cc -c e.c -o e.o";
        record = "cd '" + g_sources + "' && '" QRL_BUILD_DIR "/qrl' -o '" + g_sources_recording + "' sh -c '" +
                 compiles + "' >'" + g_dir + "/record.log' 2>&1";
        if (run_shell(sources) != 0 || run_shell(record) != 0) {
            g_skip = "the compiles could not be recorded: " + test_read_file(g_dir + "/record.log");
        }
    }
    static void TearDownTestSuite() {
        // The recorder is stopped first, because its socket lies in the directory that is removed
        // next.
        test_stop_recorder(g_dir + "/recorder.sock");
        run_shell("rm -rf '" + g_dir + "'");
    }
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }
};

TEST_F(RealBuild, CompileCommandsNameEverySourceOnce) {
    Json doc;
    ASSERT_TRUE(exported_from("--compile-commands", g_dir + "/compile_commands.json", g_recording, &doc));
    std::map<std::string, int> seen;
    for (const Json &e : doc.items) {
        // Counts instead of just noting the name, so a source listed twice gives 2 and fails the
        // comparison with the map of ones.
        seen[e.str("file")]++;
        EXPECT_EQ(e.str("directory"), g_project);
        EXPECT_EQ(e.get("arguments")->items.at(0).text, "cc");
        // Cuts "src/" off the front and ".c" off the end, six characters in all. For "src/foo.c"
        // that leaves three characters, "foo", and the expected output is "foo.o".
        EXPECT_EQ(e.str("output"), e.str("file").substr(4, e.str("file").size() - 6) + ".o") << e.str("file");
    }
    std::map<std::string, int> expected;
    // The expected names are taken from the directory itself, so the check follows the generated
    // project; the count of six guards against an empty or unreadable directory matching an empty
    // export.
    for (const std::string &name : directory_entries(g_project + "/src")) expected["src/" + name] = 1;
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(seen, expected);
}

// Each entry is one compile job of its own source, as clang-tidy requires of an entry.
TEST_F(RealBuild, CompileCommandsGiveEachSourceItsOwnCompile) {
    Json doc;
    ASSERT_TRUE(exported_from("--compile-commands", g_sources + "/compile_commands.json", g_sources_recording, &doc));
    std::map<std::string, std::string> got;
    for (const Json &e : doc.items) {
        got[e.str("file")] = joined_arguments(e) + (e.get("output") ? " => " + e.str("output") : "");
        EXPECT_EQ(e.str("directory"), g_sources);
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.c", "cc -c a.c"},
                                                       {"b.c", "cc -c b.c"},
                                                       {"c.c", "cc -c c.c"},
                                                       {"d.c", "cc -c d.c"},
                                                       {"e.c", "cc -c e.c -o e.o => e.o"}}));

    if (run_shell("command -v clang-tidy >/dev/null") != 0) {
        printf("note: clang-tidy is not installed; the entries were not given to it\n");
        return;
    }
    std::string log = g_dir + "/clang-tidy.log";
    int status = run_shell("cd '" + g_sources + "' && clang-tidy --quiet --checks='-*,clang-analyzer-core.*' -p . "
                           "a.c b.c c.c d.c e.c >'" + log + "' 2>&1");
    std::string said = test_read_file(log);
    EXPECT_EQ(status, 0) << said;
    // This message would mean that an entry still stands for several jobs. It is looked for
    // separately, so that it fails the test even if the exit status is 0.
    EXPECT_EQ(said.find("expected exactly one compiler job"), std::string::npos) << said;
}

TEST_F(RealBuild, TraceHasOneCompleteEventPerProcess) {
    Json doc;
    ASSERT_TRUE(exported_from("--export-trace", g_dir + "/trace.json", g_recording, &doc));
    Capture c;
    ASSERT_EQ(capture_open(str_from_cstr(g_recording.c_str()), &c), 0);
    // The count comes from reading the recording directly and not from the export. It is copied
    // out before capture_free, after which the capture must not be used.
    U64 processes = c.process_count;
    capture_free(&c);
    EXPECT_GT(processes, 6u);
    std::vector<const Json *> complete = events_of(doc, "X");
    EXPECT_EQ(complete.size(), processes);
    int compiles = 0;
    for (const Json *e : complete) {
        const std::string name = e->str("name");
        // Compiles are named after their source, so a name ending in ".c" counts as one. The
        // length check keeps the start of the comparison within the string.
        compiles += name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0;
        EXPECT_GE(e->num("ts"), 0);
        EXPECT_GE(e->num("dur"), 0);
    }
    EXPECT_EQ(compiles, 6);
}

// The path's flows bind to the slices of a real build and lead from its first job to its
// last; where the recorder read the costs, they are in the args and the counter is there.
TEST_F(RealBuild, TraceFlowsBindAndCostsAreCarried) {
    Json doc;
    ASSERT_TRUE(exported_from("--export-trace", g_dir + "/trace.json", g_recording, &doc));
    std::vector<TraceFlow> flows;
    ASSERT_TRUE(trace_flows(doc, &flows));
    EXPECT_GE(flows.size(), 6u); // into and out of at least the last compile and the link
    std::vector<std::pair<double, double>> busy;
    ASSERT_TRUE(trace_busy(doc, &busy));
    size_t with_costs = 0;
    for (const Json *x : events_of(doc, "X")) with_costs += x->get("args")->get("cpu_user_ns") != nullptr;
    // The two must agree: a counter without costs, or costs without a counter, is an error.
    // Whether there are any costs depends on the machine, so their absence alone is only noted.
    EXPECT_EQ(busy.empty(), with_costs == 0);
    if (with_costs == 0) printf("note: the recorder read no costs; the counter was not checked\n");
}

TEST_F(RealBuild, ReportFollowsTheRecording) {
    EXPECT_NE(g_record_output.find("qrl: saved " + g_recording), std::string::npos) << g_record_output;
    EXPECT_NE(g_record_output.find("Build report: " + g_recording + "\n"), std::string::npos) << g_record_output;
    // The newline in front ties the heading to the start of a line, so the same words in the
    // middle of other output do not count.
    EXPECT_NE(g_record_output.find("\nCritical path: "), std::string::npos) << g_record_output;
    EXPECT_NE(g_record_output.find("\nSlowest compiles\n"), std::string::npos) << g_record_output;
}
