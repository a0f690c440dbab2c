#!/usr/bin/python3
"""orvane-ctl serve's mDNS advertisement against a real Avahi daemon: a private D-Bus system
bus and a private avahi-daemon on the loopback interface only, so neither the machine's own
bus, nor a system avahi, nor the network ever sees the test. avahi-browse and lxi discover
--mdns look for the server as any instrument discovery would.

Run by CTest: scpi_mdns_test.py CTL PSU_SIM [unittest arguments]. Exits with 77 (skipped)
when a private avahi-daemon cannot run here; under CI=true that is a failure instead, except
beside a system avahi-daemon: a fresh machine with a service manager starts one when the package
is installed, and the test neither stops it nor advertises through it onto the network."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import scpi_clients_test as clients
from scpi_clients_test import LIMIT, Server, Sim, wait_until

SKIPPED = 77

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Loopback only: nothing is announced on a real network.
AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def why_avahi_cannot_run():
    """Why a private avahi-daemon cannot run here; None when it can."""
    for tool in ('dbus-daemon', 'avahi-daemon', 'avahi-browse'):
        if shutil.which(tool) is None and not os.path.exists('/usr/sbin/' + tool):
            return tool + ' is not installed (scripts/deps.sh test)'
    if os.geteuid() != 0:
        return ('avahi-daemon runs only as root: it writes its pid file to '
                '/run/avahi-daemon, which it cannot be told to move')
    return None


def system_avahi_runs():
    return subprocess.run([avahi_daemon(), '--check'], capture_output=True).returncode == 0


def avahi_daemon():
    return shutil.which('avahi-daemon') or '/usr/sbin/avahi-daemon'


class PrivateAvahi:
    """dbus-daemon as a system bus of its own and avahi-daemon on it. Everything started
    after it (the servers, avahi-browse, lxi) reaches that bus through the environment."""

    def __init__(self, directory):
        bus_socket = os.path.join(directory, 'system_bus_socket')
        bus_config = os.path.join(directory, 'bus.conf')
        avahi_config = os.path.join(directory, 'avahi-daemon.conf')
        with open(bus_config, 'w') as f:
            f.write(BUS_CONFIG.format(socket=bus_socket))
        with open(avahi_config, 'w') as f:
            f.write(AVAHI_CONFIG)
        self.bus = subprocess.Popen(['dbus-daemon', '--config-file=' + bus_config, '--nofork',
                                     '--nopidfile'], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(bus_socket), 10.0):
            self.stop()
            raise RuntimeError('the private D-Bus system bus did not start')
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + bus_socket
        self.log = open(os.path.join(directory, 'avahi.log'), 'w+')
        self.avahi = subprocess.Popen([avahi_daemon(), '--file=' + avahi_config, '--no-chroot',
                                       '--no-drop-root', '--no-rlimits', '--no-proc-title'],
                                      stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=subprocess.STDOUT)
        if not wait_until(lambda: 'Server startup complete' in self.output()
                          or self.avahi.poll() is not None):
            self.stop()
            raise RuntimeError('the private avahi-daemon did not start')
        if self.avahi.poll() is not None:
            output = self.output()
            self.stop()
            raise RuntimeError('the private avahi-daemon ended: ' + output)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        for proc in (getattr(self, 'avahi', None), self.bus):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=LIMIT)
        if hasattr(self, 'log'):
            self.log.close()
        os.environ.pop('DBUS_SYSTEM_BUS_ADDRESS', None)


def browse():
    """The _scpi-raw._tcp services the daemon resolves now: {name: port}."""
    done = subprocess.run(['avahi-browse', '-rpt', '_scpi-raw._tcp'], capture_output=True,
                          text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
    found = {}
    for line in done.stdout.splitlines():
        fields = line.split(';')
        if fields[0] == '=' and len(fields) >= 9:
            # avahi-browse writes a name's spaces, '#' and the like as \DDD.
            name = re.sub(r'\\(\d{3})', lambda m: chr(int(m.group(1))), fields[3])
            found[name] = int(fields[8])
    return found


class Advertisement(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.avahi = PrivateAvahi(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.avahi.stop()
        cls.dir.cleanup()

    def setUp(self):
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()

    def server(self, *args, listen):
        """A server on a simulated supply of its own: each holds its port."""
        sim = Sim(tempfile.mkdtemp(dir=self.dir.name))
        self.sims.append(sim)
        return Server(sim.link, *args, listen=listen)

    def advertised_name(self, server):
        found = server.wait_for(r"advertised as '(.+)' \(_scpi-raw\._tcp\)$")
        self.assertIsNotNone(found, server.stderr())
        return found.group(1)

    def test_beyond_loopback_it_is_found_with_its_port_until_it_stops(self):
        server = self.server('--allow', '127.0.0.1', listen='0.0.0.0:0')
        try:
            name = self.advertised_name(server)
            self.assertTrue(wait_until(lambda: browse().get(name) == server.port),
                            '%s not found on port %d: %s' % (name, server.port, browse()))
            lxi = subprocess.run(['lxi', 'discover', '--mdns'], capture_output=True, text=True,
                                 timeout=LIMIT, stdin=subprocess.DEVNULL)
            self.assertRegex(lxi.stdout, r'Found "%s" on address 127\.0\.0\.1\s+scpi-raw '
                             r'service on port %d\b' % (re.escape(name), server.port))
        finally:
            self.assertEqual(server.stop(), 0, server.stderr())
        self.assertTrue(wait_until(lambda: name not in browse()), browse())

    def test_no_mdns_and_loopback_advertise_nothing(self):
        quiet = [self.server('--no-mdns', listen='0.0.0.0:0'),
                 self.server(listen='127.0.0.1:0')]
        # One that does advertise, started after them: once it is found, theirs would have
        # been too.
        loud = self.server(listen='0.0.0.0:0')
        try:
            name = self.advertised_name(loud)
            self.assertTrue(wait_until(lambda: name in browse()))
            self.assertEqual(browse(), {name: loud.port})
            for server in quiet:
                self.assertNotIn('advertised', server.stderr())
        finally:
            for server in [*quiet, loud]:
                self.assertEqual(server.stop(), 0, server.stderr())


if __name__ == '__main__':
    clients.CTL, clients.SIM = sys.argv[1], sys.argv[2]
    ci = os.environ.get('CI') == 'true'
    if system_avahi_runs():
        print('skipped: a system avahi-daemon runs; a private one would share its pid file, '
              'and the test leaves the system one alone', file=sys.stderr)
        sys.exit(SKIPPED)
    reason = why_avahi_cannot_run()
    if reason is not None:
        print(('FAILED (CI must run it): ' if ci else 'skipped: ') + reason, file=sys.stderr)
        sys.exit(1 if ci else SKIPPED)
    unittest.main(argv=[sys.argv[0], '-v', *sys.argv[3:]])
