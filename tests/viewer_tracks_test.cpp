// The process tracks: hand-made recordings laid out and built into a track area frame by
// frame, the boxes read back (place, size, colour, text) and the frame's requests.
// At the test camera a point is a millisecond and x = 0 is the first root's start.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/capture_events.h"
#include "support/viewer_app.h"
#include "viewer/viewer_tracks.h"

static const I64 T0 = 1700000000000000000ll;
static const I64 MS = 1000000;

static Vec2F32 fixed_measure(Str text, bool, F32) { return Vec2F32{(F32)text.count * 8, 14}; }

static UI_Size fixed(F32 v) { return UI_Size{UI_SizeKind_Fixed, v}; }

struct NamedColour {
    const char *name;
    Vec4F32 colour;
};
static const NamedColour colours[] = {
    {"other", {0.485f, 0.876f, 0.464f, 1}},       {"utility", {0.898f, 0.755f, 0.418f, 1}},
    {"build", {0.426f, 0.833f, 0.913f, 1}},       {"interpreter", {0.705f, 0.641f, 0.972f, 1}},
    {"selected", {0.99607843f, 0.8901961f, 0.15294118f, 1}},
    {"cluster", {0.9f, 0.9f, 0.9f, 1}},           {"inside", {0.99f, 0.99f, 0.99f, 1}},
    {"grey", {0.5f, 0.5f, 0.5f, 1}},              {"black", {0, 0, 0, 1}},
    {"red", {1, 0, 0, 1}},                        {"none", {0, 0, 0, 0}},
};

static bool colour_equal(Vec4F32 a, Vec4F32 b) {
    return fabsf(a.x - b.x) < 1e-6f && fabsf(a.y - b.y) < 1e-6f && fabsf(a.z - b.z) < 1e-6f && fabsf(a.w - b.w) < 1e-6f;
}

static Vec4F32 colour_of(const char *name) {
    for (const NamedColour &c : colours) {
        if (strcmp(c.name, name) == 0) return c.colour;
    }
    ADD_FAILURE() << "no colour " << name;
    return Vec4F32{};
}

static std::string colour_name(Vec4F32 v) {
    for (const NamedColour &c : colours) {
        if (colour_equal(c.colour, v)) return c.name;
    }
    char buffer[96];
    snprintf(buffer, sizeof(buffer), "(%g %g %g %g)", v.x, v.y, v.z, v.w);
    return buffer;
}

// One line a box, children indented: "x,y wxh background [\"text\" text-colour] [k]",
// laid out (absolute) places and sizes.
static void describe_into(std::string *out, UI_Box *first, int depth) {
    for (UI_Box *b = first; !ui_box_is_nil(b); b = b->next) {
        char line[256];
        snprintf(line, sizeof(line), "%*s%g,%g %gx%g %s", depth * 2, "", b->position.x, b->position.y,
                 b->final_size.x, b->final_size.y, colour_name(b->background_color).c_str());
        *out += line;
        if (b->text.count) {
            *out += " \"" + std::string((const char *)b->text.ptr, (size_t)b->text.count) + "\" " +
                    colour_name(b->text_color);
        }
        if (b->key) *out += " k";
        *out += "\n";
        describe_into(out, b->first, depth + 1);
    }
}

class Tracks : public ::testing::Test {
  protected:
    AppState app;
    UI_Box *area = NULL;
    bool in_frame = false;
    F32 window_width = 1000, window_height = 600;
    I32 row_count_change = 0; // added to track_count + 1

