#!/usr/bin/env python3
"""Fake Web API service for the core's tests.

Serves HTTPS on 127.0.0.1 with a throw-away CA, tells hosts apart by the Host header,
checks every request's headers and signature on its own (so a client-side mistake fails
a test), keeps the state a scenario needs, logs every request and answers scripted faults.

Prints one JSON line with its ports and the CA file, then serves until standard input
reaches end of file or --lifetime seconds pass. Python standard library and the openssl
command line only.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import math
import os
import re
import secrets
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ElementTree
import zlib

# ---------------------------------------------------------------------------------------
# Certificates

PKI_FILES = (
    "ca.pem", "ca.key",
    "server.pem", "server.key",
    "other_ca.pem", "other_ca.key",
    "other_server.pem", "other_server.key",
    "expired.pem", "expired.key",
    "wrong_host.pem", "wrong_host.key",
    "set.json",
)
VALID_DAYS = 3650
WRONG_HOST = "wrong-host.invalid"

OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {names}
[wrong_host_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:{wrong_host}
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = issued
serial = serial.txt
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
copy_extensions = none
[any_name]
commonName = supplied
"""


def san_names(domain, filebox, object_storage=""):
    names = "DNS:*.{0}, DNS:{0}, DNS:{1}".format(domain, filebox)
    # A wildcard covers one label only: a host deeper or elsewhere needs its own name.
    if object_storage and not covered_by_wildcard(object_storage, domain) and \
            object_storage not in (domain, filebox):
        names += ", DNS:" + object_storage
    return names


def covered_by_wildcard(host, domain):
    return host.endswith("." + domain) and "." not in host[:-len(domain) - 1]


