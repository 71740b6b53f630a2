/*
 * Turns a recorded command into a tool kind, a yes or no for rustc, or a one-line summary for
 * people to read. summarize_command opens scratch memory and calls summarize, which derives a
 * lower-cased key from the program path, splits a Windows command line held in one argument, and
 * picks a rule by the key. The clang-style, cl and rustc rules walk the arguments and use static
 * tables to step over option values; the link, zig and libtool rules look for one naming option. A
 * rule that finds nothing to show gives the tool's name. Nothing is kept between calls.
 */
#include "model/arg_parse.h"

#include <string.h>

// ---- Tool kinds --------------------------------------------------------------

struct ToolName {
    Str name;
    U8 kind;
};

// Matched against the whole lower-cased basename. "mesen" is deliberate.
static const ToolName tool_names[] = {
    {str_lit("sh"), TOOL_KIND_INTERPRETER},     {str_lit("ksh"), TOOL_KIND_INTERPRETER},
    {str_lit("zsh"), TOOL_KIND_INTERPRETER},    {str_lit("bun"), TOOL_KIND_INTERPRETER},
    {str_lit("lua"), TOOL_KIND_INTERPRETER},    {str_lit("php"), TOOL_KIND_INTERPRETER},
    {str_lit("bash"), TOOL_KIND_INTERPRETER},   {str_lit("node"), TOOL_KIND_INTERPRETER},
    {str_lit("perl"), TOOL_KIND_INTERPRETER},   {str_lit("ruby"), TOOL_KIND_INTERPRETER},
    {str_lit("python"), TOOL_KIND_INTERPRETER}, {str_lit("python3"), TOOL_KIND_INTERPRETER},

    {str_lit("make"), TOOL_KIND_BUILD},         {str_lit("cmake"), TOOL_KIND_BUILD},
    {str_lit("gmake"), TOOL_KIND_BUILD},        {str_lit("ninja"), TOOL_KIND_BUILD},
    {str_lit("mesen"), TOOL_KIND_BUILD},        {str_lit("cargo"), TOOL_KIND_BUILD},
    {str_lit("xcodebuild"), TOOL_KIND_BUILD},

    {str_lit("cp"), TOOL_KIND_UTILITY},         {str_lit("ln"), TOOL_KIND_UTILITY},
    {str_lit("ls"), TOOL_KIND_UTILITY},         {str_lit("mv"), TOOL_KIND_UTILITY},
    {str_lit("rg"), TOOL_KIND_UTILITY},         {str_lit("rm"), TOOL_KIND_UTILITY},
    {str_lit("xz"), TOOL_KIND_UTILITY},         {str_lit("bat"), TOOL_KIND_UTILITY},
    {str_lit("cat"), TOOL_KIND_UTILITY},        {str_lit("env"), TOOL_KIND_UTILITY},
    {str_lit("pwd"), TOOL_KIND_UTILITY},        {str_lit("sed"), TOOL_KIND_UTILITY},
    {str_lit("tar"), TOOL_KIND_UTILITY},        {str_lit("echo"), TOOL_KIND_UTILITY},
    {str_lit("file"), TOOL_KIND_UTILITY},       {str_lit("grep"), TOOL_KIND_UTILITY},
    {str_lit("gzip"), TOOL_KIND_UTILITY},       {str_lit("head"), TOOL_KIND_UTILITY},
    {str_lit("kill"), TOOL_KIND_UTILITY},       {str_lit("less"), TOOL_KIND_UTILITY},
    {str_lit("more"), TOOL_KIND_UTILITY},       {str_lit("open"), TOOL_KIND_UTILITY},
    {str_lit("stat"), TOOL_KIND_UTILITY},       {str_lit("tail"), TOOL_KIND_UTILITY},
    {str_lit("bzip2"), TOOL_KIND_UTILITY},      {str_lit("chdir"), TOOL_KIND_UTILITY},
    {str_lit("chgrp"), TOOL_KIND_UTILITY},      {str_lit("chmod"), TOOL_KIND_UTILITY},
    {str_lit("chown"), TOOL_KIND_UTILITY},      {str_lit("ditto"), TOOL_KIND_UTILITY},
    {str_lit("mkdir"), TOOL_KIND_UTILITY},      {str_lit("print"), TOOL_KIND_UTILITY},
    {str_lit("rmdir"), TOOL_KIND_UTILITY},      {str_lit("spctl"), TOOL_KIND_UTILITY},
    {str_lit("touch"), TOOL_KIND_UTILITY},      {str_lit("umask"), TOOL_KIND_UTILITY},
    {str_lit("gunzip"), TOOL_KIND_UTILITY},     {str_lit("printf"), TOOL_KIND_UTILITY},
    {str_lit("hdiutil"), TOOL_KIND_UTILITY},    {str_lit("defaults"), TOOL_KIND_UTILITY},
    {str_lit("launchctl"), TOOL_KIND_UTILITY},
};
// Checked at compile time, so a name added or removed means a new count here: 12 interpreters, 7
// build tools and 41 utilities make 60.
static_assert(ARRAY_COUNT(tool_names) == 60, "tool name table");

