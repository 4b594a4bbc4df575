// Arbitrary bytes as a device's first sector, the one piece of a disk the daemon reads to
// decide whether it may write a layout: the classifier that tells our own MBR layouts, a
// blank disk and a GPT's protective MBR from anything else, and the sizes of partition 1.
//
// Input: 8 bytes of device size in logical sectors (little-endian, kept below 2^48, more
// than any disk), then the sector (zero-filled to 512 bytes), held in a buffer of exactly
// 512 bytes so a read beyond the sector is caught.
//
// Checks beyond the sanitizers:
// - what is taken for one of our layouts is exactly the MBR we would write for it, and a
//   blank disk has nothing before the partition table;
// - every layout we write is classified back as itself, at this size;
// - partition 1 is never larger than the device, at either sector size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/partition.h"

namespace {

constexpr size_t sector_bytes = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint64_t sectors = 0;
  for (int i = 7; i >= 0; i--) sectors = sectors << 8 | data[i];
  sectors &= (uint64_t{1} << 48) - 1;
  std::vector<unsigned char> sector(sector_bytes);
  memcpy(sector.data(), data + 8, size - 8 < sector_bytes ? size - 8 : sector_bytes);

  unsigned char t[mbr_buffer_size];
  int code = 0;
  switch (classify_first_sector(sector.data(), sectors, &code)) {
    case sector_mbr:
      if (code != 1 && code != 2 && code != 4) abort();
      mbr_template(t, 0x83, static_cast<uint32_t>(layout_start(code)), sectors);
      if (memcmp(t + 446, sector.data() + 446, sector_bytes - 446) != 0) abort();
      break;
    case sector_factory_erased:
      for (size_t i = 0; i < 446; i++)
        if (sector[i]) abort();
      break;
    case sector_protective_gpt:
      if (sector[450] != 0xEE) abort();
      break;
    case sector_unknown:
      break;
  }

  for (int want : {1, 2, 4}) {
    mbr_template(t, 0x83, static_cast<uint32_t>(layout_start(want)), sectors);
    if (classify_first_sector(t, sectors, &code) != sector_mbr || code != want) abort();
  }
  mbr_template(t, 0xEE, 1, sectors);
  if (classify_first_sector(t, sectors, &code) != sector_protective_gpt) abort();

  for (uint64_t sector_size : {512, 4096}) {
    for (int c = 0; c <= 6; c++)
      if (layout_size_kib(c, sectors, sector_size) * 1024 > sectors * sector_size) abort();
    int d = default_layout(sector_size, sectors, data[0] & 1);
    if (!layout_text(d)) abort();
    if (int g = gpt_layout_of(layout_size_kib(3, sectors, sector_size), sectors, sector_size);
        g != 0 && g != 3 && g != 5)
      abort();
  }
  return 0;
}
