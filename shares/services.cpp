// Service control and system settings. See services.h.
//
// Every service is driven through its init script; whether one runs is its status
// command's exit status, so a restart starts what should run and is not running, reloads
// what runs, and stops what runs but should not.
#include "shares/services.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shares/exports.h"
#include "shares/hooks.h"
#include "shares/user_shares.h"
#include "state/config.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

constexpr const char *docker_manager = "/usr/local/orvan/plugins/panora.docker.manager/scripts";
constexpr const char *vm_manager = "/usr/local/orvan/plugins/panora.vm.manager/scripts";
// Run by the Provision action of changePorts and by the daily provision_step.
constexpr const char *issue_cert = "/usr/bin/php -f /usr/local/orvan/webGui/include/issue_cert.php";

// Goes through the installed hook, so in tests nothing is signalled.
void nginx(const char *action) { shares_hooks.signal_nginx(action); }

// A path or size setting counts only when present and shorter than 260 characters.
const char *short_setting(const char *key) {
  // The key goes through "%s" so a percent sign in it is not read as a format. A 260-character
  // value counts as unset, like an empty one.
  const char *v = get_var("%s", key);
  return v && *v && strlen(v) < 260 ? v : nullptr;
}

// An image size goes on a command line as a word: digits with an optional unit.
bool plain_size(const char *s) {
  // Examples: "20G" and "512" pass; "20GB", "G" and "" fail.
  size_t n = strspn(s, "0123456789");
  if (n == 0) return false;
  return s[n] == '\0' || (strchr("KMGTkmgt", s[n]) && s[n + 1] == '\0');
}

// Examples: "/mnt/a/docker.img" gives "/mnt/a"; "/docker.img" and "docker.img" both give "/".
std::string dir_of(const char *path) {
  std::string p = path;
  size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Requires fsState to contain "Start" and startMode to be exactly "Normal"; a missing fsState
// counts as not started.
bool started_normally() {
  const char *fs = get_var("fsState");
  return fs && strstr(fs, "Start") && var_is("startMode", "Normal");
}

void set_join_status() {
  // net is run only under ADS security; otherwise the status is "Not joined" without a test.
  bool joined = var_is("SECURITY", "ads") && shcmd_test("/usr/bin/net ads testjoin -P") == 0;
  put_var("joinStatus=%s", joined ? "Joined" : "Not joined");
}

// A host for a redirect is written into a script: only a host name's or address's
// characters may reach it.
bool plain_host(const char *h) {
  // Letters, digits and - . : [ ] _ only, so a bracketed IPv6 literal such as "[fe80::1]" passes
  // and "a b" fails.
  if (!*h) return false;
  for (const char *p = h; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("-.:[]_", *p)) return false;
  return true;
}

void redirect(const char *scheme, const char *host, const char *port) {
  // The port must be a non-empty run of digits; anything else leaves the browser where it is.
  if (!plain_host(host) || strspn(port, "0123456789") != strlen(port) || !*port) {
    INFO("redirect: not a plain host and port: %s", host);
    return;
  }
  shares_hooks.replace_origin(scheme, host, port);
}

// Runs "net ads join|leave -U login" with the password on standard input: net reads it
// from the descriptor PASSWD_FD names, so it never shows in an argument list.
void net_ads(const char *verb) {
  // The login is copied so argv can point at writable characters.
  std::string login = NEED_VAR("DOMAIN_LOGIN");
  const char *pw = NEED_VAR("DOMAIN_PASSWD");
  std::string input = pw;
  char *argv[] = {const_cast<char *>("/usr/bin/env"),
                  const_cast<char *>("PASSWD_FD=0"),
                  const_cast<char *>("/usr/bin/net"),
                  const_cast<char *>("ads"),
                  const_cast<char *>(verb),
                  const_cast<char *>("-U"),
                  login.data(),
                  nullptr};
  INFO("shcmd (%d): /usr/bin/net ads %s -U '%s' (password on standard input)",
       next_command_number(), verb, shell_quote(login.c_str()));
  run_with_input(argv, input.data(), input.size());
  // Both the stdin copy and the stored value are wiped once net has read the password.
  explicit_bzero(input.data(), input.size());
  explicit_bzero(const_cast<char *>(pw), strlen(pw));
  sleep(2);
  // Blanked before put_ident writes the settings, so the password is not stored with them.
  put_var("DOMAIN_PASSWD=");
  put_ident();
}

}  // namespace

