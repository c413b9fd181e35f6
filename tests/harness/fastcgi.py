"""A small FastCGI client: one responder request per connection.

Talks to a FastCGI server over a Unix socket (address is a path) or TCP
(address is a (host, port) tuple), sends BEGIN_REQUEST, PARAMS and STDIN,
reads STDOUT/STDERR until END_REQUEST, and parses the CGI response the script
produced. Also sends the GET_VALUES management record, which a server answers
without running any script.
"""

import socket
import struct
import time
from dataclasses import dataclass, field
from os import PathLike

VERSION_1 = 1

BEGIN_REQUEST = 1
ABORT_REQUEST = 2
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
DATA = 8
GET_VALUES = 9
GET_VALUES_RESULT = 10
UNKNOWN_TYPE = 11

RESPONDER = 1

# protocolStatus values of END_REQUEST
REQUEST_COMPLETE = 0
CANT_MPX_CONN = 1
OVERLOADED = 2
UNKNOWN_ROLE = 3

_HEADER = struct.Struct("!BBHHBx")  # version, type, requestId, contentLength, paddingLength
_MAX_CONTENT = 0xFFFF


class FastCgiError(Exception):
    """The server broke the protocol or closed the connection early."""


class CgiHeaderError(FastCgiError):
    """The whole answer came, but its CGI header lines (what the script's
    header() calls made) cannot be read as headers."""


@dataclass
class Response:
    """What a request produced.

    status: HTTP status, from the script's `Status:` header, else 200.
    headers: the CGI header lines in order as (name, value), without Status.
    body: everything after the blank line ending the headers.
    stderr: the FCGI_STDERR stream (the engine's messages for this request).
    app_status / protocol_status: from END_REQUEST.
    """

    status: int
    headers: list[tuple[str, str]]
    body: bytes
    stderr: bytes = b""
    app_status: int = 0
    protocol_status: int = REQUEST_COMPLETE
    raw: bytes = field(default=b"", repr=False)

    def header(self, name: str) -> str | None:
        """Value of the last header called name (case-insensitive), or None."""
        values = self.header_values(name)
        return values[-1] if values else None

    def header_values(self, name: str) -> list[str]:
        lowered = name.lower()
        return [v for n, v in self.headers if n.lower() == lowered]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


def encode_pairs(pairs: dict[str, str]) -> bytes:
    """Name-value pairs in FastCGI's length-prefixed encoding."""
    out = bytearray()
    for name, value in pairs.items():
        n = name.encode() if isinstance(name, str) else bytes(name)
        v = value.encode() if isinstance(value, str) else bytes(value)
        for length in (len(n), len(v)):
            if length < 0x80:
                out.append(length)
            else:
                out += struct.pack("!I", length | 0x80000000)
        out += n + v
    return bytes(out)


def decode_pairs(data: bytes) -> dict[str, str]:
    pairs = {}
    pos = 0
    lengths = []
    while pos < len(data):
        lengths.clear()
        for _ in range(2):
            if pos >= len(data):
                raise FastCgiError("truncated name-value pair")
            if data[pos] & 0x80:
                if pos + 4 > len(data):
                    raise FastCgiError("truncated name-value length")
                lengths.append(struct.unpack_from("!I", data, pos)[0] & 0x7FFFFFFF)
                pos += 4
            else:
                lengths.append(data[pos])
                pos += 1
        end = pos + lengths[0] + lengths[1]
        if end > len(data):
            raise FastCgiError("name-value pair runs past its record")
        name = data[pos:pos + lengths[0]].decode("latin-1")
        value = data[pos + lengths[0]:end].decode("latin-1")
        pairs[name] = value
        pos = end
    return pairs


def _record(rtype: int, request_id: int, content: bytes = b"") -> bytes:
    padding = (-len(content)) % 8
    return _HEADER.pack(VERSION_1, rtype, request_id, len(content), padding) + content + b"\0" * padding


def _stream(rtype: int, request_id: int, data: bytes) -> bytes:
    """A stream's records, ending with the empty record that closes it."""
    out = bytearray()
    for start in range(0, len(data), _MAX_CONTENT):
        out += _record(rtype, request_id, data[start:start + _MAX_CONTENT])
    out += _record(rtype, request_id)
    return bytes(out)


Address = str | PathLike | tuple[str, int]


def connect(address: Address, timeout: float) -> socket.socket:
    if isinstance(address, tuple):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    else:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        address = str(address)
    sock.settimeout(timeout)
    try:
        sock.connect(address)
    except BaseException:
        sock.close()
        raise
    return sock


