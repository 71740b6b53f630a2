// The recovery folder: where a recording goes that would otherwise be lost unasked (a
// launcher's start replaced it, or a signal ended the window), and the start screen's
// list of what it holds. Also the notice that tells the user where a recording went.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "app/app.h"
#include "model/save_open.h"
#include "ui/ui_elements.h"
#include "viewer/viewer_details.h"

// Relative to the state directory that app_recovery_dir picks; the literal is pasted into both of
// its format strings at compile time.
#define APP_RECOVERY_SUBDIR "quorlin/unsaved"

// Works out the path without touching the disk, so the folder may not exist yet:
// app_keep_recording creates it, and app_recovery_refresh takes a failed opendir as an empty list.
// An empty XDG_STATE_HOME falls through to HOME just as a relative one does. On false, dir is
// empty and why holds the reason.
bool app_recovery_dir(Arena *arena, Str *dir, Str *why) {
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    *why = str_empty();
    // The base directory's rule: a relative XDG_STATE_HOME is ignored.
    if (state && state[0] == '/') {
        *dir = str_pushf(arena, "%s/" APP_RECOVERY_SUBDIR, state);
    } else if (home && home[0] == '/') {
        *dir = str_pushf(arena, "%s/.local/state/" APP_RECOVERY_SUBDIR, home);
    } else {
        *dir = str_empty();
        *why = str_lit("neither XDG_STATE_HOME nor HOME names a directory");
        return false;
    }
    return true;
}

// mkdir -p, the new directories private to the user.
static bool app_make_directories(Str path, int *error) {
    // The walk below cuts the path short in place, so it works on a copy. The path must not be
    // empty, since the walk starts at its second byte; app_recovery_dir yields absolute paths.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    char *p = (char *)str_copy_str(scratch.arena, path).ptr;
    bool ok = true;
    // Each '/' is turned into an end of string for one mkdir, then put back: "/a/b" makes "/a",
    // then "/a/b". Starting one byte in skips the root, and the final 0 counts as a separator so
    // that the last directory is made too.
    for (char *at = p + 1;; at++) {
        if (*at != '/' && *at != 0) continue;
        char saved = *at;
        *at = 0;
        if (mkdir(p, 0700) != 0 && errno != EEXIST) {
            *error = errno;
            ok = false;
        }
        *at = saved;
        if (!ok || saved == 0) break;
    }
    // mkdir also answers EEXIST for a plain file of that name, so the end result is checked. stat
    // follows links, so a link to a directory will do.
    struct stat st;
    if (ok && (stat(p, &st) != 0 || !S_ISDIR(st.st_mode))) {
        *error = errno != 0 ? errno : ENOTDIR;
        ok = false;
    }
    scratch_end(scratch);
    return ok;
}

// Makes a file name, not a path: "a/b.qrl" gives "a_b.qrl" and ".qrl" alone gives "recording.qrl".
// While taken says yes, a number from 2 up is added: "run.qrl", "run 2.qrl", "run 3.qrl". With a
// null taken the first name stands.
Str app_recovery_name(Arena *arena, Str default_name, AppNameTakenFunc *taken, void *user_data) {
    Str stem = default_name;
    if (str_ends_with(stem, str_lit(".qrl"))) stem = str_prefix(stem, stem.count - 4);
    // A directory named "/" has "/" as its name; no part of the name may make a path.
    U8 *clean = push_array(arena, U8, stem.count + 1);
    for (I64 i = 0; i < stem.count; i++) clean[i] = stem.ptr[i] == '/' || stem.ptr[i] == 0 ? '_' : stem.ptr[i];
    // A leading dot would hide the recording from the start screen, as app_recovery_refresh skips
    // such names.
    if (stem.count > 0 && clean[0] == '.') clean[0] = '_';
    stem = Str{clean, stem.count};
    if (stem.count == 0) stem = str_lit("recording");
    Str name = str_pushf(arena, "%v.qrl", stem);
    for (U32 n = 2; taken && taken(name, user_data); n++) name = str_pushf(arena, "%v %u.qrl", stem, n);
    return name;
}

// Carries the folder to app_recovery_name_taken through the untyped user_data.
struct AppRecoveryDir {
    Str dir;
};

static bool app_recovery_name_taken(Str name, void *user_data) {
    AppRecoveryDir *d = (AppRecoveryDir *)user_data;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str path = str_pushf(scratch.arena, "%v/%v", d->dir, name);
    struct stat st;
    // lstat looks at the link itself, so a link pointing nowhere still counts as a taken name.
    bool taken = lstat((const char *)path.ptr, &st) == 0 || errno != ENOENT;
    scratch_end(scratch);
    return taken;
}

