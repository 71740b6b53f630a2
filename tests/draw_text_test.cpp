// Text: the glyph cache on its own, then line breaking, measuring, glyph instances,
// the atlas and its scale through the text module with the embedded typeface, and
// real pixels drawn offscreen through Mesa (surfaceless EGL) and read back.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/draw_font.h"
#include "draw/draw_gpu.h"
#include "draw/draw_offscreen.h"
#include "draw/draw_text.h"
#include "support/offscreen_frame.h"

// Filled in by the one start attempt and quoted in the skip message, so a machine without a usable
// driver reports the reason rather than a bare skip.
static std::string g_gl_error;
// Static storage starts it at false, so tests that need OpenGL skip unless the start really
// succeeded.
static bool g_gl_ready;

// Starts offscreen OpenGL once per run, before the first test. The result is stored, not asserted,
// so the FontCache tests, which draw through callbacks alone, still run where there is no OpenGL.
class TextEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { g_gl_ready = test_offscreen_start(&g_gl_error); }
};
// The pointer exists to make the registration run during static initialisation, ahead of main.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it.
static ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new TextEnvironment);

// Counts calls of the redraw hook. The hook is a plain function without a state argument, so the
// count has to be a global that each user sets back to zero.
static int g_redraws;
static void count_redraw(void) { g_redraws++; }

// Puts the global text module into a known state for each test: scale 1, no redraws counted, the
// counting hook installed and a fresh frame begun. Tests may therefore leave another scale behind,
// and several of them do.
class Text : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown,
        // which is why TearDown checks the same flag.
        if (!g_gl_ready) GTEST_SKIP() << "no offscreen OpenGL: " << g_gl_error;
        ASSERT_GE(g_text.font, 0) << "the embedded typeface loads";
        // If the previous test ended at another scale, going back to 1 rebuilds the atlas and logs
        // a line to stderr. Capturing and dropping it keeps the test output quiet.
        testing::internal::CaptureStderr();
        text_set_scale(1);
        testing::internal::GetCapturedStderr();
        g_redraws = 0;
        // Installed only after the scale is back at 1, so a rebuild caused by the reset is not
        // counted against the test.
        text_set_redraw_hook(count_redraw);
        draw_begin_frame();
    }
    void TearDown() override {
        if (!g_gl_ready) return;
        while (g_draw.scissor_top > 0) draw_pop_scissor();
        // Taking the hook out again means the next SetUp can change the scale without calling into
        // the counter.
        text_set_redraw_hook(NULL);
    }
};

static Str S(const char *s) { return str_from_cstr(s); }
// Width of an unwrapped text in points, the yardstick of the tests below. They derive wrap widths
// and expected widths from it rather than from fixed numbers, so they do not depend on the exact
// advances of the typeface.
static F32 width_of(const char *s) { return text_measure(S(s), false, 0).x; }

static const Vec4F32 BLACK = {0, 0, 0, 1};

// ---- The glyph cache on its own --------------------------------------------------

struct Recorded {
    // Two floats for each vertex, in draw order. With six vertices to a glyph, glyph g starts at
    // float 12 * g in both lists.
    std::vector<F32> positions, uvs;
    // One packed colour for each vertex, so six for each glyph.
    std::vector<U32> colors;
    int draws = 0, updates = 0, fulls = 0, resized_to = 0;
};

// Makes a cache whose callbacks write into r instead of a GPU, with the embedded typeface as font
// 0 at size 14. The cache keeps the pointer to r, so r must outlive it, and the caller destroys
// the cache. The create callback stays null, which the cache accepts.
static FontCache *cache_with(Recorded *r, I32 side) {
    FontCacheDesc desc = {};
    desc.width = desc.height = side;
    desc.user = r;
    // Only the width is kept, which is enough because the one successful reset in these tests asks
    // for a square atlas.
    desc.resize = [](void *user, I32 w, I32) {
        ((Recorded *)user)->resized_to = w;
        return true;
    };
    desc.update = [](void *user, const I32 *, const U8 *) { ((Recorded *)user)->updates++; };
    // The lambdas capture nothing, since only then do they convert to plain function pointers. The
    // recorder comes in through the user pointer instead.
    desc.draw = [](void *user, const F32 *positions, const F32 *uvs, const U32 *colors, I32 n) {
        Recorded *r = (Recorded *)user;
        r->draws++;
        // n counts vertices, hence 2 * n floats. Appending rather than replacing lets a text that
        // reaches the callback in several batches, as when the atlas fills midway, still add up to
        // one list.
        r->positions.insert(r->positions.end(), positions, positions + 2 * n);
        r->uvs.insert(r->uvs.end(), uvs, uvs + 2 * n);
        r->colors.insert(r->colors.end(), colors, colors + n);
    };
    desc.atlas_full = [](void *user) { ((Recorded *)user)->fulls++; };
    FontCache *cache = font_cache_create(&desc);
    EXPECT_NE(cache, nullptr);
    EXPECT_EQ(font_cache_add_font(cache, g_font_data, g_font_data_end - g_font_data), 0);
    font_cache_set_font(cache, 0);
    font_cache_set_size(cache, 14);
    return cache;
}

