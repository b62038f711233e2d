#!/usr/bin/env python3
"""Real network servers on loopback for the tests: nginx, tinyproxy, microsocks and a quirk server.

  netlab.py serve --root DIR --state STATE_DIR [--ready FILE] [--parent-pid PID]
      Makes a test CA and certificates in STATE_DIR, starts every server on free
      127.0.0.1 ports, writes FILE (default STATE_DIR/ready.json) atomically as one
      flat JSON object and prints "netlab ready" on standard output. Runs until
      SIGTERM, SIGINT or SIGHUP, or until standard input reaches EOF (with
      --parent-pid: until PID is no longer its parent, and standard input is left
      alone); then stops every server, waits for them and exits 0. When a server
      cannot start it stops the others, says why on standard error and exits 1
      without a ready file.
  netlab.py run --root DIR [--state STATE_DIR] -- COMMAND ARGS...
      Serves as above (in a temporary STATE_DIR, removed afterwards, unless one is
      given), runs COMMAND with NETLAB_<KEY> environment variables (the ready
      file's keys in capitals, plus NETLAB_READY), stops the servers and exits with
      COMMAND's status (128 + N when signal N ended it).

Ready file keys: http_port, https_port (certificate for localhost and 127.0.0.1
by the test CA), https_wrong_host_port (names only wrong.invalid),
https_unknown_ca_port (localhost, by another CA), quirk_port, http_proxy_port
(tinyproxy with Basic authentication), http_proxy_user, http_proxy_password,
http_proxy_open_port (tinyproxy without authentication), socks_port (microsocks),
socks_user, socks_password, dead_port (held, refuses every connection),
blackhole_port (listens with a full queue: a connection never completes), ca (the
test CA's certificate), other_ca (the CA of the unknown-CA certificate), state,
root, access_log (nginx), quirk_log, nginx_error_log, tinyproxy_log, and the pids
netlab_pid, nginx_pid, tinyproxy_pid, tinyproxy_open_pid, microsocks_pid.

Both request logs hold one JSON object per line: method, path (as requested,
with the query), range (the Range header, "" when none), status, bytes (body
bytes sent), connection (the same number for requests on one connection).

The quirk server serves DIR like nginx (GET and HEAD, one byte range, 206 with
Content-Range, 416, If-Range, keep-alive) and, by path prefix:
  /stall/<path>                 headers (with Content-Length), no body, then nothing
  /stallafter/<N>/<path>        headers, the first N bytes, then nothing
  /cut/<N>/<path>               headers, the first N bytes (of the range), then closes
  /norange/<path>               200 with the whole file, whatever the Range header
  /slow/<bytes_per_second>/<path>  the body at about that rate
  /busy/<seconds>/<count>/<path>   the first <count> requests (per full path with
                                   query) get 429 with Retry-After <seconds>
  /unavailable/<seconds>/<count>/<path>  the same with 503
  /status/<code>/<path>         that status with a short body
A stalled connection is closed when the client goes or the server stops.
"""
import argparse
import ctypes
import email.utils
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

START_TIMEOUT = 20.0   # seconds for every server to accept connections
STOP_TIMEOUT = 5.0     # seconds for all of them to end after SIGTERM
START_ATTEMPTS = 4     # fresh ports after a lost race for one
PROXY_USER = "relay"
SOCKS_USER = "relay"
SAFE_PATH = re.compile(r"[A-Za-z0-9._/+@%=,-]+")


class LabError(Exception):
    pass


