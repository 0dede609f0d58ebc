// A fresh board root for tests that call the platform in this process.
#ifndef TESTS_PLATFORM_FIXTURE_H
#define TESTS_PLATFORM_FIXTURE_H

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "boardroot.h"

// Whether resident sizes tell what a process keeps: a sanitizer keeps freed
// memory aside for a while, so they do not under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool RESIDENT_SIZE_TELLS = false;
#else
const bool RESIDENT_SIZE_TELLS = true;
#endif

// The most memory this process has had resident, in KiB.
inline long maxResidentKb()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

class BoardRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/platform test 'root'.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("BOX_ROOT", root.c_str(), 1);
        board_root_reload();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + escaped(root) + "'";
        if (system(cmd.c_str()) != 0) {
        }
        unsetenv("BOX_ROOT");
        board_root_reload();
    }
    static std::string escaped(const std::string &s)
    {
        std::string out;
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }
    std::string root;
};

#endif
