#!/usr/bin/env python3
"""A model hub on loopback for tests: the listing and resolve shapes of the public hub, large
files redirected (302) to a second server on another port, Range requests, and fault modes.

Usage: hub_emulator.py --repo owner/name --files DIR --ports-file PATH [--fault MODE] [--tls-dir DIR]

Both servers bind port 0; the chosen ports are written to --ports-file as JSON
{"hub": P1, "cdn": P2} once they listen. With --tls-dir both serve HTTPS with a certificate for
127.0.0.1 signed by a test CA made with the openssl command (DIR/ca.pem; DIR/other-ca.pem is a
second CA that did not sign it). Every request is appended to DIR-less log lines on stdout.
"""
import argparse
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

LARGE_SUFFIX = ".safetensors"


def make_certs(tls_dir):
    os.makedirs(tls_dir, exist_ok=True)
    ca_key, ca_pem = os.path.join(tls_dir, "ca.key"), os.path.join(tls_dir, "ca.pem")
    if os.path.exists(os.path.join(tls_dir, "server.pem")):
        return
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=Hub Test " + name, "-keyout", os.path.join(tls_dir, name + ".key"),
                "-out", os.path.join(tls_dir, name + ".pem"))
    server_key, server_csr = os.path.join(tls_dir, "server.key"), os.path.join(tls_dir, "server.csr")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", server_key, "-out", server_csr)
    ext = os.path.join(tls_dir, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", server_csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", ext, "-out", os.path.join(tls_dir, "server.pem"))


