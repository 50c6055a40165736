#!/usr/bin/python3
"""Packs the demo skin into a launcher: the skin folder's files, with
app.json's "Macros"."ContentServer" and "Cef.Enabled" filled in and the
demo CA in certs/, as a zip archive encrypted under the host's built-in
"Unzipper.Password" default, appended to a copy of the host executable.

  pack_skin.py --skin demo/skin --host build/release/host/host \
      --build-dir build/release --content-server http://127.0.0.1:18080/ \
      --ca build/demo/keys/ca.der --out build/demo/demo-launcher [--cef true|false] \
      [--local-storage DIR/]

The password is the build's own setting (HOST_ARCHIVE_PASSWORD in the build
folder's CMakeCache.txt), so the launcher reads its skin with no switch.
"""
import argparse
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import zip_encrypted  # noqa: E402


def build_password(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        for line in f:
            if line.startswith("HOST_ARCHIVE_PASSWORD:"):
                return line.split("=", 1)[1].rstrip("\n")
    raise SystemExit("pack_skin.py: no HOST_ARCHIVE_PASSWORD in %s" % cache)


def skin_entries(skin, server, cef, ca, storage):
    entries = []
    for folder, dirs, files in os.walk(skin):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, skin).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            if rel == "app.json":
                config = json.loads(data)
                config["Cef.Enabled"] = cef
                config.setdefault("Macros", {})["ContentServer"] = server
                if storage:
                    config["LocalStorage"] = storage
                data = (json.dumps(config, indent=2, ensure_ascii=False) + "\n").encode()
            entries.append({"name": rel, "hex": data.hex()})
    with open(ca, "rb") as f:
        entries.append({"name": "certs/" + os.path.basename(ca), "hex": f.read().hex()})
    return entries


def main(argv):
    p = argparse.ArgumentParser(description="pack the demo skin into a launcher")
    p.add_argument("--skin", required=True)
    p.add_argument("--host", required=True, help="the host executable to copy")
    p.add_argument("--build-dir", required=True, help="its build folder (for the password)")
    p.add_argument("--content-server", required=True)
    p.add_argument("--ca", required=True, help="the CA certificate (DER) the skin trusts")
    p.add_argument("--out", required=True)
    p.add_argument("--cef", choices=["true", "false"], default="true")
    p.add_argument("--local-storage", help="another {LocalStorage} folder (ends with /)")
    args = p.parse_args(argv)
    server = args.content_server if args.content_server.endswith("/") else \
        args.content_server + "/"
    spec = {"password": build_password(args.build_dir),
            "entries": skin_entries(args.skin, server, args.cef == "true", args.ca,
                                          args.local_storage)}
    archive = args.out + ".skin.zip"
    zip_encrypted.write(archive, spec)
    tmp = args.out + ".tmp"
    shutil.copyfile(args.host, tmp)
    with open(tmp, "ab") as out, open(archive, "rb") as skin:
        shutil.copyfileobj(skin, out)
    os.chmod(tmp, 0o755)
    os.replace(tmp, args.out)
    os.unlink(archive)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
