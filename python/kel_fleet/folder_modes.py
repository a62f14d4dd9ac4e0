"""Who can read the memory on a fleet's storage: the storage root the fleet
creates and every team's folder have the mode folder_mode (0o700 unless a
deployment widens it), and every file and folder a team's process makes in
its folder the same bits, files without search (0o600), whatever the umask
the hosts and nodes run with. Durable mode gives its own folder and files
the bits of the team's snapshot, so they follow."""

import os


def file_mode(folder_mode: int) -> int:
    return folder_mode & 0o666


def make_folder(path: str, folder_mode: int) -> None:
    """Creates the folder `path` (its parents as a plain makedirs would) with
    folder_mode, closed to everyone else until it has it; an existing folder
    stays as it is."""
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        return
    os.chmod(path, folder_mode)


def keep_team_folder(folder: str, folder_mode: int) -> None:
    """In a team's process, before it writes anything: what the process
    creates from here on gets folder_mode (folders) or its bits without
    search (files); the team's folder and the files already in it are
    brought to them."""
    os.umask(0o777 & ~folder_mode)
    make_folder(folder, folder_mode)
    os.chmod(folder, folder_mode)
    for entry in os.scandir(folder):
        if entry.is_file(follow_symlinks=False):
            os.chmod(entry.path, file_mode(folder_mode))