def openssl(args, cwd):
    result = subprocess.run(["openssl"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl {} failed: {}".format(args[0], result.stderr.strip()))
    return result


def pki_complete(pki_dir, names):
    try:
        with open(os.path.join(pki_dir, "set.json"), encoding="utf-8") as f:
            about = json.load(f)
    except (OSError, ValueError):
        return False
    if not isinstance(about, dict) or about.get("names") != names:
        return False
    # The set is remade well before its certificates run out.
    if not isinstance(about.get("valid_until"), int) or about["valid_until"] < time.time() + 86400:
        return False
    return all(os.path.isfile(os.path.join(pki_dir, name)) for name in PKI_FILES)


def make_pki(work, domain, filebox, object_storage=""):
    names = san_names(domain, filebox, object_storage)
    valid_until = int(time.time()) + (VALID_DAYS - 1) * 86400
    cnf = os.path.join(work, "openssl.cnf")
    with open(cnf, "w", encoding="utf-8") as f:
        f.write(OPENSSL_CONFIG.format(names=names, wrong_host=WRONG_HOST))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]

    def new_ca(stem, common_name):
        openssl(["req", "-x509", "-new", "-config", cnf] + ec +
                ["-keyout", stem + ".key", "-out", stem + ".pem", "-days", str(VALID_DAYS),
                 "-sha256", "-subj", "/CN=" + common_name, "-extensions", "ca_ext"], work)

    def new_request(stem, common_name):
        openssl(["req", "-new", "-config", cnf] + ec +
                ["-keyout", stem + ".key", "-out", stem + ".csr", "-subj",
                 "/CN=" + common_name], work)

    def sign(stem, ca, section):
        openssl(["x509", "-req", "-in", stem + ".csr", "-CA", ca + ".pem", "-CAkey",
                 ca + ".key", "-set_serial", "0x" + secrets.token_hex(12),
                 "-days", str(VALID_DAYS), "-sha256", "-extfile", cnf, "-extensions", section,
                 "-out", stem + ".pem"], work)

    new_ca("ca", "Ombrel Test CA")
    new_ca("other_ca", "Ombrel Other Test CA")
    for stem in ("server", "other_server", "expired"):
        new_request(stem, domain)
    new_request("wrong_host", WRONG_HOST)
    sign("server", "ca", "server_ext")
    sign("other_server", "other_ca", "server_ext")
    sign("wrong_host", "ca", "wrong_host_ext")

    # x509 cannot date a certificate in the past; the ca command can.
    os.mkdir(os.path.join(work, "issued"))
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "serial.txt"), "w") as f:
        f.write(secrets.token_hex(12) + "\n")
    openssl(["ca", "-batch", "-config", cnf, "-name", "test_ca", "-cert", "ca.pem", "-keyfile",
             "ca.key", "-in", "expired.csr", "-out", "expired.pem", "-notext",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
             "-extensions", "server_ext"], work)

    for name in os.listdir(work):
        if name not in PKI_FILES:
            path = os.path.join(work, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    # Written last: it marks a finished set, for these names, until this time.
    with open(os.path.join(work, "set.json"), "w", encoding="utf-8") as f:
        json.dump({"names": names, "valid_until": valid_until}, f)
    os.chmod(work, 0o755)  # mkdtemp made it private; other test servers read it too
    share_keys(work)


def share_keys(pki_dir):
    """Throw-away test keys, readable by tests that drop root's rights and start a peer."""
    for name in PKI_FILES:
        if name.endswith(".key"):
            try:
                os.chmod(os.path.join(pki_dir, name), 0o644)
            except OSError:
                pass  # not the owner: the owner's run shared them


def ensure_pki(pki_dir, domain, filebox, object_storage=""):
    """Reuses a complete set in pki_dir or installs a new one atomically.

    Several test processes may start at once: each builds in a private sibling folder and
    renames it into place; a loser of the race uses the winner's set.
    """
    names = san_names(domain, filebox, object_storage)
    if pki_complete(pki_dir, names):
        share_keys(pki_dir)  # a set made before keys were shared
        return
    parent = os.path.dirname(pki_dir) or "."
    os.makedirs(parent, exist_ok=True)
    base = os.path.basename(pki_dir)
    work = tempfile.mkdtemp(prefix=base + ".new-", dir=parent)
    try:
        make_pki(work, domain, filebox, object_storage)
        for _ in range(5):
            try:
                os.rename(work, pki_dir)  # replaces an empty folder, fails on a full one
                return
            except OSError:
                if pki_complete(pki_dir, names):
                    return
                # An unfinished, stale or differently named set: move it aside and retry.
                stale = tempfile.mkdtemp(prefix=base + ".stale-", dir=parent)
                try:
                    os.rename(pki_dir, stale)
                except OSError:
                    pass
                shutil.rmtree(stale, ignore_errors=True)
        raise RuntimeError("cannot install the certificates in " + pki_dir)
    finally:
        if os.path.isdir(work):
            shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# Application state

SIGNATURE_POSITIONS = (1, 11, 5, 6, 23, 19, 17, 9)
IDENTITY_HEADERS = ("app-key", "client-version", "device-id", "store-from", "timestamp",
                    "version")
TIMESTAMP_WINDOW = 600
MAX_BODY = 256 * 1024 * 1024

# Kinds of entity that are shared files: another file, an image, a document, a snippet.
FILE_ENTITY_TYPES = (1, 5, 7, 8)
# Kinds of message whose attachment is a shared file: a picture, a file, a document or a
# snippet shared, or a comment on one. A link card's or a mail notice's entity is no file.
FILE_MESSAGE_TYPES = (5, 6, 7, 8, 22)

CODE_OK = 200
CODE_FIRST_PASSWORD = 201
CODE_INVALID_INPUT = 401
CODE_NOT_FOUND = 404
CODE_USER_NOT_EXISTS = 1000
CODE_PASSWORD_ERROR = 1001
CODE_SIGNATURE_ERROR = 1004
CODE_PERMISSION_DENIED = 1005

USER_DEFAULTS = {
    "name": "", "display_name": "", "email": "", "avatar": "", "mobile": "", "title": "",
    "department": "", "desc": "", "role": 1, "status": 0, "state": 1,
    "first_password_required": False,
    # What the presence endpoint reports (0 offline, 1 online, 2 busy, 3 away).
    "presence": 0,
    # A seeded user's XMPP password (the sign-in answer's imToken); empty: a new one per
    # session.
    "xmpp_password": "",
}


def leading_int(text, default):
    """The number a text starts with, as the client reads a stanza's numeric children."""
    match = re.match(r"\s*([+-]?\d+)", text or "")
    return int(match.group(1)) if match else default


def json_object(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def message_from_routed(line):
    """The service's form of a message the chat server routed (a line of its routed file:
    {"sender", "stanza"}), with the id and time the server stamped on it, filed as the client
    files it: a direct message under its <zr_sid>, a group chat message under its channel.
    None for a line that does not parse or names no conversation."""
    try:
        entry = json.loads(line)
        sender = entry["sender"]
        stanza = ElementTree.fromstring(entry["stanza"])
    except (ValueError, KeyError, TypeError, ElementTree.ParseError):
        return None
    children = {}
    for child in stanza:
        # The first of each name, as the client reads them.
        children.setdefault(child.tag.rsplit("}", 1)[-1], child.text or "")
    kind = stanza.get("type")
    if kind == "chat":
        conversation, to_type = children.get("zr_sid", ""), 2
    elif kind == "groupchat":
        conversation, to_type = stanza.get("to", "").split("@", 1)[0], 1
    else:
        return None
    try:
        created_at = int(float(children.get("tstamp", "")))
    except ValueError:
        return None
    if not conversation or not isinstance(sender, str) or not stanza.get("id"):
        return None
    body = {"content": children.get("body", ""),
            "markdown": leading_int(children.get("zr_mk"), 0)}
    for child, member in (("zr_entity", "attachment"), ("zr_inline", "inline_attachment")):
        value = json_object(children.get(child, ""))
        if value is not None:
            body[member] = value
    return {"_id": stanza.get("id"), "created_at": created_at,
            "type": leading_int(children.get("zr_type"), 1),
            "client": leading_int(children.get("zr_client"), 0),
            "from": {"uid": sender, "type": leading_int(children.get("zr_ft"), 1)},
            "to": {"id": conversation, "type": to_type}, "body": body}


def md5_hex(text_bytes):
    return hashlib.md5(text_bytes).hexdigest()


def short_signature(text):
    digest = md5_hex(text.encode("utf-8"))
    return "".join(digest[i] for i in SIGNATURE_POSITIONS)


def is_md5_hex(value):
    return isinstance(value, str) and re.fullmatch(r"[0-9a-f]{32}", value) is not None


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Rejected(Exception):
    """A failed header or signature check: the log text and the envelope code to answer."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Gate:
    """Holds scripted answers until the test opens it; counts the answers waiting."""

    def __init__(self):
        self.cond = threading.Condition()
        self.is_open = False
        self.parked = 0

    def close(self):
        with self.cond:
            self.is_open = False

    def open(self):
        with self.cond:
            self.is_open = True
            self.cond.notify_all()

    def pass_through(self):
        with self.cond:
            if self.is_open:
                return
            self.parked += 1
            self.cond.notify_all()
            # The peer's lifetime bounds the wait: it exits without joining handler threads.
            self.cond.wait_for(lambda: self.is_open)
            self.parked -= 1

    def wait_parked(self, count, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.parked >= count, timeout)
            return self.parked


class App:
    def __init__(self, domain, filebox, app_key, app_secret, object_storage=""):
        self.domain = domain.lower()
        self.filebox = filebox.lower()
        self.object_storage = object_storage.lower()
        self.default_apps = {app_key: app_secret}
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.teams = []
            self.users = []
            self.apps = dict(self.default_apps)
            self.version = {"version_code": 3, "version_name": "1.0.3", "desc": "", "type": 0,
                            "path": "https://{}/download".format(self.domain)}
            self.sessions = {}
            self.rules = []
            self.log = []
            # Chat messages in the service's JSON form, in the order they were added; a
            # message's conversation is its "to" id.
            self.messages = []
            self.unread = {}        # conversation id -> {"show": n, "unread": n}
            self.read_cursors = {}  # conversation id -> time of the last clear
            self.entities = {}      # entity id -> stored file (see store_upload)
            self.uploads = []       # entity ids in upload order
            # The shared files of conversations, oldest first: the entity in the service's
            # form (with its "comments") and the peer's own "team_id", "ref_id", "ref_type".
            self.shared = []
            self.feedback = []      # the reports posted to /api/feedback, in order
            # File-box path (no leading "/") -> the bytes it serves, or (width, height) of a
            # picture drawn for it.
            self.files = {}
            # Per team (each item has a "team_id"): channels and private groups in the
            # service's form, IMs as {"_id", "uids": [two uids], "created_at"}, services.
            self.channels = []
            self.ims = []
            self.services = []
            # Gates that scripted answers with a "hold" wait at: name -> Gate. A reset opens
            # them all, so no client stays parked behind a test that is gone.
            gates = getattr(self, "gates", {})
            self.gates = {}
            # The chat server's file of routed messages (link_chat_server) stays linked; what
            # it routed before the reset is not kept.
            self.routed_file = getattr(self, "routed_file", None)
            self.routed_offset = self.routed_file_size()
            # The chat server's file of channel members (link_chat_server) stays linked too,
            # and now lists no channel.
            self.channels_file = getattr(self, "channels_file", None)
            self.write_channels_locked()
        for gate in gates.values():
            gate.open()

    def routed_file_size(self):
        try:
            return os.path.getsize(self.routed_file) if self.routed_file else 0
        except OSError:
            return 0

    def link_chat_server(self, path, channels_path=None):
        """From now on, the messages the chat server writes to its routed file are held as
        the service holds every message it routes; with channels_path, the chat server routes
        each channel's group chat to the members this service has for it, kept in that file
        as they change (joins, leaves, invitations, new channels)."""
        if not isinstance(path, str) or not path:
            raise ValueError("the chat server's file needs a path")
        if channels_path is not None and (not isinstance(channels_path, str) or
                                          not channels_path):
            raise ValueError("the chat server's channel file needs a path")
        with self.lock:
            self.routed_file = path
            self.routed_offset = self.routed_file_size()
            if channels_path is not None:
                self.channels_file = channels_path
                self.write_channels_locked()

    def write_channels_locked(self):
        """Writes every channel's members for the chat server, which reads the file at each
        group chat message: whole (a new file moved in place), so it never reads half of it."""
        if not self.channels_file:
            return
        members = {c["_id"]: [m.get("uid") for m in c.get("members", [])
                              if isinstance(m, dict) and isinstance(m.get("uid"), str)]
                   for c in self.channels}
        folder = os.path.dirname(os.path.abspath(self.channels_file))
        fd, temp = tempfile.mkstemp(dir=folder, prefix=".channels-")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as out:
                json.dump(members, out)
            os.replace(temp, self.channels_file)
        except OSError:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise

    def add_message_locked(self, message):
        # After what the chat server routed before it: the history keeps the order things
        # happened in.
        self.take_routed_locked()
        self.messages.append(message)

    def take_routed_locked(self):
        """Appends the messages the chat server routed since the last look (whole lines
        only: the server may be writing one)."""
        if not self.routed_file:
            return
        try:
            with open(self.routed_file, "rb") as routed:
                routed.seek(self.routed_offset)
                data = routed.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1
        self.routed_offset += end
        for line in data[:end].splitlines():
            message = message_from_routed(line)
            if message is not None:
                self.messages.append(message)

    # --- control ---------------------------------------------------------------------

    def merge_state(self, patch):
        if not isinstance(patch, dict):
            raise ValueError("state must be a JSON object")
        unknown = set(patch) - {"teams", "users", "apps", "version", "messages", "unread",
                                "channels", "ims", "services", "files", "entities"}
        if unknown:
            raise ValueError("unknown state keys: " + ", ".join(sorted(unknown)))
        teams = patch.get("teams", [])
        users = patch.get("users", [])
        apps = patch.get("apps", {})
        version = patch.get("version", {})
        if not isinstance(teams, list) or not all(
                isinstance(t, dict) and isinstance(t.get("id"), str) and
                isinstance(t.get("domain", ""), str) for t in teams):
            raise ValueError("teams must be a list of objects with a string id and domain")
        if not isinstance(users, list) or not all(
                isinstance(u, dict) and isinstance(u.get("team_id"), str) and
                isinstance(u.get("name", ""), str) and isinstance(u.get("password", ""), str)
                for u in users):
            raise ValueError("users must be a list of objects with a string team_id")
        if not isinstance(apps, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in apps.items()):
            raise ValueError("apps must map keys to secrets")
        if not isinstance(version, dict):
            raise ValueError("version must be an object")
        messages = patch.get("messages", [])
        unread = patch.get("unread", {})
        if not isinstance(messages, list) or not all(
                isinstance(m, dict) and isinstance(m.get("to"), dict) and
                isinstance(m["to"].get("id"), str) for m in messages):
            raise ValueError("messages must be a list of objects with a to.id")
        if not isinstance(unread, dict) or not all(
                isinstance(v, dict) and all(is_int(v.get(k, 0)) for k in ("show", "unread"))
                for v in unread.values()):
            raise ValueError("unread must map ids to {show, unread}")
        files = {}
        for item in patch.get("files", []):
            if not isinstance(item, dict) or not isinstance(item.get("path"), str) or \
                    not item["path"] or item["path"].startswith("/"):
                raise ValueError("files must be a list of objects with a relative path")
            if "picture" in item:
                size = item["picture"]
                if not isinstance(size, list) or len(size) != 2 or not all(
                        is_int(v) and 0 < v <= MAX_PICTURE_SIDE for v in size):
                    raise ValueError("a file's picture is [width, height], each 1 to {}".format(
                        MAX_PICTURE_SIDE))
                # Drawn when asked for: a big picture takes a while in pure Python.
                files[item["path"]] = (size[0], size[1])
            else:
                files[item["path"]] = item.get("text", "").encode("utf-8")
        entities = patch.get("entities", [])
        if not isinstance(entities, list) or not all(
                isinstance(e, dict) and isinstance(e.get("_id"), str) and e["_id"] and
                all(isinstance(e.get(k), str) for k in ("team_id", "ref_id")) and
                e.get("ref_type") in (1, 2) and isinstance(e.get("comments", []), list)
                for e in entities):
            raise ValueError("entities must be a list of objects with a string _id, team_id "
                             "and ref_id, and a ref_type of 1 or 2")
        listed = {}
        for key, id_key in (("channels", "_id"), ("ims", "_id"), ("services", "service_id")):
            items = patch.get(key, [])
            if not isinstance(items, list) or not all(
                    isinstance(i, dict) and isinstance(i.get(id_key), str) and
                    isinstance(i.get("team_id"), str) for i in items):
                raise ValueError(key + " must be a list of objects with a string " + id_key +
                                 " and team_id")
            if key == "ims" and not all(
                    isinstance(i.get("uids"), list) and len(i["uids"]) == 2 and
                    all(isinstance(u, str) for u in i["uids"]) for i in items):
                raise ValueError("each IM needs two uids")
            listed[key] = (items, id_key)
        with self.lock:
            for key, (items, id_key) in listed.items():
                table = getattr(self, key)
                # By id: a team of tens of thousands of channels is set up in one go.
                index = {t[id_key]: t for t in table}
                for item in items:
                    old = index.get(item[id_key])
                    if old is None:
                        table.append(dict(item))
                        index[item[id_key]] = table[-1]
                    else:
                        old.update(item)
            if "channels" in listed and listed["channels"][0]:
                self.write_channels_locked()
            for message in messages:
                message = dict(message)
                message.setdefault("_id", secrets.token_hex(12))
                message.setdefault("created_at", int(time.time()))
                self.add_message_locked(message)
            for entity in entities:
                self._register_entity_locked(entity["team_id"], entity["ref_id"],
                                             entity["ref_type"], entity)
            # The files that seeded messages carry are shared files of their conversations.
            for message in messages:
                body = message.get("body")
                attachment = body.get("attachment") if isinstance(body, dict) else None
                to = message["to"]
                team_id = self._team_of_conversation_locked(to["id"])
                if isinstance(attachment, dict) and isinstance(attachment.get("_id"), str) and \
                        attachment["_id"] and team_id is not None and \
                        message.get("type") in FILE_MESSAGE_TYPES and \
                        attachment.get("type") in FILE_ENTITY_TYPES:
                    ref_type = 1 if to.get("type", 1) == 1 else 2
                    self._register_entity_locked(team_id, to["id"], ref_type, attachment)
            for ref_id, counts in unread.items():
                self.unread[ref_id] = {"show": counts.get("show", 0),
                                       "unread": counts.get("unread", 0)}
            for patch_team in teams:
                team = next((t for t in self.teams if t["id"] == patch_team["id"]), None)
                if team is None:
                    team = {"id": patch_team["id"], "name": "", "domain": "", "permission": 0}
                    self.teams.append(team)
                team.update(patch_team)
            for patch_user in users:
                self._merge_user(patch_user)
            self.apps.update(apps)
            self.version.update(version)
            self.files.update(files)

    def _merge_user(self, patch_user):
        def same(u):
            if u["team_id"] != patch_user["team_id"]:
                return False
            if patch_user.get("uid"):
                return u["uid"] == patch_user["uid"]
            return u["name"] == patch_user.get("name", "")

        user = next((u for u in self.users if same(u)), None)
        if user is None:
            user = dict(USER_DEFAULTS, team_id=patch_user["team_id"], uid=secrets.token_hex(16),
                        password_md5=md5_hex(b""))
            self.users.append(user)
        for key, value in patch_user.items():
            if key == "password":
                user["password_md5"] = md5_hex(value.encode("utf-8"))
            else:
                user[key] = value

    def add_rule(self, rule):
        if not isinstance(rule, dict) or not isinstance(rule.get("path"), str):
            raise ValueError("a rule needs a string path")
        if rule.get("drop") not in (None, "before_response", "mid_body"):
            raise ValueError("drop must be null, before_response or mid_body")
        for key in ("status", "body_size", "delay_ms", "times", "cut_after"):
            if key in rule and not (is_int(rule[key]) and rule[key] >= 0):
                raise ValueError(key + " must be a non-negative integer")
        for key in ("method", "host", "body", "body_base64", "redirect", "hold"):
            if rule.get(key) is not None and not isinstance(rule[key], str):
                raise ValueError(key + " must be text")
        if not isinstance(rule.get("headers", {}), dict):
            raise ValueError("headers must be an object")
        if not isinstance(rule.get("pass", False), bool):
            raise ValueError("pass must be true or false")
        entry = dict(rule)
        entry["left"] = rule.get("times", 1)  # 0: forever
        with self.lock:
            self.rules.append(entry)
            return len(self.rules) - 1

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, Gate())

    def open_session(self, uid, team_id, im_token=""):
        session = {"uid": uid, "team_id": team_id, "token": secrets.token_hex(16),
                   "secret": secrets.token_hex(16), "imToken": im_token}
        with self.lock:
            if not session["imToken"]:
                # A seeded user's sessions log in to XMPP with the user's fixed password.
                user = next((u for u in self.users
                             if u["uid"] == uid and u["team_id"] == team_id), None)
                session["imToken"] = (user or {}).get("xmpp_password") or secrets.token_hex(16)
            self.sessions[session["token"]] = session
        return session

    def add_entity(self, entity_id, data):
        with self.lock:
            self.entities[entity_id] = {"id": entity_id, "data": data, "name": "",
                                        "addition": "", "url": "", "parts": [], "uid": ""}

    def uploads_snapshot(self):
        with self.lock:
            return [dict(self.entities[i], data_hex=self.entities[i]["data"].hex(), data=None)
                    for i in self.uploads]

    def log_snapshot(self):
        with self.lock:
            return list(self.log)

    def clear_log(self):
        with self.lock:
            self.log.clear()

    # --- requests --------------------------------------------------------------------

    def take_rule(self, method, host, path, target):
        with self.lock:
            for rule in self.rules:
                if rule["left"] < 0:  # used up; 0 means forever
                    continue
                if rule.get("method") and rule["method"].upper() != method:
                    continue
                wanted = rule["path"]
                if (target if "?" in wanted else path) != wanted:
                    continue
                if rule.get("host") and rule["host"].lower() != host:
                    continue
                if rule["left"] > 0:
                    rule["left"] -= 1
                    if rule["left"] == 0:
                        rule["left"] = -1  # used up
                return rule
        return None

    def team_by_subdomain(self, subdomain):
        with self.lock:
            return next((dict(t) for t in self.teams if t.get("domain", "").lower() == subdomain),
                        None)

    def classify(self, host, method, path):
        """(kind, subdomain): kind says which checks and handlers apply."""
        if host == self.domain:
            if method == "GET" and path == "/api/mobile/version/check":
                return "version", None
            if method == "POST" and path == "/api/sms/security/code/send":
                return "sms", None
            return "root", None
        if host == self.filebox:  # may itself lie under the service domain
            return "filebox", None
        if self.object_storage and host == self.object_storage:
            return "object", None
        if host.endswith("." + self.domain):
            subdomain = host[:-len(self.domain) - 1]
            if method == "GET" and path == "/api/team/lite":
                return "lite", subdomain
            if method == "POST" and path == "/api/sms/security/code/send":
                return "sms", subdomain
            if method == "POST" and path == "/api/user/signin":
                return "signin", subdomain
            return "team", subdomain
        return "unknown", None

    @staticmethod
    def single_header(headers, name, code):
        values = headers.get(name, [])
        if not values:
            raise Rejected(code, "missing header " + name)
        if len(values) > 1:
            raise Rejected(code, "header {} given {} times".format(name, len(values)))
        return values[0]

    def identity(self, headers):
        """The signed identity headers, checked: known app, fresh whole-second timestamp."""
        values = {name: self.single_header(headers, name, CODE_SIGNATURE_ERROR)
                  for name in IDENTITY_HEADERS}
        with self.lock:
            app_secret = self.apps.get(values["app-key"])
        if app_secret is None:
            raise Rejected(CODE_SIGNATURE_ERROR, "unknown app-key " + values["app-key"])
        if re.fullmatch(r"[0-9]{1,19}", values["timestamp"]) is None:
            raise Rejected(CODE_SIGNATURE_ERROR, "timestamp is not whole seconds: " +
                           values["timestamp"])
        skew = int(values["timestamp"]) - int(time.time())
        if abs(skew) > TIMESTAMP_WINDOW:
            raise Rejected(CODE_SIGNATURE_ERROR, "stale timestamp ({} s off)".format(skew))
        return values, app_secret

    @staticmethod
    def compare_signature(headers, text):
        given = App.single_header(headers, "signature", CODE_SIGNATURE_ERROR)
        expected = short_signature(text)
        if not hmac.compare_digest(given.encode("utf-8", "replace"), expected.encode("ascii")):
            raise Rejected(CODE_SIGNATURE_ERROR,
                           "signature mismatch (expected {}, got {})".format(expected, given))

    def check_unsigned(self, headers):
        for name in ("access-token", "signature"):
            if name in headers:
                raise Rejected(CODE_SIGNATURE_ERROR, "unexpected header " + name)

    def check_signin(self, headers):
        if "access-token" in headers:
            raise Rejected(CODE_SIGNATURE_ERROR, "access-token on sign-in")
        v, app_secret = self.identity(headers)
        text = ("POST&app-key={}&client-version={}&device-id={}&store-from={}&timestamp={}"
                "&version={}&{}").format(v["app-key"], v["client-version"], v["device-id"],
                                         v["store-from"], v["timestamp"], v["version"],
                                         app_secret)
        self.compare_signature(headers, text)

    def check_team(self, headers, method, subdomain):
        token = self.single_header(headers, "access-token", CODE_INVALID_INPUT)
        with self.lock:
            session = self.sessions.get(token)
            session = dict(session) if session else None
        if session is None:
            raise Rejected(CODE_INVALID_INPUT, "unknown access-token")
        if subdomain is not None:
            team = self.team_by_subdomain(subdomain)
            if team is None:
                raise Rejected(CODE_INVALID_INPUT, "no team at " + subdomain)
            if team["id"] != session["team_id"]:
                raise Rejected(CODE_INVALID_INPUT, "access-token of another team")
        v, app_secret = self.identity(headers)
        text = ("{}&access-token={}&app-key={}&client-version={}&device-id={}&store-from={}"
                "&timestamp={}&version={}&{}&{}").format(
                    method, token, v["app-key"], v["client-version"], v["device-id"],
                    v["store-from"], v["timestamp"], v["version"], app_secret,
                    session["secret"])
        self.compare_signature(headers, text)
        return session

    def check(self, kind, subdomain, method, headers):
        """Returns (log text, Rejected or None, session or None)."""
        try:
            if kind in ("lite", "sms", "version", "object"):
                self.check_unsigned(headers)
                return "not required", None, None
            if kind == "signin":
                self.check_signin(headers)
                return "ok", None, None
            if kind == "team":
                return "ok", None, self.check_team(headers, method, subdomain)
            if kind == "filebox":
                # The file-box host serves every team: a signed request is checked against
                # its session alone; unsigned requests (plain downloads) pass unchecked.
                if "access-token" not in headers and "signature" not in headers:
                    return "not required", None, None
                return "ok", None, self.check_team(headers, method, None)
            return "not required", None, None
        except Rejected as rejected:
            return "failed: " + rejected.reason, rejected, None

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    # --- endpoints: each returns (http status, body object) ---------------------------

    def handle(self, kind, subdomain, method, path, query, body, session):
        if kind == "version":
            if urllib.parse.parse_qs(query).get("type") != ["windows"]:
                return 200, {"code": CODE_INVALID_INPUT}
            with self.lock:
                return 200, {"code": CODE_OK, "data": dict(self.version)}
        if kind == "sms":
            if not (isinstance(body, dict) and isinstance(body.get("mobile"), str) and
                    is_int(body.get("type"))):
                return 200, {"code": CODE_INVALID_INPUT}
            return 200, {"code": CODE_OK}
        if kind == "lite":
            team = self.team_by_subdomain(subdomain)
            if team is None:
                return 200, {"code": CODE_NOT_FOUND}
            return 200, {"code": CODE_OK, "data": {"_id": team["id"], "name": team["name"],
                                                    "domain": team["domain"]}}
        if kind == "signin":
            return self.sign_in(subdomain, body)
        if kind == "team":
            answer = self.message_request(method, path, query, body, session)
            if answer is not None:
                return answer
            try:
                params = query_params(query)
            except ValueError:
                return 200, {"code": CODE_INVALID_INPUT}
            return self.team_request(method, path, body, session, params)
        return 404, {"code": CODE_NOT_FOUND}

    def sign_in(self, subdomain, body):
        if not (isinstance(body, dict) and
                all(isinstance(body.get(k), str) for k in ("name", "password", "team_id"))):
            return 200, {"code": CODE_INVALID_INPUT}
        team = self.team_by_subdomain(subdomain)
        if team is None:
            return 200, {"code": CODE_NOT_FOUND}
        with self.lock:
            user = next((dict(u) for u in self.users
                         if u["team_id"] == team["id"] == body["team_id"] and
                         u["name"] == body["name"]), None)
        if user is None:
            return 200, {"code": CODE_USER_NOT_EXISTS}
        if not hmac.compare_digest(body["password"].encode("utf-8"),
                                   user["password_md5"].encode("ascii")):
            return 200, {"code": CODE_PASSWORD_ERROR}
        session = self.open_session(user["uid"], team["id"], user.get("xmpp_password", ""))
        data = {"uid": user["uid"], "token": session["token"], "imToken": session["imToken"],
                "secret": session["secret"], "is_deleted": 0}
        for key in ("name", "display_name", "email", "avatar", "role", "status", "state",
                    "mobile", "title", "department", "desc"):
            data[key] = user[key]
        code = CODE_FIRST_PASSWORD if user["first_password_required"] else CODE_OK
        return 200, {"code": code, "data": data}

    # --- messages ----------------------------------------------------------------------

    def message_request(self, method, path, query, body, session):
        """The message endpoints; None for any other path."""
        routes = {
            ("GET", "/api/messages"): self.history_page,
            ("GET", "/api/messages/personal"): self.personal_messages,
            ("GET", "/api/messages/mentions"): self.mention_messages,
            ("PUT", "/api/messages/unread/clear"): self.clear_unread,
            ("GET", "/api/messages/unread"): self.unread_counts,
            ("POST", "/api/messages"): self.post_message,
            ("GET", "/api/messages/search"): self.search_messages,
        }
        route = routes.get((method, path))
        if route is None:
            return None
        with self.lock:
            self.take_routed_locked()
        try:
            params = query_params(query)
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        return route(params, body, session)

    @staticmethod
    def text_param(params, name):
        values = params.get(name)
        if values is None or len(values) != 1:
            raise ValueError(name)
        return values[0]

    @staticmethod
    def int_param(params, name):
        value = App.text_param(params, name)
        if re.fullmatch(r"-?[0-9]{1,19}", value) is None:
            raise ValueError(name)
        return int(value)

    @staticmethod
    def conversation_of(message):
        return message.get("to", {}).get("id", "")

    def history_page(self, params, body, session):
        """A page of one conversation, oldest first: the newest `size` messages when latest_id
        is empty, else the `size` messages just before the message latest_id. data.latest_id
        is the oldest message of the page (where the next page starts), more is 1 while older
        messages remain."""
        try:
            ref_id = self.text_param(params, "ref_id")
            ref_type = self.int_param(params, "ref_type")
            latest_id = self.text_param(params, "latest_id")
            size = self.int_param(params, "size")
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        with self.lock:
            history = sorted((m for m in self.messages
                              if self.conversation_of(m) == ref_id and
                              m.get("to", {}).get("type") == ref_type),
                             key=lambda m: m.get("created_at", 0))
        end = len(history)
        if latest_id:
            end = next((i for i, m in enumerate(history) if m.get("_id") == latest_id), None)
            if end is None:
                return 200, {"code": CODE_NOT_FOUND}
        start = max(0, end - max(size, 0))
        page = history[start:end]
        return 200, {"code": CODE_OK, "data": {
            "messages": page, "latest_id": page[0]["_id"] if page else "",
            "more": 1 if start > 0 else 0}}

    def personal_messages(self, params, body, session):
        """Every conversation with messages from `from` to `to` (seconds, both included), one
        group each in order of first appearance, each with its newest `size` messages."""
        try:
            size = self.int_param(params, "size")
            first = self.int_param(params, "from")
            last = self.int_param(params, "to")
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        groups = {}
        with self.lock:
            for m in self.messages:
                if first <= m.get("created_at", 0) <= last:
                    groups.setdefault(self.conversation_of(m), []).append(m)
        data = []
        for ref_id, messages in groups.items():
            messages.sort(key=lambda m: m.get("created_at", 0))
            data.append({"ref_id": ref_id, "ref_type": messages[0].get("to", {}).get("type", 0),
                         "messages": messages[-size:] if size > 0 else []})
        return 200, {"code": CODE_OK, "data": data}

    def paged(self, params, messages):
        page = max(self.int_param(params, "page"), 1)
        size = max(self.int_param(params, "size"), 0)
        return messages[(page - 1) * size:page * size]

    def mention_messages(self, params, body, session):
        """Messages whose content has "@" + the session's uid, newest first, by page (from 1)."""
        mark = "@" + session["uid"]
        with self.lock:
            found = [m for m in self.messages
                     if mark in m.get("body", {}).get("content", "")]
        found.sort(key=lambda m: m.get("created_at", 0), reverse=True)
        try:
            page = self.paged(params, found)
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        return 200, {"code": CODE_OK, "data": {"messages": page, "total": len(found)}}

    def clear_unread(self, params, body, session):
        try:
            ref_id = self.text_param(params, "ref_id")
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        with self.lock:
            if ref_id in self.unread:
                self.unread[ref_id] = {"show": 0, "unread": 0}
            self.read_cursors[ref_id] = int(time.time())
        return 200, {"code": CODE_OK}

    def unread_counts(self, params, body, session):
        with self.lock:
            data = [{"ref_id": ref_id, "show": c["show"], "unread": c["unread"]}
                    for ref_id, c in self.unread.items()]
        return 200, {"code": CODE_OK, "data": data}

    def post_message(self, params, body, session):
        if not (isinstance(body, dict) and set(body) == {"message", "ref_id", "ref_type"} and
                isinstance(body["message"], str) and isinstance(body["ref_id"], str) and
                is_int(body["ref_type"])):
            return 200, {"code": CODE_INVALID_INPUT}
        message = {"_id": secrets.token_hex(12), "created_at": int(time.time()), "type": 1,
                   "client": 14, "from": {"uid": session["uid"], "type": 1},
                   "to": {"id": body["ref_id"], "type": body["ref_type"]},
                   "body": {"content": body["message"], "markdown": 0}}
        with self.lock:
            self.add_message_locked(message)
        return 200, {"code": CODE_OK, "data": message}

    def search_messages(self, params, body, session):
        """Messages whose content holds the keyword (any case), in one conversation when
        ref_id is not empty, newest first, by page (from 1); tokens are the keyword's words."""
        try:
            keyword = self.text_param(params, "keyword")
            ref_id = self.text_param(params, "ref_id")
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        needle = keyword.casefold()
        with self.lock:
            found = [m for m in self.messages
                     if needle in m.get("body", {}).get("content", "").casefold() and
                     (not ref_id or self.conversation_of(m) == ref_id)]
        found.sort(key=lambda m: m.get("created_at", 0), reverse=True)
        try:
            page = self.paged(params, found)
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        return 200, {"code": CODE_OK, "data": {"messages": page, "tokens": keyword.split()}}

    # --- file-box host ----------------------------------------------------------------

    def filebox_request(self, method, path, headers, body, session, rejected):
        """(status, body bytes, extra headers) for the file-box host."""
        if method == "POST" and path in ("/upload", "/upload/auto"):
            if rejected is not None:
                return 200, dump_json({"code": rejected.code}), {}
            if session is None:
                return 200, dump_json({"code": CODE_INVALID_INPUT}), {}
            return self.store_upload(path, headers, body, session)
        if method == "GET" and path.startswith("/entities/"):
            # A download goes into a file: a refusal must not look like content.
            if rejected is not None:
                return 401, dump_json({"code": rejected.code}), {}
            with self.lock:
                entity = self.entities.get(urllib.parse.unquote(path[len("/entities/"):]))
                data = entity["data"] if entity else None
            if data is None:
                return 404, dump_json({"code": CODE_NOT_FOUND}), {}
            return 200, data, {"Content-Type": "application/octet-stream"}
        if method == "GET":
            name = urllib.parse.unquote(path).lstrip("/")
            # A thumbnail of any image file: "thumb/<path>_<width>x<height>.<ext>".
            thumb = re.fullmatch(r"thumb/+(.+)_(\d{1,4})x(\d{1,4})\.\w+", name)
            if thumb is not None:
                width, height = int(thumb.group(2)), int(thumb.group(3))
                if 0 < width <= MAX_PICTURE_SIDE and 0 < height <= MAX_PICTURE_SIDE:
                    return 200, picture_png(thumb.group(1), width, height), \
                        {"Content-Type": "image/png"}
            with self.lock:
                data = self.files.get(name)
            if isinstance(data, tuple):
                return 200, picture_png(name, data[0], data[1]), {"Content-Type": "image/png"}
            if data is not None:
                return 200, data, {"Content-Type": "application/octet-stream"}
        return 404, dump_json({"code": CODE_NOT_FOUND}), {}

    def store_upload(self, path, headers, body, session):
        content_type = (headers.get("content-type") or [""])[0]
        addition = headers.get("addition") or []
        if len(addition) != 1 or re.fullmatch(r"[12]-.*", addition[0]) is None:
            return 200, dump_json({"code": CODE_INVALID_INPUT}), {}
        try:
            parts = parse_multipart(content_type, body)
        except ValueError as e:
            return 400, dump_json({"code": 400, "error": str(e)}), {}
        files = [p for p in parts if p["disposition"].get("filename") is not None]
        names = [p for p in parts if p["disposition"].get("name") == "name"]
        if len(files) != 1 or len(names) > 1:
            return 200, dump_json({"code": CODE_INVALID_INPUT}), {}
        data = files[0]["content"]
        name = names[0]["content"].decode("utf-8", "replace") if names else ""
        entity_id = secrets.token_hex(12)
        now = int(time.time())
        ext = name.rsplit(".", 1)[1] if "." in name else ""
        with self.lock:
            self.entities[entity_id] = {
                "id": entity_id, "data": data, "name": name, "addition": addition[0],
                "url": path, "uid": session["uid"],
                "parts": [{"headers": p["headers"], "size": len(p["content"])} for p in parts]}
            self.uploads.append(entity_id)
        entity = {"_id": entity_id, "name": name, "created_by": {"uid": session["uid"]},
                  "created_at": now, "type": 1,
                  "addition": {"size": len(data), "ext": ext, "path": "/entities/" + entity_id,
                               "current_version": "1"}}
        # As the service does: the file joins the files of the conversation it was sent to,
        # and a message announcing it goes into that conversation.
        ref_type = 1 if addition[0].startswith("1-") else 2
        ref_id = addition[0][2:]
        is_image = ext.lower() in ("png", "jpg", "jpeg", "gif", "bmp", "webp")
        width = height = 0
        if data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) >= 24:
            width, height = struct.unpack(">II", data[16:24])
        elif data[:6] in (b"GIF87a", b"GIF89a") and len(data) >= 10:
            width, height = struct.unpack("<HH", data[6:10])
        stored = {"_id": entity_id, "name": name, "type": 5 if is_image else 1,
                  "created_by": {"uid": session["uid"]}, "created_at": now,
                  "addition": {"title": name, "path": "entities/" + entity_id, "ext": ext,
                               "size": len(data), "thumb_width": width,
                               "thumb_height": height, "current_version": "1"}}
        self.register_entity(session["team_id"], ref_id, ref_type, stored)
        message = {"_id": secrets.token_hex(12), "created_at": now, "type": 5 if is_image else 6,
                   "client": 14, "from": {"uid": session["uid"], "type": 1},
                   "to": {"id": ref_id, "type": ref_type},
                   "body": {"content": "上传了: " + name, "attachment": stored}}
        with self.lock:
            self.add_message_locked(message)
        return 200, dump_json({"code": CODE_OK, "data": entity}), {}

    # --- shared files (entities) of conversations ---------------------------------------

    def register_entity(self, team_id, ref_id, ref_type, entity):
        """Files a shared item (the service's JSON form) under its conversation; an id that is
        there already keeps its first entry."""
        with self.lock:
            self._register_entity_locked(team_id, ref_id, ref_type, entity)

    def _register_entity_locked(self, team_id, ref_id, ref_type, entity):
        if any(e["_id"] == entity["_id"] for e in self.shared):
            return
        stored = {k: v for k, v in entity.items() if k not in ("team_id", "ref_id", "ref_type")}
        stored["comments"] = [dict(c) for c in entity.get("comments", [])]
        stored.update(team_id=team_id, ref_id=ref_id, ref_type=ref_type)
        self.shared.append(stored)

    def _team_of_conversation_locked(self, ref_id):
        for item in self.channels + self.ims:
            if item["_id"] == ref_id:
                return item["team_id"]
        return None

    @staticmethod
    def entity_json(stored, comments=True):
        data = {k: v for k, v in stored.items() if k not in ("team_id", "ref_id", "ref_type")}
        if not comments:
            data.pop("comments", None)
        return data

    def entity_request(self, method, path, params, body, session):
        """The shared-file endpoints; None for any other path."""
        if method == "GET" and path == "/api/entities":
            return self.entity_page(params, session)
        match = re.fullmatch(r"/api/entities/([^/]+)(/comment)?", path)
        if match is None or method not in ("GET", "POST"):
            return None
        entity_id = urllib.parse.unquote(match.group(1))
        commenting = match.group(2) is not None
        if method != ("POST" if commenting else "GET"):
            return None
        with self.lock:
            stored = next((e for e in self.shared if e["_id"] == entity_id and
                           e["team_id"] == session["team_id"]), None)
            if stored is None:
                return 200, {"code": CODE_NOT_FOUND if not commenting else CODE_INVALID_INPUT}
            if not commenting:
                return 200, {"code": CODE_OK, "data": self.entity_json(stored)}
            if not (isinstance(body, dict) and isinstance(body.get("content"), str)):
                return 200, {"code": CODE_INVALID_INPUT}
            comment = {"_id": secrets.token_hex(12), "created_by": {"uid": session["uid"]},
                       "created_at": int(time.time()), "content": body["content"]}
            stored["comments"].append(comment)
            return 200, {"code": CODE_OK, "data": comment}

    def entity_page(self, params, session):
        """Page `page` (from 1) of `size` shared files of one conversation, newest first; type
        0 lists every kind, created_by (when not empty) one member's."""
        try:
            kind = self.int_param(params, "type")
            created_by = self.text_param(params, "created_by")
            page = self.int_param(params, "page")
            size = self.int_param(params, "size")
            ref_type = self.int_param(params, "ref_type")
            ref_id = self.text_param(params, "ref_id")
        except ValueError:
            return 200, {"code": CODE_INVALID_INPUT}
        if page < 1 or size < 1 or size > 100:
            return 200, {"code": CODE_INVALID_INPUT}
        with self.lock:
            listed = [e for e in reversed(self.shared)
                      if e["team_id"] == session["team_id"] and e["ref_id"] == ref_id and
                      e["ref_type"] == ref_type and (kind == 0 or e.get("type") == kind) and
                      (not created_by or
                       (e.get("created_by") or {}).get("uid") == created_by)]
            items = [self.entity_json(e, comments=False)
                     for e in listed[(page - 1) * size:page * size]]
        return 200, {"code": CODE_OK, "data": {"entities": items, "total": len(listed)}}

    def entities_snapshot(self, ref_id):
        with self.lock:
            return [dict(self.entity_json(e), ref_id=e["ref_id"], ref_type=e["ref_type"])
                    for e in self.shared if e["ref_id"] == ref_id]

    # --- object storage: avatars and static images -------------------------------------

    def object_request(self, method, path):
        """Every image name under a folder is an image: a small PNG of a colour of its own."""
        name = urllib.parse.unquote(path)
        if method not in ("GET", "HEAD") or name.count("/") < 2 or name.endswith("/") or \
                "/../" in name or "\0" in name:
            return 404, dump_json({"code": CODE_NOT_FOUND}), {}
        return 200, placeholder_png(name), {"Content-Type": "image/png"}

    # --- team data the windows load after sign-in -----------------------------------------

    def user_json(self, user):
        data = {key: user[key] for key in ("uid", "name", "display_name", "email", "avatar",
                                           "role", "status", "state", "mobile", "title",
                                           "department", "desc")}
        data["is_deleted"] = 0
        return data

    def team_data(self, method, path, params, session):
        """The team lists; None for any other path."""
        team_id = session["team_id"]
        uid = session["uid"]
        if method != "GET":
            return None
        with self.lock:
            if path == "/api/team/members":
                # Everything is new to a first load; later loads see no change.
                since = params.get("timestamp", ["0"])[0]
                users = [self.user_json(u) for u in self.users if u["team_id"] == team_id]
                fresh = users if since in ("", "0") else []
                return 200, {"code": CODE_OK, "data": {"new": fresh, "updated": [],
                                                        "deleted": [],
                                                        "timestamp": int(time.time())}}
            if path == "/api/team/members/state":
                return 200, {"code": CODE_OK, "data": [
                    {"uid": u["uid"], "state": u["presence"]}
                    for u in self.users if u["team_id"] == team_id]}
            if path == "/api/services/existing/lite":
                return 200, {"code": CODE_OK, "data": [
                    {k: v for k, v in s.items() if k != "team_id"}
                    for s in self.services if s["team_id"] == team_id]}
            if path == "/api/channels":
                mine = params.get("filter", ["all"])[0] == "me"
                channels = []
                for channel in self.channels:
                    if channel["team_id"] != team_id:
                        continue
                    members = [m.get("uid") for m in channel.get("members", [])]
                    joined = uid in members
                    # Private groups are seen by their members only.
                    if (mine or channel.get("visibility") == 2) and not joined:
                        continue
                    item = {k: v for k, v in channel.items() if k != "team_id"}
                    item["joined"] = 1 if joined else 0
                    channels.append(item)
                return 200, {"code": CODE_OK, "data": channels}
            if path == "/api/sessions":
                # A conversation its member closed is not theirs to list until it is opened
                # or made active again.
                ims = [self.im_json(im, uid) for im in self.ims
                       if im["team_id"] == team_id and uid in im["uids"] and
                       uid not in im.get("closed_by", [])]
                return 200, {"code": CODE_OK, "data": ims}
        return None

    @staticmethod
    def im_json(im, uid):
        """An IM as the member uid sees it: "to" names the other member."""
        other = im["uids"][1] if im["uids"][0] == uid else im["uids"][0]
        return {"_id": im["_id"], "created_at": im.get("created_at", 0),
                "created_by": im.get("created_by", uid), "to": {"uid": other},
                "starred": im.get("starred", 0)}

    def open_im(self, body, session):
        """POST /api/session: the IM of the session's user with body.uid, made when missing."""
        team_id = session["team_id"]
        uid = session["uid"]
        if not (isinstance(body, dict) and isinstance(body.get("uid"), str) and body["uid"]):
            return 200, {"code": CODE_INVALID_INPUT}
        other = body["uid"]
        with self.lock:
            if other == uid or not any(u["uid"] == other and u["team_id"] == team_id
                                       for u in self.users):
                return 200, {"code": CODE_NOT_FOUND}
            im = next((i for i in self.ims
                       if i["team_id"] == team_id and set(i["uids"]) == {uid, other}), None)
            if im is None:
                # Both members list it from now on.
                im = {"_id": secrets.token_hex(12), "uids": [uid, other], "team_id": team_id,
                      "created_at": int(time.time()), "created_by": uid}
                self.ims.append(im)
            self.reopen_im_locked(im, uid)
            return 200, {"code": CODE_OK, "data": self.im_json(im, uid)}

    @staticmethod
    def reopen_im_locked(im, uid):
        closed = im.get("closed_by", [])
        if uid in closed:
            closed.remove(uid)

    def im_change(self, method, path, session):
        """Closing a conversation (unstar, then delete) and making it active again, for the
        session's user only; None for any other path."""
        prefix = "/api/sessions/"
        if not path.startswith(prefix):
            return None
        rest = path[len(prefix):]
        action = ""
        for suffix in ("/unstar", "/active"):
            if rest.endswith(suffix):
                rest, action = rest[:-len(suffix)], suffix
        if (method, action) not in (("PUT", "/unstar"), ("PUT", "/active"), ("DELETE", "")):
            return None
        im_id = urllib.parse.unquote(rest)
        uid = session["uid"]
        with self.lock:
            im = next((i for i in self.ims
                       if i["_id"] == im_id and i["team_id"] == session["team_id"] and
                       uid in i["uids"]), None)
            if im is None:
                return 200, {"code": CODE_NOT_FOUND}
            if action == "/unstar":
                im["starred"] = 0
            elif action == "/active":
                self.reopen_im_locked(im, uid)
            elif uid not in im.setdefault("closed_by", []):
                im["closed_by"].append(uid)
        return 200, {"code": CODE_OK}

    def team_request(self, method, path, body, session, params=None):
        answer = self.team_data(method, path, params or {}, session)
        if answer is not None:
            return answer
        answer = self.entity_request(method, path, params or {}, body, session)
        if answer is not None:
            return answer
        answer = self.channel_change(method, path, body, session)
        if answer is not None:
            return answer
        answer = self.im_change(method, path, session)
        if answer is not None:
            return answer
        if method == "PUT" and path == "/api/user/password/init":
            if not (isinstance(body, dict) and is_md5_hex(body.get("password"))):
                return 200, {"code": CODE_INVALID_INPUT}
            with self.lock:
                for user in self.users:
                    if user["uid"] == session["uid"] and user["team_id"] == session["team_id"]:
                        user["password_md5"] = body["password"]
                        user["first_password_required"] = False
            return 200, {"code": CODE_OK}
        if method == "POST" and path == "/api/user/signout":
            with self.lock:
                self.sessions.pop(session["token"], None)
            return 200, {"code": CODE_OK, "data": {}}
        if method == "POST" and path == "/api/session":
            return self.open_im(body, session)
        if method == "POST" and path == "/api/feedback":
            return self.take_feedback(body, session)
        if method == "GET" and path == "/api/team/permission":
            with self.lock:
                team = next((t for t in self.teams if t["id"] == session["team_id"]), {})
                permission = team.get("permission", 0)
            return 200, {"code": CODE_OK, "data": permission}
        return 404, {"code": CODE_NOT_FOUND}

    def take_feedback(self, body, session):
        """A report from the client: kept as sent, for the test to read."""
        if not (isinstance(body, dict) and
                all(isinstance(body.get(k), str) for k in ("desc", "path", "title"))):
            return 200, {"code": CODE_INVALID_INPUT}
        with self.lock:
            self.feedback.append({"desc": body["desc"], "path": body["path"],
                                  "title": body["title"], "uid": session["uid"],
                                  "team_id": session["team_id"]})
        return 200, {"code": CODE_OK, "data": True}

    def channel_change(self, method, path, body, session):
        """Creating, joining, inviting to and leaving a channel; None for any other path."""
        team_id = session["team_id"]
        uid = session["uid"]
        if method == "POST" and path == "/api/channel":
            # The creator is the one member; "default_uids" adds nobody here.
            if not (isinstance(body, dict) and isinstance(body.get("name"), str) and
                    body["name"] and isinstance(body.get("desc"), str) and
                    body.get("visibility") in (1, 2)):
                return 200, {"code": CODE_INVALID_INPUT}
            with self.lock:
                me = next((u for u in self.users
                           if u["uid"] == uid and u["team_id"] == team_id), {})
                channel = {"_id": secrets.token_hex(12), "name": body["name"],
                           "visibility": body["visibility"], "desc": body["desc"],
                           "members": [{"uid": uid, "display_name": me.get("display_name", "")}],
                           "team_id": team_id, "created_at": int(time.time()),
                           "created_by": {"uid": uid}}
                self.channels.append(channel)
                self.write_channels_locked()
                data = {k: v for k, v in channel.items() if k != "team_id"}
            data["joined"] = 1
            return 200, {"code": CODE_OK, "data": data}
        prefix, suffix = "/api/channels/", "/join"
        if method == "PUT" and path.startswith(prefix) and path.endswith(suffix):
            channel_id = urllib.parse.unquote(path[len(prefix):-len(suffix)])
            with self.lock:
                channel = next((c for c in self.channels
                                if c["_id"] == channel_id and c["team_id"] == team_id), None)
                # A private group is joined by invitation only.
                if channel is None or channel.get("visibility") != 1:
                    return 200, {"code": CODE_NOT_FOUND}
                members = channel.setdefault("members", [])
                if all(m.get("uid") != uid for m in members):
                    me = next((u for u in self.users
                               if u["uid"] == uid and u["team_id"] == team_id), {})
                    members.append({"uid": uid, "display_name": me.get("display_name", "")})
                    self.write_channels_locked()
            return 200, {"code": CODE_OK}
        suffix = "/invite"
        if method == "PUT" and path.startswith(prefix) and path.endswith(suffix):
            channel_id = urllib.parse.unquote(path[len(prefix):-len(suffix)])
            return self.invite(channel_id, body, session)
        suffix = "/leave"
        if method == "PUT" and path.startswith(prefix) and path.endswith(suffix):
            channel_id = urllib.parse.unquote(path[len(prefix):-len(suffix)])
            with self.lock:
                channel = next((c for c in self.channels
                                if c["_id"] == channel_id and c["team_id"] == team_id), None)
                if channel is None:
                    return 200, {"code": CODE_NOT_FOUND}
                channel["members"] = [m for m in channel.get("members", [])
                                      if m.get("uid") != uid]
                self.write_channels_locked()
            return 200, {"code": CODE_OK}
        return None

    def invite(self, channel_id, body, session):
        """Adds body.uid (or each of body.uids) to a channel the session's user is in."""
        team_id = session["team_id"]
        if isinstance(body, dict) and isinstance(body.get("uid"), str):
            uids = [body["uid"]]
        elif isinstance(body, dict) and isinstance(body.get("uids"), list):
            uids = body["uids"]
        else:
            return 200, {"code": CODE_INVALID_INPUT}
        if not uids or not all(isinstance(u, str) and u for u in uids):
            return 200, {"code": CODE_INVALID_INPUT}
        with self.lock:
            channel = next((c for c in self.channels
                            if c["_id"] == channel_id and c["team_id"] == team_id), None)
            if channel is None:
                return 200, {"code": CODE_NOT_FOUND}
            members = channel.setdefault("members", [])
            if all(m.get("uid") != session["uid"] for m in members):
                return 200, {"code": CODE_PERMISSION_DENIED}
            users = {u["uid"]: u for u in self.users if u["team_id"] == team_id}
            if not all(u in users for u in uids):
                return 200, {"code": CODE_NOT_FOUND}
            for uid in uids:
                if all(m.get("uid") != uid for m in members):
                    members.append({"uid": uid, "display_name": users[uid]["display_name"]})
            self.write_channels_locked()
        return 200, {"code": CODE_OK}

    def view_as(self, payload):
        """A GET of a team list answered as the member would get it, without signing."""
        if not (isinstance(payload, dict) and
                all(isinstance(payload.get(k), str) for k in ("uid", "team_id", "path"))):
            raise ValueError("view needs string uid, team_id and path")
        split = urllib.parse.urlsplit(payload["path"])
        session = {"uid": payload["uid"], "team_id": payload["team_id"]}
        answer = self.team_data("GET", split.path, query_params(split.query), session)
        if answer is None:
            raise ValueError("no team list at " + split.path)
        return answer[1]


# ---------------------------------------------------------------------------------------
# HTTP

def query_params(query):
    """name -> list of values, percent-decoded as given ("+" stays a plus sign)."""
    params = {}
    if not query:
        return params
    for piece in query.split("&"):
        name, sep, value = piece.partition("=")
        if not sep:
            raise ValueError("query piece without a value: " + piece)
        params.setdefault(urllib.parse.unquote(name, errors="strict"), []).append(
            urllib.parse.unquote(value, errors="strict"))
    return params


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body, strictly laid out: each with its header lines
    (as sent), its Content-Disposition parameters and its bytes."""
    match = re.fullmatch(r"multipart/form-data; boundary=([!-~]{1,70})", content_type)
    if match is None:
        raise ValueError("not a multipart content type: " + content_type)
    delimiter = b"--" + match.group(1).encode("ascii")
    opening = delimiter + b"\r\n"
    closing = b"\r\n" + delimiter + b"--\r\n"
    if not body.startswith(opening) or not body.endswith(closing):
        raise ValueError("body does not open and close with the boundary")
    parts = []
    for raw in body[len(opening):len(body) - len(closing)].split(b"\r\n" + opening):
        head, sep, content = raw.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without a blank line after its headers")
        lines = head.decode("utf-8", "replace").split("\r\n")
        disposition = {}
        for line in lines:
            name, _, value = line.partition(": ")
            if name.lower() == "content-disposition":
                pieces = value.split("; ")
                if pieces[0] != "form-data":
                    raise ValueError("part is not form-data: " + line)
                for piece in pieces[1:]:
                    key, _, quoted = piece.partition("=")
                    disposition[key] = quoted.strip('"')
        if "name" not in disposition:
            raise ValueError("part without a name")
        parts.append({"headers": lines, "disposition": disposition, "content": content})
    return parts


def placeholder_png(name, size=40):
    """A size x size PNG: a disc of a colour taken from the name, transparent around it so
    that whatever it is drawn on shows in its corners."""
    digest = hashlib.md5(name.encode("utf-8")).digest()
    colour = bytes((64 + digest[0] % 160, 64 + digest[1] % 160, 64 + digest[2] % 160, 255))
    centre = (size - 1) / 2.0
    rows = []
    for y in range(size):
        row = bytearray(b"\0")
        for x in range(size):
            inside = (x - centre) ** 2 + (y - centre) ** 2 <= (size / 2.0) ** 2
            row += colour if inside else b"\0\0\0\0"
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


MAX_PICTURE_SIDE = 1024


def picture_png(name, width, height):
    """A width x height PNG that looks like a photo: a sky of a colour taken from the name,
    a sun and two hills, so that thumbnails in the windows show a picture."""
    if not (0 < width <= MAX_PICTURE_SIDE and 0 < height <= MAX_PICTURE_SIDE):
        raise ValueError("a picture side must be 1 to {}".format(MAX_PICTURE_SIDE))
    digest = hashlib.md5(name.encode("utf-8")).digest()
    top = (90 + digest[0] % 80, 140 + digest[1] % 80, 200 + digest[2] % 56)
    bottom = (235, 225 + digest[3] % 30, 200 + digest[4] % 40)
    sun_x, sun_y = (0.2 + (digest[5] % 50) / 100.0) * width, 0.28 * height
    sun_r = (0.09 + (digest[6] % 4) / 100.0) * height
    far = (70 + digest[7] % 40, 140 + digest[8] % 50, 110 + digest[9] % 40)
    near = (far[0] - 40, far[1] - 40, far[2] - 40)
    rows = []
    for y in range(height):
        v = y / max(1, height - 1)
        row = bytearray(b"\0")
        for x in range(width):
            u = x / max(1, width - 1)
            if v > 0.62 + 0.12 * math.sin(u * 5.0 + digest[10] % 7):
                pixel = near
            elif v > 0.5 + 0.1 * math.cos(u * 3.0 + digest[11] % 5):
                pixel = far
            elif (x - sun_x) ** 2 + (y - sun_y) ** 2 <= sun_r ** 2:
                pixel = (255, 214, 90)
            else:
                pixel = tuple(int(a + (b - a) * v) for a, b in zip(top, bottom))
            row += bytes(pixel)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def dump_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def strip_port(host):
    host = host.strip()
    if host.startswith("["):
        end = host.find("]")
        return host[:end + 1] if end >= 0 else host
    return host.rsplit(":", 1)[0] if ":" in host else host


class BadRequest(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OmbrelTestPeer/1"
    # Bounds a silent client's hold on its thread (handshake and idle keep-alive).
    timeout = 120

    def setup(self):
        # The handshake runs here, on the connection's own thread, so a client that stalls
        # in it blocks nobody else.
        self.request.settimeout(self.timeout)
        # Headers and body go out in separate writes; Nagle's algorithm would hold the body
        # back until the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = self.server.ssl_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            try:
                self.connection.close()
            except OSError:
                pass

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def do_any(self):
        try:
            body = self.read_body()
        except BadRequest as e:
            self.close_connection = True
            self.reply(400, dump_json({"code": 400, "error": str(e)}))
            return
        try:
            self.dispatch(body)
        except OSError:  # the client went away
            self.close_connection = True
        except Exception:  # a fault of the peer: answer it rather than hang the client
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True
            try:
                self.reply(500, dump_json({"code": 500, "error": "peer fault"}))
            except OSError:
                pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_any

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            size = 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    length = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if length == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                size += length
                if size > MAX_BODY:
                    raise BadRequest("body too large")
                chunks.append(self.rfile.read(length))
                self.rfile.readline(1024)
        lengths = self.headers.get_all("Content-Length") or []
        if not lengths:
            return b""
        if len(set(v.strip() for v in lengths)) != 1 or not lengths[0].strip().isdigit():
            raise BadRequest("bad Content-Length")
        length = int(lengths[0])
        if length > MAX_BODY:
            raise BadRequest("body too large")
        data = self.rfile.read(length)
        if len(data) != length:
            raise BadRequest("body cut short")
        return data

    def dispatch(self, body):
        app = self.server.app
        target = self.path
        split = urllib.parse.urlsplit(target)
        path, query = split.path, split.query
        if path.startswith("/_peer/"):
            self.control(path, body)
            return
        method = self.command
        host = strip_port(self.headers.get("Host", "")).lower()
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        kind, subdomain = app.classify(host, method, path)
        verdict, rejected, session = app.check(kind, subdomain, method, headers)
        app.record({
            "method": method, "target": target, "path": path, "query": query, "host": host,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("latin-1"), "signature": verdict,
        })

        rule = app.take_rule(method, host, path, target)
        if rule is not None and rule.get("pass"):
            # Only held or delayed: the service answers it as usual afterwards.
            self.wait_rule(rule)
        elif rule is not None:
            self.answer_rule(rule)
            return
        if kind == "filebox":
            status, payload, extra = app.filebox_request(method, path, headers, body, session,
                                                         rejected)
            self.reply(status, payload, extra)
            return
        if kind == "object":
            status, payload, extra = app.object_request(method, path)
            self.reply(status, payload, extra)
            return
        if rejected is not None:
            self.reply(200, dump_json({"code": rejected.code}))
            return
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        status, answer = app.handle(kind, subdomain, method, path, query, parsed, session)
        self.reply(status, dump_json(answer))

    def control(self, path, body):
        app = self.server.app
        method = self.command
        try:
            payload = json.loads(body) if body else None
        except ValueError:
            self.reply(400, dump_json({"error": "body is not JSON"}))
            return
        try:
            if method == "POST" and path == "/_peer/reset":
                app.reset()
                answer = {"ok": True}
            elif method == "POST" and path == "/_peer/state":
                app.merge_state(payload)
                answer = {"ok": True}
            elif method == "POST" and path == "/_peer/chat_server":
                if not isinstance(payload, dict):
                    raise ValueError("the chat server's link needs an object")
                app.link_chat_server(payload.get("routed_file"), payload.get("channels_file"))
                answer = {"ok": True}
            elif method == "POST" and path == "/_peer/script":
                answer = {"ok": True, "index": app.add_rule(payload)}
            elif method == "POST" and path == "/_peer/script/clear":
                with app.lock:
                    app.rules.clear()
                answer = {"ok": True}
            elif method == "POST" and path in ("/_peer/hold", "/_peer/release", "/_peer/parked"):
                if not (isinstance(payload, dict) and isinstance(payload.get("name"), str)):
                    raise ValueError("a gate needs a string name")
                gate = app.gate(payload["name"])
                if path == "/_peer/hold":
                    gate.close()
                    answer = {"ok": True}
                elif path == "/_peer/release":
                    gate.open()
                    answer = {"ok": True}
                else:
                    count = payload.get("count", 1)
                    timeout_ms = payload.get("timeout_ms", 0)
                    if not (is_int(count) and is_int(timeout_ms) and timeout_ms >= 0):
                        raise ValueError("count and timeout_ms must be integers")
                    # Bounded below the control client's own time-out.
                    answer = {"parked": gate.wait_parked(count, min(timeout_ms, 20000) / 1000.0)}
            elif method == "GET" and path == "/_peer/log":
                answer = app.log_snapshot()
            elif method == "POST" and path == "/_peer/log/clear":
                app.clear_log()
                answer = {"ok": True}
            elif method == "GET" and path == "/_peer/uploads":
                answer = app.uploads_snapshot()
            elif method == "POST" and path == "/_peer/entities":
                if not (isinstance(payload, dict) and isinstance(payload.get("ref_id"), str)):
                    raise ValueError("entities needs a string ref_id")
                answer = app.entities_snapshot(payload["ref_id"])
            elif method == "GET" and path == "/_peer/feedback":
                with app.lock:
                    answer = list(app.feedback)
            elif method == "POST" and path == "/_peer/entity":
                if not (isinstance(payload, dict) and isinstance(payload.get("id"), str) and
                        isinstance(payload.get("data_hex"), str)):
                    raise ValueError("entity needs string id and data_hex")
                app.add_entity(payload["id"], bytes.fromhex(payload["data_hex"]))
                answer = {"ok": True}
            elif method == "POST" and path == "/_peer/view":
                answer = app.view_as(payload)
            elif method == "GET" and path == "/_peer/read_cursors":
                with app.lock:
                    answer = dict(app.read_cursors)
            elif method == "POST" and path == "/_peer/session":
                if not (isinstance(payload, dict) and isinstance(payload.get("uid"), str) and
                        isinstance(payload.get("team_id"), str)):
                    raise ValueError("session needs string uid and team_id")
                session = app.open_session(payload["uid"], payload["team_id"])
                answer = {"token": session["token"], "secret": session["secret"],
                          "imToken": session["imToken"]}
            else:
                self.reply(404, dump_json({"error": "no control " + method + " " + path}))
                return
        except ValueError as e:
            self.reply(400, dump_json({"error": str(e)}))
            return
        self.reply(200, dump_json(answer))

    def wait_rule(self, rule):
        if rule.get("hold"):
            self.server.app.gate(rule["hold"]).pass_through()
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)

    def answer_rule(self, rule):
        self.wait_rule(rule)
        drop = rule.get("drop")
        if drop == "before_response":
            self.abort()
            return
        status = rule.get("status", 200)
        extra = dict(rule.get("headers", {}))
        if rule.get("redirect"):
            if not 300 <= status < 400:
                status = 302
            extra["Location"] = rule["redirect"]
        if "body_size" in rule:
            payload = b"x" * rule["body_size"]
        elif "body_base64" in rule:
            payload = base64.b64decode(rule["body_base64"])
        else:
            payload = rule.get("body", "").encode("utf-8")
        if drop == "mid_body":
            self.send_head(status, extra, len(payload))
            self.wfile.write(payload[:len(payload) // 2])
            self.wfile.flush()
            self.abort()
            return
        if "cut_after" in rule:
            # The body ends with the connection: no length unless one is scripted, so the
            # client can tell it cut short only by what it holds (or by a scripted length).
            self.close_connection = True
            self.send_head(status, extra, None)
            self.wfile.write(payload[:rule["cut_after"]])
            self.wfile.flush()
            self.abort()
            return
        self.reply(status, payload, extra)

    def send_head(self, status, extra, length):
        """`length` None sends no Content-Length of its own."""
        self.send_response(status)
        names = {name.lower() for name in extra}
        if "content-type" not in names:
            self.send_header("Content-Type", "application/json")
        for name, value in extra.items():
            self.send_header(str(name), str(value))
        # 1xx, 204 and 304 carry no body, so no length either.
        if (length is not None and not (status < 200 or status in (204, 304)) and
                "content-length" not in names):
            self.send_header("Content-Length", str(length))
        # A scripted length that is not the body's would spoil the next answer on a kept
        # connection: such an answer is the connection's last.
        for name, value in extra.items():
            if (name.lower() in ("content-length", "transfer-encoding") and
                    str(value).strip() != str(length)):
                self.close_connection = True
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def reply(self, status, payload, extra=None):
        self.send_head(status, extra or {}, len(payload))
        if self.command != "HEAD" and not (status < 200 or status in (204, 304)):
            self.wfile.write(payload)
        self.wfile.flush()

    def abort(self):
        """Closes the connection without another byte: the client sees it cut."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class PeerServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    # A burst of new connections (thousands of downloads at once) must wait in the backlog
    # rather than be refused; the kernel caps it at net.core.somaxconn.
    request_queue_size = 1024

    def __init__(self, app, ssl_context):
        self.app = app
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", 0), Handler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's FQDN, which can stall without a resolver.
        import socketserver
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        # Clients that reject a certificate or hang up are part of the tests, not faults.
        if isinstance(error, OSError):
            return
        traceback.print_exc(file=sys.stderr)


def server_context(pki_dir, stem):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki_dir, stem + ".pem"),
                            os.path.join(pki_dir, stem + ".key"))
    return context


