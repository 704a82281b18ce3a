// The server-side steps of the Redis engine, in Redis's Lua. Each runs
// whole on the server with no other client's command in between, so what
// a step reads and writes is one consistent change of the store.
//
// KEYS are always the namespace's meta hash first, then its junk, clean
// and seen hashes as a step needs them. Counts are decimal strings of
// signed 32-bit integers; sums wrap like the integers they are.
#ifndef BRENVOK_KVS_KVS_REDIS_SCRIPTS_H_
#define BRENVOK_KVS_KVS_REDIS_SCRIPTS_H_

// Shared by the steps that read or change counts.
#define BRENVOK_REDIS_LUA_COMMON                                            \
  "local function wrap(x)\n"                                                \
  "  x = x % 4294967296\n"                                                  \
  "  if x >= 2147483648 then x = x - 4294967296 end\n"                      \
  "  return x\n"                                                            \
  "end\n"                                                                   \
  "local function count(v)\n"                                               \
  "  if not v then return nil end\n"                                        \
  "  if #v > 11 or not string.match(v, '^%-?%d+$') then return 'bad' end\n" \
  "  local n = tonumber(v)\n"                                               \
  "  if n < -2147483648 or n > 2147483647 then return 'bad' end\n"          \
  "  return n\n"                                                            \
  "end\n"

// Writes a model's change (as the apply step takes it) to the string k,
// made all zero first when absent.
#define BRENVOK_REDIS_LUA_MODEL                                          \
  "local function write_model(k, model)\n"                               \
  "  if redis.call('EXISTS', k) == 0 then\n"                             \
  "    redis.call('SETRANGE', k, model.size - 1, '\\0')\n"               \
  "  end\n"                                                              \
  "  for i = 0, model.n - 1 do\n"                                        \
  "    redis.call('SETRANGE', k, tonumber(ARGV[model.first + 2 * i]),\n" \
  "      ARGV[model.first + 2 * i + 1])\n"                               \
  "  end\n"                                                              \
  "end\n"

// Reads the format and the counters; creates them when ARGV[1] is "1" and
// the store is missing. Returns format, revision and the four counters, or
// nil for a missing store.
inline constexpr char kRedisInitScript[] = R"lua(
local m = redis.call('HMGET', KEYS[1], 'format', 'revision',
  'junk_words_sum', 'junk_learn_count', 'clean_words_sum', 'clean_learn_count')
if not m[1] then
  if ARGV[1] ~= '1' then return false end
  redis.call('HSET', KEYS[1], 'format', '1', 'revision', '0',
    'junk_words_sum', '0', 'junk_learn_count', '0',
    'clean_words_sum', '0', 'clean_learn_count', '0',
    'junk_total', '0', 'clean_total', '0')
  return {'1', '0', '0', '0', '0', '0'}
end
return m
)lua";

// Looks up every token of ARGV in the junk (KEYS[2]) and clean (KEYS[3])
// hashes at once. Returns format, revision and the four counters, then the
// junk values, then the clean values (nil for none).
inline constexpr char kRedisReadScript[] = R"lua(
local out = redis.call('HMGET', KEYS[1], 'format', 'revision',
  'junk_words_sum', 'junk_learn_count', 'clean_words_sum', 'clean_learn_count')
local n = #ARGV
for k = 2, 3 do
  for i = 1, n, 4000 do
    local vals = redis.call('HMGET', KEYS[k], unpack(ARGV, i, math.min(i + 3999, n)))
    for j = 1, #vals do out[#out + 1] = vals[j] end
  end
end
return out
)lua";

// A learning batch: ARGV holds the number of runs, then per run its store
// (2 junk, 3 clean), "1" to add or "0" to take away, its messages, its
// number of changes and the changes as token, n; then the number of
// records and per record its store (4, the ledger), "p" (put) or "d"
// (remove), key, value, and what the record must be before the change: "-"
// anything, "0" absent, "1" present with the value that follows (else an
// empty argument); then the model's change, as below, for the model
// (KEYS[5]). Every record a run changes must be a count, and so must
// the counters, and every record as expected: otherwise nothing is changed
// (an error "changed" for a record not as expected, or a model whose
// model_revision is not the one the change was decided on). Returns the
// revision and the four counters after the batch, then per run a string of "1"
// (changed) and "0" (nothing to take away) per change, and the sum of its
// store's counts after it.
inline constexpr char kRedisApplyScript[] =
    BRENVOK_REDIS_LUA_COMMON BRENVOK_REDIS_LUA_MODEL R"lua(
