-- Sends one message file to the milter at `socket` as an MTA would and
-- checks what the milter answered at its end. Variables (miltertest -D):
--   socket   where the milter listens (unix:PATH)
--   file     the message (a leading mbox "From " line is not sent)
--   rcpts    the envelope recipients, comma-separated (you@example.com)
--   expect   tagged: accepted with an X-Brenvok field `value` first and
--              the message's own X-Brenvok fields removed
--            untouched: accepted with nothing changed
--            reject, tempfail: refused with `code` `ecode` `text`
-- On success it prints "ok: " and the field's value (for tagged).

-- miltertest itself shows no error's message.
local function fail(why)
  io.stderr:write(file .. ": " .. why .. "\n")
  error(why, 0)
end

local f = assert(io.open(file, "rb"))
local data = f:read("a")
f:close()
if data:sub(1, 5) == "From " then
  data = data:sub((data:find("\n", 1, true) or #data) + 1)
end

-- The header's fields, each value with its folded lines and line end.
local fields = {}
local pos = 1
while pos <= #data do
  local stop = data:find("\n", pos, true) or #data
  local line = data:sub(pos, stop)
  pos = stop + 1
  if line == "\n" or line == "\r\n" then break end
  if line:match("^[ \t]") and #fields > 0 then
    fields[#fields].value = fields[#fields].value .. line
  else
    local name, rest = line:match("^([^:]*):(.*)$")
    if name == nil then fail("a header line without a colon: " .. line) end
    fields[#fields + 1] = { name = name, value = rest }
  end
end
local body = data:sub(pos)

local conn = mt.connect(socket, 50, 0.1)
if conn == nil then fail("no milter at " .. socket) end
local keep_space = mt.test_option(conn, SMFIP_HDR_LEADSPC)
local function step(what, err)
  if err ~= nil then fail(what .. ": " .. err) end
  local reply = mt.getreply(conn)
  if reply ~= SMFIR_CONTINUE then
    fail(what .. " answered " .. string.char(reply) .. ", not continue")
  end
end
step("connect", mt.conninfo(conn, "client.example.org", "127.0.0.1"))
step("helo", mt.helo(conn, "client.example.org"))
mt.macro(conn, SMFIC_MAIL, "i", "4QTEST")
step("mail", mt.mailfrom(conn, "<sender@example.org>"))
for rcpt in string.gmatch(rcpts or "you@example.com", "[^,]+") do
  step("rcpt " .. rcpt, mt.rcptto(conn, "<" .. rcpt .. ">"))
end
local forged = {}
for _, field in ipairs(fields) do
  local sent = field.value:gsub("\r?\n$", "")
  if not keep_space then sent = sent:gsub("^[ \t]+", "") end
  step("header " .. field.name, mt.header(conn, field.name, sent))
  if field.name:gsub("[ \t]+$", ""):lower() == "x-brenvok" then
    forged[#forged + 1] = field.name
  end
end
step("eoh", mt.eoh(conn))
-- The milter protocol carries at most 64 KiB at a time. An empty body
-- sends no chunk, as a mail system sends none: miltertest, which would
-- make one up for a step left out, is given an empty file.
for at = 1, #body, 65000 do
  step("body", mt.bodystring(conn, body:sub(at, at + 64999)))
end
if #body == 0 then
  local err = mt.bodyfile(conn, "/dev/null")
  if err ~= nil then fail("body: " .. err) end
end
local err = mt.eom(conn)
if err ~= nil then fail("eom: " .. err) end
local reply = mt.getreply(conn)

local got = ""
if expect == "tagged" or expect == "untouched" then
  if reply ~= SMFIR_ACCEPT then
    fail("answered " .. string.char(reply) .. ", not accept")
  end
  if expect == "untouched" then
    if mt.eom_check(conn, MT_HDRINSERT) or mt.eom_check(conn, MT_HDRADD) or
        mt.eom_check(conn, MT_HDRDELETE) or mt.eom_check(conn, MT_HDRCHANGE) then
      fail("changed the header of a message it should leave alone")
    end
  else
    got = mt.getheader(conn, "X-Brenvok", 0)
    local want = keep_space and value or value:gsub("^ ", "")
    if got ~= want then
      fail("X-Brenvok is '" .. tostring(got) .. "', not '" .. want .. "'")
    end
    if not mt.eom_check(conn, MT_HDRINSERT, "X-Brenvok", want, 0) then
      fail("X-Brenvok was not inserted as the first field")
    end
    if mt.eom_check(conn, MT_HDRADD) then fail("a field was appended") end
    for _, name in ipairs(forged) do
      if not mt.eom_check(conn, MT_HDRDELETE, name) then
        fail("the forged field '" .. name .. "' stayed")
      end
    end
    if #forged == 0 and mt.eom_check(conn, MT_HDRDELETE) then
      fail("a field was removed from a message without forged ones")
    end
  end
elseif expect == "reject" or expect == "tempfail" then
  if reply ~= SMFIR_REPLYCODE then
    fail("answered " .. string.char(reply) .. ", not a reply code")
  end
  if not mt.eom_check(conn, MT_SMTPREPLY, code, ecode, text) then
    fail("the reply is not " .. code .. " " .. ecode .. " " .. text)
  end
  if mt.eom_check(conn, MT_HDRINSERT) then fail("tagged a refused message") end
else
  fail("expect must be tagged, untouched, reject or tempfail")
end
mt.disconnect(conn)
print("ok: " .. got)
