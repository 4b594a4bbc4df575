// Disk encryption: LUKS volumes on partition 1 of a slot (for array data slots, on the
// array device the md driver provides), opened, closed, formatted and erased with
// cryptsetup.
//
// A slot's LUKS state is published as diskLuksState.<n> (codes below). While its volume
// is open, diskNameMapped.<n> is "mapper/" followed by diskName.<n>: the mapping is named
// after the device itself. The key is either the web GUI's passphrase in luksKey
// (base64url) or the key file named by luksKeyfile; the passphrase reaches cryptsetup on
// its standard input and never appears in an informational log line or in a file.
//
//   0 "Volume not encrypted"       1 "Encrypted volume present"
//   2 "Missing encryption key"     3 "Wrong encryption key"
//   4 "LUKS error 3"  5 "LUKS error 4"  6 "LUKS error 5"   other "LUKS unknown error"
//
// Everything here runs with the state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// 0 when luksKey holds a passphrase, else 1 when luksKeyfile names a regular file, else 2.
int luks_key_type();
// The bytes a base64url luksKey value gives cryptsetup on its standard input: the decoded
// passphrase up to its first NUL, ended by a newline. `out` needs
// luks_passphrase_room(strlen(encoded)) bytes; returns the number of bytes to write.
size_t luks_passphrase_room(size_t encoded_len);
size_t luks_passphrase_input(unsigned char *out, const char *encoded);
// Runs the formatted command with the key: the passphrase on standard input (quiet, the
// log line shows the command only) or " --key-file=<file>" appended (logged), with the key
// file's real path. The exit status, or -1 when no key is available (nothing run); a key
// file reached through a directory that a user other than root can write is none (a log
// line says so).
int shcmd_luks_key(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The key of shcmd_luks_key, made ready once for several commands: type 0 (the passphrase's
// bytes for the tool's standard input, wiped when this ends), 1 (the key file's checked real
// path) or 2 (none, or a refused one: logged as above).
struct luks_key_input {
  int type = 2;
  std::vector<unsigned char> bytes;
  std::string file;
  luks_key_input() = default;
  luks_key_input(luks_key_input &&) = default;
  luks_key_input(const luks_key_input &) = delete;
  luks_key_input &operator=(const luks_key_input &) = delete;
  ~luks_key_input();
};
luks_key_input prepare_luks_key();
// Runs the command with a prepared key, as shcmd_luks_key does; touches no variable, so
// commands may run side by side. -1 without a key.
int run_luks_key(const luks_key_input &key, const std::string &command);
// The state of a partition that does (1) or does not (0) hold a LUKS header.
int luks_retval(int is_luks);
// The state of /dev/<name> as cryptsetup isLuks finds it.
int device_luks_state(const char *name);
// device_luks_state of each name, the probes side by side.
std::vector<int> device_luks_states(const std::vector<std::string> &names);
const char *luks_status_text(int state);

// Opens the slot's volume when it is encrypted; publishes and returns the state. luksOpen's
// own status tells a device without a LUKS volume (state 0). The device's header, read in
// place, spares the tool a device without one; without a key nothing runs: a volume whose
// mapping exists already is open (1), any other gets luks_retval's state.
int disk_luksOpen(int slot);
// disk_luksOpen for each slot, side by side (see luks_open_width); then, in the slots'
// order, each one's log lines, its state published and after(slot, state).
void disk_luksOpen_each(const std::vector<int> &slots,
                        const std::function<void(int slot, int state)> &after);
// The luksOpen exit status (or -1 for no key) as a LUKS state code.
int luks_open_state(int rc);
// What a device's LUKS header says, read in place: whether it is one (LUKS1 or LUKS2), and
// the largest memory cost (KiB) and thread count of its keyslots' key derivations (0 for
// pbkdf2 and LUKS1).
struct luks_header {
  bool luks = false;
  uint64_t memory_kib = 0;
  unsigned threads = 0;
};
luks_header read_luks_header(const char *path);
// How many of `count` volumes to open at once on `cores` cores, when the costliest key
// derivation among them is `most` and `available_kib` of memory is free.
size_t luks_open_width(size_t count, unsigned cores, const luks_header &most,
                       uint64_t available_kib);
// The memory free for new work (MemAvailable), in KiB.
uint64_t available_memory_kib();
// Closes the slot's mapping: 0 when nothing was mapped, else the published state.
int disk_luksClose(int slot);
// disk_luksClose for each slot with an open mapping, side by side; log lines and states in
// the slots' order.
void disk_luksClose_each(const std::vector<int> &slots);
// Formats the slot's device as a LUKS volume and opens it: the state, or -1 when the old
// mapping could not be closed.
int disk_luksFormat(int slot);
// Wipes every signature (the LUKS header with it) off the slot's device: 0, 1 when wipefs
// failed, -1 when the old mapping could not be closed.
int disk_luksErase(int slot);
// Publishes diskNameMapped.<n> from whether /dev/mapper/<diskName> exists; 1 when it does.
int put_diskNameMapped(int slot);

// The cmdCryptsetup command: a cryptsetup argument list such as "luksOpen /dev/md1p1 md1p1".
// An argument list holding anything but letters, digits, spaces and "-_./:=,+@" is refused
// with an error line and runs nothing. The device named first by "/dev/" passes danger
// (naming the boot device that way ends the daemon); any other argument that resolves to
// the boot device or its partition 1, or that is reached through a directory other users can
// write, refuses the list with a log line and runs nothing. The tool gets each path as the
// real path that was checked. Always 0, so the dispatcher refreshes the status.
int cmdCryptsetup(const char *value);
// The checks of cmdCryptsetup, on their own. Whether the list holds only characters to
// which no shell gives a meaning of its own:
bool plain_cryptsetup_arguments(const char *value);
// The first word of the list that names the boot device (flashDevice) or its partition 1
// once resolved from the working directory as cryptsetup would resolve it (links, "//",
// "..", relative paths, another node with the same numbers), as a word, an option's value
// after "=" or a value attached to a short option ("-d/x", "-qd=/x"); empty when none does.
std::string boot_device_argument(const char *value);
// The list as the tool gets it: every word that names a path from "/" (or, for an option,
// its value) replaced by the real path, walked name by name as the kernel walks it, that was
// checked. A word that names the boot device, that is reached through a directory that a
// user other than root can write (such as /tmp: the user could swap it before the tool
// opens it), or whose real path holds other characters than the list may, refuses the list:
// `refused` says which word and why, and the result is empty. `refused` is empty otherwise.
std::string checked_cryptsetup_arguments(const char *value, std::string *refused);