// On success kept is the full path, allocated in arena; on failure it stays empty and why tells
// the reason, also from arena.
bool app_keep_recording(App *a, Arena *arena, Str *kept, Str *why) {
    Str dir;
    *kept = str_empty();
    if (!app_recovery_dir(arena, &dir, why)) return false;
    int error = 0;
    if (!app_make_directories(dir, &error)) {
        *why = str_pushf(arena, "cannot make %v: %s", dir, strerror(error));
        return false;
    }
    AppRecoveryDir d = {dir};
    // The caller's arena may itself be a scratch arena, as in app_keep_before_replacing. Naming it
    // here gets a different one, so that ending this scratch drops the name but not the path.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    Str name = app_recovery_name(scratch.arena, app_default_save_name(scratch.arena, &a->app.capture),
                                 app_recovery_name_taken, &d);
    Str path = str_pushf(arena, "%v/%v", dir, name);
    scratch_end(scratch);
    Capture *c = &a->app.capture;
    // Read before capture_save and put back whether or not the save worked, so the recording still
    // counts as unsaved afterwards.
    U64 saved = c->saved_events_count;
    CaptureFileError file_error = {};
    bool ok = capture_save(path, c, &file_error) == 0;
    // Kept is not saved: the user still decides where it belongs.
    c->saved_events_count = saved;
    if (!ok) {
        *why = str_pushf(arena, "%v: %v", path, capture_file_error_text(arena, &file_error));
        return false;
    }
    *kept = path;
    // Makes the start card read the folder again, so the new file shows up in its list.
    a->recovered_listed = false;
    return true;
}

// The app owns a heap copy of the text, and an empty text removes the notice. The old copy is
// freed first, so text must not point into the current notice.
void app_set_notice(App *a, Str text) {
    free(a->notice);
    a->notice = NULL;
    if (text.count > 0) {
        a->notice = (char *)malloc((size_t)text.count + 1);
        Assert(a->notice);
        memcpy(a->notice, text.ptr, (size_t)text.count);
        a->notice[text.count] = 0;
    }
    app_set_needs_redraw(a);
}

// Has to run while the old recording is still in a->app.capture, because that is what gets written
// out.
void app_keep_before_replacing(App *a) {
    if (!a->app.capture.first_root || !app_has_unsaved_recording(a)) return;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str kept, why;
    if (app_keep_recording(a, scratch.arena, &kept, &why)) {
        print_stderr("quorlin: a new recording replaces the unsaved one, which was kept in %#v\n", kept);
        app_set_notice(a, str_pushf(scratch.arena, "The previous recording was not saved; it was kept in %v", kept));
    } else {
        // Nothing better is left: say it loudly.
        app_alert(a, str_lit("The previous recording could not be kept."), why);
    }
    scratch_end(scratch);
}

// ---- The list on the start screen ------------------------------------------------------

void app_recovery_free(App *a) {
    for (U32 i = 0; i < a->recovered_count; i++) free(a->recovered[i].name);
    a->recovered_count = a->recovered_total = 0;
    a->recovered_listed = false;
}