    void SetUp() override {
        test_app_start(&app, fixed_measure);
        app.scale_x = 1e-6; // a point a millisecond
        frame();            // the window and the area get their sizes
    }
    void TearDown() override {
        if (in_frame) ui_end_frame();
        test_app_end(&app);
    }
    // Events are applied in time order (an exit forgets the pid), each list written as is
    // convenient: add() collects, flush() applies.
    std::vector<CaptureEvent> pending;
    void add(CaptureEvent e) { pending.push_back(e); }
    void flush() {
        std::stable_sort(pending.begin(), pending.end(),
                         [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
        for (const CaptureEvent &e : pending) capture_add_event(&app.capture, &e);
        pending.clear();
    }
    void restart() {
        pending.clear();
        capture_free(&app.capture);
        capture_init(&app.capture);
    }
    // end_ms < 0: still running.
    void root(I64 pid, I64 start_ms, I64 end_ms, const char *exe = "/usr/bin/make", I64 status = 0) {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0 + start_ms * MS, pid, 0, exe, exe, "/w"));
        if (end_ms >= 0) add(test_exit(T0 + end_ms * MS, pid, status));
    }
    void child(I64 parent, I64 pid, I64 start_ms, I64 end_ms) {
        add(test_fork(T0 + start_ms * MS, parent, pid));
        if (end_ms >= 0) add(test_exit(T0 + end_ms * MS, pid, 0));
    }
    void exec(I64 pid, I64 at_ms, const char *exe) { add(test_exec(&app.capture, T0 + at_ms * MS, pid, exe)); }
    static Process *find_in(Process *first, I64 pid) {
        for (Process *p = first; p; p = p->next_sibling) {
            if (p->pid == pid) return p;
            if (Process *found = find_in(p->first_child, pid)) return found;
        }
        return NULL;
    }
    Process *find(I64 pid) {
        flush();
        return find_in(app.capture.first_root, pid);
    }

    // One frame as the timeline builds it: the window, the track area with its content
    // height, the row table and the top-level call; laid out. Requests reset as the
    // screen resets them.
    void frame() {
        if (in_frame) ui_end_frame();
        in_frame = true;
        ui_begin_frame();
        g_frame_requests = FrameRequests{};
        g_frame_requests.clicked_process = app.selected_process;
        UI_BoxDesc d = ui_desc_base();
        d.size.width = fixed(window_width), d.size.height = fixed(window_height);
        d.has_x = d.has_y = true;
        d.key_site = 1;
        UI_Box *window = ui_box_make(&d);
        ui_push_parent(window);
        d = ui_desc_base();
        d.size.width = fixed(window_width), d.size.height = fixed(window_height);
        d.flags = UI_BoxFlag_OverflowX | UI_BoxFlag_OverflowY;
        d.key_site = 2;
        area = ui_box_make(&d);
        ui_push_parent(area);
        Capture *c = &app.capture;
        d = ui_desc_base();
        d.size.width = fixed(0), d.size.height = fixed((F32)c->track_count * 25 + 4);
        d.has_x = d.has_y = true;
        ui_box_make(&d);
        if (c->first_root) {
            std::vector<TrackRow> rows((size_t)c->track_count + 1, TrackRow{NULL, -DBL_MAX, false});
            ui_process_tracks(&app, c->first_root, 0, rows.data(), c->track_count + 1 + row_count_change, -DBL_MAX,
                              DBL_MAX);
        }
        ui_pop_parent();
        ui_pop_parent();
        ui_layout();
    }
    void layout() {
        flush();
        capture_layout(&app.capture);
    }
    std::string describe() {
        layout();
        frame();
        std::string out;
        describe_into(&out, area->first->next, 0); // after the content-height box
        return out;
    }
    std::vector<UI_Box *> boxes_coloured(const char *name) {
        std::vector<UI_Box *> found;
        for (UI_Box *b = area->first; !ui_box_is_nil(b); b = b->next) {
            if (colour_equal(b->background_color, colour_of(name))) found.push_back(b);
        }
        return found;
    }
    void click(F32 x, F32 y) {
        ui_add_mouse_event(true, Vec2F32{x, y});
        ui_add_mouse_event(false, Vec2F32{x, y});
        frame();
    }
};

// The root of the cluster cases: make from 0 to 500 ms, its children on row 1 inside
// its bar (x from 3 to 497).
static const char *make_root_lines = "0,5 500x54 build k\n"
                                     "  2,28 496x29 inside\n"
                                     "0,7 499x24 none \"make\" black\n";

