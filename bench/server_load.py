"""Load benchmark of mivo_server driven by Debian's standard load generators
(wrk for HTTP/1.1, h2load for HTTP/2, prior knowledge), every figure beside a
baseline measured in the same run on the same machine.

  healthz   GET /healthz of mivo_server against nginx serving a 15-byte file
            with the same body; 1, 8 and 64 connections, HTTP/1.1 and HTTP/2.
            Target: >= 0.80x nginx's requests/s in every cell.
  routes    The query route (top 10 of one 128-dimension vector) on a
            collection of --vectors rows, beside in-process search of the same
            collection (bench_collection_query: the server's registry and
            search parameters, one thread per connection), and the add route
            (one new row per request; over HTTP/2, whose load generator sends
            one fixed body, the upsert route with the same row); 1, 8 and 64
            connections, HTTP/1.1 and HTTP/2. Target: query >= 0.80x in-process.

Both servers get the same CPUs and the same number of worker threads (the
first half of the machine's CPUs); the load generator runs pinned to the other
half, so the servers never share a CPU with it. Each cell runs for --seconds
after a warm-up and prints requests/s, p50 and p99 latency and the ratio.

Usage: python3 bench/server_load.py healthz|routes [--server build/release/server/mivo_server]
           [--seconds 3] [--conns 1,8,64] [--vectors 20000]
Needs: wrk, h2load (nghttp2-client), nginx (nginx-light).
"""

import argparse
import json
import os
import random
import urllib.request
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HEALTH_BODY = b'{"status":"ok"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def cpu_halves():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return cpus, cpus
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


def pinned(cpus, argv):
    return ["taskset", "-c", ",".join(map(str, cpus))] + argv


class Servers:
    """mivo_server and nginx on loopback, both pinned to `cpus`."""

    def __init__(self, server_binary, cpus, workdir, with_nginx=True):
        self.procs = []
        self.nginx = None
        self.dir = workdir
        self.mivo_port = free_port()
        env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1", "MV_LOCAL_ROOT": os.path.join(workdir, "data"),
               "MV_SERVER_ADDR": f"127.0.0.1:{self.mivo_port}", "MV_LOG": "off"}
        self.mivo = subprocess.Popen(pinned(cpus, [server_binary]), env=env, cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.mivo)
        wait_port(self.mivo_port, self.mivo)

        if with_nginx:
            self.start_nginx(cpus, workdir)

    def start_nginx(self, cpus, workdir):
        self.nginx_h1_port = free_port()
        self.nginx_h2_port = free_port()
        root = os.path.join(workdir, "www")
        os.makedirs(root, exist_ok=True)
        os.chmod(workdir, 0o755)
        os.chmod(root, 0o755)
        with open(os.path.join(root, "healthz"), "wb") as f:
            f.write(HEALTH_BODY)
        os.chmod(os.path.join(root, "healthz"), 0o644)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes {len(cpus)};
