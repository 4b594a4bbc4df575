// The record table. See table.h for the layout and its invariants.
//
// Growth rehashes in place: records are carried from their old buckets to their new home
// buckets, and a record met in a not-yet-moved old bucket is swapped out and carried on,
// so growth needs the larger bucket array and a fresh bitmap, never a second array.
#include "state/table.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/guard.h"
#include "util/log.h"
#include "util/text.h"

namespace {

void *(*alloc_zeroed)(size_t, size_t) = calloc;
void *(*alloc_resize)(void *, size_t) = realloc;

constexpr uint32_t fnv_basis = 0x811c9dce;
constexpr uint32_t fnv_prime = 16777619;
constexpr uint32_t fib_mult = 0x9e3779b9;

uint32_t bucket_count(uint32_t bits) { return 1u << bits; }

size_t bitmap_words(uint32_t buckets) { return buckets < 32 ? 1 : buckets / 32; }

bool bit_test(const uint32_t *map, uint32_t i) { return (map[i / 32] >> (i % 32)) & 1u; }
void bit_set(uint32_t *map, uint32_t i) { map[i / 32] |= 1u << (i % 32); }
void bit_clear(uint32_t *map, uint32_t i) { map[i / 32] &= ~(1u << (i % 32)); }

uint32_t home_bucket(uint32_t hash, uint32_t bits) { return (hash * fib_mult) >> (32 - bits); }

// The n bytes at a and at b are the same. Names and status values are mostly short: those
// are compared as two overlapping words each, inline, never reading past either text.
[[gnu::always_inline]] inline bool same_bytes(const char *a, const char *b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&b0, b, 8);
    memcpy(&a1, a + n - 8, 8);
    memcpy(&b1, b + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n >= 4 && n < 8) {
    uint32_t a0, a1, b0, b1;
    memcpy(&a0, a, 4);
    memcpy(&b0, b, 4);
    memcpy(&a1, a + n - 4, 4);
    memcpy(&b1, b + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  if (n < 4) {
    // bytes 0, n/2 and n-1 cover every byte of 1 to 3
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
  }
  return memcmp(a, b, n) == 0;
}

// memmove of n bytes (the new value may be read from the stored one). Status values are
// mostly short: those are moved as two overlapping words each, both read before either is
// written, without a call.
[[gnu::always_inline]] inline void move_bytes(char *to, const char *from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + n - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + n - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  } else if (n > 16) {
    memmove(to, from, n);
  }
}

// The stored record in `b` has the key `key` of `length` bytes and hash `hash`: the hash
// and length rule out almost every other key before a byte is compared.
[[gnu::always_inline]] inline bool holds_key(const record_bucket &b, const char *key, size_t length,
                                             uint32_t hash) {
  return b.hash == hash && b.key_length == length && same_bytes(b.key, key, length);
}

// FNV-1a continued from `h` over `n` bytes.
uint32_t hash_bytes(uint32_t h, const char *text, size_t n) {
  auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    h = (h ^ p[i]) * fnv_prime;
    h = (h ^ p[i + 1]) * fnv_prime;
    h = (h ^ p[i + 2]) * fnv_prime;
    h = (h ^ p[i + 3]) * fnv_prime;
  }
  for (; i < n; i++) h = (h ^ p[i]) * fnv_prime;
  return h;
}

// The hash and the key's length.
uint32_t hash_key_length(const char *key, size_t *length) {
  // Measured first (a vector scan), then hashed without a test per byte: the hash is a
  // chain of dependent multiplies, and fewer instructions around it let the processor
  // overlap one lookup with the next.
  *length = strlen(key);
  return hash_bytes(fnv_basis, key, *length);
}

// table_find with the key's length and hash known. Where the key is not there, *empty (when
// given) gets the free bucket the search ended at, or the table's size for none.
[[gnu::always_inline]] inline uint32_t find_hashed(const record_table *t, const char *key, size_t length,
                                                 uint32_t hash, uint32_t *empty = nullptr) {
  uint32_t m = table_size(t);
  if (empty) *empty = m;
  if (!t->buckets) return 0;
  uint32_t mask = m - 1;
  uint32_t start = home_bucket(hash, t->bits);
  uint32_t i = start;
  while (bit_test(t->used, i)) {
    if (holds_key(t->buckets[i], key, length, hash)) return i;
    i = (i + 1) & mask;
    if (i == start) return m;
  }
  if (empty) *empty = i;
  return m;
}