// Draws three glyphs from a fractional position and follows each quad back into the atlas: the
// corners must be whole pixels, the texel area must be as large as the quad, and its outermost
// texels must be empty.
TEST(FontCache, GlyphsComeAsSixVertexQuadsOnWholePixelsWithEmptyRingsInTheAtlas) {
    Recorded r;
    FontCache *cache = cache_with(&r, 256);
    font_cache_set_color(cache, 0x80402010u);
    F32 ascender, descender, line_height;
    font_cache_vert_metrics(cache, &ascender, &descender, &line_height);
    EXPECT_GT(ascender, 10);
    EXPECT_LT(descender, -2);
    EXPECT_NEAR(line_height, 14, 0.01) << "Inter has no line gap: a line is the size";

    F32 end = font_cache_draw_text(cache, 10.3f, 20.6f, S("Hxg"));
    // The returned value is the pen position after the text. It keeps the fraction of the start,
    // 10.3, even though the quads themselves are snapped to whole pixels.
    EXPECT_NEAR(end - 10.3f, font_cache_text_advance(cache, S("Hxg")), 0.001);
    ASSERT_EQ(r.positions.size(), 2u * 18) << "three glyphs of six vertices";
    I32 atlas_w, atlas_h;
    const U8 *atlas = font_cache_atlas_pixels(cache, &atlas_w, &atlas_h);
    for (size_t g = 0; g < 3; g++) {
        // Twelve floats a glyph: v[0], v[1] are the first vertex and v[2], v[3] the second, and t
        // holds the matching atlas coordinates in the same layout.
        const F32 *v = &r.positions[g * 12], *t = &r.uvs[g * 12];
        EXPECT_LT(v[0], v[2]) << "first top-left, second bottom-right";
        EXPECT_LT(v[1], v[3]);
        for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], floorf(v[i])) << "glyph " << g << " is on whole pixels";
        // The other four corners are those two combined.
        for (int k = 2; k < 6; k++) {
            EXPECT_TRUE(v[2 * k] == v[0] || v[2 * k] == v[2]);
            EXPECT_TRUE(v[2 * k + 1] == v[1] || v[2 * k + 1] == v[3]);
        }
        // One texel of the atlas per pixel, and the quad's outer texels are empty.
        I32 ax0 = (I32)lroundf(t[0] * atlas_w), ay0 = (I32)lroundf(t[1] * atlas_h);
        // Atlas coordinates run from 0 to 1, so multiplying by the side gives texels: 0.25 in a
        // 256 atlas is texel 64. Rounding removes float error before the exact comparisons below.
        I32 ax1 = (I32)lroundf(t[2] * atlas_w), ay1 = (I32)lroundf(t[3] * atlas_h);
        EXPECT_EQ(ax1 - ax0, (I32)(v[2] - v[0]));
        EXPECT_EQ(ay1 - ay0, (I32)(v[3] - v[1]));
        int ink = 0;
        for (I32 y = ay0; y < ay1; y++) {
            for (I32 x = ax0; x < ax1; x++) {
                // True for the outermost row or column of the glyph's area. Neighbours in the
                // atlas can then lie side by side without one glyph's edge showing the ink of the
                // next.
                bool ring = x == ax0 || y == ay0 || x == ax1 - 1 || y == ay1 - 1;
                if (ring) {
                    EXPECT_EQ(atlas[y * atlas_w + x], 0) << "glyph " << g << " at " << x << "," << y;
                }
                ink += atlas[y * atlas_w + x] > 0;
            }
        }
        EXPECT_GT(ink, 10) << "glyph " << g << " has pixels";
    }
    for (U32 c : r.colors) EXPECT_EQ(c, 0x80402010u);
    // 'H' and 'x' stand on the baseline, 'g' goes below it.
    EXPECT_EQ(r.positions[3], r.positions[15]);
    // Index 3 is the bottom edge of glyph 0, and 15 and 27 are the same edge 12 and 24 floats
    // later. Y grows downwards, so the larger value of 'g' means it reaches lower.
    EXPECT_GT(r.positions[27], r.positions[3]);
    EXPECT_EQ(r.updates, 1) << "the atlas changed once, before the one draw";
    EXPECT_EQ(r.draws, 1);
    font_cache_destroy(cache);
}