def die_with_parent():
    """preexec_fn: SIGKILL this child when the process that started it ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def term_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def check_path(path, what):
    if not SAFE_PATH.fullmatch(path):
        raise LabError("%s %r holds characters the server configurations cannot take" % (what, path))


def free_ports(count):
    """count distinct free loopback ports (bound to port 0, then released)."""
    socks, ports = [], []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def write_atomic(path, text, mode=0o644):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".netlab-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.rename(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-limit:].decode("utf-8", "replace")


# ---------------------------------------------------------------- certificates

def openssl(*args):
    try:
        r = subprocess.run(["openssl"] + list(args), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise LabError("openssl %s: %s" % (args[0], e))
    if r.returncode != 0:
        raise LabError("openssl %s failed: %s" % (" ".join(args[:2]), r.stderr.decode("utf-8", "replace")))


def make_ca(state, name, cn):
    key, cert = os.path.join(state, name + ".key"), os.path.join(state, name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_leaf(state, name, ca_key, ca_cert, cn, san):
    key, csr, cert = (os.path.join(state, name + s) for s in (".key", ".csr", ".pem"))
    ext = os.path.join(state, name + ".ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % san)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
            "-set_serial", str(secrets.randbits(63)), "-days", "30", "-sha256",
            "-extfile", ext, "-out", cert)
    return key, cert


def make_certificates(state):
    ca_key, ca = make_ca(state, "ca", "netlab test CA")
    other_key, other_ca = make_ca(state, "other-ca", "netlab other CA")
    return {
        "ca": ca,
        "other_ca": other_ca,
        "good": make_leaf(state, "localhost", ca_key, ca, "localhost", "DNS:localhost,IP:127.0.0.1"),
        "wrong": make_leaf(state, "wrong-host", ca_key, ca, "wrong.invalid", "DNS:wrong.invalid"),
        "unknown": make_leaf(state, "unknown-ca", other_key, other_ca, "localhost",
                             "DNS:localhost,IP:127.0.0.1"),
    }


# ---------------------------------------------------------------- quirk server

class QuirkServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = False

    def __init__(self, port, root, log_path):
        self.root = os.path.realpath(root)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.counters = {}
        self.connections = {}
        self.next_connection = 0
        self.log_file = open(log_path, "a", encoding="utf-8")
        super().__init__(("127.0.0.1", port), QuirkHandler)

    def log_request_line(self, record):
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with self.lock:
            if not self.log_file.closed:
                self.log_file.write(line)
                self.log_file.flush()

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is normal here; anything else is said in one line.
        err = sys.exc_info()[1]
        if not isinstance(err, (ConnectionError, TimeoutError)):
            print("netlab: quirk server: %r" % (err,), file=sys.stderr, flush=True)

    def count(self, key):
        with self.lock:
            n = self.counters.get(key, 0) + 1
            self.counters[key] = n
            return n

    def register(self, sock):
        with self.lock:
            self.next_connection += 1
            self.connections[sock] = self.next_connection
            return self.next_connection

    def unregister(self, sock):
        with self.lock:
            self.connections.pop(sock, None)

    def stop(self):
        self.stopping.set()
        self.shutdown()
        with self.lock:
            socks = list(self.connections)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.server_close()
        with self.lock:
            self.log_file.close()


def parse_range(header, size):
    """None (no usable range: whole file), "unsatisfiable", or (first, last) inclusive."""
    if not header:
        return None
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    a, b = m.groups()
    if a == "":
        n = int(b)
        if n == 0 or size == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    first = int(a)
    if b and int(b) < first:
        return None
    if first >= size:
        return "unsatisfiable"
    last = int(b) if b else size - 1
    return (first, min(last, size - 1))


class QuirkHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "netlab-quirk"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_id = self.server.register(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.unregister(self.connection)

    def log_message(self, format, *args):  # the JSON log replaces it
        pass

    def do_GET(self):
        self.serve(head=False)

    def do_HEAD(self):
        self.serve(head=True)

    # -- helpers

    def record(self, status, sent, **extra):
        rec = {"method": self.command, "path": self.path, "range": self.headers.get("Range", ""),
               "status": status, "bytes": sent, "connection": self.connection_id}
        rec.update(extra)
        self.server.log_request_line(rec)

    def simple(self, status, text, extra_headers=(), head=False):
        body = b"" if status in (204, 304) else text.encode("utf-8")
        self.send_response(status)
        for k, v in extra_headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)
        self.record(status, 0 if head else len(body))

    def resolve(self, segments):
        parts = [urllib.parse.unquote(s) for s in segments if s != ""]
        if not parts or any(p in (".", "..") or "/" in p or "\0" in p for p in parts):
            return None
        path = os.path.realpath(os.path.join(self.server.root, *parts))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            return None
        return path

    def wait_stalled(self):
        """Sends nothing more until the client goes or the server stops."""
        conn = self.connection
        while not self.server.stopping.is_set():
            try:
                r, _, _ = select.select([conn], [], [], 0.2)
                if r and not conn.recv(65536):
                    return
            except OSError:
                return

    # -- the request

    def serve(self, head):
        raw_path = self.path.split("?", 1)[0]
        segs = raw_path.split("/")[1:]
        mode, arg, rest = "plain", None, segs
        try:
            if segs and segs[0] in ("stall", "norange"):
                mode, rest = segs[0], segs[1:]
            elif segs and segs[0] in ("stallafter", "cut", "slow", "status") and len(segs) > 2:
                mode, arg, rest = segs[0], int(segs[1]), segs[2:]
            elif segs and segs[0] in ("busy", "unavailable") and len(segs) > 3:
                mode, arg, rest = segs[0], (int(segs[1]), int(segs[2])), segs[3:]
        except ValueError:
            self.simple(400, "bad quirk arguments\n", head=head)
            return

        if mode == "status":
            if not 200 <= arg <= 599:
                self.simple(400, "bad status\n", head=head)
            else:
                self.simple(arg, "status %d\n" % arg, head=head)
            return
        if mode in ("busy", "unavailable"):
            seconds, count = arg
            if self.server.count(self.path) <= count:
                status = 429 if mode == "busy" else 503
                self.simple(status, "try again later\n", [("Retry-After", str(seconds))], head=head)
                return

        path = self.resolve(rest)
        if path is None:
            self.simple(404, "not found\n", head=head)
            return
        try:
            f = open(path, "rb")
        except OSError:
            self.simple(403, "forbidden\n", head=head)
            return
        with f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (int(st.st_mtime), size)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            rng = None if mode == "norange" else parse_range(self.headers.get("Range"), size)
            if_range = self.headers.get("If-Range")
            if rng is not None and if_range and if_range.strip() not in (etag, modified):
                rng = None
            if rng == "unsatisfiable":
                self.simple(416, "range not satisfiable\n", [("Content-Range", "bytes */%d" % size)],
                            head=head)
                return
            first, last = rng if rng else (0, size - 1)
            length = last - first + 1
            self.send_response(206 if rng else 200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(length))
            self.send_header("Last-Modified", modified)
            self.send_header("ETag", etag)
            if mode != "norange":
                self.send_header("Accept-Ranges", "bytes")
            if rng:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.end_headers()
            status = 206 if rng else 200
            if head:
                self.record(status, 0)
                return
            limit = length
            if mode == "stall":
                limit = 0
            elif mode in ("stallafter", "cut"):
                limit = min(length, max(0, arg))
            f.seek(first)
            sent = self.send_body(f, limit, arg if mode == "slow" else 0)
            if mode in ("stall", "stallafter") and sent == limit:
                self.record(status, sent, stalled=True)
                self.wait_stalled()
                self.close_connection = True
            elif mode == "cut":
                self.record(status, sent, cut=True)
                self.close_connection = True
                try:
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            else:
                self.record(status, sent)
                if sent < length:
                    self.close_connection = True

    def send_body(self, f, limit, rate):
        sent = 0
        chunk = 65536 if rate <= 0 else max(1, rate // 20)
        try:
            while sent < limit and not self.server.stopping.is_set():
                data = f.read(min(chunk, limit - sent))
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
                if rate > 0:
                    self.wfile.flush()
                    time.sleep(len(data) / rate)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        return sent


# ---------------------------------------------------------------- the lab

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid "{state}/nginx.pid";
error_log "{state}/nginx-error.log" notice;
events {{ worker_connections 512; }}
http {{
  log_format netlab escape=json '{{"method":"$request_method","path":"$request_uri",'
      '"range":"$http_range","status":$status,"bytes":$body_bytes_sent,'
      '"connection":$connection,"port":$server_port}}';
  access_log "{state}/access.log" netlab;
  client_body_temp_path "{state}/nginx-temp/body";
  proxy_temp_path "{state}/nginx-temp/proxy";
  fastcgi_temp_path "{state}/nginx-temp/fastcgi";
  uwsgi_temp_path "{state}/nginx-temp/uwsgi";
  scgi_temp_path "{state}/nginx-temp/scgi";
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen 127.0.0.1:{http_port};
    root "{root}";
  }}
{tls_servers}}}
"""

