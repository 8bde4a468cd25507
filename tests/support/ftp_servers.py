#!/usr/bin/python3
"""Local FTP servers for the FTP client's tests, on 127.0.0.1 and a free port.

    ftp_servers.py pyftpdlib ROOT   pyftpdlib; user "tester" password "secret", and anonymous;
                                    both with ROOT as their home
    ftp_servers.py vsftpd ROOT      vsftpd, one process per connection as started by inetd,
                                    unprivileged; anonymous with ROOT as its home, a two-line
                                    greeting

Prints the port on standard output, then serves until it is killed (the caller kills the process
group). Started as root, it serves as "nobody", and ROOT is handed over to that user. Everything
that is written besides the served files (configuration, log) goes next to ROOT.
"""
import logging
import os
import pwd
import signal
import socket
import sys
import warnings


def drop_privileges(root, *owned):
    """As root: hands ROOT and the files `owned` to "nobody" and becomes that user."""
    if os.getuid() != 0:
        return
    nobody = pwd.getpwnam("nobody")
    for name in owned:
        os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    for top, dirs, files in os.walk(root):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


VSFTPD_CONF = """\
listen=NO
listen_ipv6=NO
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
anon_root={root}
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
connect_from_port_20=NO
pasv_enable=YES
port_enable=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
banner_file={banner}
"""


def serve_vsftpd(listener, root):
    base = os.path.dirname(os.path.abspath(root))
    conf = os.path.join(base, "vsftpd.conf")
    banner = os.path.join(base, "vsftpd.banner")
    with open(banner, "w") as f:
        f.write("Test server\nfor the FTP client\n")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(root=os.path.abspath(root), banner=banner))
    drop_privileges(root, conf, banner)
    print(listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        conn, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            os.dup2(conn.fileno(), 0)
            os.dup2(conn.fileno(), 1)
            os.execv("/usr/sbin/vsftpd", ["vsftpd", conf])
        conn.close()


def serve_pyftpdlib(listener, root):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.basicConfig(level=logging.WARNING)
    warnings.simplefilter("ignore")
    drop_privileges(root)
    auth = DummyAuthorizer()
    auth.add_user("tester", "secret", os.path.abspath(root), perm="elradfmwMT")
    auth.add_anonymous(os.path.abspath(root), perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = auth
    handler.auth_failed_timeout = 0  # answer a refused login at once
    server = FTPServer(listener, handler)
    print(listener.getsockname()[1], flush=True)
    server.serve_forever()


def main():
    kind, root = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    {"vsftpd": serve_vsftpd, "pyftpdlib": serve_pyftpdlib}[kind](listener, root)


if __name__ == "__main__":
    main()
