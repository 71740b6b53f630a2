/*
 * Checks the IPC layer from the inside out: archive bytes, then messages and frames, then live
 * connections, socket files and the client. The early tests build wire bytes by hand with small
 * helpers and hand them to the parser, so malformed input can be made exactly. The later tests run
 * real Unix sockets, where handlers store what arrives in a mutex-guarded record and the test
 * thread waits on a condition variable with a time limit. Anything a handler's context points to
 * must therefore outlive the connection. Decoded values live in the fixture's arena unless a test
 * measures an arena of its own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <pwd.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/ipc_client.h"
#include "ipc/ipc_connection.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"

// Copies by count, so bytes after an embedded zero survive and the result stays valid once the
// arena or read buffer behind the Str is gone.
static std::string string_of(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }
// Borrows the string's bytes without copying: the string must outlive the Str and stay unchanged
// while it is used.
static Str str_of(const std::string &s) { return Str{(U8 *)s.data(), (I64)s.size()}; }

// Least significant byte first, whatever the host's order. 300000 is 0x000493E0 and becomes E0 93
// 04 00. Frame lengths, reply ids, string lengths and array counts are all written this way.
static std::string u32_bytes(U32 v) {
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF), (char)(v >> 24)};
}

// One entry on the wire: a length byte, the key, a tag byte, the value. entry("k", IPC_TAG_I32,
// u32_bytes(5)) is 1 + 1 + 1 + 4 = 7 bytes. The key's length has to fit in one byte. Nothing
// checks that the value suits the tag, which is what lets tests build broken entries.
static std::string entry(const std::string &key, U8 tag, const std::string &value) {
    return std::string(1, (char)key.size()) + key + std::string(1, (char)tag) + value;
}

// The smallest entries there are: a one-byte key and a nil.
static std::string tiny_entries(U64 count) {
    // Each entry is 3 bytes, so a caller fills n bytes with n / 3 of them. Reserving first matters
    // because some callers ask for a whole frame's worth.
    std::string s;
    s.reserve(count * 3);
    for (U64 i = 0; i < count; i++) s.append("\x01k\x04", 3);
    return s;
}

// An object's value is a length byte, the class name, the inner archive's 32-bit size and then the
// archive itself. With an empty archive the result's size is the wrapper's overhead, which the
// frame-filling test subtracts from the room it has.
static std::string object_entry(const std::string &key, const std::string &class_name, const std::string &archive) {
    return entry(key, IPC_TAG_OBJECT, std::string(1, (char)class_name.size()) + class_name + u32_bytes((U32)archive.size()) + archive);
}

// A call without the 4-byte frame length in front: kind, reply id 0, method length, method,
// archive. The overhead before the archive is 6 bytes plus the method's name.
static std::string call_body(const std::string &method, const std::string &archive) {
    return std::string(1, (char)IPC_MESSAGE_CALL) + u32_bytes(0) + std::string(1, (char)method.size()) + method + archive;
}

// What an arena took from the heap, used or not.
static U64 arena_reserved(const Arena *arena) {
    // Walks every region and adds its capacity rather than its used part, so a half-empty last
    // region counts in full.
    U64 total = 0;
    for (Region *r = arena->first; r; r = r->next) total += r->capacity;
    return total;
}

// Gives each test a fresh arena and releases it afterwards. Strings, arrays and nested archives
// decoded into it need no freeing of their own, but they must not be used after TearDown.
struct IpcTest : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_start(&arena); }
    void TearDown() override { arena_release(&arena); }
};

// ---- Archive ------------------------------------------------------------------------------------

TEST_F(IpcTest, ArchiveRoundTripsEveryType) {
    IpcBuffer b = {};
    // The three strings cover an ordinary one, an empty one, and one with a zero byte in the
    // middle, which would come back as a single byte if any step relied on a terminator.
    Str words[] = {str_lit("a"), str_empty(), Str{(U8 *)"\xff\x00z", 3}};
    ipc_archive_put_i32(&b, "i32", -7);
    ipc_archive_put_i64(&b, "i64", I64_MIN);
    ipc_archive_put_bool(&b, "yes", true);
    ipc_archive_put_bool(&b, "no", false);
    ipc_archive_put_string(&b, "nil", str_nil());
    ipc_archive_put_string(&b, "empty", str_empty());
    ipc_archive_put_string(&b, "text", str_lit("h\xc3\xa9llo"));
    ipc_archive_put_string_array(&b, "words", StrArray{words, 3});
    ipc_archive_put_string_array(&b, "none", str_array_empty());
    ipc_archive_put_string_array(&b, "nil array", str_array_nil());
    // Entries put between begin and end belong to the object. The mark has to be handed back
    // unchanged so that the end call knows which object to complete.
    U64 mark = ipc_archive_begin_object(&b, "object", "Thing");
    ipc_archive_put_i32(&b, "inner", 42);
    ipc_archive_end_object(&b, mark);

    IpcArchive a;
    ASSERT_TRUE(ipc_archive_parse(&arena, Str{b.data, (I64)b.count}, &a));
    // Ten plain entries plus the object make 11. "inner" is not among them, as it belongs to the
    // nested archive.
    EXPECT_EQ(a.count, 11);
    EXPECT_EQ(ipc_archive_get_i32(&a, "i32"), -7);
    EXPECT_EQ(ipc_archive_get_i64(&a, "i64"), I64_MIN);
    EXPECT_TRUE(ipc_archive_get_bool(&a, "yes"));
    EXPECT_FALSE(ipc_archive_get_bool(&a, "no"));
    // Nil and empty are different values and must stay so across the wire: "nil" comes back nil,
    // "empty" comes back non-nil with count 0.
    EXPECT_TRUE(str_is_nil(ipc_archive_get_string(&a, "nil")));
    Str empty = ipc_archive_get_string(&a, "empty");
    EXPECT_FALSE(str_is_nil(empty));
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(string_of(ipc_archive_get_string(&a, "text")), "h\xc3\xa9llo");
    StrArray w = ipc_archive_get_string_array(&arena, &a, "words");
    ASSERT_EQ(w.count, 3);
    EXPECT_EQ(string_of(w.items[0]), "a");
    EXPECT_FALSE(str_is_nil(w.items[1]));
    EXPECT_EQ(string_of(w.items[2]), std::string("\xff\x00z", 3));
    StrArray none = ipc_archive_get_string_array(&arena, &a, "none");
    // The same distinction for arrays shows in the items pointer: an empty array has a non-null
    // pointer and count 0, a nil array has a null one.
    EXPECT_NE(none.items, nullptr);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(ipc_archive_get_string_array(&arena, &a, "nil array").items, nullptr);
    IpcArchive inner;
    ASSERT_TRUE(ipc_archive_get_object(&arena, &a, "object", "Thing", &inner));
    EXPECT_EQ(ipc_archive_get_i32(&inner, "inner"), 42);
    EXPECT_FALSE(ipc_archive_get_object(&arena, &a, "object", "Other", &inner)); // secure coding checks the class
    EXPECT_FALSE(ipc_archive_get_object(&arena, &a, "i32", "Thing", &inner));
    // Missing and mistyped keys.
    EXPECT_EQ(ipc_archive_get_i32(&a, "missing"), 0);
    // The getters need the exact tag and do not convert between widths: an i64 read as i32 gives
    // 0, and so does the reverse. A caller can't tell this from a stored 0.
    EXPECT_EQ(ipc_archive_get_i32(&a, "i64"), 0);
    EXPECT_EQ(ipc_archive_get_i64(&a, "i32"), 0);
    EXPECT_FALSE(ipc_archive_get_bool(&a, "i32"));
    EXPECT_TRUE(str_is_nil(ipc_archive_get_string(&a, "words")));
    ipc_buffer_free(&b);
}

// A repeated key does not make an archive malformed. Parsing accepts both entries and the lookup
// returns the earlier one, here 1 and not 2.
TEST_F(IpcTest, ArchiveFirstOfTwoEqualKeysCounts) {
    std::string bytes = entry("k", IPC_TAG_I32, u32_bytes(1)) + entry("k", IPC_TAG_I32, u32_bytes(2));
    IpcArchive a;
    ASSERT_TRUE(ipc_archive_parse(&arena, str_of(bytes), &a));
    EXPECT_EQ(ipc_archive_get_i32(&a, "k"), 1);
}

// Parsing is all or nothing: good entries ahead of a bad one do not save the archive, as the row
// with trailing garbage shows.
TEST_F(IpcTest, MalformedArchivesAreRefusedWhole) {
    std::string object_of_depth[7];
    object_of_depth[0] = entry("x", IPC_TAG_I32, u32_bytes(1));
    for (int d = 1; d < 7; d++) {
        // Index d ends up as d objects around one i32, each built from the finished bytes of the
        // one before. "\x01" and "C" are separate literals because "\x01C" would be read as a
        // single hex escape.
        object_of_depth[d] = entry("o", IPC_TAG_OBJECT, "\x01" "C" + u32_bytes((U32)object_of_depth[d - 1].size()) + object_of_depth[d - 1]);
    }
    struct Row {
        const char *label;
        std::string bytes;
        bool ok;
    };
    // Literals that contain a zero byte are given an explicit length, otherwise they would end at
    // it. The length 0xFFFFFFFF would wrap to a small number if a header size were added to it in
    // 32 bits. The array claiming 1000000 elements has 4 bytes left, while each element needs at
    // least its own 4-byte length. "\x01k\x63" is a key with tag 99, the same unknown tag as in
    // the row above it.
    Row rows[] = {
        {"empty archive", "", true},
        {"good i32", entry("k", IPC_TAG_I32, u32_bytes(5)), true},
        {"i32 cut short", entry("k", IPC_TAG_I32, "\x01\x02"), false},
        {"key length past the end", std::string("\x09key"), false},
        {"empty key", std::string("\x00\x01", 2) + u32_bytes(1), false},
        {"no tag", std::string("\x01k"), false},
        {"unknown tag", entry("k", 99, ""), false},
        {"tag 0", entry("k", 0, ""), false},
        {"string longer than the rest", entry("k", IPC_TAG_STRING, u32_bytes(100) + "abc"), false},
        {"string length near 4 GiB", entry("k", IPC_TAG_STRING, u32_bytes(0xFFFFFFFFu) + "abc"), false},
        {"array count beyond the bytes", entry("k", IPC_TAG_STRING_ARRAY, u32_bytes(1000000) + u32_bytes(0)), false},
        {"array element cut short", entry("k", IPC_TAG_STRING_ARRAY, u32_bytes(2) + u32_bytes(1) + "a" + u32_bytes(5) + "ab"), false},
        {"good array", entry("k", IPC_TAG_STRING_ARRAY, u32_bytes(2) + u32_bytes(1) + "a" + u32_bytes(0)), true},
        {"object with empty class name", entry("o", IPC_TAG_OBJECT, std::string("\x00", 1) + u32_bytes(0)), false},
        {"object longer than the rest", entry("o", IPC_TAG_OBJECT, "\x01" "C" + u32_bytes(50)), false},
        {"object holding a malformed archive", entry("o", IPC_TAG_OBJECT, "\x01" "C" + u32_bytes(3) + "\x01k\x63"), false},
        {"objects nested 4 deep", object_of_depth[4], true},
        {"objects nested 5 deep", object_of_depth[5], false},
        {"trailing garbage after a good entry", entry("k", IPC_TAG_NIL, "") + "\x05", false},
        {"as many entries as an archive may hold", tiny_entries(IPC_ARCHIVE_ENTRIES_MAX), true},
        {"one entry more", tiny_entries(IPC_ARCHIVE_ENTRIES_MAX + 1), false},
        {"object holding one entry more", object_entry("o", "C", tiny_entries(IPC_ARCHIVE_ENTRIES_MAX + 1)), false},
    };
    // The label is printed on failure, since the bytes themselves would say little.
    for (const Row &row : rows) {
        IpcArchive a;
        EXPECT_EQ(ipc_archive_parse(&arena, str_of(row.bytes), &a), row.ok) << row.label;
    }
}

// Frames of the largest size, filled with the smallest entries the decoder could be made
// to index, or to turn into Strs: decoding one as the client does costs at most 4 bytes
// of arena per byte of the frame.
TEST_F(IpcTest, DecodingAFrameCostsAtMostFourTimesItsSize) {
    // The sizes are worked out backwards from IPC_FRAME_MAX: first the call's header is taken off,
    // then the event object's wrapper, then the array entry's own header. What is left is divided
    // by 4, because an empty argument takes only its 4-byte length on the wire.
    const std::string method = IPC_METHOD_EVENT_OCCURED;
    const U64 room = IPC_FRAME_MAX - call_body(method, "").size();
    const U64 event_room = room - object_entry(IPC_KEY_EVENT, EVENT_CLASS_NAME, "").size();
    const U64 arg_count = (event_room - entry(EVENT_KEY_EXEC_ARGS, IPC_TAG_STRING_ARRAY, u32_bytes(0)).size()) / 4;
    struct Row {
        const char *label;
        std::function<std::string()> archive; // made one at a time: each is 64 MiB
        bool ok;
    };
    // The exec row is where the factor of 4 comes from: each 4-byte empty argument turns into a
    // Str, a pointer and a 64-bit count, which is 16 bytes on a 64-bit platform. The tiny-entry
    // rows must be refused instead, as indexing an entry for every 3 bytes would cost more than
    // that.
    Row rows[] = {
        {"call of tiny entries", [&] { return tiny_entries(room / 3); }, false},
        {"event of tiny entries",
         [&] { return object_entry(IPC_KEY_EVENT, EVENT_CLASS_NAME, tiny_entries(event_room / 3)); }, false},
        {"exec of empty arguments",
         [&] {
             // All zeros reads as arg_count lengths of 0, that is, arg_count empty strings.
             std::string lengths(arg_count * 4, '\0');
             return object_entry(IPC_KEY_EVENT, EVENT_CLASS_NAME,
                                 entry(EVENT_KEY_EXEC_ARGS, IPC_TAG_STRING_ARRAY, u32_bytes((U32)arg_count) + lengths));
         },
         true},
    };
    for (const Row &row : rows) {
        std::string body = call_body(method, row.archive());
        ASSERT_LE(body.size(), IPC_FRAME_MAX) << row.label;
        // Rounding down loses at most 2 bytes when dividing by 3 and 3 when dividing by 4, so a
        // correct body lands within 16 of the maximum. Without this check a slip in the sizes
        // above could leave the test measuring small frames.
        ASSERT_GE(body.size(), IPC_FRAME_MAX - 16) << row.label;
        // A separate arena for each row keeps one row's regions out of the next row's measurement
        // and gives the memory back before the next large body is built.
        Arena a = {};
        arena_start(&a);
        // Starting an arena may already reserve something, so only the growth from here on is
        // measured.
        U64 before = arena_reserved(&a);
        IpcMessage m;
        bool ok = ipc_message_parse(&a, str_of(body), &m);
        EXPECT_EQ(ok, row.ok) << row.label;
        // When the two differ the EXPECT above has already reported it, and m may hold nothing
        // usable.
        if (ok && row.ok) {
            IpcArchive object;
            ASSERT_TRUE(ipc_archive_get_object(&a, &m.args, IPC_KEY_EVENT, EVENT_CLASS_NAME, &object)) << row.label;
            Event e;
            event_decode(&a, &object, &e);
            EXPECT_EQ(e.exec_args2.count, (I64)arg_count) << row.label;
        }
        // Taken after event_decode, so for the accepted row the bound covers parsing and decoding
        // together. For refused rows it covers what was spent before the refusal. The extra region
        // allows for the unused tail of the last one.
        EXPECT_LE(arena_reserved(&a) - before, 4 * body.size() + ARENA_REGION_SIZE) << row.label;
        arena_release(&a);
    }
}

// ---- Messages and frames ------------------------------------------------------------------------

TEST_F(IpcTest, MessagesParseAndMalformedOnesAreRefused) {
    IpcBuffer b = {};
    ipc_frame_start_capture(&b, 7, 1234);
    IpcMessage m;
    // The parser takes the body alone, so the 4-byte length in front is skipped.
    ASSERT_TRUE(ipc_message_parse(&arena, Str{b.data + 4, (I64)b.count - 4}, &m));
    // The length on the wire does not count its own 4 bytes.
    EXPECT_EQ(ipc_read_u32(b.data), b.count - 4);
    EXPECT_EQ(m.kind, IPC_MESSAGE_CALL);
    EXPECT_EQ(m.reply_id, 7u);
    EXPECT_EQ(string_of(m.method), IPC_METHOD_START_CAPTURE);
    EXPECT_EQ(ipc_call_of_method(m.method), IPC_CALL_START_CAPTURE);
    EXPECT_EQ(ipc_archive_get_i64(&m.args, IPC_KEY_PID), 1234);
    ipc_buffer_free(&b);

    // The same buffer is written again straight after ipc_buffer_free, so freeing has to leave it
    // empty and ready for use.
    ipc_frame_reply(&b, 9, 3);
    ASSERT_TRUE(ipc_message_parse(&arena, Str{b.data + 4, (I64)b.count - 4}, &m));
    EXPECT_EQ(m.kind, IPC_MESSAGE_REPLY);
    EXPECT_EQ(m.reply_id, 9u);
    EXPECT_EQ(m.code, 3);
    ipc_buffer_free(&b);

    struct Row {
        const char *label;
        std::string body;
    };
    // Bodies without the frame length. A valid reply is exactly 6 bytes: kind, 4-byte id, code;
    // one fewer or one more is refused. Id 0 is refused in a reply, although a call may carry it.
    // "\x09stop" announces 9 bytes of method name and has 4.
    Row rows[] = {
        {"empty", ""},
        {"unknown kind", "\x07" + u32_bytes(0) + "\x01m"},
        {"call without method", "\x01" + u32_bytes(0)},
        {"call with empty method", std::string("\x01", 1) + u32_bytes(0) + std::string("\x00", 1)},
        {"method longer than the body", "\x01" + u32_bytes(0) + "\x09stop"},
        {"call with a malformed archive", "\x01" + u32_bytes(0) + "\x01m" + "\x01k\x63"},
        {"reply with id 0", "\x02" + u32_bytes(0) + "\x03"},
        {"reply without code", "\x02" + u32_bytes(1)},
        {"reply with extra bytes", "\x02" + u32_bytes(1) + "\x03\x03"},
    };
    for (const Row &row : rows) EXPECT_FALSE(ipc_message_parse(&arena, str_of(row.body), &m)) << row.label;
}

// The names are spelled out here instead of using the IPC_METHOD_ macros, so changing a macro's
// text makes this fail. "Occured" is part of the wire name and has to keep that spelling. The last
// line shows that sharing a beginning with a known method is not enough: the whole name must
// match.
TEST_F(IpcTest, CallNamesAreTheProtocolSelectors) {
    EXPECT_EQ(ipc_call_of_method(str_lit("startCaptureForPid:completion:")), IPC_CALL_START_CAPTURE);
    EXPECT_EQ(ipc_call_of_method(str_lit("stopCapture")), IPC_CALL_STOP_CAPTURE);
    EXPECT_EQ(ipc_call_of_method(str_lit("checkESClientCompletion:")), IPC_CALL_CHECK_ES_CLIENT);
    EXPECT_EQ(ipc_call_of_method(str_lit("eventOccured:")), IPC_CALL_EVENT_OCCURED);
    EXPECT_EQ(ipc_call_of_method(str_lit("eventsDropped:")), IPC_CALL_EVENTS_DROPPED);
    EXPECT_EQ(ipc_call_of_method(str_lit("startCaptureCompletion:")), IPC_CALL_UNKNOWN);
}

// Compares the size computed in advance with the bytes really written, the 4-byte length included.
// A field added to the event's encoding has to be added to ipc_event_frame_size as well, or the
// two drift apart. The empty argument is there because it still costs its length bytes.
TEST_F(IpcTest, EventFrameSizeIsExact) {
    Event e;
    event_init(&e);
    Str args[] = {str_lit("cc"), str_lit("-c"), str_empty()};
    e.type = EVENT_EXEC;
    e.exec_args2 = StrArray{args, 3};
    e.exec_cwd = str_lit("/src");
    IpcBuffer b = {};
    ipc_frame_event_occured(&b, &e);
    EXPECT_EQ(b.count, ipc_event_frame_size(&e));
    IpcMessage m;
    ASSERT_TRUE(ipc_message_parse(&arena, Str{b.data + 4, (I64)b.count - 4}, &m));
    IpcArchive object;
    ASSERT_TRUE(ipc_archive_get_object(&arena, &m.args, IPC_KEY_EVENT, EVENT_CLASS_NAME, &object));
    Event out;
    event_decode(&arena, &object, &out);
    EXPECT_EQ(out.exec_args2.count, 3);
    EXPECT_EQ(string_of(out.exec_cwd), "/src");
    ipc_buffer_free(&b);
}

// Owns both ends of a connected stream until the end of the scope. The tests write to fds[0] and
// read from fds[1]. A stream keeps no write boundaries, so one read may return parts of several
// writes.
struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void write_all(const std::string &bytes) { write_all_to(fds[0], bytes); }
    // A write may take only part of the bytes, hence the loop. It is static so that tests can also
    // use it on a socket they accepted. A failed ASSERT in here leaves only this helper, and the
    // calling test carries on.
    static void write_all_to(int fd, const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += (size_t)n;
        }
    }
};

TEST_F(IpcTest, FrameReaderSplitsJoinsAndReportsBrokenFrames) {
    // Several frames in one write, one frame across many writes, one larger than the buffer.
    SocketPair pair;
    std::string big(300000, 'x');
    // Steps through all 256 byte values before repeating, so bytes lost, doubled or shifted inside
    // the big frame show up unless the shift is a multiple of 256.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    // 7 + 5 + 300004 = 300016 bytes. Cut into pieces of 1000, the first write holds both small
    // frames and the start of the big one, which then spreads over the other 300 writes.
    std::string stream = u32_bytes(3) + "abc" + u32_bytes(1) + "d" + u32_bytes((U32)big.size()) + big;
    // Writing needs its own thread: the stream may not fit in the socket's buffers, and then a
    // write blocks until the reader below has taken something.
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size(); at += 1000) pair.write_all(stream.substr(at, 1000));
        shutdown(pair.fds[0], SHUT_WR);
    });
    IpcFrameReader reader;
    ipc_frame_reader_init(&reader, pair.fds[1]);
    Str body;
    ASSERT_EQ(ipc_frame_read(&reader, &body), IPC_READ_FRAME);
    EXPECT_EQ(string_of(body), "abc");
    ASSERT_EQ(ipc_frame_read(&reader, &body), IPC_READ_FRAME);
    EXPECT_EQ(string_of(body), "d");
    ASSERT_EQ(ipc_frame_read(&reader, &body), IPC_READ_FRAME);
    EXPECT_TRUE(string_of(body) == big);
    // IPC_READ_END is for a stream that stops exactly between two frames. Stopping inside a header
    // or a body is IPC_READ_TRUNCATED, as the rows below show.
    EXPECT_EQ(ipc_frame_read(&reader, &body), IPC_READ_END);
    writer.join();
    ipc_frame_reader_free(&reader);

    struct Row {
        const char *label;
        std::string bytes;
        int result;
    };
    // The oversized rows send nothing after the header, so the reader has to refuse on the length
    // alone. 200000 announced with 70000 sent covers a cut that comes after a good part of the
    // body has arrived.
    Row rows[] = {
        {"zero length", u32_bytes(0), IPC_READ_EMPTY},
        {"oversized", u32_bytes((U32)IPC_FRAME_MAX + 1), IPC_READ_OVERSIZED},
        {"largest length", u32_bytes(0xFFFFFFFFu), IPC_READ_OVERSIZED},
        {"body cut short", u32_bytes(100) + "0123456789", IPC_READ_TRUNCATED},
        {"large body cut short", u32_bytes(200000) + std::string(70000, 'y'), IPC_READ_TRUNCATED},
        {"header cut short", std::string("\x05\x00", 2), IPC_READ_TRUNCATED},
    };
    for (const Row &row : rows) {
        SocketPair p;
        // Written with nobody reading yet, which works only while a row fits in the socket's
        // buffers. A much larger row would block here for good and would need a writer thread as
        // above.
        p.write_all(row.bytes);
        shutdown(p.fds[0], SHUT_WR);
        IpcFrameReader r;
        ipc_frame_reader_init(&r, p.fds[1]);
        EXPECT_EQ(ipc_frame_read(&r, &body), row.result) << row.label;
        ipc_frame_reader_free(&r);
    }
}

// A peer that announces the largest frame and sends little of it costs about what it sent.
TEST_F(IpcTest, FrameReaderMemoryFollowsTheBytesThatCame) {
    struct Row {
        const char *label;
        U64 sent;
    };
    Row rows[] = {{"header only", 0}, {"a buffer's worth", IPC_READER_BUFFER_SIZE}, {"4 MiB", 4u << 20}};
    // This thread's heap in use, large blocks included.
    auto heap_in_use = [] {
        // Signed, so that a heap that shrank gives a negative difference instead of a huge one.
        struct mallinfo2 m = mallinfo2();
        return (I64)(m.uordblks + m.hblkhd);
    };
    for (const Row &row : rows) {
        SocketPair p;
        IpcFrameReader r;
        ipc_frame_reader_init(&r, p.fds[1]);
        // Built before the first measurement, so the test's own copy of the bytes is not charged
        // to the reader.
        std::string bytes = u32_bytes((U32)IPC_FRAME_MAX) + std::string(row.sent, 'z');
        I64 before = heap_in_use();
        std::thread writer([&] {
            p.write_all(bytes);
            shutdown(p.fds[0], SHUT_WR);
        });
        Str body;
        EXPECT_EQ(ipc_frame_read(&r, &body), IPC_READ_TRUNCATED) << row.label;
        // Measured before the reader is freed, while it still holds its body buffer. The bound
        // follows the bytes sent: 1 MiB for the header alone and 9 MiB for the 4 MiB row, although
        // each row announces IPC_FRAME_MAX. The factor of 2 leaves room for a buffer that grows by
        // doubling.
        EXPECT_LE(heap_in_use() - before, (I64)(2 * row.sent + (1u << 20))) << row.label;
        writer.join();
        ipc_frame_reader_free(&r);
    }
}

// Two connections on a socket pair: every frame arrives, in order, and a closing
// peer runs the closed handler once.
struct Received {
    // Guards values and closed, which the connection's handlers write while the test thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<I64> values;
    int closed = 0;
};

static bool on_message(IpcConnection *, const IpcMessage *message, Arena *, void *context) {
    Received *r = (Received *)context;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Only the number is kept, nothing that points into the message or its arena. A message
    // without the key would store 0, which the senders never use because they count from 1.
    r->values.push_back(ipc_archive_get_i64(&message->args, IPC_KEY_PID));
    r->changed.notify_all();
    return true;
}

static void on_closed(IpcConnection *, void *context) {
    Received *r = (Received *)context;
    std::lock_guard<std::mutex> lock(r->mutex);
    // A count and not a flag, so a second call would be noticed.
    r->closed++;
    r->changed.notify_all();
}

TEST_F(IpcTest, ConnectionKeepsOrderAndReportsClosingOnce) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Received a_got, b_got;
    // The connections take over the descriptors: the test closes neither of them itself. The
    // Received records are declared first, as the handlers write to them for as long as the
    // connections run.
    IpcConnection *a = ipc_connection_open(fds[0], "a", {on_message, on_closed, &a_got});
    IpcConnection *b = ipc_connection_open(fds[1], "b", {on_message, on_closed, &b_got});
    const int N = 20000;
    std::thread sender([&] {
        for (int i = 1; i <= N; i++) {
            // Each send gets a new buffer and the test never frees it afterwards, so sending has
            // to take the buffer over.
            IpcBuffer frame = {};
            ipc_frame_start_capture(&frame, (U32)i, i);
            ipc_connection_send(a, &frame);
        }
    });
    sender.join();
    {
        std::unique_lock<std::mutex> lock(b_got.mutex);
        // The predicate is checked before waiting, so messages that came in earlier are not
        // missed. The time limit turns a lost frame into a failure instead of a hang.
        ASSERT_TRUE(b_got.changed.wait_for(lock, std::chrono::seconds(20), [&] { return (int)b_got.values.size() == N; }));
        for (int i = 0; i < N; i++) ASSERT_EQ(b_got.values[(size_t)i], i + 1);
    }
    ipc_connection_close(a);
    {
        std::unique_lock<std::mutex> lock(b_got.mutex);
        ASSERT_TRUE(b_got.changed.wait_for(lock, std::chrono::seconds(5), [&] { return b_got.closed == 1; }));
    }
    EXPECT_TRUE(ipc_connection_is_closed(b));
    IpcBuffer late = {};
    ipc_frame_stop_capture(&late);
    ipc_connection_send(b, &late); // dropped, not an error
    // Both counts are read after the connections are destroyed, so a repeated closed call during
    // destruction would be caught too. For a, which was closed from this side, the handler is
    // expected once as well.
    ipc_connection_destroy(a);
    ipc_connection_destroy(b);
    EXPECT_EQ(a_got.closed, 1);
    EXPECT_EQ(b_got.closed, 1);
}

// A peer that stops reading: bounded frames are refused once the queue reaches the
// limit, and taken again once the peer has read; unbounded ones always queue.
TEST_F(IpcTest, BoundedSendsStopAtTheLimitUntilThePeerReads) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Received got;
    // Only one end becomes a connection. The other stays a bare descriptor that nobody reads, so
    // once the socket's buffers are full everything else has to wait in a's queue.
    IpcConnection *a = ipc_connection_open(fds[0], "a", {on_message, on_closed, &got});
    const U64 limit = 1 << 20;
    // Builds a new frame on every call because the send takes it, even when it is refused. The
    // event only borrows args, which is fine as the frame is complete before the lambda returns. A
    // frame is about 1 KB, so roughly a thousand fill the limit.
    auto bounded = [&] {
        IpcBuffer frame = {};
        std::vector<Str> args(16, str_lit("an argument of some length, repeated to make a big frame.............."));
        Event event;
        event_init(&event);
        event.type = EVENT_EXEC;
        event.pid = 1;
        event.exec_args2 = StrArray{args.data(), (I64)args.size()};
        ipc_frame_event_occured(&frame, &event);
        return ipc_connection_send_bounded(a, &frame, limit);
    };
    // The cap of 100000 ends the loop if the limit should never take effect.
    int queued = 0;
    while (queued < 100000 && bounded()) queued++;
    ASSERT_LT(queued, 100000) << "the queue never filled";
    // The frame that would cross the limit is refused before it is queued, so the waiting bytes
    // don't go past it.
    EXPECT_LE(ipc_connection_waiting_bytes(a), limit);
    EXPECT_FALSE(bounded());
    IpcBuffer reply = {};
    ipc_frame_reply(&reply, 1, 3);
    U64 before = ipc_connection_waiting_bytes(a);
    ipc_connection_send(a, &reply);
    EXPECT_GT(ipc_connection_waiting_bytes(a), before) << "an unbounded frame is always queued";
    // The peer reads everything it was sent: the queue empties, and frames fit again.
    std::thread reader([&] {
        // Ends when read returns 0 or fails, which needs a's end to be closed. That is why the
        // connection is destroyed before this thread is joined.
        char buffer[65536];
        while (read(fds[1], buffer, sizeof(buffer)) > 0) {
        }
    });
    // Polls, since there is nothing to wait on for an empty queue. The deadline keeps a stuck
    // writer from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ipc_connection_waiting_bytes(a) > 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    EXPECT_EQ(ipc_connection_waiting_bytes(a), 0u);
    EXPECT_TRUE(bounded());
    ipc_connection_destroy(a);
    close(fds[1]);
    reader.join();
}

// ---- Runtime dir, socket paths, claiming a socket ------------------------------------------------

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qrl-ipc-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
};

// A frame of `count` bytes in a buffer of `capacity`.
static IpcBuffer frame_of(U64 count, U64 capacity) {
    // Filler rather than a valid frame, as the peer in the test never reads it. The capacity is
    // set apart from the count to imitate a buffer that grew beyond its content; it must be at
    // least count, or the memset runs past the end.
    IpcBuffer frame = {};
    frame.data = (U8 *)malloc(capacity);
    memset(frame.data, 'f', count);
    frame.count = count;
    frame.capacity = capacity;
    return frame;
}

// Frames waiting for a peer that does not read are counted as the heap holds them
// (their buffers' capacity, not their bytes), apart by kind and in a total shared
// with other connections; the newest droppable ones can be dropped, and closing
// frees what waits at once.
TEST_F(IpcTest, WaitingFramesAreCountedAsTheHeapHoldsThem) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Shared with the connection by pointer, so it has to outlive it. It must be back at 0 once
    // the connection is destroyed.
    U64 total = 0;
    Received got;
    IpcConnection *a = ipc_connection_open_counted(fds[0], "a", {on_message, on_closed, &got}, &total);
    // Larger than the socket's buffers: the writer holds at most these, blocked on the first.
    for (int i = 0; i < 64; i++) {
        IpcBuffer filler = frame_of(1 << 20, 1 << 20);
        // ~0ull means no limit in practice. The weight of 0 keeps the fillers from adding to the
        // sum that dropping returns later.
        ASSERT_EQ(ipc_connection_queue(a, &filler, IPC_FRAME_DROPPABLE, ~0ull, 0), IPC_SEND_QUEUED);
    }
    struct Row {
        U64 count, capacity;
        int kind;
    };
    Row rows[] = {
        {10, 256, IPC_FRAME_NEEDED},        // a reply built by doubling from 256 bytes
        {10, 10, IPC_FRAME_NEEDED},         // the same, sized exactly
        {300, 512, IPC_FRAME_DROPPABLE},    // a small event
        {70000, 131072, IPC_FRAME_DROPPABLE}, // an event just past a power of two
    };
    for (const Row &row : rows) {
        U64 before = ipc_connection_waiting_bytes_of(a, row.kind);
        U64 total_before = __atomic_load_n(&total, __ATOMIC_RELAXED);
        IpcBuffer frame = frame_of(row.count, row.capacity);
        ASSERT_EQ(ipc_connection_queue(a, &frame, row.kind, ~0ull, 1), IPC_SEND_QUEUED);
        // Differences are used because the fillers, and the rows before, already count.
        U64 cost = ipc_connection_waiting_bytes_of(a, row.kind) - before;
        EXPECT_EQ(cost, ipc_connection_frame_cost(row.capacity)) << row.capacity;
        // The cost is the capacity plus a small overhead for each frame. Ten bytes in a 256-byte
        // buffer must cost between 272 and 383, and the same ten in a buffer of 10 between 26 and
        // 137, so the spare capacity is what makes the difference.
        EXPECT_GE(cost, row.capacity + 16) << row.capacity;
        EXPECT_LT(cost, row.capacity + 128) << row.capacity;
        EXPECT_EQ(__atomic_load_n(&total, __ATOMIC_RELAXED) - total_before, cost) << row.capacity;
        // A kind's limit counts only that kind.
        IpcBuffer over = frame_of(row.count, row.capacity);
        // The limit is exactly what this kind has waiting now, so any further frame is over it.
        // The refused frame must not be counted, which the comparison after the loop confirms.
        EXPECT_EQ(ipc_connection_queue(a, &over, row.kind, before + cost, 1), IPC_SEND_OVER_LIMIT) << row.capacity;
    }
    EXPECT_EQ(ipc_connection_waiting_bytes(a), __atomic_load_n(&total, __ATOMIC_RELAXED));

    // The newest droppable frames go, down to what may stay; the others and the needed ones stay.
    std::vector<U64> weights = {1, 2, 3, 4, 5};
    // Droppable frames and replies alternate, so dropping from the newest end has to step over the
    // replies between them.
    for (U64 weight : weights) {
        IpcBuffer frame = frame_of(100, 128);
        ASSERT_EQ(ipc_connection_queue(a, &frame, IPC_FRAME_DROPPABLE, ~0ull, weight), IPC_SEND_QUEUED);
        IpcBuffer reply = frame_of(10, 10);
        ASSERT_EQ(ipc_connection_queue(a, &reply, IPC_FRAME_NEEDED, ~0ull, 1), IPC_SEND_QUEUED);
    }
    U64 needed = ipc_connection_waiting_bytes_of(a, IPC_FRAME_NEEDED);
    // Room for everything except two of the 128-byte frames, so exactly the two newest droppable
    // ones must go. Their weights are 5 and 4, and the call returns the sum, 9.
    U64 keep = ipc_connection_waiting_bytes(a) - 2 * ipc_connection_frame_cost(128);
    EXPECT_EQ(ipc_connection_drop_waiting(a, IPC_FRAME_DROPPABLE, keep), 4u + 5u);
    EXPECT_EQ(ipc_connection_waiting_bytes(a), keep);
    EXPECT_EQ(ipc_connection_waiting_bytes_of(a, IPC_FRAME_NEEDED), needed);
    EXPECT_EQ(ipc_connection_drop_waiting(a, IPC_FRAME_DROPPABLE, keep), 0u) << "nothing more when within";
    // The peak records the highest level reached, so the drop must not have pulled it below what
    // still waits.
    EXPECT_GE(ipc_connection_waiting_peak(a), keep);

    // Closing frees what waits at once: at most the writer's frames are left.
    ipc_connection_close(a);
    EXPECT_LE(ipc_connection_waiting_bytes(a), 64u * ipc_connection_frame_cost(1 << 20));
    ipc_connection_destroy(a);
    // Destroying the connection has to give back even the frames its writer was holding.
    EXPECT_EQ(__atomic_load_n(&total, __ATOMIC_RELAXED), 0u);
    close(fds[1]);
}

TEST_F(IpcTest, RuntimeDirRules) {
    TempDir t;
    std::string existing = t.path + "/run-user";
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    std::string fallback = t.path + "/quorlin-fallback";
    // The candidate directories are passed in as a rule, so the test can try each step without
    // touching the real ones.
    IpcRuntimeDirRule rule = {};
    rule.uid = getuid();
    Str dir, error;

    // Comes first and is returned as given: the test never creates this directory.
    rule.xdg_runtime_dir = str_lit("/xdg/runtime");
    rule.run_user_dir = str_of(existing);
    ASSERT_TRUE(ipc_runtime_dir_by_rule(&arena, &rule, &dir, &error));
    EXPECT_EQ(string_of(dir), "/xdg/runtime");

    // An empty XDG_RUNTIME_DIR counts as not set. The existing directory was made with 0755 and is
    // still accepted, so the demand for 0700 further down concerns the fallback.
    rule.xdg_runtime_dir = str_empty();
    ASSERT_TRUE(ipc_runtime_dir_by_rule(&arena, &rule, &dir, &error));
    EXPECT_EQ(string_of(dir), existing);

    // No /run/user dir: the fallback is created with mode 0700 even under a lax umask.
    std::string missing = t.path + "/missing";
    rule.run_user_dir = str_of(missing);
    rule.fallback_dir = str_of(fallback);
    // The umask belongs to the whole process, so it is put back right after the call. With a mask
    // of 0 the directory gets precisely the mode the code asks for.
    mode_t old_mask = umask(0);
    ASSERT_TRUE(ipc_runtime_dir_by_rule(&arena, &rule, &dir, &error)) << string_of(error);
    umask(old_mask);
    EXPECT_EQ(string_of(dir), fallback);
    struct stat st;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(ipc_runtime_dir_by_rule(&arena, &rule, &dir, &error)); // an existing good one is used

    // What another user can put at the fallback's predictable name first, and what the
    // refusal says is wrong with it.
    struct passwd *nobody = getpwnam("nobody");
    std::string me = std::to_string(getuid());
    std::string other = nobody ? std::to_string(nobody->pw_uid) : "?";
    struct Unsafe {
        const char *label;
        std::function<void(const std::string &)> make;
        std::string fault;
    };
    // mkdir is followed by chmod because the umask trims mkdir's mode but not chmod's. The symlink
    // leads to a directory that passes every check, so the refusal must come from looking at the
    // link itself. The last case has two faults, and both must be named in one message.
    Unsafe cases[] = {
        {"mode 0755", [](const std::string &p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0755); }, "its mode is 0755, not 0700"},
        {"mode 0710", [](const std::string &p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0710); }, "its mode is 0710, not 0700"},
        {"a symlink to a good dir", [&](const std::string &p) { ASSERT_EQ(symlink(fallback.c_str(), p.c_str()), 0); },
         "it is a symbolic link"},
        {"a plain file", [](const std::string &p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0700)); },
         "it is not a directory"},
        {"owned by another user",
         [&](const std::string &p) {
             mkdir(p.c_str(), 0700);
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "it is owned by uid " + other + ", not by this user (uid " + me + ")"},
        {"another user's, open to all",
         [&](const std::string &p) {
             mkdir(p.c_str(), 0700);
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             chmod(p.c_str(), 01777);
         },
         "it is owned by uid " + other + ", not by this user (uid " + me + "), and its mode is 1777, not 0700"},
    };
    int i = 0;
    for (const Unsafe &c : cases) {
        if (c.fault.find("owned by") != std::string::npos && geteuid() != 0) continue; // chown needs root
        // Every case gets a path of its own, so nothing left by an earlier one affects it.
        std::string p = t.path + "/unsafe" + std::to_string(i++);
        c.make(p);
        rule.fallback_dir = str_of(p); // p outlives the call below
        EXPECT_FALSE(ipc_runtime_dir_by_rule(&arena, &rule, &dir, &error)) << c.label;
        EXPECT_EQ(string_of(error), "refusing the runtime directory " + p + ": " + c.fault +
                                        ". It must be a directory of this user's with mode 0700; remove it, or set "
                                        "XDG_RUNTIME_DIR to such a directory")
            << c.label;
    }
}

// The environment is shared by the whole process, so each variable is removed again once it has
// been used. The socket variable wins outright and its path need not exist; only without it is the
// name put under XDG_RUNTIME_DIR.
TEST_F(IpcTest, SocketPathHonoursTheEnvironment) {
    Str path, error;
    setenv(IPC_SOCKET_ENV, "/some/where.sock", 1);
    ASSERT_TRUE(ipc_user_socket_path(&arena, &path, &error));
    EXPECT_EQ(string_of(path), "/some/where.sock");
    TempDir t;
    unsetenv(IPC_SOCKET_ENV);
    setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
    ASSERT_TRUE(ipc_user_socket_path(&arena, &path, &error));
    EXPECT_EQ(string_of(path), t.path + "/com.corvane.qrl.extension.xpc");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_STREQ(IPC_SYSTEM_SOCKET_PATH, "/run/com.corvane.qrl.extension.xpc");
}

TEST_F(IpcTest, ListenClaimsTheSocketOnce) {
    TempDir t;
    std::string socket_path = t.path + "/s.sock";
    Str path = str_of(socket_path);
    Str error;
    IpcListener first, second;
    ASSERT_EQ(ipc_listen(&arena, path, &first, &error), IPC_LISTEN_OK) << string_of(error);
    EXPECT_FALSE(first.replaced_stale);
    struct stat st;
    ASSERT_EQ(stat((const char *)first.path.ptr, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Succeeds without anyone calling accept: the kernel completes the connection as soon as it is
    // queued on a listening socket.
    int fd = ipc_connect(path);
    EXPECT_GE(fd, 0);
    close(fd);
    // The lock is per open file, so a second claim in this process is refused like one from another.
    EXPECT_EQ(ipc_listen(&arena, path, &second, &error), IPC_LISTEN_BUSY);
    EXPECT_NE(string_of(error).find("already serving"), std::string::npos);
    ipc_listener_close(&first);
    // Closing the listener also removes its socket file, so stat now fails.
    EXPECT_NE(stat((const char *)first.path.ptr, &st), 0);

    // A socket file nobody listens on (its service died) is replaced.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", (t.path + "/s.sock").c_str());
    // bind creates the file, and closing the descriptor does not remove it. That leaves just what
    // a service that died would leave behind.
    ASSERT_EQ(bind(stale, (struct sockaddr *)&address, sizeof(address)), 0);
    close(stale);
    ASSERT_EQ(ipc_listen(&arena, path, &first, &error), IPC_LISTEN_OK) << string_of(error);
    EXPECT_TRUE(first.replaced_stale);
    ipc_listener_close(&first);

    // Anything else at the path is left alone.
    std::string plain = t.path + "/plain";
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(ipc_listen(&arena, str_of(plain), &first, &error), IPC_LISTEN_FAILED);
    EXPECT_NE(string_of(error).find("is not a socket"), std::string::npos);
    // The name alone is 120 characters, more than the 108 bytes Linux has for a socket path. It
    // must fail rather than be cut to a different path.
    std::string too_long = t.path + "/" + std::string(120, 'x');
    EXPECT_EQ(ipc_listen(&arena, str_of(too_long), &first, &error), IPC_LISTEN_FAILED);
}

TEST_F(IpcTest, PeerPolicyAdmitsOnlyTheSameUser) {
    IpcPeerPolicy policy = ipc_peer_policy_same_user();
    int fds[2];
    // Both ends belong to this process, so the peer's credentials are its own pid and uid.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    IpcPeer peer;
    ASSERT_TRUE(ipc_peer_credentials(fds[0], &peer));
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, (U32)getuid());
    EXPECT_TRUE(ipc_peer_allowed(&policy, &peer));
    // Changes nothing but the uid, so the refusal can only come from that.
    peer.uid += 1;
    EXPECT_FALSE(ipc_peer_allowed(&policy, &peer));
    close(fds[0]);
    close(fds[1]);
}

// ---- The client against a hand-driven peer ------------------------------------------------------

struct ClientSeen {
    // Guards all the fields below. Handlers change them through note, and the test waits for them
    // through wait.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<I32> dropped;
    std::vector<I32> replies;
    int invalidated = 0;
    // Runs f under the lock and then wakes the waiter. The mutex is not recursive, so f must not
    // call note or wait.
    void note(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        changed.notify_all();
    }
    // done runs with the lock held. The result is false after 5 seconds, so callers have to check
    // it.
    bool wait(std::function<bool()> done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

static void seen_event(const Event *e, void *context) {
    ClientSeen *s = (ClientSeen *)context;
    // Turns the event into text such as "3:1:/a" before taking the lock, so no pointer into the
    // event is kept. A nil path is written as "nil" to tell it apart from an empty one.
    std::string line = std::to_string(e->type) + ":" + std::to_string(e->pid) + ":" +
                       (str_is_nil(e->path) ? "nil" : string_of(e->path));
    s->note([&] { s->events.push_back(line); });
}
static void seen_exec_args(const Event *e, void *context) {
    ClientSeen *s = (ClientSeen *)context;
    // The count comes first, then each argument after a newline: "cc" and an empty one give
    // "2\ncc\n". Empty arguments therefore still leave a trace in the comparison.
    std::string joined = std::to_string(e->exec_args2.count);
    for (I64 i = 0; i < e->exec_args2.count; i++) joined += "\n" + string_of(e->exec_args2.items[i]);
    s->note([&] { s->events.push_back(joined); });
}
static void seen_dropped(I32 count, void *context) {
    ClientSeen *s = (ClientSeen *)context;
    s->note([&] { s->dropped.push_back(count); });
}
static void seen_invalidated(void *context) {
    ClientSeen *s = (ClientSeen *)context;
    s->note([&] { s->invalidated++; });
}
static void seen_reply(I32 code, void *context) {
    ClientSeen *s = (ClientSeen *)context;
    s->note([&] { s->replies.push_back(code); });
}

TEST_F(IpcTest, ClientTimesOutIgnoresLateRepliesAndDeliversCallsInOrder) {
    TempDir t;
    std::string path = t.path + "/peer.sock";
    Str error;
    IpcListener listener;
    ASSERT_EQ(ipc_listen(&arena, str_of(path), &listener, &error), IPC_LISTEN_OK);
    EXPECT_EQ(ipc_client_connect(str_of(t.path + "/nothing.sock"), NULL), nullptr);

    ClientSeen seen;
    IpcClientHandlers handlers = {seen_event, seen_dropped, seen_invalidated, &seen};
    // Connecting before accept works on one thread, because the connection waits in the listener's
    // queue until accept picks it up.
    IpcClient *client = ipc_client_connect(str_of(path), &handlers);
    ASSERT_NE(client, nullptr);
    int peer = accept(listener.fd, NULL, NULL);
    ASSERT_GE(peer, 0);
    IpcFrameReader reader;
    ipc_frame_reader_init(&reader, peer);

    // The peer stays silent: the blocking start gives up after its time-out.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ipc_client_start_capture(client, 4321, 200), IPC_NO_REPLY);
    // Only the lower bound is checked, so a slow machine can't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    Str body;
    // The request was sent although its caller has given up, so the peer can still answer it. Its
    // id is kept for that late reply.
    ASSERT_EQ(ipc_frame_read(&reader, &body), IPC_READ_FRAME);
    IpcMessage start;
    ASSERT_TRUE(ipc_message_parse(&arena, body, &start));
    EXPECT_EQ(string_of(start.method), IPC_METHOD_START_CAPTURE);
    EXPECT_EQ(ipc_archive_get_i64(&start.args, IPC_KEY_PID), 4321);
    U32 late_id = start.reply_id;

    ipc_client_check_es_client_async(client, seen_reply, &seen);
    ASSERT_EQ(ipc_frame_read(&reader, &body), IPC_READ_FRAME);
    IpcMessage check;
    ASSERT_TRUE(ipc_message_parse(&arena, body, &check));
    EXPECT_EQ(string_of(check.method), IPC_METHOD_CHECK_ES_CLIENT);
    ipc_client_check_es_client_async(client, seen_reply, &seen); // never answered

    // The late reply is ignored; then the answer, events and a drop notice, in order.
    IpcBuffer out = {};
    // Each call appends a frame to the same buffer, and all of them go out in one write. The late
    // reply has code 3 and the expected one code 2, so a 3 in seen.replies would mean that the
    // late one got through.
    ipc_frame_reply(&out, late_id, 3);
    ipc_frame_reply(&out, check.reply_id, 2);
    Event e;
    event_init(&e);
    e.type = EVENT_FILE;
    e.pid = 1;
    e.path = str_lit("/a");
    ipc_frame_event_occured(&out, &e);
    ipc_frame_events_dropped(&out, 7);
    // The event can be changed and used again because each frame already holds its own copy of the
    // fields.
    e.pid = 2;
    e.path = str_nil();
    ipc_frame_event_occured(&out, &e);
    // The buffer holds earlier frames by now, so ipc_frame_finish needs the offset where this one
    // began.
    U64 start_of_bad = out.count; // an event of another class is not an event
    ipc_frame_begin_call(&out, IPC_METHOD_EVENT_OCCURED, 0);
    U64 mark = ipc_archive_begin_object(&out, IPC_KEY_EVENT, "NotAnEvent");
    ipc_archive_end_object(&out, mark);
    ipc_frame_finish(&out, start_of_bad);
    // A good event after the bad one shows that the bad one is skipped and the connection stays
    // open.
    e.pid = 3;
    ipc_frame_event_occured(&out, &e);
    ASSERT_EQ(write(peer, out.data, out.count), (ssize_t)out.count);
    ipc_buffer_free(&out);
    // The third event is the last frame in the stream and delivery is in order, so by then the
    // replies and the drop notice have been handled too.
    ASSERT_TRUE(seen.wait([&] { return seen.events.size() == 3; }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"3:1:/a", "3:2:nil", "3:3:nil"}));
    EXPECT_EQ(seen.dropped, std::vector<I32>{7});
    EXPECT_EQ(seen.replies, std::vector<I32>{2});
    EXPECT_TRUE(ipc_client_is_connected(client));

    // The peer goes away: the unanswered call ends with IPC_NO_REPLY, then invalidation.
    close(peer);
    ASSERT_TRUE(seen.wait([&] { return seen.invalidated == 1; }));
    // Only the check that was never answered is added here. The timed-out start was a blocking
    // call, which already returned its result to its caller.
    EXPECT_EQ(seen.replies, (std::vector<I32>{2, IPC_NO_REPLY}));
    EXPECT_FALSE(ipc_client_is_connected(client));
    EXPECT_EQ(ipc_client_start_capture(client, 1, 1000), IPC_NO_REPLY);
    ipc_client_check_es_client_async(client, seen_reply, &seen); // answered at once on this thread
    EXPECT_EQ(seen.replies.back(), IPC_NO_REPLY);
    ipc_client_stop_capture(client);
    ipc_client_close(client);
    // Closing a client whose peer has already gone must not report the invalidation a second time.
    EXPECT_EQ(seen.invalidated, 1);
    ipc_frame_reader_free(&reader);
    ipc_listener_close(&listener);
}

// Real events of any size get through; a frame-sized call of tiny entries closes the connection.
TEST_F(IpcTest, ClientTakesHugeExecsAndClosesOnFramesOfTinyEntries) {
    TempDir t;
    std::string path = t.path + "/peer.sock";
    Str error;
    IpcListener listener;
    ASSERT_EQ(ipc_listen(&arena, str_of(path), &listener, &error), IPC_LISTEN_OK);
    ClientSeen seen;
    // No handler is given for drop notices, as the peer in this test sends none.
    IpcClientHandlers handlers = {seen_exec_args, NULL, seen_invalidated, &seen};
    IpcClient *client = ipc_client_connect(str_of(path), &handlers);
    ASSERT_NE(client, nullptr);
    int peer = accept(listener.fd, NULL, NULL);
    ASSERT_GE(peer, 0);

    const int N = 100000;
    std::vector<std::string> texts;
    std::string expected = std::to_string(N);
    for (int i = 0; i < N; i++) {
        // Every tenth argument is empty, 10000 in all, which puts the shortest possible elements
        // among ordinary ones.
        texts.push_back(i % 10 == 0 ? std::string() : "--argument-" + std::to_string(i));
        expected += "\n" + texts.back();
    }
    // Filled only after texts is complete. These Strs point into its strings, and a growing vector
    // would move short strings, whose bytes lie inside the string object.
    std::vector<Str> args;
    for (const std::string &text : texts) args.push_back(text.empty() ? str_empty() : str_of(text));
    Event e;
    event_init(&e);
    e.type = EVENT_EXEC;
    e.pid = 5;
    e.exec_args2 = StrArray{args.data(), (I64)args.size()};
    IpcBuffer out = {};
    ipc_frame_event_occured(&out, &e);
    ASSERT_LE(out.count, IPC_FRAME_MAX);
    // A frame this size may take many writes; the client has to read it meanwhile for the call to
    // return.
    SocketPair::write_all_to(peer, std::string((const char *)out.data, out.count));
    ipc_buffer_free(&out);
    ASSERT_TRUE(seen.wait([&] { return seen.events.size() == 1; }));
    // EXPECT_TRUE instead of EXPECT_EQ keeps two strings of over a megabyte each out of the
    // failure message.
    EXPECT_TRUE(seen.events[0] == expected) << "arguments lost or changed";
    EXPECT_TRUE(ipc_client_is_connected(client));

    std::string body = call_body(IPC_METHOD_EVENT_OCCURED, "");
    // Fills the body up to the largest allowed size, so the length itself is acceptable. The
    // refusal has to come from the number of entries, which is far above what an archive may hold.
    body += tiny_entries((IPC_FRAME_MAX - body.size()) / 3);
    SocketPair::write_all_to(peer, u32_bytes((U32)body.size()) + body);
    // EXPECT and not ASSERT, so the client and the sockets are still closed when it fails.
    EXPECT_TRUE(seen.wait([&] { return seen.invalidated == 1; }));
    EXPECT_FALSE(ipc_client_is_connected(client));
    // Still one event: nothing from the refused frame was delivered.
    EXPECT_EQ(seen.events.size(), 1u);
    ipc_client_close(client);
    close(peer);
    ipc_listener_close(&listener);
}
