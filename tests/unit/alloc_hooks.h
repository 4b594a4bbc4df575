// What the heap sees, for tests of code that must not allocate or must wipe what it frees.
//
// Works through the sanitizer allocator's hooks, so in the sanitized test builds (ASan,
// TSan) only; there every malloc, strdup, vasprintf and operator new passes them, whoever
// calls it. Elsewhere alloc_hooks::available is false and the tests that need it skip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVAN_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVAN_ALLOC_HOOKS 1
#endif
#endif

#ifdef ORVAN_ALLOC_HOOKS
// The sanitizer runtimes' allocator interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
}
#endif

namespace alloc_hooks {

#ifdef ORVAN_ALLOC_HOOKS
inline constexpr bool available = true;
#else
inline constexpr bool available = false;
#endif

inline std::atomic<bool> counting{false};
inline std::atomic<int> allocations{0};
// While set: the number of freed blocks that still held this text when freed.
inline std::atomic<const char *> watched{nullptr};
inline std::atomic<int> freed_with_watched{0};

#ifdef ORVAN_ALLOC_HOOKS
inline void on_malloc(const volatile void *, size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void on_free(const volatile void *p) {
  const char *text = watched.load(std::memory_order_relaxed);
  if (!text || !p) return;
  // the hook runs before the block is released: it is still readable here
  const void *block = const_cast<const void *>(p);
  size_t size = __sanitizer_get_allocated_size(block);
  if (memmem(block, size, text, strlen(text)))
    freed_with_watched.fetch_add(1, std::memory_order_relaxed);
}
#endif

inline void install() {
#ifdef ORVAN_ALLOC_HOOKS
  static const bool once = (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), true);
  (void)once;
#endif
}

// Counts the allocations made while it lives.
class count_scope {
 public:
  count_scope() {
    install();
    allocations = 0;
    counting = true;
  }
  ~count_scope() { counting = false; }
  int allocations_so_far() const { return allocations.load(); }
};

}  // namespace alloc_hooks
