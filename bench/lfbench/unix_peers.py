"""Which client connections a process is serving: the Unix sockets it has
open, and the socket at the other end of each, from the kernel's socket
diagnostics (NETLINK_SOCK_DIAG, what `ss -x` reads). A client knows its own
socket's inode (fstat), so a connection can be tied to the worker that
accepted it without anything in the response."""
import os
import socket
import struct

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NLMSG_ERROR = 2
_UDIAG_SHOW_PEER = 4
_UNIX_DIAG_PEER = 2
_NO_COOKIE = 0xFFFFFFFF
_NLMSG = struct.Struct("=IHHII")
_REQUEST = struct.Struct("=BBHIIIII")  # unix_diag_req
_MESSAGE = struct.Struct("=BBBBIII")   # unix_diag_msg
_ATTR = struct.Struct("=HH")


def socket_inodes(pid):
    """Inodes of the sockets process `pid` has open (empty when it is gone)."""
    found = []
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for name in names:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.append(int(target[8:-1]))
    return found


class PeerFinder:
    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, _NETLINK_SOCK_DIAG)
        self.seq = 0

    def close(self):
        self.sock.close()

    def peer(self, inode):
        """The inode of the Unix socket connected to socket `inode`, or None
        (not a Unix socket, not connected, or gone)."""
        self.seq += 1
        req = _REQUEST.pack(socket.AF_UNIX, 0, 0, 0xFFFFFFFF, inode, _UDIAG_SHOW_PEER,
                            _NO_COOKIE, _NO_COOKIE)
        self.sock.send(_NLMSG.pack(_NLMSG.size + len(req), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST,
                                   self.seq, 0) + req)
        data = self.sock.recv(65536)
        length, mtype, _, _, _ = _NLMSG.unpack_from(data, 0)
        if mtype == _NLMSG_ERROR or length < _NLMSG.size + _MESSAGE.size:
            return None
        at = _NLMSG.size + _MESSAGE.size
        while at + _ATTR.size <= length:
            alen, atype = _ATTR.unpack_from(data, at)
            if alen < _ATTR.size:
                break
            if atype == _UNIX_DIAG_PEER:
                return struct.unpack_from("=I", data, at + _ATTR.size)[0]
            at += (alen + 3) & ~3
        return None

    def peers_of(self, pid):
        """Inodes of the sockets at the other end of `pid`'s Unix sockets."""
        out = set()
        for inode in socket_inodes(pid):
            p = self.peer(inode)
            if p:
                out.add(p)
        return out
