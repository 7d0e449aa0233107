-- What the messaging service does beyond standard XMPP, for the client's tests.
--
-- Loaded on the team domain's VirtualHost. Every "chat" and "groupchat" message a user
-- sends gets a server id and a <tstamp> (seconds since 1970, with a fraction) and goes to
-- every resource of its recipients and back to every resource of its sender: the sending
-- device reads the echo as the acknowledgement (it knows it by client_id and
-- client_message_id), the user's other devices see what was sent.
--   <uid>@<domain>             direct chat: the recipient's resources and the sender's.
--   <channel>@channel.<domain> group chat: every resource of every member of the channel,
--                              "from" rewritten to <channel>@channel.<domain>/<sender uid>.
-- Presence without a recipient goes to every connected resource of the domain, the
-- sender's own included. Nothing is stored for users who are not connected.
--
-- The test harness talks to the server through files and standard input:
--   ombrel_channels_file  JSON {"<channel id>": ["<uid>", ...]}, read at every group chat;
--                         what a test sets there holds over the service's members.
--   ombrel_service_channels_file
--                         the same, written by the fake Web API service as its channels
--                         change (joins, leaves, invitations, new channels); read at every
--                         group chat too, for the channels the test set nothing for.
--   ombrel_routed_file    every message routed, as the service keeps it, one JSON line each
--                         ({"sender": uid, "stanza": the stamped copy}), written before any
--                         copy goes out: the fake Web API service reads it, so whatever a
--                         client was told was sent is in the service's history too.
--   standard input        the server shuts down when it reaches end of file (the test
--                         program closed it or died); ombrel_lifetime bounds it anyway.

local st = require "util.stanza";
local jid = require "util.jid";
local json = require "util.json";
local time = require "util.time";
local random = require "util.random";
local hex = require "util.hex";
local usermanager = require "core.usermanager";
local recalc_resource_map = require "util.presence".recalc_resource_map;
local server = require "net.server";

local host = module.host;
local channel_host = "channel." .. host;
local channels_file = module:get_option_string("ombrel_channels_file");
local service_channels_file = module:get_option_string("ombrel_service_channels_file");
local routed_file = module:get_option_string("ombrel_routed_file");
local lifetime = module:get_option_number("ombrel_lifetime", 1800);
local hosts = prosody.hosts;
local full_sessions = prosody.full_sessions;

-- Unique within this server's life (the counter) and across restarts (the random part).
local id_counter = 0;
local id_salt = hex.encode(random.bytes(4));
local function new_message_id()
	id_counter = id_counter + 1;
	return string.format("%08x%s%08x", os.time(), id_salt, id_counter);
end

local function read_channel_file(path)
	if not path then return {}; end
	local f = io.open(path, "r");
	if not f then return {}; end
	local text = f:read("*a");
	f:close();
	local members = json.decode(text or "");
	if type(members) ~= "table" then
		module:log("error", "unreadable channel file %s", path);
		return {};
	end
	return members;
end

-- The members of one channel: those a test set (a chat service out of step with the Web API
-- service, on purpose), else the service's.
local function channel_members(channel)
	local members = read_channel_file(channels_file)[channel];
	if type(members) == "table" then return members; end
	return read_channel_file(service_channels_file)[channel];
end