// The bucket holding the key, or nullptr with *stop at the free bucket the walk ended at
// (the table's size when there is none). A pointer rather than an index: the callers on the
// hot paths (get, set) go on with the bucket itself.
[[gnu::always_inline]] inline record_bucket *probe(const record_table *t, const char *key,
                                                  size_t length, uint32_t hash, uint32_t *stop) {
  *stop = 0;
  if (!t->buckets) return nullptr;
  uint32_t mask = (1u << t->bits) - 1;
  uint32_t start = home_bucket(hash, t->bits);
  uint32_t i = start;
  while (bit_test(t->used, i)) {
    if (holds_key(t->buckets[i], key, length, hash)) return &t->buckets[i];
    i = (i + 1) & mask;
    if (i == start) {
      i = mask + 1;
      break;
    }
  }
  *stop = i;
  return nullptr;
}

[[gnu::always_inline]] inline const char *value_hashed(const record_table *t, const char *key,
                                                      size_t length, uint32_t hash) {
  uint32_t stop;
  record_bucket *b = probe(t, key, length, hash, &stop);
  return b ? record_value(*b) : nullptr;
}

// Frees a record split like a stored one but never stored; a secret's text is wiped
// first, so a passphrase does not linger in freed memory.
void free_record(char *key, const char *value) {
  if (is_secret_name(key)) explicit_bzero(key, static_cast<size_t>(value - key) + strlen(value));
  free(key);
}

// Frees the record a bucket holds, wiping a secret's whole allocation first.
void free_stored(const record_bucket &b) {
  if (b.secret) explicit_bzero(b.key, size_t{b.key_length} + 1 + b.value_room);
  free(b.key);
}

// Stores the split record at `key` (its value of value_length bytes behind the key, in an
// allocation with `room` bytes from the value on) in a bucket whose key length is set.
void store_value(record_bucket &b, char *key, size_t value_length, size_t room) {
  b.key = key;
  b.value_length = static_cast<uint32_t>(value_length);
  b.value_room = static_cast<uint32_t>(room < (1u << 31) ? room : value_length + 1);
}

// The bytes to allocate for a record of `needed` bytes: rounded up to what a malloc chunk
// holds anyway (24, 40, 56, ... on 64-bit glibc), so a longer value later still fits more
// often than not, at no cost in memory and without asking malloc what it gave.
size_t record_allocation(size_t needed) {
  return needed <= 24 ? 24 : (needed - 24 + 15) / 16 * 16 + 24;
}

// Writes a changed value over the stored one, which has room for it.
void overwrite_value(record_bucket &b, const char *value, size_t value_length) {
  size_t old_length = b.value_length;
  char *stored = record_value(b);
  move_bytes(stored, value, value_length);
  stored[value_length] = '\0';
  // what is left of a longer old secret goes
  if (b.secret && old_length > value_length)
    explicit_bzero(stored + value_length + 1, old_length - value_length);
  b.value_length = static_cast<uint32_t>(value_length);
}

// A secret's value never reaches the log, whatever the debug selection, and what a client
// posted is shown without its control bytes.
std::string shown_value(const char *key, const char *value) {
  return is_secret_name(key) ? std::string("***") : printable(value);
}

// A bucket as the words it is made of, for moving it whole.
struct bucket_words {
  uint64_t w[3];
  uint32_t hash() const {
    uint32_t h;
    memcpy(&h, reinterpret_cast<const char *>(w) + offsetof(record_bucket, hash), sizeof h);
    return h;
  }
};
static_assert(sizeof(record_bucket) == sizeof(bucket_words));
bucket_words words_of(const record_bucket &b) {
  bucket_words w;
  memcpy(&w, &b, sizeof w);
  return w;
}
void put_words(record_bucket &b, const bucket_words &w) { memcpy(&b, &w, sizeof w); }

// Resizes to at least `request` buckets (and at least 4). Returns 0, or -1 with the table
// unchanged when memory cannot be had.
int table_resize(record_table *t, uint32_t request) {
  uint32_t bits = 2;
  while (bucket_count(bits) < request) bits++;
  uint32_t m = bucket_count(bits);
  if (m / 2 + m / 4 < t->count) return 0;

  auto *fresh = static_cast<uint32_t *>(alloc_zeroed(bitmap_words(m), sizeof(uint32_t)));
  if (!fresh) return -1;

  uint32_t n = table_size(t);
  if (m > n) {
    auto *grown = static_cast<record_bucket *>(
        alloc_resize(t->buckets, static_cast<size_t>(m) * sizeof(record_bucket)));
    if (!grown) {
      free(fresh);
      return -1;
    }
    t->buckets = grown;
  }

  uint32_t mask = m - 1;
  for (uint32_t j = 0; j < n; j++) {
    if (!bit_test(t->used, j)) continue;
    bit_clear(t->used, j);
    // The carried record is held as three words and moved whole: copying the struct
    // field by field through the stack made every move wait on a store it had just begun.
    bucket_words carry = words_of(t->buckets[j]);
    for (;;) {
      uint32_t k = home_bucket(carry.hash(), bits);
      while (bit_test(fresh, k)) k = (k + 1) & mask;
      bit_set(fresh, k);
      if (k < n && bit_test(t->used, k)) {
        // an old record not moved yet: take its place and carry it on
        bucket_words next = words_of(t->buckets[k]);
        put_words(t->buckets[k], carry);
        carry = next;
        bit_clear(t->used, k);
        continue;
      }
      put_words(t->buckets[k], carry);
      break;
    }
  }

  if (m < n) {
    // Shrinking cannot lose data: on failure the larger array simply stays.
    auto *shrunk = static_cast<record_bucket *>(
        alloc_resize(t->buckets, static_cast<size_t>(m) * sizeof(record_bucket)));
    if (shrunk) t->buckets = shrunk;
  }
  free(t->used);
  t->used = fresh;
  t->bits = bits;
  return 0;
}

