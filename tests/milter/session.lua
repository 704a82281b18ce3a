-- One SMTP session of many messages to the milter at `socket`, as a mail
-- server sends them one after another on one connection: `list` names a
-- file of lines "PATH<TAB>VALUE", each message and the X-Brenvok value it
-- must come back with (inserted first). With `noreply` set, the milter must
-- also have asked for no answer to each step before the end of a message.
-- Fails at the first message that does not; prints "ok: N messages" at the
-- end.

local function fail(why)
  io.stderr:write(why .. "\n")
  error(why, 0)
end

local conn = mt.connect(socket, 50, 0.1)
if conn == nil then fail("no milter at " .. socket) end
local keep_space = mt.test_option(conn, SMFIP_HDR_LEADSPC)
if noreply ~= nil then
  for name, option in pairs({ connect = SMFIP_NR_CONN, helo = SMFIP_NR_HELO,
      mail = SMFIP_NR_MAIL, rcpt = SMFIP_NR_RCPT, header = SMFIP_NR_HDR,
      eoh = SMFIP_NR_EOH, body = SMFIP_NR_BODY }) do
    if not mt.test_option(conn, option) then
      fail("the milter wants an answer to each " .. name)
    end
  end
end
local function step(what, err)
  if err ~= nil then fail(what .. ": " .. err) end
  local reply = mt.getreply(conn)
  if reply ~= SMFIR_CONTINUE then
    fail(what .. " answered " .. string.char(reply) .. ", not continue")
  end
end
step("connect", mt.conninfo(conn, "client.example.org", "127.0.0.1"))
step("helo", mt.helo(conn, "client.example.org"))

local count = 0
for line in io.lines(list) do
  local file, value = line:match("^([^\t]+)\t(.*)$")
  local f = assert(io.open(file, "rb"))
  local data = f:read("a")
  f:close()
  if data:sub(1, 5) == "From " then
    data = data:sub((data:find("\n", 1, true) or #data) + 1)
  end
  local fields, pos = {}, 1
  while pos <= #data do
    local stop = data:find("\n", pos, true) or #data
    local l = data:sub(pos, stop)
    pos = stop + 1
    if l == "\n" or l == "\r\n" then break end
    if l:match("^[ \t]") and #fields > 0 then
      fields[#fields].value = fields[#fields].value .. l
    else
      local name, rest = l:match("^([^:]*):(.*)$")
      if name == nil then fail(file .. ": a header line without a colon") end
      fields[#fields + 1] = { name = name, value = rest }
    end
  end
  local body = data:sub(pos)
  mt.macro(conn, SMFIC_MAIL, "i", "4QTEST" .. count)
  step("mail", mt.mailfrom(conn, "<sender@example.org>"))
  step("rcpt", mt.rcptto(conn, "<you@example.com>"))
  for _, field in ipairs(fields) do
    local sent = field.value:gsub("\r?\n$", "")
    if not keep_space then sent = sent:gsub("^[ \t]+", "") end
    step("header " .. field.name, mt.header(conn, field.name, sent))
  end
  step("eoh", mt.eoh(conn))
  for at = 1, #body, 65000 do
    step("body", mt.bodystring(conn, body:sub(at, at + 64999)))
  end
  if #body == 0 then
    local e = mt.bodyfile(conn, "/dev/null")
    if e ~= nil then fail(file .. ": body: " .. e) end
  end
  local err = mt.eom(conn)
  if err ~= nil then fail(file .. ": eom: " .. err) end
  if mt.getreply(conn) ~= SMFIR_ACCEPT then fail(file .. ": not accepted") end
  local want = keep_space and value or value:gsub("^ ", "")
  if not mt.eom_check(conn, MT_HDRINSERT, "X-Brenvok", want, 0) then
    fail(file .. ": X-Brenvok is not '" .. want .. "' first")
  end
  count = count + 1
end
mt.disconnect(conn)
print("ok: " .. count .. " messages")