NGINX_TLS_SERVER = """\
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate "{cert}";
    ssl_certificate_key "{key}";
    root "{root}";
  }}
"""

TINYPROXY_CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 120
MaxClients 100
LogFile "{log}"
LogLevel Info
PidFile "{pid}"
Allow 127.0.0.1
DisableViaHeader Yes
{auth}{connect_ports}"""


class Lab:
    def __init__(self, root, state):
        self.root = os.path.realpath(root)
        self.state = os.path.realpath(state)
        self.procs = {}     # name -> Popen
        self.outputs = {}   # name -> path of its standard output and error
        self.quirk = None
        self.quirk_thread = None
        self.dead = None
        self.blackhole = []  # the listener, then the connections that fill its queue
        self.info = {}

    # -- start

    def start(self):
        if not os.path.isdir(self.root):
            raise LabError("root %s is not a folder" % self.root)
        check_path(self.root, "root")
        check_path(self.state, "state folder")
        for tool in ("nginx", "tinyproxy", "microsocks", "openssl"):
            if not self.find(tool):
                raise LabError("%s is not installed (scripts/deps installs it)" % tool)
        os.makedirs(os.path.join(self.state, "nginx-temp"), mode=0o700, exist_ok=True)
        certs = make_certificates(self.state)
        proxy_password = secrets.token_hex(12)
        socks_password = secrets.token_hex(12)
        last = None
        for _ in range(START_ATTEMPTS):
            try:
                self.start_servers(certs, proxy_password, socks_password)
                return self.info
            except LabError as e:
                last = e
                self.stop()
                if not getattr(e, "retry", False):
                    raise
        raise last

    @staticmethod
    def find(tool):
        return shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin")

    def spawn(self, name, argv):
        out = os.path.join(self.state, name + ".out")
        with open(out, "ab") as f:
            self.procs[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=f,
                                                preexec_fn=die_with_parent, close_fds=True)
        self.outputs[name] = out

    def start_servers(self, certs, proxy_password, socks_password):
        (http_port, https_port, wrong_port, unknown_port, proxy_port, open_port,
         socks_port) = free_ports(7)
        st = self.state
        for stale in ("nginx.pid", "tinyproxy.pid", "tinyproxy-open.pid"):
            try:
                os.unlink(os.path.join(st, stale))
            except FileNotFoundError:
                pass

        # The test server and the dead port are ours: bound here, no race.
        self.quirk = QuirkServer(0, self.root, os.path.join(st, "quirk.log"))
        quirk_port = self.quirk.server_address[1]
        self.quirk_thread = threading.Thread(target=self.quirk.serve_forever, kwargs={"poll_interval": 0.1},
                                             daemon=True)
        self.quirk_thread.start()
        self.dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.dead.bind(("127.0.0.1", 0))
        dead_port = self.dead.getsockname()[1]
        blackhole_port = self.make_blackhole()

        tls = "".join(NGINX_TLS_SERVER.format(port=p, cert=c, key=k, root=self.root)
                      for p, (k, c) in ((https_port, certs["good"]), (wrong_port, certs["wrong"]),
                                        (unknown_port, certs["unknown"])))
        nginx_conf = os.path.join(st, "nginx.conf")
        with open(nginx_conf, "w", encoding="utf-8") as f:
            f.write(NGINX_CONF.format(state=st, root=self.root, http_port=http_port, tls_servers=tls))
        self.spawn("nginx", [self.find("nginx"), "-p", st, "-e", os.path.join(st, "nginx-error.log"),
                             "-c", nginx_conf])

        connect = "".join("ConnectPort %d\n" % p for p in (https_port, wrong_port, unknown_port))
        for name, port, auth in (("tinyproxy", proxy_port, "BasicAuth %s %s\n" % (PROXY_USER, proxy_password)),
                                 ("tinyproxy-open", open_port, "")):
            conf = os.path.join(st, name + ".conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(TINYPROXY_CONF.format(port=port, log=os.path.join(st, name + ".log"),
                                              pid=os.path.join(st, name + ".pid"), auth=auth,
                                              connect_ports=connect))
            os.chmod(conf, 0o600)
            self.spawn(name, [self.find("tinyproxy"), "-d", "-c", conf])

        self.spawn("microsocks", [self.find("microsocks"), "-i", "127.0.0.1", "-p", str(socks_port),
                                  "-u", SOCKS_USER, "-P", socks_password])

        deadline = time.monotonic() + START_TIMEOUT
        self.wait_file("nginx", os.path.join(st, "nginx.pid"), deadline)
        for name, port in (("nginx", http_port), ("nginx", https_port), ("nginx", wrong_port),
                           ("nginx", unknown_port), ("tinyproxy", proxy_port),
                           ("tinyproxy-open", open_port), ("microsocks", socks_port)):
            self.wait_port(name, port, deadline)
        # A server that lost its port to another process has ended by now.
        time.sleep(0.05)
        for name in self.procs:
            self.check_alive(name)

        self.info = {
            "http_port": http_port, "https_port": https_port,
            "https_wrong_host_port": wrong_port, "https_unknown_ca_port": unknown_port,
            "quirk_port": quirk_port,
            "http_proxy_port": proxy_port, "http_proxy_user": PROXY_USER,
            "http_proxy_password": proxy_password, "http_proxy_open_port": open_port,
            "socks_port": socks_port, "socks_user": SOCKS_USER, "socks_password": socks_password,
            "dead_port": dead_port, "blackhole_port": blackhole_port,
            "ca": certs["ca"], "other_ca": certs["other_ca"], "state": st, "root": self.root,
            "access_log": os.path.join(st, "access.log"), "quirk_log": os.path.join(st, "quirk.log"),
            "nginx_error_log": os.path.join(st, "nginx-error.log"),
            "tinyproxy_log": os.path.join(st, "tinyproxy.log"),
            "netlab_pid": os.getpid(),
            "nginx_pid": self.procs["nginx"].pid, "tinyproxy_pid": self.procs["tinyproxy"].pid,
            "tinyproxy_open_pid": self.procs["tinyproxy-open"].pid,
            "microsocks_pid": self.procs["microsocks"].pid,
        }

    def make_blackhole(self):
        """A listener nobody accepts on, its queue filled: later handshakes go unanswered."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.blackhole.append(listener)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(16):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.blackhole.append(c)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            except OSError as e:
                raise LabError("cannot fill the blackhole port's queue: %s" % e)
            _, writable, _ = select.select([], [c], [], 0.05)
            if not writable:
                return port  # this handshake went unanswered: the queue is full
        raise LabError("the blackhole port kept accepting handshakes")

    def failure(self, name, why):
        text = "%s %s" % (name, why)
        out = tail(self.outputs.get(name, ""))
        if name == "nginx":
            out += tail(os.path.join(self.state, "nginx-error.log"))
        elif name.startswith("tinyproxy"):
            out += tail(os.path.join(self.state, name + ".log"))
        return LabError(text + (":\n" + out.rstrip() if out.strip() else ""))

    def check_alive(self, name):
        rc = self.procs[name].poll()
        if rc is not None:
            e = self.failure(name, "ended with status %d while starting" % rc)
            e.retry = True  # most likely another process took its port first
            raise e

    def wait_file(self, name, path, deadline):
        while not os.path.exists(path):
            self.check_alive(name)
            if time.monotonic() > deadline:
                raise self.failure(name, "wrote no pid file within %g s" % START_TIMEOUT)
            time.sleep(0.02)

    def wait_port(self, name, port, deadline):
        while True:
            self.check_alive(name)
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise self.failure(name, "did not accept connections on port %d within %g s"
                                   % (port, START_TIMEOUT))
            time.sleep(0.02)

    # -- stop

    def stop(self):
        if self.quirk is not None:
            self.quirk.stop()
            if self.quirk_thread is not None:
                self.quirk_thread.join(STOP_TIMEOUT)
            self.quirk = self.quirk_thread = None
        if self.dead is not None:
            self.dead.close()
            self.dead = None
        for s in self.blackhole:
            s.close()
        self.blackhole = []
        for p in self.procs.values():
            if p.poll() is None:
                try:
                    p.terminate()
                except OSError:
                    pass
        deadline = time.monotonic() + STOP_TIMEOUT
        for p in self.procs.values():
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                try:
                    p.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
        self.procs = {}


