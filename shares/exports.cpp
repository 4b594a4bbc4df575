// Exports. See exports.h.
#include "shares/exports.h"

#include <cstring>
#include <string>

#include "shares/user_shares.h"
#include "state/config.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

// Given as `fruit` to each boot-device section, so with enableFruit set that share gets only these
// vfs objects instead of the lines of smb-fruit.conf.
constexpr const char *flash_fruit = "\tvfs objects = catia fruit\n";
// Appended as `extra` after every boot-device section: attributes are not mapped to the DOS
// archive, system or hidden bits, read-only is, and every access to the share acts as root.
constexpr const char *flash_extra =
    "\tmap archive = no\n\tmap system = no\n\tmap hidden = no\n\tmap readonly = yes\n"
    "\tforce user = root\n";
// The ADS-mode extra for a mounted volume, which also becomes a DFS root; a user share gets only
// the writeable line below.
constexpr const char *ads_disk_extra = "\twriteable = yes\n\tmsdfs root = yes\n";
constexpr const char *ads_share_extra = "\twriteable = yes\n";

// Copies the fruit settings into the current section, taking the copy under /boot/config when it
// opens and the one under /etc/samba otherwise; when neither opens, the section gets no fruit
// lines at all.
void write_fruit_file(FILE *f) {
  unique_file in(fopen("/boot/config/smb-fruit.conf", "re"));
  if (!in) in.reset(fopen("/etc/samba/smb-fruit.conf", "re"));
  if (!in) return;
  char line[1024];
  while (fgets(line, sizeof line, in.get())) {
    // Only a '#' in the first column marks a comment; an indented one is copied.
    if (line[0] == '#') continue;
    size_t n = strlen(line);
    // Strips the line ending and trailing blanks so each line is rewritten as a tab, its text and
    // one newline; an empty line becomes a lone tab.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' ||
                     line[n - 1] == '\t'))
      line[--n] = '\0';
    // one_line also blanks any control character left inside the line, so no copied line can split
    // into two settings.
    fprintf(f, "\t%s\n", one_line(line).c_str());
  }
}

// The export settings of one volume slot or user share, by key family.
struct export_keys {
  // printf-style key patterns whose %i is filled with the slot number of a volume or the index of
  // a user share.
  const char *exp, *comment, *volsize, *security, *read, *write, *case_sens, *exp_nfs, *sec_nfs,
      *hosts_nfs;
};
constexpr export_keys disk_keys = {
    "diskExport.%i",      "diskComment.%i",    "diskVolsizelimit.%i",  "diskSecurity.%i",
    "diskReadList.%i",    "diskWriteList.%i",  "diskCaseSensitive.%i", "diskExportNFS.%i",
    "diskSecurityNFS.%i", "diskHostListNFS.%i"};
constexpr export_keys share_keys = {
    "shareExport.%i",      "shareComment.%i",    "shareVolsizelimit.%i",  "shareSecurity.%i",
    "shareReadList.%i",    "shareWriteList.%i",  "shareCaseSensitive.%i", "shareExportNFS.%i",
    "shareSecurityNFS.%i", "shareHostListNFS.%i"};

// The SMB section of one export (0 or 1) and its NFS line (counted in *nfs_lines).
int export_one(FILE *smb_f, FILE *nfs_f, int smb, int ads, const export_keys &k, int idx,
               const char *path, const char *name, const char *ads_extra, int *nfs_lines,
               int (*fsid)(const char *name, int idx)) {
  int written = 0;
  // Flag letters read from this value: 'e' exports over SMB, 'h' hides the share (browseable =
  // no), 't' passes the volume size limit so list_share_smb writes the Time Machine lines.
  std::string flags = var_text(k.exp, idx);
  const char *browseable = flags.find('h') != std::string::npos ? "no" : "yes";
  bool exported = flags.find('e') != std::string::npos;
  // Plain SMB mode wins over ADS mode; only it passes the security value and the read and write
  // lists.
  if (smb_f && smb && exported) {
    std::string vol = var_text(k.volsize, idx);
    bool tm = flags.find('t') != std::string::npos;
    written = list_share_smb(smb_f, path, name, var_text(k.comment, idx).c_str(), browseable,
                             tm ? vol.c_str() : nullptr, var_text(k.security, idx).c_str(),
                             var_text(k.read, idx).c_str(), var_text(k.write, idx).c_str(),
                             var_text(k.case_sens, idx).c_str(), nullptr, nullptr);
  } else if (smb_f && ads && exported) {
    // In ADS mode no security or size limit is passed, so no access or Time Machine lines are
    // written and the read and write lists are empty; ads_extra is appended instead.
    written =
        list_share_smb(smb_f, path, name, var_text(k.comment, idx).c_str(), browseable, nullptr,
                       nullptr, "", "", var_text(k.case_sens, idx).c_str(), nullptr, ads_extra);
  }
  // NFS has its own 'e' flag, independent of the SMB flags above, and is written whenever an NFS
  // file is open.
  if (nfs_f && var_text(k.exp_nfs, idx).find('e') != std::string::npos) {
    std::string sec = var_text(k.sec_nfs, idx), hosts = var_text(k.hosts_nfs, idx);
    // An export that reaches no one is refused before it takes an fsid for good.
    bool open_rule = sec == "public" || sec == "secure";
    // A host list of only blanks or control characters counts as empty, matching the test
    // add_nfs_export makes after its own one_line.
    bool no_host = one_line(hosts.c_str()).find_first_not_of(' ') == std::string::npos;
    // Example: security "private" with hosts " \n" gives open_rule false and no_host true, so fsid
    // is 0, the callback is not called, and add_nfs_export writes nothing and returns 0.
    int id = !open_rule && no_host ? 0 : fsid(name, idx);
    *nfs_lines += add_nfs_export(nfs_f, path, sec.c_str(), hosts.c_str(), id);
  }
  // Only the SMB result is returned; NFS lines are counted through *nfs_lines.
  return written;
}

