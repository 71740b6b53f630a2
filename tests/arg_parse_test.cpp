/*
 * Checks tool classification by name or path and the short text that summarize_command makes from
 * an executable path and its arguments. The summary table feeds one loop, which builds Str views
 * over owned strings, calls the summarizer, compares the text and then overwrites the arguments to
 * expose borrowed results. Marks of both scratch arenas are taken before a call and compared after
 * it, so a call that keeps scratch memory fails. The last tests pin where a result lives: inside
 * the path, or in a scratch arena that the caller itself holds.
 */
#include <gtest/gtest.h>

#include <ctype.h>
#include <string>
#include <vector>

#include "model/arg_parse.h"

// Spelled as bytes so the expected text does not depend on the compiler's source encoding. Being a
// plain literal, it joins with the string literals on either side of it in the table.
#define ARROW "\xE2\x86\x92"

// Makes an owned copy, so the text stays valid after its arena is rewound. An empty or negative
// count gives an empty string without reading ptr.
static std::string s(Str x) { return x.count > 0 ? std::string((const char *)x.ptr, (size_t)x.count) : std::string(); }
// Borrows the string's bytes without copying: the string must outlive the Str and must not be
// moved or grown meanwhile, since short strings may keep their bytes inside the object.
static Str str_of(const std::string &x) { return Str{(U8 *)x.data(), (I64)x.size()}; }

// One thread's two scratch arenas at one moment. A position counts from the start of its region,
// so it means nothing without the region beside it.
struct ScratchMarks {
    Region *current[2];
    U64 position[2];
};

static ScratchMarks scratch_marks() {
    ScratchMarks m = {};
    for (int i = 0; i < 2; i++) {
        // Starting comes before reading; otherwise the first call under test would turn a null
        // current into a region and look like a leak. This relies on a repeated start leaving a
        // running arena as it was.
        arena_start(scratch_arena_of_thread(i)); // started lazily by the first scratch_begin
        m.current[i] = scratch_arena_of_thread(i)->current;
        m.position[i] = scratch_arena_of_thread(i)->memory_position;
    }
    return m;
}

// Passes only if both arenas are back at the same region and offset. The label names the table
// row, as the loops share this one failure location.
static void expect_scratch_released(const ScratchMarks &before, const std::string &label) {
    ScratchMarks after = scratch_marks();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(after.current[i], before.current[i]) << label;
        EXPECT_EQ(after.position[i], before.position[i]) << label;
    }
}

// ---- Tool kinds --------------------------------------------------------------

TEST(ToolKind, EveryListedNameMapsToItsKind) {
    struct Group { U8 kind; std::vector<const char *> names; };
    Group groups[] = {
        {TOOL_KIND_INTERPRETER,
         {"sh", "ksh", "zsh", "bun", "lua", "php", "bash", "node", "perl", "ruby", "python", "python3"}},
        {TOOL_KIND_BUILD, {"make", "cmake", "gmake", "ninja", "mesen", "cargo", "xcodebuild"}},
        {TOOL_KIND_UTILITY,
         {"cp",    "ln",    "ls",     "mv",     "rg",      "rm",       "xz",       "bat",   "cat",   "env",  "pwd",
          "sed",   "tar",   "echo",   "file",   "grep",    "gzip",     "head",     "kill",  "less",  "more", "open",
          "stat",  "tail",  "bzip2",  "chdir",  "chgrp",   "chmod",    "chown",    "ditto", "mkdir", "print",
          "rmdir", "spctl", "touch",  "umask",  "gunzip",  "printf",   "hdiutil",  "defaults", "launchctl"}},
    };
    // The counts catch a name dropped from these lists, which the loop below could not notice
    // because it only visits the names that are present.
    EXPECT_EQ(groups[0].names.size(), 12u);
    EXPECT_EQ(groups[1].names.size(), 7u);
    EXPECT_EQ(groups[2].names.size(), 41u);
    for (const Group &g : groups) {
        for (const char *name : g.names) {
            EXPECT_EQ(tool_kind_from_name(str_from_cstr(name)), g.kind) << name;
            std::string upper = name;
            // The cast matters: toupper is undefined for negative values other than EOF, and char
            // may be signed.
            for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
            EXPECT_EQ(tool_kind_from_name(str_of(upper)), g.kind) << upper;
        }
    }
}