// Every byte other than a letter, digit, '-' or '.' becomes '-'; e.g. "my server_1" gives
// "my-server-1".
std::string host_name_of(const char *name) {
  std::string h = name;
  for (char &c : h)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '-';
  return h;
}

// While set, restart_services does nothing; adopt_services does not look at it.
bool services_held = false;

// Files are generated before any service is signalled, so a service that starts or reloads reads
// the new configuration; containers and VMs follow the network services.
int restart_services() {
  if (services_held) {
    INFO("restart_services: the array is stopping: the services start when it has stopped");
    return 0;
  }
  // smb and ads are two values of one setting, so at most one is set.
  int smb = var_is("shareSMBEnabled", "yes");
  int ads = var_is("shareSMBEnabled", "ads");
  int nfs = var_is("shareNFSEnabled", "yes");
  int avahi = var_is("shareAvahiEnabled", "yes");
  set_progress("Starting services...");
  generate_shares(smb, ads, nfs);
  refresh_state_files("svcs_restarting");
  signal_smb(smb || ads);
  signal_nfsd(nfs);
  signal_avahi(avahi);
  refresh_state_files("svcs_restarted");
  signal_docker(docker_enabled());
  signal_libvirt(libvirt_enabled());
  return 0;
}

// Runs in the reverse order of restart_services, VMs and containers first; Avahi keeps running
// when it is enabled.
int stop_services() {
  set_progress("Stopping services...");
  signal_libvirt(0);
  signal_docker(0);
  refresh_state_files("stopping_svcs");
  signal_smb(0);
  signal_nfsd(0);
  if (!var_is("shareAvahiEnabled", "yes")) signal_avahi(0);
  return 0;
}

namespace {

// An unreadable file gives "", so it compares equal to an empty file.
std::string file_text(const char *path) {
  std::string text;
  unique_file f(fopen(path, "re"));
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  return text;
}

// signal_smb, with a running samba reloaded only when `reload` says its configuration
// changed.
void smb_to(int run, bool reload) {
  // Each branch compares what runs with what should run: reload, stop, start, or nothing when it
  // neither runs nor should.
  bool running = shcmd_test("/etc/rc.d/rc.samba status &> /dev/null") == 0;
  if (running && run) {
    if (reload) shcmd("/etc/rc.d/rc.samba reload");
    // Copies the service file only when it differs, so Avahi does not see an unchanged file
    // rewritten.
    shcmd_test(
        "cmp -s /tmp/orvan/smb.service /etc/avahi/services/smb.service || "
        "cp /tmp/orvan/smb.service /etc/avahi/services/smb.service");
  } else if (running) {
    shcmd("/etc/rc.d/rc.samba stop");
    // Removing the file stops Avahi from announcing SMB.
    shcmd("rm -f /etc/avahi/services/smb.service");
  } else if (run) {
    shcmd("/etc/rc.d/rc.samba start");
    shcmd("cp /tmp/orvan/smb.service /etc/avahi/services/smb.service");
  }
  // Refreshed after every branch, so joinStatus also follows a stop.
  set_join_status();
}

void nfsd_to(int run, bool reload) {
  bool running = shcmd_test("/etc/rc.d/rc.nfsd status &> /dev/null") == 0;
  if (running && run) {
    // Rereads /etc/exports into the running NFS server.
    if (reload) shcmd("exportfs -ra");
  } else if (running)
    shcmd("/etc/rc.d/rc.nfsd stop");
  else if (run)
    shcmd("/etc/rc.d/rc.nfsd start");
}

void avahi_to(int run, bool reload) {
  bool running = shcmd_test("/etc/rc.d/rc.avahidaemon status > /dev/null") == 0;
  if (running && run) {
    if (reload) shcmd("/etc/rc.d/rc.avahidaemon reload");
  } else if (running) {
    // The DNS configuration daemon is stopped before the Avahi daemon and started after it.
    shcmd("/etc/rc.d/rc.avahidnsconfd stop");
    shcmd("/etc/rc.d/rc.avahidaemon stop");
  } else if (run) {
    shcmd("/etc/rc.d/rc.avahidaemon start");
    shcmd("/etc/rc.d/rc.avahidnsconfd start");
  }
}

}  // namespace

// These always reload a running service; only adopt_services reloads selectively.
void signal_smb(int run) { smb_to(run, true); }
void signal_nfsd(int run) { nfsd_to(run, true); }
void signal_avahi(int run) { avahi_to(run, true); }

