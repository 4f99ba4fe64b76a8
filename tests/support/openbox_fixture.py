#!/usr/bin/env python3
"""Makes a window manager for the GUI tests without installing it: Debian's openbox package and
the libraries it needs that this machine lacks, fetched with `apt-get download` into a cache and
unpacked with `dpkg -x`. Writes ROOT/run-openbox, which starts that openbox (or the machine's
own, when one is installed) with its arguments.

Runs at build time, where the package archive can be reached; the tests themselves run without
a network. Usage: openbox_fixture.py ROOT"""
import os
import shutil
import subprocess
import sys

DEPENDS_OPTIONS = ["--no-recommends", "--no-suggests", "--no-conflicts", "--no-breaks",
                   "--no-replaces", "--no-enhances"]


def installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True).stdout
    return "install ok installed" in status


def missing_depends(package):
    """The packages that `package` depends on and this machine lacks; of alternatives ("a | b")
    none when one is installed, else the first."""
    out = subprocess.run(["apt-cache", "depends", *DEPENDS_OPTIONS, package],
                         capture_output=True, text=True, check=True).stdout
    groups, group, more = [], [], False
    for line in out.splitlines()[1:]:
        text = line.strip()
        alternative = text.startswith("|")
        kind, _, name = text.lstrip("|").partition(":")
        if kind not in ("Depends", "PreDepends"):
            continue
        name = name.strip()
        group = group if more else []
        if not name.startswith("<"):  # a virtual package stands for the real ones listed after it
            group.append(name)
        if not alternative:
            groups.append(group)
        more = alternative
    return [g[0] for g in groups if g and not any(installed(name) for name in g)]


def packages_to_fetch():
    wanted, queue = [], ["openbox"]
    while queue:
        package = queue.pop()
        if package in wanted:
            continue
        wanted.append(package)
        queue.extend(missing_depends(package))
    return wanted


def write_launcher(root, command_lines):
    launcher = os.path.join(root, "run-openbox")
    with open(launcher + ".new", "w") as f:
        f.write("#!/bin/sh\n# Written by tests/support/openbox_fixture.py.\n" + command_lines)
    os.chmod(launcher + ".new", 0o755)
    os.replace(launcher + ".new", launcher)


def main(root):
    os.makedirs(root, exist_ok=True)
    if shutil.which("openbox"):
        write_launcher(root, 'exec openbox "$@"\n')
        return 0
    unpacked = os.path.join(root, "root")
    if not os.path.exists(os.path.join(unpacked, "usr", "bin", "openbox")):
        debs = os.path.join(root, "debs")
        os.makedirs(debs, exist_ok=True)
        packages = packages_to_fetch()
        fetched = subprocess.run(["apt-get", "download", *packages], cwd=debs,
                                 capture_output=True, text=True)
        if fetched.returncode != 0:
            reason = (fetched.stderr or fetched.stdout).strip().replace("'", "")
            write_launcher(root, "echo 'openbox could not be fetched for the tests: %s' >&2\nexit 1\n" % reason)
            print("openbox fixture: apt-get download failed:", reason, file=sys.stderr)
            return 0
        staging = unpacked + ".new"
        shutil.rmtree(staging, ignore_errors=True)
        for deb in sorted(os.listdir(debs)):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg", "-x", os.path.join(debs, deb), staging], check=True)
        shutil.rmtree(unpacked, ignore_errors=True)
        os.rename(staging, unpacked)
    write_launcher(root, f"""root='{unpacked}'
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}}" \\
XDG_CONFIG_DIRS="$root/etc/xdg" XDG_DATA_DIRS="$root/usr/share:/usr/share" \\
exec "$root/usr/bin/openbox" "$@"
""")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
