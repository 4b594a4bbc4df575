"""System settings as their pages apply them: the server name becomes the host name and the
browser follows it, the management ports redirect the page by how it reached the server,
joining a domain hands the password over without showing it anywhere, and the date and time
reach their tools. One world serves every check, in order."""

import base64

import pytest

from helpers import post, state, until
from testbed.fixtures import world_fixture


w = world_fixture(None, stand_ins={"shuttle": {"path": "/usr/local/sbin/shuttle"}},
                  seeds={"/boot/config/share.cfg": 'shareShuttleLogging="yes"\r\n'})


def page(w, fields):
    """Posts as the settings pages do; returns the response body (the redirect scripts)."""
    return post(w, fields, path="/update.htm")[2].decode()


def nginx(w):
    return state(w, "nginx.ini")


def test_server_name_becomes_the_host_name_and_the_browser_follows(w):
    old = nginx(w)["NGINX_LANNAME"]
    # (Debian's hostname refuses a name that ends in "-", such as "my server!" gives)
    body = page(w, {"NAME": "my server!1", "server_name": old, "server_addr": "192.168.1.5",
                    "changeNames": "Apply"})
    assert w.run("hostname", check=True).stdout == "my-server-1\n"
    assert w.path("/etc/hostname").read_text() == "my-server-1\n"
    assert w.path("/etc/hosts").read_text() == "# Generated\n127.0.0.1 my-server-1 localhost\n"
    assert 'replaceOrigin("http://my-server-1");' in body
    assert w.journal("rc.rsyslogd")[-1]["argv"][1:] == ["restart"]
    # reached by its address, the page stays where it is
    body = page(w, {"NAME": "tower", "server_name": "192.168.1.5",
                    "server_addr": "192.168.1.5", "changeNames": "Apply"})
    assert w.run("hostname", check=True).stdout == "tower\n"
    assert "replaceOrigin(\"" not in body


@pytest.mark.parametrize("server_name, server_addr, ports, origin", [
    ("localhost", "127.0.0.1", ("8080", "8443"), "http://localhost:8080"),
    ("192.168.1.5", "192.168.1.5", ("8080", "8443"), "http://tower.local:8080"),
    ("TOWER", "192.168.1.5", ("8081", "8443"), "http://tower.local:8081"),
    ("nas.example.org", "192.168.1.5", ("8080", "8443"), "https://nas.example.org:8443"),
    ("nas.example.org", "192.168.1.5", ("80", "443"), "https://nas.example.org"),
])
def test_ports_apply_redirects_by_how_the_page_came(w, server_name, server_addr, ports, origin):
    body = page(w, {"PORT": ports[0], "PORTSSL": ports[1], "server_name": server_name,
                    "server_addr": server_addr, "changePorts": "Apply"})
    assert f'replaceOrigin("{origin}");' in body
    assert (nginx(w)["NGINX_PORT"], nginx(w)["NGINX_PORTSSL"]) == ports


@pytest.mark.parametrize("tld", ["zarvo.net", "zarvo-direct.net"])
def test_reserved_domain_keeps_the_ports(w, tld):
    before = w.path("/boot/config/ident.cfg").read_bytes()
    body = page(w, {"LOCAL_TLD": tld, "PORT": "9090", "server_name": "tower.local",
                    "server_addr": "192.168.1.5", "changePorts": "Apply"})
    assert "replaceOrigin(\"" not in body
    assert w.path("/boot/config/ident.cfg").read_bytes() == before


def test_certificate_delete_and_provision(w):
    cert = nginx(w)["NGINX_CERTPATH"]
    w.path(cert).parent.mkdir(parents=True, exist_ok=True)
    w.path(cert).write_text("certificate")
    body = page(w, {"server_name": "nas.example.org", "server_addr": "192.168.1.5",
                    "changePorts": "Delete"})
    assert not w.path(cert).exists()
    # without its certificate the server speaks plain http again
    assert 'replaceOrigin("http://tower.local");' in body
    calls = len(w.journal("issue_cert.php"))
    page(w, {"server_name": "tower", "server_addr": "192.168.1.5", "changePorts": "Provision"})
    assert len(w.journal("issue_cert.php")) == calls + 1


def test_domain_password_reaches_net_alone(w):
    password = "p'a\"s$s `w` $(o)rd"
    w.set_stand_in("net", exit=0)  # every answer, testjoin's too, says joined
    page(w, {"shareSMBEnabled": "ads", "changeShare": "Apply"})
    page(w, {"DOMAIN_LOGIN": "Admin's", "DOMAIN_PASSWD": password, "cmdJoinDomain": "Join"})
    joins = [e["argv"] for e in w.journal("net") if e["argv"][1:3] == ["ads", "join"]]
    assert joins == [["/usr/bin/net", "ads", "join", "-U", "Admin's"]]
    assert w.path("/run/testbed/net.password").read_text() == password
    assert not any(password in line for line in w.log_texts())
    assert not any(password in " ".join(e["argv"]) for e in w.journal())
    assert 'DOMAIN_PASSWD=""' in w.path("/boot/config/ident.cfg").read_text()
    assert state(w, "var.ini")["joinStatus"] == "Joined"
    # the SMB file is written in domain mode
    assert w.path("/etc/samba/smb-shares.conf").exists()
    page(w, {"DOMAIN_LOGIN": "Admin", "DOMAIN_PASSWD": "x", "cmdLeaveDomain": "Leave"})
    assert [e["argv"][1:3] for e in w.journal("net")][-1] == ["ads", "leave"]
    w.set_stand_in("net", exit=1)
    page(w, {"shareSMBEnabled": "yes", "changeShare": "Apply"})
    assert state(w, "var.ini")["joinStatus"] == "Not joined"


