// The critical path as a person reads it: by jobs, not by processes.
//
// On a real build the path passes through a compile's driver, its front end and its
// assembler, and back through the coordinating make between jobs in steps of a fraction
// of a millisecond. The groups take as their frame the coordinator (the process on the
// path with the most children on the path; on a tie the one nearer the root, then the
// one met first): each run of steps below one of the coordinator's children is a job,
// one group with the time that subtree added to the path. Steps in another branch (a
// configure step beside the coordinating make, a process with no recorded parent) group
// the same way under the top of their branch below the frame's line of ancestors.
// The frame's own steps (the coordinator's between jobs, its ancestors' on the way in
// and out) are folded into two totals, except a frame step that adds at least a
// twentieth of the path, which is a group of its own. A path where no process has a
// child on it has no coordinator, and each step is a group.
#pragma once

#include "analysis/dependencies.h"

enum PathGroupKind : U8 {
    PATH_GROUP_JOB,   // a job: `head` and what ran below it
    PATH_GROUP_FRAME, // one long step of the coordinator or of one of its ancestors
};

struct PathGroup {
    Process *head;   // the coordinator's child (or the branch's top); for a frame step, its process
    U32 first_step;  // the path's steps [first_step, first_step + step_count)
    U32 step_count;
    I64 begin;       // where its first step begins
    I64 time;        // what its steps add up to
    U8 kind;         // PathGroupKind
};

struct PathGroups {
    Process *coordinator; // null when no process on the path has a child on it
    PathGroup *groups;    // in path order
    U32 group_count;
    U32 coordinator_steps; // the coordinator's own steps folded into the frame, and their time
    I64 coordinator_time;
    U32 outer_steps;       // its ancestors' steps folded (the way in and out), and their time
    I64 outer_time;
    I64 total;             // the path's time: the groups' and the folded steps' added up
};

// The groups of `path`, in `arena`.
PathGroups path_groups_of(Arena *arena, Capture *capture, const CriticalPath *path);