TEST_F(Tracks, ShortProcessesJoinClustersThatCloseAtABar) {
    struct Child {
        I64 start, end;
    };
    struct Row {
        std::vector<Child> children;
        const char *lines; // after the root's
    } rows[] = {
        // 8 points: a 10-point cluster; a second one 2 points later widens it.
        {{{100, 108}}, "100,30 10x24 cluster k\n"},
        {{{100, 108}, {110, 118}}, "100,30 20x24 cluster k\n"},
        // 3 points after the cluster's end still widens it, to at least 10 points more.
        {{{100, 108}, {113, 121}}, "100,30 23x24 cluster k\n"},
        // More than 3 points after the cluster's end: a cluster of its own.
        {{{100, 108}, {114, 122}}, "114,30 10x24 cluster k\n100,30 10x24 cluster k\n"},
        // A long one gets a bar, starting 2 points after the cluster; the next short one
        // opens a new cluster 2 points after the bar. Clusters go below the group's bars.
        {{{100, 108}, {110, 140}, {142, 146}},
         "142,30 10x24 cluster k\n100,30 10x24 cluster k\n112,30 28x24 build k\n"
         "112,32 27x24 none \"fork of make\" black\n"},
        // Starting with the parent: 4 points in.
        {{{0, 100}}, "4,30 96x24 build k\n4,32 95x24 none \"fork of make\" black\n"},
        // Ending with the parent: cut 3 points before the parent's end.
        {{{100, 500}}, "100,30 397x24 build k\n100,32 396x24 none \"fork of make\" black\n"},
        // Short and ending with the parent: pushed left to stay inside it.
        {{{495, 500}}, "487,30 10x24 cluster k\n"},
    };
    for (const Row &row : rows) {
        restart();
        root(1, 0, 500);
        I64 pid = 2;
        for (const Child &c : row.children) child(1, pid++, c.start, c.end);
        EXPECT_EQ(describe(), std::string(make_root_lines) + row.lines) << row.lines;
    }
}

TEST_F(Tracks, ClickingAClusterAsksForTheZoomHint) {
    root(1, 0, 500);
    child(1, 2, 100, 108);
    child(1, 3, 110, 118);
    describe();
    click(115, 40); // inside the second process's part of the shared cluster
    EXPECT_TRUE(g_frame_requests.zoom_message_clicked);
    EXPECT_EQ(g_frame_requests.clicked_process, nullptr);
    click(300, 40); // the root's bar, beside the cluster
    EXPECT_FALSE(g_frame_requests.zoom_message_clicked);
    EXPECT_EQ(g_frame_requests.clicked_process, find(1));
}

TEST_F(Tracks, AbnormalEndsDrawARedLineAlongTheBar) {
    struct Row {
        I64 status; // as the recording machine reports it
        bool red;
    } rows[] = {{0, false}, {1 << 8, true}, {9, true}, {0x137f, true}, {0x7f, true}};
    for (const Row &row : rows) {
        restart();
        root(1, 0, 300, "/usr/bin/make", row.status);
        std::string lines = describe();
        // A stopped process runs on to the recording's end; here that is its stop.
        EXPECT_EQ(lines, std::string("0,5 300x24 build k\n0,7 299x24 none \"make\" black\n") +
                             (row.red ? "1,6 298x2 red\n" : ""))
            << "status " << row.status;
    }
}

