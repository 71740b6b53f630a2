// The renderer: instance chunks, culling, radii, the clip stack, the instance buffer,
// and real pixels drawn offscreen through Mesa (surfaceless EGL) and read back.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "draw/draw.h"
#include "draw/draw_gpu.h"
#include "draw/draw_offscreen.h"
#include "support/offscreen_frame.h"

// The tests drive the renderer through its shared frame state: they queue rectangles and clips,
// then either read g_draw and the queued instances directly or render a small picture and inspect
// its pixels. Offscreen OpenGL is started once for the whole program, and the fixture opens a
// frame before a test and empties the clip stack after it. Some state outlives a test, such as the
// GPU call count and the instance buffer's capacity, so tests on those measure from the current
// value instead of assuming a fresh start.
static std::string g_gl_error;
static bool g_gl_ready;

// A failed start is stored rather than asserted, so a machine without OpenGL skips the tests
// instead of failing them.
class DrawEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { g_gl_ready = test_offscreen_start(&g_gl_error); }
};
// Static initialisation registers the environment before the tests run. GoogleTest takes ownership
// of the object, so it must not be deleted here.
static ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new DrawEnvironment);

class Draw : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so no frame is begun, and GoogleTest then leaves out the
        // test body.
        if (!g_gl_ready) GTEST_SKIP() << "no offscreen OpenGL: " << g_gl_error;
        draw_begin_frame();
    }
    // A test that stops at a failed ASSERT, or leaves a clip open on purpose, would otherwise pass
    // its clip on to the next test.
    void TearDown() override {
        while (g_draw.scissor_top > 0) draw_pop_scissor();
    }
};

static const Vec4F32 BLACK = {0, 0, 0, 1};
static const Vec4F32 RED = {1, 0, 0, 1};

TEST_F(Draw, InstancesFillChunksOfTwoHundredFiftySixInOrder) {
    // 257 is one more than a chunk holds, the smallest count that needs a second chunk. Each x
    // equals its index, so order can be checked later.
    for (int i = 0; i < 257; i++) draw_rect((F32)i, 0, 1, 1, 0, 0, BLACK);
    ASSERT_EQ(g_draw.inst_count, 257u);
    ASSERT_NE(g_draw.first_chunk, g_draw.last_chunk);
    EXPECT_EQ(g_draw.first_chunk->next, g_draw.last_chunk);
    EXPECT_EQ(g_draw.last_chunk->instances[0].dst[0], 256.0f);
    // Flattening the chunks and comparing each x with its position shows that order also holds
    // across the chunk boundary.
    std::vector<const DrawInstance *> all = test_frame_instances();
    ASSERT_EQ(all.size(), 257u);
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i]->dst[0], (F32)i);
    draw_begin_frame(); // a new frame starts empty, on the same memory
    EXPECT_EQ(g_draw.inst_count, 0u);
    EXPECT_EQ(g_draw.first_chunk, nullptr);
}