class _Reader:
    """Reads whole records, each recv bounded by the overall deadline."""

    def __init__(self, sock: socket.socket, deadline: float):
        self.sock = sock
        self.deadline = deadline
        self.buffer = bytearray()

    def _fill(self, size: int) -> bool:
        while len(self.buffer) < size:
            remaining = self.deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("FastCGI response timed out")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def record(self) -> tuple[int, int, bytes] | None:
        """(type, request id, content), or None at a clean end of stream."""
        if not self._fill(_HEADER.size):
            if self.buffer:
                raise FastCgiError("connection closed inside a record header")
            return None
        version, rtype, request_id, length, padding = _HEADER.unpack_from(self.buffer)
        if version != VERSION_1:
            raise FastCgiError(f"unexpected FastCGI version {version}")
        total = _HEADER.size + length + padding
        if not self._fill(total):
            raise FastCgiError("connection closed inside a record")
        content = bytes(self.buffer[_HEADER.size:_HEADER.size + length])
        del self.buffer[:total]
        return rtype, request_id, content


def parse_cgi_output(raw: bytes) -> tuple[int, list[tuple[str, str]], bytes]:
    """Splits a CGI response into (status, headers, body)."""
    ends = [(raw.find(sep), sep) for sep in (b"\r\n\r\n", b"\n\n")]
    ends = [(pos, sep) for pos, sep in ends if pos >= 0]
    if ends:
        pos, sep = min(ends)
        head, body = raw[:pos], raw[pos + len(sep):]
    else:
        head, body = raw, b""
    status = 200
    headers = []
    for line in head.replace(b"\r\n", b"\n").split(b"\n"):
        if not line:
            continue
        name, colon, value = line.decode("latin-1").partition(":")
        if not colon:
            raise CgiHeaderError(f"malformed CGI header line {line!r}")
        name, value = name.strip(), value.strip()
        if name.lower() == "status":
            code = value.split(None, 1)[0] if value else ""
            if not code.isdigit():
                raise CgiHeaderError(f"malformed Status header {value!r}")
            status = int(code)
        else:
            headers.append((name, value))
    return status, headers, body


def request(address: Address, params: dict[str, str], stdin: bytes = b"",
            timeout: float = 30, request_id: int = 1) -> Response:
    """Runs one responder request and returns its parsed Response.

    Raises TimeoutError when the whole exchange takes longer than timeout,
    FastCgiError when the server breaks the protocol, OSError when it cannot
    be reached.
    """
    deadline = time.monotonic() + timeout
    sock = connect(address, timeout)
    try:
        begin = struct.pack("!HB5x", RESPONDER, 0)  # flags 0: close when done
        message = (_record(BEGIN_REQUEST, request_id, begin)
                   + _stream(PARAMS, request_id, encode_pairs(params))
                   + _stream(STDIN, request_id, stdin))
        sock.sendall(message)
        reader = _Reader(sock, deadline)
        stdout = bytearray()
        stderr = bytearray()
        while True:
            rec = reader.record()
            if rec is None:
                raise FastCgiError("connection closed before END_REQUEST; stdout so far: "
                                   + repr(bytes(stdout[:500])))
            rtype, rid, content = rec
            if rid != request_id:
                continue
            if rtype == STDOUT:
                stdout += content
            elif rtype == STDERR:
                stderr += content
            elif rtype == END_REQUEST:
                if len(content) < 5:
                    raise FastCgiError("short END_REQUEST record")
                app_status, protocol_status = struct.unpack_from("!IB", content)
                break
            else:
                raise FastCgiError(f"unexpected record type {rtype}")
    finally:
        sock.close()
    raw = bytes(stdout)
    if protocol_status != REQUEST_COMPLETE:
        return Response(0, [], b"", bytes(stderr), app_status, protocol_status, raw)
    status, headers, body = parse_cgi_output(raw)
    return Response(status, headers, body, bytes(stderr), app_status, protocol_status, raw)


def get_values(address: Address, names=("FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"),
               timeout: float = 5) -> dict[str, str]:
    """Sends GET_VALUES and returns the server's answers (a subset of names)."""
    deadline = time.monotonic() + timeout
    sock = connect(address, timeout)
    try:
        sock.sendall(_record(GET_VALUES, 0, encode_pairs({n: "" for n in names})))
        reader = _Reader(sock, deadline)
        while True:
            rec = reader.record()
            if rec is None:
                raise FastCgiError("connection closed before GET_VALUES_RESULT")
            rtype, _, content = rec
            if rtype == GET_VALUES_RESULT:
                return decode_pairs(content)
            if rtype == UNKNOWN_TYPE:
                raise FastCgiError("server does not know GET_VALUES")
    finally:
        sock.close()
