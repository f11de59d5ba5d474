"""The system package's AppArmor profile: it names the installed program and
lets it make user namespaces, and AppArmor's own parser reads it.

Usage: apparmor_check.py PROFILE PROGRAM. Exits 77 (skipped) where
apparmor_parser is not installed. AppArmor before 4.0 knows neither the
profile's ABI nor its "userns" rule (the package installs the profile only
where AppArmor has that ABI): there the parser reads the rest of it.
"""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def parse(parser, text):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "profile"
        path.write_text(text)
        # -Q: no kernel, -K -T: no cache. Only the reading is checked.
        return subprocess.run([parser, "-Q", "-K", "-T", str(path)], capture_output=True, text=True)


def main(profile, program):
    text = pathlib.Path(profile).read_text()
    header = re.search(r"^profile (\S+) (\S+) flags=\(unconfined\) \{$", text, re.M)
    if not header or header.group(2) != program:
        print(f"the profile does not name {program} unconfined:\n{text}")
        return 1
    if not re.search(r"^\s*userns,$", text, re.M) or not re.search(r"^abi <abi/4\.0>,$", text, re.M):
        print(f"the profile does not allow user namespaces under ABI 4.0:\n{text}")
        return 1
    parser = shutil.which("apparmor_parser") or shutil.which("apparmor_parser", path="/usr/sbin:/sbin")
    if not parser:
        print("apparmor_parser is not installed: not parsed")
        return SKIPPED
    if not pathlib.Path("/etc/apparmor.d/abi/4.0").exists():
        print("this AppArmor predates ABI 4.0: parsing the profile without its ABI line and userns rule")
        text = re.sub(r"^abi <abi/4\.0>,\n|^\s*userns,\n", "", text, flags=re.M)
    result = parse(parser, text)
    print(result.stdout + result.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
