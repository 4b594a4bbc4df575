// The pieces of the user-share table that exports and users rely on: a share's settings
// file, NFS file-system ids, the ownership of exported top directories and the service
// directories of docker and libvirt.
#pragma once

#include "state/config.h"

extern const config_table share_config_defaults;

// 1 when a share of that name is in the table; *idx is its index, or shareCount.
int share_idx(const char *name, int *idx = nullptr);
// Writes /boot/config/shares/<name>.cfg from shareX.<idx> (posted plain keys first).
void put_user_share_config(const char *name, int idx);
void put_share_settings();
int assign_NFSFsid();
int get_disk_share_nfs_fsid(int slot);
int get_user_share_nfs_fsid(const char *name, int idx);
// Gives an exported top directory its owner and mode 0777 unless a user chose another.
int set_ownership(const char *path);
// 1 when the directory is usable for a service (created below a mounted volume), else 0.
int make_service_dir(const char *path);

// Saves the settings of a pool slot, installed by the pools' owner; without it a pool
// slot's change stays in memory until the next save.
extern int (*put_pool_settings_fn)(int slot);
