"""2,000 connections that send a partial head and trickle, then 100
legitimate fetches one after another: their p99 and the server's RSS.
Usage: slow_clients.py PORT FILE METHOD PIDS  (FILE: the request for POST)"""
import socket, sys, time

port, path, method, pids = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
if method == "POST":
    body = open(path, "rb").read()
    request = b"POST /muvupdate HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body
else:
    request = ("GET /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode()

slow = []
for i in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.send(b"POST /muvupdate HTTP/1.1\r\nContent-Le" if method == "POST" else b"GET / HTTP/1.1\r\nX-Slow")
    slow.append(s)

def fetch():
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    s.close()
    return time.monotonic() - t0

times = []
for i in range(100):
    if i % 10 == 0:
        for s in slow[i::50]:
            try:
                s.send(b"x")
            except OSError:
                pass
    times.append(fetch())
times.sort()
rss = 0
for pid in filter(None, pids.split(",")):
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            rss += int(line.split()[1])
print("port %d: 100 fetches beside 2000 slow connections: p50 %.2f ms, p99 %.2f ms; server RSS %d KiB"
      % (port, times[49] * 1000, times[98] * 1000, rss))
for s in slow:
    s.close()
