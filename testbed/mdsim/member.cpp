/*
 * Opens a member, a block device or regular file, as a window of size bytes starting at offset,
 * then reads, writes and flushes inside that window, counting operations and errors. member_open
 * must come first and replaces whatever the member held. Reads past the window return zeros and
 * writes there are dropped, so a smaller member behaves as if padded with zeros. member_counters
 * prefers the kernel's block statistics while the device name still has the same numbers.
 */
#include "member.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace mdsim {

int member_open(const std::string &path, uint64_t offset, uint64_t size, member &m) {
  unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return -errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  uint64_t total = 0;
  bool blk = S_ISBLK(st.st_mode);
  if (blk) {
    if (ioctl(fd.get(), BLKGETSIZE64, &total) != 0) return -errno;
  } else if (S_ISREG(st.st_mode)) {
    total = static_cast<uint64_t>(st.st_size);
  } else {
    return -ENODEV;
  }
  // Written as a subtraction so offset + size cannot wrap; offset 1 MiB with size 3 MiB needs a
  // total of at least 4 MiB, else ENOSPC.
  if (offset > total || size > total - offset) return -ENOSPC;
  bool direct = false;
  if (blk) {
    int lbs = 512;
    // If the ioctl fails, lbs stays 512.
    ioctl(fd.get(), BLKSSZGET, &lbs);
    // O_DIRECT is used only when offset and size are whole logical sectors; otherwise, or if the
    // reopen fails, the buffered descriptor stays.
    if (lbs > 0 && offset % lbs == 0 && size % lbs == 0 && lbs <= 4096) {
      unique_fd dfd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT));
      if (dfd) {
        fd = std::move(dfd);
        direct = true;
      }
    }
  }
  // The old descriptor is closed only after the new one is ready, so every failed open leaves m as
  // it was.
  member_close(m);
  m.fd = std::move(fd);
  m.direct = direct;
  m.offset = offset;
  m.size = size;
  m.rdev = blk ? st.st_rdev : 0;
  m.name = path.substr(path.find_last_of('/') + 1);
  m.reads = m.writes = m.errors = 0;
  return 0;
}

void member_close(member &m) { m.fd.reset(); }

int member_read(member &m, uint64_t off, uint8_t *buf, size_t len) {
  size_t in = 0;
  // Only the part inside the window is read: size 1000, off 900 and len 200 read 100 bytes and
  // zero the other 100.
  if (off < m.size) in = static_cast<size_t>(std::min<uint64_t>(len, m.size - off));
  size_t done = 0;
  while (done < in) {
    ssize_t r = pread(m.fd.get(), buf + done, in - done, static_cast<off_t>(m.offset + off + done));
    if (r < 0 && errno == EINTR) continue;
    // A read that returns nothing before the count is reached counts as an error, reported as EIO.
    if (r <= 0) {
      m.errors++;
      return r < 0 ? -errno : -EIO;
    }
    done += static_cast<size_t>(r);
  }
  // One read is counted per call that touched the member, however many preads it took.
  if (in) m.reads++;
  memset(buf + in, 0, len - in);
  return 0;
}

int member_write(member &m, uint64_t off, const uint8_t *buf, size_t len) {
  size_t in = 0;
  // Bytes beyond the window are neither written nor reported as an error.
  if (off < m.size) in = static_cast<size_t>(std::min<uint64_t>(len, m.size - off));
  size_t done = 0;
  while (done < in) {
    ssize_t w =
        pwrite(m.fd.get(), buf + done, in - done, static_cast<off_t>(m.offset + off + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      m.errors++;
      return w < 0 ? -errno : -EIO;
    }
    done += static_cast<size_t>(w);
  }
  if (in) m.writes++;
  return 0;
}

int member_sync(member &m) {
  if (m.fd && fdatasync(m.fd.get()) != 0) return -errno;
  return 0;
}

void member_counters(const member &m, uint64_t &reads, uint64_t &writes) {
  reads = m.reads;
  writes = m.writes;
  // A regular file keeps the counts kept here.
  if (!m.rdev) return;
  char path[320];
  snprintf(path, sizeof path, "/sys/block/%s/dev", m.name.c_str());
  unique_file f(fopen(path, "re"));
  if (!f) return;
  unsigned maj = 0, min = 0;
  // The name must still carry this member's device numbers, so the statistics of another device
  // under that name are never used.
  bool same = fscanf(f.get(), "%u:%u", &maj, &min) == 2 && makedev(maj, min) == m.rdev;
  f.reset();
  if (!same) return;
  snprintf(path, sizeof path, "/sys/block/%s/stat", m.name.c_str());
  f.reset(fopen(path, "re"));
  if (!f) return;
  unsigned long long r[5];
  // In the sysfs stat line, field 1 is reads completed and field 5 is writes completed.
  if (fscanf(f.get(), "%llu %llu %llu %llu %llu", &r[0], &r[1], &r[2], &r[3], &r[4]) == 5) {
    reads = r[0];
    writes = r[4];
  }
}

}  // namespace mdsim
