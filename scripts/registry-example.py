#!/usr/bin/env python3
"""A registration service for ferry nodes, as small as it can be (docs/registry.md).

It takes each node's report once (a report sent again carries the same X-Report-Id and is
answered without being counted twice), adds the KB to each user's total, and answers with the
users the node admits and the KB each has left.

    python3 scripts/registry-example.py --listen 127.0.0.1:8000 --token s3cret \
        --user 2b9e3c4a-6f1d-4e8b-9a7c-5d3e2f1a0b9c=10485760 --user 5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e

A user given with =KB has that many KB in all and is left out of the answer once they are used
up; a user without one is admitted with 0 (no amount). GET /totals shows the KB taken per user.
Everything is kept in memory: a real service keeps the totals and the report IDs it has taken in
its database, in one transaction with each report.

--lose-answers N takes the first N reports and then closes the connection without an answer,
as a network that fails after the request arrived would; the node sends the report again.
"""
import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="127.0.0.1:8000", help="address:port (port 0: any free port)")
    ap.add_argument("--token", default="", help="the nodes' RegisterToken; empty takes any")
    ap.add_argument("--user", action="append", default=[], help="user ID, or user ID=KB in all")
    ap.add_argument("--lose-answers", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()

    quota = {}  # user ID -> KB in all, or None for no amount
    for u in args.user:
        uid, _, kb = u.partition("=")
        quota[uid] = int(kb) if kb else None
    used = {}  # user ID -> KB taken from reports
    taken = set()  # report IDs already counted
    lock = threading.Lock()
    lose = [args.lose_answers]

    def answer():
        out = {}
        for uid, total in quota.items():
            if total is None:
                out[uid] = 0
            elif total - used.get(uid, 0) > 0:
                out[uid] = total - used.get(uid, 0)
        return out

    class Handler(BaseHTTPRequestHandler):
        def send_json(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path != "/totals":
                return self.send_json(404, {"error": "not found"})
            with lock:
                self.send_json(200, used)

        def do_POST(self):
            if args.token and self.headers.get("Authorization", "") != args.token:
                return self.send_json(401, {"error": "bad token"})
            try:
                report = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                traffic = report["traffic"]
            except (ValueError, KeyError, TypeError):
                return self.send_json(400, {"error": "not a report"})
            rid = self.headers.get("X-Report-Id", "")
            with lock:
                if rid and rid in taken:
                    print(f"duplicate {rid} from {report.get('hostname')}", flush=True)
                else:
                    if rid:
                        taken.add(rid)
                    for uid, kb in traffic.items():
                        used[uid] = used.get(uid, 0) + kb
                    print(f"report {rid} from {report.get('hostname')}: {json.dumps(traffic)}", flush=True)
                if lose[0] > 0:
                    lose[0] -= 1
                    self.close_connection = True
                    return
                self.send_json(200, answer())

        def log_message(self, fmt, *a):
            pass

    host, _, port = args.listen.rpartition(":")
    server = ThreadingHTTPServer((host, int(port)), Handler)
    print(f"listening on {host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