-- The bound resources of a user of this host, as a list of sessions.
local function sessions_of(username)
	local user = hosts[host].sessions[username];
	local list = {};
	if user then
		for _, session in pairs(user.sessions) do
			if session.full_jid then list[#list + 1] = session; end
		end
	end
	return list;
end

-- Sends one copy of stanza to each session, once each however many lists name it.
local function deliver(stanza, session_lists)
	local seen = {};
	for _, list in ipairs(session_lists) do
		for _, session in ipairs(list) do
			if not seen[session] and full_sessions[session.full_jid] == session then
				seen[session] = true;
				session.send(stanza);
			end
		end
	end
end

local function stamped(stanza)
	local copy = st.clone(stanza);
	-- The server alone sets the time; a client's own <tstamp> would pass as the server's.
	copy:maptags(function(tag)
		if tag.name == "tstamp" then return nil; end
		return tag;
	end);
	copy.attr.id = new_message_id();
	copy:tag("tstamp"):text(string.format("%.3f", time.now())):up();
	return copy;
end

local routed = routed_file and io.open(routed_file, "a");
if routed_file and not routed then
	module:log("error", "cannot open %s: routed messages are not kept", routed_file);
end

-- Whole lines, flushed before the copies go: a client that has its echo finds the message
-- in the file.
local function keep_routed(sender, copy)
	if not routed then return; end
	local ok, err = routed:write(json.encode({ sender = sender, stanza = tostring(copy) }), "\n");
	if ok then ok, err = routed:flush(); end
	if not ok then module:log("error", "cannot write %s: %s", routed_file, tostring(err)); end
end

local function refuse(origin, stanza, condition, text)
	origin.send(st.error_reply(stanza, "cancel", condition, text));
	return true;
end

module:hook("pre-message/bare", function(event)
	local origin, stanza = event.origin, event.stanza;
	local kind = stanza.attr.type;
	if kind ~= "chat" and kind ~= "groupchat" then return; end
	local sender = origin.username;
	-- A message to one's own bare JID arrives with its "to" removed.
	if event.to_self then stanza.attr.to = sender .. "@" .. host; end
	local node, to_host = jid.split(stanza.attr.to);

	if to_host == host then
		if not usermanager.user_exists(node, host) then
			return refuse(origin, stanza, "item-not-found", "no such user");
		end
		local copy = stamped(stanza);
		keep_routed(sender, copy);
		deliver(copy, { sessions_of(node), sessions_of(sender) });
		return true;
	end

	if to_host == channel_host then
		local members = channel_members(node);
		if type(members) ~= "table" then
			return refuse(origin, stanza, "item-not-found", "no such channel");
		end
		local lists, is_member = {}, false;
		for _, uid in ipairs(members) do
			if uid == sender then is_member = true; end
			lists[#lists + 1] = sessions_of(uid);
		end
		if not is_member then
			return refuse(origin, stanza, "forbidden", "not a member of this channel");
		end
		local copy = stamped(stanza);
		copy.attr.from = node .. "@" .. channel_host .. "/" .. sender;
		keep_routed(sender, copy);
		deliver(copy, lists);
		return true;
	end
end, 10);

-- Broadcast presence (no recipient) goes to the whole domain. Subscription handling and
-- directed presence stay with mod_presence.
local broadcast_types = { available = true, unavailable = true, probe = true };

module:hook("pre-presence/bare", function(event)
	local origin, stanza = event.origin, event.stanza;
	if not event.to_self or stanza.attr.to ~= nil then return; end
	if not broadcast_types[stanza.attr.type or "available"] then return; end

	-- Kept as mod_presence keeps it: the session's presence makes its disconnection send
	-- "unavailable" (through this hook again), and its priority routes other messages.
	local user = hosts[host].sessions[origin.username];
	if stanza.attr.type == "unavailable" then
		origin.presence = nil;
		if origin.priority then
			origin.priority = nil;
			if user then recalc_resource_map(user); end
		end
	else
		origin.presence = st.clone(stanza);
		local priority = tonumber(stanza:get_child_text("priority") or "0") or 0;
		priority = math.max(-128, math.min(127, math.floor(priority)));
		if origin.priority ~= priority and user then
			origin.priority = priority;
			recalc_resource_map(user);
		end
	end

	for _, user_sessions in pairs(hosts[host].sessions) do
		for _, session in pairs(user_sessions.sessions) do
			if session.full_jid and full_sessions[session.full_jid] == session then
				local copy = st.clone(stanza);
				copy.attr.from = origin.full_jid;
				copy.attr.to = session.full_jid;
				session.send(copy);
			end
		end
	end
	return true;
end, 10);

-- The server must not outlive the test program that started it.
local function stop(reason)
	module:log("info", "Stopping: %s", reason);
	prosody.main_thread:run(function()
		prosody.unlock_globals();
		prosody.shutdown(reason);
		prosody.lock_globals();
	end);
end

local stdin_watch;
stdin_watch = server.watchfd(0, function()
	if io.stdin:read(1) == nil then
		stdin_watch:close();
		stop("standard input closed");
	end
end);

module:add_timer(lifetime, function()
	stop("lifetime of " .. lifetime .. " s reached");
end);
