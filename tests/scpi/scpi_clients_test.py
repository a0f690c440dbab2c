#!/usr/bin/python3
"""orvane-ctl serve against the simulated supply, driven by real SCPI clients: PyVISA with
the pyvisa-py backend and lxi-tools, and raw sockets for the hostile ones. psu-sim records
every byte it receives, so each test also checks what reached the supply's line.

Run by CTest: scpi_clients_test.py CTL PSU_SIM [unittest arguments]."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pyvisa

CTL = ''
SIM = ''
# Generous: the sanitizer build runs several times slower.
LIMIT = 30.0


def wait_until(predicate, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class Sim:
    """psu-sim on a pseudo-terminal behind a fixed link, recording what it receives."""

    def __init__(self, directory):
        self.link = os.path.join(directory, 'psu')
        self.record = os.path.join(directory, 'received')
        self.proc = subprocess.Popen([SIM, '--link', self.link, '--record', self.record],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()  # the port's path
        self.seen = 0

    def control(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()
        while True:
            answer = self.proc.stdout.readline()
            if not answer or answer.startswith(('ok', 'error')):
                return answer.startswith('ok')

    def all_received(self):
        try:
            with open(self.record, 'rb') as f:
                return f.read()
        except FileNotFoundError:
            return b''

    def received(self, expected=b''):
        """What arrived since the last call, once it holds at least `expected`'s length;
        a set command is not answered, so the client may be done before the supply read it."""
        wait_until(lambda: len(self.all_received()) >= self.seen + len(expected), 5.0)
        data = self.all_received()
        fresh = data[self.seen:]
        self.seen = len(data)
        return fresh

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=LIMIT)
        self.proc.stdout.close()


class Server:
    """orvane-ctl serve on an ephemeral loopback port unless told otherwise."""

    def __init__(self, port, *extra, listen='127.0.0.1:0', options=()):
        self.proc = subprocess.Popen([CTL, '-p', port, *options, 'serve', '--listen', listen,
                                      *extra], stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        found = self.wait_for(r'as a SCPI instrument on (\S+):(\d+)$')
        if not found:
            raise RuntimeError('the server did not start: ' + self.stderr())
        self.host, self.port = found.group(1), int(found.group(2))

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip('\n'))

    def stderr(self):
        with self.lock:
            return '\n'.join(self.lines)

    def wait_for(self, pattern, limit=LIMIT):
        found = []

        def look():
            with self.lock:
                for line in self.lines:
                    match = re.search(pattern, line)
                    if match:
                        found.append(match)
                        return True
            return self.proc.poll() is not None

        wait_until(look, limit)
        return found[0] if found else None

    def connect(self):
        return socket.create_connection(('127.0.0.1', self.port), timeout=LIMIT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=LIMIT)
        self.reader.join(timeout=LIMIT)
        self.proc.stderr.close()
        return code


def lines(sock, count):
    """The next `count` answer lines of a raw socket."""
    data = b''
    while data.count(b'\n') < count:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError('closed before the answer; got %r' % data)
        data += chunk
    return data.decode().split('\n')[:count]


def ask(sock, message):
    """One message on a raw socket and its one answer line; an empty message only reads."""
    if message:
        sock.sendall(message.encode() + b'\n')
    return lines(sock, 1)[0]


class ServedSim(unittest.TestCase):
    """psu-sim and the server on it, fresh for each test."""

    server_args = ()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sim = Sim(self.dir.name)
        self.server = Server(self.sim.link, '--no-mdns', *self.server_args)
        self.rm = pyvisa.ResourceManager('@py')

    def tearDown(self):
        self.rm.close()
        code = self.server.stop()
        self.sim.stop()
        self.dir.cleanup()
        self.assertEqual(code, 0, self.server.stderr())

    def visa(self):
        instrument = self.rm.open_resource('TCPIP::127.0.0.1::%d::SOCKET' % self.server.port)
        instrument.read_termination = '\n'
        instrument.write_termination = '\n'
        instrument.timeout = int(LIMIT * 1000)
        return instrument


class PyVisaClient(ServedSim):

    def test_every_command_puts_the_panels_line_on_the_supply_and_answers(self):
        inst = self.visa()
        # (message, its answer or None for a command, the bytes on the supply's line)
        cases = [
            ('*IDN?', 'ORVANE,PSU-SIM,00000001,V1.0', b'*IDN?\n'),
            ('VOLT 5.5', None, b'VSET1:5.50\n'),
            ('VOLT?', '5.50', b'VSET1?\n'),
            ('SOURce:VOLTage:LEVel:IMMediate:AMPLitude 1500 mV', None, b'VSET1:1.50\n'),
            ('volt:lev?', '1.50', b'VSET1?\n'),
            ('VOLT MAX', None, b'VSET1:61.00\n'),
            ('VOLT? MAX', '61.00', b''),
            ('VOLT MIN', None, b'VSET1:0.00\n'),
            ('CURR 250 mA', None, b'ISET1:0.250\n'),
            ('CURR?', '0.250', b'ISET1?\n'),
            ('CURR 1.5A', None, b'ISET1:1.500\n'),
            ('VOLT 12', None, b'VSET1:12.00\n'),
            ('OUTP ON', None, b'OUT1\n'),
            ('OUTP?', '1', b'STATUS?\n'),
            ('MEAS:VOLT?', '12.00', b'VOUT1?\n'),
            ('MEAS:CURR?', '1.200', b'IOUT1?\n'),  # psu-sim's 10-ohm load
            ('MEAS:POW?', '14.400', b'VOUT1?\nIOUT1?\n'),
            ('VOLT:PROT:STAT ON', None, b'OVP1\n'),
            ('VOLT:PROT:STAT?', '1', b'OVP?\n'),
            ('CURR:PROT:STAT 1', None, b'OCP1\n'),
            ('CURR:PROT:STAT?', '1', b'OCP?\n'),
            ('CURR:PROT:STAT OFF', None, b'OCP0\n'),
            ('SYST:BEEP:STAT OFF', None, b'BEEP0\n'),
            ('SYST:BEEP:STAT?', '0', b'STATUS?\n'),
            ('SYST:KLOC ON', None, b'LOCK1\n'),
            ('SYST:KLOC?', '1', b'STATUS?\n'),
            ('SYST:LOC', None, b'LOCK0\n'),
            ('*SAV 2', None, b'SAV2\n'),
            ('VOLT 3', None, b'VSET1:3.00\n'),
            ('*RCL 2', None, b'RCL2\n'),
            ('VOLT?', '12.00', b'VSET1?\n'),
            ('*RST', None, b'OUT0\n'),
            ('OUTP?', '0', b'STATUS?\n'),
            ('*TST?', '0', b'*IDN?\n'),
            ('*OPC?', '1', b''),
            ('*ESR?', '0', b''),
            ('*STB?', '0', b''),
            ('SYST:VERS?', '1999.0', b''),
            ('SYST:ERR?', '0,"No error"', b''),
        ]
        for message, answer, wire in cases:
            with self.subTest(message=message):
                if answer is None:
                    inst.write(message)
                else:
                    self.assertEqual(inst.query(message), answer)
                self.assertEqual(self.sim.received(wire), wire)
        inst.close()

    def test_errors_queue_in_order_and_nothing_refused_reaches_the_supply(self):
        inst = self.visa()
        for message in ['VOLT 61.5', 'CURR 11', 'VOLT 5 A', 'BOGUS 1', 'VOLT', 'OUTP MAYBE',
                        '*SAV 9', 'VOLT 1..2', 'OUTP? 1']:
            inst.write(message)
        self.assertEqual(inst.query('*ESR?'), '48')
        self.assertEqual(inst.query('SYST:ERR:COUN?'), '9')
        errors = [inst.query('SYST:ERR?') for _ in range(10)]
        self.assertEqual(errors, [
            '-222,"Data out of range"', '-222,"Data out of range"', '-131,"Invalid suffix"',
            '-113,"Undefined header"', '-109,"Missing parameter"', '-104,"Data type error"',
            '-222,"Data out of range"', '-102,"Syntax error"', '-108,"Parameter not allowed"',
            '0,"No error"'])
        self.assertEqual(self.sim.received(), b'')
        inst.close()

    def test_two_clients_interleave_each_with_its_own_answers_and_errors(self):
        first, second = self.visa(), self.visa()
        first.write('BOGUS')
        self.assertEqual(second.query('SYST:ERR?'), '0,"No error"')
        answers = {'first': [], 'second': []}

        def poll(name, inst, query):
            for _ in range(40):
                answers[name].append(inst.query(query))

        threads = [threading.Thread(target=poll, args=('first', first, 'VOLT?')),
                   threading.Thread(target=poll, args=('second', second, 'MEAS:CURR?'))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        # Each got its own kind of answer every time: volts with 2 decimals, amps with 3.
        self.assertEqual(answers['first'], ['12.00'] * 40)
        self.assertEqual(answers['second'], ['0.000'] * 40)  # the output is off
        wire = self.sim.received()
        self.assertEqual(wire.count(b'VSET1?\n'), 40)
        self.assertEqual(wire.count(b'IOUT1?\n'), 40)
        self.assertEqual(len(wire), 80 * 7)  # whole lines only, never mixed
        self.assertEqual(first.query('SYST:ERR?'), '-113,"Undefined header"')
        first.close()
        second.close()


class LxiClient(ServedSim):

    def lxi(self, message):
        done = subprocess.run(['lxi', 'scpi', '--raw', '-a', '127.0.0.1', '-p',
                               str(self.server.port), '-t', '10', message],
                              capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_lxi_sets_and_queries(self):
        self.assertEqual(self.lxi('*IDN?'), 'ORVANE,PSU-SIM,00000001,V1.0')
        self.lxi('VOLT 7.25;CURR 0.5')
        self.assertEqual(self.lxi('VOLT?;CURR?'), '7.25;0.500')
        self.lxi('VOLT 99')
        # Each lxi run is a new client with an empty queue.
        self.assertEqual(self.lxi('SYST:ERR?'), '0,"No error"')
        self.assertEqual(self.sim.received(),
                         b'*IDN?\nVSET1:7.25\nISET1:0.500\nVSET1?\nISET1?\n')


class HostileClients(ServedSim):

    def assert_others_served(self):
        inst = self.visa()
        self.assertEqual(inst.query('*IDN?'), 'ORVANE,PSU-SIM,00000001,V1.0')
        self.assertEqual(inst.query('SYST:ERR?'), '0,"No error"')
        inst.close()

    def test_a_client_that_disconnects_mid_query(self):
        for _ in range(5):
            sock = self.server.connect()
            sock.sendall(b'MEAS:VOLT?;MEAS:CURR?;*IDN?\n')
            sock.close()
        self.assert_others_served()
        self.assertEqual(self.server.proc.poll(), None)

    def test_too_long_messages_are_refused_and_a_megabyte_without_lf_is_dropped(self):
        sock = self.server.connect()
        sock.sendall(b'VOLT ' + b'1' * 20000 + b'\n')
        self.assertEqual(ask(sock, 'SYST:ERR?'), '-223,"Too much data"')
        self.assertEqual(ask(sock, 'VOLT?'), '12.00')  # still connected, still served
        sock.close()

        flood = self.server.connect()
        closed = False
        try:
            # The server drops the connection long before the megabyte is through; were it
            # to wait for the line feed, the read below would time out instead.
            flood.sendall(b'A' * (1 << 20))
            closed = flood.recv(4096) == b''
        except (ConnectionResetError, BrokenPipeError):
            closed = True
        flood.close()
        self.assertTrue(closed)
        self.assertTrue(self.server.wait_for('dropped: no line feed'))
        self.assert_others_served()
        self.assertEqual(self.sim.received(), b'VSET1?\n*IDN?\n')

    def test_garbage_queues_errors_and_reaches_nothing(self):
        sock = self.server.connect()
        garbage = bytes(range(256)) * 4 + b'\n\xff\xfe;;::??\n"unterminated\n#Hzz\n'
        sock.sendall(garbage)
        first = ask(sock, 'SYST:ERR?')
        self.assertRegex(first, r'^-1\d\d,"')
        sock.close()
        self.assertEqual(self.sim.received(), b'')
        self.assert_others_served()

    def test_a_client_that_stops_reading_holds_up_no_one(self):
        stuck = self.server.connect()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(0.5)
        # Far more answers than the server keeps for a client that does not read them.
        try:
            for _ in range(200):
                stuck.send(b'SYST:VERS?;SYST:VERS?;SYST:VERS?;SYST:VERS?\n' * 100)
        except socket.timeout:
            pass  # the server stopped reading it, as it should
        started = time.monotonic()
        self.assert_others_served()
        self.assertLess(time.monotonic() - started, LIMIT)
        stuck.close()

    def test_a_ninth_client_is_refused_and_the_eighth_place_frees(self):
        clients = [self.server.connect() for _ in range(8)]
        for sock in clients:
            self.assertEqual(ask(sock, '*OPC?'), '1')
        ninth = self.server.connect()
        self.assertEqual(ninth.recv(16), b'')  # closed at once
        ninth.close()
        self.assertTrue(self.server.wait_for('already 8 clients'))
        clients.pop().close()
        self.assertTrue(wait_until(lambda: self._accepted()))
        for sock in clients:
            sock.close()

    def _accepted(self):
        sock = self.server.connect()
        try:
            return ask(sock, '*OPC?') == '1'
        except OSError:
            return False
        finally:
            sock.close()


class Unplug(ServedSim):

    def test_queries_answer_a_device_error_while_away_and_the_supply_comes_back(self):
        inst = self.visa()
        self.assertEqual(inst.query('VOLT?'), '12.00')
        self.assertTrue(self.sim.control('unplug'))
        self.assertTrue(self.server.wait_for('lost the supply'))
        self.assertEqual(inst.query('MEAS:VOLT?'), '9.91E+37')
        inst.write('OUTP ON')
        self.assertEqual(inst.query('SYST:ERR?'), '-241,"Hardware missing"')
        self.assertEqual(inst.query('SYST:ERR?'), '-241,"Hardware missing"')
        self.assertEqual(inst.query('SYST:ERR?'), '0,"No error"')
        self.assertTrue(self.sim.control('replug'))
        self.assertTrue(self.server.wait_for('the supply is back'))
        # The same connection, the supply again.
        self.assertEqual(inst.query('VOLT?'), '12.00')
        self.assertEqual(self.sim.received(), b'VSET1?\nVSET1?\n')
        inst.close()


    def test_the_supply_comes_back_while_clients_keep_asking(self):
        # Clients that always have a request waiting keep the link busy; the server must
        # still look for the supply between their requests.
        stop = threading.Event()
        answers = []

        def poll():
            # Always 16 requests ahead of the answers it has read.
            sock = self.server.connect()
            sock.sendall(b'VOLT?\n' * 16)
            while not stop.is_set():
                sock.sendall(b'VOLT?\n' * 16)
                answers.extend(lines(sock, 16))
            sock.close()

        self.assertTrue(self.sim.control('unplug'))
        self.assertTrue(self.server.wait_for('lost the supply'))
        pollers = [threading.Thread(target=poll) for _ in range(3)]
        for poller in pollers:
            poller.start()
        try:
            self.assertTrue(wait_until(lambda: '9.91E+37' in answers))
            self.assertTrue(self.sim.control('replug'))
            self.assertTrue(self.server.wait_for('the supply is back'), self.server.stderr())
            self.assertTrue(wait_until(lambda: '12.00' in answers))
        finally:
            stop.set()
            for poller in pollers:
                poller.join()


class HeldSupply:
    """A scripted supply on a pseudo-terminal whose answers wait until the test releases
    them: a supply that takes its time, for exactly as long as the test needs."""

    ANSWERS = {b'*IDN?': b'ORVANE PSU-SIM V1.0 SN:00000001', b'VOUT1?': b'12.00',
               b'IOUT1?': b'0.500'}

    def __init__(self, directory):
        self.master, self.slave = os.openpty()
        self.link = os.path.join(directory, 'held')
        os.symlink(os.ttyname(self.slave), self.link)
        self.answers = dict(self.ANSWERS)
        self.received = b''
        self.released = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        pending = b''
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.received += data
            pending += data
            while b'\n' in pending:
                line, pending = pending.split(b'\n', 1)
                self.released.wait()
                os.write(self.master, self.answers.get(line, b''))

    def stop(self):
        self.released.set()
        os.close(self.slave)  # the master's reader ends once no one holds the terminal
        self.thread.join(timeout=LIMIT)
        os.close(self.master)


class ServedHeldSupply(unittest.TestCase):
    """A HeldSupply and the server on it, fresh for each test."""

    server_options = ()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.supply = HeldSupply(self.dir.name)
        self.server = Server(self.supply.link, '--no-mdns', options=self.server_options)

    def tearDown(self):
        self.supply.released.set()
        code = self.server.stop()
        self.supply.stop()
        self.dir.cleanup()
        self.assertEqual(code, 0, self.server.stderr())


class SlowSupply(ServedHeldSupply):
    """While the supply takes its time over one client's request, the server goes on
    accepting, reading and answering what needs no supply; what does goes to the supply in
    the order it arrived, and each client's answers come back in its own order."""

    # A timeout far beyond the test: the supply's wait ends only when the test says.
    server_options = ('-t', '60')

    def test_others_are_served_in_order_while_the_supply_waits(self):
        leaving = self.server.connect()
        leaving.sendall(b'MEAS:CURR?\n')
        self.assertTrue(wait_until(lambda: self.supply.received == b'IOUT1?\n'))
        waiting = self.server.connect()
        waiting.sendall(b'MEAS:VOLT?\n')
        # Accepted, read and answered while the supply still holds the first answer.
        other = self.server.connect()
        self.assertEqual(ask(other, 'SYST:ERR?'), '0,"No error"')
        # Its query waits for the supply behind the others, and its error-queue query waits
        # behind that.
        other.sendall(b'BOGUS\n*IDN?\nSYST:ERR?\n')
        # The client whose request is with the supply goes away; the server notices now,
        # not when the supply answers.
        leaving.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        port = leaving.getsockname()[1]
        leaving.close()
        self.assertTrue(self.server.wait_for(r'client 127\.0\.0\.1:%d disconnected' % port))
        self.assertEqual(self.supply.received, b'IOUT1?\n')

        self.supply.released.set()
        self.assertEqual(ask(waiting, ''), '12.00')
        self.assertEqual(lines(other, 2), ['ORVANE,PSU-SIM,00000001,V1.0',
                                           '-113,"Undefined header"'])
        self.assertEqual(self.supply.received, b'IOUT1?\nVOUT1?\n*IDN?\n')
        self.assertEqual(ask(waiting, 'SYST:ERR?'), '0,"No error"')
        waiting.close()
        other.close()


    def test_a_stop_signal_ends_the_wait_for_the_supply(self):
        # The supply's wait lasts the 60 s timeout; SIGTERM must not wait for it.
        sock = self.server.connect()
        sock.sendall(b'MEAS:VOLT?\n')
        self.assertTrue(wait_until(lambda: self.supply.received == b'VOUT1?\n'))
        self.assertEqual(self.server.stop(), 0)  # within LIMIT, well before the timeout
        sock.close()


