/*
 * Decides from a process image's program name and arguments whether it is a compile by a C-family
 * compiler driver, and sorts its arguments into sources, other inputs, output and the rest. The
 * driver name is tested first, so other programs are turned away before their arguments are
 * walked. One left-to-right pass then classifies each argument, with options consuming their
 * values on the way and -x changing how later inputs are judged. Commands that only preprocess, or
 * that name no source, are turned down after that pass.
 */
#include "analysis/compile.h"

// A driver's name without a version suffix ("gcc-12", "clang++-15") or a target prefix
// ("x86_64-linux-gnu-gcc").
bool compile_is_driver_name(Str name) {
    I64 end = name.count;
    while (end > 0 && ((name.ptr[end - 1] >= '0' && name.ptr[end - 1] <= '9') || name.ptr[end - 1] == '.')) end--;
    // Digits and dots are dropped only when a dash precedes them: "x86_64-linux-gnu-g++-4.8"
    // becomes "x86_64-linux-gnu-g++", while "gcc12" stays whole and matches no driver.
    if (end < name.count && end > 0 && name.ptr[end - 1] == '-') name.count = end - 1;
    static const Str drivers[] = {str_lit("cc"),    str_lit("c++"),     str_lit("gcc"),  str_lit("g++"),
                                  str_lit("clang"), str_lit("clang++"), str_lit("emcc"), str_lit("em++")};
    for (I64 i = 0; i < ARRAY_COUNT(drivers); i++) {
        Str d = drivers[i];
        if (str_equal(name, d)) return true;
        // The dash must stand right before the driver's name, with at least one character ahead of
        // it, so "distcc" does not pass as "cc".
        if (name.count > d.count + 1 && str_ends_with(name, d) && name.ptr[name.count - d.count - 1] == '-') return true;
    }
    return false;
}

// Options whose value is the next argument.
static const Str compile_value_options[] = {
    str_lit("-I"),           str_lit("-D"),           str_lit("-U"),
    str_lit("-include"),     str_lit("-imacros"),     str_lit("-isystem"),
    str_lit("-idirafter"),   str_lit("-iquote"),      str_lit("-iprefix"),
    str_lit("-iwithprefix"), str_lit("-iwithprefixbefore"), str_lit("-isysroot"),
    str_lit("-imultilib"),   str_lit("-include-pch"), str_lit("-isystem-after"),
    str_lit("-iframework"),  str_lit("-cxx-isystem"), str_lit("-ivfsoverlay"),
    str_lit("-MF"),          str_lit("-MT"),          str_lit("-MQ"),
    str_lit("-MJ"),          str_lit("-Xclang"),      str_lit("-Xlinker"),
    str_lit("-Xassembler"),  str_lit("-Xpreprocessor"), str_lit("-Xarch_host"),
    str_lit("-Xarch_device"), str_lit("-Xcuda-ptxas"), str_lit("-Xopenmp-target"),
    str_lit("-mllvm"),       str_lit("-L"),           str_lit("-l"),
    str_lit("-T"),           str_lit("-arch"),        str_lit("-target"),
    str_lit("-aux-info"),    str_lit("-dumpbase"),    str_lit("-dumpbase-ext"),
    str_lit("-dumpdir"),     str_lit("-e"),           str_lit("-u"),
    str_lit("-z"),           str_lit("-G"),           str_lit("-B"),
    str_lit("-F"),           str_lit("-framework"),   str_lit("-serialize-diagnostics"),
    str_lit("-main-file-name"), str_lit("-resource-dir"), str_lit("--param"),
    str_lit("--sysroot"),    str_lit("-working-directory"), str_lit("-gcc-toolchain"),
};

static bool has_source_extension(Str a) {
    static const Str extensions[] = {str_lit(".c"),   str_lit(".C"),  str_lit(".cc"),  str_lit(".cp"),
                                     str_lit(".cpp"), str_lit(".CPP"), str_lit(".cxx"), str_lit(".c++"),
                                     str_lit(".m"),   str_lit(".mm"), str_lit(".M"),   str_lit(".cu"),
                                     str_lit(".hip"), str_lit(".i"),  str_lit(".ii"),  str_lit(".mi"),
                                     str_lit(".mii")};
    Str ext = str_after_last(a, '.');
    // An extension shorter than the whole name proves there was a dot, which makes stepping back
    // one byte to include it valid. The comparison is case-sensitive.
    if (ext.count <= 0 || ext.count >= a.count) return false;
    Str dotted = Str{ext.ptr - 1, ext.count + 1};
    for (I64 i = 0; i < ARRAY_COUNT(extensions); i++) {
        if (str_equal(dotted, extensions[i])) return true;
    }
    return false;
}