// Uses the glyph count to tell rasterising from drawing: repeated letters and repeated boxes add
// quads but no new atlas entries.
TEST(FontCache, EachGlyphIsRasterisedOnceAndWhatTheFontLacksSharesOneReplacement) {
    Recorded r;
    FontCache *cache = cache_with(&r, 256);
    font_cache_draw_text(cache, 0, 0, S("abab"));
    EXPECT_EQ(font_cache_glyph_count(cache), 2);
    // Invalid bytes, cut sequences (a box a byte), CJK and an emoji (not in Inter) all
    // draw boxes.
    struct Row {
        const char *bytes;
        size_t boxes;
    } lacking[] = {{"\xff", 1}, {"\xc3", 1}, {"\xe2\x82", 2}, {"\xe4\xb8\x80", 1}, {"\xf0\x9f\x98\x80", 1}};
    // A cut sequence gives one box for each of its bytes, so "\xe2\x82" adds two quads, or 24
    // floats. The complete three-byte sequence "\xe4\xb8\x80" is one codepoint and adds a single
    // box of 12 floats.
    for (const Row &row : lacking) {
        size_t before = r.positions.size();
        font_cache_draw_text(cache, 0, 0, S(row.bytes));
        EXPECT_EQ(r.positions.size() - before, 12u * row.boxes) << row.bytes;
        EXPECT_GT(font_cache_text_advance(cache, S(row.bytes)), 3) << row.bytes;
    }
    // Two letters and one shared box make three, although the rows above drew six boxes.
    EXPECT_EQ(font_cache_glyph_count(cache), 3) << "the replacement was rasterised once";
    // '\r' and other controls take no room; a tab is as wide as a space.
    size_t before = r.positions.size();
    // None of the three adds a vertex, the tab included: it only moves the pen.
    font_cache_draw_text(cache, 0, 0, S("\r\x01\t"));
    EXPECT_EQ(r.positions.size(), before);
    EXPECT_EQ(font_cache_text_advance(cache, S("\r")), 0);
    EXPECT_EQ(font_cache_text_advance(cache, S("\t")), font_cache_text_advance(cache, S(" ")));
    // Kerning counts in a whole text: "AV" is narrower than its two letters.
    EXPECT_LT(font_cache_text_advance(cache, S("AV")),
              font_cache_text_advance(cache, S("A")) + font_cache_text_advance(cache, S("V")) - 0.5f);
    font_cache_destroy(cache);
}

