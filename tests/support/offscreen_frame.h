// Frames drawn offscreen through Mesa (surfaceless EGL) and read back as pixels, for
// the tests of the renderer, text and everything drawn through them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/draw_gpu.h"
#include "draw/draw_offscreen.h"
#include "draw/draw_text.h"

// A GL context with the GPU layer, text and the renderer set up, once per program.
// False, with the reason, where the machine has no offscreen OpenGL.
inline bool test_offscreen_start(std::string *error) {
    static int state = 0; // 1 ready, -1 failed
    static std::string reason;
    if (state == 0) {
        const char *why = NULL;
        if (!offscreen_context_create(&why)) {
            reason = why;
        } else if (!gpu_setup()) {
            reason = "the offscreen context has no OpenGL 3.3 core";
        } else {
            text_init();
            draw_init();
        }
        state = reason.empty() ? 1 : -1;
    }
    *error = reason;
    return state == 1;
}

struct Picture {
    I32 width, height;
    std::vector<U8> rgba;
    const U8 *at(I32 x, I32 y) const { return &rgba[((size_t)y * width + x) * 4]; }
    bool white(I32 x, I32 y) const { return at(x, y)[0] == 255 && at(x, y)[1] == 255 && at(x, y)[2] == 255; }
    bool black(I32 x, I32 y) const { return at(x, y)[0] == 0 && at(x, y)[1] == 0 && at(x, y)[2] == 0; }
    bool dark(I32 x, I32 y) const { return at(x, y)[0] < 128; }
    // The bounding box of the dark pixels: x0, y0, x1, y1 (exclusive); x0 = -1 when none.
    std::vector<I32> dark_box() const {
        std::vector<I32> box = {-1, -1, -1, -1};
        for (I32 y = 0; y < height; y++) {
            for (I32 x = 0; x < width; x++) {
                if (!dark(x, y)) continue;
                if (box[0] < 0) box = {x, y, x + 1, y + 1};
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
            }
        }
        return box;
    }
};

// The frame's instances so far, in order.
inline std::vector<const DrawInstance *> test_frame_instances(void) {
    std::vector<const DrawInstance *> all;
    U32 left = g_draw.inst_count;
    for (DrawInstanceChunk *c = g_draw.first_chunk; c && left > 0; c = c->next) {
        for (U32 i = 0; i < DRAW_CHUNK_INSTANCES && left > 0; i++, left--) all.push_back(&c->instances[i]);
    }
    return all;
}

// One frame of a view of `width` x `height` points at `scale`, built by `build`, drawn
// and read back.
inline Picture test_render(F32 width, F32 height, F32 scale, const std::function<void()> &build) {
    testing::internal::CaptureStderr(); // a new scale logs that the atlas is rebuilt
    text_set_scale(scale);
    testing::internal::GetCapturedStderr();
    draw_begin_frame();
    build();
    Picture p;
    p.width = (I32)(width * scale);
    p.height = (I32)(height * scale);
    OffscreenTarget target = offscreen_target_create(p.width, p.height);
    gpu_begin_pass(target.framebuffer, p.width, p.height);
    text_upload_atlas();
    draw_end_frame(width, height, scale);
    gpu_end_pass();
    gpu_commit();
    draw_check_frame_closed();
    p.rgba.resize((size_t)p.width * p.height * 4);
    offscreen_target_read_rgba(&target, p.rgba.data());
    offscreen_target_destroy(&target);
    return p;
}
