// The record table: string keys to string values, shared by the variable table `var` and
// the action table `act`.
//
// A record is one heap string "name=value" split in place: the '=' becomes a NUL, the key
// points at the start of the allocation and the value just behind it, so freeing the key
// frees the record. The table owns every stored allocation.
//
// Layout: open addressing with linear probing over a power-of-two bucket array, one
// occupancy bit per bucket, load kept below 3/4, and backward-shift deletion (no
// tombstones), so probe runs stay short however many records come and go. The hash is
// FNV-1a with a basis of its own (0x811c9dce); the home bucket is chosen by Fibonacci
// hashing. Bucket order is observable (dump_records), so both are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct record_bucket {
  // The record's allocation: the key, its NUL, then the value (record_value).
  char *key;
  // Kept with the record so probes and moves never hash or measure a stored key again,
  // and a write of the stored value is told apart without measuring it.
  uint32_t hash;          // hash_key(key)
  uint32_t key_length;    // strlen(key)
  uint32_t value_length;  // strlen(value)
  // Bytes the record's allocation holds from `value` on, its NUL included: a changed value
  // that fits is written over the old one, with no allocation and no free.
  uint32_t value_room : 31;
  // is_secret_name(key), decided once when the key is stored: a freed or overwritten
  // secret is wiped without comparing names on every free.
  uint32_t secret : 1;
};

// The value of the record in `b`: right behind its key.
inline char *record_value(const record_bucket &b) { return b.key + b.key_length + 1; }

struct record_table {
  uint32_t bits = 0;    // log2 of the bucket count, while buckets exist
  uint32_t count = 0;   // records stored
  uint32_t *used = nullptr;              // occupancy bitmap
  record_bucket *buckets = nullptr;      // null until the first insert
};

// Memory for the bucket array and bitmap. Replaceable so tests can make growth fail;
// nullptr functions restore calloc and realloc.
struct table_allocator {
  void *(*calloc_fn)(size_t, size_t);
  void *(*realloc_fn)(void *, size_t);
};
void set_table_allocator(table_allocator a);

uint32_t hash_key(const char *key);
// hash_key of `key` followed by the `length` bytes of `more`, from hash_key(key): a caller
// that looks up many names sharing a prefix hashes the prefix once.
uint32_t hash_key_more(uint32_t hash, const char *more, size_t length);

record_table *table_new();
// Frees the table, its buckets and every record it holds (a secret's record is wiped first,
// as whenever a record is freed); nullptr is ignored.
void table_free(record_table *t);
// The bucket count, 0 without buckets.
inline uint32_t table_size(const record_table *t) { return t->buckets ? 1u << t->bits : 0; }
inline bool table_is_used(const record_table *t, uint32_t i) {
  return t->buckets && i < table_size(t) && (t->used[i / 32] >> (i % 32) & 1u);
}
// The bucket holding `key`, or the bucket count when absent.
uint32_t table_find(const record_table *t, const char *key);
// Places `key` (its value already split off; the caller stores the value pointer and
// its length).
// *flag: 1 placed, 0 the key exists at the returned bucket, -1 growing failed (the
// returned index is then the bucket count).
uint32_t table_insert(record_table *t, char *key, int *flag);
// Removes the record in bucket i (the caller has freed it). Returns 1, or 0 for a table
// without buckets.
int table_delete(record_table *t, uint32_t i);

// Frees and removes every record; the buckets stay for reuse.
void clear_records(record_table *t);

// Takes ownership of the heap string `s`: "name=value" sets, "name" deletes.
// 0 on success; -1 when a deleted key was missing or the table could not grow.
int put_record(char *s, record_table *t);
// Deletes `key` without taking it. 0, or -1 when it was missing.
int delete_record(const char *key, record_table *t);
// Sets `key` to `value` without taking either. A key that already holds exactly `value`
// is left as it is and nothing is allocated (status refreshes mostly write what is stored);
// a changed value that fits the record's room is written over the old one; otherwise one
// "key=value" record is allocated and stored as put_record would. 0, or -1 when memory
// cannot be had. `key` holds no '='.
int set_record_sized(const char *key, size_t key_length, const char *value, size_t value_length,
                     record_table *t);
// The same measuring both (inline: a literal's length is known where it is written).
inline int set_record(const char *key, const char *value, record_table *t) {
  return set_record_sized(key, strlen(key), value, strlen(value), t);
}
// The stored value (not a copy), or nullptr.
const char *get_record(const char *key, const record_table *t);
// The same for a key whose length (strlen) and hash_key are known.
const char *get_record_hashed(const char *key, size_t length, uint32_t hash, const record_table *t);
// Writes every record as "%s=%s\n" in bucket order, a secret's value as "***"; returns the
// number written.
int dump_records(FILE *f, const record_table *t);