// A name must match as a whole after ASCII folding, so python3 is known but python3.12 is not, and
// neither a suffix nor a directory is removed first. The length limits are probed from both sides:
// the empty name, one letter, the ten letters of xcodebuild, and eleven. The embedded NUL case
// passes its length of 3 explicitly, since a C string conversion would stop after "sh" and find a
// match.
TEST(ToolKind, NamesOutsideTheTable) {
    struct Row { const char *name; U8 kind; };
    Row rows[] = {
        {"Python3", TOOL_KIND_INTERPRETER},
        {"PYTHON3", TOOL_KIND_INTERPRETER},
        {"python3.12", TOOL_KIND_OTHER},
        {"python2", TOOL_KIND_OTHER},
        {"make.exe", TOOL_KIND_OTHER},   // no suffix is stripped
        {"mesen", TOOL_KIND_BUILD},
        {"meson", TOOL_KIND_OTHER},
        {"", TOOL_KIND_OTHER},
        {"s", TOOL_KIND_OTHER},
        {"launchctlxx", TOOL_KIND_OTHER}, // eleven letters
        {"xcodebuild", TOOL_KIND_BUILD},  // ten, the longest
        {"clang", TOOL_KIND_OTHER},
        {"cc", TOOL_KIND_OTHER},
        {"ld", TOOL_KIND_OTHER},
        {"/bin/sh", TOOL_KIND_OTHER},    // a path is not a basename
        {"sh ", TOOL_KIND_OTHER},
        {"\xC3\x89" "cho", TOOL_KIND_OTHER}, // only ASCII is folded
    };
    for (Row r : rows) {
        ScratchMarks before = scratch_marks();
        EXPECT_EQ(tool_kind_from_name(str_from_cstr(r.name)), r.kind) << r.name;
        expect_scratch_released(before, r.name);
    }
    // An embedded NUL is a byte like any other.
    EXPECT_EQ(tool_kind_from_name(Str{(U8 *)"sh\0", 3}), TOOL_KIND_OTHER);
}

// The separator selects the rules. With '/', the basename must be exactly rustc or rustc-wrapper,
// case included. With '\\', both slashes split the path, case is ignored and one .exe is removed:
// "C:\\rust\\RustC.EXE" becomes RustC and matches, while rustc.exe.exe becomes rustc.exe and does
// not. A path that is just a directory, or a file named .exe, leaves an empty name and gives
// false.
TEST(ToolKind, RustcByPath) {
    struct Row { char separator; const char *path; bool rustc; };
    Row rows[] = {
        {'/', "/Users/a/.cargo/bin/rustc", true},
        {'/', "/usr/local/bin/rustc-wrapper", true},
        {'/', "rustc", true},
        {'/', "/bin/RUSTC", false},
        {'/', "/bin/rustc.exe", false},
        {'/', "/bin/rustc2", false},
        {'/', "/bin/rustc/", false},
        {'/', "", false},
        {'\\', "C:\\rust\\bin\\RustC.EXE", true},
        {'\\', "C:\\rust\\x/rustc-wrapper.exe", true},
        {'\\', "C:\\rust\\RUSTC-WRAPPER", true},
        {'\\', "C:\\rust\\rustc.ex", false},
        {'\\', "C:\\rust\\.exe", false},
        {'\\', "C:\\rust\\", false},
        {'\\', "C:\\rust\\rustc.exe.exe", false},
    };
    for (Row r : rows) {
        EXPECT_EQ(tool_is_rustc(str_from_cstr(r.path), (U8)r.separator), r.rustc) << r.path;
    }
    // The basename of a path ending in the separator is empty: no kind either.
    EXPECT_EQ(tool_kind_from_name(str_after_last(str_lit("/usr/bin/"), '/')), TOOL_KIND_OTHER);
}

// ---- Summaries ---------------------------------------------------------------