// The shortest and longest names in tool_names: "sh" has 2 characters, "xcodebuild" has 10. A
// longer name added to the table also needs a higher TOOL_NAME_MAX, or it is turned away before
// the search.
#define TOOL_NAME_MIN 2
#define TOOL_NAME_MAX 10

// The length test turns away names that cannot match before scratch memory is taken. The rest are
// lower-cased and compared whole, so "Make" is a build tool, while "python3.11" and "cmake.exe"
// give TOOL_KIND_OTHER.
U8 tool_kind_from_name(Str name) {
    if (name.count < TOOL_NAME_MIN || name.count > TOOL_NAME_MAX) return TOOL_KIND_OTHER;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str lower = str_lower(scratch.arena, name);
    U8 kind = TOOL_KIND_OTHER;
    for (I64 i = 0; i < ARRAY_COUNT(tool_names); i++) {
        if (str_equal(lower, tool_names[i].name)) {
            kind = tool_names[i].kind;
            // Leaving by break, not return, lets scratch_end below run on a match too.
            break;
        }
    }
    scratch_end(scratch);
    return kind;
}

// Windows paths may mix both separators, so the name is cut at the last backslash and then at the
// last slash: "a\b/c.c" gives "b/c.c", then "c.c".
static Str windows_basename(Str s) { return str_after_last(str_after_last(s, '\\'), '/'); }

// With a separator other than a backslash the name must match exactly, case included. On Windows
// the case is ignored and one ".exe" dropped, so "C:/rust/bin/Rustc.exe" is accepted.
bool tool_is_rustc(Str path, U8 separator) {
    Str name = str_after_last(path, separator);
    if (separator != '\\') return str_equal(name, str_lit("rustc")) || str_equal(name, str_lit("rustc-wrapper"));
    name = str_after_last(name, '/');
    if (str_ends_with_nocase(name, str_lit(".exe"))) name.count -= 4;
    return str_equal_nocase(name, str_lit("rustc")) || str_equal_nocase(name, str_lit("rustc-wrapper"));
}

// ---- Option tables -----------------------------------------------------------

