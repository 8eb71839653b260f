#!/usr/bin/python3
# A child that closes every descriptor it inherited, as Python's subprocess does by
# default: runs the command given in such a child, or, with --other-user VARIABLE,
# asks the door of the helper named in VARIABLE as uid 65534 and says what it got.
import array
import os
import socket
import subprocess
import sys


def knock_as_other_user(variable):
    door = os.environ[variable].split(":")[3]
    assert door.startswith("@")
    pid = os.fork()
    if pid == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        caller = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        caller.settimeout(5)
        caller.connect("\0" + door[1:])
        fds = array.array("i")
        data, ancillary, _, _ = caller.recvmsg(16, socket.CMSG_SPACE(4 * fds.itemsize))
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
        print("uid %d got %d bytes and %d descriptors" % (os.getuid(), len(data), len(fds)), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if sys.argv[1] == "--other-user":
    sys.exit(knock_as_other_user(sys.argv[2]))
sys.exit(subprocess.run(sys.argv[1:], close_fds=True).returncode)