// Puts a new key in the free bucket i.
void place_key(record_table *t, uint32_t i, char *key, size_t length, uint32_t hash) {
  uint32_t secret = is_secret_name_sized(key, length) ? 1 : 0;
  t->buckets[i] = {key, hash, static_cast<uint32_t>(length), 0, 0, secret};
  bit_set(t->used, i);
  t->count++;
}

// table_insert with the key's length and hash known.
uint32_t insert_hashed(record_table *t, char *key, size_t length, uint32_t hash, int *flag) {
  uint32_t n = table_size(t);
  if (t->count >= n / 2 + n / 4 && table_resize(t, n + 1) < 0) {
    *flag = -1;
    return n;
  }
  uint32_t mask = table_size(t) - 1;
  uint32_t start = home_bucket(hash, t->bits);
  uint32_t i = start;
  while (bit_test(t->used, i)) {
    if (holds_key(t->buckets[i], key, length, hash)) break;
    i = (i + 1) & mask;
    if (i == start) break;
  }
  if (bit_test(t->used, i)) {
    *flag = 0;
    return i;
  }
  place_key(t, i, key, length, hash);
  *flag = 1;
  return i;
}

}  // namespace

void set_table_allocator(table_allocator a) {
  alloc_zeroed = a.calloc_fn ? a.calloc_fn : calloc;
  alloc_resize = a.realloc_fn ? a.realloc_fn : realloc;
}

uint32_t hash_key(const char *key) {
  size_t length;
  return hash_key_length(key, &length);
}

record_table *table_new() { return new record_table(); }

void table_free(record_table *t) {
  if (!t) return;
  for (uint32_t i = 0; i < table_size(t); i++)
    if (table_is_used(t, i)) free_stored(t->buckets[i]);
  free(t->used);
  free(t->buckets);
  delete t;
}

uint32_t table_find(const record_table *t, const char *key) {
  if (!t->buckets) return 0;
  size_t length;
  uint32_t hash = hash_key_length(key, &length);
  return find_hashed(t, key, length, hash);
}

uint32_t table_insert(record_table *t, char *key, int *flag) {
  size_t length;
  uint32_t hash = hash_key_length(key, &length);
  return insert_hashed(t, key, length, hash, flag);
}

int table_delete(record_table *t, uint32_t i) {
  if (!t->buckets) return 0;
  uint32_t mask = table_size(t) - 1;
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (j == hole || !bit_test(t->used, j)) break;
    uint32_t k = home_bucket(t->buckets[j].hash, t->bits);
    // Move the record at j back into the hole unless its home lies cyclically in
    // (hole, j]: then it would be placed before its own home and never found.
    if ((j > hole && (k <= hole || k > j)) || (j < hole && k <= hole && k > j)) {
      t->buckets[hole] = t->buckets[j];
      hole = j;
    }
  }
  t->buckets[hole] = {nullptr, 0, 0, 0, 0, 0};
  bit_clear(t->used, hole);
  t->count--;
  return 1;
}

int delete_record(const char *key, record_table *t) {
  uint32_t i = table_find(t, key);
  if (i >= table_size(t)) return -1;
  DBG_AS("put_record", "deleting %s", key);
  free_stored(t->buckets[i]);
  table_delete(t, i);
  return 0;
}