class DocumentedStatus(ServedHeldSupply):
    """A supply that answers STATUS? with the bits of the command reference, not psu-sim's:
    the switch queries read their own bits of it."""

    def setUp(self):
        super().setUp()
        self.supply.released.set()

    def test_output_beeper_and_key_lock_from_their_bits(self):
        sock = self.server.connect()
        # Output on in constant voltage with the beeper on; then the key lock on with the bits
        # of a second channel, tracking and the unused bit set and the output off.
        for raw, answers in ((b'\x51', ['1', '1', '0', '0x51']),
                             (b'\xAE', ['0', '0', '1', '0xAE'])):
            with self.subTest(raw=raw):
                self.supply.answers[b'STATUS?'] = raw
                sock.sendall(b'OUTP?\nSYST:BEEP:STAT?\nSYST:KLOC?\nSYST:STAT?\n')
                self.assertEqual(lines(sock, 4), answers)
        self.assertEqual(ask(sock, 'SYST:ERR?'), '0,"No error"')
        sock.close()


class ScpiPortOfOrvaneCtl(ServedSim):
    """orvane-ctl -p scpi://...: the subcommands through the server, unchanged."""

    def ctl(self, *args):
        done = subprocess.run([CTL, '-p', 'scpi://127.0.0.1:%d' % self.server.port, *args],
                              capture_output=True, text=True, timeout=LIMIT)
        return done.returncode, done.stdout, done.stderr

    def test_text_subcommands_reach_the_supply_through_the_server(self):
        cases = [
            (['identify'], 'ORVANE PSU-SIM V1.0 SN:00000001\n', b'*IDN?\n'),
            (['status'], '0x11 0b00010001\noutput: off\nmode: constant voltage\nbeeper: on\n'
                         'key lock: off\n', b'STATUS?\n'),
            (['set', '-v', '5.5', '-i', '0.25', '--verify'], 'verified\n',
             b'VSET1:5.50\nISET1:0.250\nVSET1?\nISET1?\n'),
            (['output', 'on'], '', b'OUT1\n'),
            (['ovp', 'on'], '', b'OVP1\n'),
            (['ocp', 'off'], '', b'OCP0\n'),
            (['beep', 'off'], '', b'BEEP0\n'),
            (['lock', 'on'], '', b'LOCK1\n'),
            (['save', '3'], '', b'SAV3\n'),
            (['recall', '3'], '', b'RCL3\n'),
            (['send', 'VOUT1?'], '2.50\n', b'VOUT1?\n'),
        ]
        for args, out, wire in cases:
            with self.subTest(args=args):
                code, stdout, stderr = self.ctl(*args)
                self.assertEqual((code, stdout), (0, out), stderr)
                self.assertEqual(self.sim.received(wire), wire)

    def test_what_has_no_scpi_form_is_refused_and_a_lost_supply_is_no_success(self):
        for args in (['modbus', 'read', 'vout'], ['send', 'EXON?'], ['set', '-v', '70']):
            with self.subTest(args=args):
                code, _, stderr = self.ctl(*args)
                self.assertEqual(code, 2, stderr)
                self.assertIn('nothing was sent', stderr)
        self.assertTrue(self.sim.control('unplug'))
        self.assertTrue(self.server.wait_for('lost the supply'))
        for args in (['get'], ['output', 'on']):
            with self.subTest(args=args):
                code, _, stderr = self.ctl(*args)
                self.assertEqual(code, 1, stderr)
                self.assertIn('went away', stderr)
        self.assertEqual(self.sim.received(), b'')


