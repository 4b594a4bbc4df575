// The slots' colours. See colour.h.
#include "array/colour.h"

#include <cstring>

#include "devices/inventory.h"
#include "state/var.h"

namespace {

struct slot_colour {
  const char *colour;
  bool powered;  // whether the device's spin state decides the mode
};

// Maps a slot's rdevStatus to its colour: a missing status or DISK_NP is grey and unpowered, a
// missing disabled disk is grey on a parity slot and red elsewhere, and a present status not in
// the table falls back to red.
slot_colour colour_of(const char *status, int slot) {
  if (!status || strcmp(status, "DISK_NP") == 0) return {"grey", false};
  if (strcmp(status, "DISK_NP_DSBL") == 0)
    return {is_parity_slot(slot) ? "grey" : "red", false};
  if (strcmp(status, "DISK_NP_MISSING") == 0) return {"red", false};
  static constexpr struct {
    const char *status, *colour;
  } present[] = {{"DISK_OK", "green"},   {"DISK_NEW", "blue"},  {"DISK_INVALID", "yellow"},
                 {"DISK_DSBL", "red"},   {"DISK_DSBL_NEW", "blue"}};
  for (const auto &p : present)
    if (strcmp(status, p.status) == 0) return {p.colour, true};
  return {"red", true};
}

}  // namespace

int get_statistics() {
  // The array shows yellow only when more than one member is invalid, and its mode is always on.
  put_var("mdColor=%s-%s", get_var_int("mdNumInvalid") > 1 ? "yellow" : "green", "on");
  for (int slot = 0; slot < slot_count; slot++) {
    slot_colour c = colour_of(get_var("rdevStatus.%i", slot), slot);
    const char *mode = "off";
    if (c.powered) {
      const device *d = device_in_slot(slot);
      // A slot without a device counts as spinning.
      bool spun_down = d && !d->spun_up;
      // Only a slot with a present disk blinks when spun down and gets a spun-down flag and a
      // temperature; the others stay off.
      mode = spun_down ? "blink" : "on";
      put_var("rdevSpundown.%i=%d", slot, spun_down ? 1 : 0);
      if (d && d->temp_known)
        put_var("rdevTemp.%i=%d", slot, d->temp);
      else
        put_var("rdevTemp.%i=*", slot);
    }
    put_var("diskColor.%i=%s-%s", slot, c.colour, mode);
  }
  return 0;
}
