// Reading and writing whole files in tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

// The whole file; empty when it cannot be read.
inline std::string test_read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) s.append(buffer, n);
    fclose(f);
    return s;
}

// Replaces the file with `text`, with permissions `mode`.
inline void test_write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size()) << path;
    fclose(f);
    chmod(path.c_str(), mode);
}
