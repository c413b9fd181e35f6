"""A minimal FastCGI responder client for the load loop.

Only what the load loop needs: one request at a time on a kept-alive
connection (FCGI_KEEP_CONN), GET with no body, and the response split into
status, headers, body and the STDERR stream. The request bytes are encoded
once per workload and sent as they are, so the client's own cost per request
stays small next to the server's. The project's general FastCGI client lives
in tests/harness/; this one is kept to the hot path of the benchmark.
"""
import socket
import struct

FCGI_VERSION = 1
BEGIN_REQUEST = 1
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
RESPONDER = 1
KEEP_CONN = 1
REQUEST_ID = 1

_HEADER = struct.Struct("!BBHHBx")


def _record(rtype, content=b""):
    pad = (-len(content)) % 8
    return _HEADER.pack(FCGI_VERSION, rtype, REQUEST_ID, len(content), pad) + content + b"\0" * pad


def _length(n):
    return bytes([n]) if n < 128 else struct.pack("!I", n | 0x80000000)


def encode_request(params, keep_conn=True):
    """Returns the bytes of one complete GET request with `params`; with
    keep_conn false the server closes the connection after its answer."""
    body = b""
    for k, v in params.items():
        kb, vb = k.encode(), str(v).encode()
        body += _length(len(kb)) + _length(len(vb)) + kb + vb
    out = _record(BEGIN_REQUEST, struct.pack("!HB5x", RESPONDER, KEEP_CONN if keep_conn else 0))
    for i in range(0, len(body), 65535):
        out += _record(PARAMS, body[i:i + 65535])
    return out + _record(PARAMS) + _record(STDIN)


class Response:
    __slots__ = ("status", "headers", "body", "stderr", "app_status")

    def __init__(self, stdout, stderr, app_status):
        head, sep, body = stdout.partition(b"\r\n\r\n")
        if not sep:
            head, body = b"", stdout
        self.headers = {}
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name:
                self.headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
        status = self.headers.get("status", "200")
        self.status = int(status.split()[0]) if status.split() else 0
        self.body = body
        self.stderr = stderr
        self.app_status = app_status


class ProtocolError(Exception):
    pass


class Connection:
    """One kept-alive connection to a FastCGI server ("unix:PATH" or "HOST:PORT")."""

    def __init__(self, address, timeout=120.0):
        if address.startswith("unix:"):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(address[5:])
        else:
            host, port = address.rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)), timeout=timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def close(self):
        self.sock.close()

    def _fill(self, need):
        while len(self.buf) < need:
            chunk = self.sock.recv(262144)
            if not chunk:
                raise ProtocolError("server closed the connection mid-response")
            self.buf += chunk

    def roundtrip(self, request_bytes):
        """Sends one encoded request and reads its whole response."""
        self.sock.sendall(request_bytes)
        out, err = [], []
        while True:
            self._fill(8)
            _, rtype, _, clen, pad = _HEADER.unpack_from(self.buf, 0)
            total = 8 + clen + pad
            self._fill(total)
            content = bytes(self.buf[8:8 + clen])
            del self.buf[:total]
            if rtype == STDOUT:
                out.append(content)
            elif rtype == STDERR:
                err.append(content)
            elif rtype == END_REQUEST:
                app_status, proto = struct.unpack_from("!IB", content, 0)
                if proto != 0:
                    raise ProtocolError(f"request refused, protocol status {proto}")
                return Response(b"".join(out), b"".join(err), app_status)
            else:
                raise ProtocolError(f"unexpected record type {rtype}")


def request(address, params):
    """One request on a fresh connection (status scripts, checks)."""
    c = Connection(address)
    try:
        return c.roundtrip(encode_request(params))
    finally:
        c.close()