TEST_F(Draw, RectanglesAreCulledAndWrittenByTheirRules) {
    draw_push_scissor(RectF32{100, 90, 100, 70}); // x0 != y0, x1 != y1: x and y cannot stand in for each other
    // The clip spans x 100 to 200 and y 90 to 160. A fill is kept up to 2 + softness outside it:
    // with softness 1, a width of 10 at x 87 ends at 97, exactly 3 short, and stays, while x 86.5
    // is dropped. Borders get a margin of 2 only. Radii are clamped from 0 to half the shorter
    // side, so 50 on a 20 by 10 rectangle becomes 5.
    struct Row {
        const char *what;
        F32 x, y, w, h, radius, softness, alpha;
        bool border;
        I32 thickness;
        int kept;
        F32 written_radius;
    } rows[] = {
        {"inside", 120, 120, 20, 10, 3, 1, 1, false, 0, 1, 3},
        {"zero width", 120, 120, 0, 10, 0, 0, 1, false, 0, 0, 0},
        {"zero height", 120, 120, 10, 0, 0, 0, 1, false, 0, 0, 0},
        {"zero alpha", 120, 120, 10, 10, 0, 0, 0, false, 0, 0, 0},
        {"radius clamped to half the shorter side", 120, 120, 20, 10, 50, 0, 1, false, 0, 1, 5},
        {"negative radius", 120, 120, 20, 10, -4, 0, 1, false, 0, 1, 0},
        {"left by 2 + softness", 100 - 10 - 3, 120, 10, 10, 0, 1, 1, false, 0, 1, 0},
        {"left by more", 100 - 10 - 3.5f, 120, 10, 10, 0, 1, 1, false, 0, 0, 0},
        {"above by 2 + softness", 120, 90 - 10 - 3, 10, 10, 0, 1, 1, false, 0, 1, 0},
        {"above by more", 120, 90 - 10 - 3.5f, 10, 10, 0, 1, 1, false, 0, 0, 0},
        {"below by 2 + softness", 120, 160 + 2 + 1, 10, 10, 0, 1, 1, false, 0, 1, 0},
        {"below by more", 120, 160 + 3.5f, 10, 10, 0, 1, 1, false, 0, 0, 0},
        {"border", 120, 120, 20, 10, 50, 0, 1, true, 2, 1, 5},
        {"border of negative radius", 120, 120, 20, 10, -1, 0, 1, true, 1, 1, 0},
        {"border of thickness 0", 120, 120, 20, 10, 0, 0, 1, true, 0, 0, 0},
        {"border of zero width is kept", 120, 120, 0, 10, 0, 0, 1, true, 1, 1, 0},
        {"border right by 2", 200 + 2, 120, 10, 10, 0, 5, 1, true, 1, 1, 0},
        {"border right by more (softness is no margin)", 200 + 2.5f, 120, 10, 10, 0, 5, 1, true, 1, 0, 0},
    };
    for (const Row &row : rows) {
        // Starting a frame per row resets the instance count, while the clip pushed above stays in
        // force, as the clip checks below require.
        draw_begin_frame();
        Vec4F32 color = {0.25f, 0.5f, 0.75f, row.alpha};
        if (row.border) draw_rect_border(row.thickness, row.x, row.y, row.w, row.h, row.radius, color);
        else draw_rect(row.x, row.y, row.w, row.h, row.radius, row.softness, color);
        // This must be an ASSERT: the code below takes the first instance, which does not exist if
        // a row was wrongly culled.
        ASSERT_EQ((int)g_draw.inst_count, row.kept) << row.what;
        if (!row.kept) continue;
        const DrawInstance *d = test_frame_instances()[0];
        // dst stores edges, not sizes: its last two values are the right and bottom. clip does the
        // same, so 100 + 100 gives 200 and 90 + 70 gives 160.
        EXPECT_EQ(d->dst[2], row.x + row.w) << row.what;
        EXPECT_EQ(d->dst[3], row.y + row.h) << row.what;
        EXPECT_EQ(d->clip[0], 100);
        EXPECT_EQ(d->clip[1], 90);
        EXPECT_EQ(d->clip[2], 200);
        EXPECT_EQ(d->clip[3], 160);
        for (F32 r : d->corner_radii) EXPECT_EQ(r, row.written_radius) << row.what;
        EXPECT_EQ(d->border_thickness, row.border ? (F32)row.thickness : 0) << row.what;
        EXPECT_EQ(d->edge_softness, row.border ? 0 : row.softness) << row.what;
        EXPECT_EQ(d->color[2], 0.75f);
        EXPECT_EQ(d->tex_weight, 0);
        EXPECT_EQ(d->src[2], 0);
        EXPECT_EQ(d->padding, 0);
    }
}

TEST_F(Draw, ClipsIntersectAndNestAndStayPaired) {
    struct Row {
        RectF32 a, b, want;
    } rows[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
        {{10, 10, -10, -10}, {5, 5, 10, 10}, {5, 5, 5, 5}}, // negative sizes normalised
        {{0, 0, 10, 10}, {20, 30, 5, 5}, {20, 30, 0, 0}},   // disjoint: zero at the larger edge
        {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}},
    };
    for (const Row &row : rows) {
        // The result runs from the larger start to the smaller end. For the first row that is 5 to
        // 10 on both axes, hence a size of 5; where the end falls before the start, the size
        // becomes 0 rather than negative.
        RectF32 got = draw_rect_intersect(row.a, row.b);
        EXPECT_EQ(got.x, row.want.x);
        EXPECT_EQ(got.y, row.want.y);
        EXPECT_EQ(got.w, row.want.w);
        EXPECT_EQ(got.h, row.want.h);
    }

    draw_push_scissor(RectF32{10, 10, 100, 100});
    // A push intersects with the clip already in force: x runs from 50 to 110, giving width 60,
    // and y from 10 to 30, giving height 20.
    draw_push_scissor(RectF32{50, 0, 200, 30});
    EXPECT_EQ(g_draw.current_scissor.x, 50);
    EXPECT_EQ(g_draw.current_scissor.w, 60);
    EXPECT_EQ(g_draw.current_scissor.h, 20);
    draw_pop_scissor();
    EXPECT_EQ(g_draw.current_scissor.x, 10);
    draw_pop_scissor();
    // With the stack empty, the clip returns to a default so large that it cuts nothing in these
    // tests.
    EXPECT_EQ(g_draw.current_scissor.w, 999999);

    // Past the stack's 99 levels the deepest clip stays; pops still pair.
    for (int i = 1; i <= 120; i++) draw_push_scissor(RectF32{(F32)i, 0, 1000, 1000});
    // The depth counter goes on past the stored levels, so that each push beyond them still has
    // its own pop.
    EXPECT_EQ(g_draw.scissor_top, 120);
    EXPECT_EQ(g_draw.current_scissor.x, 99);
    // This pops 22 times, from depth 120 to 98. The first pops only undo uncounted-for-storage
    // levels, and the clip of level 98 must then reappear intact.
    for (int i = 120; i > 98; i--) draw_pop_scissor();
    EXPECT_EQ(g_draw.current_scissor.x, 98);
    while (g_draw.scissor_top > 0) draw_pop_scissor();
    EXPECT_EQ(g_draw.current_scissor.x, 0);
    draw_check_frame_closed();

    // The GL driver's threads make a plain fork unsafe: the dying child starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement dies in a child process, so this process keeps its own stack unchanged. The
    // text is matched against the child's error output.
    EXPECT_DEATH(draw_pop_scissor(), "scissor_top > 0");
    // This clip stays open so that the closing check has something to refuse; TearDown pops it.
    draw_push_scissor(RectF32{0, 0, 1, 1});
    EXPECT_DEATH(draw_check_frame_closed(), "scissor_top == 0");
}

