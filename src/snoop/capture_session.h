// The capture session: turns a Capture into a live recording.
//
// Starting connects to the recorder and asks it to capture the tree of a root pid,
// then records what is known about every running process (from /proc) so processes
// forked by them can be named. Once per frame, `capture_session_update` applies the
// queued events, creates the root's process when it first shows up, lays the tree
// out again and advances "now". A recording ends by itself when the root exits.
// Main thread only.
#pragma once

#include "model/capture.h"

struct CaptureSession {
    bool recording;
    I64 root_pid;
    Capture *capture;
    // Set by a recorder that shows nothing (qrl -o): the updates leave the layout out,
    // which nobody would look at; opening the saved file lays it out.
    bool without_layout;
};

struct CaptureSessionUpdate {
    bool changed;
    U8 status;
};

extern CaptureSession g_capture_session;

U8 capture_session_start(Capture *capture, I64 pid);
CaptureSessionUpdate capture_session_update(void);
void capture_session_stop(void);
// Records a CAPTURE_EVENT_EXISTING event for every process running now.
void capture_session_scan_processes(Capture *capture);