class State:
    def __init__(self, args):
        self.repo = args.repo
        self.fault = args.fault or ""
        self.files = {}
        for root, _, names in os.walk(args.files):
            for name in names:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, args.files)
                with open(path, "rb") as f:
                    data = f.read()
                self.files[rel] = data
        self.commit = hashlib.sha1(("commit:" + "".join(sorted(self.files))).encode()).hexdigest()
        self.sha256 = {n: hashlib.sha256(d).hexdigest() for n, d in self.files.items()}
        self.blob_ids = {n: git_blob_sha1(d) for n, d in self.files.items()}
        self.lock = threading.Lock()
        self.faulted = set()  # faults that fire once have fired
        self.cdn_port = 0
        self.scheme = "http"
        self.log = []

    def once(self, key):
        with self.lock:
            if key in self.faulted:
                return False
            self.faulted.add(key)
            return True


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def make_handler(state, role):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def record(self):
            line = "%s %s %s auth=%s range=%s" % (role, self.command, self.path,
                                                   "yes" if self.headers.get("Authorization") else "no",
                                                   self.headers.get("Range", "-"))
            with state.lock:
                state.log.append(line)
            print(line, flush=True)

        def send_body(self, status, body, headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            self.record()
            # A request through an HTTP proxy names the whole address ("GET http://host/path"):
            # the hub port also serves as that proxy, for the hub's and the CDN's paths.
            if self.path.startswith("http://"):
                self.path = "/" + self.path[len("http://"):].partition("/")[2]
                if self.path.startswith("/repos/"):
                    return self.serve_cdn()
            if role == "cdn":
                return self.serve_cdn()
            path = self.path.split("?")[0]
            listing = "/api/models/%s/revision/" % state.repo
            resolve = "/%s/resolve/" % state.repo
            if path.startswith(listing):
                return self.serve_listing()
            if path.startswith(resolve):
                rest = path[len(resolve):]
                commit, _, name = rest.partition("/")
                return self.serve_resolve(commit, name)
            self.send_body(404, b'{"error":"Repository not found"}', [("Content-Type", "application/json")])

        def serve_listing(self):
            if state.fault == "listing-500":
                return self.send_body(500, b"Internal Error", [("Content-Type", "text/plain")])
            if state.fault == "not-json":
                return self.send_body(200, b"<html><body>Hub maintenance</body></html>", [("Content-Type", "text/html")])
            siblings = []
            names = sorted(state.files)
            if state.fault == "hostile-name":
                names.append("../escape.json")
            for name in names:
                data = state.files.get(name, b"{}")
                entry = {"rfilename": name, "size": len(data),
                         "blobId": state.blob_ids.get(name) or git_blob_sha1(data)}
                if name.endswith(LARGE_SUFFIX):
                    entry["lfs"] = {"sha256": state.sha256[name], "size": len(data), "pointerSize": 134}
                siblings.append(entry)
            body = json.dumps({"_id": "x", "id": state.repo, "sha": state.commit, "private": False,
                               "siblings": siblings}).encode()
            self.send_body(200, body, [("Content-Type", "application/json; charset=utf-8"),
                                       ("X-Repo-Commit", state.commit)])

        def serve_resolve(self, commit, name):
            if name not in state.files or (state.fault == "404" and name == "config.json"):
                return self.send_body(404, b"Entry not found", [("X-Error-Code", "EntryNotFound")])
            if state.fault == "stall" and state.once("stall"):
                self.send_response(200)
                self.send_header("Content-Length", str(len(state.files[name])))
                self.end_headers()
                self.wfile.write(state.files[name][:16])
                self.wfile.flush()
                time.sleep(30)
                return
            data = state.files[name]
            common = [("X-Repo-Commit", state.commit)]
            if name.endswith(LARGE_SUFFIX):
                target = "%s://127.0.0.1:%d/repos/%s/%s" % (state.scheme, state.cdn_port, state.commit, state.sha256[name])
                if state.fault == "auth-redirect":
                    # Same host name, another port: another origin, so no credential may follow.
                    target = "%s://localhost:%d/repos/%s/%s" % (state.scheme, state.cdn_port, state.commit, state.sha256[name])
                linked_size = "12abc" if state.fault == "bad-header" else str(len(data))
                return self.send_body(302, b"", common + [
                    ("Location", target),
                    ("X-Linked-Etag", '"%s"' % state.sha256[name]),
                    ("X-Linked-Size", linked_size),
                    ("ETag", '"%s"' % state.sha256[name])])
            self.send_body(200, data, common + [("ETag", '"%s"' % state.blob_ids[name]),
                                                ("Content-Type", "application/octet-stream")])

        def serve_cdn(self):
            if state.fault == "auth-redirect" and self.headers.get("Authorization"):
                return self.send_body(403, b"credential forwarded to the CDN", [])
            digest = self.path.split("?")[0].rsplit("/", 1)[-1]
            names = [n for n, h in state.sha256.items() if h == digest]
            if not names:
                return self.send_body(404, b"NoSuchKey", [])
            data = state.files[names[0]]
            start = 0
            rng = self.headers.get("Range")
            if rng:
                if not rng.startswith("bytes=") or not rng.endswith("-"):
                    return self.send_body(400, b"bad range", [])
                start = int(rng[6:-1])
                if start >= len(data):
                    return self.send_body(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            body = data[start:]
            if state.fault == "corrupt" and state.once("corrupt"):
                body = bytes([body[0] ^ 0xFF]) + body[1:]
            self.send_response(206 if rng else 200)
            if rng:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if state.fault == "drop" and not rng and state.once("drop"):
                # Half of the file, then the connection breaks.
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(body)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--fault", default="")
    parser.add_argument("--tls-dir", default="")
    args = parser.parse_args()
    state = State(args)
    hub = Server(("127.0.0.1", 0), make_handler(state, "hub"))
    cdn = Server(("127.0.0.1", 0), make_handler(state, "cdn"))
    if args.tls_dir:
        make_certs(args.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.tls_dir, "server.pem"), os.path.join(args.tls_dir, "server.key"))
        hub.socket = context.wrap_socket(hub.socket, server_side=True)
        cdn.socket = context.wrap_socket(cdn.socket, server_side=True)
        state.scheme = "https"
    state.cdn_port = cdn.server_address[1]
    threading.Thread(target=cdn.serve_forever, daemon=True).start()
    tmp = args.ports_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"hub": hub.server_address[1], "cdn": cdn.server_address[1], "commit": state.commit}, f)
    os.rename(tmp, args.ports_file)
    try:
        hub.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
