/*
 * Builds the FUSE operation table from the fs_* functions; ops{} value-initializes it, so every
 * member not assigned here stays null, which libfuse treats as an unsupported operation.
 */
#include "fs.h"

namespace tierfs {

fuse_operations fs_operations() {
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.setxattr = fs_setxattr;
  ops.getxattr = fs_getxattr;
  ops.listxattr = fs_listxattr;
  ops.removexattr = fs_removexattr;
  ops.readdir = fs_readdir;
  ops.utimens = fs_utimens;
  ops.ioctl = fs_ioctl;
  ops.fallocate = fs_fallocate;
  return ops;
}

}  // namespace tierfs