TEST_F(Tracks, ACollapsedParentShowsAGreyLineInsteadOfItsChildren) {
    root(1, 0, 500);
    child(1, 2, 10, 400);
    exec(2, 10, "/usr/bin/clang++"); // collapses it
    child(2, 3, 20, 200);
    child(2, 4, 250, 300);
    const char *parent_lines = "0,5 500x54 build k\n"
                               "  2,28 496x29 inside\n"
                               "0,7 499x24 none \"make\" black\n";
    EXPECT_EQ(describe(), std::string(parent_lines) +
                              "10,30 390x24 other k\n"
                              "  12,50 386x2 grey\n"
                              "10,40 4x4 black\n"
                              "10,32 389x24 none \"clang++\" black\n");

    Process *p = find(2);
    p->flags &= (U8)~PROCESS_FLAG_COLLAPSED;
    process_clear_final_to_root(p);
    EXPECT_EQ(describe(), "0,5 500x104 build k\n"
                          "  2,28 496x79 inside\n"
                          "0,7 499x24 none \"make\" black\n"
                          "10,30 390x54 other k\n"
                          "  12,53 386x29 inside\n"
                          "10,40 4x4 black\n"
                          "10,32 389x24 none \"clang++\" black\n"
                          "20,55 180x24 other k\n"
                          "20,57 179x24 none \"fork of clang++\" black\n"
                          "250,55 50x24 other k\n"
                          "250,57 49x24 none \"fork of clang++\" black\n");
}

TEST_F(Tracks, LabelsStayInTheVisiblePartOfTheirImage) {
    // make for half the time, then python3: equal durations, the newer program's colour.
    root(1, 0, 1000);
    exec(1, 500, "/usr/bin/python3");
    app.scroll_x = 300;
    EXPECT_EQ(describe(), "-100,5 800x24 interpreter k\n"
                          "0,7 200x24 none \"make\" black\n"
                          "198,15 4x4 black\n"
                          "200,7 499x24 none \"python3\" black\n");
    app.scroll_x = -200; // running past the right edge: the bar stops 100 points beyond it,
                         // the label at the area's edge
    EXPECT_EQ(describe(), "200,5 900x24 interpreter k\n"
                          "200,7 500x24 none \"make\" black\n"
                          "698,15 4x4 black\n"
                          "700,7 299x24 none \"python3\" black\n");
    app.scroll_x = 990; // its last 10 points: the bar, too narrow for a label
    EXPECT_EQ(describe(), "-100,5 110x24 interpreter k\n"
                          "-100,15 4x4 black\n");
    app.scroll_x = 1031; // ended 31 points left of the window: nothing
    EXPECT_EQ(describe(), "");
}

TEST_F(Tracks, LabelsFadeInBetweenTenAndTwentyPoints) {
    struct Row {
        I64 exec_ms; // the first image's width on screen
        bool built;
        F32 t; // of black over the bar's colour
    } rows[] = {{9, false, 0}, {10, true, 0}, {15, true, 0.5f}, {19, true, 0.9f}, {20, true, 1}, {60, true, 1}};
    for (const Row &row : rows) {
        restart();
        root(1, 0, 500);
        exec(1, row.exec_ms, "/usr/bin/cc");
        describe();
        UI_Box *first_label = NULL;
        for (UI_Box *b = area->first; !ui_box_is_nil(b); b = b->next) {
            if (b->text.count && str_equal(b->text, str_lit("make"))) first_label = b;
        }
        ASSERT_EQ(first_label != NULL, row.built) << row.exec_ms;
        EXPECT_EQ(boxes_coloured("black").size(), 1u) << "the exec dot, label or not";
        if (!first_label) continue;
        Vec4F32 bar = colour_of("other"), want = {bar.x * (1 - row.t), bar.y * (1 - row.t), bar.z * (1 - row.t), 1};
        Vec4F32 got = first_label->text_color;
        EXPECT_NEAR(got.x, want.x, 1e-5) << row.exec_ms;
        EXPECT_NEAR(got.y, want.y, 1e-5) << row.exec_ms;
        EXPECT_NEAR(got.z, want.z, 1e-5) << row.exec_ms;
        EXPECT_NEAR(got.w, want.w, 1e-5) << row.exec_ms;
    }
}