class AllowList(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sim = Sim(self.dir.name)

    def tearDown(self):
        self.sim.stop()
        self.dir.cleanup()

    def test_only_allowed_networks_connect(self):
        server = Server(self.sim.link, '--no-mdns', '--allow', '10.0.0.0/8',
                        '--allow', '192.168.0.0/16')
        try:
            sock = server.connect()
            self.assertEqual(sock.recv(16), b'')
            sock.close()
            self.assertTrue(server.wait_for('refused 127.0.0.1:\\d+: not in the allowed'))
        finally:
            self.assertEqual(server.stop(), 0)
        server = Server(self.sim.link, '--no-mdns', '--allow', '127.0.0.0/8')
        try:
            sock = server.connect()
            self.assertEqual(ask(sock, '*OPC?'), '1')
            sock.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_beyond_loopback_it_warns_that_scpi_has_no_authentication(self):
        server = Server(self.sim.link, '--no-mdns', '--allow', '127.0.0.1/32',
                        listen='0.0.0.0:0')
        try:
            self.assertTrue(server.wait_for('warning: SCPI has no authentication'))
            sock = server.connect()
            self.assertEqual(ask(sock, 'VOLT?'), '12.00')
            sock.close()
        finally:
            self.assertEqual(server.stop(), 0)
        server = Server(self.sim.link, '--no-mdns')
        try:
            self.assertIsNone(server.wait_for('warning', 0.5))
        finally:
            self.assertEqual(server.stop(), 0)

    def test_bad_options_are_refused_before_anything_is_sent(self):
        for args in (['--listen', 'nowhere'], ['--allow', '10.0.0.0/40']):
            done = subprocess.run([CTL, '-p', self.sim.link, 'serve', *args],
                                  capture_output=True, text=True, timeout=LIMIT)
            self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(self.sim.all_received(), b'')


if __name__ == '__main__':
    CTL, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], '-v', *sys.argv[3:]])