local names = {'junk_words_sum', 'junk_learn_count', 'clean_words_sum',
  'clean_learn_count', 'junk_total', 'clean_total'}
local m = redis.call('HMGET', KEYS[1], 'format', unpack(names))
if m[1] ~= '1' then
  return redis.error_reply('BRENVOK the store is missing or of another format')
end
local meta = {}
for i, name in ipairs(names) do
  local c = count(m[i + 1] or '0')
  if c == 'bad' then
    return redis.error_reply('BRENVOK the counter ' .. name .. ' is not a count')
  end
  meta[name] = c
end
local at = 1
local runs, want = {}, {[2] = {}, [3] = {}}
for r = 1, tonumber(ARGV[at]) do
  local run = {store = tonumber(ARGV[at + 1]), add = ARGV[at + 2] == '1',
    messages = tonumber(ARGV[at + 3]), n = tonumber(ARGV[at + 4])}
  if run.store ~= 2 and run.store ~= 3 then
    return redis.error_reply('BRENVOK a run for no token store')
  end
  run.first = at + 5
  at = run.first + 2 * run.n - 1
  local w = want[run.store]
  for i = 0, run.n - 1 do w[#w + 1] = ARGV[run.first + 2 * i] end
  runs[r] = run
end
at = at + 1
local records, ledger = {}, {}
for i = 1, tonumber(ARGV[at]) do
  local rec = {store = tonumber(ARGV[at + 1]), op = ARGV[at + 2],
    key = ARGV[at + 3], value = ARGV[at + 4], expect = ARGV[at + 5]}
  local previous = ARGV[at + 6]
  at = at + 6
  if rec.store ~= 4 or (rec.op ~= 'p' and rec.op ~= 'd') then
    return redis.error_reply('BRENVOK a record for no ledger')
  end
  -- What the record is now: as the records before it in the batch leave
  -- it, else as the store holds it.
  local now = ledger[rec.key]
  if now == nil then now = redis.call('HGET', KEYS[4], rec.key) end
  if (rec.expect == '0' and now) or
     (rec.expect == '1' and now ~= previous) then
    return redis.error_reply('BRENVOK changed')
  end
  if rec.op == 'p' then ledger[rec.key] = rec.value else ledger[rec.key] = false end
  records[i] = rec
end
-- Then the model's change: "0" none, or "1", the model_revision it was
-- decided on, the model's size, the number of writes and per write its
-- offset and bytes, to the string KEYS[5].
at = at + 1
local model = nil
if ARGV[at] == '1' then
  model = {revision = ARGV[at + 1], size = tonumber(ARGV[at + 2]),
    n = tonumber(ARGV[at + 3]), first = at + 4}
  if (redis.call('HGET', KEYS[1], 'model_revision') or '0') ~= model.revision then
    return redis.error_reply('BRENVOK changed')
  end
  local t = redis.call('TYPE', KEYS[5])['ok']
  if t ~= 'none' and t ~= 'string' then
    return redis.error_reply('BRENVOK the model is not a string')
  end
end
local cache = {[2] = {}, [3] = {}}
for s = 2, 3 do
  local w, c = want[s], cache[s]
  for i = 1, #w, 4000 do
    local part = {}
    for j = i, math.min(i + 3999, #w) do part[#part + 1] = w[j] end
    local vals = redis.call('HMGET', KEYS[s], unpack(part))
    for j = 1, #part do
      local v = count(vals[j])
      if v == 'bad' then
        return redis.error_reply('BRENVOK a record of the ' ..
          (s == 2 and 'junk' or 'clean') .. ' store is not a count')
      end
      c[part[j]] = v or false
    end
  end
end
local out = {0, 0, 0, 0, 0}
for r, run in ipairs(runs) do
  local key, c = KEYS[run.store], cache[run.store]
  local prefix = run.store == 2 and 'junk_' or 'clean_'
  local made, total = {}, 0
  for i = 0, run.n - 1 do
    local f = ARGV[run.first + 2 * i]
    local n = tonumber(ARGV[run.first + 2 * i + 1])
    local old = c[f]
    if run.add then
      local new = n
      if old then new = wrap(old + n) end
      redis.call('HSET', key, f, new)
      c[f] = new
      meta[prefix .. 'total'] = wrap(meta[prefix .. 'total'] + new - (old or 0))
      made[#made + 1] = '1'
      total = total + n
    elseif old then
      local new = wrap(old - n)
      if new > 0 then
        redis.call('HSET', key, f, new)
        c[f] = new
      else
        redis.call('HDEL', key, f)
        c[f] = false
        new = 0
      end
      meta[prefix .. 'total'] = wrap(meta[prefix .. 'total'] + new - old)
      made[#made + 1] = '1'
    else
      made[#made + 1] = '0'
    end
  end
  local words, learned = prefix .. 'words_sum', prefix .. 'learn_count'
  if run.add then
    meta[words] = wrap(meta[words] + total)
    if meta[learned] < 2147483647 then
      meta[learned] = math.min(meta[learned] + run.messages, 2147483647)
    end
  else
    meta[words] = meta[prefix .. 'total']
    if meta[learned] > 0 then
      meta[learned] = math.max(meta[learned] - run.messages, 0)
    end
  end
  out[#out + 1] = table.concat(made)
  out[#out + 1] = meta[prefix .. 'total']
end
for _, rec in ipairs(records) do
  if rec.op == 'p' then
    redis.call('HSET', KEYS[4], rec.key, rec.value)
  else
    redis.call('HDEL', KEYS[4], rec.key)
  end
end
if model then
  write_model(KEYS[5], model)
  redis.call('HINCRBY', KEYS[1], 'model_revision', 1)
end
local set = {}
for _, name in ipairs(names) do
  set[#set + 1] = name
  set[#set + 1] = meta[name]
end
redis.call('HSET', KEYS[1], unpack(set))
out[1] = redis.call('HINCRBY', KEYS[1], 'revision', 1)
out[2], out[3] = meta.junk_words_sum, meta.junk_learn_count
out[4], out[5] = meta.clean_words_sum, meta.clean_learn_count
return out
)lua";

// One record written alone: ARGV is the operation ("i" insert, fails when
// present; "u" or "p" put; "d" or "r" remove, fails when absent), "1" when
// KEYS[2] is a token store, the key, the value, and the name of that
// store's sum in the meta hash. Returns 1 when done, 0 when refused.
inline constexpr char kRedisPutScript[] = BRENVOK_REDIS_LUA_COMMON R"lua(
if redis.call('HGET', KEYS[1], 'format') ~= '1' then
  return redis.error_reply('BRENVOK the store is missing or of another format')
end
local op, f = ARGV[1], ARGV[3]
local before = redis.call('HGET', KEYS[2], f)
if op == 'i' and before then return 0 end
if (op == 'd' or op == 'r') and not before then return 0 end
if op == 'd' or op == 'r' then
  redis.call('HDEL', KEYS[2], f)
else
  redis.call('HSET', KEYS[2], f, ARGV[4])
end
if ARGV[2] == '1' then
  local old, new = count(before), nil
  if op ~= 'd' and op ~= 'r' then new = count(ARGV[4]) end
  if old == 'bad' then old = nil end
  if new == 'bad' then new = nil end
  local t = count(redis.call('HGET', KEYS[1], ARGV[5]) or '0')
  if t == 'bad' or t == nil then t = 0 end
  redis.call('HSET', KEYS[1], ARGV[5], wrap(t + (new or 0) - (old or 0)))
end
redis.call('HINCRBY', KEYS[1], 'revision', 1)
return 1
)lua";

// Replaces the junk (KEYS[2]) and clean (KEYS[3]) hashes with the staged
// ones (KEYS[5], KEYS[6]; absent: empty) and sets the counters and sums
// from ARGV[2..7], unless the revision is no longer ARGV[1] ("-1": any);
// with ARGV[8] "1" also empties the ledger (KEYS[4]). With ARGV[9] "1" the
// model (KEYS[8]) is replaced with the staged one (KEYS[7], which must be
// there), with "0" removed, each bumping model_revision; with "-" it is
// left as it is. Returns the new revision.
inline constexpr char kRedisSwapScript[] = R"lua(
local m = redis.call('HMGET', KEYS[1], 'format', 'revision')
local bad = nil
if m[1] ~= '1' then
  bad = 'BRENVOK the store is missing or of another format'
elseif ARGV[1] ~= '-1' and m[2] ~= ARGV[1] then
  bad = 'BRENVOK changed'
elseif ARGV[9] == '1' and redis.call('EXISTS', KEYS[7]) == 0 then
  bad = 'BRENVOK the model to load is not on the server'
end
if bad then
  redis.call('DEL', KEYS[5], KEYS[6], KEYS[7])
  return redis.error_reply(bad)
end
for k = 2, 3 do
  redis.call('DEL', KEYS[k])
  if redis.call('EXISTS', KEYS[k + 3]) == 1 then
    redis.call('RENAME', KEYS[k + 3], KEYS[k])
    redis.call('PERSIST', KEYS[k])
  end
end
if ARGV[8] == '1' then redis.call('DEL', KEYS[4]) end
if ARGV[9] == '1' then
  redis.call('RENAME', KEYS[7], KEYS[8])
  redis.call('PERSIST', KEYS[8])
elseif ARGV[9] == '0' then
  redis.call('DEL', KEYS[8])
end
if ARGV[9] == '1' or ARGV[9] == '0' then
  redis.call('HINCRBY', KEYS[1], 'model_revision', 1)
end
redis.call('HSET', KEYS[1], 'junk_words_sum', ARGV[2], 'junk_learn_count', ARGV[3],
  'clean_words_sum', ARGV[4], 'clean_learn_count', ARGV[5],
  'junk_total', ARGV[6], 'clean_total', ARGV[7])
return redis.call('HINCRBY', KEYS[1], 'revision', 1)
)lua";

// A model's change alone (KEYS[1] the meta hash, KEYS[2] the model), with
// ARGV as the model's part of the apply step from its "1": refused as
// changed when model_revision is no longer ARGV[2]. Returns the new
// model_revision.
inline constexpr char kRedisModelWriteScript[] = BRENVOK_REDIS_LUA_MODEL R"lua(
if (redis.call('HGET', KEYS[1], 'model_revision') or '0') ~= ARGV[2] then
  return redis.error_reply('BRENVOK changed')
end
local t = redis.call('TYPE', KEYS[2])['ok']
if t ~= 'none' and t ~= 'string' then
  return redis.error_reply('BRENVOK the model is not a string')
end
write_model(KEYS[2], {size = tonumber(ARGV[3]), n = tonumber(ARGV[4]), first = 5})
return redis.call('HINCRBY', KEYS[1], 'model_revision', 1)
)lua";

// Replaces the model (KEYS[2]) with ARGV[1]. Returns the new
// model_revision of the meta hash (KEYS[1]).
inline constexpr char kRedisModelReplaceScript[] = R"lua(
redis.call('SET', KEYS[2], ARGV[1])
return redis.call('HINCRBY', KEYS[1], 'model_revision', 1)
)lua";

// Reads the whole model (KEYS[2]; false when absent) and the
// model_revision of the meta hash (KEYS[1]).
inline constexpr char kRedisModelReadScript[] = R"lua(
return {redis.call('HGET', KEYS[1], 'model_revision') or '0',
  redis.call('GET', KEYS[2])}
)lua";

// Reads the model's (KEYS[1]) length, its header of ARGV[1] bytes, and the
// cells of ARGV[2] bytes of the buckets ARGV[3...], one after another;
// with the meta hash as KEYS[2], its model_revision too, read in the same
// step as the cells.
inline constexpr char kRedisModelCellsScript[] = R"lua(
local revision = '0'
if KEYS[2] then
  revision = redis.call('HGET', KEYS[2], 'model_revision') or '0'
end
local n = redis.call('STRLEN', KEYS[1])
if n == 0 then return {0, '', '', revision} end
local hs, cs = tonumber(ARGV[1]), tonumber(ARGV[2])
local out = {}
for i = 3, #ARGV do
  local at = hs + cs * tonumber(ARGV[i])
  out[#out + 1] = redis.call('GETRANGE', KEYS[1], at, at + cs - 1)
end
return {n, redis.call('GETRANGE', KEYS[1], 0, hs - 1), table.concat(out),
        revision}
)lua";

// Deletes the lease KEYS[1] when it still holds the token ARGV[1].
inline constexpr char kRedisReleaseScript[] = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua";

#undef BRENVOK_REDIS_LUA_COMMON
#undef BRENVOK_REDIS_LUA_MODEL

#endif  // BRENVOK_KVS_KVS_REDIS_SCRIPTS_H_
