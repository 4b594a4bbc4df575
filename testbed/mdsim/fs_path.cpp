/*
 * Maps a FUSE path to the node it names, and gathers the operations handed to FUSE.
 */
#include <cstring>

#include "fs.h"
#include "superblock.h"

namespace mdsim {

fs_path parse_path(const char *path) {
  if (strcmp(path, "/") == 0) return {node_kind::root};
  if (strcmp(path, "/mdcmd") == 0) return {node_kind::mdcmd};
  if (strcmp(path, "/mdstat") == 0) return {node_kind::mdstat};
  // /md<N>p1, N a data slot without leading zeros
  int n = 0;
  const char *p = path;
  if (strncmp(p, "/md", 3) != 0) return {};
  p += 3;
  // A leading zero, as in /md01p1, names nothing.
  if (*p < '1' || *p > '9') return {};
  while (*p >= '0' && *p <= '9' && n < 100) n = n * 10 + (*p++ - '0');
  // The slot must lie in 1 up to parity_q - 1; /md3p1 gives device slot 3.
  if (strcmp(p, "p1") != 0 || n < 1 || n >= parity_q) return {};
  return {node_kind::device, n};
}

fuse_operations fs_operations() {
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.truncate = fs_truncate;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.fallocate = fs_fallocate;
  return ops;
}

}  // namespace mdsim