// Takes over services already running: a service is reloaded only when regenerating changed its
// file. Unlike restart_services it neither checks services_held nor refreshes state files.
int adopt_services() {
  int smb = var_is("shareSMBEnabled", "yes");
  int ads = var_is("shareSMBEnabled", "ads");
  int nfs = var_is("shareNFSEnabled", "yes");
  int avahi = var_is("shareAvahiEnabled", "yes");
  // Snapshots are taken before generate_shares rewrites the files.
  std::string smb_before = file_text(smb_shares_conf), nfs_before = file_text(nfs_exports);
  std::string avahi_before = file_text(avahi_smb_service);
  generate_shares(smb, ads, nfs);
  bool smb_changed = file_text(smb_shares_conf) != smb_before;
  bool nfs_changed = file_text(nfs_exports) != nfs_before;
  bool avahi_changed = file_text(avahi_smb_service) != avahi_before;
  INFO("services: taken over as they run%s%s%s", smb_changed ? "; samba reloaded" : "",
       nfs_changed ? "; exports reloaded" : "", avahi_changed ? "; avahi reloaded" : "");
  smb_to(smb || ads, smb_changed);
  nfsd_to(nfs, nfs_changed);
  avahi_to(avahi, avahi_changed);
  signal_docker(docker_enabled());
  signal_libvirt(libvirt_enabled());
  return 0;
}

int docker_enabled() {
  // The config script runs even when the array is not started.
  shcmd_test("%s/dockerconfig", docker_manager);
  if (!started_normally()) return 0;
  read_settings_of_user("/boot/config/docker.cfg");
  return var_is("DOCKER_ENABLED", "yes");
}

int docker_attach_image() {
  const char *image = short_setting("DOCKER_IMAGE_FILE");
  if (!image) {
    INFO("docker: no image file specified");
    return 0;
  }
  const char *size = short_setting("DOCKER_IMAGE_SIZE");
  size_t digits = 0;
  // Example: "0G" has a leading number of 0 and is refused as zero, while "20GB" passes this test
  // but fails plain_size below.
  if (!size || leading_number(size, &digits).value_or(0) == 0) {
    INFO("docker: image file size is zero");
    return 0;
  }
  if (!plain_size(size)) {
    INFO("docker: invalid image file size: %s", size);
    return 0;
  }
  std::string img = image, sz = size;
  // The image's directory and any config path must exist before attaching; any failure returns 0
  // and Docker is not started.
  if (!make_service_dir(dir_of(img.c_str()).c_str())) return 0;
  if (const char *config = short_setting("DOCKER_APP_CONFIG_PATH"))
    if (!make_service_dir(std::string(config).c_str())) return 0;
  // The image path is quoted for the shell; the size has already passed plain_size.
  if (shcmd("/usr/local/sbin/vdisk_attach '%s' /var/lib/docker %s", shell_quote(img.c_str()),
            sz.c_str()) != 0)
    return 0;
  shcmd_test("%s/docker_init", docker_manager);
  return 1;
}

void signal_docker(int run) {
  bool running = shcmd_test("/etc/rc.d/rc.docker status > /dev/null") == 0;
  if (running && !run) {
    refresh_state_files("stopping_docker");
    shcmd("/etc/rc.d/rc.docker stop");
    // The lazy unmount is done only when the image is mounted.
    if (shcmd_test("/bin/mountpoint -q /var/lib/docker") == 0)
      shcmd("umount --lazy /var/lib/docker");
  } else if (!running && run && docker_attach_image()) {
    shcmd("/etc/rc.d/rc.docker start");
    // If Docker fails to come up, its image is unmounted again rather than left attached.
    if (shcmd_test("/etc/rc.d/rc.docker status") != 0)
      shcmd("umount /var/lib/docker");
    else
      refresh_state_files("docker_started");
  }
}

int libvirt_enabled() {
  shcmd_test("%s/libvirtconfig", vm_manager);
  if (!started_normally()) return 0;
  // Loads the LIBVIRT_ settings read below from domain.cfg.
  read_tokens("/boot/config/domain.cfg", "LIBVIRT_");
  return var_is("LIBVIRT_SERVICE", "enable");
}

int libvirt_attach_image() {
  const char *image = short_setting("LIBVIRT_IMAGE_FILE");
  const char *size = short_setting("LIBVIRT_IMAGE_SIZE");
  const char *domains = short_setting("LIBVIRT_DOMAINDIR");
  // Image, size and domain directory are all required; the media directory is optional.
  if (!image || !size || !domains || !plain_size(size)) return 0;
  std::string img = image, sz = size, dom = domains;
  std::string media = or_empty(short_setting("LIBVIRT_MEDIADIR"));
  if (!make_service_dir(dir_of(img.c_str()).c_str()) || !make_service_dir(dom.c_str()) ||
      (!media.empty() && !make_service_dir(media.c_str())))
    return 0;
  if (shcmd("/usr/local/sbin/vdisk_attach '%s' /etc/libvirt %s", shell_quote(img.c_str()),
            sz.c_str()) != 0)
    return 0;
  shcmd_test("%s/libvirt_init", vm_manager);
  return 1;
}

