// The dependency chain: which workflow depends on which, by the names that
// workflows are given in their run arguments ("id" and "dependencies"). A
// link from a to b means that a depends on b. The workflow manager walks the
// links forward to queue a task in what a workflow depends on, and backward
// to fail the workflows that depend on a failed one.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"

constexpr uint32_t DEPENDENCYCHAIN_CLASS_ID = 0x6a9e43e0;

enum : int32_t {
  DEPENDENCYCHAIN_FORWARD = 1,  // from a workflow to what it depends on
  DEPENDENCYCHAIN_BACKWARD = 2, // from a workflow to those that depend on it
  DEPENDENCYCHAIN_VISIT_BEFORE = 1, // the visitor runs before the recursion (nearest first)
  DEPENDENCYCHAIN_VISIT_AFTER = 2,  // after it (deepest first)
};

struct DependencyChain {
  ClassObject header;
  Dictionary *links; // duplicate keys allowed: dependent name -> dependency name, in adding order
};

// Called with the walk's task name and the name a link leads to.
typedef bool (*DependencyChainVisitor)(const char *task_name, const char *name);

DependencyChain *DependencyChain_Create();
int32_t DependencyChain_Release(DependencyChain **chain);
// False (logged) for a link that exists already, names compared ignoring ASCII case.
bool DependencyChain_Add(DependencyChain *chain, const char *name, const char *dependency);
// The dependency of the first link of name; false when it has none.
bool DependencyChain_Find(DependencyChain *chain, const char *name, const char **dependency);
Dictionary *DependencyChain_GetLinks(DependencyChain *chain);
// Walks the links from start recursively; a name already on the current path
// is not entered again, so that cycles end. The result is that of the last
// visitor call made at the first level; false when none was made.
bool DependencyChain_Walk(DependencyChain *chain, const char *start, int32_t direction,
                          int32_t order, const char *task_name, DependencyChainVisitor visitor);