struct SummaryRow {
    // Chooses the platform rules as well as how paths are cut. With '\\', cl and link have their
    // own summaries, .exe is dropped from the tool name and a lone argument is split as a command
    // line; with '/', "/usr/bin/cl" with a source file is summarized as just cl.
    char separator;
    // The displayed tool name comes from here, not from args[0]: the path ending in
    // x86_64-linux-gnu-gcc-12 is shown in full although args[0] is gcc-12. An empty path, or one
    // ending in the separator, gives an empty summary.
    const char *path;
    // Normally includes the program name first, but may be empty. A single argument under '\\' is
    // split at spaces and tabs outside quotes, and a missing program name is tolerated. Pairs of
    // backslashes shrink to one, even away from quotes, and an odd one left before a quote makes
    // that quote literal. So four backslashes followed by "b c".dll become two, the quotes group
    // the space, and the basename is b c.dll.
    std::vector<std::string> args;
    // Exact text, spaces included: an empty zig argument leaves two spaces in "zig  app". For
    // rustc a crate name wins over the source files, and without one the .rs basenames follow the
    // tool name. A zig summary needs a value after --name, otherwise just the tool name remains.
    const char *want;
};

// Driver rows follow the number of inputs with a non-empty basename. None gives the tool name and
// one gives its basename; several give a count and the output, or the joined names if no output
// file is known. Thus a.o b.o c.o with -o app gives 3 Files and app, but -o out/ has an empty
// basename and gives the names. Option values such as the one after -I are not inputs. A module
// map takes its name from the .pcm output: _Builtin_stddef-1X.pcm loses the extension, the part
// from the last dash and the leading underscore, giving Builtin_stddef.
static const SummaryRow summary_rows[] = {
    // Compiler drivers.
    {'/', "/usr/bin/clang", {"clang", "-c", "src/a.c", "-o", "build/a.o"}, "a.c"},
    {'/', "/usr/bin/clang", {"clang", "-o", "app", "a.o", "b.o", "c.o"}, "clang 3 Files " ARROW " app"},
    {'/', "/usr/bin/clang", {"clang", "-c", "a.c", "b.c"}, "a.c b.c"},
    {'/', "/usr/bin/clang", {"clang", "-I", "include", "-c", "x.c"}, "x.c"},
    {'/', "/usr/bin/clang", {"clang", "--version"}, "clang"},
    {'/', "/usr/bin/clang", {"clang", "-x", "c", "-E", "/dev/null"}, "clang"},
    {'/', "/usr/bin/clang", {"clang", "-E", "null", "x.c"}, "null x.c"},
    {'/', "/usr/bin/clang", {"clang", "+ignored", "", "-c", "a.c"}, "a.c"},
    {'/', "/usr/bin/clang", {"clang", "@build/args.rsp"}, "args.rsp"},
    {'/', "/usr/bin/clang", {"clang", "-c", "a.c", "-o"}, "a.c"},
    {'/', "/usr/bin/clang", {"clang", "-o", "first", "-o", "second", "a.o", "b.o"}, "clang 2 Files " ARROW " second"},
    {'/', "/usr/bin/clang", {"clang", "-o", "app", "a.o"}, "a.o"},
    {'/', "/usr/bin/clang", {"clang", "-o", "out/", "a.o", "b.o"}, "a.o b.o"},
    {'/', "/usr/bin/clang", {"clang", "-c", "dir/"}, "clang"},
    {'/', "/usr/bin/clang", {"clang", "-Xclang", "-load", "-Xclang", "plugin.so", "-c", "x.c"}, "x.c"},
    {'/', "/usr/bin/clang", {"clang", "-Xclang", "-foo", "-c", "y.c"}, "y.c"},
    {'/', "/usr/bin/gcc",
     {"gcc", "-MD", "-MF", "obj/foo.o.d", "-I", "include", "-I/usr/local/include", "-DNDEBUG", "-D", "FOO=1",
      "-O2", "-o", "obj/foo.o", "-c", "src/foo.c"},
     "foo.c"},
    {'/', "/usr/bin/c++",
     {"/usr/bin/c++", "-DQRL", "-I/work/src", "-O2", "-g", "-std=gnu++20", "-MD", "-MT", "CMakeFiles/q.dir/src/a.cpp.o",
      "-MF", "CMakeFiles/q.dir/src/a.cpp.o.d", "-o", "CMakeFiles/q.dir/src/a.cpp.o", "-c", "/work/src/a.cpp"},
     "a.cpp"},
    {'/', "/usr/bin/c++", {"c++", "-include", "pch.h", "-std=c++20", "-c", "main.cpp", "-o", "main.o"}, "main.cpp"},
    {'/', "/usr/bin/cc", {"cc", "-o", "prog", "a.o", "b.o", "-lm"}, "cc 2 Files " ARROW " prog"},
    {'/', "/usr/bin/g++",
     {"/usr/bin/g++", "-O2", "CMakeFiles/q.dir/a.cpp.o", "CMakeFiles/q.dir/b.cpp.o", "-o", "bin/app",
      "-Wl,-rpath,/opt/lib", "libfoo.a", "-lpthread"},
     "g++ 3 Files " ARROW " app"},
    {'/', "/usr/bin/gcc", {"gcc", "-o", "a.out", "-L", "lib", "-T", "link.ld", "-z", "now", "main.o"}, "main.o"},
    {'/', "/emsdk/upstream/emscripten/emcc", {"emcc", "-c", "w.c", "-o", "w.o"}, "w.c"},
    {'/', "/usr/bin/CC", {"CC", "-c", "up.c"}, "up.c"}, // the key is lower-cased
    {'/', "/usr/bin/ar", {"ar", "qc", "libx.a", "a.o", "b.o"}, "ar"},
    {'/', "/usr/bin/x86_64-linux-gnu-gcc-12", {"gcc-12", "-c", "a.c"}, "x86_64-linux-gnu-gcc-12"},
    {'/', "/usr/bin/clang-17", {"clang-17", "-c", "a.c"}, "clang-17"},
    {'/', "/usr/bin/python3.12", {"python3.12", "setup.py"}, "python3.12"},

    // Module builds and module maps.
    {'/', "/usr/bin/clang",
     {"clang", "-cc1", "-emit-module", "-o", "/cache/Foundation-3KQ1Z.pcm",
      "/SDK/Foundation.framework/Modules/module.modulemap"},
     "Foundation"},
    {'/', "/usr/bin/clang",
     {"clang", "-cc1", "-emit-module", "-o", "/cache/_Builtin_stddef-1X.pcm", "/SDK/include/module.modulemap"},
     "Builtin_stddef"},
    {'/', "/usr/bin/clang", {"clang", "-o", "/cache/.pcm", "x.modulemap"}, ""},
    {'/', "/usr/bin/clang", {"clang", "-o", "/cache/_.pcm", "x.modulemap"}, ""},
    {'/', "/usr/bin/clang", {"clang", "-o", "/cache/-A1.pcm", "x.modulemap"}, ""},
    {'/', "/usr/bin/clang", {"clang", "-o", "/cache/Darwin.pcm", "x.modulemap"}, "Darwin"},
    {'/', "/usr/bin/clang", {"clang", "-o", "/cache/a-b-C9.pcm", "x.modulemap"}, "a-b"},
    {'/', "/usr/bin/clang", {"clang", "-c", "/usr/include/module.modulemap"}, "include"},
    {'/', "/usr/bin/clang", {"clang", "-c", "foo.modulemap"}, "foo"},
    {'/', "/usr/bin/clang", {"clang", "-c", "/SDK/X.framework/Modules/module.modulemap"}, "X.framework"},
    {'/', "/usr/bin/clang", {"clang", "-c", "foo.MODULEMAP"}, "foo.MODULEMAP"},

    // rustc.
    {'/', "/usr/bin/rustc", {"rustc", "--crate-name", "foo", "--edition", "2021", "src/lib.rs"}, "foo crate"},
    {'/', "/usr/bin/rustc", {"rustc", "--crate-name=bar", "x.rs"}, "bar crate"},
    {'/', "/usr/bin/rustc", {"rustc", "src/main.rs"}, "rustc main.rs"},
    {'/', "/usr/bin/rustc", {"rustc"}, "rustc"},
    {'/', "/usr/bin/rustc", {"rustc", "-vV"}, "rustc"},
    {'/', "/usr/bin/rustc", {"rustc", "-C", "opt-level=3", "--out-dir", "/tmp/o", "", "a/x.rs", "b/y.rs"}, "rustc x.rs y.rs"},
    {'/', "/usr/bin/rustc", {"rustc", "x.rs", "--crate-name"}, "rustc x.rs"},
    {'/', "/usr/bin/rustc", {"rustc", "--crate-name", "a/b"}, "a/b crate"}, // taken whole
    {'/', "/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustc",
     {"/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustc", "--crate-name", "serde_json",
      "--edition=2021", "/home/u/.cargo/registry/src/index.crates.io-6f17d22bba15001f/serde_json-1.0.108/src/lib.rs",
      "--error-format=json", "--json=diagnostic-rendered-ansi,artifacts,future-incompat", "--crate-type", "lib",
      "--emit=dep-info,metadata,link", "-C", "embed-bitcode=no", "-C", "debuginfo=2", "--cfg", "feature=\"default\"",
      "-C", "metadata=3f1c", "--out-dir", "/t/target/debug/deps", "-L", "dependency=/t/target/debug/deps", "--extern",
      "serde=/t/target/debug/deps/libserde-9a.rmeta", "--cap-lints", "allow"},
     "serde_json crate"},
    {'/', "/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustc",
     {"rustc", "-", "--crate-name", "___", "--print=file-names", "--crate-type", "bin", "--crate-type", "rlib"},
     "___ crate"},
    {'/', "/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustc",
     {"rustc", "--edition=2021", "--crate-type", "bin", "build.rs", "--cfg", "x", "-o", "build_script"},
     "rustc build.rs"},
    {'/', "/usr/bin/rustc-wrapper", {"rustc-wrapper", "/usr/bin/rustc", "--crate-name", "core"}, "rustc-wrapper"},

    // zig and libtool.
    {'/', "/opt/zig/zig", {"zig", "build-exe", "main.zig", "--name", "app"}, "zig build-exe app"},
    {'/', "/opt/zig/zig", {"zig", "build-lib", "-OReleaseFast", "--name", "foo", "src/root.zig"}, "zig build-lib foo"},
    {'/', "/opt/zig/zig", {"zig", "version"}, "zig"},
    {'/', "/opt/zig/zig", {"zig", "build-exe", "main.zig", "--name"}, "zig"},
    {'/', "/opt/zig/zig", {"zig", "cc", "-c", "x.c"}, "zig"},
    {'/', "/opt/zig/zig", {"zig build-exe m.zig --name app"}, "zig"}, // no splitting outside Windows
    {'/', "/usr/bin/libtool", {"libtool", "-static", "-o", "/out/libx.a", "a.o", "b.o"}, "Create Library libx.a"},
    {'/', "/usr/bin/libtool", {"libtool", "--mode=link", "gcc", "-o", "libfoo.la", "a.lo"}, "Create Library libfoo.la"},
    {'/', "/usr/bin/libtool", {"libtool", "-o"}, "libtool"},
    {'/', "/usr/bin/libtool", {"libtool", "a.o", "-o"}, "libtool"},

    // Windows names only mean cl and link in Windows recordings.
    {'/', "/usr/bin/cl", {"cl", "/c", "a.cpp"}, "cl"},
    {'/', "/usr/bin/link", {"link", "/OUT:app.exe", "a.obj"}, "link"},
    {'/', "", {"x", "y"}, ""},
    {'/', "/usr/bin/", {"x", "-c", "a.c"}, ""},
    {'/', "/usr/bin/clang", {}, "clang"},

    // cl.
    {'\\', "C:\\VS\\bin\\CL.EXE", {"CL.EXE", "/TP", "x.inl", "y.inl", "/Foout.obj"}, "CL 2 Files " ARROW " out.obj"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "x.inl"}, "cl"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "a.c", "/link", "/out:z.exe", "b.c"}, "a.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/link", "/TP", "x.inl"}, "cl"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "-TC", "x.inl", "k.lib", "k.OBJ", "k.def", "@r.rsp"}, "x.inl"},
    {'\\', "C:\\VS\\bin\\cl.exe",
     {"cl.exe", "/nologo", "/TP", "-DWIN32", "/I", "C:\\inc", "/EHsc", "/Fo:obj\\", "/Fdobj\\vc.pdb", "/std:c++17",
      "/c", "C:\\src\\main.cpp"},
     "main.cpp"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/Fe", "app.exe", "a.c", "b.CPP"}, "cl 2 Files " ARROW " app.exe"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/Foa.obj", "/Feapp.exe", "a.c", "b.c"}, "cl 2 Files " ARROW " a.obj"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/Fe:app.exe", "/Fo", "o\\a.obj", "a.c", "b.c"}, "cl 2 Files " ARROW " a.obj"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/Tc", "weird.inl", "/Tpsrc\\other.h", "x.cxx"},
     "weird.inl other.h x.cxx"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/D", "A.c", "/I", "inc.c", "/U", "u.c", "b.c"}, "b.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/FI", "pch.c", "/FIforce.h", "/Fp", "p.c", "/FR:br.c", "main.c"}, "main.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/external:I", "ext.c", "/Yu", "pch.cpp", "/Zm", "y.c", "main.c"}, "main.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/Fo"}, "cl"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "a.c", "/Tc"}, "a.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/", "-", "/c", "", "a.c"}, "a.c"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl", "/c", "C:/src/m.c"}, "m.c"},

    // link.
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "/OUT:C:\\b\\app.exe", "a.obj"}, "link app.exe"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "-out", "x.dll"}, "link x.dll"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "a.obj"}, "link"},
    {'\\', "C:\\VS\\bin\\LINK.EXE", {"LINK.EXE", "a.obj"}, "LINK"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "/out:first.exe", "/Out:"}, "link"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "/out:a.exe", "/OUT", "b.exe"}, "link b.exe"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "a.obj", "/out"}, "link"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link", "/nologo", "/DLL", "/OUT:C:/b/lib/q.dll", "/IMPLIB:q.lib"}, "link q.dll"},

    // rustc and its wrapper on Windows.
    {'\\', "C:\\rust\\rustc-wrapper.exe", {"rustc-wrapper", "C:\\rust\\rustc.exe", "--crate-name", "core"}, "core crate"},
    {'\\', "C:\\rust\\rustc-wrapper.exe", {"rustc-wrapper", "C:\\rust\\rustc.exe", "src\\lib.rs"}, "rustc lib.rs"},
    {'\\', "C:\\rust\\RUSTC.exe", {"rustc", "C:\\p\\src\\main.rs"}, "RUSTC main.rs"},

    // A whole Windows command line in a single argument.
    {'\\', "C:\\VS\\bin\\cl.exe", {"cl.exe /nologo /c \"C:\\src\\a b.cpp\""}, "a b.cpp"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"\"C:\\Program Files\\VS\\CL.exe\"\t/c  main.cpp "}, "main.cpp"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"/c a.cpp b.cpp /Fe:app.exe"}, "cl 2 Files " ARROW " app.exe"}, // no program name
    {'\\', "C:\\VS\\bin\\link.exe", {"link /out:\"q\\\"w.dll\""}, "link q\"w.dll"},
    {'\\', "C:\\VS\\bin\\link.exe", {"link /out:a\\\\\\\\\"b c\".dll"}, "link b c.dll"},
    {'\\', "C:\\zig\\zig.exe", {"zig.exe build-exe m.zig --name a\\\\b"}, "zig build-exe a\\b"},
    {'\\', "C:\\zig\\zig.exe", {"zig.exe build-exe m.zig --name a\\\\\\b"}, "zig build-exe a\\\\b"},
    {'\\', "C:\\zig\\zig.exe", {"zig \"\" --name app"}, "zig  app"}, // an empty argument keeps its place
    {'\\', "C:\\rust\\rustc.exe", {"rustc.exe --crate-name=\"my crate\" lib.rs"}, "my crate crate"},
    {'\\', "C:\\VS\\bin\\cl.exe", {"   \t "}, "cl"},
    {'\\', "C:\\VS\\bin\\cl.exe", {""}, "cl"},
    {'\\', "C:\\rust\\rustc.exe", {"   "}, "rustc"},
    {'\\', "C:\\rust\\rustc-wrapper.exe", {"rustc-wrapper rustc.exe --crate-name w"}, "w crate"},
};

