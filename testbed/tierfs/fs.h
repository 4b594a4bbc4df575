// The file system tierfs serves, one operation per file (fs_*.cpp). Each operation finds
// its path on the volumes (view.h) and does the same there; where a new entry goes is the
// share's rule (share.h). An open file's handle is the descriptor of the volume's file.
#pragma once

#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/holders.h"

namespace tierfs {

// The four control requests, on the root directory: a write of 260 bytes, number 1,
// types 0xE2 to 0xE5.
constexpr unsigned control_size = 260;
constexpr unsigned del_share_info = 0x4104E201;
constexpr unsigned mk_share = 0x4104E301;
constexpr unsigned rm_share = 0x4104E401;
constexpr unsigned mv_share = 0x4104E501;

// What a control request's buffer asks for, or -errno: "/" name NUL, and for a rename a
// second "/" name NUL after the first.
int control(unsigned cmd, const char *data, size_t size);

// What an open file is; its address is the FUSE file handle. Directories have none.
struct fs_handle {
  unique_fd fd;
};

inline fs_handle *handle(fuse_file_info *fi) {
  return fi ? reinterpret_cast<fs_handle *>(fi->fh) : nullptr;
}

// A new entry belongs to whoever made it, not to tierfs.
inline int own_new(int dirfd, const std::string &rel) {
  fuse_context *c = fuse_get_context();
  return fchownat(dirfd, rel.c_str(), c->uid, c->gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// The flags a file is opened with on its volume. Our buffers are not aligned for O_DIRECT,
// and the kernel has resolved every symbolic link of the path already.
inline int volume_flags(int flags) {
  return (flags & ~(O_DIRECT | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC;
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg);
int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi);
int fs_readlink(const char *path, char *buf, size_t size);
int fs_mkdir(const char *path, mode_t mode);
int fs_unlink(const char *path);
int fs_rmdir(const char *path);
int fs_symlink(const char *target, const char *path);
int fs_rename(const char *from, const char *to, unsigned int flags);
int fs_link(const char *from, const char *to);
int fs_chmod(const char *path, mode_t mode, fuse_file_info *fi);
int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi);
int fs_truncate(const char *path, off_t size, fuse_file_info *fi);
int fs_open(const char *path, fuse_file_info *fi);
int fs_create(const char *path, mode_t mode, fuse_file_info *fi);
int fs_read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi);
int fs_write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi);
int fs_statfs(const char *path, struct statvfs *st);
int fs_release(const char *path, fuse_file_info *fi);
int fs_fsync(const char *path, int datasync, fuse_file_info *fi);
int fs_setxattr(const char *path, const char *name, const char *value, size_t size, int flags);
int fs_getxattr(const char *path, const char *name, char *value, size_t size);
int fs_listxattr(const char *path, char *list, size_t size);
int fs_removexattr(const char *path, const char *name);
int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, fuse_file_info *fi,
               fuse_readdir_flags flags);
int fs_utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi);
int fs_ioctl(const char *path, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned int flags,
             void *data);
int fs_fallocate(const char *path, int mode, off_t off, off_t len, fuse_file_info *fi);

fuse_operations fs_operations();

}  // namespace tierfs