// Options of the clang-style drivers whose value is the next argument.
static const Str clang_value_options[] = {
    str_lit("--analyzer-output"),
    str_lit("-arcmt-migrate-report-output"),
    str_lit("-arch"),
    str_lit("-B"),
    str_lit("-b"),
    str_lit("-cxx-isystem"),
    str_lit("-D"),
    str_lit("-darwin-target-variant"),
    str_lit("-darwin-target-variant-triple"),
    str_lit("-dependency-dot"),
    str_lit("-dependency-file"),
    str_lit("-dsym-dir"),
    str_lit("-dumpdir"),
    str_lit("-F"),
    str_lit("-ferror-limit"),
    str_lit("-fexperimental-openacc-macro-override"),
    str_lit("-fmodules-embed-all-files"),
    str_lit("-fmodules-user-build-path"),
    str_lit("-fno-digraphs"),
    str_lit("-framework"),
    str_lit("-ftime-trace-verbose"),
    str_lit("-G"),
    str_lit("-hlsl-entry"),
    str_lit("-I"),
    str_lit("-iapinotes-modules"),
    str_lit("-idirafter"),
    str_lit("-iframework"),
    str_lit("-iframeworkwithsysroot"),
    str_lit("-imacros"),
    str_lit("-include"),
    str_lit("-internal-iframework"),
    str_lit("-ivfsstatcache"),
    str_lit("-include-pch"),
    str_lit("-internal-isystem"),
    str_lit("-internal-externc-isystem"),
    str_lit("-iprefix"),
    str_lit("-iquote"),
    str_lit("-isysroot"),
    str_lit("-isystem"),
    str_lit("-isystem-after"),
    str_lit("-ivfsoverlay"),
    str_lit("-iwithprefix"),
    str_lit("-iwithprefixbefore"),
    str_lit("-iwithsysroot"),
    str_lit("-L"),
    str_lit("-main-file-name"),
    str_lit("-meabi"),
    str_lit("-mextern-sdata"),
    str_lit("-mrelocation-model"),
    str_lit("-MF"),
    str_lit("-MJ"),
    str_lit("-mllvm"),
    str_lit("-mmlir"),
    str_lit("-module-dependency-dir"),
    str_lit("-MQ"),
    str_lit("-MT"),
    str_lit("-mthread-model"),
    str_lit("-o"),
    str_lit("-pic-level"),
    str_lit("-R"),
    str_lit("-resource-dir"),
    str_lit("-serialize-diagnostics"),
    str_lit("-serialize-diagnostic-file"),
    str_lit("-stack-protector"),
    str_lit("-stack-protector-buffer-size"),
    str_lit("-stdlib++-isystem"),
    str_lit("-T"),
    str_lit("-target"),
    str_lit("-target-cpu"),
    str_lit("-target-linker-version"),
    str_lit("-target-abi"),
    str_lit("-triple"),
    str_lit("-tune-cpu"),
    str_lit("-U"),
    str_lit("-vfsoverlay"),
    str_lit("-Wl,-allow-undefined-file"),
    str_lit("-working-directory"),
    str_lit("-x"),
    str_lit("-Xanalyzer"),
    str_lit("-Xarch_device"),
    str_lit("-Xarch_host"),
    str_lit("-Xassembler"),
    str_lit("-Xclang"),
    str_lit("-Xcuda-fatbinary"),
    str_lit("-Xcuda-ptxas"),
    str_lit("-Xlinker"),
    str_lit("-Xopenmp-target"),
    str_lit("-Xpreprocessor"),
    str_lit("-z"),
};
// Looked up as whole arguments: "-I" followed by "inc" skips both, while "-Iinc" is not in the
// table and skips only itself. If an option that takes a separate value is missing here,
// compiler_summary lists that value as an input file.
static_assert(ARRAY_COUNT(clang_value_options) == 89, "clang value options");

// Options of rustc whose value is the next argument. The form with "=" does not match: "--edition
// 2021" takes two arguments, "--edition=2021" one.
static const Str rustc_value_options[] = {
    str_lit("--allow"),      str_lit("--cap-lints"), str_lit("--cfg"),     str_lit("--codegen"),
    str_lit("--crate-name"), str_lit("--crate-type"), str_lit("--deny"),   str_lit("--edition"),
    str_lit("--emit"),       str_lit("--explain"),   str_lit("--extern"),  str_lit("--forbid"),
    str_lit("--force-warn"), str_lit("--out-dir"),   str_lit("--print"),   str_lit("--target"),
    str_lit("--warn"),       str_lit("-A"),          str_lit("-C"),        str_lit("-D"),
    str_lit("-F"),           str_lit("-l"),          str_lit("-L"),        str_lit("-o"),
    str_lit("-W"),
};
static_assert(ARRAY_COUNT(rustc_value_options) == 25, "rustc value options");

