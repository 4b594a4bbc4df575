// The record table. See table.h for the layout and its invariants.
//
// Growth rehashes in place: records are carried from their old buckets to their new home
// buckets, and a record met in a not-yet-moved old bucket is swapped out and carried on,
// so growth needs the larger bucket array and a fresh bitmap, never a second array.
#include "state/table.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

// The stored record in `b` has the key `key` of `length` bytes and hash `hash`: the hash
// and length rule out almost every other key before a byte is compared.
bool holds_key(const record_bucket &b, const char *key, size_t length, uint32_t hash) {
  if (b.hash != hash || b.key_length != length) return false;
  if (length >= 8 && length <= 16) {
    // most names: two overlapping words each, no call
    uint64_t a0, a1, k0, k1;
    memcpy(&a0, b.key, 8);
    memcpy(&k0, key, 8);
    memcpy(&a1, b.key + length - 8, 8);
    memcpy(&k1, key + length - 8, 8);
    return a0 == k0 && a1 == k1;
  }
  return memcmp(b.key, key, length) == 0;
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

// table_find with the key's length and hash known.
uint32_t find_hashed(const record_table *t, const char *key, size_t length, uint32_t hash) {
  if (!t->buckets) return 0;
  uint32_t m = table_size(t);
  uint32_t mask = m - 1;
  uint32_t start = home_bucket(hash, t->bits);
  uint32_t i = start;
  while (bit_test(t->used, i)) {
    if (holds_key(t->buckets[i], key, length, hash)) return i;
    i = (i + 1) & mask;
    if (i == start) return m;
  }
  return m;
}

// Frees a stored record (or a record split like one); a secret's text is wiped first, so
// a passphrase does not linger in freed memory.
void free_record(char *key, const char *value) {
  if (is_secret_name(key)) explicit_bzero(key, static_cast<size_t>(value - key) + strlen(value));
  free(key);
}

// A secret's value never reaches the log, whatever the debug selection, and what a client
// posted is shown without its control bytes.
std::string shown_value(const char *key, const char *value) {
  return is_secret_name(key) ? std::string("***") : printable(value);
}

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
    record_bucket carry = t->buckets[j];
    for (;;) {
      uint32_t k = home_bucket(carry.hash, bits);
      while (bit_test(fresh, k)) k = (k + 1) & mask;
      bit_set(fresh, k);
      if (k < n && bit_test(t->used, k)) {
        // an old record not moved yet: take its place and carry it on
        std::swap(carry, t->buckets[k]);
        bit_clear(t->used, k);
        continue;
      }
      t->buckets[k] = carry;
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
    if (table_is_used(t, i)) free_record(t->buckets[i].key, t->buckets[i].value);
  free(t->used);
  free(t->buckets);
  delete t;
}

uint32_t table_size(const record_table *t) { return t->buckets ? bucket_count(t->bits) : 0; }

bool table_is_used(const record_table *t, uint32_t i) {
  return t->buckets && i < table_size(t) && bit_test(t->used, i);
}

uint32_t table_find(const record_table *t, const char *key) {
  if (!t->buckets) return 0;
  size_t length;
  uint32_t hash = hash_key_length(key, &length);
  return find_hashed(t, key, length, hash);
}

uint32_t table_insert(record_table *t, char *key, int *flag) {
  uint32_t n = table_size(t);
  if (t->count >= n / 2 + n / 4 && table_resize(t, n + 1) < 0) {
    *flag = -1;
    return n;
  }
  uint32_t mask = table_size(t) - 1;
  size_t length;
  uint32_t hash = hash_key_length(key, &length);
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
  t->buckets[i] = {key, nullptr, hash, static_cast<uint32_t>(length)};
  bit_set(t->used, i);
  t->count++;
  *flag = 1;
  return i;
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
  t->buckets[hole] = {nullptr, nullptr, 0, 0};
  bit_clear(t->used, hole);
  t->count--;
  return 1;
}

int put_record(char *s, record_table *t) {
  char *eq = strchr(s, '=');
  if (!eq) {
    uint32_t i = table_find(t, s);
    int rc = -1;
    if (i < table_size(t)) {
      DBG("deleting %s", s);
      free_record(t->buckets[i].key, t->buckets[i].value);
      table_delete(t, i);
      rc = 0;
    }
    free(s);
    return rc;
  }

  *eq = '\0';
  char *value = eq + 1;
  int flag;
  uint32_t i = table_insert(t, s, &flag);
  if (flag < 0) {
    free_record(s, value);
    return -1;
  }
  record_bucket &b = t->buckets[i];
  if (flag == 1) {
    b.value = value;
    DBG("adding %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
  } else if (strcmp(b.value, value) == 0) {
    DBG("existing %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
    free_record(s, value);
  } else {
    DBG("replacing %s=%s\n", printable(s).c_str(), shown_value(s, value).c_str());
    free_record(b.key, b.value);
    b.key = s;
    b.value = value;
  }
  return 0;
}

int set_record(const char *key, const char *value, record_table *t) {
  uint32_t i = table_find(t, key);
  if (i < table_size(t) && strcmp(t->buckets[i].value, value) == 0) {
    // the once-a-second refresh writes mostly what is stored: no allocation for it
    DBG_AS("put_record", "existing %s=%s\n", printable(key).c_str(),
           shown_value(key, value).c_str());
    return 0;
  }
  size_t key_len = strlen(key);
  size_t value_len = strlen(value);
  auto *s = static_cast<char *>(malloc(key_len + value_len + 2));
  if (!s) return -1;
  memcpy(s, key, key_len);
  s[key_len] = '=';
  memcpy(s + key_len + 1, value, value_len + 1);
  if (i < table_size(t)) {
    // a changed value: the key's bucket is known, no second lookup
    s[key_len] = '\0';
    record_bucket &b = t->buckets[i];
    DBG_AS("put_record", "replacing %s=%s\n", printable(s).c_str(),
           shown_value(s, s + key_len + 1).c_str());
    free_record(b.key, b.value);
    b.key = s;
    b.value = s + key_len + 1;
    return 0;
  }
  return put_record(s, t);
}

const char *get_record(const char *key, const record_table *t) {
  uint32_t i = table_find(t, key);
  return i < table_size(t) ? t->buckets[i].value : nullptr;
}

uint32_t hash_key_more(uint32_t hash, const char *more, size_t length) {
  return hash_bytes(hash, more, length);
}

const char *get_record_hashed(const char *key, size_t length, uint32_t hash,
                              const record_table *t) {
  uint32_t i = find_hashed(t, key, length, hash);
  return i < table_size(t) ? t->buckets[i].value : nullptr;
}

int dump_records(FILE *f, const record_table *t) {
  int written = 0;
  for (uint32_t i = 0; i < table_size(t); i++) {
    if (!bit_test(t->used, i)) continue;
    const char *key = t->buckets[i].key;
    fprintf(f, "%s=%s\n", key, is_secret_name(key) ? "***" : t->buckets[i].value);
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
    free_record(t->buckets[i].key, t->buckets[i].value);
    table_delete(t, i);
  }
}
