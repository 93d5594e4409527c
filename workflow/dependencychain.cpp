/*
 * Keeps a list of name pairs in a dictionary that allows duplicate keys, and searches it by linear
 * scans. A walk starts at one name, looks through the whole list for links that touch it, reports
 * the name at the other end to a visitor and recurses from there. The direction only swaps which
 * side of a link is matched and which is reported. The chain is a counted class object that owns
 * its dictionary.
 */
#include "workflow/dependencychain.h"

#include <vector>

#include "core/core.h"
#include "core/str.h"

namespace {

const char kModule[] = "workflow/dependencychain";

// Receives the address of the chain pointer, not the chain. The links go first, because they are
// reached through the memory freed next.
void DependencyChain_Delete(void *chain_address) {
  DependencyChain **address = static_cast<DependencyChain **>(chain_address);
  DependencyChain *chain = *address;
  Dictionary_Release(&chain->links);
  KVT_FREE(chain);
  *address = nullptr;
}

void CheckChain(DependencyChain *chain) { KVT_CHECK_CLASS(chain, DEPENDENCYCHAIN_CLASS_ID); }

bool OnPath(const std::vector<const char *> &path, const char *name) {
  for (const char *entry : path)
    if (String_EqualsIgnoreCase(entry, name)) return true;
  return false;
}

struct Walk {
  Dictionary *links;
  int32_t direction;
  int32_t order;
  const char *task_name;
  DependencyChainVisitor visitor;
  std::vector<const char *> path; // the names from the start to here
};

// The path holds only the current branch, not every name seen. With a->b, a->c, b->d and c->d, a
// forward walk from a visits d twice; with a->b and b->a it visits b and stops, since a is already
// on the path.
bool WalkFrom(Walk &walk, const char *from) {
  bool result = false;
  walk.path.push_back(from);
  // item->next is read after the visitor and the recursion return, and the path borrows the names,
  // so a visitor must not remove links.
  for (DictionaryItem *item = walk.links->first; item != nullptr; item = item->next) {
    const char *key = item->key != nullptr ? item->key : "";
    const char *value = item->value != nullptr ? item->value : "";
    bool backward = walk.direction == DEPENDENCYCHAIN_BACKWARD;
    if (!String_EqualsIgnoreCase(backward ? value : key, from)) continue;
    const char *next = backward ? key : value;
    if (OnPath(walk.path, next)) continue;
    if (walk.order == DEPENDENCYCHAIN_VISIT_BEFORE) result = walk.visitor(walk.task_name, next);
    WalkFrom(walk, next);
    if (walk.order == DEPENDENCYCHAIN_VISIT_AFTER) result = walk.visitor(walk.task_name, next);
  }
  walk.path.pop_back();
  return result;
}

} // namespace

DependencyChain *DependencyChain_Create() {
  DependencyChain *chain =
      KVT_CLASS_CREATE(DependencyChain, DEPENDENCYCHAIN_CLASS_ID, DependencyChain_Delete);
  chain->links = Dictionary_Create();
  Dictionary_SetAllowDuplicates(chain->links, true);
  return chain;
}

int32_t DependencyChain_Release(DependencyChain **chain) {
  KVT_CHECK_POINTER(chain);
  if (*chain == nullptr) return 0;
  CheckChain(*chain);
  return Class_Release(chain);
}

bool DependencyChain_Add(DependencyChain *chain, const char *name, const char *dependency) {
  CheckChain(chain);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(dependency);
  // Both names must match for a duplicate: after "app" -> "db", adding "APP" -> "DB" is refused,
  // while "app" -> "cache" becomes a second link.
  for (DictionaryItem *item = chain->links->first; item != nullptr; item = item->next) {
    if (item->key != nullptr && item->value != nullptr && String_EqualsIgnoreCase(item->key, name) &&
        String_EqualsIgnoreCase(item->value, dependency)) {
      KVT_LOG(LOG_WARNING, 0, "DependencyChain - Duplicate - %s -> %s", name, dependency);
      return false;
    }
  }
  KVT_LOG(LOG_DEBUG, 0, "DependencyChain - Added - %s -> %s", name, dependency);
  return Dictionary_AddString(chain->links, name, dependency, nullptr);
}

bool DependencyChain_Find(DependencyChain *chain, const char *name, const char **dependency) {
  CheckChain(chain);
  KVT_CHECK_POINTER(dependency);
  *dependency = nullptr;
  DictionaryItem *item = nullptr;
  if (name == nullptr || !Dictionary_FindItem(chain->links, name, nullptr, &item)) return false;
  return Dictionary_ItemGetString(chain->links, item, dependency);
}

Dictionary *DependencyChain_GetLinks(DependencyChain *chain) {
  CheckChain(chain);
  // No reference is added here, so the chain remains the owner.
  return chain->links;
}

bool DependencyChain_Walk(DependencyChain *chain, const char *start, int32_t direction,
                          int32_t order, const char *task_name, DependencyChainVisitor visitor) {
  CheckChain(chain);
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(visitor);
  Walk walk{chain->links, direction, order, task_name, visitor, {}};
  return WalkFrom(walk, start);
}