// Adapts the volume fsid lookup to the callback shape export_one expects; the name is not used.
int disk_fsid(const char *, int slot) { return get_disk_share_nfs_fsid(slot); }

// Whether a mounted volume is exported by itself, not only through user shares.
bool exportable(int slot) {
  // "no" excludes every volume; any value other than "no" or "auto" exports every mounted volume.
  if (var_is("shareDisk", "no")) return false;
  if (var_is("shareDisk", "auto")) {
    if (is_data_slot(slot)) {
      // One bit per slot; a missing or unparsable mask reads as 0 and excludes nothing. The slot <
      // 64 test keeps the shift within the 64-bit word. Example: mask 8 excludes slot 3.
      uint64_t mask = parse_number<uint64_t>(var_text("tierfs_mask")).value_or(0);
      if (slot < 64 && (mask >> slot & 1)) return false;
    }
    // Under "auto" a pool slot whose diskShareEnabled is "yes" is not exported by itself.
    if (is_pool_slot(slot) && var_is(("diskShareEnabled." + std::to_string(slot)).c_str(), "yes"))
      return false;
  }
  return true;
}

// Starts /etc/exports from the system's own table (saved the first time as exports.orig).
bool start_exports(atomic_file &out) {
  // The first run saves the system's /etc/exports as exports.orig; later runs start from that
  // copy, so generated lines from an earlier run are never carried over. If the copy cannot be
  // made, the new table starts empty.
  unique_file orig(fopen("/etc/exports.orig", "re"));
  if (!orig) {
    shcmd_test("cp /etc/exports /etc/exports.orig");
    orig.reset(fopen("/etc/exports.orig", "re"));
  }
  // Nothing is committed here; the caller commits once all lines are written.
  if (out.open(nfs_exports) != 0) {
    ERR("fopen");
    return false;
  }
  // The system's lines are copied byte for byte, ahead of the generated ones.
  if (orig) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, orig.get())) > 0) fwrite(buf, 1, n, out.file());
  }
  return true;
}

}  // namespace