void app_recovery_refresh(App *a) {
    app_recovery_free(a);
    // Set before the folder is read, so a missing or empty one also counts as listed and is not
    // tried again on each frame.
    a->recovered_listed = true;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str dir, why;
    DIR *d = app_recovery_dir(scratch.arena, &dir, &why) ? opendir((const char *)dir.ptr) : NULL;
    struct dirent *entry;
    while (d && (entry = readdir(d)) != NULL) {
        Str name = str_from_cstr(entry->d_name);
        if (!str_ends_with(name, str_lit(".qrl")) || name.ptr[0] == '.') continue;
        struct stat st;
        Str path = str_pushf(scratch.arena, "%v/%v", dir, name);
        // Links and directories are passed over, even when their names end in .qrl.
        if (lstat((const char *)path.ptr, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        a->recovered_total++;
        AppRecovered r = {NULL, (I64)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, (I64)st.st_size};
        // Newest first: insert into the few kept, dropping the oldest.
        U32 at = a->recovered_count;
        while (at > 0 && a->recovered[at - 1].modified_ns < r.modified_ns) at--;
        // Older than all the rows of a full list: it stays in recovered_total, and no name has
        // been allocated for it yet.
        if (at >= APP_RECOVERED_SHOWN) continue;
        // Dropping the last row first keeps the memmove inside the array. With room for three and
        // times 9, 5, 2, a new 7 gets at = 1: 2 is freed, 5 moves up one, and the list reads 9, 7,
        // 5.
        if (a->recovered_count == APP_RECOVERED_SHOWN) free(a->recovered[--a->recovered_count].name);
        memmove(&a->recovered[at + 1], &a->recovered[at], (a->recovered_count - at) * sizeof(AppRecovered));
        r.name = strdup(entry->d_name);
        a->recovered[at] = r;
        a->recovered_count++;
    }
    if (d) closedir(d);
    scratch_end(scratch);
}

// Local time to the minute; if the conversion fails the text is empty.
static Str app_recovered_when(Arena *arena, I64 ns) {
    time_t seconds = (time_t)(ns / 1000000000);
    struct tm local;
    char text[64] = "";
    if (localtime_r(&seconds, &local)) strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
    return str_pushf(arena, "%s", text);
}

static void app_recovered_row(App *a, const AppRecovered *r, Str dir, U64 index) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fill, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.layout_axis = 0;
    d.corner_radius = 4;
    d.key_site = UI_KEY_SITE;
    // All rows share one key site, so the index is what tells them apart.
    d.key_index = index;
    UI_Box *row = ui_box_make(&d);
    ui_push_parent(row);
    ui_label(str_from_cstr(r->name), Vec4F32{0.1f, 0.3f, 0.75f, 1}, 3);
    ui_spacer(-1);
    // The text goes in the UI's current build arena, picked by the low bit of build_index, so it
    // outlives this function.
    ui_label(app_recovered_when(&g_ui->build_arenas[g_ui->build_index & 1], r->modified_ns), ui_grey(0.55f), 3);
    ui_pop_parent();
    U32 signal = ui_signal(row);
    if (signal & UI_Signal_Hovered) row->background_color = Vec4F32{0.92f, 0.95f, 1, 1};
    if (signal & UI_Signal_Clicked) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        app_open_file_request(a, (const char *)str_pushf(scratch.arena, "%v/%s", dir, r->name).ptr);
        scratch_end(scratch);
    }
}

// Under the start card's instructions: the recordings kept unsaved, newest first.
static void app_start_card_footer(AppState *app) {
    App *a = &g_app;
    // The folder is read once and the result reused on later frames, until recovered_listed is
    // cleared.
    if (!a->recovered_listed) app_recovery_refresh(a);
    if (a->recovered_count == 0) return;
    Arena *arena = &g_ui->build_arenas[g_ui->build_index & 1];
    Str dir, why;
    if (!app_recovery_dir(arena, &dir, &why)) return;
    ui_separator();
    UI_BoxDesc column = ui_desc_base();
    column.size.width = ui_size(UI_SizeKind_Fill, 0), column.size.height = ui_size(UI_SizeKind_Fit, 0);
    column.child_gap = 2;
    column.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&column));
    ui_label(str_lit("Recordings kept unsaved (click to open):"), ui_grey(0.4f), 3);
    for (U32 i = 0; i < a->recovered_count; i++) app_recovered_row(a, &a->recovered[i], dir, i);
    // With 12 recordings found and 5 rows shown, this reads "7 more in" and the folder.
    Str where = a->recovered_total > a->recovered_count
                    ? str_pushf(arena, "%u more in %v", a->recovered_total - a->recovered_count, dir)
                    : str_pushf(arena, "in %v", dir);
    ui_copyable_text(app, where, dir, UI_KEY_SITE, 0);
    ui_pop_parent();
}

// The notice under the top bar, until it is closed.
static void app_notice_bar(AppState *) {
    App *a = &g_app;
    if (!a->notice) return;
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fill, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.background_color = Vec4F32{1, 0.97f, 0.85f, 1};
    d.layout_axis = 0;
    d.child_align_y = 1;
    d.padding = 4;
    d.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&d));
    ui_spacer(6);
    UI_BoxDesc text = ui_desc_base();
    text.size.width = ui_size(UI_SizeKind_Fill, 0), text.size.height = ui_size(UI_SizeKind_Fit, 0);
    text.text = str_from_cstr(a->notice);
    text.text_color = ui_grey(0.2f);
    text.wrap_text = 1;
    ui_box_make(&text);
    bool close = ui_button(UI_KEY_SITE, 0, str_lit("Close"));
    ui_pop_parent();
    ui_separator();
    if (close) app_set_notice(a, str_empty());
}

// The shell's hooks are handed an AppState, not an App, which is why both functions reach the App
// through g_app.
void app_recovery_connect(void) {
    g_viewer_shell.start_card_footer = app_start_card_footer;
    g_viewer_shell.notice_bar = app_notice_bar;
}
