"""What a save does to the snapshot files as files: each keeps the permission
bits (and, where the process may, the owner) of the file it replaces, a new
one gets the mode a plain create gives it, the temporary file is private
while it is written, and a snapshot name that is a symbolic link is written
where it points."""
import os
import stat
import subprocess
import sys

import pytest

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"
NAMES = (BIN, JSON)
SAVED = '{"msg":"Arena serialized to disk (dual format)","status":"success"}'
FROM_BINARY = "Arena loaded from binary disk"
FROM_JSON = "Arena hydrated from JSON fallback disk"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o644, None], ids=["0600", "0640", "0644", "new"])
@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["umask022", "umask077"])
def test_a_save_keeps_the_old_mode_and_a_new_file_takes_the_umask(fresh, umask, old_mode):
    if old_mode is not None:
        for name in NAMES:
            (fresh.path / name).write_text("an older snapshot")
            os.chmod(fresh.path / name, old_mode)
    out = fresh(f"import os; os.umask({umask}); kg.insert_rule('w', 'd', 'r'); print(kg.snapshot_arena())")
    assert out.stdout.strip() == SAVED
    expected = 0o666 & ~umask if old_mode is None else old_mode
    assert {name: oct(mode_of(fresh.path / name)) for name in NAMES} == {name: oct(expected) for name in NAMES}


# Builds a graph whose snapshot takes a while to write, saves it once so the
# final sizes are known, then saves it again and again.
LARGE_SAVER = """
import os, kel_graph as kg
os.umask(0o022)
for i in range(3_000):
    emb = [((i * 31 + j * 7) % 1009) / 504.5 - 1.0 for j in range(768)]
    kg.insert_node_with_edges("KnowledgeItem", f"insight {i}", f"ws-{i % 10}", emb)
kg.snapshot_arena()
print("ready", flush=True)
for _ in range(20):
    kg.snapshot_arena()
"""


def files_open_in(pid, directory):
    """The stat of each file in `directory` that process `pid` has open."""
    fds = f"/proc/{pid}/fd"
    found = []
    try:
        for fd in os.listdir(fds):
            if os.readlink(f"{fds}/{fd}").startswith(f"{directory}/"):
                found.append(os.stat(f"{fds}/{fd}"))
    except (FileNotFoundError, ProcessLookupError):  # closed, or the process ended, meanwhile
        pass
    return found