TEST(Summarize, Rows) {
    // Shared by all rows and released after the loop, so results are not freed before their
    // checks.
    Arena arena = {};
    arena_start(&arena);
    for (const SummaryRow &r : summary_rows) {
        std::string label = std::string(r.path) + " |";
        for (const std::string &a : r.args) label += " " + a;

        std::string path = r.path;
        // A private copy, because the table is const and the arguments are overwritten after the
        // call.
        std::vector<std::string> arg_texts = r.args;
        std::vector<Str> args;
        // The views are made once arg_texts is complete; adding a string later could move the
        // others and leave these pointers dangling.
        for (const std::string &a : arg_texts) args.push_back(str_of(a));

        // Taken directly before the call so that a difference can only come from the summarizer.
        ScratchMarks before = scratch_marks();
        // For the row without arguments data() may be null, so the summarizer must go by the count
        // of 0 and not read the array.
        Str got = summarize_command(&arena, (U8)r.separator, str_of(path), args.data(), (U32)args.size());
        expect_scratch_released(before, label);
        // Copied before the arguments change, to give the second comparison something to compare
        // with.
        std::string text = s(got);
        EXPECT_EQ(text, r.want) << label;

        // The summary must outlive the arguments: it is in the arena or a slice of the path.
        for (std::string &a : arg_texts) a.assign(a.size(), '#');
        // Assigning the same number of characters reuses each string's buffer, so a summary that
        // still pointed into an argument would now read as '#'. The path keeps its text because a
        // slice of it is an allowed result.
        EXPECT_EQ(s(got), text) << label;
    }
    arena_release(&arena);
}