// Compared against the option name without its leading "-" or "/".
static const Str cl_value_options[] = {
    str_lit("AI"),          str_lit("D"),           str_lit("EH"),
    str_lit("external:I"),  str_lit("external:env"), str_lit("external:W"),
    str_lit("FU"),          str_lit("I"),           str_lit("arch"),
    str_lit("diagnostics"), str_lit("errorReport"), str_lit("execution-charset"),
    str_lit("favor"),       str_lit("source-charset"), str_lit("std"),
    str_lit("U"),           str_lit("Yc"),          str_lit("Yu"),
    str_lit("Zm"),
};
// Matched whole and with case: "/std" takes the next argument, but "/std:c++17" already holds its
// value and takes none.
static_assert(ARRAY_COUNT(cl_value_options) == 19, "cl value options");

// Two-letter cl options whose value follows directly, after ":" or as the next argument.
static const Str cl_prefixed_value_options[] = {
    str_lit("Fa"), str_lit("Fd"), str_lit("Fi"), str_lit("FI"), str_lit("Fm"),
    str_lit("Fp"), str_lit("FR"), str_lit("Fr"), str_lit("Ft"),
};
// Unlike cl_value_options these match the start of an option, and cl_option_value then decides
// whether the next argument is used up. Fo and Fe are not listed because cl_summary reads them
// itself to learn the output.
static_assert(ARRAY_COUNT(cl_prefixed_value_options) == 9, "cl prefixed value options");

static bool str_in_table(Str s, const Str *table, I64 count) {
    for (I64 i = 0; i < count; i++) {
        if (str_equal(s, table[i])) return true;
    }
    return false;
}
// The table must be an array, not a pointer to its first entry, for ARRAY_COUNT to give its
// length.
#define STR_IN_TABLE(s, table) str_in_table((s), (table), ARRAY_COUNT(table))

// ---- Summarizer --------------------------------------------------------------

// One command as the rules see it. `tool` is the program's name (a slice of the path, or a
// literal); `args[0]` is argv[0].
struct Command {
    Arena *arena;   // where the summary goes
    Arena *scratch; // everything else
    // A backslash means the command was recorded on Windows and selects that system's rules for
    // names.
    U8 separator;
    Str tool;
    const Str *args;
    // Includes args[0], so the rules start at index 1. It can be 0, for instance after a blank
    // Windows command line.
    I64 count;
};

static const StrJoin space_join = {str_lit(""), str_lit(" "), str_lit("")};

static Str basename_of(const Command *c, Str s) {
    return c->separator == '\\' ? windows_basename(s) : str_after_last(s, c->separator);
}

// cl and link accept either sign before an option. The count is tested first because a quoted ""
// in a command line gives an argument with no first character.
static bool is_dash_or_slash_option(Str a) { return a.count > 0 && (a.ptr[0] == '-' || a.ptr[0] == '/'); }

// The lower-cased name a program is recognised by; Windows names lose ".exe".
static Str program_key(Arena *scratch, Str base, bool windows) {
    Str key = str_lower(scratch, base);
    // Lower-casing comes first so that this comparison also catches ".EXE".
    if (windows && str_ends_with(key, str_lit(".exe"))) key.count -= 4;
    return key;
}