def test_the_temporary_file_is_private_while_it_is_written(tmp_path):
    saver = subprocess.Popen([sys.executable, "-c", LARGE_SAVER], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    assert saver.stdout.readline() == "ready\n"
    assert {name: mode_of(tmp_path / name) for name in NAMES} == {BIN: 0o644, JSON: 0o644}
    # Shorter than either finished file: still being written, so the mode
    # seen with that size is the one it has while written.
    written = min(os.path.getsize(tmp_path / name) for name in NAMES)
    modes_while_written = []
    while saver.poll() is None:
        modes_while_written += [stat.S_IMODE(st.st_mode) for st in files_open_in(saver.pid, tmp_path)
                                if stat.S_ISREG(st.st_mode) and st.st_size < written]
    assert saver.wait() == 0
    assert len(modes_while_written) >= 10, "too few looks at a file being written"
    assert set(modes_while_written) == {0o600}
    assert {name: mode_of(tmp_path / name) for name in NAMES} == {BIN: 0o644, JSON: 0o644}


# How each snapshot name points into the volume directory: (links to make,
# as name -> link text, relative to the working directory), and whether the
# final targets exist before the first save.
LINK_LAYOUTS = {
    "relative": ({"{name}": "volume/{name}.data"}, True),
    "absolute": ({"{name}": "{root}/volume/{name}.data"}, True),
    # The second link is relative to its own directory, not to the first's.
    "chain of two": ({"{name}": "volume/links/{name}.hop", "volume/links/{name}.hop": "../{name}.data"}, True),
    "dangling": ({"{name}": "volume/{name}.data"}, False),
}


@pytest.mark.parametrize("layout", LINK_LAYOUTS)
def test_a_snapshot_name_that_is_a_link_is_written_where_it_points(fresh, layout):
    links, targets_exist = LINK_LAYOUTS[layout]
    os.makedirs(fresh.path / "volume" / "links")
    made = {}
    for name in NAMES:
        for link, text in links.items():
            link, text = (s.format(name=name, root=fresh.path) for s in (link, text))
            os.symlink(text, fresh.path / link)
            made[link] = text
        if targets_exist:
            (fresh.path / "volume" / f"{name}.data").write_text("an older snapshot")
            os.chmod(fresh.path / "volume" / f"{name}.data", 0o640)

    out = fresh(
        """
        import os
        os.umask(0o022)
        for i in range(3):
            kg.insert_rule("w", "d", f"rule {i}")
            print(kg.snapshot_arena())
        """
    )
    assert out.stdout.split("\n")[:3] == [SAVED] * 3
    assert {link: os.readlink(fresh.path / link) for link in made} == made
    targets = {name: fresh.path / "volume" / f"{name}.data" for name in NAMES}
    expected_mode = 0o640 if targets_exist else 0o644
    assert {name: mode_of(path) for name, path in targets.items()} == dict.fromkeys(NAMES, expected_mode)
    # Nothing but the links and the files: no temporary left in either directory.
    hops = sorted(os.path.basename(link) for link in made if link.startswith("volume/links/"))
    assert sorted(os.listdir(fresh.path)) == sorted([*NAMES, "volume"])
    assert sorted(os.listdir(fresh.path / "volume")) == sorted([*(path.name for path in targets.values()), "links"])
    assert sorted(os.listdir(fresh.path / "volume" / "links")) == hops

    # Loaded through the links: the binary target, then, with it gone, the JSON one.
    load = 'r = json.loads(kg.load_arena())["msg"]; print(r, len(json.loads(kg.fetch_rules("w", "d"))["rules"]))'
    assert fresh(load).stdout.strip() == f"{FROM_BINARY} 3"
    os.remove(targets[BIN])
    assert fresh(load).stdout.strip() == f"{FROM_JSON} 3"


def test_a_link_that_loops_fails_the_save_and_stays(fresh):
    os.symlink(BIN, fresh.path / BIN)
    out = fresh(
        """
        try:
            kg.snapshot_arena()
        except OSError as e:
            print(e)
        """
    )
    assert out.stdout.strip() == "Binary file write failed: Too many levels of symbolic links"
    assert os.readlink(fresh.path / BIN) == BIN
    assert sorted(os.listdir(fresh.path)) == [BIN]


OWNER, GROUP, OTHER = 12345, 12346, 12347


# Who saves over files owned by OWNER:GROUP with mode 0640, and the owner and
# group the files have after the save. A process that may not keep the owner
# keeps the group if it is in it, and its save succeeds all the same.
@pytest.mark.skipif(os.geteuid() != 0, reason="handing files to other users needs root")
@pytest.mark.parametrize(
    "saver, groups, expected_owner",
    [
        ("root", [], (OWNER, GROUP)),
        ("another user in the group", [GROUP], (OTHER, GROUP)),
        ("another user", [], (OTHER, OTHER)),
    ],
)
def test_the_owner_is_kept_where_the_saver_may_keep_it(fresh, saver, groups, expected_owner):
    os.chmod(fresh.path, 0o777)
    for name in NAMES:
        (fresh.path / name).write_text("an older snapshot")
        os.chown(fresh.path / name, OWNER, GROUP)
        os.chmod(fresh.path / name, 0o640)
    become = "" if saver == "root" else f"os.setgroups({groups}); os.setgid({OTHER}); os.setuid({OTHER})"
    out = fresh(f"import os\n{become}\nkg.insert_rule('w', 'd', 'r')\nprint(kg.snapshot_arena())")
    assert out.stdout.strip() == SAVED
    after = {name: os.stat(fresh.path / name) for name in NAMES}
    assert {name: (st.st_uid, st.st_gid) for name, st in after.items()} == dict.fromkeys(NAMES, expected_owner)
    assert {name: stat.S_IMODE(st.st_mode) for name, st in after.items()} == dict.fromkeys(NAMES, 0o640)
