#!/usr/bin/python3
"""An analytics collector for tests: records every POST (path, X-Api-Key,
Content-Type, body) as one JSON line in <folder>/requests.jsonl and answers
as <folder>/mode says: "ok" (200, the default), "status:N", "hang" (holds the
request until <folder>/release exists, then closes without an answer) or
"garbage" (bytes that are no HTTP answer). Prints its port, then serves on
127.0.0.1 until killed."""
import http.server
import json
import os
import sys
import threading
import time

folder = sys.argv[1]
lock = threading.Lock()


def mode():
    try:
        with open(os.path.join(folder, "mode")) as f:
            return f.read().strip() or "ok"
    except OSError:
        return "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        answer = mode()
        record = {
            "path": self.path,
            "key": self.headers.get("X-Api-Key"),
            "type": self.headers.get("Content-Type"),
            "body": body.decode("utf-8", "replace"),
            "answer": answer,
        }
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        if answer == "hang":
            release = os.path.join(folder, "release")
            for _ in range(2400):
                if os.path.exists(release):
                    break
                time.sleep(0.05)
            self.close_connection = True
            return
        if answer == "garbage":
            self.wfile.write(b"\x00\xffnot http at all\r\n\r\n")
            self.close_connection = True
            return
        code = 200
        if answer.startswith("status:"):
            code = int(answer[7:])
        text = b"ok"
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