// ---- Frames and pixels ---------------------------------------------------------------

TEST_F(Draw, AnEmptyFrameMakesNoGpuCall) {
    // Earlier tests may already have made GPU calls, so only the difference counts.
    U64 before = gpu_call_count();
    draw_end_frame(100, 100, 1);
    EXPECT_EQ(gpu_call_count(), before);
    Picture p = test_render(20, 20, 1, [] {});
    EXPECT_TRUE(p.white(10, 10));
    EXPECT_EQ(p.at(10, 10)[3], 255);
}

TEST_F(Draw, TheInstanceBufferGrowsToTwiceTheNeedAndNeverShrinks) {
    // Returns the capacity after a frame of n rectangles. Wrapping x at 64 keeps them inside the
    // view, since culled ones would lower the need.
    auto frame = [](int n) {
        test_render(64, 64, 1, [n] {
            for (int i = 0; i < n; i++) draw_rect((F32)(i % 64), 0, 1, 1, 0, 0, BLACK);
        });
        return g_draw.inst_capacity;
    };
    U32 start = g_draw.inst_capacity;
    // Being above the current capacity, this count is sure to force growth. From a start of 0 it
    // is 701, so the capacity becomes 1402; 10 or exactly 1402 instances leave it there, and 1403
    // raise it to 2806.
    U32 big = (start > 700 ? start : 700) + 1;
    EXPECT_EQ(frame((int)big), 2 * big);
    EXPECT_EQ(frame(10), 2 * big);
    EXPECT_EQ(frame((int)(2 * big)), 2 * big);
    EXPECT_EQ(frame((int)(2 * big + 1)), 2 * (2 * big + 1));
}

TEST_F(Draw, FilledRectanglesHaveSharpInsidesAndSoftEdges) {
    Picture p = test_render(100, 100, 1, [] { draw_rect(20.5f, 20, 40, 30, 0, 0.5f, BLACK); });
    EXPECT_TRUE(p.black(40, 35)) << "inside";
    EXPECT_TRUE(p.white(10, 10)) << "outside";
    EXPECT_TRUE(p.white(40, 55)) << "below";
    // The left edge runs through the middle of pixel column 20: half covered.
    const U8 *edge = p.at(20, 35);
    // Half-covered black over white is near 127. The wide range allows for the exact shape of the
    // soft ramp.
    EXPECT_GT(edge[0], 60);
    EXPECT_LT(edge[0], 195);
    EXPECT_EQ(edge[3], 255) << "the view stays opaque";
    // Straight alpha: half-transparent red over white.
    Picture half = test_render(20, 20, 1, [] { draw_rect(0, 0, 20, 20, 0, 0, Vec4F32{1, 0, 0, 0.5f}); });
    // Red stays full because source and background both have it; green is half of 255, about 128,
    // with a tolerance for rounding.
    EXPECT_EQ(half.at(10, 10)[0], 255);
    EXPECT_NEAR(half.at(10, 10)[1], 128, 2);
}

TEST_F(Draw, BordersAreRingsAndCornersAreRound) {
    Picture p = test_render(100, 100, 1, [] {
        draw_rect_border(3, 10, 10, 60, 60, 0, RED);
        draw_rect(75, 10, 20, 20, 10, 0.5f, BLACK); // a circle
    });
    // The ring covers x 10 to 13, so column 11 lies wholly within it. Green tells red from white,
    // as both have full red.
    EXPECT_EQ(p.at(11, 40)[1], 0) << "in the ring";
    EXPECT_TRUE(p.white(40, 40)) << "hollow inside";
    EXPECT_TRUE(p.white(5, 40)) << "outside";
    EXPECT_TRUE(p.black(85, 20)) << "the circle's middle";
    // The pixel's centre is about 13.4 from the circle's centre at (85, 20), well beyond the
    // radius of 10.
    EXPECT_TRUE(p.white(75, 10)) << "cut corner";
    EXPECT_TRUE(p.white(94, 29)) << "cut corner";
    EXPECT_TRUE(p.black(85, 11)) << "top edge's middle";
}

