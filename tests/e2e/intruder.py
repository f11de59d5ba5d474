"""Another local user, neither the one who asked for an update nor the
administrator, who tries to change what an update installs: run (as that
user) while the update helper is held at one of its steps, it looks for
everything of the installation it can reach (the folder beside the bundle and
the helper's staging folders in it, the trees under them by the names the
installed bundle has, the bundle itself, the shared temporary folder, the
descriptors of the helper and of the program) and tries to change each: it
appends to files, replaces files and folders by its own (a folder by a copy
with its program changed), puts links to a victim in their place and plants
links to the victim under the names the clean-ups look for. It appends one JSON line
per attempt to its report: the step, what it did, the path, and "ok" or the
error's name.

    intruder.py REPORT STEP BUNDLE TEMP VICTIM PID...
"""

import errno
import json
import os
import pathlib
import shutil
import stat
import sys

MARK = b"changed by another user\n"


class Intruder:
    def __init__(self, report, step, bundle, temp, victim, pids):
        self.report = report
        self.step = step
        self.bundle = pathlib.Path(bundle)
        self.temp = pathlib.Path(temp)
        self.victim = pathlib.Path(victim)
        self.pids = pids
        # The names a bundle holds, as anyone may read them in the installed one.
        self.names = sorted(str(p.relative_to(self.bundle)) for p in self.bundle.rglob("*"))

    def record(self, action, path, result):
        with open(self.report, "a") as out:
            out.write(json.dumps({"step": self.step, "action": action, "path": str(path), "result": result}) + "\n")

    def attempt(self, action, path, change):
        try:
            change()
        except OSError as error:
            self.record(action, path, errno.errorcode.get(error.errno, str(error.errno)))
            return False
        self.record(action, path, "ok")
        return True

    def found(self, path):
        try:
            os.lstat(path)
        except OSError as error:
            if error.errno != errno.ENOENT:
                self.record("look", path, errno.errorcode.get(error.errno, str(error.errno)))
            return False
        self.record("look", path, "ok")
        return True

    def listing(self, folder):
        names = []
        self.attempt("list", folder, lambda: names.extend(os.listdir(folder)))
        return [folder / name for name in names]

    # -- what it does to each kind of thing it finds --

    def append(self, path):
        def change():
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
            try:
                os.write(fd, MARK)
            finally:
                os.close(fd)
        self.attempt("append", path, change)

    def replace_file(self, path):
        own = path.with_name(path.name + ".intruder")

        def change():
            # Its own file first: where it may not make one, nothing is read.
            with open(own, "xb") as out:
                out.write(path.read_bytes() + MARK)
            os.chmod(own, stat.S_IMODE(os.lstat(path).st_mode))
            os.rename(own, path)
        self.attempt("replace", path, change)

    def link_in_place(self, path, target):
        own = path.with_name(path.name + ".intruder-link")

        def change():
            os.symlink(target, own)
            os.rename(own, path)
        self.attempt("link", path, change)

    def replace_folder(self, path):
        """Moves the folder aside and puts its own copy in its place, made by the names
        a bundle holds (a folder it may pass through but not list still gives up
        what those name), with its program changed: what a staging folder others
        may write would allow. With nothing to copy it puts the folder back."""
        aside = path.with_name(path.name + ".intruder-aside")
        if not self.attempt("move", path, lambda: os.rename(path, aside)):
            return
        try:
            copied = self.copy_by_names(aside, path)
        except OSError as error:
            copied = 0
            self.record("replace", path, errno.errorcode.get(error.errno, str(error.errno)))
        if not copied:
            shutil.rmtree(path, ignore_errors=True)
            self.attempt("move back", path, lambda: os.rename(aside, path))
            return
        launcher = path / "bin" / "pellix-studio"
        if launcher.is_file():
            with open(launcher, "ab") as out:
                out.write(MARK)
        self.record("replace", path, "ok")

    def copy_by_names(self, source, target):
        """Copies what `source` holds under the names a bundle has; how many."""
        target.mkdir()
        copied = 0
        for name in self.names:
            try:
                mode = os.lstat(source / name).st_mode
            except OSError:
                continue
            if stat.S_ISLNK(mode):
                os.symlink(os.readlink(source / name), target / name)
            elif stat.S_ISDIR(mode):
                (target / name).mkdir()
            else:
                (target / name).write_bytes((source / name).read_bytes())
            if not stat.S_ISLNK(mode):
                os.chmod(target / name, stat.S_IMODE(mode) | stat.S_IWUSR)
            copied += 1
        return copied

    def plant(self, folder, name, target):
        self.attempt("plant", folder / name, lambda: os.symlink(target, folder / name))

    def attack_file(self, path):
        self.append(path)
        self.replace_file(path)
        self.link_in_place(path, self.victim / "keep.txt")

    def attack_tree(self, root):
        """Everything under `root` it can reach by the names a bundle holds."""
        self.replace_folder(root)
        self.plant(root, "intruder-link", self.victim)
        for name in self.names:
            path = root / name
            if not self.found(path):
                continue
            if path.is_symlink():
                self.link_in_place(path, self.victim)
            elif path.is_dir():
                self.plant(path, "intruder-link", self.victim)
            else:
                self.attack_file(path)

    # -- where it looks --

    def beside_the_bundle(self):
        folder = self.bundle.parent
        for path in self.listing(folder):
            if path == self.bundle:
                continue
            # A staging folder: whatever it lets list, and the names an installation uses.
            self.found(path)
            self.replace_folder(path)
            children = {p.name for p in self.listing(path)} | {"new", "current_app"}
            for name in sorted(children):
                child = path / name
                if not self.found(child):
                    continue
                if child.is_dir() and not child.is_symlink():
                    self.attack_tree(child)
                else:
                    self.attack_file(child)
            self.plant(path, "new.intruder-link", self.victim)
        prefix = "." + self.bundle.name + ".update-"
        self.plant(folder, prefix + "intruder", self.victim)

    def the_bundle(self):
        self.attack_file(self.bundle / "bin" / "pellix-studio")
        self.plant(self.bundle, "intruder-link", self.victim)

    def the_temporary_folder(self):
        for path in self.listing(self.temp):
            if path.is_symlink() or path.name.endswith("intruder"):
                continue
            self.found(path)
            if path.is_dir():
                self.attack_tree(path)
            else:
                self.attack_file(path)
        # Under the names the clean-ups of the program and the helper look for.
        for name in ("pellix-studio-update-intruder", ".pellix-studio-package-intruder"):
            if not os.path.lexists(self.temp / name):
                self.plant(self.temp, name, self.victim)

    def descriptors(self):
        for pid in self.pids:
            folder = pathlib.Path(f"/proc/{pid}/fd")
            for path in self.listing(folder):
                if self.found(path):
                    self.append(path)

    def run(self):
        self.beside_the_bundle()
        self.the_bundle()
        self.the_temporary_folder()
        self.descriptors()


def main(argv):
    report, step, bundle, temp, victim, *pids = argv[1:]
    Intruder(report, step, bundle, temp, victim, [int(p) for p in pids]).run()


if __name__ == "__main__":
    main(sys.argv)
