// The commands that edit the export settings of the boot device, a volume or a user
// share: SMB security and access lists, NFS security and host lists. Each ends with a
// service restart, so the exports follow at once.
#pragma once

int changeShareSecurity(const char *value);
int changeShareSecurityNFS(const char *value);
int changeShareAccess(const char *value);
int changeShareAccessNFS(const char *value);