// Splits a Windows command line by the C runtime's quoting rules. With `out` null it only
// counts; otherwise the arguments are written into `buffer`, which needs line.count bytes
// (an argument never grows in the split).
static I64 windows_split(Str line, Str *out, U8 *buffer) {
    // The caller runs this twice, first to learn how many arguments to make room for and then to
    // fill them. Both passes must take the same steps, so `at` advances even when nothing is
    // written. Quotes are dropped but do not end an argument: /I"a b" c gives "/Ia b" and "c".
    I64 n = 0;
    I64 at = 0;
    I64 i = 0;
    for (;;) {
        while (i < line.count && (line.ptr[i] == ' ' || line.ptr[i] == '\t')) i++;
        if (i >= line.count) break;
        I64 start = at;
        bool quoted = false;
        while (i < line.count) {
            U8 ch = line.ptr[i];
            // A blank inside quotes belongs to the argument, and a quote left open runs to the end
            // of the line.
            if ((ch == ' ' || ch == '\t') && !quoted) break;
            if (ch == '"') {
                quoted = !quoted;
                i++;
            } else if (ch == '\\') {
                I64 run = 0;
                while (i < line.count && line.ptr[i] == '\\') {
                    run++;
                    i++;
                }
                bool before_quote = i < line.count && line.ptr[i] == '"';
                I64 keep = before_quote ? run / 2 : (run + 1) / 2;
                if (buffer) memset(buffer + at, '\\', (size_t)keep);
                at += keep;
                if (before_quote) {
                    // Before a quote, an odd backslash makes the quote an ordinary character; an
                    // even run leaves it to open or close a quoted part. Three backslashes and a
                    // quote give one backslash and a quote character; two give one backslash and a
                    // switch of `quoted`.
                    if (run & 1) {
                        if (buffer) buffer[at] = '"';
                        at++;
                    } else {
                        quoted = !quoted;
                    }
                    i++;
                }
            } else {
                if (buffer) buffer[at] = ch;
                at++;
                i++;
            }
        }
        // The arguments lie end to end in the buffer with no zero between them, so only the count
        // tells where one stops.
        if (out) out[n] = Str{buffer + start, at - start};
        n++;
    }
    return n;
}

// With an output and two or more inputs the names give way to a count, as in "clang 3 Files →
// app". One input, or no known output, shows the input names themselves, so "clang -c main.c -o
// main.o" gives "main.c".
static Str files_summary(const Command *c, StrList *inputs, I64 input_count, Str output) {
    if (output.count > 0 && input_count >= 2) {
        // %i is given an I32, so a larger count is held at the greatest value that type has.
        I32 shown = input_count > 0x7fffffff ? 0x7fffffff : (I32)input_count;
        return str_pushf(c->arena, "%v %i Files → %v", c->tool, shown, output);
    }
    // A lone /dev/null, as in "clang -E -x c /dev/null", leaves the basename "null", which tells
    // the reader nothing, so the tool's name is shown.
    bool only_null = inputs->node_count == 1 && str_equal(inputs->first->string, str_lit("null"));
    if (inputs->total_size > 0 && !only_null) return str_list_join(inputs, c->arena, space_join);
    return c->tool;
}

// A module build's output is named after the module, a hyphen and a hash ("_" may lead).
static Str module_summary(Arena *arena, Str output) {
    // The output must end in the four characters ".pcm", which compiler_summary has checked. The
    // search for the hyphen runs from the end, so one inside the module's name survives:
    // "_My-Kit-1A2B.pcm" gives "My-Kit". Without a hyphen the whole name stays.
    Str name = str_prefix(output, output.count - 4);
    if (name.count > 0 && name.ptr[0] == '_') name = str_skip(name, 1);
    for (I64 i = name.count - 1; i >= 0; i--) {
        if (name.ptr[i] == '-') {
            name.count = i;
            break;
        }
    }
    return str_copy_str(arena, name);
}

