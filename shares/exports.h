// Exports: the SMB share definitions, the NFS exports table and the Avahi SMB service
// description, generated whole from the export settings of the boot device, the mounted
// volumes and the user shares.
//
// No stored value adds a line to a generated file: a line break or other control
// character in a comment, list, host list or name is written as a blank, and a trailing
// backslash, which would continue the line, is dropped.
#pragma once

#include <cstdio>
#include <string>

inline constexpr char smb_shares_conf[] = "/etc/samba/smb-shares.conf";
inline constexpr char nfs_exports[] = "/etc/exports";
inline constexpr char avahi_smb_service[] = "/tmp/orvan/smb.service";

// Rebuilds the generated files for the enabled protocols and sets diskExportable.<n>,
// shareSMBCount and shareNFSCount.
void generate_shares(int smb, int ads, int nfs);
// The same into open files (either may be null: that protocol is off); the caller puts the
// files in place. /etc/exports' own lines come first, from the caller.
void generate_shares_to(FILE *smb_f, FILE *nfs_f, int smb, int ads);
// Appends one SMB section to f. volsizelimit, security, fruit and extra may be null
// (see the callers for what each means). 1 written, 0 not (a write error, logged).
int list_share_smb(FILE *f, const char *path, const char *name, const char *comment,
                   const char *browseable, const char *volsizelimit, const char *security,
                   const char *read_list, const char *write_list, const char *case_sensitive,
                   const char *fruit, const char *extra);
// Appends one NFS line to f. 1 written; 0 for a "private" export without hosts, which
// would otherwise be open to every host.
int add_nfs_export(FILE *f, const char *path, const char *security, const char *host_list,
                   int fsid);
// Writes the Avahi SMB service file. 0, or -1 when it cannot be written.
int write_avahi_smb_service();
int write_avahi_smb_service_to(FILE *f);
// The names of the users whose posted userAccess.<n> is `access`, comma-separated.
std::string malloc_user_list(const char *access);

// `text` with every control character (a line break above all) as a blank and without the
// trailing backslashes that would continue its line onto the next one.
std::string one_line(const char *text);
