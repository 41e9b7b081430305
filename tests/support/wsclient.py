"""A minimal asyncio WebSocket client (RFC 6455) for the Python test peers: text messages,
masked as a client must, pings answered."""
import asyncio
import base64
import json
import os
import struct


class WS:
    @classmethod
    async def connect(cls, host, port, path):
        r, w = await asyncio.open_connection(host, port)
        key = base64.b64encode(os.urandom(16)).decode()
        w.write((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = await r.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError("upgrade refused: " + head.decode(errors="replace").split("\r\n")[0])
        ws = cls()
        ws.r, ws.w = r, w
        return ws

    def _frame(self, op, data):
        n = len(data)
        hdr = bytes([0x80 | op])
        if n < 126:
            hdr += bytes([0x80 | n])
        elif n < 65536:
            hdr += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            hdr += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        body = bytes(data)
        masked = (int.from_bytes(body, "little") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "little")).to_bytes(n, "little") if n else b""
        self.w.write(hdr + mask + masked)

    def send_text(self, text):
        self._frame(0x1, text.encode())

    def send(self, obj):
        """Sends one JSON message."""
        self.send_text(json.dumps(obj))

    async def recv(self):
        """The next whole text message."""
        buf = b""
        while True:
            b0, b1 = await self.r.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", await self.r.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await self.r.readexactly(8))[0]
            mask = await self.r.readexactly(4) if b1 & 0x80 else None
            data = await self.r.readexactly(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            op = b0 & 0x0F
            if op == 8:
                raise ConnectionError("closed by the server")
            if op == 9:
                self._frame(0xA, data)
                continue
            if op == 10:
                continue
            buf += data
            if b0 & 0x80:
                return buf.decode()