// Fills an atlas that is too small, then asks for a glyph that no emptying could make room for,
// and finally resizes the atlas.
TEST(FontCache, AFullAtlasEmptiesItselfAndResetsGiveAClearedAtlasOfTheNewSize) {
    Recorded r;
    // 48 x 48 is 2304 texels, or about 44 for each of the 52 letters, rings included. That is less
    // than 7 x 7, so the atlas must fill up partway through the alphabet.
    FontCache *cache = cache_with(&r, 48);
    std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    font_cache_draw_text(cache, 0, 0, Str{(U8 *)letters.data(), (I64)letters.size()});
    EXPECT_GE(r.fulls, 1) << "52 glyphs do not fit 48 x 48";
    EXPECT_EQ(r.positions.size(), 12u * letters.size()) << "every letter was still drawn";
    // The letters added after the last emptying are still cached when the draw returns.
    EXPECT_GT(font_cache_glyph_count(cache), 0);

    font_cache_set_size(cache, 200); // a glyph larger than the whole atlas
    size_t before = r.positions.size();
    font_cache_draw_text(cache, 0, 0, S("W"));
    // Emptying the atlas cannot help a glyph that is larger than all of it, so the cache has to
    // give the glyph up instead of trying again.
    EXPECT_EQ(r.positions.size(), before) << "too large: not drawn";

    // A side of zero is refused with false, and the valid reset that follows shows the cache is
    // still usable afterwards.
    EXPECT_FALSE(font_cache_reset_atlas(cache, 0, 64));
    ASSERT_TRUE(font_cache_reset_atlas(cache, 128, 128));
    EXPECT_EQ(r.resized_to, 128);
    EXPECT_EQ(font_cache_glyph_count(cache), 0);
    I32 w, h;
    const U8 *pixels = font_cache_atlas_pixels(cache, &w, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    // Folded into one flag so that a failure is reported once and not up to 16384 times, once for
    // each texel of 128 x 128.
    bool cleared = true;
    for (I32 i = 0; i < w * h; i++) cleared = cleared && pixels[i] == 0;
    EXPECT_TRUE(cleared);
    font_cache_destroy(cache);
}

// Each refusal has its own signal: -1 for a font, a null pointer for a cache. A cache that refused
// a font still exists and must be destroyed, while a null one leaves nothing to destroy.
TEST(FontCache, BytesThatAreNoFontAndAtlasesThatCannotBeMadeAreRefused) {
    Recorded r;
    FontCache *cache = cache_with(&r, 64);
    static const U8 junk[64] = {1, 2, 3};
    EXPECT_EQ(font_cache_add_font(cache, junk, sizeof(junk)), -1);
    // Four bytes are fewer than the header of a TrueType or OpenType file, so the length has to be
    // checked as well as the content.
    EXPECT_EQ(font_cache_add_font(cache, junk, 4), -1);
    font_cache_destroy(cache);
    FontCacheDesc desc = {};
    desc.width = desc.height = 64;
    desc.create = [](void *, I32, I32) { return false; };
    EXPECT_EQ(font_cache_create(&desc), nullptr);
    // With the failing callback gone, the zero width is the only reason left for the refusal. A
    // null create is fine by itself, as cache_with shows.
    desc.create = NULL;
    desc.width = 0;
    EXPECT_EQ(font_cache_create(&desc), nullptr);
}

// ---- Line breaking and measuring --------------------------------------------------

static std::string lines_of(const char *text, F32 wrap, std::vector<F32> *widths = NULL) {
    // The breaker hands each line to a plain callback with one state pointer, so the joined text
    // and the widths travel together in this struct.
    struct Out {
        std::string joined;
        std::vector<F32> widths;
    } out;
    text_break_lines(S(text), wrap,
                     [](const U8 *start, const U8 *end, F32 width, void *state) {
                         Out *o = (Out *)state;
                         // Whether a line came before is judged by the widths, because the joined
                         // text can still be empty after a first empty line. "\n\n" is three empty
                         // lines and gives "||". An empty result can mean either one empty line or
                         // no line at all.
                         if (!o->widths.empty()) o->joined += "|";
                         o->joined.append((const char *)start, (size_t)(end - start));
                         o->widths.push_back(width);
                         return true;
                     },
                     &out);
    // Replaces what the caller's vector held, so the same vector can serve several calls.
    if (widths) *widths = out.widths;
    return out.joined;
}

// Each row names a text that should just fit. In "hello world" with room for "hello wo" the next
// letter is too wide, so the break goes back to the space and gives "hello|world". "aaaaaaaa" has
// no space and is cut after as many letters as fit.
TEST_F(Text, LinesBreakAtNewlinesBeforeSpacesAndElseBetweenCharacters) {
    struct Row {
        const char *text;
        const char *fits; // the wrap width is this text's width and a little more
        F32 wrap;         // else this
        const char *lines;
    } rows[] = {
        {"hello world", "hello wo", 0, "hello|world"},
        {"hello world", NULL, 1e9f, "hello world"},
        {"ab   cd", "ab", 0, "ab|cd"}, // the spaces at the break are skipped
        {" aaaaaa", "aaa", 0, " aa|aaa|a"}, // a leading space is no place to break
        {"ab\t\tcd", "ab", 0, "ab|cd"},
        {"one two three", "one two th", 0, "one two|three"},
        {"aaaaaaaa", "aaaa", 0, "aaaa|aaaa"},
        {"aaaaaaaa", "aaa", 0, "aaa|aaa|aa"},
        {"WWW", NULL, 1, "W|W|W"}, // a character wider than the line stands alone
        {"a\nb", NULL, 1e9f, "a|b"},
        {"a\n", NULL, 1e9f, "a|"},
        {"\n\n", NULL, 1e9f, "||"},
        {"a\r\nb", NULL, 1e9f, "a\r|b"},
        {"x \xc3\xa9\xc3\xa9 x", "x \xc3\xa9\xc3\xa9", 0, "x \xc3\xa9\xc3\xa9|x"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", 0, "\xc3\xa9\xc3\xa9|\xc3\xa9"}, // whole sequences
        {"", NULL, 10, ""},
        {"abc", NULL, 0, ""}, // no width: no lines
        {"abc", NULL, -5, ""},
    };
    for (const Row &row : rows) {
        // The extra 0.01 keeps float rounding from making a text that fits exactly count as too
        // wide.
        F32 wrap = row.fits ? width_of(row.fits) + 0.01f : row.wrap;
        EXPECT_EQ(lines_of(row.text, wrap), row.lines) << "'" << row.text << "' in " << wrap;
    }
}

TEST_F(Text, LineWidthsAreSumsOfCharacterAdvancesAndCarriageReturnsAddNone) {
    std::vector<F32> widths;
    lines_of("hello world", width_of("hello wo") + 0.01f, &widths);
    ASSERT_EQ(widths.size(), 2u);
    // The space at the break belongs to neither line, so the first width is that of "hello" alone.
    EXPECT_FLOAT_EQ(widths[0], width_of("hello"));
    EXPECT_FLOAT_EQ(widths[1], width_of("world"));
    // The sum of separate letters is what the breaker adds up as it goes. font_cache_text_advance
    // does kern, so the two may differ for a pair such as "AV".
    F32 sum = 0;
    for (const char *c : {"A", "V", "A"}) sum += width_of(c);
    EXPECT_FLOAT_EQ(width_of("AVA"), sum) << "no kerning while breaking";
    EXPECT_FLOAT_EQ(width_of("a\rb\r"), width_of("ab"));
    lines_of("WW", 1, &widths);
    EXPECT_FLOAT_EQ(widths[0], width_of("W")) << "a lone too-wide character has its own width";
}

// Heights are whole lines of 14 points: three lines give 42, two give 28. An empty text still
// measures one line, so a caller that lays out by height keeps a row for it.
TEST_F(Text, MeasuringGivesTheWidestLineAndTheLinesHeight) {
    struct Row {
        const char *text;
        bool wrap;
        const char *wrap_fits;
        const char *widest;
        F32 height;
    } rows[] = {
        {"", false, NULL, "", 14},
        {"", true, "x", "", 14},
        {"hello", false, NULL, "hello", 14},
        {"ab\ncdef\nx", false, NULL, "cdef", 14}, // without wrapping: one line high
        {"ab\ncdef\nx", true, "abcdefgh", "cdef", 42},
        {"hello hello", true, "hello he", "hello", 28},
        {"ab\n", true, "abcdefgh", "ab", 28}, // the trailing newline's empty line counts
        {"ab\n", false, NULL, "ab", 14},
        {"aaaaaaaa", true, "aaa", "aaa", 42},
    };
    for (const Row &row : rows) {
        // Rows without a fitting text pass 0 as the limit. Those rows do not wrap, and their full
        // widths show that the limit is then ignored.
        F32 max_width = row.wrap_fits ? width_of(row.wrap_fits) + 0.01f : 0;
        Vec2F32 size = text_measure(S(row.text), row.wrap, max_width);
        EXPECT_FLOAT_EQ(size.x, width_of(row.widest)) << "'" << row.text << "'";
        EXPECT_NEAR(size.y, row.height, 0.001) << "'" << row.text << "'";
    }
    // The rows compare one measured width with another and would also pass if every width were 0.
    // This range ties them to a plausible size for five letters.
    EXPECT_GT(width_of("hello"), 25);
    EXPECT_LT(width_of("hello"), 40);
    // Invalid UTF-8 and codepoints Inter lacks measure as replacement boxes.
    EXPECT_GT(width_of("\xff\xfe"), 2 * 5);
    // A codepoint missing from the typeface and an invalid byte get the same replacement, so their
    // widths agree.
    EXPECT_FLOAT_EQ(width_of("\xe4\xb8\x80"), width_of("\xff"));
}

TEST_F(Text, TheBreakerDiesWithoutACallbackAndASecondInitDies) {
    // The threadsafe style starts the test program anew for the dying statement instead of only
    // forking, which matters when a library such as the OpenGL driver has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the module's state here is untouched. The second
    // argument is a pattern that must turn up in what the child writes to stderr.
    EXPECT_DEATH(text_break_lines(S("a"), 10, NULL, NULL), "emit");
    EXPECT_DEATH(text_init(), "g_text.ctx == NULL");
}

// ---- Glyph instances --------------------------------------------------------------

TEST_F(Text, GlyphInstancesAreTexturedQuadsInPointsWithTheColourAndClip) {
    draw_push_scissor(RectF32{5, 6, 300, 200});
    text_draw(S("Hi"), TEXT_ALIGN_LEFT, false, 10, 20, 100, 14, Vec4F32{1, 0.5f, 0.25f, 0.75f});
    std::vector<const DrawInstance *> all = test_frame_instances();
    ASSERT_EQ(all.size(), 2u);
    for (const DrawInstance *inst : all) {
        EXPECT_LT(inst->dst[0], inst->dst[2]);
        EXPECT_LT(inst->dst[1], inst->dst[3]);
        EXPECT_GE(inst->dst[1], 20);
        // The text box starts at 20 and a line is 14 high. The last 1 is slack.
        EXPECT_LE(inst->dst[3], 20 + 14 + 1);
        EXPECT_LT(inst->src[0], inst->src[2]);
        EXPECT_LT(inst->src[1], inst->src[3]);
        EXPECT_GE(inst->src[0], 0);
        EXPECT_LE(inst->src[3], 1);
        // The scissor is given as position and size but stored as two corners: 5 + 300 = 305 and 6
        // + 200 = 206.
        F32 clip[4] = {5, 6, 305, 206};
        for (int i = 0; i < 4; i++) EXPECT_EQ(inst->clip[i], clip[i]);
        EXPECT_FLOAT_EQ(inst->color[0], 1);
        // 0.5 * 255 is 127.5 and becomes 127. In the same way 0.25 gives 63 and 0.75 gives 191, so
        // a change to rounding would show in all three.
        EXPECT_FLOAT_EQ(inst->color[1], 127 / 255.0f) << "channels are truncated to bytes";
        EXPECT_FLOAT_EQ(inst->color[2], 63 / 255.0f);
        EXPECT_FLOAT_EQ(inst->color[3], 191 / 255.0f);
        for (int i = 0; i < 4; i++) EXPECT_EQ(inst->corner_radii[i], 0);
        EXPECT_EQ(inst->border_thickness, 0);
        // Text uses the texture fully and leaves the corner, border and softness fields at zero,
        // so those cannot alter the glyph.
        EXPECT_EQ(inst->tex_weight, 1);
        EXPECT_EQ(inst->edge_softness, 0);
        EXPECT_EQ(inst->padding, 0);
    }
    EXPECT_LT(all[0]->dst[2], all[1]->dst[2]) << "left to right";
    // The source coordinates refer to the atlas, so it has to be the bound image when these
    // instances are drawn.
    EXPECT_EQ(g_draw.bound_image, g_text.atlas);
}

// Measures where the quad lies for a text at the origin, then shifts the text so that the quad
// ends up an exact gap away from one side of the clip.
TEST_F(Text, GlyphsTwoPointsOutsideTheClipAreKeptAndFartherOnesCulled) {
    // Where the one glyph of "l" lands when drawn at the origin.
    text_draw(S("l"), TEXT_ALIGN_LEFT, false, 0, 0, 100, 14, BLACK);
    ASSERT_EQ(g_draw.inst_count, 1u);
    // Copied by value, because the loop begins new frames and the instance must stay readable
    // after that.
    const DrawInstance quad = *test_frame_instances()[0];
    RectF32 clip = {100, 100, 50, 50};
    struct Row {
        const char *side;
        F32 gap; // between the glyph's quad and the clip
        bool kept;
    } rows[] = {
        {"left", 2, true}, {"left", 3, false}, {"right", 2, true}, {"right", 3, false},
        {"above", 2, true}, {"below", 2, true}, {"above", 3, false}, {"below", 3, false},
    };
    for (const Row &row : rows) {
        // 120 lies well inside the clip, which spans 100 to 150. Each row moves only one axis, so
        // only the named side can cause culling.
        F32 x = 120, y = 120;
        std::string side = row.side;
        // The quad's right edge lands at x + quad.dst[2], which makes it clip.x - gap: 98 for a
        // gap of 2 and 97 for a gap of 3. The other sides are solved for the facing edge in the
        // same way.
        if (side == "left") x = clip.x - row.gap - quad.dst[2];
        if (side == "right") x = clip.x + clip.w + row.gap - quad.dst[0];
        if (side == "above") y = clip.y - row.gap - quad.dst[3];
        if (side == "below") y = clip.y + clip.h + row.gap - quad.dst[1];
        draw_begin_frame();
        draw_push_scissor(clip);
        text_draw(S("l"), TEXT_ALIGN_LEFT, false, x, y, 100, 14, BLACK);
        draw_pop_scissor();
        EXPECT_EQ(g_draw.inst_count, row.kept ? 1u : 0u) << row.gap << " points " << row.side;
    }
}

// Instances of one draw, for comparing layouts.
static std::vector<DrawInstance> drawn(const std::function<void()> &draw) {
    draw_begin_frame();
    draw();
    std::vector<DrawInstance> all;
    // Copies the instances out of the frame, so that two results can be compared although the
    // second call begins a new frame.
    for (const DrawInstance *inst : test_frame_instances()) all.push_back(*inst);
    return all;
}

// Compares positions only, bit for bit and without tolerance. Two empty lists count as different,
// so a draw that produced nothing cannot pass as equal.
static bool same_quads(const std::vector<DrawInstance> &a, const std::vector<DrawInstance> &b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (memcmp(a[i].dst, b[i].dst, sizeof(a[i].dst)) != 0) return false;
    }
    return true;
}

// Predicts the shift an alignment should cause and draws the same text left-aligned with that
// shift added by hand. Both must give identical quads.
TEST_F(Text, AlignedLinesMoveByWholeDevicePixels) {
    const char *text = "Hello";
    struct Row {
        F32 scale;
        U8 align;
    } rows[] = {
        {1, TEXT_ALIGN_RIGHT}, {1, TEXT_ALIGN_CENTER}, {2, TEXT_ALIGN_RIGHT},
        {2, TEXT_ALIGN_CENTER}, {1.5f, TEXT_ALIGN_RIGHT},
    };
    for (const Row &row : rows) {
        testing::internal::CaptureStderr();
        text_set_scale(row.scale);
        testing::internal::GetCapturedStderr();
        F32 box_x = 10.25f, box_w = 200.3f;
        F32 line_w = width_of(text) * row.scale; // device pixels
        F32 free_w = box_w * row.scale - line_w;
        // The free width is floored in device pixels: 167.7 free pixels move a right-aligned line
        // by 167 and a centred one by 83. Without the floor, the fraction could put the glyphs on
        // different pixels from left-aligned text.
        F32 offset = row.align == TEXT_ALIGN_RIGHT ? floorf(free_w) : floorf(free_w * 0.5f);
        std::vector<DrawInstance> aligned =
            drawn([&] { text_draw(S(text), row.align, false, box_x, 0, box_w, 30, BLACK); });
        // The offset is in device pixels and text_draw takes points, hence the division by the
        // scale.
        std::vector<DrawInstance> moved = drawn(
            [&] { text_draw(S(text), TEXT_ALIGN_LEFT, false, box_x + offset / row.scale, 0, box_w, 30, BLACK); });
        EXPECT_TRUE(same_quads(aligned, moved)) << "align " << (int)row.align << " at scale " << row.scale;
        if (row.align == TEXT_ALIGN_RIGHT) {
            F32 right = aligned.back().dst[2];
            EXPECT_NEAR(right, box_x + box_w, 2.5f) << "the last glyph ends at the box's edge";
        }
    }
}

// A line is drawn only if its bottom edge is still inside the box. Two lines need 28 points, so a
// height of 27.9 leaves one, and 13.9 leaves none.
TEST_F(Text, LinesThatWouldEndBelowTheBoxAreNotDrawn) {
    struct Row {
        const char *text;
        bool wrap;
        F32 w, h;
        int lines; // drawn
    } rows[] = {
        {"Hi", false, 100, 13.9f, 0}, // shorter than a line
        {"Hi", false, 100, 14, 1},
        {"Hi\nHi\nHi", false, 100, 100, 1}, // without wrapping only the first line
        {"Hi\nHi\nHi", true, 100, 100, 3},
        {"Hi\nHi\nHi", true, 100, 28, 2},
        {"Hi\nHi\nHi", true, 100, 27.9f, 1},
        {"Hi", true, 0, 100, 0},
        {"Hi", true, 100, 0, 0},
    };
    for (const Row &row : rows) {
        std::vector<DrawInstance> all =
            drawn([&] { text_draw(S(row.text), TEXT_ALIGN_LEFT, row.wrap, 0, 0, row.w, row.h, BLACK); });
        // "Hi" has two glyphs, so two instances stand for each drawn line.
        EXPECT_EQ(all.size(), 2u * row.lines)
            << "'" << row.text << "' wrap " << row.wrap << " in " << row.w << " x " << row.h;
        for (size_t i = 0; i < all.size(); i++) EXPECT_LE(all[i].dst[1], (F32)(i / 2) * 14 + 14) << "line " << i / 2;
    }
    EXPECT_TRUE(drawn([] { text_draw(S("Hi"), 0, false, 0, 0, 100, 100, Vec4F32{0, 0, 0, 0}); }).empty()) << "clear";
    // Bytes that are no text still draw, as boxes.
    EXPECT_EQ(drawn([] { text_draw(S("a\xff\xe4\xb8\x80\xf0\x9f"), 0, true, 0, 0, 20, 100, BLACK); }).size(), 5u);
}

// ---- The atlas -------------------------------------------------------------------

static I32 atlas_side(void) {
    // Gives the side of the module's current atlas and checks on the way that it is square.
    I32 w, h;
    font_cache_atlas_pixels(g_text.ctx, &w, &h);
    EXPECT_EQ(w, h);
    return w;
}

// The rows run in order and each starts from the scale the last one left. The sides fit 512 times
// the scale, raised to a power of two and never under 512: 1.5 needs 768 and gets 1024, 3 needs
// 1536 and gets 2048. Going from 2 to 1.5 rebuilds although the side stays 1024, and scales of 0
// or below change nothing.
TEST_F(Text, TheAtlasFollowsTheScaleAndAsksForARedraw) {
    EXPECT_EQ(atlas_side(), 512);
    F32 width_at_one = width_of("Hello, world");
    struct Row {
        F32 scale;
        I32 side;
        bool rebuilt;
    } rows[] = {
        {1, 512, false}, {2, 1024, true}, {2, 1024, false}, {1.5f, 1024, true}, {3, 2048, true},
        {1, 512, true},  {0, 512, false}, {-2, 512, false}, {1.01f, 1024, true}, {0.5f, 512, true},
    };
    for (const Row &row : rows) {
        GpuImage before = g_text.atlas;
        g_redraws = 0;
        testing::internal::CaptureStderr();
        text_set_scale(row.scale);
        std::string log = testing::internal::GetCapturedStderr();
        std::vector<F32> device_widths;
        // Runs before anything is measured at the new scale, so it shows that text_set_scale alone
        // already switches the breaker. The breaker reports device pixels and width_of gives
        // points, hence the factor in the comparison.
        lines_of("Hello", 1e9f, &device_widths);
        EXPECT_NEAR(device_widths[0], width_of("Hello") * g_text.scale, 0.01) << "breaking at once in device pixels";
        EXPECT_EQ(atlas_side(), row.side) << "scale " << row.scale;
        EXPECT_EQ(log, row.rebuilt ? "resetting font atlas\n" : "") << "scale " << row.scale;
        EXPECT_EQ(g_redraws, row.rebuilt ? 1 : 0) << "scale " << row.scale;
        EXPECT_EQ(g_text.atlas != before, row.rebuilt) << "a new image for a new atlas";
        EXPECT_NE(g_text.atlas, 0u);
        // The handle may have changed, so the draw state must have moved to the new image as well.
        EXPECT_EQ(g_draw.bound_image, g_text.atlas);
        // Sizes in points do not change with the scale.
        EXPECT_NEAR(width_of("Hello, world"), width_at_one, 0.01) << "scale " << row.scale;
        EXPECT_NEAR(text_measure(S("a\nb"), true, 100).y, 28, 0.01) << "scale " << row.scale;
    }
}

// Counts GPU calls to see uploads. Drawing only marks the atlas as dirty, and text_upload_atlas
// sends it and clears the mark.
TEST_F(Text, TheAtlasIsUploadedWholeOnlyWhenGlyphsWereAdded) {
    text_draw(S("upload"), 0, false, 0, 0, 100, 20, BLACK);
    text_upload_atlas();
    EXPECT_FALSE(g_text.atlas_dirty);
    // Taken after the first upload, so whatever was pending from this draw or from earlier tests
    // is not counted.
    U64 calls = gpu_call_count();
    text_upload_atlas();
    text_draw(S("upload"), 0, false, 0, 0, 100, 20, BLACK); // glyphs already there
    text_upload_atlas();
    EXPECT_EQ(gpu_call_count(), calls) << "nothing changed: nothing uploaded";
    text_draw(S("\xc3\x9f"), 0, false, 0, 0, 100, 20, BLACK); // a new glyph
    EXPECT_TRUE(g_text.atlas_dirty);
    text_upload_atlas();
    EXPECT_GT(gpu_call_count(), calls);
    EXPECT_FALSE(g_text.atlas_dirty);
}

// ---- Pixels ----------------------------------------------------------------------

TEST_F(Text, TextDarkensPixelsOnlyInsideItsBox) {
    Picture p = test_render(200, 60, 1, [] { text_draw(S("Hello, world"), 0, false, 20, 20, 150, 20, BLACK); });
    // The box is left, top, right, bottom with exclusive ends, in picture pixels. A negative first
    // value means no dark pixel was found, so it is checked before the rest is used.
    std::vector<I32> box = p.dark_box();
    ASSERT_GE(box[0], 0) << "the text shows";
    EXPECT_GE(box[0], 20);
    EXPECT_GE(box[1], 20);
    EXPECT_LE(box[2], 170);
    EXPECT_LE(box[3], 40);
    EXPECT_GT(box[2] - box[0], 60) << "the whole text, not one glyph";
    EXPECT_GT(box[3] - box[1], 8);
    int darkest = 255;
    for (I32 y = box[1]; y < box[3]; y++) {
        // The text is black, so the first colour channel is enough to tell how dark a pixel is.
        for (I32 x = box[0]; x < box[2]; x++) darkest = std::min(darkest, (int)p.at(x, y)[0]);
    }
    EXPECT_LT(darkest, 40) << "stems on whole pixels are solid";
}

TEST_F(Text, AGlyphHalfOutsideTheClipShowsOnlyItsInsideHalf) {
    // Renders the same 'H' with or without a clip that ends at cut. The scissor is pushed and
    // popped inside the drawing function, so it belongs to the rendered frame.
    auto h = [](bool clipped, F32 cut) {
        return test_render(60, 40, 1, [=] {
            if (clipped) draw_push_scissor(RectF32{0, 0, cut, 40});
            text_draw(S("H"), 0, false, 20, 10, 40, 20, BLACK);
            if (clipped) draw_pop_scissor();
        });
    };
    Picture whole = h(false, 0);
    std::vector<I32> box = whole.dark_box();
    ASSERT_GE(box[0], 0);
    // The middle of the letter's dark columns, so one stem lies inside the clip and the other
    // outside.
    I32 cut = (box[0] + box[2]) / 2;
    Picture half = h(true, (F32)cut);
    std::vector<I32> half_box = half.dark_box();
    ASSERT_GE(half_box[0], 0) << "the inside half shows";
    EXPECT_EQ(half_box[0], box[0]);
    EXPECT_LE(half_box[2], cut);
    for (I32 y = 0; y < whole.height; y++) {
        for (I32 x = 0; x < cut; x++) {
            // An ASSERT stops at the first differing pixel, where an EXPECT could report
            // thousands.
            ASSERT_EQ(half.at(x, y)[0], whole.at(x, y)[0]) << "inside the clip, as unclipped, at " << x << "," << y;
        }
    }
}

// Renders one letter at both scales and compares the dark boxes in device pixels, so doubled
// glyphs must give a box twice as tall at doubled coordinates.
TEST_F(Text, AtScaleTwoGlyphsAreRasterisedAtTwiceTheirSize) {
    auto draw_h = [] { text_draw(S("H"), 0, false, 10, 10, 40, 20, BLACK); };
    Picture one = test_render(50, 40, 1, draw_h);
    Picture two = test_render(50, 40, 2, draw_h);
    // The second picture left the module at scale 2, and the atlas side shows that the glyph came
    // from an atlas rebuilt for that scale.
    EXPECT_EQ(atlas_side(), 1024);
    std::vector<I32> a = one.dark_box(), b = two.dark_box();
    ASSERT_GE(a[0], 0);
    ASSERT_GE(b[0], 0);
    // The edges of both boxes are whole pixels, so the ratio can miss 2 slightly. The tolerance
    // allows for that but not for a letter left at its old size.
    F32 ratio = (F32)(b[3] - b[1]) / (F32)(a[3] - a[1]);
    EXPECT_NEAR(ratio, 2, 0.25) << "twice as tall in device pixels";
    EXPECT_NEAR(b[1], 2 * a[1], 2) << "at the same place in points";
    EXPECT_NEAR(b[0], 2 * a[0], 2);
}