TEST(Summarize, ToolNameIsASliceOfThePathAndAllocatesNothing) {
    Arena arena = {};
    arena_start(&arena);
    // offset and count locate the expected slice in bytes. In "C:\\VS\\bin\\CL.EXE" the name
    // starts at byte 10, and a count of 2 leaves out .EXE without any copy; the original case
    // stays.
    struct Row { char separator; const char *path; std::vector<std::string> args; I64 offset; I64 count; };
    Row rows[] = {
        {'\\', "C:\\VS\\bin\\CL.EXE", {"CL.EXE"}, 10, 2},
        {'\\', "C:\\VS\\bin/LINK.EXE", {"LINK.EXE", "a.obj"}, 10, 4},
        {'/', "/usr/bin/clang", {"clang", "--version"}, 9, 5},
        {'/', "/usr/bin/ar", {"ar", "rcs", "libx.a", "a.o"}, 9, 2},
    };
    for (const Row &r : rows) {
        std::vector<Str> args;
        for (const std::string &a : r.args) args.push_back(str_of(a));
        Str path = str_from_cstr(r.path);
        // Read before the call, because an equal position afterwards shows that nothing was left
        // in the result arena.
        U64 position = arena.memory_position;
        Str got = summarize_command(&arena, (U8)r.separator, path, args.data(), (U32)args.size());
        // Compares addresses, not text: a correct copy of the name would still fail here.
        EXPECT_EQ(got.ptr, path.ptr + r.offset) << r.path;
        EXPECT_EQ(got.count, r.count) << r.path;
        EXPECT_EQ(arena.memory_position, position) << r.path;
    }
    arena_release(&arena);
}