void signal_libvirt(int run) {
  bool running = shcmd_test("/etc/rc.d/rc.libvirt status") == 0;
  if (!running && run && libvirt_attach_image()) {
    shcmd("/etc/rc.d/rc.libvirt start");
    if (shcmd_test("/etc/rc.d/rc.libvirt status") != 0)
      shcmd("umount /etc/libvirt");
    else
      refresh_state_files("libvirt_started");
  } else if (running && !run) {
    refresh_state_files("stopping_libvirt");
    shcmd("/etc/rc.d/rc.libvirt stop");
    // The image is unmounted right after the stop.
    shcmd("umount /etc/libvirt");
  }
}

int host_format(const char *name, const char *addr) {
  // Codes: 0 loopback, 1 reached by address, 2 by the LAN name, 3 by the mDNS name, 4 by any other
  // name; the names compare case-insensitively.
  if (strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0) return 0;
  if (strcmp(name, addr) == 0) return 1;
  if (strcasecmp(name, var_text("NGINX_LANNAME").c_str()) == 0) return 2;
  if (strcasecmp(name, var_text("NGINX_LANMDNS").c_str()) == 0) return 3;
  return 4;
}

int changeShare(const char *) {
  // Any other SMB mode leaves SECURITY as it was.
  if (var_is("shareSMBEnabled", "yes")) put_var("SECURITY=user");
  if (var_is("shareSMBEnabled", "ads")) put_var("SECURITY=ads");
  put_ident();
  put_share_settings();
  restart_services();
  return 0;
}

int changeShuttle(const char *) {
  put_share_settings();
  return 0;
}

int cmdStartShuttle(const char *) {
  // Run in the background, so the call returns without waiting.
  shcmd("/usr/local/sbin/shuttle start %s &", shuttle_output());
  return 0;
}

int cmdStopShuttle(const char *) {
  shcmd("/usr/local/sbin/shuttle stop");
  return 0;
}

int changeNames(const char *) {
  const char *name = get_var("server_name"), *addr = get_var("server_addr");
  if (!name || !addr) return 0;
  // Taken before anything is renamed, so it records how the browser reached the old name.
  int code = host_format(name, addr);
  stop_services();
  // The host name is made here, not by the shell: nothing of NAME reaches a command line
  // but the name's own safe characters.
  std::string host = host_name_of(or_empty(get_var("NAME")));
  // An empty name or one starting with '-' (which hostname would read as an option) is not
  // applied.
  if (!host.empty() && host[0] != '-')
    shcmd("hostname '%s'", host.c_str());
  else
    INFO("changeNames: not a host name: %s", host.c_str());
  // /etc/hostname and /etc/hosts are rebuilt from the short name just set.
  shcmd("hostname -s >/etc/hostname");
  shcmd("echo '# Generated' >/etc/hosts");
  shcmd("echo 127.0.0.1 $(hostname -s) localhost >>/etc/hosts");
  put_ident();
  put_share_settings();
  shcmd("/etc/rc.d/rc.rsyslogd restart");
  restart_services();
  nginx("reload");
  if (code == 2 || code == 3) {
    // The reload has reread nginx's names: the browser follows to the new one of the kind
    // it came by.
    bool ssl = var_is("NGINX_USESSL", "yes");
    std::string h = or_empty(get_var(code == 2 ? "NGINX_LANNAME" : "NGINX_LANMDNS"));
    std::string port = or_empty(get_var(ssl ? "PORTSSL" : "PORT"));
    redirect(ssl ? "https" : "http", h.c_str(), port.c_str());
  }
  return 0;
}