def test_date_and_time_reach_their_tools(w):
    page(w, {"timeZone": "Europe/Berlin", "USE_NTP": "no", "newDateTime": "2026-01-02 03:04:05",
             "setDateTime": "Apply"})
    assert w.run("readlink /etc/localtime", check=True).stdout == \
        "/usr/share/zoneinfo/Europe/Berlin\n"
    assert w.journal("date")[-1]["argv"][1:] == ["-s", "2026-01-02 03:04:05"]
    assert w.journal("hwclock")[-1]["argv"][1:] == ["--utc", "--systohc", "--noadjfile"]
    assert w.journal("rc.ntpd")[-1]["argv"][1:] == ["stop"]
    # a zone that is no zone file leaves the clock's zone alone
    for zone in ("../../../etc/passwd", "x';touch /tmp/owned;'"):
        page(w, {"timeZone": zone, "USE_NTP": "yes", "setDateTime": "Apply"})
        assert f"setDateTime: invalid time zone: {zone}" in w.log_texts()
    assert w.run("readlink /etc/localtime", check=True).stdout == \
        "/usr/share/zoneinfo/Europe/Berlin\n"
    assert not w.path("/tmp/owned").exists()
    assert w.journal("rc.ntpd")[-1]["argv"][1:] == ["restart"]


def test_shuttle_starts_in_the_background_and_stops(w):
    page(w, {"cmdStartShuttle": "Start"})
    until(lambda: [e["argv"][1:] for e in w.journal("shuttle")] == [["start"]], 10,
          "the shuttle started")
    page(w, {"cmdStopShuttle": "Stop"})
    assert [e["argv"][1:] for e in w.journal("shuttle")][-1] == ["stop"]
    assert "shcmd (" in " ".join(t for t in w.log_texts() if "shuttle start |& logger -t move &" in t)


def test_a_refused_time_zone_is_not_saved(w):
    page(w, {"timeZone": "Asia/Tokyo", "USE_NTP": "yes", "setDateTime": "Apply"})
    assert w.settings("/boot/config/ident.cfg")["timeZone"] == "Asia/Tokyo"
    for zone in ("Nowhere/Land", "../../../etc/passwd", ""):
        page(w, {"timeZone": zone, "USE_NTP": "yes", "setDateTime": "Apply"})
        assert f"setDateTime: invalid time zone: {zone}" in w.log_texts()
        assert w.settings("/boot/config/ident.cfg")["timeZone"] == "Asia/Tokyo", zone
        assert state(w, "var.ini")["timeZone"] == "Asia/Tokyo", zone
    assert w.run("readlink /etc/localtime", check=True).stdout == \
        "/usr/share/zoneinfo/Asia/Tokyo\n"


def test_the_domain_password_is_never_written_to_a_settings_file(w):
    post(w, {"DOMAIN_PASSWD": "earlier-Secret-9"})
    saves = [{"shareSMBEnabled": "yes", "changeShare": "Apply"},
             {"timeZone": "Asia/Tokyo", "USE_NTP": "yes", "setDateTime": "Apply"},
             {"server_name": "127.0.0.1", "server_addr": "127.0.0.1", "changePorts": "Apply"},
             {"DOMAIN_PASSWD": "posted-Secret-8", "changeShare": "Apply"}]
    for fields in saves:
        page(w, fields)
        assert w.settings("/boot/config/ident.cfg")["DOMAIN_PASSWD"] == "", fields
    held = w.run("grep -rl -e earlier-Secret-9 -e posted-Secret-8 /boot /var/local/orvan",
                 check=False).stdout
    assert held == ""


def bash_reads(w, path, keys):
    """The keys as a script that sources the file sees them (the CR of a CR LF line end,
    which bash keeps after the closing quote, dropped)."""
    out = w.run(["bash", "-c", 'source "$0" >/dev/null 2>&1; for k; do printf "%s\\0" "${!k}"; '
                 'done', path, *keys], check=True).stdout
    return dict(zip(keys, (v.removesuffix("\r") for v in out.split("\0"))))


def php_reads(w, path, keys):
    out = w.run(["php", "-r", 'foreach (parse_ini_file($argv[1]) as $k => $v) '
                 'echo $k, "=", bin2hex($v), "\\n";', path], check=True).stdout
    read = dict(line.split("=", 1) for line in out.splitlines())
    return {k: bytes.fromhex(read[k]).decode() for k in keys}


def test_settings_read_back_literally_by_bash_and_php(w):
    values = {"COMMENT": "$(touch /tmp/ran) and $HOME", "SYS_MODEL": "C:\\box\\ $5",
              "NTP_SERVER4": "ends in a backslash\\"}
    page(w, {**values, "changeShare": "Apply"})
    ident = "/boot/config/ident.cfg"
    assert bash_reads(w, ident, list(values)) == values
    assert php_reads(w, ident, list(values)) == values
    assert not w.path("/tmp/ran").exists()
    # the daemon reads the same values back (a reserved domain name rereads the file)
    page(w, {"LOCAL_TLD": "zarvo.net", "server_name": "tower", "server_addr": "10.0.0.2",
             "changePorts": "Apply"})
    v = state(w, "var.ini")
    assert {k: v[k] for k in values} == values

    # a backquote has no escape both readers share: refused, the saved value kept
    since = len(w.log_texts())
    page(w, {"COMMENT": "a `touch /tmp/ran` b", "changeShare": "Apply"})
    assert "exec_queries: COMMENT: a backquote in a setting" in w.log_texts()[since:]
    assert bash_reads(w, ident, ["COMMENT"]) == {"COMMENT": values["COMMENT"]}
    assert not w.path("/tmp/ran").exists()