TEST_F(Tracks, BarsTakeTheColourOfTheLongestRunningProgram) {
    struct Exec {
        I64 at;
        const char *exe;
    };
    struct Row {
        const char *first_exe;
        std::vector<Exec> execs;
        I64 end;
        bool selected;
        const char *colour;
    } rows[] = {
        {"/bin/sh", {}, 100, false, "interpreter"},
        {"/bin/sh", {{100, "/usr/bin/make"}, {150, "/usr/bin/cc"}}, 400, false, "other"},
        {"/bin/sh", {{100, "/usr/bin/make"}}, 200, false, "build"}, // equal: the newer
        {"/bin/cat", {{100, "/usr/bin/make"}}, 150, false, "utility"},
        {"/bin/cat", {{100, "/usr/bin/make"}}, 150, true, "selected"},
    };
    for (const Row &row : rows) {
        restart();
        root(1, 0, row.end, row.first_exe);
        for (const Exec &e : row.execs) exec(1, e.at, e.exe);
        app.selected_process = row.selected ? find(1) : NULL;
        describe();
        EXPECT_EQ(boxes_coloured(row.colour).size(), 1u) << row.first_exe << " until " << row.end;
    }
    app.selected_process = NULL;
}

TEST_F(Tracks, ChildrenThatOutliveTheirParentAreStillDrawn) {
    struct Row {
        I64 child_end;
        const char *lines;
    } rows[] = {
        // The parent ended 900 points left of the window; its child runs across it.
        {2000, "-100,30 1100x24 build k\n0,32 999x24 none \"fork of make\" black\n"},
        {90, ""},
    };
    for (const Row &row : rows) {
        restart();
        root(1, 0, 100);
        child(1, 2, 50, row.child_end);
        app.scroll_x = 1000;
        EXPECT_EQ(describe(), row.lines) << row.child_end;
    }
}

TEST_F(Tracks, OnlyRowsAndTimesInViewAreBuilt) {
    window_height = 90;
    frame();
    for (I64 pid = 1; pid <= 5; pid++) root(pid, 10 * (pid - 1), 900); // rows 0 to 4
    root(6, 1001, 1100);                                          // starts right of the window
    layout();
    struct Row {
        F32 scroll_y;
        std::vector<F32> bar_rows_y; // laid out, so scrolled
    } rows[] = {{0, {5, 30, 55, 80}}, {35, {30 - 35, 55 - 35, 80 - 35, 105 - 35}}};
    for (const Row &row : rows) {
        area->view_offset.y = row.scroll_y;
        frame();
        std::vector<F32> ys;
        for (UI_Box *bar : boxes_coloured("build")) ys.push_back(bar->position.y);
        EXPECT_EQ(ys, row.bar_rows_y) << "scrolled " << row.scroll_y;
    }
}

TEST_F(Tracks, HoverAndClicksSelectAndDeselect) {
    root(1, 0, 300);
    root(2, 100, 400); // overlaps: row 1
    describe();
    Process *a = find(1), *b = find(2);
    struct Row {
        F32 x, y;
        bool click;
        Process *selected, *hovered, *clicked;
    } rows[] = {
        {50, 10, false, NULL, a, NULL},  // hovering only
        {200, 35, true, NULL, b, b},     // selects b
        {200, 35, true, b, b, NULL},     // a click on the selected bar deselects it
        {50, 10, true, b, a, a},         // another bar: that one
        {600, 10, true, a, NULL, a},     // nothing there: the selection stays
    };
    for (const Row &row : rows) {
        app.selected_process = row.selected;
        if (row.click) {
            click(row.x, row.y);
        } else {
            ui_add_mouse_event(false, Vec2F32{row.x, row.y});
            frame();
        }
        EXPECT_EQ(g_frame_requests.hovered_process, row.hovered) << row.x << "," << row.y;
        EXPECT_EQ(g_frame_requests.clicked_process, row.clicked) << row.x << "," << row.y;
    }
    app.selected_process = NULL;
}

TEST_F(Tracks, ARowTableThatDoesNotMatchTheLayoutStops) {
    root(1, 0, 500);
    child(1, 2, 100, 200);
    layout();
    row_count_change = -2; // the root's block of 3 rows no longer fits
    EXPECT_DEATH(frame(), "last_track < tracks_count");
}
