// Offscreen frames through Mesa's surfaceless EGL platform: a desktop GL core context
// with no surface at all, drawing into framebuffer objects.
#include "draw/draw_offscreen.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <stdlib.h>
#include <string.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include "base/base_allocator.h"

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

// Both fields are set together, and only once everything has succeeded. A NULL `context` therefore
// means that nothing is set up and creation can be tried again.
struct OffscreenContext {
    EGLDisplay display;
    EGLContext context;
};

static OffscreenContext g_offscreen;

bool offscreen_context_create(const char **error) {
    *error = NULL;
    // A repeated call succeeds at once and does not make the context current again.
    if (g_offscreen.context) return true;
    // Asked without a display, because the platform is needed to get one in the first place.
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        *error = "EGL offers no surfaceless platform (Mesa's libEGL is needed: libegl-mesa0)";
        return false;
    }
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        *error = "the surfaceless EGL display cannot be initialised";
        return false;
    }
    // EGL starts out with OpenGL ES as the current API, and eglCreateContext follows that setting,
    // so this has to come before it.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        eglTerminate(display);
        *error = "EGL cannot bind desktop OpenGL";
        return false;
    }
    // Drawing goes to framebuffer objects, so any configuration serves, or none at all
    // where the driver allows contexts without one.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint config_count = 0;
    // The call can succeed and still match nothing, so the count is checked as well.
    if (!eglChooseConfig(display, config_attributes, &config, 1, &config_count) || config_count < 1) {
        config = EGL_NO_CONFIG_KHR;
    }
    const EGLint context_attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE,
    };
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) {
        eglTerminate(display);
        *error = "EGL cannot create an OpenGL 3.3 core context";
        return false;
    }
    // From here on GL calls reach this context. A failure undoes the earlier steps in reverse
    // order.
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        eglDestroyContext(display, context);
        eglTerminate(display);
        *error = "the OpenGL context cannot be made current without a surface";
        return false;
    }
    g_offscreen.display = display;
    g_offscreen.context = context;
    return true;
}

void offscreen_context_destroy(void) {
    if (!g_offscreen.context) return;
    // Released first: EGL puts off destroying a context for as long as it is current.
    eglMakeCurrent(g_offscreen.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(g_offscreen.display, g_offscreen.context);
    eglTerminate(g_offscreen.display);
    g_offscreen = OffscreenContext{};
}

OffscreenTarget offscreen_target_create(I32 width, I32 height) {
    Assert(width > 0 && height > 0);
    OffscreenTarget target = {};
    target.width = width;
    target.height = height;
    glGenRenderbuffers(1, &target.color);
    glBindRenderbuffer(GL_RENDERBUFFER, target.color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenFramebuffers(1, &target.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target.color);
    // The status concerns the framebuffer bound at this moment, so the check stands before the
    // unbinding.
    Assert(glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return target;
}

void offscreen_target_destroy(OffscreenTarget *target) {
    // The target is zeroed at the end, so these tests make a second call do nothing.
    if (target->framebuffer) glDeleteFramebuffers(1, &target->framebuffer);
    if (target->color) glDeleteRenderbuffers(1, &target->color);
    *target = OffscreenTarget{};
}

// The GL context must be current and `pixels` must have room for the whole picture. Framebuffer 0
// is bound afterwards, so drawing on needs a new gpu_begin_pass.
void offscreen_target_read_rgba(const OffscreenTarget *target, U8 *pixels) {
    U64 row = (U64)target->width * 4;
    glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    // Makes rows lie exactly `row` bytes apart whatever was set before. With an alignment of 8, a
    // row 3 pixels wide would take 16 bytes instead of 12.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, target->width, target->height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL's rows go bottom up; pictures go top down.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    U8 *swap = (U8 *)arena_push(scratch.arena, row, 1);
    // Swaps rows in pairs from the outside in. With 5 rows, 0 trades with 4 and 1 with 3, while
    // the middle row stays.
    for (I32 y = 0; y < target->height / 2; y++) {
        U8 *top = pixels + (U64)y * row;
        U8 *bottom = pixels + (U64)(target->height - 1 - y) * row;
        memcpy(swap, top, row);
        memcpy(top, bottom, row);
        memcpy(bottom, swap, row);
    }
    scratch_end(scratch);
}

bool offscreen_write_png(const char *path, const U8 *pixels, I32 width, I32 height) {
    // The factor of 4 is the stride: rows follow each other without padding. The writer returns 0
    // on failure.
    return stbi_write_png(path, width, height, 4, pixels, width * 4) != 0;
}