class Stopper:
    """Collects the reasons to stop: signals, standard input's EOF, the parent's end."""

    def __init__(self):
        self.event = threading.Event()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self.on_signal)

    def on_signal(self, signum, frame):
        self.event.set()

    def watch_stdin(self):
        def reader():
            try:
                while os.read(0, 65536):
                    pass
            except OSError:
                pass
            self.event.set()
        threading.Thread(target=reader, daemon=True).start()

    def wait(self, parent_pid=None):
        while not self.event.wait(0.1):
            if parent_pid is not None and os.getppid() != parent_pid:
                return


def serve(args):
    stopper = Stopper()
    os.makedirs(args.state, mode=0o700, exist_ok=True)
    ready = args.ready or os.path.join(args.state, "ready.json")
    lab = Lab(args.root, args.state)
    try:
        info = lab.start()
        if args.parent_pid is not None and os.getppid() != args.parent_pid:
            raise LabError("the parent %d is gone" % args.parent_pid)
        write_atomic(ready, json.dumps(info, indent=0, sort_keys=True) + "\n", 0o600)
        print("netlab ready", flush=True)
        if args.parent_pid is None:
            stopper.watch_stdin()
        stopper.wait(args.parent_pid)
    except LabError as e:
        lab.stop()
        print("netlab: %s" % e, file=sys.stderr, flush=True)
        return 1
    lab.stop()
    return 0


