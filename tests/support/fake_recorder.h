// A recorder played by a test, for what the real one never does (replies with chosen
// codes and timings, events late): it accepts connections on a private socket, and
// reads calls and sends frames on demand.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ipc/ipc_frame.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"

static Str str_of(const std::string &s) { return Str{(U8 *)s.data(), (I64)s.size()}; }

// A recorder played by the test: accepts connections and reads calls on demand.
struct FakeRecorder {
    Arena arena = {};
    IpcListener listener = {};
    int peer = -1;
    IpcFrameReader reader = {};
    std::string path;

    explicit FakeRecorder(const std::string &p) : path(p) {
        arena_start(&arena);
        Str error;
        Assert(ipc_listen(&arena, str_of(path), &listener, &error) == IPC_LISTEN_OK);
    }
    ~FakeRecorder() {
        drop();
        ipc_listener_close(&listener);
        arena_release(&arena);
    }
    void accept_one() {
        drop();
        peer = accept(listener.fd, NULL, NULL);
        ipc_frame_reader_init(&reader, peer);
    }
    void drop() {
        if (peer >= 0) {
            ipc_frame_reader_free(&reader);
            close(peer);
        }
        peer = -1;
    }
    IpcMessage next_call() {
        Str body;
        IpcMessage m = {};
        if (ipc_frame_read(&reader, &body) != IPC_READ_FRAME) return m;
        ipc_message_parse(&arena, body, &m);
        return m;
    }
    void send(IpcBuffer *out) {
        ssize_t size = (ssize_t)out->count;
        ssize_t sent = ::send(peer, out->data, out->count, MSG_NOSIGNAL); // a client gone is a failure, not our end
        ipc_buffer_free(out);
        ASSERT_EQ(sent, size) << "the client went away";
    }
    void reply(U32 id, U8 code) {
        IpcBuffer out = {};
        ipc_frame_reply(&out, id, code);
        send(&out);
    }
    void event(const Event &e) {
        IpcBuffer out = {};
        ipc_frame_event_occured(&out, &e);
        send(&out);
    }
};


static std::string method(const IpcMessage &m) { return std::string((const char *)m.method.ptr, (size_t)m.method.count); }
