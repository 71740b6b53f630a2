// The process of a pid in a test's recording, wherever it is in the forest.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "model/capture.h"

// The first process met with `pid`; NULL, with a test failure, when there is none.
inline Process *test_process(const Capture *c, I64 pid) {
    std::vector<Process *> todo = {c->first_root};
    while (!todo.empty()) {
        Process *p = todo.back();
        todo.pop_back();
        if (!p) continue;
        if (p->pid == pid) return p;
        todo.push_back(p->next_sibling);
        todo.push_back(p->first_child);
    }
    ADD_FAILURE() << "no process " << pid;
    return NULL;
}