static Str compiler_summary(const Command *c) {
    StrList inputs = {};
    I64 input_count = 0;
    Str output = str_empty();
    for (I64 i = 1; i < c->count; i++) {
        Str a = c->args[i];
        if (a.count == 0 || a.ptr[0] == '+') continue;
        if (a.ptr[0] == '-') {
            // Tested before the table, which also holds "-o", because here the value is wanted. A
            // last "-o" with nothing after it falls through to the table, and the extra step just
            // ends the loop.
            if (str_equal(a, str_lit("-o")) && i + 1 < c->count) {
                output = str_after_last(c->args[i + 1], c->separator);
                i++;
            } else if (STR_IN_TABLE(a, clang_value_options)) {
                i++;
            }
            continue;
        }
        // A module map stands for the directory (or framework) that holds it.
        Str input = a;
        // The suffixes are 25, 17 and 10 characters long and must be tried longest first, or
        // "Foo.framework/Modules/module.modulemap" would end up as "Modules" instead of
        // "Foo.framework". "/usr/include/module.modulemap" gives "include", and "Bar.modulemap"
        // gives "Bar".
        if (str_ends_with(input, str_lit("/Modules/module.modulemap"))) input.count -= 25;
        if (str_ends_with(input, str_lit("/module.modulemap"))) input.count -= 17;
        if (str_ends_with(input, str_lit(".modulemap"))) input.count -= 10;
        str_list_push(&inputs, c->scratch, str_after_last(input, c->separator));
        input_count++;
    }
    // The output alone marks a module build, so this comes before the inputs are looked at.
    if (str_ends_with(output, str_lit(".pcm"))) return module_summary(c->arena, output);
    Str result = files_summary(c, &inputs, input_count, output);
    Assert(result.ptr && result.count > 0);
    return result;
}

// The value of the two-letter cl option at the start of `o`: attached, after ":", or the
// next argument (consumed).
static Str cl_option_value(const Command *c, Str o, I64 *i) {
    Str rest = str_skip(o, 2);
    // "/Foa.obj" returns here and "/Fo:a.obj" on the next line, both with "a.obj". A bare "/Fo" or
    // "/Fo:" takes the next argument and moves the caller's index past it.
    if (rest.count > 0 && rest.ptr[0] != ':') return rest;
    if (rest.count > 1) return str_skip(rest, 1);
    if (*i + 1 < c->count) {
        *i += 1;
        return c->args[*i];
    }
    // The option was the last argument; callers that use the value test its count first.
    return str_empty();
}

static Str cl_summary(const Command *c) {
    // /TC and /TP make every positional file a source; /link ends cl's own options.
    bool all_sources = false;
    // A pass of its own, because /TP may follow the files it applies to: in "cl a.inl /TP" the
    // file is known to be a source only once the end has been read.
    for (I64 i = 1; i < c->count; i++) {
        Str a = c->args[i];
        if (!is_dash_or_slash_option(a)) continue;
        Str last2 = str_skip(a, a.count - 2);
        // Case matters: "/TP" covers all files, while "/Tp" names a single one and is handled in
        // the second pass.
        if (a.count == 3 && (str_equal(last2, str_lit("TC")) || str_equal(last2, str_lit("TP")))) {
            all_sources = true;
            break;
        }
        if (a.count == 5 && str_equal(str_skip(a, 1), str_lit("link"))) break;
    }

    StrList inputs = {};
    I64 input_count = 0;
    Str output = str_empty();
    // Set once /Fo has given a value, so that /Fe cannot replace it. "/Foa.obj /Feapp.exe" gives
    // a.obj in either order.
    bool have_fo = false;
    for (I64 i = 1; i < c->count; i++) {
        Str a = c->args[i];
        if (a.count == 0) continue;
        if (!is_dash_or_slash_option(a)) {
            if (a.ptr[0] == '@') continue; // a response file
            bool source = str_ends_with_nocase(a, str_lit(".c")) || str_ends_with_nocase(a, str_lit(".cxx")) ||
                          str_ends_with_nocase(a, str_lit(".cpp"));
            // These go to the linker even under /TC or /TP, so they are never listed as sources.
            bool linker_input = str_ends_with_nocase(a, str_lit(".def")) || str_ends_with_nocase(a, str_lit(".lib")) ||
                                str_ends_with_nocase(a, str_lit(".obj"));
            if (source || (all_sources && !linker_input)) {
                str_list_push(&inputs, c->scratch, windows_basename(a));
                input_count++;
            }
            continue;
        }
        Str o = str_skip(a, 1);
        if (a.count == 5 && str_equal(o, str_lit("link"))) break;
        // Too short for a two-letter option. "/D", "/I" and "/U" on their own take the next
        // argument; "/c" takes none.
        if (a.count < 3) {
            if (STR_IN_TABLE(o, cl_value_options)) i++;
            continue;
        }
        if (str_starts_with(o, str_lit("Tc")) || str_starts_with(o, str_lit("Tp"))) {
            Str value = cl_option_value(c, o, &i);
            if (value.count > 0) {
                str_list_push(&inputs, c->scratch, windows_basename(value));
                input_count++;
            }
        } else if (str_starts_with(o, str_lit("Fo"))) {
            Str value = cl_option_value(c, o, &i);
            if (value.count > 0) {
                output = windows_basename(value);
                have_fo = true;
            }
        } else if (str_starts_with(o, str_lit("Fe"))) {
            Str value = cl_option_value(c, o, &i);
            if (value.count > 0 && !have_fo) output = windows_basename(value);
        } else {
            bool prefixed = false;
            for (I64 k = 0; k < ARRAY_COUNT(cl_prefixed_value_options) && !prefixed; k++) {
                prefixed = str_starts_with(o, cl_prefixed_value_options[k]);
            }
            if (prefixed) {
                // Called only to move i: after a bare "/Fd" the next argument is its value and
                // must not be read as a source.
                cl_option_value(c, o, &i);
            } else if (STR_IN_TABLE(o, cl_value_options)) {
                i++;
            }
        }
    }
    Str result = files_summary(c, &inputs, input_count, output);
    Assert(result.ptr && result.count > 0);
    return result;
}