def run(args):
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("netlab: run needs a command after --", file=sys.stderr)
        return 2
    stopper = Stopper()
    own_state = args.state is None
    state = tempfile.mkdtemp(prefix="netlab-") if own_state else args.state
    os.makedirs(state, mode=0o700, exist_ok=True)
    ready = os.path.join(state, "ready.json")
    lab = Lab(args.root, state)
    try:
        info = lab.start()
        write_atomic(ready, json.dumps(info, indent=0, sort_keys=True) + "\n", 0o600)
        env = dict(os.environ)
        for k, v in info.items():
            env["NETLAB_" + k.upper()] = str(v)
        env["NETLAB_READY"] = ready
        try:
            child = subprocess.Popen(command, env=env, preexec_fn=term_with_parent)
        except OSError as e:
            raise LabError("cannot run %s: %s" % (command[0], e))
        forwarded = None
        while child.poll() is None:
            if stopper.event.wait(0.1):
                if forwarded is None:
                    child.terminate()
                    forwarded = time.monotonic()
                elif time.monotonic() - forwarded > STOP_TIMEOUT:
                    child.kill()
                    child.wait()
        rc = child.returncode
    except LabError as e:
        lab.stop()
        print("netlab: %s" % e, file=sys.stderr, flush=True)
        rc = 1
    else:
        lab.stop()
    if own_state:
        shutil.rmtree(state, ignore_errors=True)
    return 128 - rc if rc < 0 else rc


def main(argv):
    p = argparse.ArgumentParser(prog="netlab.py", description="Network servers for the tests.")
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--root", required=True)
    s.add_argument("--state", required=True)
    s.add_argument("--ready")
    s.add_argument("--parent-pid", type=int)
    r = sub.add_parser("run")
    r.add_argument("--root", required=True)
    r.add_argument("--state")
    r.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    return serve(args) if args.what == "serve" else run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