def wait_for_stdin_eof(done):
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    done.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pki", required=True, help="folder of the test certificates")
    parser.add_argument("--domain", required=True, help="service domain")
    parser.add_argument("--filebox", required=True, help="file-box host")
    parser.add_argument("--object-storage", default="",
                        help="host of avatars and static images (served as placeholders)")
    parser.add_argument("--app-key", required=True)
    parser.add_argument("--app-secret", required=True)
    parser.add_argument("--lifetime", type=float, default=900,
                        help="seconds to serve at most (default 900)")
    parser.add_argument("--make-pki-only", action="store_true",
                        help="make the certificates if missing, print the CA file and exit")
    args = parser.parse_args()

    pki_dir = os.path.abspath(args.pki)
    ensure_pki(pki_dir, args.domain.lower(), args.filebox.lower(),
               args.object_storage.lower())
    if args.make_pki_only:
        # Other test servers (the XMPP one) share the set without running this service.
        sys.stdout.write(json.dumps({"ca": os.path.join(pki_dir, "ca.pem")}) + "\n")
        sys.stdout.flush()
        return
    app = App(args.domain, args.filebox, args.app_key, args.app_secret, args.object_storage)
    servers = {}
    for name, stem in (("port", "server"), ("port_other_ca", "other_server"),
                       ("port_expired", "expired"), ("port_wrong_host", "wrong_host")):
        server = PeerServer(app, server_context(pki_dir, stem))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers[name] = server.server_address[1]
    servers["ca"] = os.path.join(pki_dir, "ca.pem")

    done = threading.Event()
    threading.Thread(target=wait_for_stdin_eof, args=(done,), daemon=True).start()
    sys.stdout.write(json.dumps(servers) + "\n")
    sys.stdout.flush()
    try:
        done.wait(args.lifetime)
    except KeyboardInterrupt:
        pass
    sys.stderr.flush()
    # Handler threads may sit in a scripted delay; nothing of theirs needs finishing.
    os._exit(0)


if __name__ == "__main__":
    main()