// The name comes after the colon or from the next argument, in any case, and a later /OUT replaces
// an earlier one: "link /OUT:bin\app.exe a.obj" gives "link app.exe".
static Str link_summary(const Command *c) {
    Str output = str_empty();
    for (I64 i = 1; i < c->count; i++) {
        Str a = c->args[i];
        if (!is_dash_or_slash_option(a)) continue;
        if (a.count >= 5 && str_equal_nocase(str_prefix(str_skip(a, 1), 4), str_lit("out:"))) {
            output = str_skip(a, 5);
        } else if (a.count == 4 && str_equal_nocase(str_skip(a, 1), str_lit("out")) && i + 1 < c->count) {
            output = c->args[i + 1];
            i++;
        }
    }
    if (output.count > 0) return str_pushf(c->arena, "link %v", windows_basename(output));
    return c->tool;
}

// A crate name ends the walk at once and is the whole summary, as in "serde crate". Otherwise the
// positional files follow the tool's name: "rustc --edition 2021 src/main.rs" gives "rustc
// main.rs".
static Str rustc_summary(const Command *c) {
    StrList parts = {};
    str_list_push(&parts, c->scratch, c->tool);
    for (I64 i = 1; i < c->count; i++) {
        Str a = c->args[i];
        if (a.count == 0) continue;
        // Must come before the table lookup, which also holds "--crate-name" and would skip the
        // name.
        if (i + 1 < c->count && str_equal(a, str_lit("--crate-name"))) {
            return str_pushf(c->arena, "%v crate", c->args[i + 1]);
        }
        // "--crate-name=" is 13 characters long, and what follows is the name.
        if (a.count > 12 && str_starts_with(a, str_lit("--crate-name="))) {
            return str_pushf(c->arena, "%v crate", str_skip(a, 13));
        }
        if (a.ptr[0] == '-') {
            if (STR_IN_TABLE(a, rustc_value_options)) i++;
            continue;
        }
        str_list_push(&parts, c->scratch, basename_of(c, a));
    }
    return str_list_join(&parts, c->arena, space_join);
}

static Str zig_summary(const Command *c) {
    if (c->count < 3) return c->tool;
    // Stopping at count - 2 keeps args[i + 1] in range. args[1] is the subcommand, so "zig
    // build-exe a.zig --name hello" gives "zig build-exe hello".
    for (I64 i = 1; i <= c->count - 2; i++) {
        if (str_equal(c->args[i], str_lit("--name"))) {
            return str_pushf(c->arena, "zig %v %v", c->args[1], c->args[i + 1]);
        }
    }
    return c->tool;
}

