"""What the soak and load scripts share: the daemon started on a replay, its figures from /proc, and a
WebSocket client over asyncio streams (standard library only)."""
import asyncio, base64, hashlib, os, shutil, signal, socket, struct, subprocess, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    """The binary replaying the demo day (looping unless told) with its dashboard on a free port."""

    def __init__(self, binary, speed, loop=True, fixture=None):
        self.work = tempfile.mkdtemp(prefix="halvora-bench-")
        self.port = free_port()
        self.log_path = os.path.join(self.work, "log")
        args = [binary, "--config", os.path.join(SOURCE, "resources/config.yaml"), "--replay",
                fixture or os.path.join(SOURCE, "resources/demo_day.json"), "--mute", "--speed", str(speed),
                "--ui-port", str(self.port)]
        if loop:
            args.append("--loop")
        env = dict(os.environ, HOME=os.path.join(self.work, "home"))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(self.log_path, "wb"), env=env)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("the daemon ended at start:\n" + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the dashboard never listened")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def cpu_s(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class WsClient:
    """One page's WebSocket: reads whole text messages, answers pings. `recv_chunk` limits how much is
    read per call (a slow reader sets it, a small `limit` and a small receive buffer, and sleeps between
    reads, so that the server's writes back up for real)."""

    def __init__(self, reader, writer):
        self.reader, self.writer, self.buf = reader, writer, b""

    @classmethod
    async def connect(cls, port, rcvbuf=None, limit=1 << 22):
        sock = socket.socket()
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        reader, writer = await asyncio.open_connection(sock=sock, limit=limit)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.decode(errors="replace"))
        return cls(reader, writer)

    async def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.writer.write(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        await self.writer.drain()

    async def message(self, chunk=None, pause=0.0):
        """The next text message, or None when the connection ended."""
        parts = []
        while True:
            try:
                b0, b1 = await self._read(2, chunk, pause)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", await self._read(2, chunk, pause))[0]
                elif n == 127:
                    n = struct.unpack(">Q", await self._read(8, chunk, pause))[0]
                payload = await self._read(n, chunk, pause)
            except (asyncio.IncompleteReadError, ConnectionError):
                return None
            opcode = b0 & 0x0F
            if opcode == 0x9:
                await self._send(0xA, payload)
                continue
            if opcode == 0x8:
                return None
            if opcode in (0x1, 0x0):
                parts.append(payload)
                if b0 & 0x80:
                    return b"".join(parts)

    async def _read(self, n, chunk, pause):
        if not chunk:
            return await self.reader.readexactly(n)
        out = b""
        while len(out) < n:
            out += await self.reader.readexactly(min(chunk, n - len(out)))
            if pause:
                await asyncio.sleep(pause)
        return out

    def close(self):
        self.writer.close()


def digest(message):
    return hashlib.blake2b(message, digest_size=8).digest()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]