int changePorts(const char *value) {
  const char *name = get_var("server_name"), *addr = get_var("server_addr");
  if (!name || !addr) return 0;
  const char *tld = or_empty(get_var("LOCAL_TLD"));
  // A TLD containing any reserved domain reloads the stored identity and applies nothing.
  for (const char *reserved : reserved_domains) {
    if (strstr(tld, reserved)) {
      get_ident();
      return 0;
    }
  }
  int code = host_format(name, addr);
  std::string server = name, address = addr;
  auto nginx_var = [](const char *key) { return std::string(or_empty(get_var("%s", key))); };
  if (strcmp(value, "Apply") == 0) {
    put_ident();
    nginx("reload");
    std::string scheme, host;
    // Reached over loopback: plain http to the same host.
    if (code == 0) {
      scheme = "http";
      host = server;
    } else if (code <= 3) {
      if (var_is("NGINX_USESSL", "auto")) {
        scheme = "https";
        host =
            nginx_var(address.find('.') != std::string::npos ? "NGINX_LANFQDN" : "NGINX_LANFQDN6");
      } else if (var_is("NGINX_USESSL", "yes")) {
        scheme = "https";
        host = nginx_var("NGINX_LANMDNS");
      } else {
        scheme = "http";
        host = nginx_var("NGINX_LANMDNS");
      }
    } else {
      // Any other name is kept and reached over https.
      scheme = "https";
      host = server;
    }
    std::string port = nginx_var(scheme == "http" ? "NGINX_PORT" : "NGINX_PORTSSL");
    redirect(scheme.c_str(), host.c_str(), port.c_str());
  } else if (strcmp(value, "Delete") == 0) {
    // An empty path removes nothing.
    std::string cert = nginx_var("NGINX_CERTPATH");
    if (!cert.empty()) shcmd("rm -f '%s'", shell_quote(cert.c_str()));
    nginx("reload");
    // Only a browser that came by some other name is sent to the mDNS name.
    if (code == 4) {
      bool plain = var_is("NGINX_USESSL", "no");
      std::string host = nginx_var("NGINX_LANMDNS");
      std::string port = nginx_var(plain ? "NGINX_PORT" : "NGINX_PORTSSL");
      redirect(plain ? "http" : "https", host.c_str(), port.c_str());
    }
  } else if (strcmp(value, "Provision") == 0) {
    shcmd("%s", issue_cert);
    nginx("reload");
  }
  return 0;
}

int cmdJoinDomain(const char *) {
  // Samba is stopped and restarted so it runs under the new join; leaving does not restart
  // anything.
  net_ads("join");
  stop_services();
  restart_services();
  return 0;
}

int cmdLeaveDomain(const char *) {
  net_ads("leave");
  return 0;
}

int setDateTime(const char *) {
  const char *zone = or_empty(get_var("timeZone"));
  if (strcmp(zone, "custom") == 0) {
    shcmd("ln -sf /boot/config/timezone /etc/localtime");
  } else {
    // A zone is a file below the zone directory, named without a way out of it.
    std::string z = zone, file = std::string("/usr/share/zoneinfo/") + zone;
    // Refuses an empty or absolute zone, any ".." and anything that is not a regular file below
    // the zone directory; e.g. "Europe/Paris" passes, "../../etc/passwd" does not.
    if (!z.empty() && z[0] != '/' && z.find("..") == std::string::npos &&
        stat_mode(file.c_str(), S_IFREG)) {
      shcmd("ln -sf '%s' /etc/localtime", shell_quote(file.c_str()));
    } else {
      INFO("setDateTime: invalid time zone: %s", zone);
      // The clock keeps its zone, and so does ident.cfg.
      std::string kept = stored_setting(ident_cfg, ident_defaults, "timeZone");
      put_var("timeZone=%s", kept.c_str());
    }
  }
  put_ident();
  // Without NTP the clock is set from newDateTime and copied to the hardware clock as UTC.
  if (var_is("USE_NTP", "yes")) {
    shcmd("/etc/rc.d/rc.ntpd restart");
  } else {
    shcmd("/etc/rc.d/rc.ntpd stop");
    shcmd("date -s '%s'", shell_quote(or_empty(get_var("newDateTime"))));
    shcmd("hwclock --utc --systohc --noadjfile");
  }
  return 0;
}

void provision_step() {
  std::string cert;
  {
    // The state lock is held only to read the path and to reload, not while the script runs.
    locked_scope guard(state_lock);
    cert = or_empty(get_var("NGINX_CERTPATH"));
  }
  // pipefail makes the certificate script's exit status, not logger's, decide whether nginx
  // reloads.
  if (!cert.empty() && stat_mode(cert.c_str(), S_IFREG) &&
      shcmd_test("set -o pipefail ; %s 2>/dev/null | logger", issue_cert) == 0) {
    locked_scope guard(state_lock);
    nginx("reload");
  }
}

void pprovision() {
  // First attempt after 60 seconds, then one every 86400 seconds (a day); the loop never returns.
  sleep(60);
  for (;;) {
    provision_step();
    sleep(86400);
  }
}
