// The glyph cache: rasterises glyphs of one typeface with stb_truetype into an R8
// atlas and lays text out as glyph quads.
#pragma once

#include "base/base_core.h"

// The built-in typeface's bytes, embedded at build time (draw_font_data.cpp).
extern "C" const U8 g_font_data[];
extern "C" const U8 g_font_data_end[];