TEST(Summarize, ResultMayLiveInAScratchArena) {
    // Capture summarizes into a scratch arena; the summarizer must then work in the other one.
    for (int index = 0; index < 2; index++) {
        Arena *result_arena = scratch_arena_of_thread(index);
        Arena *other = scratch_arena_of_thread(0);
        // For index 0 no conflict is passed and arena 0 comes back. For index 1 arena 0 is the
        // conflict, so arena 1 does. Either way the caller holds a mark on the arena that receives
        // the results.
        ArenaTemp mark = scratch_begin(&other, index == 1 ? 1 : 0);
        // Stops the test if the other arena was chosen, since the results would then lie outside
        // the mark that is meant to cover them.
        ASSERT_EQ(mark.arena, result_arena);
        Str args1[] = {str_lit("rustc"), str_lit("--crate-name"), str_lit("alpha")};
        Str first = summarize_command(result_arena, '/', str_lit("/bin/rustc"), args1, 3);
        Str args2[] = {str_lit("clang"), str_lit("-c"), str_lit("a.c"), str_lit("b.c")};
        Str second = summarize_command(result_arena, '/', str_lit("/bin/clang"), args2, 4);
        // One argument under '\\' takes the splitting path, so this call also covers that work
        // while the results sit in a scratch arena.
        Str args3[] = {str_lit("cl a.c b.c /Fe:app.exe")};
        Str third = summarize_command(result_arena, '\\', str_lit("C:\\cl.exe"), args3, 1);
        // Checked after all three calls, so a later call that rewound or reused the result arena
        // would damage an earlier text and be caught.
        EXPECT_EQ(s(first), "alpha crate");
        EXPECT_EQ(s(second), "a.c b.c");
        EXPECT_EQ(s(third), "cl 2 Files " ARROW " app.exe");
        // The joined text has a NUL after its 11 counted bytes, which count does not include.
        EXPECT_EQ(first.ptr[first.count], 0);
        // Comes last because it gives back the memory that holds the three results.
        scratch_end(mark);
    }
}