TEST_F(Draw, ClippingCutsTheGeometry) {
    Picture p = test_render(100, 100, 1, [] {
        draw_push_scissor(RectF32{0, 0, 50, 100});
        draw_rect(20, 20, 60, 60, 0, 0, BLACK);
        draw_pop_scissor();
    });
    // The clip ends at x 50, so column 49 is the last one drawn and column 50 is already
    // untouched, though the rectangle reaches 80.
    EXPECT_TRUE(p.black(49, 50));
    EXPECT_TRUE(p.white(50, 50));
    EXPECT_TRUE(p.white(70, 50));
    EXPECT_TRUE(p.black(25, 50));
}

TEST_F(Draw, AtScaleTwoEdgesRampOverAQuarterPoint) {
    // At scale 2 a device pixel is half a point; softness 0 becomes a quarter point.
    Picture p = test_render(50, 50, 2, [] { draw_rect(10.25f, 10, 20, 20, 0, 0, BLACK); });
    // Pixels are addressed in device units from here on. The left edge at 10.25 points falls at
    // 20.5, the middle of column 20, and the right edge at 60.5.
    ASSERT_EQ(p.width, 100);
    EXPECT_TRUE(p.white(19, 40)) << "a quarter point and more outside";
    EXPECT_GT(p.at(20, 40)[0], 60) << "on the edge: partly covered";
    EXPECT_LT(p.at(20, 40)[0], 195) << "on the edge: partly covered";
    EXPECT_TRUE(p.black(21, 40)) << "a quarter point and more inside";
    EXPECT_TRUE(p.black(58, 58));
    EXPECT_TRUE(p.white(61, 40));
}

TEST_F(Draw, ABackdropDrawnFirstIsTheClearAndLooksTheSame) {
    // The same frame with its backdrop first (drawn as a clear) and behind an invisible
    // rectangle (drawn as an instance): every pixel the same, at both scales.
    const Vec4F32 grey = {0.99f, 0.99f, 0.99f, 1};
    for (F32 scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        auto scene = [&](bool cleared) {
            return test_render(60, 40, scale, [&] {
                if (!cleared) draw_rect(5, 5, 1, 1, 0, 0, Vec4F32{0, 0, 0, 0});
                draw_rect(0, 0, 60, 40, 0, 0, grey);
                draw_rect(10.5f, 8, 30, 20, 4, 0.5f, Vec4F32{0.2f, 0.4f, 0.9f, 1});
                draw_rect(30, 20, 25, 15, 0, 0, Vec4F32{1, 0, 0, 0.5f});
            });
        };
        Picture cleared = scene(true), drawn = scene(false);
        EXPECT_EQ(cleared.at(1, 1)[0], drawn.at(1, 1)[0]);
        // 0.99 of 255 is about 252, close to white but distinct. Without this check, two pictures
        // that both lacked the backdrop would compare equal.
        EXPECT_NE(cleared.at(1, 1)[0], 255) << "the backdrop's grey, not the pass's white";
        // Comparing the whole buffer also covers the soft edges and the half-transparent
        // rectangle, which blend with whatever lies beneath them.
        EXPECT_TRUE(cleared.rgba == drawn.rgba);
    }
    // Only the whole view, opaque and plain, is a clear: with rounded corners the
    // pass's white shows in them.
    Picture rounded = test_render(60, 40, 1, [&] { draw_rect(0, 0, 60, 40, 8, 0.5f, grey); });
    EXPECT_TRUE(rounded.white(0, 0));
    EXPECT_FALSE(rounded.white(30, 20));
}

TEST_F(Draw, FramesWritePictures) {
    Picture p = test_render(32, 16, 1, [] { draw_rect(0, 0, 16, 16, 0, 0, RED); });
    std::string path = ::testing::TempDir() + "qrl_draw_test.png";
    ASSERT_TRUE(offscreen_write_png(path.c_str(), p.rgba.data(), p.width, p.height));
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char magic[8] = {};
    EXPECT_EQ(fread(magic, 1, 8, f), 8u);
    fclose(f);
    // Only the eight-byte PNG signature is checked, not the image data. memcmp compares raw bytes,
    // which suits a signature that is not plain text.
    EXPECT_EQ(memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
    remove(path.c_str());
    // A path that cannot be opened must be reported through the return value.
    EXPECT_FALSE(offscreen_write_png("/nonexistent-dir/x.png", p.rgba.data(), p.width, p.height));
}