std::string one_line(const char *text) {
  std::string s = or_empty(text);
  // Bytes at 0x80 and above are kept, so UTF-8 names pass unchanged.
  for (char &c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // samba and the NFS server join a line ending in a backslash (blanks after it or not) to
  // the next one, which would swallow the setting written there.
  if (size_t end = s.find_last_not_of(' '); end != std::string::npos && s[end] == '\\')
    s.erase(s.find_last_not_of(" \\") + 1);  // npos + 1: nothing but them, nothing left
  return s;
}

// A security value other than public, secure or private writes no access lines and leaves samba's
// defaults.
int list_share_smb(FILE *f, const char *path, const char *name, const char *comment,
                   const char *browseable, const char *volsizelimit, const char *security,
                   const char *read_list, const char *write_list, const char *case_sensitive,
                   const char *fruit, const char *extra) {
  // The lists are cleaned once, since private mode writes each of them twice.
  std::string rl = one_line(read_list), wl = one_line(write_list);
  fprintf(f, "[%s]\n", one_line(name).c_str());
  fprintf(f, "\tpath = %s\n", one_line(path).c_str());
  fprintf(f, "\tcomment = %s\n", one_line(comment).c_str());
  fprintf(f, "\tbrowseable = %s\n", browseable);
  const char *sec = or_empty(security);
  if (strcmp(sec, "public") == 0) {
    fputs("\t# Public\n\tpublic = yes\n\twriteable = yes\n", f);
  } else if (strcmp(sec, "secure") == 0) {
    // Everyone may read; only users in the write list may write.
    fprintf(f, "\t# Secure\n\tpublic = yes\n\twriteable = no\n\twrite list = %s\n", wl.c_str());
  } else if (strcmp(sec, "private") == 0) {
    fprintf(f, "\t# Private\n\twriteable = no\n\tread list = %s\n\twrite list = %s\n", rl.c_str(),
            wl.c_str());
    // The valid users line joins both lists with a blank, e.g. read "a,b" and write "" give "valid
    // users = a,b "; with both empty, members of the group users are refused.
    if (!rl.empty() || !wl.empty())
      fprintf(f, "\tvalid users = %s %s\n", rl.c_str(), wl.c_str());
    else
      fputs("\tinvalid users = @users\n", f);
  }
  // Any other value writes no case lines, leaving samba's defaults.
  const char *cs = or_empty(case_sensitive);
  if (strcmp(cs, "auto") == 0)
    fputs("\tcase sensitive = auto\n\tpreserve case = yes\n\tshort preserve case = yes\n", f);
  else if (strcmp(cs, "yes") == 0)
    fputs("\tcase sensitive = yes\n\tpreserve case = yes\n\tshort preserve case = yes\n", f);
  else if (strcmp(cs, "forced") == 0)
    fputs(
        "\tcase sensitive = yes\n\tpreserve case = no\n\tshort preserve case = no\n"
        "\tdefault case = lower\n",
        f);
  // A non-null fruit replaces the lines of smb-fruit.conf; the boot device passes one, every other
  // caller passes null.
  if (var_is("enableFruit", "yes")) {
    if (fruit)
      fputs(fruit, f);
    else
      write_fruit_file(f);
    // A non-null size limit turns Time Machine on; an empty one sets no maximum, while "500" gives
    // "max size = 500M".
    if (volsizelimit) {
      fputs("\tfruit:metadata = stream\n\tfruit:time machine = yes\n", f);
      if (*volsizelimit)
        fprintf(f, "\tfruit:time machine max size = %sM\n", one_line(volsizelimit).c_str());
    }
  }
  // The extra block comes last, after every other setting of the section.
  if (extra && *extra) fputs(extra, f);
  // Only a flush shows whether the section reached the file.
  if (fflush(f) != 0 || ferror(f)) {
    ERR("write: [%s] skipped", one_line(name).c_str());
    // A section that failed is not counted in shareSMBCount.
    return 0;
  }
  return 1;
}

// public and secure open the path to every host, read-write and read-only respectively, with every
// client mapped to uid 99 and gid 100; any other security uses the host list as the client rule.
int add_nfs_export(FILE *f, const char *path, const char *security, const char *host_list,
                   int fsid) {
  std::string rule;
  if (strcmp(security, "public") == 0) {
    rule = "*(rw,sec=sys,insecure,anongid=100,anonuid=99,all_squash)";
  } else if (strcmp(security, "secure") == 0) {
    rule = "*(ro,sec=sys,insecure,anongid=100,anonuid=99,all_squash)";
  } else {
    rule = one_line(host_list);
    // The NFS server reads a line without a client as open to every host.
    if (rule.find_first_not_of(' ') == std::string::npos) {
      INFO("nfs: %s is private with no host: not exported", path);
      return 0;
    }
  }
  std::string p = one_line(path);
  // The path is quoted so blanks in it survive; e.g. "/mnt/user/media", fsid 12, public gives
  // "\"/mnt/user/media\" -fsid=12,async,no_subtree_check *(rw,...)".
  fprintf(f, "\"%s\" -fsid=%d,async,no_subtree_check %s\n", p.c_str(), fsid, rule.c_str());
  return 1;
}

// A value inside the XML of the service file: one line, and no markup of its own.
static std::string xml_text(const char *text) {
  // Escapes the four characters listed below after one_line; a double quote stays, which XML
  // allows in element text.
  std::string out;
  for (char c : one_line(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The name element has replace-wildcards set, so Avahi fills in wildcards such as %h; the port 0
// service only carries the model text record.
int write_avahi_smb_service_to(FILE *f) {
  fprintf(f,
          "<?xml version='1.0' standalone='no'?><!--*-nxml-*-->\n"
          "<!DOCTYPE service-group SYSTEM 'avahi-service.dtd'>\n"
          "<!-- Generated settings: -->\n"
          "<service-group>\n"
          " <name replace-wildcards='yes'>%s</name>\n"
          " <service>\n"
          "  <type>_smb._tcp</type>\n"
          "  <port>445</port>\n"
          " </service>\n"
          " <service>\n"
          "  <type>_device-info._tcp</type>\n"
          "  <port>0</port>\n"
          "  <txt-record>model=%s</txt-record>\n"
          " </service>\n"
          "</service-group>\n",
          xml_text(or_empty(get_var("shareAvahiSMBName"))).c_str(),
          xml_text(or_empty(get_var("shareAvahiSMBModel"))).c_str());
  return 0;
}

// -1 when the file cannot be opened or committed; generate_shares calls this whenever SMB or ADS
// is on.
int write_avahi_smb_service() {
  atomic_file out;
  if (out.open(avahi_smb_service) != 0) {
    ERR("fopen");
    return -1;
  }
  write_avahi_smb_service_to(out.file());
  return out.commit(__func__) == 0 ? 0 : -1;
}

// Names follow index order, and a user missing either value is skipped; e.g. users 0 and 2 with
// access "yes" give "name0,name2", none gives "".
std::string malloc_user_list(const char *access) {
  std::string list;
  int n = get_var_int("userCount");
  for (int i = 0; i < n; i++) {
    const char *a = get_var("userAccess.%i", i);
    const char *name = get_var("userName.%i", i);
    if (!a || !name || strcmp(a, access) != 0) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

// Boot-device sections come first, then mounted volumes, then user shares; both counts are stored
// only at the end.
void generate_shares_to(FILE *smb_f, FILE *nfs_f, int smb, int ads) {
  int smb_count = 0, nfs_lines = 0;
  if (smb_f) {
    const char *flags = get_var("flashExport");
    // A null flashExport runs no iteration, and without an 'e' the loop stops at once; otherwise
    // every slot in the boot range gets its own section over /boot.
    for (int slot = flash_first; slot < flash_first + flash_count && flags; slot++) {
      if (!strchr(flags, 'e')) break;
      smb_count += list_share_smb(
          smb_f, "/boot", or_empty(get_var("diskIdent.%i", slot)),
          or_empty(get_var("diskComment.%i", slot)), strchr(flags, 'h') ? "no" : "yes", nullptr,
          or_empty(get_var("flashSecurity")), or_empty(get_var("flashReadList")),
          or_empty(get_var("flashWriteList")), "auto", flash_fruit, flash_extra);
    }
  }

  // With the array stopped only the boot device is exported and diskExportable is left as it was.
  if (array_started()) {
    for (int slot = 0; slot < slot_count; slot++) {
      if (!is_fs_slot(slot)) continue;
      // Reset first so a volume that is unmounted or excluded below reads "no".
      put_var("diskExportable.%i=no", slot);
      if (!var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Mounted")) continue;
      std::string path = disk_mountdir(slot);
      // Ownership is set for every mounted volume, even one that is not exported.
      set_ownership(path.c_str());
      if (!exportable(slot)) continue;
      put_var("diskExportable.%i=yes", slot);
      std::string name = var_text("diskIdent.%i", slot);
      smb_count += export_one(smb_f, nfs_f, smb, ads, disk_keys, slot, path.c_str(), name.c_str(),
                              ads_disk_extra, &nfs_lines, disk_fsid);
    }
    int shares = get_var_int("shareCount");
    for (int i = 0; i < shares; i++) {
      std::string name = var_text("shareName.%i", i);
      // A rejected name never reaches a section header, a path or an export line.
      if (!valid_share_name(name.c_str())) {
        INFO("exports: not a share name, not exported: %s", name.c_str());
        continue;
      }
      std::string path = "/mnt/user/" + name;
      set_share_ownership(name.c_str());
      smb_count += export_one(smb_f, nfs_f, smb, ads, share_keys, i, path.c_str(), name.c_str(),
                              ads_share_extra, &nfs_lines, get_user_share_nfs_fsid);
    }
  }
  // Counts of sections written and NFS lines written, before the callers' commits can zero them.
  put_var("shareSMBCount=%d", smb_count);
  put_var("shareNFSCount=%d", nfs_lines);
}

// Each file is opened before generation and committed after it, so a half-built file is never put
// in place by these calls.
void generate_shares(int smb, int ads, int nfs) {
  atomic_file smb_out, nfs_out;
  FILE *smb_f = nullptr, *nfs_f = nullptr;
  // The Avahi file is written whenever SMB or ADS is on, even if the samba file could not be
  // opened.
  if (smb || ads) {
    if (smb_out.open(smb_shares_conf) == 0)
      smb_f = smb_out.file();
    else
      ERR("fopen");
    write_avahi_smb_service();
  }
  // If the exports table cannot be started, nfs_f stays null and no NFS lines are generated.
  if (nfs && start_exports(nfs_out)) nfs_f = nfs_out.file();
  generate_shares_to(smb_f, nfs_f, smb, ads);
  // A file that could not be put in place serves nothing: its count is 0.
  if (smb_f && smb_out.commit(__func__) != 0) put_var("shareSMBCount=0");
  if (nfs_f && nfs_out.commit(__func__) != 0) put_var("shareNFSCount=0");
}