// Go by the result before reading `out`: a pure link such as "gcc a.o -o app" returns false with
// the output already set. For "gcc -c a.c -o a.o" the sources are {2}, an index into the image's
// arguments, the output is "a.o" and links is false.
bool compile_command_of(Arena *arena, Capture *capture, ProcessImage *image, CompileCommand *out) {
    *out = CompileCommand{};
    if (image->arg_count < 2) return false;
    Str exe = str_after_last(capture_string(capture, image->executable), '/');
    if (!compile_is_driver_name(exe) && !compile_is_driver_name(str_after_last(image->args[0], '/'))) return false;
    const Str *args = image->args;
    // Clang runs its own binary again with these as first argument for the front end and the
    // assembler; the name test alone would count such a child as a second compile.
    if (str_equal(args[1], str_lit("-cc1")) || str_equal(args[1], str_lit("-cc1as"))) return false;

    bool preprocess_only = false;
    bool any_input_is_source = false; // after -x LANGUAGE
    bool links = true;
    U32 *sources = NULL;
    U32 count = 0;
    U8 *kinds = push_array_zero(arena, U8, image->arg_count); // COMPILE_ARG_OTHER
    for (U32 i = 1; i < image->arg_count; i++) {
        Str a = args[i];
        if (a.count == 0) continue;
        if (a.ptr[0] == '-' && a.count > 1) {
            if (str_equal(a, str_lit("-o"))) {
                kinds[i] = COMPILE_ARG_OUTPUT;
                if (i + 1 < image->arg_count) {
                    out->output = args[++i];
                    kinds[i] = COMPILE_ARG_OUTPUT;
                }
            } else if (a.count > 2 && a.ptr[1] == 'o' && !str_starts_with(a, str_lit("-ob"))) {
                kinds[i] = COMPILE_ARG_OUTPUT;
                out->output = str_skip(a, 2);
            } else if (str_equal(a, str_lit("-E")) || str_equal(a, str_lit("-M")) || str_equal(a, str_lit("-MM"))) {
                // The match is exact, so -MD and -MMD, which write dependencies alongside a normal
                // compile, do not end up here.
                preprocess_only = true;
            } else if (str_equal(a, str_lit("-c")) || str_equal(a, str_lit("-S")) ||
                       str_equal(a, str_lit("-fsyntax-only"))) {
                links = false;
            } else if (a.ptr[1] == 'x') {
                Str language = a.count > 2 ? str_skip(a, 2) : (i + 1 < image->arg_count ? args[++i] : str_empty());
                // Holds for all following inputs until the next -x: after "-x c", "foo.txt" is a
                // source. "none" and the assembler languages go back to judging by extension.
                any_input_is_source = language.count > 0 && !str_equal(language, str_lit("none")) &&
                                      !str_starts_with(language, str_lit("assembler"));
            } else {
                for (I64 k = 0; k < ARRAY_COUNT(compile_value_options); k++) {
                    if (str_equal(a, compile_value_options[k])) {
                        // Steps over the value so that "-include pre.c" does not add pre.c as a
                        // source. Joined forms such as "-Iinclude" match no entry and consume
                        // nothing.
                        i++;
                        break;
                    }
                }
            }
            continue;
        }
        // Response files are not expanded, so a command whose sources are all inside one counts
        // none and returns false.
        if (a.ptr[0] == '@' || str_equal(a, str_lit("-"))) continue; // a response file, standard input
        if (!any_input_is_source && !has_source_extension(a)) {
            kinds[i] = COMPILE_ARG_INPUT;
            continue;
        }
        // Allocated at the first source; one slot per argument is enough, as an argument adds at
        // most one entry.
        if (!sources) sources = push_array(arena, U32, image->arg_count);
        kinds[i] = COMPILE_ARG_SOURCE;
        sources[count++] = i;
    }
    if (preprocess_only || count == 0) return false;
    out->sources = sources;
    out->source_count = count;
    out->arg_kinds = kinds;
    out->links = links;
    return true;
}