// The first "-o" that has a value decides: "libtool -static -o out/libz.a a.o" gives "Create
// Library libz.a".
static Str libtool_summary(const Command *c) {
    if (c->count < 3) return c->tool;
    for (I64 i = 1; i <= c->count - 2; i++) {
        if (str_equal(c->args[i], str_lit("-o"))) {
            return str_pushf(c->arena, "Create Library %v", str_after_last(c->args[i + 1], c->separator));
        }
    }
    return c->tool;
}

// The whole key must match, so a driver with a version in its name, such as "gcc-13", is
// summarized by its name alone.
static bool is_compiler_driver(Str key) {
    static const Str drivers[] = {str_lit("clang"), str_lit("clang++"), str_lit("c++"), str_lit("gcc"),
                                  str_lit("g++"),   str_lit("cc"),      str_lit("emcc"), str_lit("em++")};
    return STR_IN_TABLE(key, drivers);
}

// The rules expect args[0] to be the program, so the arguments are put in that shape before a rule
// is chosen.
static Str summarize(Arena *arena, Arena *scratch, U8 separator, Str path, const Str *args, U32 arg_count) {
    bool windows = separator == '\\';
    Str base = windows ? windows_basename(path) : str_after_last(path, separator);
    Str key = program_key(scratch, base, windows);

    Command c = {};
    c.arena = arena;
    c.scratch = scratch;
    c.separator = separator;
    c.tool = str_prefix(base, key.count); // CL.EXE gives CL
    c.args = args;
    c.count = arg_count;

    // Windows hands a program one command line, which some recordings keep as a single argument.
    if (windows && c.count == 1) {
        Str line = args[0];
        I64 n = windows_split(line, NULL, NULL);
        if (n == 0) {
            // The line held only blanks, so there is not even a program name to read.
            c.count = 0;
        } else {
            // One slot more than the arguments found, so that split[0] is free for the tool's name
            // if the line turns out not to start with it.
            Str *split = push_array(scratch, Str, n + 1);
            U8 *buffer = push_array(scratch, U8, line.count);
            windows_split(line, split + 1, buffer);
            // The line may or may not begin with the program. For cl.exe, "cl /c a.c" is used from
            // split[1] with count 3; "/c a.c" gets "cl" put in front at split[0], which also makes
            // 3.
            if (str_equal(program_key(scratch, windows_basename(split[1]), true), key)) {
                c.args = split + 1;
                c.count = n;
            } else {
                split[0] = c.tool;
                c.args = split;
                c.count = n + 1;
            }
        }
    }

    // Only on Windows, since Unix systems have a "link" command that makes hard links.
    if (windows && str_equal(key, str_lit("link"))) return link_summary(&c);
    if (windows && str_equal(key, str_lit("cl"))) return cl_summary(&c);
    if (str_equal(key, str_lit("rustc"))) return rustc_summary(&c);
    if (windows && str_equal(key, str_lit("rustc-wrapper"))) {
        c.tool = str_lit("rustc");
        // The wrapper is followed by the compiler it runs. Moving up by one makes that compiler
        // args[0]; otherwise rustc_summary would list it among the source files.
        if (c.count >= 2) {
            c.args += 1;
            c.count -= 1;
        }
        return rustc_summary(&c);
    }
    // With no arguments there is nothing to summarize but the name. The rules above cope with that
    // case themselves.
    if (c.count < 2) return c.tool;
    if (str_equal(key, str_lit("zig"))) return zig_summary(&c);
    if (str_equal(key, str_lit("libtool"))) return libtool_summary(&c);
    if (is_compiler_driver(key)) return compiler_summary(&c);
    return c.tool;
}

// The summary may be newly built in `arena`, or it may be the tool's name, which is a slice of
// `path` or a literal. The caller must therefore keep the path's bytes for as long as it uses the
// result. Nothing returned may lie in scratch memory, which is given back before the return.
Str summarize_command(Arena *arena, U8 separator, Str path, const Str *args, U32 count) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    Str result = summarize(arena, scratch.arena, separator, path, args, count);
    scratch_end(scratch);
    return result;
}