int put_record(char *s, record_table *t) {
  char *eq = strchr(s, '=');
  if (!eq) {
    int rc = delete_record(s, t);
    free(s);
    return rc;
  }

  *eq = '\0';
  char *value = eq + 1;
  size_t value_length = strlen(value);
  int flag;
  uint32_t i = table_insert(t, s, &flag);
  if (flag < 0) {
    free_record(s, value);
    return -1;
  }
  record_bucket &b = t->buckets[i];
  if (flag == 1) {
    store_value(b, s, value_length, value_length + 1);
    DBG("adding %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
  } else if (b.value_length == value_length && same_bytes(record_value(b), value, value_length)) {
    DBG("existing %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
    free_record(s, value);
  } else {
    DBG("replacing %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
    free_stored(b);
    store_value(b, s, value_length, value_length + 1);
  }
  return 0;
}

namespace {

// The debug line of a write to the table, kept out of the write's own code: the frame its
// strings need would otherwise be set up on every call, debugging or not.
[[gnu::cold, gnu::noinline]] void log_put(const char *what, const char *key, const char *value) {
  DBG_AS("put_record", "%s %s=%s\n", what, printable(key).c_str(), shown_value(key, value).c_str());
}

// set_record_sized for a value that needs a record of its own: a new key, or a changed
// value longer than the room of the stored one (`found`).
int store_record(record_table *t, const char *key, size_t key_length, uint32_t hash,
                 const char *value, size_t value_length, record_bucket *found, uint32_t empty) {
  size_t allocated = record_allocation(key_length + value_length + 2);
  auto *s = static_cast<char *>(malloc(allocated));
  if (!s) return -1;
  memcpy(s, key, key_length);
  s[key_length] = '\0';
  char *stored = s + key_length + 1;
  memcpy(stored, value, value_length);
  stored[value_length] = '\0';
  size_t room = allocated - (key_length + 1);
  if (found) {
    // a changed value: the key's bucket is known, no second lookup
    if (debug_any_selected()) log_put("replacing", s, stored);
    free_stored(*found);
    store_value(*found, s, value_length, room);
    return 0;
  }
  uint32_t n = table_size(t), i;
  if (empty < n && t->count < n / 2 + n / 4) {
    // no growth due: the free bucket the lookup ended at is the new key's, no second search
    i = empty;
    place_key(t, i, s, key_length, hash);
  } else {
    int flag;
    i = insert_hashed(t, s, key_length, hash, &flag);
    if (flag < 0) {
      free_record(s, stored);
      return -1;
    }
    // flag is 1: the key was not found above
  }
  store_value(t->buckets[i], s, value_length, room);
  if (debug_any_selected()) log_put("adding", s, stored);
  return 0;
}

}  // namespace

int set_record_sized(const char *key, size_t key_length, const char *value, size_t value_length,
                     record_table *t) {
  // hashed once, for the lookup and for the insert of a new key alike
  uint32_t hash = hash_bytes(fnv_basis, key, key_length);
  uint32_t empty;
  record_bucket *found = probe(t, key, key_length, hash, &empty);
  if (found && found->value_length == value_length &&
      same_bytes(record_value(*found), value, value_length)) {
    // the once-a-second refresh writes mostly what is stored: no allocation for it
    if (debug_any_selected()) log_put("existing", key, value);
    return 0;
  }
  if (found && value_length < found->value_room) {
    // a changed value that fits: written over the old one, nothing allocated or freed
    overwrite_value(*found, value, value_length);
    if (debug_any_selected()) log_put("replacing", found->key, record_value(*found));
    return 0;
  }
  return store_record(t, key, key_length, hash, value, value_length, found, empty);
}

const char *get_record(const char *key, const record_table *t) {
  if (!t->buckets) return nullptr;
  size_t length;
  uint32_t hash = hash_key_length(key, &length);
  return value_hashed(t, key, length, hash);
}

uint32_t hash_key_more(uint32_t hash, const char *more, size_t length) {
  return hash_bytes(hash, more, length);
}

const char *get_record_hashed(const char *key, size_t length, uint32_t hash,
                              const record_table *t) {
  return value_hashed(t, key, length, hash);
}

int dump_records(FILE *f, const record_table *t) {
  int written = 0;
  for (uint32_t i = 0; i < table_size(t); i++) {
    if (!bit_test(t->used, i)) continue;
    const char *key = t->buckets[i].key;
    fprintf(f, "%s=%s\n", key, is_secret_name(key) ? "***" : record_value(t->buckets[i]));
    written++;
  }
  if (static_cast<uint32_t>(written) != t->count) fprintf(f, "*** kh_size %d\n", t->count);
  return written;
}

void clear_records(record_table *t) {
  // Each deletion may shift a later record back into a slot already passed: restart at
  // the bucket just emptied.
  for (uint32_t i = 0; i < table_size(t);) {
    if (!table_is_used(t, i)) {
      i++;
      continue;
    }
    free_stored(t->buckets[i]);
    table_delete(t, i);
  }
}
