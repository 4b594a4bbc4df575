// The union file system that serves user shares (tierfs): how it is mounted, the four
// control requests the daemon sends it, and the attribute that names a share's volumes.
//
// tierfs runs outside the daemon. A control request is one ioctl on the open /mnt/user
// directory with a fixed 260-byte buffer holding "/" name NUL (for a rename, "/" old NUL
// "/" new NUL); the ioctl's result is the request's result. Every request code is the
// standard encoding of a write of 260 bytes, number 1, of its own type.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char tierfs_program[] = "/usr/libexec/zarvo/tierfs";
inline constexpr char tierfs_options[] = "default_permissions,allow_other,noatime";
inline constexpr char user_mount[] = "/mnt/user";
inline constexpr char user0_mount[] = "/mnt/user0";

inline constexpr size_t tierfs_buffer_size = 260;
using tierfs_buffer = char[tierfs_buffer_size];
inline constexpr unsigned long tierfs_del_share_info_request = _IOW(0xE2, 1, tierfs_buffer);
inline constexpr unsigned long tierfs_mk_share_request = _IOW(0xE3, 1, tierfs_buffer);
inline constexpr unsigned long tierfs_rm_share_request = _IOW(0xE4, 1, tierfs_buffer);
inline constexpr unsigned long tierfs_mv_share_request = _IOW(0xE5, 1, tierfs_buffer);
static_assert(tierfs_del_share_info_request == 0x4104E201);
static_assert(tierfs_mv_share_request == 0x4104E501);

// The command lines that mount /mnt/user0 (the data disks of mask) and /mnt/user (with
// bit 0: the pools too). extra is the user's extra option text, already checked with
// tierfs_extra_ok; remember is a number of seconds.
std::string tierfs_user0_line(uint64_t mask, const char *extra);
std::string tierfs_user_line(uint64_t mask, const char *remember, const char *extra);
// Whether extra option text may go onto a command line as it is: option words only
// (letters, digits, blanks and , = . _ : / + -), nothing the shell would read.
bool tierfs_extra_ok(const char *extra);

// Fills the request buffer with "/" a NUL, and "/" b NUL when b is given. false when the
// names do not fit (nothing is sent then).
bool tierfs_fill_buffer(tierfs_buffer &buf, const char *a, const char *b);

// The control requests; each 0 or -1 (errno set, an error line logged).
// Forgets what tierfs knows of the share: its settings are read again.
int tierfs_del_share_info(const char *name);
// On 0 the share is a directory atop /mnt/user.
int tierfs_mk_share(const char *name);
// On 0 the share is gone; otherwise it is untouched (it holds files, say).
int tierfs_rm_share(const char *name);
// On 0 the share is reachable under the new name only.
int tierfs_mv_share(const char *old_name, const char *new_name);
