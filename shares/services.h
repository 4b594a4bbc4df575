// Service control and system settings: samba, the NFS server, Avahi, docker and libvirt
// kept in step with the array and the settings through their init scripts; server name,
// management ports and certificate, domain membership, date and time, the shuttle.
#pragma once

#include <string>

// The two domains whose certificates the provisioning service owns: a LOCAL_TLD under
// either keeps the management settings as they are.
inline constexpr const char *reserved_domains[] = {"zarvo.net", "zarvo-direct.net"};

// Set by a stop from the moment it took the services down until it brings them back: a
// request served while the stop waits for a busy volume (a status post, a share edit) must
// not start them again under it. restart_services then leaves them to the stop's end,
// which generates every configuration afresh. Under the state lock.
extern bool services_held;
int restart_services();
// For a daemon restarted under running services: regenerates the exports and starts what
// should run and does not, stops what runs and should not, and reloads a running service
// only when its generated configuration changed. Posts no event. 0.
int adopt_services();
int stop_services();
void signal_smb(int run);
void signal_nfsd(int run);
void signal_avahi(int run);
void signal_docker(int run);
void signal_libvirt(int run);
int docker_enabled();
int libvirt_enabled();
int docker_attach_image();
int libvirt_attach_image();
// How the browser reached us: 0 loopback, 1 by address, 2 by NGINX_LANNAME, 3 by
// NGINX_LANMDNS, 4 by another name (a certificate's).
int host_format(const char *name, const char *addr);
// The host name a server name becomes: every character other than a letter, digit, "-"
// or "." is a "-".
std::string host_name_of(const char *name);

int changeShare(const char *value);
int changeShuttle(const char *value);
int cmdStartShuttle(const char *value);
int cmdStopShuttle(const char *value);
int changeNames(const char *value);
int changePorts(const char *value);
int cmdJoinDomain(const char *value);
int cmdLeaveDomain(const char *value);
int setDateTime(const char *value);
// Renews the management certificate when there is one, and the web server takes it up.
void provision_step();
// The thread body: a minute after start, then once a day, a provision_step.
void pprovision();
