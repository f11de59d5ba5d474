"""What every stand-in service on the test session bus does alike: own its
name, say "ready" on standard output once it has it, and end when it cannot
have it or loses it."""
import sys

from gi.repository import Gio, GLib


def serve(name, label, on_bus):
    """Owns `name` on the session bus; on_bus(connection) exports the service's
    objects before the name is taken. Returns 1 once the name is lost."""
    loop = GLib.MainLoop()

    def on_lost(connection, lost):
        sys.stderr.write(f"{label}: could not own {lost}\n")
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     lambda connection, _: on_bus(connection),
                     lambda connection, _: print("ready", flush=True), on_lost)
    loop.run()
    return 1