pid {workdir}/nginx.pid;
error_log {workdir}/nginx.err;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path {workdir}/body;
  proxy_temp_path {workdir}/proxy;
  fastcgi_temp_path {workdir}/fastcgi;
  uwsgi_temp_path {workdir}/uwsgi;
  scgi_temp_path {workdir}/scgi;
  http2_max_requests 100000000;
  server {{
    listen 127.0.0.1:{self.nginx_h1_port};
    listen 127.0.0.1:{self.nginx_h2_port} http2;
    root {root};
  }}
}}
""")
        self.nginx = subprocess.Popen(pinned(cpus, ["nginx", "-p", workdir, "-c", conf, "-g", "daemon off;"]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.nginx)
        wait_port(self.nginx_h1_port, self.nginx)
        wait_port(self.nginx_h2_port, self.nginx)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is self.nginx else signal.SIGKILL)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def quantile(sorted_values, q):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def to_us(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise SystemExit(f"unreadable latency {text!r}")
    if m.group(2) == "m":
        return float(m.group(1)) * 60e6
    v = float(m.group(1))
    return v * {"us": 1.0, "ms": 1e3, "s": 1e6}[m.group(2)]


def run_wrk(cpus, url, conns, seconds, headers=(), script=None, warm=True):
    threads = max(1, min(conns, len(cpus)))
    argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency"]
    for h in headers:
        argv += ["-H", h]
    if script:
        argv += ["-s", script]
    argv.append(url)
    # A short warm-up run first, so both servers meet the measured run warm.
    if warm:
        subprocess.run(pinned(cpus, argv[:5] + ["-d", "1s"] + argv[7:]), capture_output=True, text=True)
    out = subprocess.run(pinned(cpus, argv), capture_output=True, text=True).stdout
    if not re.search(r"^\s+50%\s+\d", out, re.M):
        raise SystemExit("wrk gave no figures:\n" + out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = int(bad.group(1)) if bad else 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sock:
        errors += sum(int(x) for x in sock.groups())
    return rps, p50, p99, errors


def run_h2load(cpus, url, conns, seconds, workdir, headers=(), data_file=None):
    threads = max(1, min(conns, len(cpus)))
    log = os.path.join(workdir, "h2load.log")
    argv = ["h2load", "-c", str(conns), "-m", "1", "-t", str(threads), "-D", str(seconds),
            "--warm-up-time", "1", "--log-file", log]
    for h in headers:
        argv += ["-H", h]
    if data_file:
        argv += ["-d", data_file]
    argv.append(url)
    out = subprocess.run(pinned(cpus, argv), capture_output=True, text=True).stdout
    m = re.search(r"finished in ([\d.]+)(s|ms), ([\d.]+) req/s", out)
    if not m:
        raise SystemExit("h2load gave no figures:\n" + out)
    rps = float(m.group(3))
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    errors = int(m.group(3)) + int(m.group(4)) if m else 0
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, (\d+) errored", out)
    if m:
        errors += int(m.group(1)) + int(m.group(2))
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                lat.append(float(parts[2]))
    lat.sort()
    return rps, quantile(lat, 0.5), quantile(lat, 0.99), errors


def print_row(name, proto, conns, cell, base):
    rps, p50, p99, errors = cell
    ratio = rps / base[0] if base[0] > 0 else 0.0
    print(f"{name:<22} {proto:<6} {conns:>5} {rps:>10.0f} {p50:>9.1f} {p99:>9.1f} {errors:>7} {ratio:>10.2f}",
          flush=True)
    return ratio


def bench_healthz(args):
    server_cpus, load_cpus = cpu_halves()
    with tempfile.TemporaryDirectory(prefix="mivo-load-") as workdir:
        servers = Servers(args.server, server_cpus, workdir)
        try:
            print(f"server_load healthz  server_cpus={server_cpus}  load_cpus={load_cpus}  "
                  f"seconds={args.seconds}  baseline=nginx {len(server_cpus)} workers, 15-byte file")
            print(f"{'server':<22} {'proto':<6} {'conns':>5} {'req/s':>10} {'p50_us':>9} {'p99_us':>9} "
                  f"{'errors':>7} {'x nginx':>10}")
            worst = None
            for conns in args.conns:
                base = run_wrk(load_cpus, f"http://127.0.0.1:{servers.nginx_h1_port}/healthz", conns, args.seconds)
                print_row("nginx", "h1", conns, base, base)
                cell = run_wrk(load_cpus, f"http://127.0.0.1:{servers.mivo_port}/healthz", conns, args.seconds)
                r = print_row("mivo /healthz", "h1", conns, cell, base)
                worst = r if worst is None else min(worst, r)
                base = run_h2load(load_cpus, f"http://127.0.0.1:{servers.nginx_h2_port}/healthz", conns,
                                  args.seconds, workdir)
                print_row("nginx", "h2", conns, base, base)
                cell = run_h2load(load_cpus, f"http://127.0.0.1:{servers.mivo_port}/healthz", conns,
                                  args.seconds, workdir)
                r = print_row("mivo /healthz", "h2", conns, cell, base)
                worst = min(worst, r)
            print(f"lowest ratio: {worst:.2f} (target >= 0.80)")
        finally:
            servers.close()


def api(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": "ApiKey mivodev", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.status, r.read()


DIM = 128


def bench_routes(args):
    server_cpus, load_cpus = cpu_halves()
    rng = random.Random(7)
    coll = "/v1/tenants/dev/databases/db/collections"
    with tempfile.TemporaryDirectory(prefix="mivo-load-") as workdir:
        os.chmod(workdir, 0o755)
        servers = Servers(args.server, server_cpus, workdir, with_nginx=False)
        port = servers.mivo_port
        try:
            api(port, "POST", coll, {"name": "bench", "dimension": DIM, "bits": 4})
            for start in range(0, args.vectors, 500):
                n = min(500, args.vectors - start)
                api(port, "POST", coll + "/bench/add", {
                    "ids": [f"v{start + i}" for i in range(n)],
                    "embeddings": [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(n)],
                    "metadatas": [{"g": (start + i) % 10} for i in range(n)]})
            query = [rng.gauss(0, 1) for _ in range(DIM)]
            qpath = os.path.join(workdir, "query.json")
            with open(qpath, "w") as f:
                json.dump({"query_embeddings": [query], "top_k": 10}, f)
            with open(os.path.join(workdir, "query.csv"), "w") as f:
                f.write(",".join(repr(x) for x in query))
            row = [round(rng.gauss(0, 1), 4) for _ in range(DIM)]
            upath = os.path.join(workdir, "upsert.json")
            with open(upath, "w") as f:
                json.dump({"ids": ["u0"], "embeddings": [row], "metadatas": [{"g": 1}]}, f)
            lua_query = os.path.join(workdir, "query.lua")
            with open(lua_query, "w") as f:
                body = open(qpath).read().replace("\\", "\\\\").replace('"', '\\"')
                f.write(f'wrk.method = "POST"\nwrk.body = "{body}"\n'
                        'wrk.headers["Content-Type"] = "application/json"\n'
                        'wrk.headers["Authorization"] = "ApiKey mivodev"\n')
            lua_add = os.path.join(workdir, "add.lua")
            vec = ",".join(repr(x) for x in row)
            with open(lua_add, "w") as f:
                f.write('local counter = 0\nlocal threads = 0\n'
                        'function setup(thread) thread:set("tid", threads) threads = threads + 1 end\n'
                        'function request()\n  counter = counter + 1\n'
                        '  local body = \'{"ids":["a\' .. tid .. "-" .. counter .. '
                        f'\'"],"embeddings":[[{vec}]],"metadatas":[{{"g":1}}]}}\'\n'
                        '  return wrk.format("POST", nil, {["Content-Type"] = "application/json", '
                        '["Authorization"] = "ApiKey mivodev"}, body)\nend\n')
            key = ["Authorization: ApiKey mivodev", "Content-Type: application/json"]
            print(f"server_load routes  server_cpus={server_cpus}  load_cpus={load_cpus}  seconds={args.seconds}  "
                  f"collection={args.vectors} x {DIM}, 4 bits, top_k=10")
            print(f"{'cell':<22} {'proto':<6} {'conns':>5} {'req/s':>10} {'p50_us':>9} {'p99_us':>9} "
                  f"{'errors':>7} {'x in-proc':>10}")
            cells = {}
            for conns in args.conns:
                cells[("query", "h1", conns)] = run_wrk(load_cpus, f"http://127.0.0.1:{port}{coll}/bench/query",
                                                        conns, args.seconds, script=lua_query)
                cells[("query", "h2", conns)] = run_h2load(load_cpus, f"http://127.0.0.1:{port}{coll}/bench/query",
                                                           conns, args.seconds, workdir, headers=key, data_file=qpath)
                cells[("add", "h1", conns)] = run_wrk(load_cpus, f"http://127.0.0.1:{port}{coll}/bench/add",
                                                      conns, args.seconds, script=lua_add, warm=False)
                cells[("upsert", "h2", conns)] = run_h2load(load_cpus, f"http://127.0.0.1:{port}{coll}/bench/upsert",
                                                            conns, args.seconds, workdir, headers=key, data_file=upath)
        finally:
            servers.close()
        # The server is gone: its directory lock is free for the in-process run.
        baseline_bin = os.path.join(os.path.dirname(args.server), "..", "bench", "bench_collection_query")
        out = subprocess.run(pinned(server_cpus, [baseline_bin, os.path.join(workdir, "data"), "dev", "db", "bench",
                                                  os.path.join(workdir, "query.csv"), "10", str(args.seconds),
                                                  ",".join(map(str, args.conns))]),
                             capture_output=True, text=True).stdout
        inproc = {}
        for line in out.splitlines():
            parts = line.split()
            inproc[int(parts[1])] = (float(parts[3]), float(parts[5]), float(parts[7]), 1 if "FAILED" in line else 0)
        for conns in args.conns:
            base = inproc[conns]
            print_row("in-process search", "-", conns, base, base)
            print_row("query route", "h1", conns, cells[("query", "h1", conns)], base)
            print_row("query route", "h2", conns, cells[("query", "h2", conns)], base)
            add = cells[("add", "h1", conns)]
            print_row("add route (new row)", "h1", conns, add, add)
            print_row("upsert route (1 row)", "h2", conns, cells[("upsert", "h2", conns)], add)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["healthz", "routes"])
    ap.add_argument("--server", default="build/release/server/mivo_server")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--conns", type=lambda s: [int(x) for x in s.split(",")], default=[1, 8, 64])
    ap.add_argument("--vectors", type=int, default=20000)
    args = ap.parse_args()
    for tool in ("wrk", "h2load", "nginx", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (apt-get install wrk nghttp2-client nginx-light)")
    args.server = os.path.abspath(args.server)
    args.seconds = max(1, int(args.seconds))
    if args.mode == "healthz":
        bench_healthz(args)
    else:
        bench_routes(args)


if __name__ == "__main__":
    main()
